// The raw step of ingest and what shares its body handling: re-rendering a stored raw
// message, the full-text row, and the tombstone of a message deleted at the provider.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "dedupe.h"
#include "headers.h"
#include "ingest_roles.h"
#include "orvel/base/expected.h"
#include "orvel/sync/ingest.h"

namespace orvel::sync::ingest {
namespace {

// A view, not a copy: the text must outlive its use.
ByteView bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Holds only the body table's part of the result. Language, snippet and hash go onto the message
// row, while attachments and inline images are stored by separate calls.
BodyRow body_row(const ProcessedBody& p) {
  return {.text_plain = p.text_plain,
          .reply_text = p.reply_text,
          .quote_spans_json = p.quote_spans_json,
          .signature_span_json = p.signature_span_json,
          .quote_confidence = p.quote_confidence,
          .html_sanitized = p.html_sanitized,
          .html_profile_json = p.html_profile_json,
          .image_tokens_json = p.image_tokens_json,
          .links_json = p.links_json,
          .hidden_text_flag = p.hidden_text_flag,
          .sanitizer_version = p.sanitizer_version,
          .extractor_version = p.extractor_version};
}

// Appends a value, one space after the values before it.
void join_to(std::string& out, bool& first, std::string_view piece) {
  if (!first) out += ' ';
  out += piece;
  first = false;
}

// A missing value leaves both the text and the flag alone, so it adds no stray space.
void join_to(std::string& out, bool& first, const std::optional<std::string>& piece) {
  if (piece) join_to(out, first, std::string_view(*piece));
}

FtsRow text_row(const MessageRow& row, std::string people, std::string_view body,
                std::string_view stems, std::span<const AttachmentRow> attachments) {
  std::string files;
  bool first = true;
  for (const AttachmentRow& a : attachments)
    join_to(files, first, std::string_view(a.filename_safe));
  return FtsRow{.subject = row.subject.value_or(""),
                .people = std::move(people),
                .body = std::string(body),
                .stems = std::string(stems),
                .attachments = std::move(files)};
}

}  // namespace

// Runs the metadata and body steps in one apply_message call, which dereferences message.raw when
// it renders; hence the check here first.
Result<Applied> apply_raw(SyncTx& tx, const AccountCtx& ctx, const RemoteMessage& message,
                          std::int64_t generation, std::string_view source,
                          const BodyProcessor& processor) {
  if (!message.raw) return std::unexpected(SyncError::internal("raw completion without bytes"));
  return apply_message(tx, ctx, message, generation, source, &processor);
}

// Changes the row in memory only; the caller must write it. The attachment flag now comes from the
// parsed parts, replacing the guess fill_row makes from the content type.
ProcessedBody process_raw(MessageRow& row, std::string_view raw, const BodyProcessor& processor) {
  ProcessedBody body = process_body(row, raw, processor);
  row.has_raw = true;
  row.has_attachments = std::ranges::any_of(body.attachments, &AttachmentRow::is_file);
  row.body_state = BodyState::kRaw;
  return body;
}

// Called once the row itself is written. A digest computed beforehand is handed on with the bytes;
// a null one selects the plain put_raw.
Result<void> write_raw(SyncTx& tx, const MessageRow& row, std::string_view raw,
                       const Sha256* sha256, const ProcessedBody& body) {
  if (sha256) {
    ORVEL_TRY_VOID(tx.put_raw_digested(row.id, bytes_of(raw), *sha256));
  } else {
    ORVEL_TRY_VOID(tx.put_raw(row.id, bytes_of(raw)));
  }
  ORVEL_TRY_VOID(write_body(tx, row.id, body));
  return tx.put_attachments(row.id, body.attachments);
}

// The row needs its final id before this runs, because the id is the scope given to the processor.
ProcessedBody process_body(MessageRow& row, std::string_view raw, const BodyProcessor& processor) {
  ProcessedBody body = processor.process_scoped(raw, std::to_string(row.id.value()));
  row.lang = body.lang;
  // Three cases: no snippet keeps the row's present one, an empty snippet clears it, and any other
  // replaces it.
  if (body.snippet) {
    row.snippet = body.snippet->empty() ? std::nullopt : body.snippet;
  }
  // The processor's hash wins, then one computed from the full-text body. With neither, the field
  // is cleared so that a hash from an earlier render cannot go on matching copies.
  if (body.body_hash) {
    row.body_hash = body.body_hash;
  } else if (!body.fts_body.empty()) {
    row.body_hash = body::body_hash(body.fts_body);
  } else {
    row.body_hash = std::nullopt;
  }
  return body;
}

Result<void> write_body(SyncTx& tx, MessageId id, const ProcessedBody& body) {
  // Images of an earlier render are released first; since the call goes by message id, running it
  // after the loop would hit the new ones too.
  ORVEL_TRY_VOID(tx.release_inline_images(id));
  ORVEL_TRY_VOID(tx.put_body(id, body_row(body)));
  for (const InlineImage& image : body.inline_images) {
    ORVEL_TRY_VOID(tx.put_inline_image(id, image.token, image.mime, image.bytes));
  }
  return {};
}

// Leaves the changed row unsaved and does not store raw bytes or attachments: rerender_cached
// updates the row itself and keeps the attachments already stored.
Result<ProcessedBody> store_body(SyncTx& tx, MessageRow& row, std::string_view raw,
                                 const BodyProcessor& processor) {
  ProcessedBody body = process_body(row, raw, processor);
  ORVEL_TRY_VOID(write_body(tx, row.id, body));
  return body;
}

// False means nothing was rendered: the message is absent, deleted, not in the raw state, or its
// bytes are not stored.
Result<bool> rerender_cached(SyncTx& tx, MessageId id, const BodyProcessor& processor,
                             std::optional<std::string_view> read_before) {
  ORVEL_TRY(auto stored, tx.message(id));
  if (!stored || stored->deleted_at || stored->body_state != BodyState::kRaw) return false;
  ORVEL_TRY(auto raw, tx.raw(id));
  if (!raw) return false;
  MessageRow& row = *stored;
  std::string_view text(reinterpret_cast<const char*>(raw->data()), raw->size());
  // The caller's earlier read is used only if it equals the stored bytes, so a stale read cannot
  // be rendered; on a match the processor gets the caller's buffer.
  if (read_before && *read_before == text) text = *read_before;
  ORVEL_TRY(ProcessedBody body, store_body(tx, row, text, processor));
  ORVEL_TRY_VOID(tx.update_message(row));
  ORVEL_TRY(auto attachments, tx.attachments(id));
  ORVEL_TRY_VOID(text_index(tx, row, body.fts_body, body.stems, attachments));
  // Comes after the row update because linking reads the body hash, which rendering may have
  // changed.
  ORVEL_TRY_VOID(dedup::link_written(tx, row));
  tx.touch_conversation(row.conversation_id);
  tx.changed(Topic::kMessage, row.account_id);
  return true;
}

// Repeating the call is harmless: an existing tombstone keeps its deletion time, and its history
// id only rises. A stored 120 becomes 150 when given 150 but stays when given 90; an absent one
// stays absent.
Result<void> tombstone(SyncTx& tx, MessageRow& row, std::optional<std::uint64_t> deleted_history_id,
                       Ts deleted_at) {
  if (row.deleted_at) {
    if (deleted_history_id && row.deleted_history_id &&
        *row.deleted_history_id < *deleted_history_id) {
      row.deleted_history_id = deleted_history_id;
      ORVEL_TRY_VOID(tx.update_message(row));
    }
    return {};
  }
  // The draft role is looked up before any write, while the message is still live, and decides
  // whether the event below is sent.
  ORVEL_TRY(bool was_draft, stored_with_role(tx, row, "draft"));
  row.deleted_at = deleted_at;
  row.deleted_history_id = deleted_history_id;
  ORVEL_TRY_VOID(tx.update_message(row));
  ORVEL_TRY_VOID(tx.fts_delete(row.id));
  ORVEL_TRY_VOID(tx.release_inline_images(row.id));
  tx.touch_conversation(row.conversation_id);
  tx.changed(Topic::kMessage, row.account_id);
  if (was_draft) {
    // The last flag marks the draft as deleted; apply_message sends the same event with false.
    tx.emit(HookEvent{HookEvent::Draft{
        {row.remote_id, std::nullopt, row.account_id, row.id, row.conversation_id, true}}});
  }
  return {};
}

// Builds the people text from stored participants and recipients, so it works without parsed
// headers, and writes directly to the index, bypassing any TextRows buffer.
Result<void> text_index(SyncTx& tx, const MessageRow& row, std::string_view body,
                        std::string_view stems, std::span<const AttachmentRow> attachments) {
  std::string people;
  bool first = true;
  if (row.from_participant) {
    ORVEL_TRY(auto value, tx.participant_value(*row.from_participant));
    join_to(people, first, value);
  }
  join_to(people, first, row.from_name);
  ORVEL_TRY(auto recipients, tx.recipients(row.id));
  for (const RecipientRow& r : recipients) {
    ORVEL_TRY(auto value, tx.participant_value(r.participant_id));
    join_to(people, first, value);
    join_to(people, first, r.name);
  }
  return tx.fts_put(row.id, text_row(row, std::move(people), body, stems, attachments));
}

// The counterpart of the people text in text_index, made from parsed headers without reading the
// transaction: sender first, then the recipient lists in the order store_recipients writes them.
std::string people_text(const headers::ParsedHeaders& h) {
  std::string people;
  bool first = true;
  if (h.from) {
    join_to(people, first, std::string_view(h.from->email));
    join_to(people, first, h.from->name);
  }
  for (const auto* list : {&h.to, &h.cc, &h.bcc, &h.reply_to}) {
    for (const headers::ParsedAddress& address : *list) {
      join_to(people, first, std::string_view(address.email));
      join_to(people, first, address.name);
    }
  }
  return people;
}

// When the context has a TextRows buffer the row waits there until TextRows::write; otherwise it
// is indexed at once.
Result<void> index_text(SyncTx& tx, const AccountCtx& ctx, const MessageRow& row,
                        std::string people, std::string_view body, std::string_view stems,
                        std::span<const AttachmentRow> attachments) {
  FtsRow text = text_row(row, std::move(people), body, stems, attachments);
  if (!ctx.text_rows) return tx.fts_put(row.id, text);
  ctx.text_rows->put(row.id, std::move(text));
  return {};
}

namespace {

std::size_t text_bytes(const FtsRow& row) {
  return row.subject.size() + row.people.size() + row.body.size() + row.stems.size() +
         row.attachments.size();
}

}  // namespace

void TextRows::put(MessageId id, FtsRow row) {
  // Counted before the move below, which may empty the row's strings.
  bytes_ += text_bytes(row);
  const auto [at, added] = rows_.try_emplace(id, std::move(row));
  // When the id is already present, try_emplace leaves its argument unmoved, so the row is still
  // whole for the assignment below. Replacing 100 bytes by 30 in a total of 500 goes to 530, then
  // 430.
  if (added) return;
  bytes_ -= text_bytes(at->second);
  at->second = std::move(row);
}

// The buffer and its byte count are emptied before the first write, so they are empty on failure
// too: rows after a failed one are not kept for another call.
Result<void> TextRows::write(SyncTx& tx) {
  bytes_ = 0;
  auto rows = std::exchange(rows_, {});
  for (const auto& [id, row] : rows) ORVEL_TRY_VOID(tx.fts_put(id, row));
  return {};
}

}  // namespace orvel::sync::ingest
