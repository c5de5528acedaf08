// Draft attachments inside the writer transaction: adding a loaded file, copying a
// forwarded message's attachments, re-binding and resolving pending ones, releasing.
#include <algorithm>
#include <charconv>

#include "orvel/base/expected.h"
#include "orvel/compose/attachments.h"
#include "orvel/compose/mime.h"
#include "orvel/mail/attachment.h"
#include "orvel/store/api_error.h"
#include "orvel/store/connection.h"
#include "orvel/store/write_tx.h"
#include "sqlx.h"

namespace orvel::compose::attachments {

namespace {

// Keeps a draft row's attachment list and the blob references behind it in step, inside the
// caller's write transaction. An entry either holds a blob through blob_id or is pending, naming
// through pending_source the message attachment whose bytes are awaited. Copying a message makes
// entries of both kinds, re-binding repoints pending ones at a newer attachment row, resolving
// turns them into held ones, and releasing gives the references back. The functions change the
// DraftRow only in memory, so the caller has to store it in the same transaction, or references
// and entries drift apart.
ApiError store_error(const store::StoreError& error) { return store::to_api_error(error); }

// One reference on a blob whose chunks are all present, marking it complete.
ApiResult<void> adopt(store::WriteTx& tx, std::int64_t blob, const store::blob::Digest& sha256) {
  ORVEL_TRY_VOID_MAP(store::blob::claim_staged(tx, blob, sha256), store_error);
  return {};
}

// One more reference on a complete blob.
ApiResult<void> retain(store::WriteTx& tx, std::int64_t blob) {
  ORVEL_TRY_VOID_MAP(store::blob::retain(tx, blob), store_error);
  return {};
}

// Any other text, an empty or unknown one included, becomes kSaveOnly instead of an error.
DangerClass danger_text(std::string_view text) {
  if (text == "in_app") return DangerClass::kInApp;
  if (text == "openable") return DangerClass::kOpenable;
  return DangerClass::kSaveOnly;
}

// The mailbox pending attachments are looked for in.
ApiResult<std::int64_t> pending_account(const store::Connection& conn, const DraftRow& row) {
  // The message replied to goes before the quoted one. Its mailbox can differ from the row's,
  // since a draft may move to another mailbox while its pending ids still name attachments of the
  // source message.
  const auto message = row.reply_to_message_id ? row.reply_to_message_id : row.quote_ref_message_id;
  if (!message) return row.account_id;
  return mime::source_account(conn, row, *message, true);
}

// Names are compared exactly, so case matters. Each try numbers the original name, starting at 2,
// so suffixes do not pile up on one another.
std::string unique_name(const DraftRow& row, const std::string& name) {
  auto taken = [&](const std::string& candidate) {
    return std::any_of(row.attachments.begin(), row.attachments.end(),
                       [&](const StoredAttachment& a) { return a.filename == candidate; });
  };
  std::string candidate = name;
  for (std::uint32_t n = 2; taken(candidate); ++n) {
    candidate = mail::attachment::numbered(name, n);
  }
  return candidate;
}

}  // namespace

// One above the largest number in use, not the count plus one: "a1" and "a3" give "a4", where
// counting would give "a3" again. Ids of another form, such as "x9" or "a12b", are passed over,
// and a row without usable ids starts at "a1".
std::string next_id(const DraftRow& row) {
  std::uint64_t largest = 0;
  bool any = false;
  for (const auto& a : row.attachments) {
    if (a.id.size() < 2 || a.id[0] != 'a') continue;
    std::string_view digits = std::string_view(a.id).substr(1);
    if (digits.starts_with('+')) digits.remove_prefix(1);
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) continue;
    largest = std::max<std::uint64_t>(largest, value);
    any = true;
  }
  return "a" + std::to_string(any ? largest + 1 : 1);
}

ApiResult<StoredAttachment> add_loaded(store::WriteTx& tx, DraftRow& row, const Staged& staged) {
  // Checked before any blob work, so a refusal leaves neither a blob nor a reference behind.
  if (row.attachments.size() >= kMaxCount) {
    return std::unexpected(ApiError(ErrorCode::kValidationFailed, "too many attachments"));
  }
  StoredAttachment entry;
  if (const auto* file = std::get_if<LoadedFile>(&staged)) {
    auto blob = store::blob::put(tx, "attachment", file->bytes);
    if (!blob) return std::unexpected(store_error(blob.error()));
    entry = {"", file->name, file->mime, file->size, file->danger, *blob, {}, {}};
  } else {
    const auto& stored = std::get<StoredBlob>(staged);
    ORVEL_TRY_VOID(adopt(tx, stored.blob_id, stored.sha256));
    entry = {"", stored.name, stored.mime, stored.size, stored.danger, stored.blob_id, {}, {}};
  }
  // Id and name are worked out before the entry joins the list; afterwards it would find its own
  // name taken and be numbered for no reason.
  entry.id = next_id(row);
  entry.filename = unique_name(row, entry.filename);
  row.attachments.push_back(entry);
  return entry;
}

// Answers how many of the copied entries are still pending. A message of another mailbox matches
// no rows and gives 0 without an error. After a failure midway the row keeps the entries already
// added, so it must be dropped along with the transaction.
ApiResult<std::size_t> copy_from_message(store::WriteTx& tx, DraftRow& row, std::int64_t message) {
  struct Source {
    std::int64_t id = 0;
    std::string filename;
    std::optional<std::string> mime;
    std::optional<std::int64_t> size;
    std::string danger;
    std::optional<std::int64_t> blob;
  };
  // The rows are read to the end before the loop below changes blob references. The lambda also
  // gives the store errors one place to be mapped.
  auto sources = [&]() -> std::expected<std::vector<Source>, store::StoreError> {
    ORVEL_TRY(auto st,
              tx.conn().prepare_cached(
                  "SELECT a.id, a.filename_safe, COALESCE(a.mime_sniffed, a.mime_declared), "
                  "a.size, a.danger, a.blob_id FROM v_attachment a JOIN v_message m ON m.id = "
                  "a.message_id WHERE a.message_id=?1 AND m.account_id=?2 AND "
                  "a.is_inline=0 ORDER BY a.id"));
    ORVEL_TRY_VOID(st.bind(1, message));
    ORVEL_TRY_VOID(st.bind(2, row.account_id));
    std::vector<Source> out;
    for (;;) {
      ORVEL_TRY(bool more, st.step());
      if (!more) break;
      Source s{st.column_int64(0), st.column_text(1), std::nullopt,
               std::nullopt,       st.column_text(4), std::nullopt};
      if (!st.is_null(2)) s.mime = st.column_text(2);
      if (!st.is_null(3)) s.size = st.column_int64(3);
      if (!st.is_null(5)) s.blob = st.column_int64(5);
      out.push_back(std::move(s));
    }
    return out;
  }();
  if (!sources) return std::unexpected(db::sql(sources.error()));
  std::size_t pending = 0;
  for (const auto& s : *sources) {
    StoredAttachment entry;
    entry.id = next_id(row);
    entry.filename = s.filename;
    entry.mime = s.mime.value_or("application/octet-stream");
    entry.danger = danger_text(s.danger);
    // A null or negative size becomes 0, which resolve_pending later takes as unknown and fills
    // from the blob.
    const std::uint64_t known = s.size && *s.size >= 0 ? static_cast<std::uint64_t>(*s.size) : 0;
    std::optional<store::blob::BlobMeta> meta;
    if (s.blob) {
      // A failed read of the blob's record counts as no blob: the entry becomes pending and the
      // copy goes on.
      if (auto read = store::blob::meta(tx.conn(), *s.blob); read && *read && (*read)->complete) {
        meta = **read;
      }
    }
    if (meta) {
      ORVEL_TRY_VOID(retain(tx, meta->id));
      entry.blob_id = meta->id;
      // The size recorded for the attachment wins over the blob's: a recorded 1500 stays 1500,
      // while a null one takes the blob's 2048.
      entry.size = s.size && *s.size >= 0 ? known : static_cast<std::uint64_t>(meta->size);
    } else {
      entry.pending_source = s.id;
      entry.size = known;
      ++pending;
    }
    row.attachments.push_back(std::move(entry));
  }
  return pending;
}

// Touches no blobs, only the ids that pending entries wait on. Run before resolve_pending, it lets
// entries resolve through their new source in the same transaction.
ApiResult<Rebound> rebind_pending(store::WriteTx& tx, DraftRow& row) {
  const auto& conn = tx.conn();
  ORVEL_TRY(auto account, pending_account(conn, row));
  Rebound out;
  for (auto& entry : row.attachments) {
    // Both are needed: the source id to test the old row, the remote message id and part to find
    // its successor.
    if (!entry.pending_source || !entry.pending_part) continue;
    ORVEL_TRY(bool still, sqlx::exists(conn,
                                       "SELECT 1 FROM v_attachment a JOIN v_message m ON m.id = "
                                       "a.message_id WHERE a.id=?1 AND m.account_id=?2 AND "
                                       "m.deleted_at IS NULL",
                                       *entry.pending_source, account));
    if (still) continue;
    // Row ids change when a message is stored anew, but its remote id and part do not. If source
    // 41 is gone and the same part now has rows 70 and 77, the entry moves to 77.
    ORVEL_TRY(
        auto found,
        sqlx::one_int(conn,
                      "SELECT a.id FROM v_attachment a JOIN v_message m ON m.id = a.message_id "
                      "WHERE m.account_id=?1 AND m.remote_id=?2 AND m.deleted_at IS NULL AND "
                      "a.part_id=?3 ORDER BY a.id DESC LIMIT 1",
                      account, entry.pending_part->remote, entry.pending_part->part));
    if (found) {
      entry.pending_source = found;
      // Several lost parts of one message put its remote id in the missing list once.
      ++out.rebound;
    } else if (std::find(out.missing.begin(), out.missing.end(), entry.pending_part->remote) ==
               out.missing.end()) {
      out.missing.push_back(entry.pending_part->remote);
    }
  }
  return out;
}

// Entries whose bytes have not arrived stay pending without an error, so this can be called again
// later.
ApiResult<std::size_t> resolve_pending(store::WriteTx& tx, DraftRow& row) {
  const auto& conn = tx.conn();
  ORVEL_TRY(auto account, pending_account(conn, row));
  std::size_t resolved = 0;
  for (auto& entry : row.attachments) {
    if (!entry.pending_source) continue;
    ORVEL_TRY(auto blob,
              sqlx::one_int(conn,
                            "SELECT a.blob_id FROM v_attachment a JOIN v_message m ON m.id = "
                            "a.message_id WHERE a.id=?1 AND m.account_id=?2",
                            *entry.pending_source, account));
    if (!blob) continue;
    auto meta = store::blob::meta(conn, *blob);
    if (!meta || !*meta || !(*meta)->complete) continue;
    // The reference is taken first, so a failure leaves this entry pending, not pointing at a blob
    // it does not hold.
    ORVEL_TRY_VOID(retain(tx, *blob));
    entry.blob_id = *blob;
    if (entry.size == 0) entry.size = static_cast<std::uint64_t>((*meta)->size);
    // With the source cleared, a later call skips the entry and does not take a second reference.
    entry.pending_source.reset();
    entry.pending_part.reset();
    ++resolved;
  }
  return resolved;
}

// Two entries on one blob release it twice, matching the reference each took. The row is left
// unchanged, so a second call with it would release again. The caller picks how store errors are
// mapped.
ApiResult<void> release_all(store::WriteTx& tx, const DraftRow& row,
                            ApiError (*map)(const store::StoreError&)) {
  for (const auto& entry : row.attachments) {
    if (entry.pending()) continue;
    auto released = store::blob::release(tx, entry.blob_id);
    if (!released) return std::unexpected(map(released.error()));
  }
  return {};
}

// Meant for entries that are no longer pending, as blob_id names a blob only from then on.
ApiResult<std::vector<std::uint8_t>> bytes(const store::Connection& conn,
                                           const StoredAttachment& entry) {
  auto read = store::blob::read(conn, entry.blob_id);
  if (!read) return std::unexpected(store_error(read.error()));
  return std::move(*read);
}

}  // namespace orvel::compose::attachments
