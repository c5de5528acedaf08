// What the provider answered to a send, recorded in the write transaction after the call:
// sent, failed, queued again or unknown; verification of unknown sends; the undo of a send &
// archive's archive when the send did not go out; and the start-up repair of open rows. A
// send that may already have been delivered is never reported failed nor sent again
// without the user.
#include <limits>

#include <nlohmann/json.hpp>

#include "orvel/actions/actions.h"
#include "orvel/actions/journal.h"
#include "orvel/actions/notify.h"
#include "orvel/actions/outbox.h"
#include "orvel/base/log.h"
#include "orvel/base/saturating.h"
#include "orvel/store/write_tx.h"
#include "outbox/outbox_internal.h"
#include "stmt.h"

namespace orvel::actions::outbox {
namespace {

using contract::enums::Topic;
using kernel::DueKind;
namespace kp = kernel::provider;

// The archive that goes with a send is found by its idempotency key: this prefix followed by the
// send action's id. revert_send_archive builds the key and settle_late_send_archive takes it
// apart, so both depend on the same text.
constexpr std::string_view kSendArchivePrefix = "send-archive:";

Result<void> exec(const store::Connection& conn, std::string_view sql) {
  ORVEL_TRY_VOID_MAP(conn.exec(sql), db::sql);
  return {};
}

// Expects the row to have been moved to the unknown state already: to_unknown and recover both
// make the transition first, and nothing here touches the state. The attempt count goes back to 0
// to match the timer, which is set to the first verification mark.
Result<void> start_verification(const Services& s, store::WriteTx& tx, const OutboxRow& row,
                                std::int64_t now) {
  const auto& conn = tx.conn();
  ORVEL_TRY_VOID(journal::mark_outcome_unknown(conn, row.action_id));
  ORVEL_TRY_VOID(revert_send_archive(s, tx, row.action_id));
  ORVEL_TRY_VOID(
      sqlx::run(conn, "UPDATE outbox SET verify_attempts=0 WHERE id=?1", row.id.to_string()));
  ORVEL_TRY_VOID(s.timers->schedule(tx, DueKind::kSendVerify, row.id.to_string(),
                                    base::sat_add(now, kVerifyMarks[0])));
  return {};
}

// Undoes the archive action as the system caller inside its own savepoint; a refused undo
// keeps the archive.
Result<void> undo_archive(const Services& s, store::WriteTx& tx,
                          const journal::ActionRow& archive) {
  const auto& conn = tx.conn();
  // An archive in any other status is left alone, and that counts as success.
  if (archive.status != journal::ActionStatus::kApplied &&
      archive.status != journal::ActionStatus::kPartiallyFailed) {
    return {};
  }
  // The undo may have written something before it fails. The savepoint lets those writes be
  // dropped while the outer transaction, which holds the send's outcome, goes on.
  ORVEL_TRY_VOID(exec(conn, "SAVEPOINT send_archive"));
  auto undone = s.actions->undo_action(tx, kernel::Caller::system(), archive.id);
  if (undone) {
    ORVEL_TRY_VOID(exec(conn, "RELEASE send_archive"));
    log::info(kLogTarget, "send & archive: the archive of an unsent send was undone");
  } else {
    // ROLLBACK TO takes back the writes but leaves the savepoint open, so RELEASE must follow to
    // remove it. The undo's own error ends here; only a failing savepoint statement is returned to
    // the caller.
    ORVEL_TRY_VOID(exec(conn, "ROLLBACK TO send_archive; RELEASE send_archive"));
    log::info(kLogTarget, "send & archive: the archive stays (undo refused)",
              {{"code", contract::error::wire_name(undone.error().code)}});
  }
  return {};
}

}  // namespace

// Settles one attempt inside the caller's transaction. The result is true only when mark_sent
// stored a remote draft cleanup; it does not tell whether the mail went out. Notifications are
// just collected in notes, since they must not be shown before the transaction has committed.
Result<bool> complete(const Services& s, store::WriteTx& tx, const OutboxRow& claimed,
                      const kp::SendOutcome& outcome, std::vector<kernel::Notification>& notes) {
  const auto& conn = tx.conn();
  ORVEL_TRY(auto found, get(conn, claimed.id));
  // The row is read again because the claim was made before the provider call. If it is gone or
  // has left the sending state, the late answer changes nothing.
  if (!found || found->state != SendState::kSending) return false;
  const OutboxRow& row = *found;
  tx.changed_id(Topic::kOutbox, row.id.to_string());
  tx.changed_account(row.account_id);
  const std::int64_t now = tx.now();

  if (const auto* accepted = std::get_if<kp::SendOutcome::Accepted>(&outcome.value)) {
    ORVEL_TRY_VOID(transition(conn, row, SendEvent::kAccepted, std::nullopt));
    ORVEL_TRY_VOID(journal::clear_outcome_unknown(conn, row.action_id));
    // Stored before mark_sent, so a hook running in the same transaction can already read the
    // provider's id from the row.
    ORVEL_TRY_VOID(sqlx::run(conn, "UPDATE outbox SET sent_remote_id=?2 WHERE id=?1",
                             row.id.to_string(), accepted->id));
    return mark_sent(s, tx, row, false);
  }
  if (const auto* rejected = std::get_if<kp::SendOutcome::Rejected>(&outcome.value)) {
    const std::string code = rejected_code(rejected->reason);
    // A refusal speaks for this attempt only. When an earlier attempt ended unknown, that one may
    // have been delivered, so the row goes back to unknown instead of failed and its verification
    // starts over.
    ORVEL_TRY(bool maybe, possibly_sent(conn, row));
    if (maybe) {
      ORVEL_TRY_VOID(to_unknown(s, tx, row, code, now));
      return false;
    }
    ORVEL_TRY_VOID(transition(conn, row, SendEvent::kRejected, code));
    // Runs only on this path, where the send is known not to have gone out.
    ORVEL_TRY_VOID(end_unsent(s, tx, row));
    tx.changed(Topic::kDraft);
    notes.push_back(notify::send_failed(row));
    return false;
  }
  if (const auto* limited = std::get_if<kp::SendOutcome::RateLimited>(&outcome.value)) {
    ORVEL_TRY_VOID(transition(conn, row, SendEvent::kRetryLater, "rateLimited"));
    // The provider's wait is a signed 64-bit count; a longer one stops at its end.
    const auto wait = std::max<std::int64_t>(
        static_cast<std::int64_t>(std::min<std::uint64_t>(
            limited->retry_after_ms,
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))),
        kMinRateLimitMs);
    // The row and the timer must carry the same instant: the timer starts the next attempt, while
    // recover judges a queued row by send_at. A retry_after_ms of 0 gives now + kMinRateLimitMs;
    // the largest unsigned value is first cut to the signed maximum, and sat_add then keeps the
    // sum from wrapping.
    ORVEL_TRY_VOID(sqlx::run(conn, "UPDATE outbox SET send_at=?2 WHERE id=?1", row.id.to_string(),
                             base::sat_add(now, wait)));
    ORVEL_TRY_VOID(s.timers->schedule(tx, DueKind::kOutboxDispatch, row.id.to_string(),
                                      base::sat_add(now, wait)));
    return false;
  }
  // Reached by whatever is not accepted, rejected or rate limited. Such an answer proves neither
  // delivery nor refusal, so it must not lead to another send.
  ORVEL_TRY_VOID(to_unknown(s, tx, row, "sendOutcomeUnknown", now));
  notes.push_back(notify::send_unknown(row));
  return false;
}

// The evidence is the action's error code and not the outbox state: complete asks while the row is
// in the sending state, which no longer shows that an earlier attempt ended unknown.
Result<bool> possibly_sent(const store::Connection& conn, const OutboxRow& row) {
  ORVEL_TRY(auto hit, sqlx::one_int(conn,
                                    "SELECT 1 FROM action WHERE id=?1 AND "
                                    "error_code='sendOutcomeUnknown'",
                                    row.action_id.to_string()));
  return hit.has_value();
}

// The transition comes first because start_verification relies on it. The caller chooses the code,
// so a rejection that follows an unknown attempt can pass on its own reason.
Result<void> to_unknown(const Services& s, store::WriteTx& tx, const OutboxRow& row,
                        std::string_view code, std::int64_t now) {
  ORVEL_TRY_VOID(transition(tx.conn(), row, SendEvent::kOutcomeUnknown, code));
  return start_verification(s, tx, row, now);
}

// Does the follow-up work once a send is known to have gone out; the caller has already made the
// state transition. Returns true when a remote copy of the draft still has to be removed and that
// work has been stored and scheduled, false when there is no such copy.
Result<bool> mark_sent(const Services& s, store::WriteTx& tx, const OutboxRow& row, bool flag) {
  const auto& conn = tx.conn();
  (void)flag;  // the hooks learn the local message once it is known; the outbox knows none
  if (s.outcome_hooks) {
    // The mail went out whatever a listener makes of it: a failing hook loses only its own
    // writes, never the record of the send.
    ORVEL_TRY_VOID(exec(conn, "SAVEPOINT outcome_hook"));
    auto hooked = s.outcome_hooks->on_sent(tx, row.id, std::nullopt);
    if (hooked) {
      ORVEL_TRY_VOID(exec(conn, "RELEASE outcome_hook"));
    } else {
      ORVEL_TRY_VOID(exec(conn, "ROLLBACK TO outcome_hook; RELEASE outcome_hook"));
      log::warn(kLogTarget, "outcome hook failed after a send; the send stays sent",
                {{"code", contract::error::wire_name(hooked.error().code)}});
    }
  }
  tx.changed(Topic::kDraft);
  std::optional<kernel::RemoteDraftCopy> copy;
  if (s.drafts) {
    ORVEL_TRY(copy, s.drafts->remote_cleanup_target(tx, row.draft_id));
  }
  ORVEL_TRY_VOID(release_mime(tx, row.id));
  if (!copy) return false;
  // cleanup_remote_draft reads this object back by key, so a renamed key must change there too. A
  // null message makes the worker keep the remote draft, because it then cannot tell whether the
  // draft was changed elsewhere.
  nlohmann::json state = {
      {"draft", copy->draft_id},
      {"message", copy->message_id ? nlohmann::json(*copy->message_id) : nlohmann::json(nullptr)},
      {"rev", copy->generation},
      {"attempts", 0}};
  // With the default handler dump throws on text that is not valid UTF-8. The replace handler
  // writes a substitute character instead, so an odd id cannot abort the record of a send that
  // went out.
  ORVEL_TRY_VOID(sqlx::run(conn, "UPDATE outbox SET cleanup_json=?2 WHERE id=?1",
                           row.id.to_string(),
                           state.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
  // Scheduled in the transaction that stores the cleanup state, so neither exists without the
  // other. The timer carries the outbox id, by which the worker loads the state.
  ORVEL_TRY_VOID(s.timers->schedule(tx, DueKind::kDraftRemoteDelete, row.id.to_string(),
                                    base::sat_add(tx.now(), kCleanupDelayMs)));
  return true;
}

// Finds the provider's thread id to send into. An empty result is a normal answer and means the
// mail goes out without a thread.
Result<std::optional<std::string>> send_thread(const store::Connection& conn,
                                               const OutboxRow& row) {
  // When another outbox row of the same draft was refused because its thread was not found, naming
  // that thread again would invite the same refusal, so this send goes without one.
  ORVEL_TRY(auto refused, sqlx::one_int(conn,
                                        "SELECT 1 FROM outbox WHERE draft_id=?1 AND id<>?2 AND "
                                        "error_code=?3 LIMIT 1",
                                        row.draft_id.to_string(), row.id.to_string(),
                                        "rejected:thread_not_found"));
  if (refused) return std::optional<std::string>{};
  // Both the draft and the conversation must belong to the sending account, since a thread id has
  // meaning only within its own mailbox. Drafts of other kinds than reply, reply to all and
  // forward match no row.
  ORVEL_TRY(auto st, sqlx::query(conn,
                                 "SELECT c.remote_id FROM v_draft d JOIN v_conversation c ON "
                                 "c.id=d.conversation_id WHERE d.id=?1 AND d.kind IN "
                                 "('reply','reply_all','forward') AND c.account_id=?2 AND "
                                 "d.account_id=?2",
                                 row.draft_id.to_string(), row.account_id));
  ORVEL_TRY(bool found, sqlx::step(st));
  if (!found) return std::optional<std::string>{};
  return sqlx::opt_text(st, 0);
}

// Succeeds without doing anything when no archive is recorded under the key. That may be because
// the archive has not been recorded yet; settle_late_send_archive covers that order.
Result<void> revert_send_archive(const Services& s, store::WriteTx& tx,
                                 const ActionId& send_action) {
  ORVEL_TRY(auto archive, journal::by_idempotency_key(tx.conn(), std::string(kSendArchivePrefix) +
                                                                     send_action.to_string()));
  if (!archive || s.actions == nullptr) return {};
  return undo_archive(s, tx, *archive);
}

// Handles an archive that arrives after its send has already ended. A key with another prefix,
// nothing after the prefix, an unreadable id or no matching outbox row is ignored without an
// error.
Result<void> settle_late_send_archive(const Services& s, store::WriteTx& tx, std::string_view key) {
  if (key.size() <= kSendArchivePrefix.size() || !key.starts_with(kSendArchivePrefix)) return {};
  auto send = contract::Uuid::parse(key.substr(kSendArchivePrefix.size()));
  if (!send) return {};
  ORVEL_TRY(auto row, by_action(tx.conn(), ActionId(*send)));
  if (!row) return {};
  // Failed, unknown and cancelled are the states in which the archive should not stand. In every
  // other state it stays, and a send that is still open reverts it later through its own outcome.
  switch (row->state) {
    case SendState::kFailed:
    case SendState::kUnknown:
    case SendState::kCancelled:
      return revert_send_archive(s, tx, row->action_id);
    default:
      return {};
  }
}

Result<Recovered> recover(const Services& s, store::WriteTx& tx, std::int64_t now) {
  const auto& conn = tx.conn();
  std::vector<OutboxRow> rows;
  {
    ORVEL_TRY(auto st, sqlx::query(conn,
                                   "SELECT id FROM outbox WHERE state IN "
                                   "('sending','holding','queued') ORDER BY created_at"));
    std::vector<std::string> ids;
    for (;;) {
      ORVEL_TRY(bool more, sqlx::step(st));
      if (!more) break;
      ids.push_back(st.column_text(0));
    }
    // The ids are collected and the statement reset before any row is loaded or changed, so no
    // read cursor stays open over the table that the second loop updates.
    st.reset();
    for (const auto& id : ids) {
      ORVEL_TRY(auto row, get(conn, OutboxId(uuid(id))));
      if (row) rows.push_back(std::move(*row));
    }
  }
  Recovered out;
  for (const auto& row : rows) {
    // A row still in the sending state was cut off between the claim and the recorded answer. The
    // mail may have been delivered, so it is verified rather than queued again.
    if (row.state == SendState::kSending) {
      ORVEL_TRY_VOID(transition(conn, row, SendEvent::kInterrupted, std::nullopt));
      ORVEL_TRY_VOID(start_verification(s, tx, row, now));
      ++out.made_unknown;
    } else if (row.send_at < now) {
      ORVEL_TRY_VOID(transition(conn, row, SendEvent::kExpired, std::nullopt));
      ORVEL_TRY_VOID(s.timers->cancel(tx, DueKind::kOutboxDispatch, row.id.to_string()));
      ++out.to_review;
    }
    // Reported for each open row, including those left as they were.
    tx.changed_id(Topic::kOutbox, row.id.to_string());
  }
  return out;
}

}  // namespace orvel::actions::outbox
