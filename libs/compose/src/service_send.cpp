// The Compose methods of sending: the pre-send checks, the send lock that freezes one
// revision's MIME, the unlock, the stash of sends prepared outside any transaction, and the
// marks of a draft that went out.
#include <algorithm>
#include <nlohmann/json.hpp>

#include "orvel/base/expected.h"
#include "orvel/base/log.h"
#include "orvel/base/saturating.h"
#include "orvel/compose/mime.h"
#include "orvel/compose/remote.h"
#include "orvel/compose/service.h"
#include "orvel/kernel/actions_api.h"
#include "orvel/mail/build.h"
#include "orvel/mail/notarize.h"
#include "orvel/store/blob.h"
#include "orvel/store/connection.h"
#include "orvel/store/write_tx.h"
#include "sqlx.h"

namespace orvel::compose {
namespace {

constexpr std::string_view kSendLogTarget = "orvel_compose::service";

ApiError send_conflict(std::string message) {
  return ApiError(ErrorCode::kConflict, std::move(message));
}

// A view without a copy, so the text must outlive every use of the span.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Used for a new lock and for a repeated one, so both callers get the same fields. push_inflight
// is the row's value at this moment.
SendLock lock_of(const DraftRow& row, const Frozen& frozen, std::optional<std::string> thread,
                 std::uint32_t rev) {
  SendLock lock;
  lock.message_id = frozen.message_id;
  lock.send_id = frozen.send_id;
  lock.hash = frozen.hash;
  lock.blob_id = frozen.blob_id;
  lock.size = static_cast<std::int64_t>(frozen.size);
  lock.provider_thread = std::move(thread);
  lock.draft = row.id;
  lock.account = row.account_id;
  lock.rev = rev;
  lock.push_inflight = row.push_inflight;
  return lock;
}

// The frozen message as the lock stores it: a prepared send of this revision, adopted
// without copying its bytes when it was staged, else rendered here while it stays small.
ApiResult<Frozen> freeze(store::WriteTx& tx, const DraftRow& row, std::optional<Prepared> entry) {
  Frozen frozen;
  // A prepared send keeps the ids and hash it was rendered with; rendering again would make new
  // ones.
  if (entry) {
    // The entry holds either the bytes, which are stored now, or the id of a blob staged earlier,
    // which is claimed together with its hash.
    if (const auto* bytes = std::get_if<std::string>(&entry->mime)) {
      ORVEL_TRY_MAP(frozen.blob_id, store::blob::put(tx, "mime", bytes_of(*bytes)), db::sql);
    } else {
      frozen.blob_id = std::get<std::int64_t>(entry->mime);
      ORVEL_TRY_VOID_MAP(store::blob::claim_staged(tx, frozen.blob_id, entry->sha256), db::sql);
    }
    frozen.message_id = std::move(entry->message_id);
    frozen.send_id = std::move(entry->send_id);
    frozen.hash = mail::notarize::hex(entry->sha256);
    frozen.size = static_cast<std::uint64_t>(entry->size);
    return frozen;
  }
  const std::int64_t now = tx.now();
  // Both ids are new at each call, so rendering twice would give one revision two send ids.
  // lock_for_send avoids that by returning the stored message when the same revision is locked
  // again.
  const std::string send_id = contract::Uuid::v7().to_string();
  const std::string seed = contract::Uuid::v7().to_string();
  ORVEL_TRY(auto mime, mime::render_in(tx.conn(), row, seed, send_id, now,
                                       mail::build::system_offset_secs(now)));
  // The writer never holds a large message: those come through the preparation.
  if (mime.raw.size() > kPreparedInMemory) {
    // Refused before the blob is put, so no MIME is stored for it.
    return std::unexpected(
        send_conflict("large message: send it through draft.send (prepared outside the "
                      "transaction)"));
  }
  ORVEL_TRY_MAP(frozen.blob_id, store::blob::put(tx, "mime", bytes_of(mime.raw)), db::sql);
  frozen.message_id = std::move(mime.message_id);
  frozen.send_id = send_id;
  // Hashed over the same bytes that were stored, in the same hex form as for a prepared send.
  frozen.hash = mail::notarize::hex(db::sha256(bytes_of(mime.raw)));
  frozen.size = mime.raw.size();
  return frozen;
}

}  // namespace

// ---- sending ------------------------------------------------------------------------------

ApiResult<void> Compose::check_sendable(const store::Connection& conn, const DraftRow& row,
                                        std::uint32_t rev) {
  // A locked draft stops here, so lock_for_send cannot freeze a second revision over the first.
  if (row.state != DraftState::kEditing && row.state != DraftState::kAiProposed) {
    return std::unexpected(send_conflict("draft is not editable"));
  }
  if (rev != row.local_rev) return std::unexpected(send_conflict("draft changed since rev"));
  // One recipient in any of the three fields is enough, so a draft with only bcc passes.
  if (row.to.empty() && row.cc.empty() && row.bcc.empty()) {
    return std::unexpected(drafts::invalid("draft has no recipients", "to", "required"));
  }
  ORVEL_TRY(auto spans, drafts::effective_commitments(conn, row));
  if (std::any_of(spans.begin(), spans.end(), [](const auto& s) { return !s.resolved; })) {
    return std::unexpected(
        drafts::invalid("unresolved AI commitments block Send", "body", "unresolved_commitments"));
  }
  // The sum saturates, because a wrapped total could come out small and pass the limit below.
  std::uint64_t total = 0;
  for (const auto& a : row.attachments) total = base::sat_add(total, a.size);
  // This is 25 x 1024 x 1024 bytes; a total of exactly that size passes.
  if (total > 26'214'400) {
    return std::unexpected(drafts::invalid("attachments exceed 25 MB", "attachments", "too_large"));
  }
  if (std::any_of(row.attachments.begin(), row.attachments.end(),
                  [](const auto& a) { return a.pending(); })) {
    return std::unexpected(drafts::invalid(
        "a forwarded attachment is not downloaded yet: retry, or remove it to send without it",
        "attachments", "pending"));
  }
  // Only a stored 0 blocks the send. A draft without an identity, or one whose identity has no
  // row, passes this test.
  if (row.identity_id) {
    ORVEL_TRY(auto verified,
              sqlx::one_int(conn, "SELECT verified FROM v_identity WHERE id=?1", *row.identity_id));
    if (verified && *verified == 0) {
      return std::unexpected(
          drafts::invalid("From address is not verified", "identityId", "unverified"));
    }
  }
  return {};
}

// Can be repeated: a draft already sent is returned at once, so its signature time and feedback
// are not written again. A missing draft, or one neither locked nor sent, gives an empty result
// and stays unchanged.
ApiResult<std::optional<DraftRow>> Compose::mark_sent(store::WriteTx& tx,
                                                      const ids::DraftId& id) const {
  ORVEL_TRY(auto row, drafts::load(tx.conn(), id));
  if (!row) return std::nullopt;
  if (row->state == DraftState::kSent) return row;
  if (row->state != DraftState::kLocked) return std::nullopt;
  row->state = DraftState::kSent;
  row->updated_at = tx.now();
  row->active_job_id.reset();
  ORVEL_TRY_VOID(drafts::save(tx, *row));
  if (row->signature_id) {
    ORVEL_TRY_VOID(sqlx::run(tx.conn(), "UPDATE signature SET last_used_at=?2 WHERE id=?1",
                             *row->signature_id, tx.now()));
  }
  // A draft sent just as the AI wrote it gives no record, and without a feedback_ the step is
  // skipped. A missing ai_text counts as empty, which gives a ratio of 1 if the sent text has any
  // words.
  if (row->origin == Origin::kAi && !row->untouched_by_user && feedback_) {
    const float ratio =
        edit_ratio(row->ai_meta.ai_text.value_or(""), drafts::authored_text(row->doc));
    kernel::FeedbackRecord record;
    record.account_id = kernel::AccountId(row->account_id);
    if (row->reply_to_message_id) record.message_id = kernel::MessageId(*row->reply_to_message_id);
    record.kind = "draft_edit";
    // Written by the JSON writer: to_string would follow the process locale, whose decimal
    // comma makes no JSON number.
    record.detail_json =
        nlohmann::json{{"draftId", row->id.to_string()}, {"editRatio", ratio}}.dump();
    // Learning from the edit must never turn a message that went out into one that did not.
    if (auto recorded = feedback_->record(tx, record); !recorded) {
      log::warn(kSendLogTarget, "draft feedback not recorded",
                {{"draft", row->id.to_string()}, {"error", recorded.error().message}});
    }
  }
  return row;
}

// Freezes one revision and returns what the sender needs. It can be called again for the same
// revision until an outbox row carries the message.
ApiResult<SendLock> Compose::lock_for_send(store::WriteTx& tx, const ids::DraftId& id,
                                           std::uint32_t rev) {
  const auto& conn = tx.conn();
  ORVEL_TRY(auto row, drafts::load(conn, id));
  if (!row) return std::unexpected(ApiError(ErrorCode::kNotFound, "draft not found"));
  ORVEL_TRY(auto thread, remote::gmail_thread(conn, *row));
  // The same revision is already frozen: the stored message is handed out again, with the same
  // message id, unless the outbox already has it. Another revision goes on to check_sendable,
  // which refuses a locked draft.
  if (row->state == DraftState::kLocked && row->frozen && row->locked_rev == rev) {
    ORVEL_TRY(bool queued, sqlx::exists(conn, "SELECT 1 FROM v_outbox WHERE rfc_message_id=?1",
                                        row->frozen->message_id));
    if (queued) return std::unexpected(send_conflict("draft is already queued for sending"));
    return lock_of(*row, *row->frozen, std::move(thread), rev);
  }
  ORVEL_TRY_VOID(check_sendable(conn, *row, rev));
  // Taking the prepared send removes it from the stash, so this comes after the checks: a refused
  // draft keeps its preparation.
  ORVEL_TRY(auto frozen, freeze(tx, *row, take_prepared(id, rev)));
  // State, revision and frozen message are saved together, since a repeated lock is recognised by
  // all three.
  row->state = DraftState::kLocked;
  row->locked_rev = rev;
  row->frozen = frozen;
  row->updated_at = tx.now();
  ORVEL_TRY_VOID(drafts::save(tx, *row));
  tx.changed(store::Topic::kOutbox);
  return lock_of(*row, frozen, std::move(thread), rev);
}

// Success does not prove that the draft is open again: a missing draft, one that is not locked and
// one still owned by the outbox also return without an error.
ApiResult<void> Compose::unlock(store::WriteTx& tx, const ids::DraftId& id) {
  const auto& conn = tx.conn();
  ORVEL_TRY(auto row, drafts::load(conn, id));
  if (!row || row->state != DraftState::kLocked) return {};
  if (row->frozen) {
    // Either the blob or the message id is enough to tie an outbox row to this draft. While such a
    // row is in one of these states the frozen message is still needed, so the lock stays.
    ORVEL_TRY(bool live, sqlx::exists(conn,
                                      "SELECT 1 FROM v_outbox WHERE (mime_blob_id=?1 OR "
                                      "rfc_message_id=?2)\n                       AND state IN "
                                      "('holding','queued','sending','unknown','needs_review') "
                                      "LIMIT 1",
                                      row->frozen->blob_id, row->frozen->message_id));
    if (live) {
      log::info(kSendLogTarget, "unlock refused: a live outbox row owns the frozen draft",
                {{"draft", id.to_string()}});
      return {};
    }
    // Copied out first, because the reset destroys the value that holds it.
    const std::int64_t blob = row->frozen->blob_id;
    row->frozen.reset();
    // An outbox row that still names the blob gives that reference back itself.
    ORVEL_TRY(bool referenced,
              sqlx::exists(conn, "SELECT 1 FROM v_outbox WHERE mime_blob_id=?1 LIMIT 1", blob));
    if (!referenced) ORVEL_TRY_VOID_MAP(store::blob::release(tx, blob), db::sql);
  }
  // The draft returns to editing even if it was an AI proposal when locked, as the lock does not
  // keep the earlier state. local_rev is untouched, so the same revision can be locked again, with
  // a newly frozen message.
  row->state = DraftState::kEditing;
  row->locked_rev.reset();
  row->updated_at = tx.now();
  // With no push in flight, nothing would finish the pushing state, so the draft is marked as
  // having changes to push.
  if (row->remote_state == RemoteState::kPushing && !row->push_inflight) {
    row->remote_state = RemoteState::kDirty;
  }
  return drafts::save(tx, *row);
}

// A draft has at most one prepared send; the new one replaces any older one, whatever its
// revision.
void Compose::stash(Prepared prepared) {
  std::lock_guard lock(stash_mutex_);
  std::erase_if(prepared_, [&](const Prepared& p) { return p.draft == prepared.draft; });
  prepared_.push_back(std::move(prepared));
}

// Hands the entry over and removes it, so a second call finds nothing. An entry for another
// revision stays in the stash, unlike in take_ai_text.
std::optional<Prepared> Compose::take_prepared(const ids::DraftId& id, std::uint32_t rev) {
  std::lock_guard lock(stash_mutex_);
  auto found = std::find_if(prepared_.begin(), prepared_.end(),
                            [&](const Prepared& p) { return p.draft == id && p.rev == rev; });
  if (found == prepared_.end()) return std::nullopt;
  Prepared out = std::move(*found);
  prepared_.erase(found);
  return out;
}

// Leaves the entry in the stash, so a caller can keep a copy to give to put_back after
// lock_for_send has taken the original.
std::optional<Prepared> Compose::prepared_copy(const ids::DraftId& id, std::uint32_t rev) {
  std::lock_guard lock(stash_mutex_);
  auto found = std::find_if(prepared_.begin(), prepared_.end(),
                            [&](const Prepared& p) { return p.draft == id && p.rev == rev; });
  if (found == prepared_.end()) return std::nullopt;
  return *found;
}

// Never replaces an entry: if the draft has one by now, of whatever revision, that one stays and
// the returned one is dropped.
void Compose::put_back(Prepared prepared) {
  std::lock_guard lock(stash_mutex_);
  if (std::any_of(prepared_.begin(), prepared_.end(),
                  [&](const Prepared& p) { return p.draft == prepared.draft; })) {
    return;
  }
  prepared_.push_back(std::move(prepared));
}

// Marks the draft as sent before it names the provider copy to remove. The result is empty if the
// draft is gone or has no such copy.
ApiResult<std::optional<CleanupTarget>> Compose::remote_cleanup_target(
    store::WriteTx& tx, const ids::DraftId& id) const {
  ORVEL_TRY(auto marked, mark_sent(tx, id));
  ORVEL_TRY(auto loaded, drafts::load(tx.conn(), id));
  // mark_sent gives nothing for a draft in another state, such as a discarded one; the loaded row
  // is used then, so its provider copy is still found.
  const auto& row = marked ? marked : loaded;
  if (!row || !row->remote_draft_id) return std::optional<CleanupTarget>{};
  return std::optional(CleanupTarget{row->account_id, *row->remote_draft_id, row->remote_message_id,
                                     row->pushed_rev});
}

ApiResult<void> Compose::on_sent_store(store::WriteTx& tx, const ids::OutboxId& outbox) const {
  ORVEL_TRY_MAP(auto st, tx.conn().prepare_cached("SELECT draft_id FROM v_outbox WHERE id=?1"),
                db::sql);
  ORVEL_TRY_VOID_MAP(st.bind(1, outbox.to_string()), db::sql);
  ORVEL_TRY_MAP(bool found, st.step(), db::sql);
  // An outbox id without a row is no error: there is no draft to mark.
  if (!found) return {};
  auto draft = contract::Uuid::parse(st.column_text(0));
  if (!draft) return std::unexpected(ApiError(ErrorCode::kInternal, "bad uuid in database"));
  // If remote_cleanup_target has already marked this draft, the call changes nothing, so the two
  // can run in either order.
  ORVEL_TRY(auto sent, mark_sent(tx, ids::DraftId(*draft)));
  (void)sent;
  return {};
}

}  // namespace orvel::compose
