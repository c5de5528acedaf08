// Fetches a background step recorded for a later one: written in the same transaction as
// what called for them, dropped in the one that did them.
#include <algorithm>
#include <limits>

#include "orvel/base/expected.h"
#include "orvel/sync/sql_tx.h"
#include "sql_common.h"

namespace orvel::sync {

namespace {

// One statement over one recorded fetch: ?1 the account, ?2 the kind, ?3 the remote id.
Result<void> run_on_record(const store::Connection& conn, std::string_view sql, AccountId account,
                           PendingFetch kind, std::string_view remote_id) {
  // Preparing, binding and running each return early on failure, so the statement runs only with
  // all three values bound.
  ORVEL_TRY(auto st, prepare_cached(conn, sql));
  ORVEL_TRY_VOID(bind_all(st, account, to_text(kind), remote_id));
  return run(st);
}

}  // namespace

Result<void> SqlTx::record_pending_fetch(AccountId account, PendingFetch kind,
                                         std::string_view remote_id) {
  // A reader transaction is refused here, before any statement is prepared.
  ORVEL_TRY_VOID(require_write());
  // A conflicting row is left as it is and the call still succeeds, so a fetch recorded twice
  // keeps its old id and with it its place in pending_fetches.
  return run_on_record(conn(),
                       "INSERT INTO fetch_pending(account_id, kind, remote_id) VALUES(?1, ?2, ?3) "
                       "ON CONFLICT DO NOTHING",
                       account, kind, remote_id);
}

Result<std::vector<std::string>> SqlTx::pending_fetches(AccountId account, PendingFetch kind,
                                                        std::uint64_t limit) {
  // Ordering by id gives a limited call the lowest ids first. Reading removes nothing: the same
  // rows come back until drop_pending_fetch deletes them.
  ORVEL_TRY(auto st, prepare_cached(conn(),
                                    "SELECT remote_id FROM fetch_pending WHERE account_id = ?1 "
                                    "AND kind = ?2 ORDER BY id LIMIT ?3"));
  // SQLite reads a negative LIMIT as no limit. Without the clamp a limit of 2^64-1 would be cast
  // to -1; with it the bound value is 2^63-1. A limit of 0 gives an empty list.
  const auto bounded = static_cast<std::int64_t>(
      std::min<std::uint64_t>(limit, std::numeric_limits<std::int64_t>::max()));
  ORVEL_TRY_VOID(bind_all(st, account, to_text(kind), bounded));
  return collect_rows<std::string>(
      st, [](const store::Statement& row) -> std::string { return row.column_text(0); });
}

// Dropping a fetch that is not recorded matches no row and still succeeds, so a repeated drop is
// harmless.
Result<void> SqlTx::drop_pending_fetch(AccountId account, PendingFetch kind,
                                       std::string_view remote_id) {
  ORVEL_TRY_VOID(require_write());
  return run_on_record(
      conn(), "DELETE FROM fetch_pending WHERE account_id = ?1 AND kind = ?2 AND remote_id = ?3",
      account, kind, remote_id);
}

// Counts the account's rows of every kind together, while pending_fetches lists one kind.
Result<std::uint32_t> SqlTx::pending_fetch_count(AccountId account) {
  ORVEL_TRY(auto st,
            prepare_cached(conn(), "SELECT COUNT(*) FROM fetch_pending WHERE account_id = ?1"));
  ORVEL_TRY_VOID(bind_all(st, account));
  ORVEL_TRY(const bool row, step(st));
  if (!row) return 0u;
  // Saturates instead of wrapping: 5,000,000,000 rows would give 4,294,967,295, not 705,032,704.
  return static_cast<std::uint32_t>(
      std::min<std::int64_t>(st.column_int64(0), std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace orvel::sync
