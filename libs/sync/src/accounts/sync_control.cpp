// Sync control and the sync part of an account's erase, inside the caller's transaction.
#include "orvel/sync/sync_control.h"

#include <optional>
#include <string>
#include <vector>

#include "orvel/base/expected.h"
#include "orvel/base/log.h"
#include "orvel/store/connection.h"
#include "orvel/sync/ingest.h"
#include "orvel/sync/sql_tx.h"
#include "sql/sql.h"

namespace orvel::sync {
namespace {

constexpr std::string_view kControlTarget = "orvel_sync::control";
constexpr std::string_view kAccountCheckSql = "SELECT id FROM v_account WHERE id = ?1";
// Finds the conversations of other accounts that hold a copy of one of this account's messages,
// matched by logical id. With that copy's partner erased, those conversations need their rows
// brought up to date.
constexpr std::string_view kSharedConversationsSql =
    "SELECT DISTINCT m2.conversation_id FROM v_message m1 JOIN v_message m2 ON m2.logical_id = "
    "m1.logical_id\n                     WHERE m1.account_id = ?1 AND m1.logical_id IS NOT NULL "
    "AND m2.account_id <> ?1";
// The index rows are found through the account's messages, so this must run while v_message still
// lists them; afterwards the subquery would match nothing and the entries would stay behind.
constexpr std::string_view kEraseFtsSql =
    "DELETE FROM message_fts WHERE rowid IN (SELECT id FROM v_message WHERE account_id = ?1)";

ApiError erase_failed() { return ApiError(ErrorCode::kInternal, "sync erase failed"); }

// The SQLite code goes to the log only, and only when the error carries one from the engine. The
// caller gets the general erase error without details of the database.
ApiError statement_failed(const store::StoreError& error) {
  if (error.kind() == store::StoreErrorKind::kSqlite && error.sqlite_error().engine) {
    log::warn(kControlTarget, "sync erase statement failed",
              {{"code", error.sqlite_error().primary}});
  } else {
    log::warn(kControlTarget, "sync erase statement failed");
  }
  return erase_failed();
}

// Turns a SyncError result into an ApiError result, so the port methods can use ORVEL_TRY on calls
// into the sync layer. The void case is separate because it has no value to move out.
template <class T>
std::expected<T, ApiError> control_result(Result<T> result) {
  if (!result) return std::unexpected(control_error(result.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

// True when the query yields a row and false when it yields none. A database failure is a separate
// error, so it is never taken for a missing account.
std::expected<bool, store::StoreError> account_exists(store::WriteTx& tx, AccountId account) {
  auto stmt = tx.conn().prepare(kAccountCheckSql);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto bound = stmt->bind(1, account.value()); !bound) return std::unexpected(bound.error());
  return stmt->step();
}

}  // namespace

// Store and internal errors become kInternal with their own text; the remaining kinds go through
// the common mapping.
ApiError control_error(const SyncError& error) {
  if (error.is<SyncError::Store>() || error.is<SyncError::Internal>()) {
    return ApiError(ErrorCode::kInternal, std::string(error.text()));
  }
  return api_error_of(error);
}

// Safe to repeat: an account that is already read-only returns success before the write, the
// change notice and the log line.
std::expected<void, ApiError> SyncControlPort::mark_read_only(store::WriteTx& tx,
                                                              AccountId account) {
  // Wraps the caller's transaction and does not commit, so the change takes effect with the rest
  // of the caller's work.
  SqlTx sync_tx = SqlTx::writer(tx);
  ORVEL_TRY(auto row, control_result(sync_tx.account(account)));
  if (!row) return std::unexpected(ApiError(ErrorCode::kNotFound, "account not found"));
  if (!row->can_write) return {};
  row->can_write = false;
  ORVEL_TRY_VOID(control_result(sync_tx.put_account(*row)));
  // The account's id goes under its topic too, so the account's own view refreshes.
  sync_tx.changed(Topic::kAccount, account);
  log::info(kControlTarget, "account downgraded to read-only after a scope refusal",
            {{"account", account.value()}});
  return {};
}

// Marks one remote message as deleted. The stub step supplies the message row that the tombstone
// is then written to.
std::expected<void, ApiError> SyncControlPort::tombstone(store::WriteTx& tx, AccountId account,
                                                         std::string_view remote_id) {
  // The account is checked first, so an unknown one gives kNotFound before any row is written for
  // it.
  const auto exists = account_exists(tx, account);
  if (!exists) return std::unexpected(statement_failed(exists.error()));
  if (!*exists) return std::unexpected(ApiError(ErrorCode::kNotFound, "account not found"));
  SqlTx sync_tx = SqlTx::writer(tx);
  ORVEL_TRY(auto stub,
            control_result(ingest::ensure_stub(sync_tx, account, remote_id, std::nullopt)));
  ORVEL_TRY_VOID(control_result(ingest::tombstone(sync_tx, stub.row, std::nullopt, tx.now())));
  // The events are taken after both ingest steps and run in the same transaction, so a failing
  // hook also fails this call and the caller can drop the whole change.
  const std::vector<HookEvent> events = sync_tx.take_events();
  return hooks_.run(tx, events);
}

// Collects the shared conversations first and then clears the search index, both while the
// account's messages can still be queried. Ids are added to `refresh`; what the caller already put
// there stays.
std::expected<void, ApiError> erase_sync_rows(store::WriteTx& tx, AccountId account,
                                              std::set<std::int64_t>& refresh) {
  auto shared = tx.conn().prepare(kSharedConversationsSql);
  if (!shared) return std::unexpected(statement_failed(shared.error()));
  if (auto bound = shared->bind(1, account.value()); !bound) {
    return std::unexpected(statement_failed(bound.error()));
  }
  for (;;) {
    const auto row = shared->step();
    // A step has three outcomes: an error ends the call, false ends the loop, and true means a row
    // is ready to read.
    if (!row) return std::unexpected(statement_failed(row.error()));
    if (!*row) break;
    refresh.insert(shared->column_int64(0));
  }
  auto fts = tx.conn().prepare(kEraseFtsSql);
  if (!fts) return std::unexpected(erase_failed());
  // Only a failed step counts. A DELETE returns no rows, so the false inside a successful result
  // is the normal end and must not be tested as a failure.
  if (!fts->bind(1, account.value()) || !fts->step()) return std::unexpected(erase_failed());
  return {};
}

std::expected<std::uint64_t, ApiError> release_image_claims(store::WriteTx& tx, AccountId account) {
  return control_result(sql::release_image_claims(tx, account));
}

std::expected<void, ApiError> SyncErase::erase_account(store::WriteTx& tx, AccountId account) {
  // The shared conversations are touched so that the commit brings their rows up to date.
  std::set<std::int64_t> refresh;
  ORVEL_TRY_VOID(erase_sync_rows(tx, account, refresh));
  // The set has already removed duplicates, so a conversation sharing several messages with the
  // account is touched once.
  for (const std::int64_t conversation : refresh) tx.touch_conversation(conversation);
  return {};
}

}  // namespace orvel::sync
