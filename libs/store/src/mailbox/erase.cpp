#include "orvel/store/erase.h"

#include <algorithm>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <sqlite3.h>

#include "orvel/base/expected.h"
#include "orvel/store/blob.h"
#include "orvel/store/connection.h"
#include "orvel/store/meta.h"
#include "orvel/store/write_tx.h"
#include "schema/owner_statements.h"
#include "schema_scripts.h"

namespace orvel::store::erase {

namespace {

// Conversations of other accounts whose cluster or logical copies the erase changes.
constexpr const char* kSharedConversations =
    "SELECT o.conversation_id FROM conv_index o WHERE o.account_id <> ?1 AND o.cluster_id IN "
    "(SELECT c.cluster_id FROM conv_index c WHERE c.account_id = ?1) "
    "UNION SELECT m2.conversation_id FROM message m2 WHERE m2.account_id <> ?1 AND "
    "m2.logical_id IN (SELECT m.logical_id FROM message m WHERE m.account_id = ?1 AND "
    "m.logical_id IS NOT NULL)";

// People the account dealt with: its messages' senders, and those the areas name (its sent
// counts, its trimmed mail).
constexpr const char* kOwnSenders =
    "SELECT from_participant FROM message WHERE account_id = ?1 AND from_participant IS NOT NULL";

// The account's raw copies, one row per reference (column b); the areas' references follow.
constexpr const char* kOwnReferences =
    "SELECT raw_blob_id AS b FROM message WHERE account_id = ?1 AND raw_blob_id IS NOT NULL";

// Participants that no row refers to any more. NOT IN over each column (NULLs left out)
// reads every referring table once instead of once per participant. The store's own
// references come first and last, the areas' (recipients, archives, contacts, policies)
// between them.
constexpr const char* kUnusedBySender =
    "DELETE FROM participant WHERE "
    "id NOT IN (SELECT from_participant FROM message WHERE from_participant IS NOT NULL) ";
constexpr const char* kUnusedByThreadRow =
    "AND id NOT IN (SELECT from_participant FROM conv_index WHERE from_participant IS NOT NULL)";

constexpr const char* kOrphanLogical =
    "DELETE FROM logical_message WHERE NOT EXISTS (SELECT 1 FROM message m WHERE m.logical_id "
    "= logical_message.id)";
// The counts an area's sweep may fill, by the name its script carries after its number.
constexpr std::pair<std::string_view, std::uint64_t EraseCounts::*> kSweepCounts[] = {
    {"digests", &EraseCounts::digests},
    {"knowledge_entities", &EraseCounts::knowledge_entities},
};

// Context groups no account uses, and none of the areas' rows (knowledge) either.
constexpr const char* kUnusedByAccounts =
    "DELETE FROM context_group WHERE "
    "NOT EXISTS (SELECT 1 FROM account a WHERE a.context_group_id = context_group.id) ";

// The delete of `table`'s unused rows: `own` (its first condition included) and every
// area's condition, with `last` after them.
std::string unused_rows(std::string_view table, std::string_view own, std::string_view last) {
  std::string sql(own);
  for (std::string_view condition : unused_conditions(table)) {
    sql += "AND ";
    sql += condition;
    sql += ' ';
  }
  sql += last;
  if (sql.ends_with(' ')) sql.pop_back();
  return sql;
}

template <class Each>
std::expected<void, StoreError> for_each_id(const Connection& conn, const char* sql,
                                            std::int64_t account, Each each) {
  ORVEL_TRY(auto st, conn.prepare(sql));
  ORVEL_TRY_VOID(st.bind(1, account));
  for (;;) {
    ORVEL_TRY(auto row, st.step());
    if (!row) return {};
    each(st.column_int64(0));
  }
}

// Runs a statement bound to the account; the number of rows it changed.
std::expected<std::uint64_t, StoreError> run_counted(const Connection& conn, const std::string& sql,
                                                     std::int64_t account) {
  ORVEL_TRY(auto st, conn.prepare(sql));
  ORVEL_TRY_VOID(st.bind(1, account));
  ORVEL_TRY_VOID(st.run());
  return static_cast<std::uint64_t>(conn.changes());
}

std::expected<std::uint64_t, StoreError> deleted(const Connection& conn, std::string_view sql) {
  ORVEL_TRY_VOID(conn.exec(sql));
  return static_cast<std::uint64_t>(conn.changes());
}

constexpr const char* kIdTables[] = {"message", "conversation", "attachment", "embedding_record"};

std::string floor_key(const char* table) { return std::string("id_floor.") + table; }

// Raises each table's floor to its largest id before the account's rows go.
std::expected<void, StoreError> keep_id_floors(const Connection& conn) {
  for (const char* table : kIdTables) {
    ORVEL_TRY(auto largest, conn.query_int64(std::string("SELECT MAX(id) FROM ") + table));
    if (!largest) continue;
    ORVEL_TRY_VOID(meta::raise(conn, floor_key(table), *largest));
  }
  return {};
}

// The people the account dealt with, each area's queries united with the store's own.
const std::string& senders_query() {
  static const std::string sql = [] {
    std::string out = kOwnSenders;
    for (std::string_view query : script_lines(schema_scripts::account_rows(), "senders")) {
      out += " UNION ";
      out += query;
    }
    return out;
  }();
  return sql;
}

// Lowers each referenced blob by the number of the account's references to it.
std::expected<void, StoreError> release_references(const Connection& conn, std::int64_t account) {
  std::vector<std::string_view> references{kOwnReferences};
  for (std::string_view query : script_lines(schema_scripts::account_rows(), "blob_references"))
    references.push_back(query);
  for (std::string_view refs : references) {
    std::string sql = "UPDATE blob SET refcount = MAX(0, refcount - (SELECT COUNT(*) FROM (";
    sql += refs;
    sql += ") r WHERE r.b = blob.id)) WHERE id IN (SELECT b FROM (";
    sql += refs;
    sql += "))";
    ORVEL_TRY_VOID(run_counted(conn, sql, account));
  }
  return {};
}

// Every single-column ON DELETE CASCADE edge of the schema: child table, child column,
// parent table, parent column (NULL: the parent's primary key).
constexpr const char* kCascadeEdges =
    "SELECT m.name, f.\"from\", f.\"table\", f.\"to\" FROM sqlite_master m, "
    "pragma_foreign_key_list(m.name) f WHERE m.type = 'table' AND f.on_delete = 'CASCADE' "
    "AND NOT EXISTS(SELECT 1 FROM pragma_foreign_key_list(m.name) g WHERE g.id = f.id AND "
    "g.seq > 0) ORDER BY m.name, f.id";

struct CascadeEdge {
  std::string child;
  std::string column;
  std::string parent_column;
};

using CascadeGraph = std::map<std::string, std::vector<CascadeEdge>, std::less<>>;

std::string sql_name(std::string_view name) {
  if (name == "rowid") return "rowid";
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::expected<CascadeGraph, StoreError> read_cascade_graph(const Connection& conn) {
  CascadeGraph graph;
  ORVEL_TRY(auto st, conn.prepare(kCascadeEdges));
  for (;;) {
    ORVEL_TRY(bool row, st.step());
    if (!row) break;
    CascadeEdge edge{
        .child = std::string(st.column_text(0)),
        .column = std::string(st.column_text(1)),
        .parent_column = st.is_null(3) ? std::string("rowid") : std::string(st.column_text(3))};
    graph[std::string(st.column_text(2))].push_back(std::move(edge));
  }
  return graph;
}

// The graph of the calling thread's last connection, kept while its schema stays: reading
// it costs as much as a small batch's deletes, and the writer thread asks for every batch.
struct KeptGraph {
  sqlite3* handle = nullptr;
  std::string file;
  std::int64_t schema_version = -1;
  CascadeGraph graph;
};

std::expected<const CascadeGraph*, StoreError> cascade_graph(const Connection& conn) {
  thread_local KeptGraph kept;
  ORVEL_TRY(auto st, conn.prepare_cached("PRAGMA schema_version"));
  ORVEL_TRY(bool row, st.step());
  const std::int64_t version = row ? st.column_int64(0) : -1;
  const char* name = sqlite3_db_filename(conn.handle(), "main");
  const std::string_view file = name != nullptr ? name : "";
  if (kept.handle != conn.handle() || kept.schema_version != version || kept.file != file) {
    ORVEL_TRY(kept.graph, read_cascade_graph(conn));
    kept.handle = conn.handle();
    kept.schema_version = version;
    kept.file = std::string(file);
  }
  return &kept.graph;
}

// Whether `table` holds no row.
std::expected<bool, StoreError> empty_table(const Connection& conn, const std::string& table) {
  ORVEL_TRY(auto st, conn.prepare_cached("SELECT 1 FROM " + sql_name(table) + " LIMIT 1"));
  ORVEL_TRY(bool row, st.step());
  return !row;
}

// Depth-first: a child's own dependents go before the child's rows, so no statement below
// leaves a cascade with work to do. `path` guards against cycles in the schema. An empty
// child is passed over with what hangs on it: its delete would still read every parent.
std::expected<std::uint64_t, StoreError> delete_below(
    const Connection& conn, const CascadeGraph& graph, const std::string& table,
    const std::string& where, const SqlValue& bound, std::vector<std::string>& path) {
  const auto found = graph.find(table);
  if (found == graph.end()) return 0;
  std::uint64_t deleted = 0;
  path.push_back(table);
  for (const auto& edge : found->second) {
    if (std::ranges::find(path, edge.child) != path.end()) continue;
    ORVEL_TRY(bool empty, empty_table(conn, edge.child));
    if (empty) continue;
    const std::string condition = sql_name(edge.column) + " IN (SELECT " +
                                  sql_name(edge.parent_column) + " FROM " + sql_name(table) +
                                  " WHERE " + where + ")";
    ORVEL_TRY(auto below, delete_below(conn, graph, edge.child, condition, bound, path));
    ORVEL_TRY(auto st,
              conn.prepare_cached("DELETE FROM " + sql_name(edge.child) + " WHERE " + condition));
    ORVEL_TRY_VOID(st.bind(1, bound));
    ORVEL_TRY_VOID(st.run());
    deleted += below + static_cast<std::uint64_t>(conn.changes());
  }
  path.pop_back();
  return deleted;
}

}  // namespace

std::expected<std::uint64_t, StoreError> delete_dependents(const Connection& conn,
                                                           std::string_view table,
                                                           std::string_view where,
                                                           const SqlValue& bound) {
  ORVEL_TRY(const CascadeGraph* graph, cascade_graph(conn));
  std::vector<std::string> path;
  return delete_below(conn, *graph, std::string(table), "(" + std::string(where) + ")", bound,
                      path);
}

std::expected<EraseCounts, StoreError> delete_account_rows(WriteTx& tx, std::int64_t account_id,
                                                           bool vectors) {
  const Connection& conn = tx.conn();
  ORVEL_TRY_VOID(for_each_id(conn, kSharedConversations, account_id,
                             [&](std::int64_t id) { tx.touch_conversation(id); }));
  ORVEL_TRY_VOID(for_each_id(conn, senders_query().c_str(), account_id,
                             [&](std::int64_t id) { tx.touch_sender(id); }));
  tx.changed_account(account_id);
  // References and index rows first: the cascade below deletes the rows that name them.
  ORVEL_TRY_VOID(release_references(conn, account_id));
  EraseCounts counts;
  ORVEL_TRY(auto fts_rows, owner_statement("message_fts", "erase_account"));
  ORVEL_TRY(counts.fts_rows, run_counted(conn, std::string(fts_rows), account_id));
  if (vectors) {
    ORVEL_TRY(counts.vectors,
              run_counted(conn,
                          "DELETE FROM embedding_vec WHERE rowid IN (SELECT id FROM "
                          "v_embedding_record WHERE account_id = ?1)",
                          account_id));
  }
  ORVEL_TRY_VOID(keep_id_floors(conn));
  // The cascade from the account row would run a program per deleted row and child table;
  // set-based deletes in the same transaction leave it nothing to do.
  ORVEL_TRY_VOID(delete_dependents(conn, "account", "id = ?1", account_id));
  ORVEL_TRY(counts.accounts, run_counted(conn, "DELETE FROM account WHERE id = ?1", account_id));
  return counts;
}

std::string id_floor_key(IdTable table) {
  return floor_key(kIdTables[static_cast<std::size_t>(table)]);
}

std::expected<std::int64_t, StoreError> next_row_id(const Connection& conn, IdTable table) {
  const char* name = kIdTables[static_cast<std::size_t>(table)];
  ORVEL_TRY(auto st, conn.prepare_cached(
                         std::string("SELECT MAX(COALESCE((SELECT MAX(id) FROM ") + name +
                         "), 0), COALESCE((SELECT CAST(value AS INTEGER) FROM meta WHERE key = '" +
                         floor_key(name) + "'), 0)) + 1"));
  ORVEL_TRY(bool row, st.step());
  if (!row) return std::unexpected(StoreError::query("no row id"));
  return st.column_int64(0);
}

std::expected<EraseCounts, StoreError> sweep(const Connection& conn) {
  EraseCounts counts;
  // The areas' sweeps before groups: a group whose last knowledge entity goes now goes in
  // the same sweep.
  ORVEL_TRY(counts.blobs, blob::sweep_unreferenced(conn));
  ORVEL_TRY(counts.logical_messages, deleted(conn, kOrphanLogical));
  static const std::string kOrphanParticipants =
      unused_rows("participant", kUnusedBySender, kUnusedByThreadRow);
  ORVEL_TRY(counts.participants, deleted(conn, kOrphanParticipants));
  for (const SweepPart& part : sweep_parts()) {
    // A script that names no count is a build mistake; failing keeps the erase undone.
    if (part.count == nullptr)
      return std::unexpected(
          StoreError::query("sweep script names no count: " + std::string(part.script)));
    ORVEL_TRY(counts.*part.count, deleted(conn, part.sql));
  }
  static const std::string kOrphanGroups = unused_rows("context_group", kUnusedByAccounts, "");
  ORVEL_TRY(counts.context_groups, deleted(conn, kOrphanGroups));
  return counts;
}

std::expected<EraseCounts, StoreError> sweep(WriteTx& tx) { return sweep(tx.conn()); }

std::vector<SweepPart> sweep_parts() {
  std::vector<SweepPart> parts;
  for (auto [script, sql] : schema_scripts::sweep()) {
    SweepPart part{.script = script, .sql = sql};
    for (auto [name, count] : kSweepCounts)
      if (name == script_subject(script)) part.count = count;
    parts.push_back(part);
  }
  return parts;
}

std::vector<std::string_view> unused_conditions(std::string_view table) {
  return script_lines(schema_scripts::unused(), table);
}

}  // namespace orvel::store::erase
