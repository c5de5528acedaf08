// The run record the runner hands to its callers, the template lookup that fails with a
// message, and the one-statement queries and updates the executor and the step kinds run
// inside their store jobs.
//
//   ORVEL_TRY(auto run, runner::run_dto_by_id(conn, id));
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "orvel/flows/store.h"

namespace orvel::flows::runner {

// NOT_FOUND "workflow run not found"; a run whose workflow or template is gone has no steps.
[[nodiscard]] Result<FlowRun> run_dto_by_id(const ::orvel::store::Connection& conn, FlowRunId run);
// NOT_FOUND "workflow template not found" for any id but the built-in ones.
[[nodiscard]] Result<FlowTemplate> template_of(std::string_view id);

// The stored sent mail of an outbox item (message id, conversation id); none while the
// provider's copy has not been ingested.
[[nodiscard]] Result<std::optional<std::pair<std::int64_t, std::int64_t>>> sent_message_of_outbox(
    const ::orvel::store::Connection& conn, std::string_view outbox_id);
// Sets the run's message and conversation; records no change topic.
[[nodiscard]] Result<void> attach_message(const ::orvel::store::Connection& conn, FlowRunId run,
                                          std::int64_t message, std::int64_t conversation);
// Whether a step in state "running" holds the approval.
[[nodiscard]] Result<bool> approval_running(const ::orvel::store::Connection& conn,
                                            const contract::ids::ApprovalId& approval);
// The message carrying the attachment, if it exists.
[[nodiscard]] Result<std::optional<std::int64_t>> attachment_message(
    const ::orvel::store::Connection& conn, std::int64_t attachment);
// "ai.knowledge" on and "ai.knowledgeAuto" not false for the account.
[[nodiscard]] bool knowledge_wanted(const ::orvel::store::Connection& conn,
                                    std::optional<std::int64_t> account);

}  // namespace orvel::flows::runner
