// Send-as identities and the provider's contacts of each account.
#include "orvel/base/expected.h"
#include "orvel/store/mailbox.h"
#include "orvel/sync/sql_tx.h"
#include "sql_common.h"

namespace orvel::sync {

// Columns are read by position, so the SELECT list and the initializer below must change together.
// The two flags are stored as integers, and any nonzero value reads as true.
Result<std::vector<IdentityRow>> SqlTx::identities(AccountId account) {
  ORVEL_TRY(auto st, prepare_cached(conn(),
                                    "SELECT id, account_id, address, name, reply_to, is_default, "
                                    "verified, remote_signature_html, fetched_at FROM identity "
                                    "WHERE account_id = ?1 ORDER BY id"));
  ORVEL_TRY_VOID(bind_all(st, account));
  return collect_rows<IdentityRow>(st, [](const store::Statement& row) -> IdentityRow {
    return {IdentityId(row.column_int64(0)),
            AccountId(row.column_int64(1)),
            row.column_text(2),
            opt_text(row, 3),
            opt_text(row, 4),
            row.column_int64(5) != 0,
            row.column_int64(6) != 0,
            opt_text(row, 7),
            opt_int(row, 8)};
  });
}

// An id of 0 means the caller knows no row yet: the row is inserted, or written over the one that
// already has this account and address. Any other id updates exactly that row. Both paths write
// every field except the account, which only the insert sets.
Result<IdentityId> SqlTx::put_identity(const IdentityRow& row) {
  ORVEL_TRY_VOID(require_write());
  // The UPDATE leaves account_id alone, so an identity never moves to another account here,
  // whatever row.account_id says. The upsert below relies on a unique (account_id, address) pair,
  // so changing the address to one that another identity of the account holds fails instead of
  // merging the two.
  if (row.id.value() != 0) {
    ORVEL_TRY(auto st, prepare(conn(),
                               "UPDATE identity SET address = ?2, name = ?3, reply_to = ?4, "
                               "is_default = ?5, verified = ?6, remote_signature_html = ?7, "
                               "fetched_at = ?8 WHERE id = ?1"));
    ORVEL_TRY_VOID(bind_all(st, row.id, row.address, row.name, row.reply_to, row.is_default,
                            row.verified, row.remote_signature_html, row.fetched_at));
    ORVEL_TRY_VOID(run(st));
    return row.id;
  }
  // RETURNING id gives the right id in both outcomes, the fresh row's or the existing one's.
  // Putting the same address twice with id 0 therefore returns the same id twice, and the second
  // call only refreshes the other fields.
  ORVEL_TRY(auto st,
            prepare(conn(),
                    "INSERT INTO identity(account_id, address, name, reply_to, is_default, "
                    "verified, remote_signature_html, fetched_at) "
                    "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) ON CONFLICT(account_id, address) DO "
                    "UPDATE SET name = excluded.name, reply_to = excluded.reply_to, "
                    "is_default = excluded.is_default, verified = excluded.verified, "
                    "remote_signature_html = excluded.remote_signature_html, "
                    "fetched_at = excluded.fetched_at RETURNING id"));
  ORVEL_TRY_VOID(bind_all(st, row.account_id, row.address, row.name, row.reply_to, row.is_default,
                          row.verified, row.remote_signature_html, row.fetched_at));
  ORVEL_TRY(bool returned, step(st));
  if (!returned) return std::unexpected(sql_error(store::StoreError::query("no identity id")));
  return IdentityId(st.column_int64(0));
}

Result<void> SqlTx::delete_identity(IdentityId id) {
  ORVEL_TRY_VOID(require_write());
  // The account column has no foreign key: clear it first so no default dangles.
  ORVEL_TRY_VOID(stored(store::mailbox::clear_default_identity(conn(), id.value())));
  ORVEL_TRY(auto st, prepare(conn(), "DELETE FROM identity WHERE id = ?1"));
  ORVEL_TRY_VOID(bind_all(st, id));
  return run(st);
}

// The WHERE on the upsert skips the write when source and payload both equal what is stored, so
// repeating an unchanged contact modifies no row. IS NOT is used because a plain <> against NULL
// yields NULL and would hide a change.
Result<void> SqlTx::put_remote_contact(AccountId account, std::string_view remote_id,
                                       std::string_view source, std::string_view payload_json) {
  ORVEL_TRY_VOID(require_write());
  ORVEL_TRY(auto st,
            prepare(conn(),
                    "INSERT INTO remote_contact(account_id, remote_id, source, payload_json) "
                    "VALUES(?1, ?2, ?3, ?4) ON CONFLICT(account_id, remote_id) DO UPDATE SET "
                    "source = excluded.source, payload_json = excluded.payload_json "
                    "WHERE payload_json IS NOT excluded.payload_json OR source IS NOT "
                    "excluded.source"));
  ORVEL_TRY_VOID(bind_all(st, account, remote_id, source, payload_json));
  return run(st);
}

Result<std::uint64_t> SqlTx::remote_contact_count(AccountId account) {
  ORVEL_TRY(auto st, prepare(conn(), "SELECT COUNT(*) FROM remote_contact WHERE account_id = ?1"));
  ORVEL_TRY_VOID(bind_all(st, account));
  ORVEL_TRY(bool row, step(st));
  return row ? static_cast<std::uint64_t>(st.column_int64(0)) : 0;
}

Result<void> SqlTx::delete_remote_contact(AccountId account, std::string_view remote_id) {
  ORVEL_TRY_VOID(require_write());
  ORVEL_TRY(auto st,
            prepare(conn(), "DELETE FROM remote_contact WHERE account_id = ?1 AND remote_id = ?2"));
  ORVEL_TRY_VOID(bind_all(st, account, remote_id));
  return run(st);
}

// Removes the account's contacts whose remote id is not in `keep` and returns how many rows went.
// With a, b and c stored and {b, d} kept, a and c are deleted and the result is 2; d is not
// created. An empty `keep` removes them all. The write check is reached only through
// delete_remote_contact, so a call with nothing to remove does not need a write transaction.
Result<std::uint64_t> SqlTx::retain_remote_contacts(AccountId account,
                                                    const std::set<std::string>& keep) {
  std::vector<std::string> gone;
  {
    // The ids are gathered first and the scan has ended before the first delete, so the table does
    // not change under the running SELECT.
    ORVEL_TRY(auto st,
              prepare_cached(conn(), "SELECT remote_id FROM remote_contact WHERE account_id = ?1"));
    ORVEL_TRY_VOID(bind_all(st, account));
    for (;;) {
      ORVEL_TRY(bool row, step(st));
      if (!row) break;
      auto remote_id = st.column_text(0);
      if (!keep.contains(remote_id)) gone.push_back(std::move(remote_id));
    }
  }
  std::uint64_t removed = 0;
  for (const auto& remote_id : gone) {
    ORVEL_TRY_VOID(delete_remote_contact(account, remote_id));
    // changes() speaks of the latest write on the connection, so it has to be read before the next
    // delete runs.
    removed += static_cast<std::uint64_t>(conn().changes());
  }
  return removed;
}

}  // namespace orvel::sync
