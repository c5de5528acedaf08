/*
 * Reads and writes text values by key in the meta table, over the connection the caller passes.
 * Fixed statements go through prepare_cached, while those built around a caller's SQL fragment are
 * prepared for each call. No transaction is opened here, so calls that must hold together need one
 * from the caller.
 */
#include "orvel/store/meta.h"

#include <string>

#include "orvel/base/expected.h"
#include "orvel/store/connection.h"

namespace orvel::store::meta {

namespace {

// The count is asked of the connection, not of the statement, so it is read straight after the
// run, before another write can replace it.
std::expected<std::int64_t, StoreError> changed(const Connection& conn, std::string_view sql,
                                                std::string_view key) {
  ORVEL_TRY(auto st, conn.prepare_cached(sql));
  ORVEL_TRY_VOID(st.bind(1, key));
  ORVEL_TRY_VOID(st.run());
  return conn.changes();
}

std::expected<std::int64_t, StoreError> changed_by_query(const Connection& conn,
                                                         const std::string& sql,
                                                         const SqlValue& bound) {
  ORVEL_TRY(auto st, conn.prepare(sql));
  ORVEL_TRY_VOID(st.bind(1, bound));
  ORVEL_TRY_VOID(st.run());
  return conn.changes();
}

}  // namespace

std::expected<std::optional<std::string>, StoreError> get(const Connection& conn,
                                                          std::string_view key) {
  ORVEL_TRY(auto st, conn.prepare_cached("SELECT value FROM meta WHERE key = ?1"));
  ORVEL_TRY_VOID(st.bind(1, key));
  ORVEL_TRY(bool row, st.step());
  if (!row) return std::nullopt;
  return st.column_text(0);
}

std::expected<bool, StoreError> has(const Connection& conn, std::string_view key) {
  ORVEL_TRY(auto st, conn.prepare_cached("SELECT 1 FROM meta WHERE key = ?1"));
  ORVEL_TRY_VOID(st.bind(1, key));
  return st.step();
}

std::expected<void, StoreError> put(const Connection& conn, std::string_view key,
                                    std::string_view value) {
  ORVEL_TRY(auto st, conn.prepare_cached("INSERT OR REPLACE INTO meta(key, value) VALUES(?1, ?2)"));
  ORVEL_TRY_VOID(st.bind(1, key));
  ORVEL_TRY_VOID(st.bind(2, value));
  return st.run();
}

std::expected<void, StoreError> mark(const Connection& conn, std::string_view key) {
  ORVEL_TRY(auto st,
            conn.prepare_cached("INSERT OR REPLACE INTO meta(key, value) VALUES(?1, '1')"));
  ORVEL_TRY_VOID(st.bind(1, key));
  return st.run();
}

// Keeps the larger of the stored and the new number. They are compared as integers, since as text
// '9' would beat '10': with 9 stored, raising to 10 writes '10' and raising to 7 leaves '9'. A
// missing key takes the value as given, and stored text that is no number counts as 0.
std::expected<void, StoreError> raise(const Connection& conn, std::string_view key,
                                      std::int64_t value) {
  ORVEL_TRY(auto st,
            conn.prepare_cached("INSERT INTO meta(key, value) VALUES(?1, ?2) ON CONFLICT(key) DO "
                                "UPDATE SET value = CAST(MAX(CAST(value AS INTEGER), "
                                "CAST(excluded.value AS INTEGER)) AS TEXT)"));
  ORVEL_TRY_VOID(st.bind(1, key));
  ORVEL_TRY_VOID(st.bind(2, std::to_string(value)));
  return st.run();
}

std::expected<std::int64_t, StoreError> erase(const Connection& conn, std::string_view key) {
  return changed(conn, "DELETE FROM meta WHERE key = ?1", key);
}

std::expected<std::int64_t, StoreError> erase_prefix(const Connection& conn,
                                                     std::string_view prefix) {
  // An empty prefix would take the store's own rows (revision, schema stamp) with it.
  if (prefix.empty()) return 0;
  // With substr instead of LIKE, % and _ in a prefix stand for themselves: 'a_' takes 'a_1' but
  // not 'ab1'.
  return changed(conn, "DELETE FROM meta WHERE substr(key, 1, length(?1)) = ?1", prefix);
}

// The fragment becomes part of the SQL, so it must be the program's own text; a varying value goes
// in as ?1.
std::expected<std::int64_t, StoreError> erase_selected(const Connection& conn,
                                                       std::string_view keys,
                                                       const SqlValue& bound) {
  return changed_by_query(conn, "DELETE FROM meta WHERE key IN (" + std::string(keys) + ")", bound);
}

// The fragment must yield two columns, key then value. A row that replaces another counts once in
// the result.
std::expected<std::int64_t, StoreError> put_selected(const Connection& conn, std::string_view rows,
                                                     const SqlValue& bound) {
  return changed_by_query(conn, "INSERT OR REPLACE INTO meta(key, value) " + std::string(rows),
                          bound);
}

}  // namespace orvel::store::meta
