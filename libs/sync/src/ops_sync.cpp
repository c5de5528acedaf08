// The sync status and control operations: the status snapshot, pause and resume, widening
// and stopping the Sent scan, and the wake-up asking sync to poll now.
#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvel/base/expected.h"
#include "orvel/sync/account_ops.h"
#include "orvel/sync/account_write.h"
#include "orvel/sync/engine.h"
#include "orvel/sync/ops.h"
#include "orvel/sync/ops_accounts.h"
#include "orvel/sync/supervisor.h"
#include "orvel/sync/sync_status.h"
#include "orvel/sync/work_select.h"

namespace orvel::sync::ops {
namespace {

using kernel::Caller;
using kernel::Ctx;

OpOutcome<SyncStatus> status_body(const Ctx& ctx, const Caller& caller, Empty) {
  ORVEL_TRY(auto engine, engine_of(ctx));
  const bool online = engine->online();
  const auto visible = engine::caller_filter(caller);
  // Rows and revision from one snapshot, so the revision matches what is shown.
  ORVEL_TRY(auto rows, mapped(engine->access().read(
                           [&](SyncTx& tx) { return phases::status_snapshot(tx, visible); })));
  SyncStatus status{.rev = rows.rev, .online = online, .accounts = {}};
  for (const auto& one : rows.accounts) {
    status.accounts.push_back(
        account_status(*engine, one.account, one.cursor, one.pending_intents));
  }
  return status;
}

OpOutcome<Empty> set_paused_body(const Ctx& ctx, const Caller& caller, SetPausedInput in) {
  ORVEL_TRY_VOID(check_account(caller, in.account_id));
  ORVEL_TRY(auto engine, engine_of(ctx));
  ORVEL_TRY_VOID(
      mapped(engine::set_paused(*engine, in.account_id, in.paused, engine::caller_filter(caller))));
  return Empty{};
}

OpOutcome<Empty> scan_older_sent_body(const Ctx& ctx, const Caller& caller, AccountIdInput in) {
  ORVEL_TRY_VOID(check_account(caller, in.account_id));
  ORVEL_TRY(auto engine, engine_of(ctx));
  ORVEL_TRY(const auto row,
            mapped(engine->access().read([&](SyncTx& tx) { return tx.account(in.account_id); })));
  if (!row) return std::unexpected(api_error_of(SyncError::not_found()));
  ORVEL_TRY_VOID(mapped(engine->scan_older_sent(in.account_id)));
  return Empty{};
}

OpOutcome<Empty> set_activity_stopped_body(const Ctx& ctx, const Caller& caller,
                                           SetActivityStoppedInput in) {
  // The kind is refused before anything else, the account check included.
  if (in.kind != engine::ActivityKind::kSentScan) {
    return std::unexpected(
        ApiError(ErrorCode::kValidationFailed, "only the Sent scan can be stopped"));
  }
  ORVEL_TRY(auto engine, engine_of(ctx));
  ORVEL_TRY_VOID(mapped(engine->set_activity_stopped(in.account_id, in.kind, in.stopped,
                                                     engine::caller_filter(caller))));
  return Empty{};
}

void wake(engine::SyncEngine& engine, AccountId account) {
  engine.want_calendars(account, std::chrono::milliseconds(0), true);
  engine.supervisor().nudge(account);
}

OpOutcome<Empty> nudge_body(const Ctx& ctx, const Caller& caller, OptionalAccountInput in) {
  ORVEL_TRY_VOID(check_account(caller, in.account_id));
  ORVEL_TRY(auto engine, engine_of(ctx));
  // A given id is not looked up: waking an account that has no loop does nothing.
  if (in.account_id) {
    wake(*engine, *in.account_id);
    return Empty{};
  }
  ORVEL_TRY(const auto rows, mapped(accounts::visible_accounts(*engine, caller)));
  for (const AccountRow& row : rows) wake(*engine, row.id);
  return Empty{};
}

}  // namespace

void register_sync_operations(kernel::Registry& registry) {
  add_unary<Empty, SyncStatus, &status_body>(registry, "sync.status");
  add_unary<SetPausedInput, Empty, &set_paused_body>(registry, "sync.setPaused");
  add_unary<AccountIdInput, Empty, &scan_older_sent_body>(registry, "sync.scanOlderSent");
  add_unary<SetActivityStoppedInput, Empty, &set_activity_stopped_body>(registry,
                                                                        "sync.setActivityStopped");
  add_unary<OptionalAccountInput, Empty, &nudge_body>(registry, "sync.nudge");
}

}  // namespace orvel::sync::ops
