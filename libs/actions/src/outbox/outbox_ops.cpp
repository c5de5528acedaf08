// The operations that put a send into the outbox and let the user steer it until it has gone
// out: create with its undo-send window, send now, cancel, resend, review and resolve.
#include <algorithm>

#include "orvel/actions/actions.h"
#include "orvel/actions/db.h"
#include "orvel/actions/journal.h"
#include "orvel/actions/outbox.h"
#include "orvel/base/ascii.h"
#include "orvel/base/saturating.h"
#include "orvel/base/utf8.h"
#include "orvel/store/blob.h"
#include "orvel/store/write_tx.h"
#include "outbox/outbox_internal.h"
#include "stmt.h"

namespace orvel::actions::outbox {
namespace {

using contract::actions::OutboxResolution;
using contract::actions::OutboxReviewDecision;
using contract::enums::Topic;
using kernel::DueKind;

// Two hexadecimal digits give one byte; a pair with any other character is skipped. The
// pairs are of characters: a byte pairing would put a digit after a non-ASCII character
// with the wrong partner.
std::vector<std::uint8_t> decode_hash(std::string_view hex) {
  const std::u32string chars = base::lossy_code_points(hex);
  auto digit = [](char32_t c) {
    return c < 0x80 ? base::ascii_hex_value(static_cast<char>(c)) : -1;
  };
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < chars.size(); i += 2) {
    const int hi = digit(chars[i]);
    const int lo = digit(chars[i + 1]);
    if (hi < 0 || lo < 0) continue;
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return out;
}

Result<OutboxRow> reread(const store::Connection& conn, const OutboxId& id) {
  ORVEL_TRY(auto row, get(conn, id));
  if (!row) return std::unexpected(item_not_found());
  return std::move(*row);
}

void mark_outbox(store::WriteTx& tx, const OutboxRow& row) {
  tx.changed_id(Topic::kOutbox, row.id.to_string());
}

}  // namespace

std::int64_t undo_window_seconds(const store::Connection& conn) {
  return std::clamp<std::int64_t>(db::setting_i64(conn, "compose.undoSendSeconds", 10), 1, 60);
}

Result<Created> create(const Services& s, store::WriteTx& tx, const kernel::Caller& caller,
                       const DraftId& draft, std::uint32_t rev, const ActionId& action,
                       const std::optional<contract::ids::ApprovalId>& approval, std::int64_t now,
                       kernel::EffectLog& log) {
  const auto& conn = tx.conn();
  if (!s.drafts) return std::unexpected(ApiError(ErrorCode::kInternal, "drafts not wired"));
  ORVEL_TRY(auto frozen, s.drafts->lock_for_send(tx, draft, rev));
  if (frozen.mime_size > kMaxMimeBytes) {
    return std::unexpected(ApiError(ErrorCode::kValidationFailed, "message exceeds 25 MB"));
  }
  ORVEL_TRY(auto can_write,
            sqlx::one_int(conn, "SELECT can_write FROM v_account WHERE id=?1", frozen.account_id));
  if (can_write && *can_write == 0) {
    return std::unexpected(ApiError(ErrorCode::kReadOnlyAccount, "account is read-only"));
  }
  const auto hash = decode_hash(frozen.payload_hash);
  if (caller.kind != kernel::CallerKind::kUi) {
    if (!approval) {
      return std::unexpected(ApiError(ErrorCode::kApprovalRequired, "send needs a user approval"));
    }
    if (!s.approvals) return std::unexpected(ApiError(ErrorCode::kInternal, "approvals not wired"));
    if (hash.size() != 32)
      return std::unexpected(ApiError(ErrorCode::kInternal, "bad payload hash"));
    kernel::Digest digest{};
    std::copy(hash.begin(), hash.end(), digest.begin());
    ORVEL_TRY_VOID(s.approvals->consume(tx, caller, *approval, digest));
  }
  std::int64_t identity = 0;
  std::optional<std::int64_t> track_days;
  {
    ORVEL_TRY(auto st,
              sqlx::query(conn, "SELECT identity_id, track_days FROM v_draft AS draft WHERE id=?1",
                          draft.to_string()));
    ORVEL_TRY(bool found, sqlx::step(st));
    if (found) {
      identity = st.is_null(0) ? 0 : st.column_int64(0);
      track_days = sqlx::opt_int(st, 1);
    }
  }
  const std::int64_t send_at = base::sat_add(now, undo_window_seconds(conn) * 1000);
  ORVEL_TRY_VOID(close_failed_rows(tx, draft));

  const auto id = OutboxId::generate();
  std::optional<std::string> approval_text;
  if (approval) approval_text = approval->to_string();
  {
    ORVEL_TRY(auto st,
              sqlx::query(conn,
                          "INSERT INTO outbox(id, draft_id, draft_rev, account_id, identity_id, "
                          "rfc_message_id, send_id, mime_blob_id, payload_hash, send_at, state, "
                          "approval_id, track_days, action_id, created_at) VALUES(?1,?2,?3,?4,?5,"
                          "?6,?7,?8,?9,?10,'holding',?11,?12,?13,?14)",
                          id.to_string(), draft.to_string(), static_cast<std::int64_t>(frozen.rev),
                          frozen.account_id, identity, frozen.rfc_message_id, frozen.send_id,
                          frozen.mime_blob_id, sqlx::kNull, send_at, approval_text, track_days,
                          action.to_string(), now));
    ORVEL_TRY_VOID_MAP(st.bind(9, std::span<const std::uint8_t>(hash)), db::sql);
    ORVEL_TRY_VOID_MAP(st.run(), db::sql);
  }
  ORVEL_TRY_VOID(s.timers->schedule(tx, DueKind::kOutboxDispatch, id.to_string(), send_at));
  log.push(kernel::FieldEffect{"outbox", id.to_string(), "state", "null", "\"holding\""});
  tx.changed_id(Topic::kOutbox, id.to_string());
  tx.changed_account(frozen.account_id);
  return Created{send_at, frozen.account_id};
}

Result<void> close_failed_rows(store::WriteTx& tx, const DraftId& draft) {
  const auto& conn = tx.conn();
  std::vector<std::string> ids;
  {
    ORVEL_TRY(auto st,
              sqlx::query(conn, "SELECT id FROM outbox WHERE draft_id=?1 AND state='failed'",
                          draft.to_string()));
    for (;;) {
      ORVEL_TRY(bool more, sqlx::step(st));
      if (!more) break;
      ids.push_back(st.column_text(0));
    }
  }
  for (const auto& text : ids) {
    ORVEL_TRY(auto row, get(conn, OutboxId(uuid(text))));
    if (!row) continue;
    ORVEL_TRY_VOID(transition(conn, *row, SendEvent::kCloseFailed, std::nullopt));
    ORVEL_TRY_VOID(release_mime(tx, row->id));
    mark_outbox(tx, *row);
  }
  return {};
}

Result<void> release_mime(store::WriteTx& tx, const OutboxId& id) {
  const auto& conn = tx.conn();
  ORVEL_TRY(auto blob, sqlx::one_int(conn,
                                     "SELECT mime_blob_id FROM outbox WHERE id=?1 AND state IN "
                                     "('sent','failed','cancelled')",
                                     id.to_string()));
  if (!blob) return {};
  ORVEL_TRY_VOID(
      sqlx::run(conn, "UPDATE outbox SET mime_blob_id=NULL WHERE id=?1", id.to_string()));
  ORVEL_TRY_VOID_MAP(store::blob::release(tx, *blob), db::sql);
  return {};
}

Result<void> end_unsent(const Services& s, store::WriteTx& tx, const OutboxRow& row) {
  if (s.drafts) ORVEL_TRY_VOID(s.drafts->unlock(tx, row.draft_id));
  ORVEL_TRY_VOID(release_mime(tx, row.id));
  return revert_send_archive(s, tx, row.action_id);
}

Result<bool> cancel_in_tx(const Services& s, store::WriteTx& tx, const OutboxRow& row) {
  switch (row.state) {
    case SendState::kHolding:
    case SendState::kQueued:
    case SendState::kNeedsReview:
      break;
    default:
      return false;
  }
  ORVEL_TRY_VOID(transition(tx.conn(), row, SendEvent::kCancel, std::nullopt));
  ORVEL_TRY_VOID(s.timers->cancel(tx, DueKind::kOutboxDispatch, row.id.to_string()));
  ORVEL_TRY_VOID(end_unsent(s, tx, row));
  mark_outbox(tx, row);
  tx.changed(Topic::kDraft);
  tx.changed_account(row.account_id);
  return true;
}

Result<OutboxRow> send_now(const Services& s, store::WriteTx& tx, const OutboxId& id) {
  const auto& conn = tx.conn();
  ORVEL_TRY(auto row, reread(conn, id));
  if (row.state != SendState::kHolding) {
    return std::unexpected(ApiError(ErrorCode::kConflict, "send is no longer waiting"));
  }
  const std::int64_t now = tx.now();
  if (now < row.send_at) {
    ORVEL_TRY_VOID(sqlx::run(conn, "UPDATE outbox SET send_at=?2 WHERE id=?1 AND state='holding'",
                             id.to_string(), now));
    ORVEL_TRY_VOID(s.timers->schedule(tx, DueKind::kOutboxDispatch, id.to_string(), now));
    mark_outbox(tx, row);
  }
  return reread(conn, id);
}

Result<OutboxRow> resend(const Services& s, store::WriteTx& tx, const OutboxId& id,
                         bool confirm_duplicate_risk) {
  const auto& conn = tx.conn();
  if (!confirm_duplicate_risk) {
    return std::unexpected(
        ApiError(ErrorCode::kValidationFailed, "confirm the duplicate risk to resend"));
  }
  ORVEL_TRY(auto row, reread(conn, id));
  ORVEL_TRY_VOID(transition(conn, row, SendEvent::kResend, std::nullopt));
  const std::int64_t now = tx.now();
  ORVEL_TRY_VOID(sqlx::run(conn, "UPDATE outbox SET send_at=?2 WHERE id=?1", id.to_string(), now));
  ORVEL_TRY_VOID(s.timers->cancel(tx, DueKind::kSendVerify, id.to_string()));
  ORVEL_TRY_VOID(s.timers->schedule(tx, DueKind::kOutboxDispatch, id.to_string(), now));
  mark_outbox(tx, row);
  return reread(conn, id);
}

Result<OutboxRow> review(const Services& s, store::WriteTx& tx, const OutboxId& id,
                         OutboxReviewDecision decision) {
  const auto& conn = tx.conn();
  ORVEL_TRY(auto row, reread(conn, id));
  if (row.state != SendState::kNeedsReview) {
    return std::unexpected(ApiError(ErrorCode::kConflict, "send does not need review"));
  }
  if (decision == OutboxReviewDecision::kCancel) {
    ORVEL_TRY_VOID(cancel_in_tx(s, tx, row));
    ORVEL_TRY_VOID(journal::set_status(conn, row.action_id, journal::ActionStatus::kUndone));
  } else {
    ORVEL_TRY_VOID(transition(conn, row, SendEvent::kReviewSend, std::nullopt));
    const std::int64_t now = tx.now();
    ORVEL_TRY_VOID(
        sqlx::run(conn, "UPDATE outbox SET send_at=?2 WHERE id=?1", id.to_string(), now));
    ORVEL_TRY_VOID(s.timers->schedule(tx, DueKind::kOutboxDispatch, id.to_string(), now));
    mark_outbox(tx, row);
  }
  return reread(conn, id);
}

Result<std::uint32_t> check_resolvable(const store::Connection& conn, const OutboxRow& row,
                                       OutboxResolution how) {
  if (row.state != SendState::kFailed) {
    return std::unexpected(
        ApiError(ErrorCode::kConflict, "only a send that failed can be resolved this way"));
  }
  const auto allowed = allowed_resolutions(row.error_code);
  if (std::find(allowed.begin(), allowed.end(), how) == allowed.end()) {
    return std::unexpected(ApiError(ErrorCode::kValidationFailed,
                                    "this message must be edited before it can be sent again"));
  }
  ORVEL_TRY(auto st, sqlx::query(conn,
                                 "SELECT local_rev FROM v_draft WHERE id=?1 AND state NOT IN "
                                 "('sent','discarded')",
                                 row.draft_id.to_string()));
  ORVEL_TRY(bool found, sqlx::step(st));
  if (!found) return std::unexpected(ApiError(ErrorCode::kNotFound, "draft not found"));
  const std::int64_t rev = st.column_int64(0);
  return rev >= 0 && rev <= 0xffffffffLL ? static_cast<std::uint32_t>(rev) : 0u;
}

Result<OutboxResolveOutput> resolve_failed(const Services& s, store::WriteTx& tx,
                                           const kernel::Caller& caller, const OutboxId& id,
                                           OutboxResolution how, std::uint32_t base_rev) {
  const auto& conn = tx.conn();
  ORVEL_TRY(auto row, reread(conn, id));
  ORVEL_TRY(auto rev, check_resolvable(conn, row, how));
  if (rev != base_rev) {
    return std::unexpected(ApiError(ErrorCode::kConflict, "draft changed since rev"));
  }
  OutboxResolveOutput out;
  out.draft_id = row.draft_id;
  if (how == OutboxResolution::kSendAgain) {
    contract::actions::ActionRequest request;
    request.kind = contract::actions::kind::Send{row.draft_id, base_rev};
    request.target = contract::actions::target::Draft{row.draft_id};
    ORVEL_TRY(out.action, s.actions->apply_with(tx, caller, request, kernel::ApplyOptions{}));
  } else {
    ORVEL_TRY_VOID(transition(conn, row, SendEvent::kCloseFailed, std::nullopt));
    ORVEL_TRY_VOID(release_mime(tx, row.id));
    if (how == OutboxResolution::kDiscard) {
      contract::actions::ActionRequest request;
      request.kind = contract::actions::kind::DiscardDraft{row.draft_id};
      request.target = contract::actions::target::Draft{row.draft_id};
      ORVEL_TRY(out.action, s.actions->apply_with(tx, caller, request, kernel::ApplyOptions{}));
    }
  }
  ORVEL_TRY(auto after, get(conn, id));
  if (!after) return std::unexpected(item_not_found());
  if (after->state != SendState::kCancelled) {
    return std::unexpected(ApiError(ErrorCode::kInternal, "failed send not closed"));
  }
  mark_outbox(tx, *after);
  tx.changed(Topic::kDraft);
  tx.changed_account(after->account_id);
  ORVEL_TRY(out.item, item(conn, *after));
  return out;
}

}  // namespace orvel::actions::outbox
