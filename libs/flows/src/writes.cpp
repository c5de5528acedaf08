/*
 * Writes workflows, their runs and their steps inside a transaction that the caller passes in;
 * nothing here commits it. The public functions work through tx.conn(), return at the first
 * failure by way of ORVEL_TRY, and report the change under the kFlow topic, except for to-do
 * reminders, which are just scheduled. Creating or updating a workflow also hands an edit to
 * FlowPorts::apply_action and sets up the daily schedule, so row, journal and schedule share one
 * transaction. The step functions write a step row first and then, where the run changes too, the
 * run's state.
 */
#include "orvel/flows/writes.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "orvel/base/expected.h"
#include "orvel/base/unicode_space.h"
#include "orvel/base/utf8.h"
#include "orvel/flows/flow_edit.h"
#include "orvel/flows/runner.h"
#include "orvel/flows/templates.h"
#include "orvel/mail/notarize.h"
#include "orvel/store/connection.h"
#include "orvel/store/write_tx.h"
#include "sqlx.h"

namespace orvel::flows::writes {
namespace {

namespace ca = contract::actions;
namespace tf = contract::types::flows;
using PatchOp = Patch<std::string>::Op;

// The op of any patch as the one enumeration (every Patch<T>::Op has the same values).
template <class T>
PatchOp op_of(const Patch<T>& patch) {
  return static_cast<PatchOp>(patch.op);
}

// Counted in characters, not bytes: 120 two-byte letters take 240 bytes and still pass, while 121
// plain letters are refused.
constexpr std::size_t kNameLimit = 120;

ApiError flow_not_found() { return ApiError(ErrorCode::kNotFound, "workflow not found"); }
ApiError bad_name() { return ApiError(ErrorCode::kValidationFailed, "invalid workflow name"); }

void touch_flow(::orvel::store::WriteTx& tx, FlowId id) {
  tx.changed_id(contract::enums::Topic::kFlow, std::to_string(id.value()));
}
// Run ids go out under the same kFlow topic that touch_flow uses for workflow ids.
void touch_run(::orvel::store::WriteTx& tx, FlowRunId run) {
  tx.changed_id(contract::enums::Topic::kFlow, std::to_string(run.value()));
}

// Wraps the edit in an action request without target, reason or idempotency key and applies it in
// the caller's transaction. The edit is taken by value and moved on, so callers must finish
// reading their values before they move them in.
Result<ca::ActionResult> journal(::orvel::store::WriteTx& tx, ports::FlowPorts& ports,
                                 const kernel::Caller& caller, tf::FlowEdit edit) {
  ca::ActionRequest request{.kind = ca::kind::FlowEdit{std::move(edit)},
                            .target = ca::target::None{},
                            .why = std::nullopt,
                            .idempotency_key = std::nullopt,
                            .fan_out = std::nullopt,
                            .account_ids = std::nullopt};
  return ports.apply_action(tx, caller, request);
}

// Turns an absent row into NOT_FOUND, so callers can use the result without testing for an empty
// optional; an error of the store passes through unchanged.
Result<FlowRow> must_read(const ::orvel::store::Connection& conn, FlowId id) {
  ORVEL_TRY(auto row, store::flow(conn, id));
  if (!row) return std::unexpected(flow_not_found());
  return std::move(*row);
}

// A kept name comes back as stored, without being checked again. A new one is trimmed before it is
// returned: "  Bills " becomes "Bills". 119 letters with a space at both ends count 121 characters
// and are refused, although the trimmed text would fit.
Result<std::string> settled_name(const Patch<std::string>& patch, const std::string& stored) {
  switch (patch.op) {
    case PatchOp::kKeep:
      return stored;
    case PatchOp::kClear:
      return std::unexpected(bad_name());
    case PatchOp::kSet:
      break;
  }
  const auto trimmed = base::trim_unicode_space(patch.value);
  // The length counts the text as given, the blank test the trimmed text.
  if (trimmed.empty() || base::utf8_char_count(patch.value) > kNameLimit) {
    return std::unexpected(bad_name());
  }
  return std::string(trimmed);
}

// Fills in the id, the state and a copy of the hash bytes; the other fields keep their defaults
// until the caller sets what its state needs, such as approval_id or finished_at.
StepRow plain_step(std::string step_id, std::string_view state,
                   std::span<const std::uint8_t> input_hash) {
  StepRow row;
  row.step_id = std::move(step_id);
  row.state = std::string(state);
  row.input_hash.assign(input_hash.begin(), input_hash.end());
  return row;
}

}  // namespace

Result<FlowInfo> create_flow(::orvel::store::WriteTx& tx, ports::FlowPorts& ports,
                             const core::time::TimeZone& zone, const CreateRequest& request) {
  const auto& conn = tx.conn();
  // Resolved before anything is written: the scope may be refused, and an empty request stands for
  // all accounts the store has.
  ORVEL_TRY(auto accounts, runner::scope_accounts(conn, request.caller, request.account_ids));
  ORVEL_TRY(auto id, flow_edit::next_id(conn));
  FlowRow row{.id = id,
              .template_id = request.tpl.id,
              .template_version = request.tpl.version,
              .name = request.name,
              .params = request.params,
              .account_ids = std::move(accounts),
              .enabled = request.enabled,
              .created_at = tx.now()};
  ORVEL_TRY(auto stored_id, store::insert_flow(conn, row));
  // The id the store returns replaces the proposed one before the schedule, the change notice and
  // the journal entry use it.
  row.id = stored_id;
  ORVEL_TRY_VOID(runner::schedule_daily(tx, ports, request.tpl, row, zone));
  touch_flow(tx, row.id);
  ORVEL_TRY_VOID(
      journal(tx, ports, request.caller, tf::FlowEditCreated{.flow_id = row.id, .name = row.name}));
  return store::flow_info(conn, row);
}

// Merges a patch into the stored workflow. A kept field retains its stored value. Clearing means
// something different for each field: the name and the accounts refuse it, the parameters fall
// back to what the template gives for an empty set, and enabled becomes false.
Result<FlowInfo> update_flow(::orvel::store::WriteTx& tx, ports::FlowPorts& ports,
                             const core::time::TimeZone& zone, const UpdateRequest& request) {
  const auto& conn = tx.conn();
  const auto& in = request.input;
  ORVEL_TRY(auto stored, must_read(conn, in.flow_id));
  const auto tpl = templates::get(stored.template_id);
  if (!tpl) return std::unexpected(ApiError(ErrorCode::kNotFound, "workflow template not found"));

  ORVEL_TRY(auto name, settled_name(in.name, stored.name));
  FlowParams params = stored.params;
  if (op_of(in.params) == PatchOp::kSet) {
    ORVEL_TRY(params, templates::effective_params(*tpl, in.params.value));
  } else if (op_of(in.params) == PatchOp::kClear) {
    ORVEL_TRY(params, templates::effective_params(*tpl, {}));
  }
  bool enabled = stored.enabled;
  if (op_of(in.enabled) == PatchOp::kSet) enabled = in.enabled.value;
  if (op_of(in.enabled) == PatchOp::kClear) enabled = false;
  std::vector<AccountId> accounts = stored.account_ids;
  if (op_of(in.account_ids) == PatchOp::kSet) {
    ORVEL_TRY(accounts, runner::scope_accounts(conn, request.caller, in.account_ids.value));
  } else if (op_of(in.account_ids) == PatchOp::kClear) {
    return std::unexpected(
        ApiError(ErrorCode::kValidationFailed, "workflow needs at least one account"));
  }

  // Read again right before the edit, so that switched is judged against the row as it stands now
  // and not against the copy the merge began with.
  ORVEL_TRY(auto current, must_read(conn, in.flow_id));
  // True when the on/off switch is the sole difference. Turning a workflow off and keeping the
  // rest gives true; turning it off and renaming it gives false. It has to be worked out here,
  // because the edit below moves name, params and accounts away.
  const bool switched = enabled != current.enabled && name == current.name &&
                        params == current.params && accounts == current.account_ids;
  ORVEL_TRY_VOID(journal(tx, ports, request.caller,
                         tf::FlowEditUpdated{.flow_id = in.flow_id,
                                             .name = std::move(name),
                                             .enabled = enabled,
                                             .params = std::move(params),
                                             .account_ids = std::move(accounts),
                                             .switched = switched}));
  // This function writes no column itself: the new values travel in the edit above, and this read
  // picks up the row that resulted. The schedule and the returned info are built from it.
  ORVEL_TRY(auto saved, must_read(conn, in.flow_id));
  ORVEL_TRY_VOID(runner::schedule_daily(tx, ports, *tpl, saved, zone));
  touch_flow(tx, in.flow_id);
  return store::flow_info(conn, saved);
}

// Starts one run per message and returns the run ids in the order of the messages. The first
// message that fails a check ends the call with an error, so the caller gets no partial list.
Result<std::vector<FlowRunId>> start_manual_runs(::orvel::store::WriteTx& tx,
                                                 ports::FlowPorts& ports,
                                                 const RunRequest& request) {
  const auto& conn = tx.conn();
  ORVEL_TRY(auto flow, must_read(conn, request.flow));
  std::vector<FlowRunId> out;
  out.reserve(request.message_ids.size());
  for (const auto message : request.message_ids) {
    ORVEL_TRY(auto st, sqlx::query(conn,
                                   "SELECT account_id, conversation_id FROM v_message WHERE id=?1 "
                                   "AND deleted_at IS NULL",
                                   message.value()));
    ORVEL_TRY(bool found, sqlx::step(st));
    if (!found) return std::unexpected(ApiError(ErrorCode::kNotFound, "message not found"));
    const AccountId account(st.column_int64(0));
    const std::int64_t thread = st.column_int64(1);
    // Another caller's message reads as missing, so its existence is not revealed.
    if (request.caller_accounts &&
        std::ranges::find(*request.caller_accounts, account) == request.caller_accounts->end()) {
      return std::unexpected(ApiError(ErrorCode::kNotFound, "message not found"));
    }
    // Comes after the test of the caller's own accounts. In the other order a foreign message
    // would answer PERMISSION_DENIED and so show that it exists.
    if (std::ranges::find(flow.account_ids, account) == flow.account_ids.end()) {
      return std::unexpected(
          ApiError(ErrorCode::kPermissionDenied, "message outside the workflow's accounts"));
    }
    // The key makes a repeated request find its earlier run. With idempotency key "k1" and message
    // 42 it is "manual:k1:42", whenever the request arrives; without one the start time takes that
    // place, as in "manual:1000:42".
    const auto key = request.idempotency_key
                         ? fmt::format("manual:{}:{}", *request.idempotency_key, message.value())
                         : fmt::format("manual:{}:{}", request.started_at, message.value());
    ORVEL_TRY(auto run, store::insert_run(conn, flow.id, key, flow.account_ids, message.value(),
                                          thread, tx.now()));
    // No run from the insert means the key is already taken for this workflow. The earlier run is
    // then returned and not queued a second time; if it can't be found either, the store
    // contradicts itself and the call fails.
    if (run) {
      ORVEL_TRY_VOID(runner::queue_run(tx, ports, *run, runner::kNewRunVersion));
    } else {
      ORVEL_TRY(run, runner::existing_run(conn, flow.id, key));
      if (!run) return std::unexpected(ApiError(ErrorCode::kInternal, "database error"));
    }
    out.push_back(*run);
  }
  // One notice for the whole topic covers all the runs, instead of one for each id.
  tx.changed(contract::enums::Topic::kFlow);
  return out;
}

Result<void> record_step(::orvel::store::WriteTx& tx, FlowRunId run, const StepRow& step) {
  ORVEL_TRY_VOID(store::put_step(tx.conn(), run, step));
  touch_run(tx, run);
  return {};
}

Result<void> record_run_state(::orvel::store::WriteTx& tx, FlowRunId run, RunState state,
                              std::optional<ErrorCode> code) {
  ORVEL_TRY_VOID(store::set_run_state(tx.conn(), run, state, code, tx.now()));
  touch_run(tx, run);
  return {};
}

// Ends a run whose condition was not met: the condition's own row is stored, steps 0 to step_count
// - 1 become "skipped", and the run is done without an error code, since an unmet condition is no
// failure. All of it carries the one time `at`.
Result<void> skip_unmet_steps(::orvel::store::WriteTx& tx, FlowRunId run, const StepRow& condition,
                              std::size_t step_count, std::int64_t at) {
  const auto& conn = tx.conn();
  ORVEL_TRY_VOID(store::put_step(conn, run, condition));
  for (std::size_t i = 0; i < step_count; ++i) {
    auto row = plain_step(store::step_id(i), "skipped", {});
    row.finished_at = at;
    ORVEL_TRY_VOID(store::put_step(conn, run, row));
  }
  ORVEL_TRY_VOID(store::set_run_state(conn, run, RunState::kDone, std::nullopt, at));
  touch_run(tx, run);
  return {};
}

Result<void> start_external_step(::orvel::store::WriteTx& tx, ports::FlowPorts& ports,
                                 const ExternalStart& start) {
  // The approval is used up before the step is marked as running, so a refused approval returns
  // here and leaves no "running" row behind.
  if (start.consume && start.approval) {
    ORVEL_TRY_VOID(ports.consume_approval(tx, start.caller, *start.approval, start.bound_hash));
  }
  auto row = plain_step(start.step_id, "running", start.input_hash);
  // Kept on the row even when it was not consumed here, so that a running step can be found by the
  // approval it holds.
  row.approval_id = start.approval;
  ORVEL_TRY_VOID(store::put_step(tx.conn(), start.run, row));
  // The front end shows a step under way from this row, so it is a change like any other.
  touch_run(tx, start.run);
  return {};
}

// Asks first, because the step row needs the new approval's id; then stores the waiting step and
// pauses the run.
Result<contract::ids::ApprovalId> pause_for_approval(::orvel::store::WriteTx& tx,
                                                     ports::FlowPorts& ports,
                                                     const ApprovalPause& pause) {
  ORVEL_TRY(auto approval, ports.request_approval(tx, pause.ask));
  auto row = plain_step(pause.step_id, "awaiting_approval", pause.input_hash);
  // Keeps the hash the approval is bound to with the waiting step, as a one-member object: bytes
  // ab 01 give {"bound":"ab01"}.
  row.result_json = nlohmann::json{{"bound", mail::notarize::hex(pause.bound_hash)}}.dump();
  row.approval_id = approval;
  ORVEL_TRY_VOID(store::put_step(tx.conn(), pause.run, row));
  ORVEL_TRY_VOID(
      store::set_run_state(tx.conn(), pause.run, RunState::kPaused, std::nullopt, tx.now()));
  touch_run(tx, pause.run);
  return approval;
}

Result<void> schedule_todo_reminders(
    ::orvel::store::WriteTx& tx, ports::FlowPorts& ports,
    std::span<const std::pair<std::int64_t, std::int64_t>> reminders) {
  for (const auto& [todo, due] : reminders) {
    ORVEL_TRY_VOID(
        ports.schedule(tx, kernel::DueKind::kTodoReminder, fmt::format("todo:{}", todo), due));
  }
  return {};
}

}  // namespace orvel::flows::writes
