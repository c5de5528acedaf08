// The sending side of a draft: the account's identities and address, and the From mailbox
// an identity gives.
#include "orvel/base/expected.h"
#include "orvel/compose/prefill.h"
#include "orvel/store/connection.h"

namespace orvel::compose::prefill {

namespace {

// Keeps SQL NULL apart from empty text: NULL gives nullopt, while an empty string comes back as a
// present but empty value.
std::optional<std::string> opt_text(const store::Statement& st, int column) {
  if (st.is_null(column)) return std::nullopt;
  return st.column_text(column);
}

}  // namespace

ApiResult<std::vector<IdentityRow>> identities(const store::Connection& conn,
                                               std::int64_t account) {
  // The lambda gives the ORVEL_TRY steps a StoreError return type, so a failure in prepare, bind
  // or step leaves the lambda and is turned into an ApiError at one place below.
  auto rows = [&]() -> std::expected<std::vector<IdentityRow>, store::StoreError> {
    ORVEL_TRY(auto st, conn.prepare_cached("SELECT id, address, name, is_default, verified FROM "
                                           "v_identity WHERE account_id=?1 ORDER BY id"));
    ORVEL_TRY_VOID(st.bind(1, account));
    std::vector<IdentityRow> out;
    for (;;) {
      ORVEL_TRY(bool more, st.step());
      if (!more) break;
      out.push_back({st.column_int64(0), st.column_text(1), opt_text(st, 2),
                     st.column_int64(3) != 0, st.column_int64(4) != 0});
    }
    return out;
  }();
  if (!rows) return std::unexpected(db::sql(rows.error()));
  return std::move(*rows);
}

ApiResult<AccountRow> account(const store::Connection& conn, std::int64_t account) {
  auto row = [&]() -> std::expected<std::optional<AccountRow>, store::StoreError> {
    ORVEL_TRY(auto st, conn.prepare_cached("SELECT address, sender_name, display_name, "
                                           "default_identity_id, can_write FROM v_account "
                                           "WHERE id=?1"));
    ORVEL_TRY_VOID(st.bind(1, account));
    ORVEL_TRY(bool found, st.step());
    // A missing row is not a store failure: it leaves the lambda as an empty optional and becomes
    // kNotFound below, apart from SQL errors.
    if (!found) return std::nullopt;
    AccountRow out;
    out.address = st.column_text(0);
    // sender_name wins whenever it is not NULL, even if it is empty; display_name is read only in
    // its absence, and two NULLs leave the account without a name.
    out.name = st.is_null(1) ? opt_text(st, 2) : opt_text(st, 1);
    if (!st.is_null(3)) out.default_identity_id = st.column_int64(3);
    out.can_write = st.column_int64(4) != 0;
    return out;
  }();
  if (!row) return std::unexpected(db::sql(row.error()));
  if (!*row) return std::unexpected(ApiError(ErrorCode::kNotFound, "account not found"));
  return std::move(**row);
}

// The account is loaded first, so an unknown account fails even when an identity is given. An
// identity id that is not in this account's list is no error: with identities 3 and 5, asking for
// 5 gives row 5's address, asking for 9 gives the account's own. An identity without a name
// borrows the account's.
ApiResult<Mailbox> from_mailbox(const store::Connection& conn, std::int64_t account_id,
                                std::optional<std::int64_t> identity) {
  ORVEL_TRY(auto acc, account(conn, account_id));
  if (identity) {
    ORVEL_TRY(auto list, identities(conn, account_id));
    for (const auto& row : list) {
      if (row.id == *identity) return Mailbox{row.address, row.name ? row.name : acc.name};
    }
  }
  return Mailbox{acc.address, acc.name};
}

ApiResult<std::string> from_address(const store::Connection& conn, std::int64_t account,
                                    std::optional<std::int64_t> identity) {
  ORVEL_TRY(auto mailbox, from_mailbox(conn, account, identity));
  return std::move(mailbox.address);
}

}  // namespace orvel::compose::prefill
