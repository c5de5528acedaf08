// The signature table: reads, the local save, delete, defaults and the last-use stamp.
#include "orvel/base/expected.h"
#include "orvel/base/unicode_space.h"
#include "orvel/base/utf8.h"
#include "orvel/compose/drafts.h"
#include "orvel/compose/signatures.h"
#include "orvel/store/write_tx.h"
#include "signatures_internal.h"
#include "sqlx.h"

namespace orvel::compose::signatures {

namespace {

// SignatureRow::from_row reads these by position, 0 for id to 7 for last_used_at, so a column
// added or moved here must be changed there too.
constexpr std::string_view kColumns =
    "id, account_id, identity_id, name, doc_json, source, is_default, last_used_at";

}  // namespace

SignatureRow SignatureRow::from_row(const store::Statement& st) {
  SignatureRow row;
  row.id = st.column_int64(0);
  if (!st.is_null(1)) row.account_id = st.column_int64(1);
  if (!st.is_null(2)) row.identity_id = st.column_int64(2);
  row.name = st.column_text(3);
  if (!st.is_null(4)) {
    // A document that does not parse leaves row.doc at its empty default instead of failing, so
    // one bad row does not stop a whole list from being read. Links are added on each read, which
    // covers text stored without them.
    if (auto doc = contract::from_text<DocV1>(st.column_text(4))) row.doc = autolink(*doc);
  }
  row.is_gmail = st.column_text(5) == "gmail";
  row.is_default = st.column_int64(6) != 0;
  if (!st.is_null(7)) row.last_used_at = st.column_int64(7);
  return row;
}

namespace {

// The tail is appended to the SQL as it stands, so it carries only the WHERE or ORDER BY text, and
// values go through params.
ApiResult<std::vector<SignatureRow>> read_rows(const store::Connection& conn, std::string_view tail,
                                               const std::vector<SqlParam>& params) {
  std::string text = "SELECT ";
  text += kColumns;
  text += " FROM signature ";
  text += tail;
  auto rows = [&]() -> std::expected<std::vector<SignatureRow>, store::StoreError> {
    ORVEL_TRY(auto st, conn.prepare_cached(text));
    ORVEL_TRY_VOID(sqlx::bind_all(st, params));
    std::vector<SignatureRow> out;
    for (;;) {
      ORVEL_TRY(bool more, st.step());
      if (!more) break;
      out.push_back(SignatureRow::from_row(st));
    }
    return out;
  }();
  if (!rows) return std::unexpected(db::sql(rows.error()));
  return std::move(*rows);
}

bool visible_to(const store::AccountFilter& visible, const std::optional<std::int64_t>& account) {
  // A signature without an account belongs to every mailbox, so no filter hides it.
  return !account || visible.allows(*account);
}

}  // namespace

namespace detail {

ApiResult<std::string> checked_name(std::string_view name) {
  auto trimmed = base::trim_unicode_space(name);
  // Counting comes after trimming, so a name of spaces alone has 0 characters and is refused. The
  // limit is in characters: 120 Cyrillic letters pass although they take 240 bytes.
  const auto chars = base::utf8_char_count(trimmed);
  if (chars == 0 || chars > kMaxNameChars) {
    return std::unexpected(
        ApiError(ErrorCode::kValidationFailed, "signature name must be 1\u2013120 characters"));
  }
  return std::string(trimmed);
}

ApiResult<std::string> checked_doc(const DocV1& body) {
  ORVEL_TRY(auto text, contract::docv1::doc_text(autolink(body)));
  // The size is that of the JSON after links are added, so a body close to the limit can go over
  // it through its links and markup alone.
  if (text.size() > kMaxDocBytes) {
    return std::unexpected(ApiError(ErrorCode::kValidationFailed, "signature too large"));
  }
  return text;
}

void record_change(store::WriteTx& tx, std::optional<std::int64_t> account) {
  tx.changed(store::Topic::kAccount);
  tx.changed_account(account.value_or(0));
}

ApiResult<SignatureRow> read_back(const store::Connection& conn, std::int64_t id) {
  // Reads the row again after the write, so the caller gets what the table holds, with the stored
  // default flag and the parsed document, and not an echo of its input.
  ORVEL_TRY(auto row, get(conn, id));
  if (!row) return std::unexpected(ApiError(ErrorCode::kInternal, "signature vanished"));
  return std::move(*row);
}

ApiResult<void> apply_default(const store::Connection& conn, std::int64_t id,
                              std::optional<bool> is_default, std::optional<std::int64_t> account,
                              std::optional<std::int64_t> identity) {
  // No value means the caller has no opinion, and the flag stays as it was; false is different and
  // switches it off.
  if (!is_default) return {};
  ORVEL_TRY_VOID(sqlx::change(conn, "UPDATE signature SET is_default=?2 WHERE id=?1", id,
                              std::int64_t{*is_default ? 1 : 0}));
  // Only setting a default touches other rows. Account and identity must be those stored in the
  // row, or the defaults of another scope would be cleared.
  if (*is_default) ORVEL_TRY_VOID(clear_other_defaults(conn, account, identity, id));
  return {};
}

}  // namespace detail

Signature to_signature(const SignatureRow& row, std::optional<GmailWrite> write) {
  return Signature{row.id,
                   row.name,
                   row.doc,
                   row.identity_id,
                   row.is_gmail ? SignatureSource::kGmail : SignatureSource::kLocal,
                   row.is_default,
                   write};
}

// Without an account, the rows of all accounts the filter allows are given.
ApiResult<std::vector<SignatureRow>> list(const store::Connection& conn,
                                          std::optional<std::int64_t> account,
                                          const store::AccountFilter& visible) {
  ORVEL_TRY(auto rows,
            read_rows(conn, "ORDER BY account_id IS NOT NULL, account_id, name, id", {}));
  std::vector<SignatureRow> out;
  for (auto& row : rows) {
    // Shared rows are always kept. A row with an account must match the requested one, if any, and
    // also pass the filter.
    const bool keep = !row.account_id || ((!account || *account == *row.account_id) &&
                                          visible.allows(*row.account_id));
    if (keep) out.push_back(std::move(row));
  }
  return out;
}

// Does not check who may see the row; callers that act for a user compare the account themselves,
// as upsert, remove and doc_for do.
ApiResult<std::optional<SignatureRow>> get(const store::Connection& conn, std::int64_t id) {
  ORVEL_TRY(auto rows, read_rows(conn, "WHERE id=?1", {id}));
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

ApiResult<SignatureRow> upsert(store::WriteTx& tx, const SignatureUpsertInput& input,
                               const store::AccountFilter& visible) {
  const auto& conn = tx.conn();
  ORVEL_TRY(auto name, detail::checked_name(input.name));
  ORVEL_TRY(auto doc, detail::checked_doc(input.body));
  // Both stay empty when the input names no identity, and the signature is then saved as one for
  // every mailbox, even if the row had an account before.
  std::optional<std::int64_t> account;
  std::optional<std::int64_t> identity;
  if (input.identity_id) {
    identity = input.identity_id->value();
    // The account is looked up from the identity and never taken from the input, so the two stored
    // columns cannot disagree. An unknown identity and one in a hidden account give the same
    // error.
    ORVEL_TRY(account,
              sqlx::one_int(conn, "SELECT account_id FROM v_identity WHERE id=?1", *identity));
    if (!account || !visible.allows(*account)) {
      return std::unexpected(ApiError(ErrorCode::kNotFound, "identity not found"));
    }
  }
  std::optional<std::int64_t> id;
  if (input.signature_id) {
    ORVEL_TRY(auto existing, get(conn, input.signature_id->value()));
    if (!existing || !visible_to(visible, existing->account_id)) {
      return std::unexpected(ApiError(ErrorCode::kNotFound, "signature not found"));
    }
    // A Gmail row follows Gmail; the user's edit becomes a local row beside it.
    if (!existing->is_gmail) id = existing->id;
  }
  if (id) {
    ORVEL_TRY_VOID(sqlx::change(conn,
                                "UPDATE signature SET account_id=?2, identity_id=?3, name=?4, "
                                "doc_json=?5, updated_at=?6 WHERE id=?1",
                                *id, account, identity, name, doc, tx.now()));
  } else {
    ORVEL_TRY_VOID(sqlx::change(conn,
                                "INSERT INTO signature(account_id, identity_id, name, doc_json, "
                                "source, updated_at) VALUES(?1,?2,?3,?4,'local',?5)",
                                account, identity, name, doc, tx.now()));
    // Must be read before anything else is inserted on this connection, since SQLite keeps only
    // the latest rowid.
    id = conn.last_insert_rowid();
  }
  ORVEL_TRY_VOID(detail::apply_default(conn, *id, input.is_default, account, identity));
  detail::record_change(tx, account);
  return detail::read_back(conn, *id);
}

ApiResult<void> remove(store::WriteTx& tx, std::int64_t id, const store::AccountFilter& visible) {
  // The row is read before the delete, both to check that it may be seen and because its account
  // is needed afterwards to record the change.
  ORVEL_TRY(auto row, get(tx.conn(), id));
  if (!row || !visible_to(visible, row->account_id)) {
    return std::unexpected(ApiError(ErrorCode::kNotFound, "signature not found"));
  }
  ORVEL_TRY_VOID(sqlx::change(tx.conn(), "DELETE FROM signature WHERE id=?1", id));
  detail::record_change(tx, row->account_id);
  return {};
}

ApiResult<DocV1> doc_for(const store::Connection& conn, std::int64_t id, std::int64_t account) {
  ORVEL_TRY(auto row, get(conn, id));
  // The same account rule as in usable, but here a mismatch is an error, since the caller asked
  // for this very signature.
  if (!row || (row->account_id && *row->account_id != account)) {
    return std::unexpected(ApiError(ErrorCode::kNotFound, "signature not found"));
  }
  return std::move(row->doc);
}

ApiResult<void> mark_used(store::WriteTx& tx, std::int64_t id, std::int64_t at) {
  // Writes the stamp alone: updated_at is not touched and no change is recorded, as using a
  // signature does not alter it.
  ORVEL_TRY_VOID(
      sqlx::change(tx.conn(), "UPDATE signature SET last_used_at=?2 WHERE id=?1", id, at));
  return {};
}

ApiResult<void> clear_other_defaults(const store::Connection& conn,
                                     std::optional<std::int64_t> account,
                                     std::optional<std::int64_t> identity, std::int64_t keep) {
  // IS compares NULL as equal, which the shared scope needs, as both its columns are NULL. The
  // scope is the exact pair: account 7 without an identity, keeping id 3, clears other rows of
  // account 7 without an identity but not the default of identity 12 in that account.
  ORVEL_TRY_VOID(sqlx::change(conn,
                              "UPDATE signature SET is_default=0 WHERE account_id IS ?1 AND "
                              "identity_id IS ?2 AND id<>?3",
                              account, identity, keep));
  return {};
}

}  // namespace orvel::compose::signatures
