// The cursor jobs of the phase machine.
#include "cursor_jobs.h"

#include <limits>

#include "orvel/base/expected.h"
#include "orvel/base/log.h"
#include "orvel/sync/step_tx.h"
#include "sent_window.h"

namespace orvel::sync::phases {
namespace {

constexpr std::string_view kJobsTarget = "orvel_diag::sync";

// Reads the cursor (fresh when the account has none), applies the change and stores the
// whole cursor back, also when the change left it as it was. An account that is gone keeps
// no cursor: a job that raced its erasure writes nothing.
template <class Change>
Result<bool> rewrite_cursor(SyncTx& tx, AccountId account, Change change) {
  ORVEL_TRY(auto found, tx.cursor(account));
  if (!found) {
    ORVEL_TRY(const auto owner, tx.account(account));
    if (!owner) return false;
  }
  CursorRow cursor = found ? std::move(*found) : fresh_cursor(account);
  change(cursor);
  ORVEL_TRY_VOID(tx.put_cursor(cursor));
  return true;
}

// now - span, held at the smallest time instead of wrapping.
Ts saturating_minus(Ts now, std::uint64_t span) {
  constexpr Ts kMin = std::numeric_limits<Ts>::min();
  // Unsigned arithmetic wraps, which gives the distance from the minimum exactly.
  const std::uint64_t room = static_cast<std::uint64_t>(now) - static_cast<std::uint64_t>(kMin);
  if (span > room) return kMin;
  return static_cast<Ts>(static_cast<std::uint64_t>(now) - span);
}

}  // namespace

std::optional<Ts> sent_window_bound(Ts now, std::uint32_t months) {
  if (months == 0) return std::nullopt;
  return saturating_minus(now, std::uint64_t{months} * static_cast<std::uint64_t>(kSentMonthMs));
}

Result<std::vector<MessageId>> missing_bodies(SyncTx& tx, bool fence_holds, AccountId account,
                                              std::span<const std::string> remote_ids) {
  std::vector<MessageId> missing;
  if (!fence_holds) return missing;
  for (const std::string& remote_id : remote_ids) {
    ORVEL_TRY(const auto row, tx.message_by_remote(account, remote_id));
    if (row && row->body_state == BodyState::kMetadata && !row->deleted_at) {
      missing.push_back(row->id);
    }
  }
  return missing;
}

Result<bool> mark_sent_scan_started(SyncTx& tx, AccountId account, Ts now) {
  return rewrite_cursor(tx, account, [&](CursorRow& cursor) {
    cursor.sent_scan_started_at = now;
    cursor.sent_scan.scanned = 0;
    cursor.sent_scan.frontier.reset();
  });
}

Result<bool> advance_phase(SyncTx& tx, AccountId account, SyncPhase target) {
  return rewrite_cursor(tx, account, [&](CursorRow& cursor) { cursor.phase = target; });
}

Result<bool> start_repair_clock(SyncTx& tx, AccountId account, Ts now) {
  return rewrite_cursor(tx, account, [&](CursorRow& cursor) { cursor.last_reconcile_at = now; });
}

Result<bool> store_sent_window(SyncTx& tx, AccountId account, Ts now, std::uint32_t months) {
  const auto bound = sent_window_bound(now, months);
  return rewrite_cursor(tx, account, [&](CursorRow& cursor) {
    if (!apply_sent_window(cursor, bound)) return;
    log::info(kJobsTarget, "sent scan window set",
              {{"account", account.value()},
               {"months", static_cast<std::int64_t>(months)},
               {"complete", cursor.sent_scan_complete}});
  });
}

}  // namespace orvel::sync::phases
