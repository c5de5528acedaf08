// The bodies of the knowledge item operations (list, upsert, delete), registered by the
// operation table in ops.cpp.
#pragma once

#include "orvel/flows/records.h"
#include "orvel/flows/service.h"
#include "orvel/kernel/op_frame.h"

namespace orvel::flows::ops::knowledge_bodies {

using FlowsCall = kernel::frame::Call<Flows>;

kernel::ApiResult<KnowledgeListOutput> list(const ::orvel::store::Connection& conn,
                                            const FlowsCall& call, const KnowledgeListInput& in);
kernel::ApiResult<KnowledgeUpsertOutput> upsert(
    ::orvel::store::WriteTx& tx, const FlowsCall& call,
    const contract::types::flows::KnowledgeItemInput& in);
kernel::ApiResult<contract::actions::ActionResult> remove(::orvel::store::WriteTx& tx,
                                                          const FlowsCall& call,
                                                          const KnowledgeIdInput& in);

}  // namespace orvel::flows::ops::knowledge_bodies
