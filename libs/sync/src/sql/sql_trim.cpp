// Trim protection (what trimming an account must keep) and the account-wide release of
// inline-image claims.
#include <algorithm>
#include <array>

#include "orvel/base/expected.h"
#include "orvel/store/keeps.h"
#include "orvel/store/message_refs.h"
#include "orvel/store/sql_value.h"
#include "orvel/store/write_tx.h"
#include "orvel/sync/sql_tx.h"
#include "sql.h"
#include "sql_common.h"

namespace orvel::sync {

namespace {

struct IdColumn {
  std::string_view table;
  std::string_view column;
};

// Columns of other subsystems' tables that name a conversation a user or job still needs.
constexpr std::array<IdColumn, 8> kConversationColumns = {{
    {"conversation_state", "conversation_id"},
    {"research_note", "conversation_id"},
    {"assist_draft", "conversation_id"},
    {"draft", "conversation_id"},
    {"suggestion", "conversation_id"},
    {"knowledge_source", "conversation_id"},
    {"flow_run", "thread_id"},
    {"view_decision", "conversation_id"},
}};

constexpr std::string_view kAccountConversations =
    "SELECT m.conversation_id FROM v_message m JOIN v_message_label ml ON ml.message_id = m.id "
    "JOIN v_label l ON l.id = ml.label_id WHERE m.account_id = ?1 AND l.role = 'starred' "
    "UNION SELECT conversation_id FROM v_message "
    "WHERE account_id = ?1 AND deleted_at IS NULL AND internal_at >= ?2 "
    "UNION SELECT conversation_id FROM v_message WHERE account_id = ?1 AND raw_blob_id IS NOT NULL";

// The same limited to the conversations of a JSON id list (?3), each looked up through the
// conversation index (the unary plus keeps the planner off the account's indexes, which
// would walk all of the account's mail for each listed conversation).
constexpr std::string_view kListedConversations =
    "SELECT m.conversation_id FROM json_each(?3) c CROSS JOIN v_message m "
    "ON m.conversation_id = c.value JOIN v_message_label ml ON ml.message_id = m.id "
    "JOIN v_label l ON l.id = ml.label_id WHERE +m.account_id = ?1 AND l.role = 'starred' "
    "UNION SELECT m.conversation_id FROM json_each(?3) c CROSS JOIN v_message m "
    "ON m.conversation_id = c.value WHERE +m.account_id = ?1 AND (m.deleted_at IS NULL "
    "AND +m.internal_at >= ?2 OR m.raw_blob_id IS NOT NULL)";

Result<bool> table_exists(const store::Connection& conn, std::string_view table) {
  ORVEL_TRY(auto st, prepare(conn,
                             "SELECT EXISTS(SELECT 1 FROM sqlite_master "
                             "WHERE type = 'table' AND name = ?1)"));
  ORVEL_TRY_VOID(bind_all(st, table));
  ORVEL_TRY(bool row, step(st));
  return row && st.column_int64(0) != 0;
}

Result<void> add_ids(const store::Connection& conn, std::string_view sql,
                     std::vector<std::int64_t>& out) {
  ORVEL_TRY(auto st, prepare(conn, sql));
  ORVEL_TRY(auto ids, collect_ids(st));
  out.insert(out.end(), ids.begin(), ids.end());
  return {};
}

// Every column of `columns` (entries with a table and a column) whose table exists.
template <class Columns>
Result<void> add_columns(const store::Connection& conn, const Columns& columns,
                         std::vector<std::int64_t>& out) {
  for (const auto& c : columns) {
    const std::string_view table = c.table;
    const std::string_view column = c.column;
    ORVEL_TRY(bool exists, table_exists(conn, table));
    if (!exists) continue;
    std::string sql = "SELECT " + std::string(column) + " FROM " + std::string(table) + " WHERE " +
                      std::string(column) + " IS NOT NULL";
    ORVEL_TRY_VOID(add_ids(conn, sql, out));
  }
  return {};
}

std::set<std::int64_t> as_set(const std::vector<std::int64_t>& ids) {
  return std::set<std::int64_t>(ids.begin(), ids.end());
}

}  // namespace

Result<std::vector<std::int64_t>> collect_ids(store::Statement& st) {
  std::vector<std::int64_t> out;
  for (;;) {
    ORVEL_TRY(bool row, step(st));
    if (!row) return out;
    if (st.is_null(0)) {
      // A value that is no integer is a fault of the source, not an id to skip.
      return std::unexpected(sql_error(store::StoreError::query("id column is NULL")));
    }
    if (!st.is_integer(0)) {
      // Read as a number it would name a row by accident (a text reads as 0).
      return std::unexpected(sql_error(store::StoreError::query("id column is no integer")));
    }
    out.push_back(st.column_int64(0));
  }
}

namespace sql {

Result<TrimProtection> trim_protection(const store::Connection& conn, AccountId account,
                                       Ts cutoff) {
  return trim_protection(conn, account, cutoff, std::nullopt);
}

Result<TrimProtection> trim_protection(const store::Connection& conn, AccountId account, Ts cutoff,
                                       const std::optional<std::string>& listed) {
  std::vector<std::int64_t> conversations;
  std::vector<std::int64_t> messages;
  ORVEL_TRY_VOID(add_columns(conn, kConversationColumns, conversations));
  {
    ORVEL_TRY(auto st, prepare(conn, listed ? kListedConversations : kAccountConversations));
    if (listed) {
      ORVEL_TRY_VOID(bind_all(st, account, cutoff, *listed));
    } else {
      ORVEL_TRY_VOID(bind_all(st, account, cutoff));
    }
    ORVEL_TRY(auto ids, collect_ids(st));
    conversations.insert(conversations.end(), ids.begin(), ids.end());
  }
  ORVEL_TRY_VOID(add_columns(conn, store::kMessageRefs, messages));
  // What open drafts and the action journal name: their owners register the queries.
  for (std::string_view sql : store::keeps::queries(store::keeps::Of::kMessages)) {
    ORVEL_TRY_VOID(add_ids(conn, sql, messages));
  }
  for (std::string_view sql : store::keeps::queries(store::keeps::Of::kConversations)) {
    ORVEL_TRY_VOID(add_ids(conn, sql, conversations));
  }
  return TrimProtection{as_set(conversations), as_set(messages)};
}

Result<std::vector<ImageClaim>> image_claims_of_account(const store::Connection& conn,
                                                        AccountId account) {
  ORVEL_TRY(auto st, prepare(conn,
                             "SELECT b.image_blobs_json FROM message_body b JOIN v_message m "
                             "ON m.id = b.message_id WHERE m.account_id = ?1"));
  ORVEL_TRY_VOID(bind_all(st, account));
  std::vector<ImageClaim> out;
  for (;;) {
    ORVEL_TRY(bool row, step(st));
    if (!row) return out;
    auto claims = claims_from(st.column_text(0));
    out.insert(out.end(), claims.begin(), claims.end());
  }
}

Result<std::uint64_t> release_image_claims(store::WriteTx& tx, AccountId account) {
  ORVEL_TRY(auto claims, image_claims_of_account(tx.conn(), account));
  for (const auto& claim : claims) ORVEL_TRY_VOID(release_blob(tx, claim.blob));
  ORVEL_TRY(auto st, prepare(tx.conn(),
                             "UPDATE message_body SET image_blobs_json = '[]' "
                             "WHERE image_blobs_json <> '[]' AND message_id IN "
                             "(SELECT id FROM v_message WHERE account_id = ?1)"));
  ORVEL_TRY_VOID(bind_all(st, account));
  ORVEL_TRY_VOID(run(st));
  return claims.size();
}

}  // namespace sql

Result<TrimProtection> SqlTx::trim_protection(AccountId account, Ts recent_from) {
  return sql::trim_protection(conn(), account, recent_from);
}

Result<TrimProtection> SqlTx::trim_protection_of(AccountId account, Ts recent_from,
                                                 std::span<const std::int64_t> conversations) {
  return sql::trim_protection(conn(), account, recent_from, store::id_array(conversations));
}

}  // namespace orvel::sync
