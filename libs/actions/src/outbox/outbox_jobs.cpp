// The outbox's store jobs: one transaction each, re-reading the row they decide on.
#include "orvel/actions/outbox_jobs.h"

#include <nlohmann/json.hpp>

#include "orvel/actions/journal.h"
#include "orvel/actions/write_job.h"
#include "orvel/base/log.h"
#include "orvel/base/saturating.h"
#include "orvel/store/api_error.h"
#include "orvel/store/blob.h"
#include "orvel/store/write_tx.h"
#include "outbox/outbox_internal.h"
#include "stmt.h"

namespace orvel::actions::outbox {
namespace {

using contract::enums::Topic;
using kernel::DueKind;

// The row, hidden from a caller limited to other accounts.
Result<OutboxRow> visible_row(const store::Connection& conn, const OutboxId& id,
                              const Accounts& accounts) {
  ORVEL_TRY(auto row, get(conn, id));
  if (!row) return std::unexpected(item_not_found());
  if (accounts &&
      std::find(accounts->begin(), accounts->end(), row->account_id) == accounts->end()) {
    return std::unexpected(item_not_found());
  }
  return std::move(*row);
}

template <class Op>
Result<OutboxItem> op_in(store::WriteTx& tx, const Accounts& accounts, const OutboxId& id, Op op) {
  ORVEL_TRY(auto row, visible_row(tx.conn(), id, accounts));
  ORVEL_TRY(auto after, op(tx, row));
  return item(tx.conn(), after);
}

}  // namespace

Result<std::optional<OutboxRow>> load_row_for_due(const store::Db& db, const OutboxId& id) {
  return read_job(db, [&](const store::Connection& conn) { return get(conn, id); });
}

Result<std::optional<std::pair<std::int64_t, std::string>>> load_cleanup_state(const store::Db& db,
                                                                               const OutboxId& id) {
  using Out = std::optional<std::pair<std::int64_t, std::string>>;
  return read_job(db, [&](const store::Connection& conn) -> Result<Out> {
    ORVEL_TRY(auto st, sqlx::query(conn,
                                   "SELECT account_id, cleanup_json FROM outbox WHERE id=?1 AND "
                                   "cleanup_json IS NOT NULL",
                                   id.to_string()));
    ORVEL_TRY(bool found, sqlx::step(st));
    if (!found) return Out{};
    return Out(std::pair(st.column_int64(0), st.column_text(1)));
  });
}

Result<std::vector<OutboxItem>> list_outbox_page(
    const store::Db& db, const std::function<bool(std::int64_t)>& account_passes) {
  return read_job(db, [&](const store::Connection& conn) { return list(conn, account_passes); });
}

Result<std::uint32_t> check_resolvable_read(const store::Db& db, const OutboxId& id,
                                            const Accounts& accounts,
                                            contract::actions::OutboxResolution how) {
  return read_job(db, [&](const store::Connection& conn) {
    return check_resolvable_in(conn, id, accounts, how);
  });
}

Result<Claim> claim_for_send(const store::Db& db, const Services& s, kernel::ProviderHub& hub,
                             const OutboxId& id) {
  return write_job(db, [&](store::WriteTx& tx) -> Result<Claim> {
    const auto& conn = tx.conn();
    const std::int64_t now = tx.now();
    const std::string key = id.to_string();
    ORVEL_TRY(auto found, get(conn, id));
    if (!found) return claim::Skip{};
    const OutboxRow row = std::move(*found);
    if ((row.state != SendState::kHolding && row.state != SendState::kQueued) ||
        now < row.send_at) {
      return claim::Skip{};
    }
    // A push of the draft still in flight could leave a provider copy behind the send; wait
    // for it a little, never long.
    ORVEL_TRY(auto inflight, sqlx::one_int(conn, "SELECT push_inflight FROM v_draft WHERE id=?1",
                                           row.draft_id.to_string()));
    if (inflight && *inflight != 0 && now < base::sat_add(row.send_at, kPushFenceGraceMs)) {
      const auto next = std::min(base::sat_add(row.send_at, kPushFenceGraceMs),
                                 base::sat_add(now, kPushFenceRecheckMs));
      ORVEL_TRY_VOID(s.timers->schedule(tx, DueKind::kOutboxDispatch, key, next));
      return claim::Later{};
    }
    if (auto mail = hub.writable_mail(row.account_id); !mail) {
      if (mail.error().code == ErrorCode::kAuthReauthRequired) {
        ORVEL_TRY_VOID(sqlx::run(conn, "UPDATE outbox SET state='queued' WHERE id=?1", key));
        ORVEL_TRY_VOID(s.timers->schedule(tx, DueKind::kOutboxDispatch, key,
                                          base::sat_add(now, kReauthWaitMs)));
        return claim::Later{};
      }
      const std::string code = error_code_str(mail.error().code);
      ORVEL_TRY_VOID(transition(conn, row, SendEvent::kClaim, std::nullopt));
      ORVEL_TRY(auto sending, get(conn, id));
      if (!sending) return std::unexpected(ApiError(ErrorCode::kInternal, "outbox vanished"));
      ORVEL_TRY(bool maybe, possibly_sent(conn, *sending));
      if (maybe) {
        ORVEL_TRY_VOID(to_unknown(s, tx, *sending, code, now));
      } else {
        ORVEL_TRY_VOID(transition(conn, *sending, SendEvent::kRejected, code));
        ORVEL_TRY_VOID(end_unsent(s, tx, *sending));
      }
      tx.changed_id(Topic::kOutbox, key);
      return claim::Skip{};
    }
    if (row.approval_id && s.approvals) {
      kernel::Digest digest{};
      if (row.payload_hash.size() == digest.size()) {
        std::copy(row.payload_hash.begin(), row.payload_hash.end(), digest.begin());
      }
      ORVEL_TRY(auto check,
                s.approvals->check(tx, contract::ids::ApprovalId(uuid(*row.approval_id)), digest));
      if (check != kernel::ApprovalCheck::kApproved && check != kernel::ApprovalCheck::kConsumed) {
        ORVEL_TRY_VOID(transition(conn, row, SendEvent::kCancel, "approvalRequired"));
        ORVEL_TRY_VOID(end_unsent(s, tx, row));
        tx.changed_id(Topic::kOutbox, key);
        return claim::Skip{};
      }
    }
    if (!row.mime_blob_id) {
      return std::unexpected(ApiError(ErrorCode::kInternal, "frozen MIME missing"));
    }
    ORVEL_TRY_MAP(auto mime, store::blob::read(conn, *row.mime_blob_id), db::sql);
    ORVEL_TRY(auto thread, send_thread(conn, row));
    ORVEL_TRY_VOID(transition(conn, row, SendEvent::kClaim, std::nullopt));
    ORVEL_TRY_VOID(sqlx::run(conn, "UPDATE outbox SET attempts=attempts+1 WHERE id=?1", key));
    tx.changed_id(Topic::kOutbox, key);
    ORVEL_TRY(auto claimed, get(conn, id));
    if (!claimed) return std::unexpected(ApiError(ErrorCode::kInternal, "outbox vanished"));
    return claim::Send{std::move(*claimed), std::move(mime), std::move(thread)};
  });
}

Result<OutboxItem> cancel_in(store::WriteTx& tx, const Services& s, const Accounts& accounts,
                             const OutboxId& id) {
  return op_in(tx, accounts, id, [&](store::WriteTx& t, const OutboxRow& row) -> Result<OutboxRow> {
    ORVEL_TRY(bool cancelled, cancel_in_tx(s, t, row));
    if (!cancelled) return std::unexpected(ApiError(ErrorCode::kConflict, "send already started"));
    ORVEL_TRY_VOID(journal::set_status(t.conn(), row.action_id, journal::ActionStatus::kUndone));
    ORVEL_TRY(auto after, get(t.conn(), id));
    if (!after) return std::unexpected(item_not_found());
    return std::move(*after);
  });
}

Result<OutboxItem> resend_in(store::WriteTx& tx, const Services& s, const Accounts& accounts,
                             const OutboxId& id, bool confirm_duplicate_risk) {
  return op_in(tx, accounts, id, [&](store::WriteTx& t, const OutboxRow&) {
    return resend(s, t, id, confirm_duplicate_risk);
  });
}

Result<OutboxItem> send_now_in(store::WriteTx& tx, const Services& s, const Accounts& accounts,
                               const OutboxId& id) {
  return op_in(tx, accounts, id,
               [&](store::WriteTx& t, const OutboxRow&) { return send_now(s, t, id); });
}

Result<OutboxItem> review_in(store::WriteTx& tx, const Services& s, const Accounts& accounts,
                             const OutboxId& id, contract::actions::OutboxReviewDecision decision) {
  return op_in(tx, accounts, id,
               [&](store::WriteTx& t, const OutboxRow&) { return review(s, t, id, decision); });
}

Result<std::uint32_t> check_resolvable_in(const store::Connection& conn, const OutboxId& id,
                                          const Accounts& accounts,
                                          contract::actions::OutboxResolution how) {
  ORVEL_TRY(auto row, visible_row(conn, id, accounts));
  return check_resolvable(conn, row, how);
}

Result<OutboxItem> cancel_send_tx(const store::Db& db, const Services& s, const Accounts& accounts,
                                  const OutboxId& id) {
  return write_job(db, [&](store::WriteTx& tx) { return cancel_in(tx, s, accounts, id); });
}

Result<OutboxItem> resend_tx(const store::Db& db, const Services& s, const Accounts& accounts,
                             const OutboxId& id, bool confirm_duplicate_risk) {
  return write_job(db, [&](store::WriteTx& tx) {
    return resend_in(tx, s, accounts, id, confirm_duplicate_risk);
  });
}

Result<OutboxItem> send_now_tx(const store::Db& db, const Services& s, const Accounts& accounts,
                               const OutboxId& id) {
  return write_job(db, [&](store::WriteTx& tx) { return send_now_in(tx, s, accounts, id); });
}

Result<OutboxItem> review_tx(const store::Db& db, const Services& s, const Accounts& accounts,
                             const OutboxId& id, contract::actions::OutboxReviewDecision decision) {
  return write_job(db,
                   [&](store::WriteTx& tx) { return review_in(tx, s, accounts, id, decision); });
}

Result<OutboxResolveOutput> resolve_failed_tx(const store::Db& db, const Services& s,
                                              const kernel::Caller& caller, const OutboxId& id,
                                              contract::actions::OutboxResolution how,
                                              std::uint32_t base_rev) {
  return write_job(
      db, [&](store::WriteTx& tx) { return resolve_failed(s, tx, caller, id, how, base_rev); });
}

Result<Completed> complete_send_tx(const store::Db& db, const Services& s, const OutboxRow& claimed,
                                   const kernel::provider::SendOutcome& outcome) {
  return write_job(db, [&](store::WriteTx& tx) -> Result<Completed> {
    Completed out;
    ORVEL_TRY(out.cleanup, complete(s, tx, claimed, outcome, out.notes));
    return out;
  });
}

Result<bool> verify_step_tx(const store::Db& db, const Services& s, const OutboxId& id,
                            const std::optional<std::string>& found) {
  return write_job(db, [&](store::WriteTx& tx) -> Result<bool> {
    const auto& conn = tx.conn();
    const std::string key = id.to_string();
    ORVEL_TRY(auto row, get(conn, id));
    if (!row || row->state != SendState::kUnknown) return false;
    tx.changed_id(Topic::kOutbox, key);
    if (found) {
      ORVEL_TRY_VOID(transition(conn, *row, SendEvent::kVerified, std::nullopt));
      ORVEL_TRY_VOID(journal::clear_outcome_unknown(conn, row->action_id));
      ORVEL_TRY_VOID(
          sqlx::run(conn, "UPDATE outbox SET sent_remote_id=?2 WHERE id=?1", key, *found));
      return mark_sent(s, tx, *row, false);
    }
    const std::int64_t n = base::sat_add(row->verify_attempts, std::int64_t{1});
    ORVEL_TRY_VOID(sqlx::run(conn, "UPDATE outbox SET verify_attempts=?2 WHERE id=?1", key, n));
    if (n >= 1 && n <= 3) {
      ORVEL_TRY_VOID(
          s.timers->schedule(tx, DueKind::kSendVerify, key,
                             base::sat_add(tx.now(), kVerifyMarks[n] - kVerifyMarks[n - 1])));
    }
    return false;
  });
}

Result<void> save_cleanup_state(const store::Db& db, kernel::DueScheduler& timers,
                                const OutboxId& id, const nlohmann::json& state,
                                std::int64_t attempts, bool retry) {
  return write_job(db, [&](store::WriteTx& tx) -> Result<void> {
    const auto& conn = tx.conn();
    const std::string key = id.to_string();
    if (retry && attempts + 1 <= kCleanupRetries) {
      nlohmann::json next = state.is_object() ? state : nlohmann::json::object();
      next["attempts"] = attempts + 1;
      ORVEL_TRY_VOID(
          sqlx::run(conn, "UPDATE outbox SET cleanup_json=?2 WHERE id=?1", key, next.dump()));
      ORVEL_TRY_VOID(
          timers.schedule(tx, DueKind::kDraftRemoteDelete, key,
                          base::sat_add(tx.now(), kCleanupRetryStepMs * (attempts + 1))));
      return {};
    }
    if (retry) {
      log::warn("orvel_actions::outbox",
                "remote draft cleanup gave up; draft left in provider drafts");
    }
    ORVEL_TRY_VOID(sqlx::run(conn, "UPDATE outbox SET cleanup_json=NULL WHERE id=?1", key));
    ORVEL_TRY_VOID(timers.cancel(tx, DueKind::kDraftRemoteDelete, key));
    return {};
  });
}

Result<void> requeue_after_retryable_tx(const store::Db& db, kernel::DueScheduler& timers,
                                        const OutboxId& id, ErrorCode code) {
  return write_job(db, [&](store::WriteTx& tx) -> Result<void> {
    const auto& conn = tx.conn();
    const std::string key = id.to_string();
    ORVEL_TRY(auto row, get(conn, id));
    if (!row || row->state != SendState::kSending) return {};
    ORVEL_TRY_VOID(transition(conn, *row, SendEvent::kRetryLater, error_code_str(code)));
    const std::int64_t at = base::sat_add(tx.now(), kRetryDelayMs);
    ORVEL_TRY_VOID(sqlx::run(conn, "UPDATE outbox SET send_at=?2 WHERE id=?1", key, at));
    ORVEL_TRY_VOID(timers.schedule(tx, DueKind::kOutboxDispatch, key, at));
    tx.changed_id(Topic::kOutbox, key);
    return {};
  });
}

}  // namespace orvel::actions::outbox
