// The operation bodies that live beside the triage operation table (ops.cpp) in their own
// sources: the rule, review and sort adders, each of a table entry's adder shape, and the
// notice, digest and learning bodies the table registers.
#pragma once

#include <asio/awaitable.hpp>

#include "orvel/contract/action_ops.h"
#include "orvel/contract/types/triage_ops.h"
#include "orvel/contract/wire.h"
#include "orvel/kernel/actions_api.h"
#include "orvel/kernel/op_frame.h"
#include "orvel/kernel/registry.h"
#include "orvel/kernel/stream.h"

namespace orvel::triage::ops::bodies {

namespace ct = contract::types::triage;
using contract::wire::Empty;
using kernel::ApiResult;
using kernel::frame::Call;

// Read bodies take a const Connection and write bodies a WriteTx. The frame supplies either one,
// so such a body neither opens nor commits anything itself.
ApiResult<ct::NoticeListOutput> notice_list(const store::Connection& conn, const Call<>& call,
                                            const ct::NoticeListInput& input);
// Returns Empty on success; the only news a caller can get from it is an error.
ApiResult<Empty> notice_dismiss(store::WriteTx& tx, const Call<>& call,
                                const ct::NoticeIdInput& input);

// A coroutine, because it may have to write before it reads and so cannot live in a single read or
// write job. Like the other coroutines here it takes its arguments by value: references could
// dangle once it is suspended.
asio::awaitable<ApiResult<ct::DigestOutput>> digest_get(Call<> call, ct::DigestGetInput input);
ApiResult<Empty> digest_mark_seen(store::WriteTx& tx, const Call<>& call,
                                  const ct::DigestIdInput& input);
ApiResult<contract::actions::ActionResult> digest_archive(store::WriteTx& tx,
                                                          const Call<kernel::ActionsApi>& call,
                                                          const ct::DigestIdInput& input);

ApiResult<ct::LearningStatus> learning_status(const store::Connection& conn, const Call<>& call,
                                              const Empty& input);
// This and the to-do variant below share one output type, so a client can treat the answers of
// both learning runs alike.
asio::awaitable<ApiResult<ct::LearnProposeOutput>> learning_propose(Call<> call,
                                                                    ct::LearningProposeInput input);
ApiResult<ct::TodoLearningStatus> todo_learning_status(const store::Connection& conn,
                                                       const Call<>& call, const Empty& input);
asio::awaitable<ApiResult<ct::LearnProposeOutput>> todo_learning_propose(
    Call<> call, ct::TodoLearningProposeInput input);
// Returns a page and not a full list; the position in the listing travels in the input.
ApiResult<contract::wire::Page<ct::DecidedItem>> learning_decided(
    const store::Connection& conn, const Call<>& call, const ct::LearningDecidedInput& input);
// Runs in one write transaction together with the actions service, so the changes of an accepted
// proposal are made within that transaction.
ApiResult<ct::LearningAcceptOutput> learning_accept(store::WriteTx& tx,
                                                    const Call<kernel::ActionsApi>& call,
                                                    const ct::LearningAcceptInput& input);

// Also paged, like learning_decided, but with its own item type for sent messages.
ApiResult<contract::wire::Page<ct::TrackTeachItem>> track_list(const store::Connection& conn,
                                                               const Call<>& call,
                                                               const ct::TrackTeachInput& input);
ApiResult<ct::TrackLabelOutput> track_label(store::WriteTx& tx, const Call<>& call,
                                            const ct::TrackLabelInput& input);
ApiResult<ct::TrackLearningStatus> track_status(const store::Connection& conn, const Call<>& call,
                                                const Empty& input);
// The one coroutine here that asks for ActionsApi in its call type: it combines a long model call
// with a journaled change of settings.
asio::awaitable<ApiResult<ct::TrackCollectOutput>> track_collect(Call<kernel::ActionsApi> call,
                                                                 ct::TrackCollectInput input);

// Besides the call and its input this body takes a frame sender and a cancel token, so it can send
// partial results while it works and can be told to stop.
asio::awaitable<ApiResult<ct::ViewPreviewOutput>> view_preview(Call<> call,
                                                               ct::ViewPreviewInput input,
                                                               kernel::FrameSender sender,
                                                               kernel::CancelToken cancel);

// Functions of the add_ kind receive the finished specification and register the body themselves,
// which keeps the signature of the body private to its own source. They must keep exactly this
// signature, since ops.cpp stores their addresses in Registration::add.
void add_rule_upsert(kernel::Registry& registry, kernel::OpSpec spec);
void add_rule_preview(kernel::Registry& registry, kernel::OpSpec spec);
void add_rule_delete(kernel::Registry& registry, kernel::OpSpec spec);
void add_rule_add_many(kernel::Registry& registry, kernel::OpSpec spec);

// The specification is taken by value so that each adder can move it on into the registry.
void add_review_list(kernel::Registry& registry, kernel::OpSpec spec);
void add_review_accept_many(kernel::Registry& registry, kernel::OpSpec spec);
void add_review_reject_many(kernel::Registry& registry, kernel::OpSpec spec);
void add_review_accept_always(kernel::Registry& registry, kernel::OpSpec spec);

// The three sort operations belong together: what sort.decide records is what sort.undo takes
// back.
void add_sort_queue(kernel::Registry& registry, kernel::OpSpec spec);
void add_sort_decide(kernel::Registry& registry, kernel::OpSpec spec);
void add_sort_undo(kernel::Registry& registry, kernel::OpSpec spec);

}  // namespace orvel::triage::ops::bodies
