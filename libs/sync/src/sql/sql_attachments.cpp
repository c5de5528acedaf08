// Attachments, their bytes, and the inline images cut out of message bodies.
#include <nlohmann/json.hpp>

#include <set>

#include "orvel/base/ascii.h"
#include "orvel/base/expected.h"
#include "orvel/base/log.h"
#include "orvel/contract/codec.h"
#include "orvel/contract/json_int.h"
#include "orvel/store/blob.h"
#include "orvel/store/mailbox.h"
#include "orvel/store/write_tx.h"
#include "orvel/sync/sql_tx.h"
#include "sql.h"
#include "sql_common.h"

namespace orvel::sync {

namespace {

// Keeps a message's attachment rows, their bytes and its inline images in step with the blob
// store. An attachment row names its blob in a column, while inline images are named by a JSON
// list of claims on the message's body row, so a body row has to exist before an image can be
// claimed. Reads go through v_attachment and turn rows into AttachmentRow by column position. Code
// that drops or replaces a blob id also gives the blob's reference back, within the same write
// transaction.
constexpr std::string_view kAttachmentColumns =
    "id, part_id, remote_attachment_id, filename_raw, filename_safe, mime_declared, size, "
    "content_id, is_inline, danger, blob_id IS NOT NULL";
// The limit is inclusive: 4194304 bytes are stored, 4194305 are skipped.
constexpr std::size_t kInlineImageLimit = 4'194'304;

// The default branch catches every other value, so a newly added class is written as save_only
// until it gets a case here. The text is read back through danger_from in attachment_of, so both
// must know the same words.
std::string_view danger_text(DangerClass danger) {
  switch (danger) {
    case DangerClass::kOpenable:
      return "openable";
    case DangerClass::kInApp:
      return "in_app";
    default:
      return "save_only";
  }
}

// Reads by position, so the indexes 0 to 10 must follow the order of kAttachmentColumns. Index 10
// is a computed test on blob_id, which lets has_blob be filled without loading any bytes.
AttachmentRow attachment_of(const store::Statement& st) {
  AttachmentRow row;
  row.id = AttachmentId(st.column_int64(0));
  row.part_id = st.column_text(1);
  row.remote_attachment_id = opt_text(st, 2);
  row.filename_raw = opt_text(st, 3);
  row.filename_safe = st.column_text(4);
  row.mime_declared = opt_text(st, 5);
  row.size = opt_int(st, 6);
  row.content_id = opt_text(st, 7);
  row.is_inline = st.column_int64(8) != 0;
  row.danger = danger_from(st.column_text(9));
  row.has_blob = st.column_int64(10) != 0;
  return row;
}

// The message's claims; none when it has no body row.
Result<std::optional<std::vector<ImageClaim>>> image_claims(const store::Connection& conn,
                                                            MessageId id) {
  ORVEL_TRY(auto st, prepare_cached(
                         conn, "SELECT image_blobs_json FROM message_body WHERE message_id = ?1"));
  ORVEL_TRY_VOID(bind_all(st, id));
  ORVEL_TRY(bool row, step(st));
  if (!row) return std::optional<std::vector<ImageClaim>>();
  // A list that claims_from cannot read arrives here as present but empty, which callers can tell
  // apart from a missing body row.
  return std::optional<std::vector<ImageClaim>>(claims_from(st.column_text(0)));
}

// Replaces the whole list, so the caller passes the old claims together with the new one. Without
// a body row the UPDATE matches nothing, which is why put_inline_image checks for the row first.
Result<void> set_claims(const store::Connection& conn, MessageId id, std::string_view json) {
  ORVEL_TRY(
      auto st,
      prepare_cached(conn, "UPDATE message_body SET image_blobs_json = ?2 WHERE message_id = ?1"));
  ORVEL_TRY_VOID(bind_all(st, id, json));
  return run(st);
}

}  // namespace

// Decides whether the part counts as a file: detached signatures and inline images do not. An
// inline application/pdf still does, and so does an image/png that is not inline.
bool AttachmentRow::is_file() const {
  std::string_view declared = mime_declared ? std::string_view(*mime_declared) : "";
  if (declared == "application/pkcs7-signature" || declared == "application/x-pkcs7-signature") {
    return false;
  }
  // The name is consulted only when the declared type says nothing useful. "smime.P7S" sent as
  // application/octet-stream is taken for a signature, while the same name declared as text/plain
  // stays a file.
  if ((declared.empty() || declared == "application/octet-stream") &&
      base::ascii_lower(filename_safe).ends_with(".p7s")) {
    return false;
  }
  return !(is_inline && declared.starts_with("image/"));
}

// Gives back one reference. Any failure is reported as the general kStoreError, without the
// store's own detail.
Result<void> release_blob(store::WriteTx& tx, std::int64_t blob) {
  if (!store::blob::release(tx, blob)) return std::unexpected(SyncError::store(kStoreError));
  return {};
}

// All or nothing: one malformed item empties the whole result, including the items already read.
// With two entries of which the second lacks "blob", the caller gets no claims at all.
std::vector<ImageClaim> claims_from(std::string_view json) {
  auto parsed = contract::parse_json(json);
  if (!parsed || !parsed->is_array()) return {};
  std::vector<ImageClaim> out;
  for (const auto& item : *parsed) {
    if (!item.is_object()) return {};
    auto token = item.find("token");
    auto mime = item.find("mime");
    auto blob = item.find("blob");
    // A number past the signed 64-bit range is no blob id (it would read as another one).
    const auto blob_id = blob == item.end() ? std::nullopt : contract::json_i64(*blob);
    // The end() tests must stay ahead of the type tests, since a missing key has no value to look
    // at.
    if (token == item.end() || !token->is_string() || mime == item.end() || !mime->is_string() ||
        !blob_id) {
      return {};
    }
    out.push_back({token->get<std::string>(), mime->get<std::string>(), *blob_id});
  }
  return out;
}

// Writes the form claims_from reads, for example [{"token":"t1","mime":"image/png","blob":7}].
std::string claims_json(const std::vector<ImageClaim>& claims) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& claim : claims) {
    out.push_back({{"token", claim.token}, {"mime", claim.mime}, {"blob", claim.blob}});
  }
  // With the replace handler, invalid UTF-8 in a token or type becomes a replacement character;
  // the default handler would throw.
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace sql {

// Finds the type and blob id claimed for a token. A missing body row and an unknown token both
// give an empty result, not an error.
Result<std::optional<std::pair<std::string, std::int64_t>>> image_blob(
    const store::Connection& conn, MessageId message, std::string_view token) {
  using Found = std::optional<std::pair<std::string, std::int64_t>>;
  ORVEL_TRY(auto claims, image_claims(conn, message));
  if (!claims) return Found();
  for (auto& claim : *claims) {
    // The claims are a local copy, so moving the type out of one does not touch stored data.
    if (claim.token == token) return Found(std::pair(std::move(claim.mime), claim.blob));
  }
  return Found();
}

}  // namespace sql

// Treats rows as the message's complete list, matched by part_id. If parts 1, 2 and 3 are stored
// and rows holds 2 and 4, then 1 and 3 are deleted with their blobs released, and 2 and 4 are
// written. An empty list removes every attachment.
Result<void> SqlTx::put_attachments(MessageId id, std::span<const AttachmentRow> rows) {
  // The views point into the caller's rows, which must stay unchanged during the call.
  std::set<std::string_view> listed;
  for (const auto& row : rows) listed.insert(row.part_id);
  // Stale parts are gathered first and deleted after the SELECT has finished, so the table does
  // not change under a running read.
  std::vector<std::pair<std::string, std::optional<std::int64_t>>> stale;
  {
    ORVEL_TRY(
        auto st,
        prepare_cached(conn(), "SELECT part_id, blob_id FROM v_attachment WHERE message_id = ?1"));
    ORVEL_TRY_VOID(bind_all(st, id));
    for (;;) {
      ORVEL_TRY(bool row, step(st));
      if (!row) break;
      auto part = st.column_text(0);
      if (!listed.contains(part)) stale.emplace_back(std::move(part), opt_int(st, 1));
    }
  }
  for (const auto& [part, blob] : stale) {
    // Asked only once there is something to delete, so a call with no rows and nothing stored also
    // succeeds in a read-only transaction.
    ORVEL_TRY_VOID(require_write());
    ORVEL_TRY_VOID(stored(store::mailbox::delete_attachment(conn(), id.value(), part)));
    // The row goes before its blob, so no row is left naming a released blob. Dereferencing
    // write_tx() relies on the require_write above.
    if (blob) ORVEL_TRY_VOID(release_blob(*write_tx(), *blob));
  }
  if (rows.empty()) return {};
  ORVEL_TRY_VOID(require_write());
  for (const auto& row : rows) {
    // An explicit id for new rows, so an erased account's attachment ids are not reused.
    ORVEL_TRY(auto next, sync::next_row_id(conn(), store::erase::IdTable::kAttachment));
    // row.id and row.has_blob are not carried over; bytes are attached separately through
    // put_attachment_blob.
    const store::mailbox::Attachment part{.part_id = row.part_id,
                                          .remote_attachment_id = row.remote_attachment_id,
                                          .filename_raw = row.filename_raw,
                                          .filename_safe = row.filename_safe,
                                          .mime_declared = row.mime_declared,
                                          .size = row.size,
                                          .content_id = row.content_id,
                                          .is_inline = row.is_inline,
                                          .danger = std::string(danger_text(row.danger))};
    ORVEL_TRY_VOID(stored(store::mailbox::put_attachment(conn(), next, id.value(), part)));
  }
  return {};
}

// Ordering by id keeps the sequence the same from one read to the next.
Result<std::vector<AttachmentRow>> SqlTx::attachments(MessageId id) {
  ORVEL_TRY(auto st,
            prepare_cached(conn(), "SELECT " + std::string(kAttachmentColumns) +
                                       " FROM v_attachment WHERE message_id = ?1 ORDER BY id"));
  ORVEL_TRY_VOID(bind_all(st, id));
  return collect_rows<AttachmentRow>(
      st, [](const store::Statement& row) -> AttachmentRow { return attachment_of(row); });
}

Result<std::optional<std::pair<AttachmentRow, MessageId>>> SqlTx::attachment_by_id(
    AttachmentId id) {
  using Found = std::optional<std::pair<AttachmentRow, MessageId>>;
  ORVEL_TRY(auto st, prepare(conn(), "SELECT " + std::string(kAttachmentColumns) +
                                         ", message_id FROM v_attachment WHERE id = ?1"));
  ORVEL_TRY_VOID(bind_all(st, id));
  ORVEL_TRY(bool row, step(st));
  if (!row) return Found();
  // message_id is appended after the eleven shared columns, hence index 11. Adding a column to
  // kAttachmentColumns moves it.
  return Found(std::pair(attachment_of(st), MessageId(st.column_int64(11))));
}

// The attachment row must already exist, otherwise the result is not_found and nothing is stored.
// The old blob id is read before the row is pointed at the new blob, because afterwards it could
// no longer be found for release.
Result<void> SqlTx::put_attachment_blob(MessageId id, std::string_view part_id, ByteView bytes) {
  std::optional<std::int64_t> old;
  {
    ORVEL_TRY(auto st, prepare(conn(),
                               "SELECT blob_id FROM v_attachment WHERE message_id = ?1 AND "
                               "part_id = ?2"));
    ORVEL_TRY_VOID(bind_all(st, id, part_id));
    ORVEL_TRY(bool row, step(st));
    if (!row) return std::unexpected(SyncError::not_found());
    old = opt_int(st, 0);
  }
  // Computed once and used twice: for storing the blob and for the digest recorded on the row.
  const Sha256 digest = store::blob::digest_of(bytes);
  ORVEL_TRY(auto blob, store_blob("att", bytes, &digest));
  ORVEL_TRY_VOID(require_write());
  ORVEL_TRY_VOID(stored(store::mailbox::set_attachment_blob(
      conn(), id.value(), part_id, blob, std::span<const std::uint8_t>(digest))));
  // Released last, so that storing identical bytes again does not drop the blob the row now names.
  if (old) ORVEL_TRY_VOID(release_blob(*write_tx(), *old));
  return {};
}

// Empty when there is no such row, when the row names no blob, and when read_blob finds no blob
// under the id. Other store failures come back as errors.
Result<std::optional<Bytes>> SqlTx::attachment_blob(MessageId id, std::string_view part_id) {
  ORVEL_TRY(auto st, prepare(conn(),
                             "SELECT blob_id FROM v_attachment WHERE message_id = ?1 AND "
                             "part_id = ?2"));
  ORVEL_TRY_VOID(bind_all(st, id, part_id));
  ORVEL_TRY(bool row, step(st));
  if (!row || st.is_null(0)) return std::optional<Bytes>();
  return read_blob(conn(), st.column_int64(0));
}

// Success does not mean the image was stored: a bad size, a missing body row and an already
// claimed token all return without an error.
Result<void> SqlTx::put_inline_image(MessageId id, std::string_view token, std::string_view mime,
                                     ByteView bytes) {
  if (bytes.empty() || bytes.size() > kInlineImageLimit) {
    log::info("orvel_sync::sql", "data image skipped (size)",
              {{"message", id.value()}, {"bytes", static_cast<std::int64_t>(bytes.size())}});
    return {};
  }
  ORVEL_TRY(auto claims, image_claims(conn(), id));
  if (!claims) return {};
  for (const auto& claim : *claims) {
    // The first image for a token wins, even if the new bytes differ. Replacing it takes a
    // release_inline_images call first.
    if (claim.token == token) return {};
  }
  ORVEL_TRY_VOID(require_write());
  std::string kind = "img:" + std::string(token) + "|" + std::string(mime);
  // The claim written below is what lets release_inline_images find this blob later, so both
  // writes belong to one transaction.
  auto blob = store::blob::put(*write_tx(), kind, bytes);
  if (!blob) return std::unexpected(SyncError::from(blob.error()));
  claims->push_back({std::string(token), std::string(mime), *blob});
  return set_claims(conn(), id, claims_json(*claims));
}

Result<void> SqlTx::release_inline_images(MessageId id) {
  // A read-only transaction may ask only where nothing is held; a writer's release reads the
  // claims itself.
  if (write_tx() == nullptr) {
    ORVEL_TRY(auto claims, image_claims(conn(), id));
    if (!claims || claims->empty()) return {};
    return require_write();
  }
  // The blob flag tells which step failed: a blob release becomes the general store error, a
  // statement failure keeps its cause through sql_error.
  if (auto released = sync::release_inline_images(*write_tx(), id.value()); !released) {
    if (released.error().blob) return std::unexpected(SyncError::store(kStoreError));
    return std::unexpected(sql_error(released.error().error));
  }
  return {};
}

// Needs only a WriteTx, so it also serves callers without an SqlTx. With claims on blobs 7 and 9
// it releases both and then empties the list; a repeated call finds no claims and does nothing. If
// releasing 9 fails, it returns with 7 released and the list still naming both, so that
// transaction must not be committed.
std::expected<void, InlineImageRelease> release_inline_images(store::WriteTx& tx,
                                                              std::int64_t message) {
  auto statement = [](store::StoreError e) { return InlineImageRelease{false, std::move(e)}; };
  const store::Connection& conn = tx.conn();
  auto read =
      conn.prepare_cached("SELECT image_blobs_json FROM message_body WHERE message_id = ?1");
  if (!read) return std::unexpected(statement(read.error()));
  if (auto b = read->bind(1, message); !b) return std::unexpected(statement(b.error()));
  auto row = read->step();
  if (!row) return std::unexpected(statement(row.error()));
  if (!*row) return {};
  const auto claims = claims_from(read->column_text(0));
  // The claims are already copied out, so the read can end before the same row is updated.
  read->reset();
  if (claims.empty()) return {};
  for (const auto& claim : claims) {
    if (auto r = store::blob::release(tx, claim.blob); !r) {
      return std::unexpected(InlineImageRelease{true, r.error()});
    }
  }
  // Clearing the list keeps a later call from releasing the same references twice.
  auto clear =
      conn.prepare_cached("UPDATE message_body SET image_blobs_json = '[]' WHERE message_id = ?1");
  if (!clear) return std::unexpected(statement(clear.error()));
  if (auto b = clear->bind(1, message); !b) return std::unexpected(statement(b.error()));
  if (auto done = clear->run(); !done) return std::unexpected(statement(done.error()));
  return {};
}

}  // namespace orvel::sync
