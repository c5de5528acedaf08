/*
 * Moves an account's sync cursor between phases and applies pages of provider history to stored
 * messages. The transitions read the cursor, change some fields and put it back within the
 * caller's transaction. Steps that may start an account accept a missing cursor and begin from a
 * fresh one; steps that continue earlier work report not found. For history, a page-long
 * HistoryApply plays the records in order through message ingest, and the cursor is stored after
 * the last of them. What comes back are the stubs that still need fetching.
 */
#include "orvel/sync/step_tx.h"

#include <set>
#include <type_traits>
#include <variant>
#include <vector>

#include "orvel/base/expected.h"
#include "orvel/sync/phases.h"
#include "orvel/sync/provider_labels.h"

namespace orvel::sync::phases {
namespace {

using kernel::provider::HistoryChange;
using kernel::provider::HistoryEntry;

// The fresh cursor exists in memory until the caller puts it, so a step that fails before
// put_cursor leaves no row behind.
Result<CursorRow> cursor_or_fresh(SyncTx& tx, AccountId account) {
  ORVEL_TRY(auto cursor, tx.cursor(account));
  return cursor ? std::move(*cursor) : fresh_cursor(account);
}

// A history page applied record by record: the stubs to fetch and the messages whose labels
// this page already changed.
class HistoryApply {
 public:
  HistoryApply(SyncTx& tx, const MessageIngest& ingest, AccountId account, Ts now)
      : tx_(tx), ingest_(ingest), account_(account), now_(now) {}

  // Changes run in the order given, because a later one may depend on an earlier one of the same
  // record. std::visit picks the apply overload by the change's type, and the first error ends the
  // record.
  Result<void> record(const HistoryEntry& entry, std::uint64_t id) {
    for (const HistoryChange& change : entry.changes) {
      ORVEL_TRY_VOID(std::visit([&](const auto& c) { return apply(c, id); }, change.value));
    }
    return {};
  }

  // Moves the map out, so it is called once, after the last record.
  PendingFetches take_pending() { return std::move(pending_); }

 private:
  Result<void> apply(const HistoryChange::Added& added, std::uint64_t id) {
    // The provider leaves the thread empty when it does not know it.
    std::optional<std::string_view> thread;
    if (!added.thread_id.empty()) thread = added.thread_id;
    ORVEL_TRY(auto stub, ingest_.ensure_stub(tx_, account_, added.id, thread));
    MessageRow& row = stub.row;
    // With a deletion at history id 40, a record at 50 revives the message, while one at 40 or 30
    // changes nothing. A deletion without a history id stands against any record.
    if (row.deleted_at) {
      // Only a deletion older than this record is undone (the message came back).
      if (!row.deleted_history_id || *row.deleted_history_id >= id) return {};
      row.deleted_at.reset();
      row.deleted_history_id.reset();
      // Back to a stub, so that the check at the end of this method queues the message for a new
      // fetch.
      row.body_state = BodyState::kStub;
      ORVEL_TRY_VOID(tx_.update_message(row));
    }
    ORVEL_TRY(auto local, labels::resolve_labels(tx_, account_, added.label_ids));
    ORVEL_TRY_VOID(ingest_.observe_labels(tx_, row, local, id));
    // A later label change on this page can then tell ingest that the page has already written
    // this message's labels.
    touched_.insert(added.id);
    if (row.body_state == BodyState::kStub) pending_[added.id] = id;
    return {};
  }

  // An unknown message gets a stub first, so that there is a row to carry the deletion.
  Result<void> apply(const HistoryChange::Deleted& deleted, std::uint64_t id) {
    ORVEL_TRY(auto stub, ingest_.ensure_stub(tx_, account_, deleted.id, std::nullopt));
    ORVEL_TRY_VOID(ingest_.tombstone(tx_, stub.row, id, now_));
    // A message added in record 10 and deleted in record 12 of the same page must not be fetched.
    pending_.erase(deleted.id);
    return {};
  }

  Result<void> apply(const HistoryChange::LabelsAdded& change, std::uint64_t id) {
    return delta(change.id, change.label_ids, true, id);
  }
  Result<void> apply(const HistoryChange::LabelsRemoved& change, std::uint64_t id) {
    return delta(change.id, change.label_ids, false, id);
  }

  // Adding and removing share this path, with the unused side passed as an empty span. A message
  // that is not stored is ignored here rather than stubbed, unlike in Added and Deleted.
  Result<void> delta(const std::string& remote_id, const std::vector<std::string>& label_ids,
                     bool adding, std::uint64_t id) {
    ORVEL_TRY(auto row, tx_.message_by_remote(account_, remote_id));
    if (!row) return {};
    ORVEL_TRY(auto local, labels::resolve_labels(tx_, account_, label_ids));
    const std::span<const LabelId> none;
    const std::span<const LabelId> given(local);
    ORVEL_TRY(bool applied,
              ingest_.apply_label_delta(tx_, *row, adding ? given : none, adding ? none : given, id,
                                        touched_.contains(remote_id)));
    // A delta that ingest refused leaves the message untouched, so later changes on the page are
    // not judged as following it.
    if (applied) touched_.insert(remote_id);
    return {};
  }

  SyncTx& tx_;
  const MessageIngest& ingest_;
  AccountId account_;
  Ts now_;
  PendingFetches pending_;
  std::set<std::string> touched_;
};

}  // namespace

CursorRow fresh_cursor(AccountId account) {
  CursorRow cursor;
  cursor.account_id = account;
  return cursor;
}

// For steps that continue from a stored position: inventing a cursor here would hide that the
// account has none.
Result<CursorRow> cursor_or_not_found(SyncTx& tx, AccountId account) {
  ORVEL_TRY(auto cursor, tx.cursor(account));
  if (!cursor) return std::unexpected(SyncError::not_found());
  return std::move(*cursor);
}

// Restarts the account from the given history id: the first of the ids listings, its first page,
// and no history progress.
Result<bool> finish_profile(SyncTx& tx, AccountId account, std::string_view history_id, Ts now) {
  ORVEL_TRY(auto cursor, cursor_or_fresh(tx, account));
  cursor.start_history_id = std::string(history_id);
  cursor.history_id = std::string(history_id);
  cursor.history_page_token.reset();
  // An old record id kept here would make apply_history_page skip new records at or below it.
  cursor.last_applied_record_id.reset();
  cursor.phase = SyncPhase::kIds;
  cursor.ids_role = 0;
  cursor.ids_page_token.reset();
  cursor.labels_synced_at = now;
  cursor.identities_synced_at = now;
  ORVEL_TRY_VOID(tx.put_cursor(cursor));
  return true;
}

Result<bool> enter_bodies_phase(SyncTx& tx, AccountId account) {
  ORVEL_TRY(auto cursor, cursor_or_fresh(tx, account));
  cursor.phase = SyncPhase::kBodies;
  ORVEL_TRY_VOID(tx.put_cursor(cursor));
  return true;
}

// Replaces the whole reconcile state, started and expired included, so the next enter_reconcile
// counts as a new start.
Result<bool> restart_reconcile(SyncTx& tx, AccountId account) {
  ORVEL_TRY(auto cursor, cursor_or_fresh(tx, account));
  cursor.phase = SyncPhase::kReconcile;
  cursor.reconcile = ReconcileState{};
  ORVEL_TRY_VOID(tx.put_cursor(cursor));
  return true;
}

Result<bool> enter_reconcile(SyncTx& tx, AccountId account) {
  ORVEL_TRY(auto cursor, cursor_or_not_found(tx, account));
  // The generation rises once per reconcile. A first entry takes it from 3 to 4; entering again
  // after an interruption finds started set and leaves it at 4.
  if (!cursor.reconcile.started) {
    // Fetches that captured the old generation are dropped from here on.
    ++cursor.reconcile_generation;
    cursor.reconcile.started = true;
  }
  cursor.phase = SyncPhase::kReconcile;
  ORVEL_TRY_VOID(tx.put_cursor(cursor));
  // True when the stored history cannot be continued from: it was marked expired, or there is no
  // history id.
  return cursor.reconcile.expired || !cursor.history_id;
}

// The page token goes because it continues a listing that is no longer valid. The expired flag is
// what enter_reconcile later reports.
Result<bool> expire_history(SyncTx& tx, AccountId account) {
  ORVEL_TRY(auto cursor, cursor_or_not_found(tx, account));
  cursor.phase = SyncPhase::kReconcile;
  cursor.history_page_token.reset();
  cursor.reconcile.expired = true;
  ORVEL_TRY_VOID(tx.put_cursor(cursor));
  return true;
}

Result<bool> set_sent_scan_stopped(SyncTx& tx, AccountId account, bool stopped, Ts now) {
  ORVEL_TRY(auto row, tx.account(account));
  // Checked before cursor_or_fresh, which would otherwise lead to a cursor being stored for an
  // account that does not exist.
  if (!row) return std::unexpected(SyncError::not_found());
  ORVEL_TRY(auto cursor, cursor_or_fresh(tx, account));
  cursor.sent_scan.stopped = stopped;
  ORVEL_TRY_VOID(tx.put_cursor(cursor));
  // A scan stopped before it finished leaves the sender gate counting from now.
  if (stopped && !cursor.sent_scan_complete) ORVEL_TRY_VOID(tx.record_gate_since(account, now));
  tx.touch_account(account);
  tx.changed(Topic::kSync, account);
  return true;
}

Result<PendingFetches> apply_history_page(SyncTx& tx, const MessageIngest& ingest,
                                          AccountId account, const HistoryPage& page, Ts now) {
  ORVEL_TRY(auto cursor, cursor_or_not_found(tx, account));
  std::optional<std::uint64_t> last = cursor.last_applied_record_id;
  HistoryApply apply(tx, ingest, account, now);
  for (const HistoryEntry& entry : page.entries) {
    // With 41 as the last applied id, a page holding 40, 41 and 42 applies 42 alone. An id that is
    // not a number reads as 0 and is skipped once some record has been applied.
    const std::uint64_t id = parse_cursor(entry.history_id);
    // Records already applied (a page fetched again after a crash) are skipped.
    if (last && id <= *last) continue;
    ORVEL_TRY_VOID(apply.record(entry, id));
    last = id;
  }
  cursor.last_applied_record_id = last;
  // Between pages just the token moves; history_id advances with the last page, so an interrupted
  // run resumes inside the same history range.
  if (page.next_page_token) {
    cursor.history_page_token = *page.next_page_token;
  } else {
    // A last page without its own history id keeps the stored one rather than losing it.
    if (!page.history_id.empty()) cursor.history_id = page.history_id;
    cursor.history_page_token.reset();
  }
  ORVEL_TRY_VOID(tx.put_cursor(cursor));
  return apply.take_pending();
}

}  // namespace orvel::sync::phases
