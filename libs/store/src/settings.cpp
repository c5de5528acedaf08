/*
 * Reads and writes settings kept as JSON text, one row per scope and key, where a scope is
 * "global" or an account's own. A lookup tries the account's row, then the global one, then the
 * catalogue's default. Values are parsed on reading, and text that is not valid JSON is treated as
 * if the row were absent. Some readers pass database errors on, while others turn them into a
 * default or an empty result.
 */
#include "orvel/store/settings.h"

#include <nlohmann/json.hpp>

#include <unordered_map>

#include "orvel/base/expected.h"
#include "orvel/contract/settings.h"
#include "orvel/store/connection.h"

namespace orvel::store::settings {

namespace {

using nlohmann::json;

// The catalogue's default, parsed once per thread: hooks on the writer ask for unset keys
// with every message they see.
json fallback(const contract::settings::SettingDef* def) {
  // A key the catalogue does not know has JSON null as its default.
  if (def == nullptr) return json(nullptr);
  thread_local std::unordered_map<const contract::settings::SettingDef*, json> parsed;
  auto [at, added] = parsed.try_emplace(def);
  if (added) at->second = def->default_value();
  // Returns a copy, so a caller may change or move from its value without touching the cached one.
  // The cache is keyed by the definition's address, which must therefore stay valid and keep
  // meaning the same setting.
  return at->second;
}

std::expected<json, StoreError> lookup(const Connection& conn, std::string_view key,
                                       std::optional<std::int64_t> account_id, AccountRows rows) {
  const auto* def = contract::settings::find(key);
  // Under kPerAccountKeys an account's row counts only if the catalogue marks the key as per
  // account; for other keys, unknown ones included, it is passed over even if present. kAnyKey
  // lets it count for every key.
  const bool own_row_counts = rows == AccountRows::kAnyKey || (def != nullptr && def->account);
  if (account_id && own_row_counts) {
    ORVEL_TRY(auto own, read(conn, account_scope(*account_id), key));
    if (own) return std::move(*own);
  }
  ORVEL_TRY(auto global, read(conn, "global", key));
  if (global) return std::move(*global);
  return fallback(def);
}

}  // namespace

std::string account_scope(std::int64_t account_id) {
  // Account 7 gives "account:7". Rows are found by this exact text, so changing the format would
  // orphan those already stored.
  return "account:" + std::to_string(account_id);
}

std::expected<std::optional<std::string>, StoreError> stored_text(const Connection& conn,
                                                                  std::string_view scope,
                                                                  std::string_view key) {
  ORVEL_TRY(auto st,
            conn.prepare_cached("SELECT value_json FROM setting WHERE scope = ?1 AND key = ?2"));
  ORVEL_TRY_VOID(st.bind(1, scope));
  ORVEL_TRY_VOID(st.bind(2, key));
  ORVEL_TRY(bool row, st.step());
  // A missing row and an SQL NULL look the same to the caller.
  if (!row || st.is_null(0)) return std::nullopt;
  return st.column_text(0);
}

std::expected<std::optional<json>, StoreError> read(const Connection& conn, std::string_view scope,
                                                    std::string_view key) {
  ORVEL_TRY(auto text, stored_text(conn, scope, key));
  if (!text) return std::nullopt;
  // With exceptions off, bad text comes back as a discarded value. It is reported as unset, so
  // lookup moves on to the next scope instead of failing.
  auto parsed = json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

std::expected<json, StoreError> resolve(const Connection& conn, std::string_view key,
                                        std::optional<std::int64_t> account_id) {
  return lookup(conn, key, account_id, AccountRows::kPerAccountKeys);
}

// A failed read gives the same empty result as an unset key; callers that must tell them apart use
// read.
std::optional<json> stored(const Connection& conn, std::string_view scope, std::string_view key) {
  auto value = read(conn, scope, key);
  return value ? std::move(*value) : std::nullopt;
}

json value(const Connection& conn, std::string_view key, std::optional<std::int64_t> account_id,
           AccountRows rows) {
  auto in_force = lookup(conn, key, account_id, rows);
  if (in_force) return std::move(*in_force);
  // Reached only when the database read failed. The catalogue's default is used even if a global
  // row exists, since that row may be what could not be read.
  return fallback(contract::settings::find(key));
}

// Hands each row's scope, key and parsed value to `visit`, skipping rows whose text does not
// parse. kAll includes the global scope and promises no order; otherwise only the other scopes
// come, sorted by scope and key. The two string views are meant for the duration of the call, so a
// visitor copies what it keeps.
std::expected<void, StoreError> each_stored(
    const Connection& conn, StoredRows rows,
    const std::function<void(std::string_view, std::string_view, const json&)>& visit) {
  const std::string_view sql = rows == StoredRows::kAll
                                   ? "SELECT scope, key, value_json FROM setting"
                                   : "SELECT scope, key, value_json FROM setting "
                                     "WHERE scope != 'global' ORDER BY scope, key";
  ORVEL_TRY(auto st, conn.prepare(sql));
  for (;;) {
    ORVEL_TRY(bool row, st.step());
    if (!row) return {};
    auto value = json::parse(st.column_text(2), nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) continue;
    visit(st.column_text(0), st.column_text(1), value);
  }
}

std::expected<bool, StoreError> put(const Connection& conn, std::string_view scope,
                                    std::string_view key, std::string_view value_json,
                                    std::int64_t updated_at, Existing existing) {
  ORVEL_TRY(auto st, conn.prepare_cached(
                         existing == Existing::kReplace
                             ? "INSERT INTO setting(scope, key, value_json, updated_at) "
                               "VALUES(?1, ?2, ?3, ?4) ON CONFLICT(scope, key) DO UPDATE SET "
                               "value_json = excluded.value_json, updated_at = excluded.updated_at"
                             : "INSERT INTO setting(scope, key, value_json, updated_at) "
                               "VALUES(?1, ?2, ?3, ?4) ON CONFLICT(scope, key) DO NOTHING"));
  ORVEL_TRY_VOID(st.bind(1, scope));
  ORVEL_TRY_VOID(st.bind(2, key));
  ORVEL_TRY_VOID(st.bind(3, value_json));
  ORVEL_TRY_VOID(st.bind(4, updated_at));
  ORVEL_TRY_VOID(st.run());
  // True if a row was written. Replacing counts even when the new value equals the old, so false
  // comes from the other mode, when a row was already there. The count belongs to the latest write
  // on the connection, so nothing may be written between the run and this line.
  return conn.changes() > 0;
}

// Writes only if the value differs from the one in force in this scope: the stored text, or
// `fallback` when there is none. With no row and a fallback of true, putting true writes nothing
// and putting false adds a row; putting true after that updates the row and does not remove it.
// The comparison is on text, so 1 and 1.0 differ. An unchanged value keeps its updated_at, which
// is otherwise the current second in milliseconds.
std::expected<void, StoreError> put_changed(const Connection& conn, std::string_view scope,
                                            std::string_view key, std::string_view value_json,
                                            std::string_view fallback) {
  ORVEL_TRY(auto st, conn.prepare_cached(
                         "INSERT INTO setting(scope, key, value_json, updated_at) "
                         "SELECT ?1, ?2, ?3, CAST(strftime('%s', 'now') AS INTEGER) * 1000 "
                         "WHERE ?3 != (SELECT COALESCE((SELECT value_json FROM setting "
                         "WHERE scope = ?1 AND key = ?2), ?4)) "
                         "ON CONFLICT(scope, key) DO UPDATE SET value_json = excluded.value_json, "
                         "updated_at = excluded.updated_at"));
  ORVEL_TRY_VOID(st.bind(1, scope));
  ORVEL_TRY_VOID(st.bind(2, key));
  ORVEL_TRY_VOID(st.bind(3, value_json));
  ORVEL_TRY_VOID(st.bind(4, fallback));
  return st.run();
}

std::expected<void, StoreError> erase(const Connection& conn, std::string_view scope,
                                      std::optional<std::string_view> key) {
  // Without a key the whole scope is deleted. Deleting what is not there is no error.
  ORVEL_TRY(auto st, conn.prepare_cached(key ? "DELETE FROM setting WHERE scope = ?1 AND key = ?2"
                                             : "DELETE FROM setting WHERE scope = ?1"));
  ORVEL_TRY_VOID(st.bind(1, scope));
  // The statement for a whole scope has no second parameter, and SQLite rejects a bind to one that
  // does not exist.
  if (key) {
    ORVEL_TRY_VOID(st.bind(2, *key));
  }
  return st.run();
}

}  // namespace orvel::store::settings
