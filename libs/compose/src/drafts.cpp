// Draft rows in the table: the limits every written row meets, load, select, insert, save,
// the change they record and the revisions they leave.
#include "orvel/compose/drafts.h"

#include "drafts_internal.h"
#include "orvel/base/expected.h"
#include "orvel/base/utf8.h"
#include "orvel/store/api_error.h"
#include "orvel/store/write_tx.h"
#include "sqlx.h"

#include <sqlite3.h>

#include <initializer_list>
#include <span>
#include <string>

namespace orvel::compose::drafts {

namespace {

constexpr std::string_view kColumns =
    "id, account_id, identity_id, conversation_id, reply_to_message_id, kind, subject, to_json, "
    "cc_json, bcc_json, doc_json, signature_id, quote_ref_message_id, attachments_json, origin, "
    "ai_meta_json, commitments_json, state, remote_state, local_rev, pushed_rev, "
    "remote_draft_id, remote_message_id, push_generation, push_inflight, track_days, "
    "untouched_by_user, updated_at, created_at, locked_rev, conflict_copy_of, facts_changed_at, "
    "active_job_id, remote_check, edited_at, frozen_json, creator, signature_cleared, "
    "remote_orphan";

template <class T>
ApiResult<std::string> json_text(const T& value) {
  auto text = contract::to_text(value);
  if (!text) return std::unexpected(db::encoding_failed());
  return std::move(*text);
}

SqlParam flag(bool value) { return std::int64_t{value ? 1 : 0}; }

// Room for the mirror's columns to grow and shrink in place: the slack a record starts with
// (a first push adds the Gmail mapping and the upload's hash) and the most it may hold. Both
// keep its serial type at two header bytes, so that it can give and take data bytes alone.
constexpr std::size_t kMirrorSlackStandard = 160;
constexpr std::size_t kMirrorSlackMax = 1024;

template <class Id>
SqlParam opt_id(const std::optional<Id>& id) {
  return id ? SqlParam(id->to_string()) : SqlParam(std::monostate{});
}

// The column values of a row, in column-list order (the 39 of insert); `doc` stands for
// the body's text.
ApiResult<std::vector<SqlParam>> column_values(const DraftRow& row, SqlParam doc) {
  ORVEL_TRY(auto to, json_text(row.to));
  ORVEL_TRY(auto cc, json_text(row.cc));
  ORVEL_TRY(auto bcc, json_text(row.bcc));
  ORVEL_TRY(auto attachments, json_text(row.attachments));
  ORVEL_TRY(auto ai_meta, json_text(row.ai_meta));
  ORVEL_TRY(auto commitments, json_text(row.commitments));
  SqlParam frozen;
  if (row.frozen) {
    ORVEL_TRY(auto text, json_text(*row.frozen));
    frozen = std::move(text);
  }
  auto opt_u = [](const auto& v) {
    return v ? SqlParam(static_cast<std::int64_t>(*v)) : SqlParam(std::monostate{});
  };
  return std::vector<SqlParam>{row.id.to_string(),
                               row.account_id,
                               store::sql_value(row.identity_id),
                               store::sql_value(row.conversation_id),
                               store::sql_value(row.reply_to_message_id),
                               std::string(kind_text(row.kind)),
                               row.subject,
                               std::move(to),
                               std::move(cc),
                               std::move(bcc),
                               std::move(doc),
                               store::sql_value(row.signature_id),
                               store::sql_value(row.quote_ref_message_id),
                               std::move(attachments),
                               std::string(origin_text(row.origin)),
                               std::move(ai_meta),
                               std::move(commitments),
                               std::string(state_text(row.state)),
                               std::string(remote_state_text(row.remote_state)),
                               std::int64_t{row.local_rev},
                               std::int64_t{row.pushed_rev},
                               store::sql_value(row.remote_draft_id),
                               store::sql_value(row.remote_message_id),
                               row.push_generation,
                               flag(row.push_inflight),
                               opt_u(row.track_days),
                               flag(row.untouched_by_user),
                               row.updated_at,
                               row.created_at,
                               opt_u(row.locked_rev),
                               opt_id(row.conflict_copy_of),
                               store::sql_value(row.facts_changed_at),
                               opt_id(row.active_job_id),
                               flag(row.remote_check),
                               store::sql_value(row.edited_at),
                               std::move(frozen),
                               store::sql_value(row.creator),
                               flag(row.signature_cleared),
                               flag(row.remote_orphan)};
}

}  // namespace

ApiError invalid(std::string message, std::string field, std::string reason) {
  using contract::error::ErrorDetails;
  using contract::error::FieldError;
  return ApiError(ErrorCode::kValidationFailed, std::move(message), false,
                  ErrorDetails{contract::error::details::Fields{
                      {FieldError{std::move(field), std::move(reason)}}}});
}

namespace {

// The first limit, checked before the body is encoded.
ApiResult<void> check_recipient_count(const DraftRow& row) {
  if (row.to.size() + row.cc.size() + row.bcc.size() > kMaxRecipients) {
    return std::unexpected(invalid("too many recipients", "to", "too_many"));
  }
  return {};
}

ApiResult<void> check_limits_with(const DraftRow& row, std::string_view body) {
  ORVEL_TRY_VOID(check_recipient_count(row));
  if (body.size() > kMaxBodyBytes) {
    return std::unexpected(invalid("draft body too large", "body", "too_large"));
  }
  if (base::utf8_char_count(row.subject) > kMaxSubjectChars) {
    return std::unexpected(invalid("subject too long", "subject", "too_long"));
  }
  return {};
}

}  // namespace

namespace {

// The slack that keeps the row's record size once a save's values replace its columns.
ApiResult<std::size_t> save_slack(const store::Connection& conn,
                                  const std::vector<SqlParam>& values, std::size_t doc_bytes);
// The same for the columns of an AI text write; none when the record's size cannot be kept.
ApiResult<std::optional<std::size_t>> ai_text_slack(const store::Connection& conn,
                                                    const std::vector<SqlParam>& values,
                                                    std::size_t doc_bytes);

// Runs `text` with `values` and the body's text bound at `at`, read where it lies (no copy of
// up to 2 MiB); answers the rows changed.
ApiResult<std::int64_t> run_with_body(const store::Connection& conn, std::string_view text,
                                      const std::vector<SqlParam>& values, int at,
                                      std::string_view doc) {
  ORVEL_TRY(auto st, sqlx::query(conn, text, values));
  if (auto bound = st.bind_in_place(at, doc); !bound) {
    return std::unexpected(db::sql(bound.error()));
  }
  if (auto done = st.run(); !done) return std::unexpected(db::sql(done.error()));
  return conn.changes();
}

}  // namespace

namespace detail {

ApiResult<std::string> doc_json(const DraftRow& row) { return contract::docv1::doc_text(row.doc); }

ApiResult<void> write_revision_with(store::WriteTx& tx, const DraftRow& row,
                                    std::string_view source, std::string_view doc) {
  ORVEL_TRY(auto headers, row.headers_json());
  std::vector<SqlParam> values{row.id.to_string(), std::int64_t{row.local_rev}, std::monostate{},
                               std::move(headers), std::string(source),         row.updated_at};
  if (row.local_rev > kRevisionsKept) {
    // The oldest snapshot becomes the new one where it lies, in its leaf: a delete and an
    // insert would free a leaf at one end of the table and fill another at the other. Its
    // body goes first: the engine scrubs the pages it frees, and the new body then fills
    // those same pages instead of writing fresh ones beside them. Any other snapshot now too
    // old goes after it; the rows are those of deleting the old ones and inserting the new.
    const auto floor = std::int64_t{row.local_rev - kRevisionsKept};
    ORVEL_TRY(auto oldest, sqlx::one_int(tx.conn(),
                                         "SELECT rowid FROM draft_revision WHERE draft_id=?1 "
                                         "AND rev<=?2 ORDER BY rev LIMIT 1",
                                         row.id.to_string(), floor));
    if (oldest) {
      ORVEL_TRY_VOID(
          sqlx::run(tx.conn(), "UPDATE draft_revision SET doc_json='' WHERE rowid=?1", *oldest));
      values.emplace_back(*oldest);
      ORVEL_TRY_VOID(run_with_body(tx.conn(),
                                   "UPDATE OR REPLACE draft_revision SET rev=?2, doc_json=?3, "
                                   "headers_json=?4, source=?5, created_at=?6 WHERE rowid=?7",
                                   values, 3, doc));
    }
    ORVEL_TRY_VOID(sqlx::change(tx.conn(),
                                "DELETE FROM draft_revision WHERE draft_id=?1 AND rev<=?2",
                                row.id.to_string(), floor));
    if (oldest) return {};
  }
  ORVEL_TRY_VOID(run_with_body(tx.conn(),
                               "INSERT OR REPLACE INTO draft_revision(draft_id, rev, doc_json, "
                               "headers_json, source, created_at)\nVALUES(?1,?2,?3,?4,?5,?6)",
                               values, 3, doc));
  return {};
}

ApiResult<void> save_with(store::WriteTx& tx, const DraftRow& row, std::string_view doc) {
  ORVEL_TRY_VOID(check_limits_with(row, doc));
  // The body is read from the caller's text where it lies: no copy of up to 2 MiB.
  ORVEL_TRY(auto values, column_values(row, std::monostate{}));
  // The update binds every column but account_id and created_at: drop them from the list.
  values.erase(values.begin() + 28);  // created_at
  values.erase(values.begin() + 1);   // account_id
  // A record of unchanged size is rewritten in place, only its changed pages written (an
  // edit near the end of a long body changes few); any other size writes the whole body
  // into new pages and scrubs the old ones. The slack takes up small differences.
  ORVEL_TRY(auto slack, save_slack(tx.conn(), values, doc.size()));
  values.emplace_back(static_cast<std::int64_t>(slack));
  static constexpr std::string_view kUpdate =
      "UPDATE draft SET identity_id=?2, conversation_id=?3, reply_to_message_id=?4, kind=?5, "
      "subject=?6, to_json=?7,cc_json=?8, bcc_json=?9, doc_json=?10, signature_id=?11, "
      "quote_ref_message_id=?12, attachments_json=?13,origin=?14, ai_meta_json=?15, "
      "commitments_json=?16, state=?17, remote_state=?18, local_rev=?19,pushed_rev=?20, "
      "remote_draft_id=?21, remote_message_id=?22, push_generation=?23, push_inflight=?24,"
      "track_days=?25, untouched_by_user=?26, updated_at=?27, locked_rev=?28, "
      "conflict_copy_of=?29,facts_changed_at=?30, active_job_id=?31, remote_check=?32, "
      "edited_at=?33, frozen_json=?34, creator=?35,signature_cleared=?36, remote_orphan=?37, "
      "mirror_slack=zeroblob(?38) WHERE id=?1";
  ORVEL_TRY_VOID(run_with_body(tx.conn(), kUpdate, values, 10, doc));
  touch(tx, row);
  return {};
}

ApiResult<AiTexts> ai_texts(const DraftRow& row) {
  ORVEL_TRY(auto doc, doc_json(row));
  ORVEL_TRY(auto ai_meta, json_text(row.ai_meta));
  ORVEL_TRY(auto commitments, json_text(row.commitments));
  return AiTexts{std::move(doc), std::move(ai_meta), std::move(commitments)};
}

ApiResult<void> save_ai_text_with(store::WriteTx& tx, const DraftRow& row, const AiTexts& texts) {
  const std::string_view doc = texts.doc;
  ORVEL_TRY_VOID(check_limits_with(row, doc));
  std::vector<SqlParam> values{row.id.to_string(),
                               std::monostate{},  // the body, bound where it lies
                               texts.ai_meta,
                               texts.commitments,
                               std::string(remote_state_text(row.remote_state)),
                               std::int64_t{row.local_rev},
                               store::sql_value(row.facts_changed_at),
                               row.updated_at};
  ORVEL_TRY(auto slack, ai_text_slack(tx.conn(), values, doc.size()));
  if (!slack) {
    // A record of another size is written whole into new pages before the engine frees the
    // old ones: emptied first, its freed pages take the new text instead.
    ORVEL_TRY_VOID(sqlx::run(tx.conn(),
                             "UPDATE draft SET doc_json='', ai_meta_json=NULL WHERE id=?1",
                             row.id.to_string()));
  }
  // The text grows with each checkpoint: a record that cannot keep its size takes the most
  // slack, so that the next ones fit in place.
  values.emplace_back(static_cast<std::int64_t>(slack.value_or(kMirrorSlackMax)));
  static constexpr std::string_view kUpdate =
      "UPDATE draft SET doc_json=?2, ai_meta_json=?3, commitments_json=?4, remote_state=?5, "
      "local_rev=?6, facts_changed_at=?7, updated_at=?8, mirror_slack=zeroblob(?9) WHERE id=?1";
  ORVEL_TRY_VOID(run_with_body(tx.conn(), kUpdate, values, 2, doc));
  touch(tx, row);
  return {};
}

ApiResult<std::vector<SqlParam>> written_values(const DraftRow& row) {
  ORVEL_TRY(auto doc, doc_json(row));
  return column_values(row, SqlParam(std::move(doc)));
}

ApiResult<bool> still_stored(const store::Connection& conn, const std::vector<SqlParam>& values) {
  // "id=?1 AND account_id IS ?2 AND ...": every column of the list, NULL equal to NULL.
  static const std::string read = [] {
    std::string text = "SELECT 1 FROM draft WHERE ";
    std::size_t at = 0;
    for (int n = 1;; ++n) {
      const auto end = kColumns.find(',', at);
      const auto name = kColumns.substr(at, end == std::string_view::npos ? end : end - at);
      text += n == 1 ? std::string(name) + "=?1"
                     : " AND " + std::string(name) + " IS ?" + std::to_string(n);
      if (end == std::string_view::npos) break;
      at = end + 2;
    }
    return text;
  }();
  return sqlx::exists(conn, read, values);
}

}  // namespace detail

ApiResult<void> check_limits(const DraftRow& row) {
  ORVEL_TRY_VOID(check_recipient_count(row));
  ORVEL_TRY(auto body, detail::doc_json(row));
  return check_limits_with(row, body);
}

ApiResult<std::optional<DraftRow>> load(const store::Connection& conn, const ids::DraftId& id) {
  ORVEL_TRY(auto rows, select(conn, "id=?1", {id.to_string()}));
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

ApiResult<std::optional<DraftRow>> load_without_body(const store::Connection& conn,
                                                     const ids::DraftId& id) {
  static constexpr std::string_view kLight =
      "SELECT id, account_id, identity_id, conversation_id, reply_to_message_id, kind, subject, "
      "to_json, cc_json, bcc_json, NULL, signature_id, quote_ref_message_id, attachments_json, "
      "origin, ai_meta_json, commitments_json, state, remote_state, local_rev, pushed_rev, "
      "remote_draft_id, remote_message_id, push_generation, push_inflight, track_days, "
      "untouched_by_user, updated_at, created_at, locked_rev, conflict_copy_of, "
      "facts_changed_at, active_job_id, remote_check, edited_at, frozen_json, creator, "
      "signature_cleared, remote_orphan FROM draft WHERE id=?1";
  auto row = [&]() -> std::expected<std::optional<DraftRow>, store::StoreError> {
    ORVEL_TRY(auto st, conn.prepare_cached(kLight));
    ORVEL_TRY_VOID(st.bind(1, id.to_string()));
    ORVEL_TRY(bool found, st.step());
    if (!found) return std::nullopt;
    return DraftRow::from_row(st);
  }();
  if (!row) return std::unexpected(db::sql(row.error()));
  return std::move(*row);
}

namespace {

// Where a value sits in an SQLite record: its serial type in the header, its data after.
struct RecordBytes {
  std::int64_t header = 0;
  std::int64_t data = 0;
  RecordBytes& operator+=(const RecordBytes& o) {
    header += o.header;
    data += o.data;
    return *this;
  }
  RecordBytes& operator-=(const RecordBytes& o) {
    header -= o.header;
    data -= o.data;
    return *this;
  }
};

std::int64_t varint_bytes(std::uint64_t v) {
  std::int64_t n = 1;
  while (v > 0x7f && n < 9) {
    v >>= 7;
    ++n;
  }
  return n;
}

RecordBytes int_bytes(std::int64_t v) {
  if (v == 0 || v == 1) return {1, 0};
  const auto fits = [v](int bits) {
    const std::int64_t limit = std::int64_t{1} << (bits - 1);
    return v >= -limit && v < limit;
  };
  for (int bytes : {1, 2, 3, 4, 6}) {
    if (fits(bytes * 8)) return {1, bytes};
  }
  return {1, 8};
}

RecordBytes text_bytes(std::size_t n) {
  return {varint_bytes(2 * n + 13), static_cast<std::int64_t>(n)};
}
RecordBytes blob_bytes(std::size_t n) {
  return {varint_bytes(2 * n + 12), static_cast<std::int64_t>(n)};
}

RecordBytes value_bytes(const SqlParam& v) {
  if (const auto* i = std::get_if<std::int64_t>(&v)) return int_bytes(*i);
  if (const auto* t = std::get_if<std::string>(&v)) return text_bytes(t->size());
  return {1, 0};  // NULL
}

// The slack that fills `room` (what the stored record holds beyond the new values, its old
// slack included) exactly, header and data; none when no slack does, or when no row is there.
std::optional<std::size_t> slack_filling(const std::optional<RecordBytes>& room) {
  if (!room) return std::nullopt;
  const auto [header, data] = *room;
  if (data < 0 || data > static_cast<std::int64_t>(kMirrorSlackMax)) return std::nullopt;
  const auto slack = static_cast<std::size_t>(data);
  if (blob_bytes(slack).header != header) return std::nullopt;
  return slack;
}

// A column a write replaces, with whether it holds text (read by its byte length, so a body
// is never loaded).
struct SavedColumn {
  std::string_view name;
  bool text;
};

// The read, for draft ?1, of the stored sizes of `columns` and then of each blob in `blobs`
// (as "IS NULL, length").
std::string sizes_read(std::span<const SavedColumn> columns,
                       std::initializer_list<std::string_view> blobs) {
  std::string text = "SELECT ";
  for (const auto& c : columns) {
    text += c.text ? "octet_length(" + std::string(c.name) + ")" : std::string(c.name);
    text += ", ";
  }
  for (const auto blob : blobs) {
    text += std::string(blob) + " IS NULL, length(" + std::string(blob) + "), ";
  }
  text.resize(text.size() - 2);
  return text + " FROM draft WHERE id=?1";
}

// What a stored blob read by sizes_read at column `at` takes in the record.
RecordBytes stored_blob(const store::Statement& st, int at) {
  return st.column_int64(at) != 0 ? RecordBytes{1, 0}
                                  : blob_bytes(static_cast<std::size_t>(st.column_int64(at + 1)));
}

// What the stored row read by sizes_read holds in `columns` beyond the values replacing them;
// `fresh(c)` is the size of column c's new value.
template <class Fresh>
RecordBytes room_beyond(const store::Statement& st, std::span<const SavedColumn> columns,
                        Fresh fresh) {
  RecordBytes left;
  for (int c = 0; c < static_cast<int>(columns.size()); ++c) {
    if (st.is_null(c)) {
      left += RecordBytes{1, 0};
    } else {
      const auto stored = st.column_int64(c);
      left += columns[static_cast<std::size_t>(c)].text
                  ? text_bytes(static_cast<std::size_t>(stored))
                  : int_bytes(stored);
    }
    left -= fresh(c);
  }
  return left;
}

// The mirror's columns in save_mirror's order.
constexpr SavedColumn kMirror[] = {
    {"remote_state", true},      {"pushed_rev", false},      {"remote_draft_id", true},
    {"remote_message_id", true}, {"push_generation", false}, {"push_inflight", false},
    {"remote_check", false},     {"edited_at", false},       {"remote_orphan", false}};

// The slack that keeps both the row's record header and its data at their stored sizes once
// `values` (and `remote_hash`) replace the mirror's columns: a header of another size moves
// the body, so every page of it would differ. The standard slack when none fits, or no row
// is there.
ApiResult<std::size_t> mirror_slack(const store::Connection& conn,
                                    const std::vector<SqlParam>& values,
                                    const std::optional<std::string_view>& remote_hash) {
  static const std::string read = sizes_read(kMirror, {"remote_hash", "mirror_slack"});
  constexpr int kCount = static_cast<int>(std::size(kMirror));
  auto room = [&]() -> std::expected<std::optional<RecordBytes>, store::StoreError> {
    ORVEL_TRY(auto st, conn.prepare_cached(read));
    ORVEL_TRY_VOID(st.bind(1, std::get<std::string>(values.front())));
    ORVEL_TRY(bool found, st.step());
    if (!found) return std::nullopt;
    RecordBytes left = room_beyond(
        st, kMirror, [&](int c) { return value_bytes(values[static_cast<std::size_t>(c) + 1]); });
    if (remote_hash) {
      left += stored_blob(st, kCount);
      left -= blob_bytes(remote_hash->size());
    }
    left += stored_blob(st, kCount + 2);
    return left;
  }();
  if (!room) return std::unexpected(db::sql(room.error()));
  return slack_filling(*room).value_or(kMirrorSlackStandard);
}

// The columns a save writes, in the order of its values from ?2.
constexpr SavedColumn kSaved[] = {{"identity_id", false},
                                  {"conversation_id", false},
                                  {"reply_to_message_id", false},
                                  {"kind", true},
                                  {"subject", true},
                                  {"to_json", true},
                                  {"cc_json", true},
                                  {"bcc_json", true},
                                  {"doc_json", true},
                                  {"signature_id", false},
                                  {"quote_ref_message_id", false},
                                  {"attachments_json", true},
                                  {"origin", true},
                                  {"ai_meta_json", true},
                                  {"commitments_json", true},
                                  {"state", true},
                                  {"remote_state", true},
                                  {"local_rev", false},
                                  {"pushed_rev", false},
                                  {"remote_draft_id", true},
                                  {"remote_message_id", true},
                                  {"push_generation", false},
                                  {"push_inflight", false},
                                  {"track_days", false},
                                  {"untouched_by_user", false},
                                  {"updated_at", false},
                                  {"locked_rev", false},
                                  {"conflict_copy_of", true},
                                  {"facts_changed_at", false},
                                  {"active_job_id", true},
                                  {"remote_check", false},
                                  {"edited_at", false},
                                  {"frozen_json", true},
                                  {"creator", true},
                                  {"signature_cleared", false},
                                  {"remote_orphan", false}};
constexpr std::size_t kSavedDoc = 8;  // doc_json, bound on its own

// The slack that keeps the record's size once `values` (from ?2, the body's place at
// `doc_at` holding a text of `doc_bytes`) replace `columns`; `read` is their sizes_read.
ApiResult<std::optional<std::size_t>> slack_keeping_size(
    const store::Connection& conn, std::span<const SavedColumn> columns, const std::string& read,
    std::size_t doc_at, const std::vector<SqlParam>& values, std::size_t doc_bytes) {
  const int count = static_cast<int>(columns.size());
  auto room = [&]() -> std::expected<std::optional<RecordBytes>, store::StoreError> {
    ORVEL_TRY(auto st, conn.prepare_cached(read));
    ORVEL_TRY_VOID(st.bind(1, std::get<std::string>(values.front())));
    ORVEL_TRY(bool found, st.step());
    if (!found) return std::nullopt;
    RecordBytes left = room_beyond(st, columns, [&](int c) {
      return static_cast<std::size_t>(c) == doc_at
                 ? text_bytes(doc_bytes)
                 : value_bytes(values[static_cast<std::size_t>(c) + 1]);
    });
    left += stored_blob(st, count);
    return left;
  }();
  if (!room) return std::unexpected(db::sql(room.error()));
  return slack_filling(*room);
}

ApiResult<std::size_t> save_slack(const store::Connection& conn,
                                  const std::vector<SqlParam>& values, std::size_t doc_bytes) {
  static const std::string read = sizes_read(kSaved, {"mirror_slack"});
  ORVEL_TRY(auto slack, slack_keeping_size(conn, kSaved, read, kSavedDoc, values, doc_bytes));
  return slack.value_or(kMirrorSlackStandard);
}

// The columns an AI text write changes, in the order of its values from ?2.
constexpr SavedColumn kAiText[] = {{"doc_json", true},         {"ai_meta_json", true},
                                   {"commitments_json", true}, {"remote_state", true},
                                   {"local_rev", false},       {"facts_changed_at", false},
                                   {"updated_at", false}};
constexpr std::size_t kAiTextDoc = 0;

ApiResult<std::optional<std::size_t>> ai_text_slack(const store::Connection& conn,
                                                    const std::vector<SqlParam>& values,
                                                    std::size_t doc_bytes) {
  static const std::string read = sizes_read(kAiText, {"mirror_slack"});
  return slack_keeping_size(conn, kAiText, read, kAiTextDoc, values, doc_bytes);
}

}  // namespace

ApiResult<void> save_mirror(store::WriteTx& tx, const DraftRow& row,
                            std::optional<std::string_view> remote_hash) {
  std::vector<SqlParam> values{row.id.to_string(),
                               std::string(remote_state_text(row.remote_state)),
                               std::int64_t{row.pushed_rev},
                               store::sql_value(row.remote_draft_id),
                               store::sql_value(row.remote_message_id),
                               row.push_generation,
                               flag(row.push_inflight),
                               flag(row.remote_check),
                               store::sql_value(row.edited_at),
                               flag(row.remote_orphan)};
  // A record of unchanged size is rewritten in place, page by changed page; any other size
  // writes the body's overflow pages again. The slack makes up the difference.
  ORVEL_TRY(auto slack, mirror_slack(tx.conn(), values, remote_hash));
  values.emplace_back(static_cast<std::int64_t>(slack));
  static constexpr std::string_view kUpdate =
      "UPDATE draft SET remote_state=?2, pushed_rev=?3, remote_draft_id=?4, "
      "remote_message_id=?5, push_generation=?6, push_inflight=?7, "
      "remote_check=?8, edited_at=?9, remote_orphan=?10, mirror_slack=zeroblob(?11) WHERE id=?1";
  static constexpr std::string_view kUpdateWithHash =
      "UPDATE draft SET remote_state=?2, pushed_rev=?3, remote_draft_id=?4, "
      "remote_message_id=?5, push_generation=?6, push_inflight=?7, "
      "remote_check=?8, edited_at=?9, remote_orphan=?10, mirror_slack=zeroblob(?11), "
      "remote_hash=CAST(?12 AS BLOB) WHERE id=?1";
  if (remote_hash) values.emplace_back(std::string(*remote_hash));
  ORVEL_TRY_VOID(sqlx::change(tx.conn(), remote_hash ? kUpdateWithHash : kUpdate, values));
  touch(tx, row);
  return {};
}

namespace {

// "SELECT <columns> FROM draft WHERE <condition>", each row made into a T by `make`.
template <class T, class Make>
ApiResult<std::vector<T>> select_draft_rows(const store::Connection& conn, std::string_view columns,
                                            std::string_view condition,
                                            const std::vector<SqlParam>& params, Make make) {
  std::string text = "SELECT ";
  text += columns;
  text += " FROM draft WHERE ";
  text += condition;
  auto rows = [&]() -> std::expected<std::vector<T>, store::StoreError> {
    ORVEL_TRY(auto st, conn.prepare_cached(text));
    // The engine binds NULL to a placeholder left without a value, so a condition short of
    // one would answer for NULL instead of failing; too many values it refuses itself.
    if (sqlite3_bind_parameter_count(st.handle()) != static_cast<int>(params.size())) {
      return std::unexpected(store::StoreError::sqlite({.engine = true,
                                                        .primary = SQLITE_RANGE,
                                                        .extended = SQLITE_RANGE,
                                                        .message = "parameter count mismatch"}));
    }
    ORVEL_TRY_VOID(sqlx::bind_all(st, params));
    std::vector<T> out;
    for (;;) {
      ORVEL_TRY(bool more, st.step());
      if (!more) break;
      out.push_back(make(st));
    }
    return out;
  }();
  if (!rows) return std::unexpected(db::sql(rows.error()));
  return std::move(*rows);
}

}  // namespace

ApiResult<std::vector<DraftRow>> select(const store::Connection& conn, std::string_view condition,
                                        const std::vector<SqlParam>& params) {
  return select_draft_rows<DraftRow>(conn, kColumns, condition, params, &DraftRow::from_row);
}

ApiResult<std::vector<DraftListItem>> list_items(const store::Connection& conn,
                                                 std::string_view condition,
                                                 const std::vector<SqlParam>& params) {
  detail::AddressMemo memo;
  return select_draft_rows<DraftListItem>(
      conn, DraftRow::kListColumns, condition, params, [&conn, &memo](const store::Statement& st) {
        return detail::summary_with(conn, DraftRow::list_row(st), memo);
      });
}

ApiResult<void> insert(store::WriteTx& tx, const DraftRow& row, std::string_view source) {
  ORVEL_TRY_VOID(check_recipient_count(row));
  ORVEL_TRY(auto doc, detail::doc_json(row));
  ORVEL_TRY_VOID(check_limits_with(row, doc));
  ORVEL_TRY(auto values, column_values(row, SqlParam(doc)));
  std::string text = "INSERT INTO draft(";
  text += kColumns;
  text += ", doc_version, mirror_slack) VALUES(";
  for (int i = 1; i <= 39; ++i) text += "?" + std::to_string(i) + ",";
  text += " 1, zeroblob(" + std::to_string(kMirrorSlackStandard) + "))";
  ORVEL_TRY_VOID(sqlx::change(tx.conn(), text, values));
  ORVEL_TRY_VOID(detail::write_revision_with(tx, row, source, doc));
  touch(tx, row);
  return {};
}

ApiResult<void> save(store::WriteTx& tx, const DraftRow& row) {
  ORVEL_TRY_VOID(check_recipient_count(row));
  ORVEL_TRY(auto doc, detail::doc_json(row));
  return detail::save_with(tx, row, doc);
}

void touch(store::WriteTx& tx, const DraftRow& row) {
  tx.changed_id(store::Topic::kDraft, row.id.to_string());
  tx.changed_account(row.account_id);
  if (row.conversation_id) tx.touch_conversation(*row.conversation_id);
}

ApiResult<void> write_revision(store::WriteTx& tx, const DraftRow& row, std::string_view source) {
  ORVEL_TRY(auto doc, detail::doc_json(row));
  return detail::write_revision_with(tx, row, source, doc);
}

ApiResult<void> discard_untouched_ai(store::WriteTx& tx) {
  using Sql = store::Sqlx<&db::sql>;
  const auto& conn = tx.conn();
  const std::string untouched(kUntouchedAiDraft);
  ORVEL_TRY_VOID(Sql::run(
      conn,
      "DELETE FROM draft_lease WHERE draft_id IN (SELECT id FROM draft WHERE " + untouched + ")"));
  return Sql::run(conn,
                  "UPDATE draft SET state = 'discarded', active_job_id = NULL, updated_at = ?1 "
                  "WHERE " +
                      untouched,
                  tx.now());
}

ApiResult<void> store_attachments_json(store::WriteTx& tx, std::string_view id,
                                       std::string_view json) {
  return store::Sqlx<&db::sql>::run(
      tx.conn(), "UPDATE draft SET attachments_json = ?2 WHERE id = ?1", id, json);
}

}  // namespace orvel::compose::drafts
