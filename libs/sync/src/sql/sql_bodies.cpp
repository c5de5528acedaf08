// Processed bodies, raw messages and full-text rows.
#include <limits>

#include "orvel/base/expected.h"
#include "orvel/store/blob.h"
#include "orvel/store/fts.h"
#include "orvel/store/mailbox.h"
#include "orvel/store/write_tx.h"
#include "orvel/sync/sql_tx.h"
#include "sql_common.h"

namespace orvel::sync {

namespace {

// Moves a message's processed body, its raw bytes and its full-text row between SqlTx and the
// store. Raw bytes are kept as a blob named by the message row, so replacing them means storing
// the new blob, pointing the row at it and then releasing the old one. The sets without_raw_ and
// without_text_ let the first write for a listed message take a shorter path, and using an entry
// removes it. Reads report an absent row as an empty optional, not an error.
std::uint32_t version_of(const store::Statement& st, int column) {
  auto value = st.column_int64(column);
  // 4294967295 passes, while -1 and 4294967296 become 0. Without the check the cast would wrap,
  // turning 4294967301 into a plausible 5.
  if (value < 0 || value > std::numeric_limits<std::uint32_t>::max()) return 0;
  return static_cast<std::uint32_t>(value);
}

// The blob id a row names; none for no row or NULL. `found` tells whether a row exists.
Result<std::optional<std::int64_t>> blob_column(store::Statement& st, bool* found = nullptr) {
  // Steps once, so the statement must already be bound. No row and a NULL id look alike in the
  // result; store_raw passes found to tell them apart, raw does not need to.
  ORVEL_TRY(bool row, step(st));
  if (found) *found = row;
  if (!row) return std::optional<std::int64_t>();
  return opt_int(st, 0);
}

}  // namespace

// An id with no blob behind it reads as empty, so attachment_blob and raw treat it like bytes that
// were not stored. Other failures stay errors.
Result<std::optional<Bytes>> read_blob(const store::Connection& conn, std::int64_t blob) {
  auto bytes = store::blob::read(conn, blob);
  if (bytes) return std::optional<Bytes>(std::move(*bytes));
  if (bytes.error().kind() == store::StoreErrorKind::kNotFound) return std::optional<Bytes>();
  return std::unexpected(SyncError::from(bytes.error()));
}

// Inserts the body or overwrites the existing row. The statement does not name image_blobs_json,
// so an update leaves the inline image claims in place; dropping them is up to
// release_inline_images.
Result<void> SqlTx::put_body(MessageId id, const BodyRow& row) {
  ORVEL_TRY_VOID(require_write());
  ORVEL_TRY(auto st,
            prepare_cached(
                conn(),
                "INSERT INTO message_body(message_id, text_plain, reply_text, quote_spans_json, "
                "signature_span_json, quote_confidence, html_sanitized, html_profile_json, "
                "image_tokens_json, links_json, hidden_text_flag, sanitizer_version, "
                "extractor_version) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13) "
                "ON CONFLICT(message_id) DO UPDATE SET text_plain = excluded.text_plain, "
                "reply_text = excluded.reply_text, quote_spans_json = excluded.quote_spans_json, "
                "signature_span_json = excluded.signature_span_json, "
                "quote_confidence = excluded.quote_confidence, "
                "html_sanitized = excluded.html_sanitized, "
                "html_profile_json = excluded.html_profile_json, "
                "image_tokens_json = excluded.image_tokens_json, links_json = excluded.links_json, "
                "hidden_text_flag = excluded.hidden_text_flag, "
                "sanitizer_version = excluded.sanitizer_version, "
                "extractor_version = excluded.extractor_version"));
  // Bound by position: id is ?1 and extractor_version is ?13. A new column has to be added in the
  // same place in the column list, the values and here, and also in the update part, or an
  // existing row would keep its old value.
  ORVEL_TRY_VOID(bind_all(st, id, row.text_plain, row.reply_text, row.quote_spans_json,
                          row.signature_span_json, row.quote_confidence, row.html_sanitized,
                          row.html_profile_json, row.image_tokens_json, row.links_json,
                          row.hidden_text_flag, row.sanitizer_version, row.extractor_version));
  return run(st);
}

// Columns count from 0 without message_id, so text_plain, bound as ?2 in put_body, is column 0
// here.
Result<std::optional<BodyRow>> SqlTx::body(MessageId id) {
  ORVEL_TRY(auto st, prepare_cached(conn(),
                                    "SELECT text_plain, reply_text, quote_spans_json, "
                                    "signature_span_json, quote_confidence, html_sanitized, "
                                    "html_profile_json, image_tokens_json, links_json, "
                                    "hidden_text_flag, sanitizer_version, extractor_version "
                                    "FROM message_body WHERE message_id = ?1"));
  ORVEL_TRY_VOID(bind_all(st, id));
  ORVEL_TRY(bool found, step(st));
  if (!found) return std::optional<BodyRow>();
  BodyRow row;
  row.text_plain = opt_text(st, 0);
  row.reply_text = opt_text(st, 1);
  row.quote_spans_json = opt_text(st, 2);
  row.signature_span_json = opt_text(st, 3);
  // Left unset for NULL, so an unknown confidence is not confused with a stored 0.
  if (!st.is_null(4)) row.quote_confidence = st.column_double(4);
  row.html_sanitized = opt_text(st, 5);
  row.html_profile_json = opt_text(st, 6);
  row.image_tokens_json = opt_text(st, 7);
  row.links_json = opt_text(st, 8);
  row.hidden_text_flag = st.column_int64(9) != 0;
  row.sanitizer_version = version_of(st, 10);
  row.extractor_version = version_of(st, 11);
  return row;
}

// The null pointer tells store_raw that no digest has been worked out yet.
Result<void> SqlTx::put_raw(MessageId id, ByteView bytes) { return store_raw(id, bytes, nullptr); }

// The digest must belong to exactly these bytes; it is passed on without being compared here.
Result<void> SqlTx::put_raw_digested(MessageId id, ByteView bytes, const Sha256& sha256) {
  return store_raw(id, bytes, &sha256);
}

Result<void> SqlTx::store_raw(MessageId id, ByteView bytes, const Sha256* sha256) {
  std::optional<std::int64_t> old;
  // Erasing also uses up the knowledge. If message 5 is listed, its first store skips the lookup,
  // and a second one reads raw_blob_id and so finds the blob it has to release.
  const bool known_without = without_raw_.erase(id.value()) != 0;
  if (!known_without) {
    ORVEL_TRY(auto st, prepare_cached(conn(), "SELECT raw_blob_id FROM v_message WHERE id = ?1"));
    ORVEL_TRY_VOID(bind_all(st, id));
    bool found = false;
    ORVEL_TRY(old, blob_column(st, &found));
    // A message without raw bytes is fine, a missing message is not; this returns before any blob
    // is stored.
    if (!found) return std::unexpected(SyncError::not_found());
  }
  ORVEL_TRY(auto blob, store_blob("eml", bytes, sha256));
  ORVEL_TRY_VOID(require_write());
  // The changes() test below counts the rows this update touched, so no other write may come
  // between them.
  ORVEL_TRY_VOID(stored(store::mailbox::set_raw_blob(conn(), id.value(), blob)));
  // Unread here, the row may have gone since it was read: nothing to point at the blob.
  if (known_without && conn().changes() == 0) return std::unexpected(SyncError::not_found());
  // The new reference was added first, so storing the same bytes again keeps the blob.
  if (old) ORVEL_TRY_VOID(release_blob(*write_tx(), *old));
  return {};
}

// No message, no raw blob and a blob id that leads nowhere all give an empty result.
Result<std::optional<Bytes>> SqlTx::raw(MessageId id) {
  ORVEL_TRY(auto st, prepare(conn(), "SELECT raw_blob_id FROM v_message WHERE id = ?1"));
  ORVEL_TRY_VOID(bind_all(st, id));
  ORVEL_TRY(auto blob, blob_column(st));
  if (!blob) return std::optional<Bytes>();
  return read_blob(conn(), *blob);
}

Result<void> SqlTx::fts_put(MessageId id, const FtsRow& row) {
  ORVEL_TRY_VOID(require_write());
  store::FtsDoc doc{
      .subject = row.subject,
      .people = row.people,
      .body = row.body,
      .attachments = row.attachments,
      .stems = row.stems.empty() ? std::nullopt : std::optional<std::string>(row.stems)};
  // A listed message goes straight to insert, which is right only while it has no full-text row.
  // Erasing the id sends the next write for the same message to upsert.
  auto written = without_text_.erase(id.value()) != 0
                     ? store::fts::insert(*write_tx(), id.value(), doc)
                     : store::fts::upsert(*write_tx(), id.value(), doc);
  if (!written) return std::unexpected(SyncError::from(written.error()));
  return {};
}

// The id is not put back into without_text_, so a message already written through fts_put takes
// the upsert path if it is indexed again.
Result<void> SqlTx::fts_delete(MessageId id) {
  ORVEL_TRY_VOID(require_write());
  // Through the index's writer, which first writes the rows the transaction holds back.
  if (!store::fts::remove(*write_tx(), id.value()))
    return std::unexpected(SyncError::store(kStoreError));
  return {};
}

}  // namespace orvel::sync
