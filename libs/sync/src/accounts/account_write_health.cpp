// The bookkeeping writes of each account's sync health: failures and successes, cursor
// upgrades, the Sent scan widening, stubs given up on, and the ends of a contacts import
// and of a verifying listing.
#include <string>

#include "orvel/base/expected.h"
#include "orvel/base/log.h"
#include "orvel/base/saturating.h"
#include "orvel/sync/account_write.h"
#include "steps/sent_window.h"

namespace orvel::sync::engine {
namespace {

// The length of a failure streak at which write_failure marks the account as failed.
constexpr std::int64_t kErrorAfterFailures = 3;
constexpr std::int64_t kEngineVersion = 2;
constexpr std::uint8_t kEnrichPriority = 1;

}  // namespace

// Records the error on the cursor and, where it is serious enough, on the account. With counts
// false the code is still stored, but the streak does not grow and the failure cannot turn the
// account to kError.
Result<FailureRecord> write_failure(SyncTx& tx, AccountId account, ErrorCode code, bool counts,
                                    bool needs_sign_in) {
  FailureRecord out;
  ORVEL_TRY(auto cursor, tx.cursor(account));
  if (cursor) {
    cursor->last_error_code = code;
    // A count at its largest stays there rather than wrap to a negative one and end the streak.
    if (counts) cursor->consecutive_failures = base::sat_add(cursor->consecutive_failures, 1);
    // Taken after the increment, so the threshold below sees this failure too: a stored count of 2
    // becomes 3 and reaches kErrorAfterFailures at once.
    out.failures = cursor->consecutive_failures;
    ORVEL_TRY_VOID(tx.put_cursor(*cursor));
  }
  ORVEL_TRY(auto row, tx.account(account));
  if (row) {
    out.address = row->address;
    // A needed sign-in takes effect at the first failure, whatever the streak. The other branch
    // leaves kReauthRequired alone, so a later ordinary failure does not hide that the user has to
    // act.
    if (needs_sign_in) {
      row->status = AccountStatus::kReauthRequired;
      row->status_code = code;
    } else if (out.failures >= kErrorAfterFailures && counts &&
               row->status != AccountStatus::kReauthRequired) {
      row->status = AccountStatus::kError;
      row->status_code = code;
    }
    ORVEL_TRY_VOID(tx.put_account(*row));
  }
  tx.changed(Topic::kAccount, account);
  tx.changed(Topic::kSync, account);
  return out;
}

// Ends the failure streak and brings the account status up to date; steady chooses between kOk and
// kSyncing.
Result<void> write_success(SyncTx& tx, AccountId account, Ts now, bool steady) {
  ORVEL_TRY(auto cursor, tx.cursor(account));
  if (cursor) {
    cursor->last_success_at = now;
    cursor->last_error_code.reset();
    cursor->consecutive_failures = 0;
    ORVEL_TRY_VOID(tx.put_cursor(*cursor));
  }
  ORVEL_TRY(auto row, tx.account(account));
  const AccountStatus next = steady ? AccountStatus::kOk : AccountStatus::kSyncing;
  // Paused accounts and those being removed keep their status. An unchanged status is not
  // rewritten, so a run of successes announces kSync each time but kAccount only on a real change.
  if (row && !row->paused && row->status != next && row->status != AccountStatus::kRemoving) {
    row->status = next;
    row->status_code.reset();
    ORVEL_TRY_VOID(tx.put_account(*row));
    tx.changed(Topic::kAccount, account);
  }
  tx.changed(Topic::kSync, account);
  return {};
}

// Returns the version the cursor had before. An account with no cursor gets a fresh one and
// reports the current version, as there are no older rows to check.
Result<std::int64_t> write_cursor_upgrade(SyncTx& tx, AccountId account) {
  ORVEL_TRY(auto found, tx.cursor(account));
  if (!found) {
    ORVEL_TRY_VOID(tx.put_cursor(fresh_cursor(account)));
    return kEngineVersion;
  }
  CursorRow cursor = std::move(*found);
  const std::int64_t from = cursor.engine_version;
  // A cursor still in kProfile keeps its phase and only has its version raised.
  if (cursor.phase != SyncPhase::kProfile) {
    // Rows written by an older engine are checked once against a full listing.
    cursor.phase = SyncPhase::kReconcile;
    cursor.reconcile.started = false;
    // Without a history id there is no position to continue from, so the reconcile is marked as
    // expired from the start.
    cursor.reconcile.expired = !cursor.history_id.has_value();
  }
  cursor.engine_version = kEngineVersion;
  ORVEL_TRY_VOID(tx.put_cursor(cursor));
  return from;
}

// Removes the limit on the Sent scan and returns what apply_sent_window reports. The cursor is
// stored in every case, so an account without one has a fresh cursor afterwards.
Result<bool> write_sent_widening(SyncTx& tx, AccountId account) {
  ORVEL_TRY(auto found, tx.cursor(account));
  CursorRow cursor = found ? std::move(*found) : fresh_cursor(account);
  bool reopened = false;
  // Both the window and its start must be set; otherwise the scan state is left as it is and the
  // result is false.
  if (cursor.sent_scan.window && cursor.sent_scan.since) {
    reopened = phases::apply_sent_window(cursor, std::nullopt);
    cursor.sent_scan.stopped = false;
  }
  ORVEL_TRY_VOID(tx.put_cursor(cursor));
  return reopened;
}

Result<void> write_struck_stubs(SyncTx& tx, AccountId account,
                                std::span<const std::string> remote_ids) {
  for (const std::string& remote_id : remote_ids) {
    ORVEL_TRY(auto row, tx.message_by_remote(account, remote_id));
    // Only live stubs are given up on. A message that is unknown, deleted or whose body has
    // arrived meanwhile is skipped, and so is a repeated id, since its first pass already left the
    // stub state.
    if (!row || row->body_state != BodyState::kStub || row->deleted_at) continue;
    row->body_state = BodyState::kFailed;
    ORVEL_TRY_VOID(tx.update_message(*row));
  }
  return {};
}

// Closes an import. No set means the listing was incomplete, so nothing is removed; a set, even an
// empty one, is taken as the full list of contacts to keep. The sync time is stamped and the
// enrich job queued either way.
Result<void> write_contacts_finish(SyncTx& tx, AccountId account,
                                   const std::optional<std::set<std::string>>& listed, Ts now) {
  if (listed) {
    ORVEL_TRY(const std::uint64_t removed, tx.retain_remote_contacts(account, *listed));
    if (removed > 0) {
      log::info("orvel_sync::contacts", "remote contacts removed",
                {{"account", account.value()}, {"removed", removed}});
      tx.changed(Topic::kContact, account);
    }
  }
  ORVEL_TRY(auto cursor, tx.cursor(account));
  if (cursor) {
    cursor->contacts_synced_at = now;
    ORVEL_TRY_VOID(tx.put_cursor(*cursor));
  }
  tx.touch_account(account);
  tx.enqueue_job(JobKind::kContactEnrich, "remote:" + std::to_string(account.value()),
                 kEnrichPriority, now);
  return {};
}

// Ends a verifying listing and hands the account on to kMetadata. Unlike the other writes here, it
// treats an absent cursor as an error.
Result<void> write_reconcile_finish(SyncTx& tx, AccountId account, Ts now,
                                    std::optional<std::string> adopt_history_id) {
  ORVEL_TRY(auto cursor, tx.cursor(account));
  if (!cursor) return std::unexpected(SyncError::not_found());
  cursor->last_reconcile_at = now;
  // The page token and last applied record belong to the old history position, so they are dropped
  // with it. Without a new id all three stay, and history continues from where it was.
  if (adopt_history_id) {
    cursor->history_id = std::move(adopt_history_id);
    cursor->history_page_token.reset();
    cursor->last_applied_record_id.reset();
  }
  cursor->reconcile.started = false;
  cursor->reconcile.expired = false;
  cursor->phase = SyncPhase::kMetadata;
  cursor->engine_version = 2;
  return tx.put_cursor(*cursor);
}

}  // namespace orvel::sync::engine
