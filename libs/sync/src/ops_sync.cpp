// The sync status and control operations: the status snapshot, pause and resume, widening
// and stopping the Sent scan, and the wake-up asking sync to poll now.
#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "accounts/ops_accounts.h"
#include "loops/sync_status.h"
#include "orvel/base/expected.h"
#include "orvel/sync/account_ops.h"
#include "orvel/sync/account_write.h"
#include "orvel/sync/engine.h"
#include "orvel/sync/ops.h"
#include "orvel/sync/supervisor.h"
#include "orvel/sync/work_select.h"

namespace orvel::sync::ops {
namespace {

// Answers the sync status and carries out the controls: pause, wake, and widening or stopping the
// Sent scan. read_status is the shared source for the status operation, which returns only the
// status, and for status_report, which also passes on the account states kept beside it. The
// controls hold no state here; they check what the engine needs and forward the request. Errors
// end an operation at the step where they occur.
struct StatusWithStates {
  SyncStatus status;
  std::vector<std::pair<AccountId, AccountStatus>> states;
};

OpOutcome<StatusWithStates> read_status(engine::SyncEngine& engine, const kernel::Caller& caller) {
  // Connectivity comes from the engine and not from the database, so it is not part of the
  // snapshot read below.
  const bool online = engine.online();
  const auto visible = engine::caller_filter(caller);
  // Rows and revision from one snapshot, so the revision matches what is shown.
  ORVEL_TRY(auto rows, mapped(engine.access().read(
                           [&](SyncTx& tx) { return phases::status_snapshot(tx, visible); })));
  StatusWithStates out{{.rev = rows.rev, .online = online, .accounts = {}}, {}};
  for (const auto& one : rows.accounts) {
    out.status.accounts.push_back(
        account_status(engine, one.account, one.cursor, one.pending_intents, one.pending_fetches));
    // Added in the same loop as the status entry, so both lists have the same accounts in the same
    // order.
    out.states.emplace_back(one.account.id, one.account.status);
  }
  return out;
}

OpOutcome<SyncStatus> status_body(const Call& call, Empty) {
  ORVEL_TRY(auto read, read_status(*call.service, call.caller));
  return std::move(read.status);
}

OpOutcome<Empty> set_paused_body(const Call& call, SetPausedInput in) {
  ORVEL_TRY_VOID(mapped(engine::set_paused(*call.service, in.account_id, in.paused,
                                           engine::caller_filter(call.caller))));
  return Empty{};
}

OpOutcome<Empty> scan_older_sent_body(const Call& call, AccountIdInput in) {
  const auto& engine = call.service;
  ORVEL_TRY(const auto row,
            mapped(engine->access().read([&](SyncTx& tx) { return tx.account(in.account_id); })));
  // Without this check the scan would be requested for an account that has no row.
  if (!row) return std::unexpected(api_error_of(SyncError::not_found()));
  ORVEL_TRY_VOID(mapped(engine->scan_older_sent(in.account_id)));
  return Empty{};
}

OpOutcome<Empty> set_activity_stopped_body(const Call& call, SetActivityStoppedInput in) {
  // The kind is refused before the body's other checks, the account check included.
  if (in.kind != engine::ActivityKind::kSentScan) {
    return std::unexpected(
        ApiError(ErrorCode::kValidationFailed, "only the Sent scan can be stopped"));
  }
  // The caller filter is passed on because this operation is registered without naming an account
  // field.
  ORVEL_TRY_VOID(mapped(call.service->set_activity_stopped(in.account_id, in.kind, in.stopped,
                                                           engine::caller_filter(call.caller))));
  return Empty{};
}

void wake(engine::SyncEngine& engine, AccountId account) {
  // The calendar request is recorded before the nudge, so it is already there when the account's
  // loop wakes.
  engine.want_calendars(account, std::chrono::milliseconds(0), true);
  engine.supervisor().nudge(account);
}

OpOutcome<Empty> nudge_body(const Call& call, OptionalAccountInput in) {
  const auto& engine = call.service;
  // A given id is not looked up: waking an account that has no loop does nothing.
  if (in.account_id) {
    wake(*engine, *in.account_id);
    return Empty{};
  }
  // If the accounts cannot be read, the error is returned before any of them is woken.
  ORVEL_TRY(const auto rows, mapped(accounts::visible_accounts(*engine, call.caller)));
  for (const AccountRow& row : rows) wake(*engine, row.id);
  return Empty{};
}

}  // namespace

OpOutcome<StatusReport> status_report(engine::SyncEngine& engine, const kernel::Caller& caller) {
  ORVEL_TRY(auto read, read_status(engine, caller));
  // Encoded here so that the report carries finished text. The states are moved out separately and
  // are not part of that text.
  auto text = contract::to_text(read.status);
  if (!text) return std::unexpected(ApiError(ErrorCode::kInternal, "output encoding failed"));
  return StatusReport{read.status.online, std::move(*text), std::move(read.states)};
}

void register_sync_operations(kernel::Registry& registry) {
  using kernel::frame::add;
  add(registry, spec_of(table(), "sync.status"), &status_body);
  add(registry, spec_of(table(), "sync.setPaused"), &set_paused_body, &SetPausedInput::account_id);
  add(registry, spec_of(table(), "sync.scanOlderSent"), &scan_older_sent_body,
      &AccountIdInput::account_id);
  // The other operations here with an account in their input name that field as a last argument.
  // This one does not, which lets its body refuse a wrong kind first.
  add(registry, spec_of(table(), "sync.setActivityStopped"), &set_activity_stopped_body);
  add(registry, spec_of(table(), "sync.nudge"), &nudge_body, &OptionalAccountInput::account_id);
}

}  // namespace orvel::sync::ops
