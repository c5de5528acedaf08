// The bodies of the knowledge operations (items, kept sources, the Teach AI lane),
// registered by the operation table in ops.cpp.
#pragma once

#include "orvel/flows/records.h"
#include "orvel/flows/service.h"
#include "orvel/kernel/op_frame.h"

namespace orvel::flows::ops::knowledge_bodies {

using FlowsCall = kernel::frame::Call<Flows>;

// Bodies that take a Connection only read, while those that take a WriteTx make their changes
// inside the transaction the caller has opened.
kernel::ApiResult<KnowledgeListOutput> list(const ::orvel::store::Connection& conn,
                                            const FlowsCall& call, const KnowledgeListInput& in);
// An input with an id edits that item and one without creates a new one; the output pairs the
// stored item with the result of the action.
kernel::ApiResult<KnowledgeUpsertOutput> upsert(
    ::orvel::store::WriteTx& tx, const FlowsCall& call,
    const contract::types::flows::KnowledgeItemInput& in);
kernel::ApiResult<contract::actions::ActionResult> remove(::orvel::store::WriteTx& tx,
                                                          const FlowsCall& call,
                                                          const KnowledgeIdInput& in);

kernel::ApiResult<contract::actions::ActionResult> rate(::orvel::store::WriteTx& tx,
                                                        const FlowsCall& call,
                                                        const KnowledgeRateInput& in);
kernel::ApiResult<contract::actions::ActionResult> remove_source(
    ::orvel::store::WriteTx& tx, const FlowsCall& call, const KnowledgeRemoveSourceInput& in);
kernel::ApiResult<contract::wire::Page<KnowledgeCandidate>> candidates(
    const ::orvel::store::Connection& conn, const FlowsCall& call,
    const KnowledgeCandidatesInput& in);
// Opens its own read and write frames with a possible model call between them, so it takes neither
// a connection nor a transaction.
asio::awaitable<kernel::ApiResult<KnowledgeAddSourceOutput>> add_source(FlowsCall call,
                                                                        KnowledgeAddSourceInput in);
// May ask the model but leaves the result only in the service's preview cache, where a later
// add_source without a note can pick it up.
asio::awaitable<kernel::ApiResult<KnowledgePreviewOutput>> preview(FlowsCall call,
                                                                   KnowledgePreviewInput in);

}  // namespace orvel::flows::ops::knowledge_bodies
