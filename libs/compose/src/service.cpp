// The compose service: the worker's signals, the context binding and the row work behind
// the kernel's hooks.
#include "orvel/compose/service.h"

#include <algorithm>

#include "orvel/base/expected.h"
#include "orvel/base/saturating.h"
#include "orvel/compose/drafts.h"
#include "orvel/kernel/clock.h"
#include "orvel/store/blob.h"
#include "orvel/store/write_tx.h"
#include "sqlx.h"

namespace orvel::compose {

// ---- RemoteSignals ------------------------------------------------------------------------

void RemoteSignals::mark(std::int64_t account) {
  {
    // The lock covers the insert only, so the wake below runs with no mutex held.
    std::lock_guard lock(marked_mutex_);
    marked_.insert(account);
  }
  // The account is in the collection before the flag goes up, so a thread that sees the wake and
  // then calls take() finds it there.
  wake();
}

// Copying and clearing happen under one lock, so a mark set at the same moment lands either in
// this result or in the next one, and none is lost.
std::vector<std::int64_t> RemoteSignals::take() {
  std::lock_guard lock(marked_mutex_);
  std::vector<std::int64_t> out(marked_.begin(), marked_.end());
  marked_.clear();
  return out;
}

// The first due time wins: defer(7, 1000) followed by defer(7, 500) leaves account 7 due at 1000.
// A new time is accepted only after take_due has handed the account out.
void RemoteSignals::defer(std::int64_t account, std::int64_t due) {
  std::lock_guard lock(deferred_mutex_);
  const bool known = std::any_of(deferred_.begin(), deferred_.end(),
                                 [&](const auto& entry) { return entry.first == account; });
  if (!known) deferred_.emplace_back(account, due);
}

// Joins the marked accounts with the deferred ones whose time has come. An entry due at 1000 stays
// at now = 999 and is handed out at now = 1000. The two mutexes are held one after the other,
// never together.
std::vector<std::int64_t> RemoteSignals::take_due(std::int64_t now) {
  std::vector<std::int64_t> out = take();  // releases its lock before the next one is taken
  {
    std::lock_guard lock(deferred_mutex_);
    // The predicate also collects: each entry it removes goes into the result in the same step, so
    // a due account is handed out once.
    std::erase_if(deferred_, [&](const auto& entry) {
      if (entry.second > now) return false;
      out.push_back(entry.first);
      return true;
    });
  }
  // std::unique drops only equal neighbours, so the sort must come first. An account both marked
  // and deferred is then returned once.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

bool RemoteSignals::periodic_due(std::int64_t now, std::int64_t period) {
  std::lock_guard lock(periodic_mutex_);
  // The first call is due at any time; a clock that jumped back across the whole range has
  // not waited a period.
  if (last_periodic_ && base::sat_sub(now, *last_periodic_) < period) return false;
  // Only a call that answers true moves the stamp, so asking early doesn't push the next run back.
  // With a stamp of 1000 and a period of 300, 1299 gives false and 1300 gives true.
  last_periodic_ = now;
  return true;
}

// The flag is raised before the notification and stays up until take_wake clears it, so a wake
// sent while nobody waits is still seen later.
void RemoteSignals::wake() {
  woken_.store(true);
  wake_signal_.notify_all();
}

// Reads and clears in one exchange; several wakes before it count as one.
bool RemoteSignals::take_wake() { return woken_.exchange(false); }

// Unlike defer, a later call replaces the earlier time for the same draft.
void RemoteSignals::postpone(const std::string& draft, std::int64_t until) {
  std::lock_guard lock(postponed_mutex_);
  postponed_[draft] = until;
}

// Drops the entries that have run out, then lists the drafts still held back. One postponed until
// 5000 is listed at 4999 and gone at 5000.
std::vector<std::string> RemoteSignals::postponed(std::int64_t now) {
  std::lock_guard lock(postponed_mutex_);
  std::erase_if(postponed_, [&](const auto& entry) { return entry.second <= now; });
  std::vector<std::string> out;
  out.reserve(postponed_.size());
  for (const auto& [draft, until] : postponed_) out.push_back(draft);
  return out;
}

// ---- Compose ------------------------------------------------------------------------------

void Compose::bind(const kernel::Ctx& ctx) {
  std::lock_guard lock(ctx_mutex_);
  // The first context stays; a second bind changes nothing until unbind has cleared it.
  if (!ctx_) ctx_ = ctx;
}

void Compose::unbind() {
  std::lock_guard lock(ctx_mutex_);
  ctx_.reset();
}

std::optional<kernel::Ctx> Compose::context() const {
  std::lock_guard lock(ctx_mutex_);
  return ctx_;
}

const date::time_zone* Compose::time_zone() { return kernel::SystemClock().tz(); }

// Looks for the draft from the narrowest match to the widest: the provider message, then the
// provider draft, then the conversation. The first match ends the search.
ApiResult<void> Compose::on_draft_store(store::WriteTx& tx, const DraftObservation& seen) {
  const auto& conn = tx.conn();
  ORVEL_TRY(bool known, sqlx::exists(conn,
                                     "SELECT 1 FROM draft WHERE account_id=?1 AND "
                                     "remote_message_id=?2 LIMIT 1",
                                     seen.account_id, seen.remote_message_id));
  // A draft already maps this message, so there is nothing new to compare unless a recheck is
  // asked for.
  if (known) {
    if (seen.recheck) {
      ORVEL_TRY_VOID(sqlx::change(conn,
                                  "UPDATE draft SET remote_check=1 WHERE id=(SELECT id FROM draft "
                                  "WHERE account_id=?1 AND remote_message_id=?2 LIMIT 1)",
                                  seen.account_id, seen.remote_message_id));
      signals_.wake();
    }
    return {};
  }
  if (seen.remote_draft_id) {
    ORVEL_TRY(auto changed, sqlx::change(conn,
                                         "UPDATE draft SET remote_check=1 WHERE account_id=?1 AND "
                                         "remote_draft_id=?2",
                                         seen.account_id, *seen.remote_draft_id));
    // The provider draft is ours but carries a message ID not recorded here, so its copy must be
    // looked at. With no row changed, the search goes on to the conversation.
    if (changed > 0) {
      signals_.wake();
      return {};
    }
  }
  ORVEL_TRY_VOID(sqlx::change(conn,
                              "UPDATE draft SET remote_check=1 WHERE conversation_id=?1 AND "
                              "remote_draft_id IS NOT NULL\n               AND state IN "
                              "('editing','ai_proposed')",
                              seen.conversation_id));
  // A recheck only wakes the worker; otherwise the account is marked too, and mark does the waking
  // itself.
  if (seen.recheck) {
    signals_.wake();
  } else {
    signals_.mark(seen.account_id);
  }
  return {};
}

ApiResult<void> Compose::erase_rows(store::WriteTx& tx, std::int64_t account) {
  const auto& conn = tx.conn();
  ORVEL_TRY(auto rows, drafts::select(conn, "account_id=?1", {account}));
  // Turns the store's error into an API error, so that the loop can return it directly.
  auto release = [&](std::int64_t blob) -> ApiResult<void> {
    ORVEL_TRY_VOID_MAP(store::blob::release(tx, blob), db::sql);
    return {};
  };
  for (const auto& row : rows) {
    for (const auto& attachment : row.attachments) {
      if (!attachment.pending()) ORVEL_TRY_VOID(release(attachment.blob_id));
    }
    // A locked draft holds a reference on its frozen message. An outbox row that names the
    // blob owns that reference and gives it back with its own erase; with none (a send
    // waiting for approval) the reference is the draft's to give back, or it would stay
    // with no owner.
    if (row.frozen) {
      ORVEL_TRY(bool owned,
                sqlx::exists(conn, "SELECT 1 FROM v_outbox WHERE mime_blob_id=?1 LIMIT 1",
                             row.frozen->blob_id));
      if (!owned) ORVEL_TRY_VOID(release(row.frozen->blob_id));
    }
  }
  // The rows go last, since the loop above reads from them which blobs to release.
  ORVEL_TRY_VOID(sqlx::change(conn, "DELETE FROM draft WHERE account_id=?1", account));
  ORVEL_TRY_VOID(
      sqlx::change(conn,
                   "DELETE FROM signature WHERE account_id=?1 OR identity_id IN (SELECT id "
                   "FROM v_identity WHERE account_id=?1)",
                   account));
  // One notice stands for all the drafts removed, and it carries the account's ID.
  tx.changed_id(store::Topic::kDraft, std::to_string(account));
  return {};
}

// Removes the row alone and releases no blobs. The caller must first release the attachments or
// pass them to another draft, as resolve_conflict does.
ApiResult<void> Compose::delete_row(store::WriteTx& tx, const DraftRow& row) {
  ORVEL_TRY_VOID(sqlx::change(tx.conn(), "DELETE FROM draft WHERE id=?1", row.id.to_string()));
  drafts::touch(tx, row);
  return {};
}

ApiResult<std::optional<DraftRow>> Compose::conflict_copy(store::WriteTx& tx,
                                                          const ids::DraftId& draft) {
  ORVEL_TRY(auto rows, drafts::select(tx.conn(),
                                      "conflict_copy_of=?1 AND state='conflict_copy' ORDER BY "
                                      "created_at DESC",
                                      {draft.to_string()}));
  // The query sorts newest first, so the front row is the latest copy; older ones stay in the
  // table.
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

}  // namespace orvel::compose
