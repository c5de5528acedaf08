// Accounts, context groups, sync cursors and the account lookups of the engine.
#include "orvel/sync/sql_tx.h"

#include "sql_common.h"

namespace orvel::sync {

// Answers with an error, not an empty vector, so a caller cannot take the result for a store
// without accounts.
Result<std::vector<AccountRow>> SqlTx::accounts() { return std::unexpected(not_implemented()); }

// The outer Result fails, which differs from a successful nullopt: the answer says nothing about
// whether the id exists.
Result<std::optional<AccountRow>> SqlTx::account(AccountId /*id*/) {
  return std::unexpected(not_implemented());
}

// Returns its error without calling require_write, so reader and writer transactions get the same
// answer. A write closure that passes the error on makes SqlStore::write_impl roll back its
// earlier writes too.
Result<void> SqlTx::put_account(const AccountRow& /*row*/) {
  return std::unexpected(not_implemented());
}

Result<void> SqlTx::delete_account(AccountId /*id*/) { return std::unexpected(not_implemented()); }

Result<std::vector<ContextGroupRow>> SqlTx::context_groups() {
  return std::unexpected(not_implemented());
}

Result<ContextGroupId> SqlTx::put_context_group(const ContextGroupRow& /*row*/) {
  return std::unexpected(not_implemented());
}

Result<void> SqlTx::delete_context_group(ContextGroupId /*id*/) {
  return std::unexpected(not_implemented());
}

Result<std::optional<CursorRow>> SqlTx::cursor(AccountId /*account*/) {
  return std::unexpected(not_implemented());
}

Result<void> SqlTx::put_cursor(const CursorRow& /*row*/) {
  return std::unexpected(not_implemented());
}

// The failure is separate from a count of 0, so it must not be read as an account with nothing
// pending.
Result<std::uint32_t> SqlTx::pending_intents(AccountId /*account*/) {
  return std::unexpected(not_implemented());
}

Result<void> SqlTx::record_gate_since(AccountId /*account*/, Ts /*at*/) {
  return std::unexpected(not_implemented());
}

Result<std::optional<std::int64_t>> SqlTx::remembered_hue(std::string_view /*address*/) {
  return std::unexpected(not_implemented());
}

Result<std::optional<Ts>> SqlTx::sent_archived_at(AccountId /*account*/,
                                                  std::string_view /*remote_id*/) {
  return std::unexpected(not_implemented());
}

}  // namespace orvel::sync
