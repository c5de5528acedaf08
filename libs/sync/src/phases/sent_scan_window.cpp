// The engine's hold on the Sent scan's window and stop flag: the window follows the
// months setting (a start that drifts by a day or less changes nothing), and the user can
// stop or resume the scan.
#include <string>
#include <utility>

#include "engine_state.h"
#include "orvel/base/expected.h"
#include "orvel/base/log.h"
#include "orvel/sync/engine.h"
#include "orvel/sync/step_tx.h"
#include "orvel/sync/supervisor.h"
#include "steps/cursor_jobs.h"
#include "steps/sent_window.h"

namespace orvel::sync::engine {
namespace {

// Whether the window would move under the wanted start: the rules the write applies, tried
// on a copy, so the common case of nothing to move costs no write.
bool needs_window_update(const CursorRow& cursor, std::optional<Ts> wanted) {
  CursorRow trial = cursor;
  return phases::apply_sent_window(trial, wanted);
}

}  // namespace

Result<bool> SyncEngine::sent_scan_due(AccountId account) {
  const std::uint32_t months = settings(account).sent_scan_months;
  const Ts at = now();
  ORVEL_TRY(auto cursor, access_.read([&](SyncTx& tx) { return tx.cursor(account); }));
  if (!cursor) return false;
  if (needs_window_update(*cursor, phases::sent_window_bound(at, months))) {
    ORVEL_TRY_VOID(access_.write(
        [&](SyncTx& tx) { return phases::store_sent_window(tx, account, at, months); }));
  }
  ORVEL_TRY(cursor, access_.read([&](SyncTx& tx) { return tx.cursor(account); }));
  return cursor && !cursor->sent_scan_complete && !cursor->sent_scan.stopped;
}

Result<void> SyncEngine::set_activity_stopped(AccountId account, ActivityKind kind, bool stopped,
                                              const AccountFilter& visible) {
  if (kind != ActivityKind::kSentScan) {
    return std::unexpected(SyncError::api(
        ApiError(ErrorCode::kValidationFailed, "only the Sent scan can be stopped")));
  }
  if (visible && !visible(account)) return std::unexpected(SyncError::not_found());
  const Ts at = now();
  ORVEL_TRY_VOID(access_.write(
      [&](SyncTx& tx) { return phases::set_sent_scan_stopped(tx, account, stopped, at); }));
  log::info(kDiag, "sent scan stop flag set", {{"account", account.value()}, {"stopped", stopped}});
  if (!stopped) supervisor_->nudge(account);
  return {};
}

}  // namespace orvel::sync::engine
