// The engine's hold on the Sent scan's window and stop flag: the window follows the
// months setting (a start that drifts by a day or less changes nothing), and the user can
// stop or resume the scan.
#include <limits>
#include <string>
#include <utility>

#include "engine_state.h"
#include "orvel/base/expected.h"
#include "orvel/base/log.h"
#include "orvel/sync/engine.h"
#include "orvel/sync/step_tx.h"
#include "orvel/sync/supervisor.h"
#include "sent_window.h"

namespace orvel::sync::engine {
namespace {

// The limits of Ts; the sums below are checked against them before they are made, since signed
// overflow is undefined in C++.
constexpr Ts kMinTs = std::numeric_limits<Ts>::min();
constexpr Ts kMaxTs = std::numeric_limits<Ts>::max();

// The start the setting asks for; none for all time (0 months). Saturates at the oldest time.
std::optional<Ts> wanted_start(Ts now, std::uint32_t months) {
  if (months == 0) return std::nullopt;
  // Dividing the limit tests the product without forming it, so the multiplication below can't
  // overflow.
  if (static_cast<Ts>(months) > kMaxTs / phases::kSentMonthMs) return kMinTs;
  const Ts span = static_cast<Ts>(months) * phases::kSentMonthMs;
  // The comparison adds to the lowest time instead of subtracting from `now`, so it stays in
  // range. With a lowest time of -1000 and a span of 300, a `now` of -800 gives -1000, not -1100.
  return now < kMinTs + span ? kMinTs : now - span;
}

// Widening and narrowing differ. With a start of 1000 and a tolerance of 100, a wanted 850 moves
// the window even after the scan is complete, 950 changes nothing, and 1150 moves it only while
// the scan is incomplete.
bool needs_window_update(const CursorRow& cursor, std::optional<Ts> wanted) {
  const SentScanState& scan = cursor.sent_scan;
  if (!scan.window) return true;
  // A recorded window without a start already covers all time, so no setting can widen it.
  if (!scan.since) return false;
  const Ts since = *scan.since;
  const Ts day = phases::kSentWindowTolerance;
  const Ts earliest_kept = since < kMinTs + day ? kMinTs : since - day;
  const Ts latest_kept = since > kMaxTs - day ? kMaxTs : since + day;
  if (!wanted || *wanted < earliest_kept) return true;
  return !cursor.sent_scan_complete && *wanted > latest_kept;
}

struct WindowMove {
  bool changed = false;
  bool complete = false;
};

}  // namespace

Result<bool> SyncEngine::sent_scan_due(AccountId account) {
  const std::uint32_t months = settings(account).sent_scan_months;
  const Ts at = now();
  ORVEL_TRY(auto cursor, access_.read([&](SyncTx& tx) { return tx.cursor(account); }));
  if (!cursor) return false;
  const std::optional<Ts> wanted = wanted_start(at, months);
  if (needs_window_update(*cursor, wanted)) {
    const auto move_window = [&](SyncTx& tx) -> Result<WindowMove> {
      // Read again inside the write: put_cursor stores the whole row, so writing back the copy
      // read earlier would undo any change made in between.
      ORVEL_TRY(auto found, tx.cursor(account));
      CursorRow row = found ? std::move(*found) : phases::fresh_cursor(account);
      WindowMove move;
      move.changed = phases::apply_sent_window(row, wanted);
      move.complete = row.sent_scan_complete;
      ORVEL_TRY_VOID(tx.put_cursor(row));
      return move;
    };
    ORVEL_TRY(const WindowMove moved, access_.write(move_window));
    if (moved.changed) {
      log::info(kDiag, "sent scan window set",
                {{"account", account.value()}, {"months", months}, {"complete", moved.complete}});
    }
  }
  // The move may have changed the completion flag, so the answer comes from the stored row and not
  // from the first copy.
  ORVEL_TRY(cursor, access_.read([&](SyncTx& tx) { return tx.cursor(account); }));
  return cursor && !cursor->sent_scan_complete && !cursor->sent_scan.stopped;
}

Result<void> SyncEngine::set_activity_stopped(AccountId account, ActivityKind kind, bool stopped,
                                              const AccountFilter& visible) {
  if (kind != ActivityKind::kSentScan) {
    return std::unexpected(SyncError::api(
        ApiError(ErrorCode::kValidationFailed, "only the Sent scan can be stopped")));
  }
  // An empty filter lets every account through.
  if (visible && !visible(account)) return std::unexpected(SyncError::not_found());
  const Ts at = now();
  ORVEL_TRY_VOID(access_.write(
      [&](SyncTx& tx) { return phases::set_sent_scan_stopped(tx, account, stopped, at); }));
  log::info(kDiag, "sent scan stop flag set", {{"account", account.value()}, {"stopped", stopped}});
  // Nudged only once the write has succeeded, so that the woken loop finds the flag already
  // cleared.
  if (!stopped) supervisor_->nudge(account);
  return {};
}

}  // namespace orvel::sync::engine
