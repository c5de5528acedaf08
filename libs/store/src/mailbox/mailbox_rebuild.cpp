// The mailbox writes of a clean resync's rebuild and of an import.
#include "orvel/base/expected.h"
#include "orvel/store/connection.h"
#include "orvel/store/mailbox.h"
#include "orvel/store/sql_value.h"

namespace orvel::store::mailbox {

// Answers the id of the account's conversation, making the row if needed. The id is read back by
// key because an ignored insert leaves last_insert_rowid at some earlier row. An answer of 0 means
// that no row was there even after the insert.
std::expected<std::int64_t, StoreError> ensure_conversation(const Connection& conn,
                                                            std::int64_t account,
                                                            std::string_view remote_id) {
  ORVEL_TRY_VOID(
      run_cached(conn, "INSERT OR IGNORE INTO conversation(account_id, remote_id) VALUES(?1, ?2)",
                 {account, std::string(remote_id)}));
  ORVEL_TRY(auto st,
            conn.prepare_cached("SELECT id FROM conversation WHERE account_id = ?1 AND remote_id "
                                "= ?2"));
  ORVEL_TRY_VOID(st.bind(1, account));
  ORVEL_TRY_VOID(st.bind(2, remote_id));
  ORVEL_TRY(const bool row, st.step());
  return row ? st.column_int64(0) : 0;
}

std::expected<std::int64_t, StoreError> delete_all_messages(const Connection& conn) {
  ORVEL_TRY_VOID(run_cached(conn, "DELETE FROM message", {}));
  // Counts the message rows deleted by the statement itself; rows removed by triggers or cascades
  // are not part of it.
  return conn.changes();
}

// Touches the conversations of all accounts, not just one.
std::expected<void, StoreError> clear_conversation_subjects(const Connection& conn) {
  return run_cached(conn, "UPDATE conversation SET subject_norm = NULL", {});
}

// A plain insert: a row that breaks a constraint is an error, not a lookup of the existing one.
// The rowid must be read before anything else is inserted on this connection.
std::expected<std::int64_t, StoreError> insert_participant(
    const Connection& conn, std::string_view kind, std::string_view value_norm,
    const std::optional<std::string>& domain,
    const std::optional<std::string>& registrable_domain) {
  ORVEL_TRY_VOID(run_cached(conn,
                            "INSERT INTO participant(kind, value_norm, domain, registrable_domain) "
                            "VALUES(?1, ?2, ?3, ?4)",
                            {std::string(kind), std::string(value_norm), sql_value(domain),
                             sql_value(registrable_domain)}));
  return conn.last_insert_rowid();
}

}  // namespace orvel::store::mailbox
