// The write transactions of the workflow operations (create, update, manual run) and of the
// runner (steps, run states, approvals, to-do reminders). Each function is the body of one
// write job: it runs inside the caller's WriteTx, and any error rolls back everything the
// job wrote, kernel rows behind the ports included.
//
//   auto info = co_await frame::write<FlowInfo>(db, [&](WriteTx& tx) {
//     return writes::create_flow(tx, *ports, zone, request);
//   });
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "orvel/core/time.h"
#include "orvel/flows/ports.h"
#include "orvel/flows/store.h"

namespace orvel::flows::writes {

struct CreateRequest {
  kernel::Caller caller;
  FlowTemplate tpl;
  std::vector<AccountId> account_ids;  // empty: every account the caller may use
  std::string name;                    // as the handler settled it
  FlowParams params;                   // completed with the template's defaults
  bool enabled = false;
};

struct UpdateRequest {
  kernel::Caller caller;
  FlowUpdateInput input;
};

struct RunRequest {
  FlowId flow;
  std::vector<contract::ids::MessageId> message_ids;  // 1 to 50, checked by the handler
  std::optional<std::string> idempotency_key;
  std::optional<std::vector<AccountId>> caller_accounts;  // absent: unrestricted
  std::int64_t started_at = 0;                            // the handler's clock
};

[[nodiscard]] Result<FlowInfo> create_flow(::orvel::store::WriteTx& tx, ports::FlowPorts& ports,
                                           const core::time::TimeZone& zone,
                                           const CreateRequest& request);
[[nodiscard]] Result<FlowInfo> update_flow(::orvel::store::WriteTx& tx, ports::FlowPorts& ports,
                                           const core::time::TimeZone& zone,
                                           const UpdateRequest& request);
// One run id per message, in the given order; a repeated idempotency key finds the runs of
// the first call and queues nothing.
[[nodiscard]] Result<std::vector<FlowRunId>> start_manual_runs(::orvel::store::WriteTx& tx,
                                                               ports::FlowPorts& ports,
                                                               const RunRequest& request);

// ---- runner -------------------------------------------------------------------------------

[[nodiscard]] Result<void> record_step(::orvel::store::WriteTx& tx, FlowRunId run,
                                       const StepRow& step);
[[nodiscard]] Result<void> record_run_state(::orvel::store::WriteTx& tx, FlowRunId run,
                                            RunState state, std::optional<ErrorCode> code);
// The condition's row, every template step "skipped" at `at`, and the run done at `at`.
[[nodiscard]] Result<void> skip_unmet_steps(::orvel::store::WriteTx& tx, FlowRunId run,
                                            const StepRow& condition, std::size_t step_count,
                                            std::int64_t at);

struct ExternalStart {
  kernel::Caller caller;
  FlowRunId run;
  std::string step_id;
  kernel::Digest input_hash{};
  std::optional<contract::ids::ApprovalId> approval;
  kernel::Digest bound_hash{};
  bool consume = false;  // the approval is still to be consumed
};
// Committed before a step that leaves the machine: a step found running later is unknown.
[[nodiscard]] Result<void> start_external_step(::orvel::store::WriteTx& tx, ports::FlowPorts& ports,
                                               const ExternalStart& start);

struct ApprovalPause {
  kernel::ApprovalRequest ask;
  FlowRunId run;
  std::string step_id;
  kernel::Digest input_hash{};
  kernel::Digest bound_hash{};
};
[[nodiscard]] Result<contract::ids::ApprovalId> pause_for_approval(::orvel::store::WriteTx& tx,
                                                                   ports::FlowPorts& ports,
                                                                   const ApprovalPause& pause);

// One todo_reminder timer ("todo:<id>") per (to-do id, due time).
[[nodiscard]] Result<void> schedule_todo_reminders(
    ::orvel::store::WriteTx& tx, ports::FlowPorts& ports,
    std::span<const std::pair<std::int64_t, std::int64_t>> reminders);

}  // namespace orvel::flows::writes
