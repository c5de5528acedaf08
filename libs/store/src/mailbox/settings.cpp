/*
 * Reads and writes rows of the setting table, each a JSON text under a scope and a key. A resolved
 * read tries the account's own row where that counts, then the "global" row, then the catalogue's
 * default. While a TxMemoScope is alive, reads on its connection and thread go through a
 * thread-local memo that holds both the text and its parsed form. SQLite's update hook closes that
 * memo at the first change to the table, and reads then go to the table again. The scope must be
 * opened and closed on the same thread.
 */
#include "orvel/store/settings.h"

#include <sqlite3.h>
#include <nlohmann/json.hpp>

#include <cstring>
#include <unordered_map>
#include <vector>

#include "mailbox/settings_memo.h"
#include "orvel/base/expected.h"
#include "orvel/contract/codec.h"
#include "orvel/contract/settings.h"
#include "orvel/core/time.h"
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
  // Answers a copy, so a caller may change it without spoiling the parsed default.
  return at->second;
}

std::expected<std::optional<std::string>, StoreError> read_text(const Connection& conn,
                                                                std::string_view scope,
                                                                std::string_view key) {
  ORVEL_TRY(auto st,
            conn.prepare_cached("SELECT value_json FROM setting WHERE scope = ?1 AND key = ?2"));
  ORVEL_TRY_VOID(st.bind(1, scope));
  ORVEL_TRY_VOID(st.bind(2, key));
  ORVEL_TRY(bool row, st.step());
  // A missing row and a NULL value both read as not set.
  if (!row || st.is_null(0)) return std::nullopt;
  return st.column_text(0);
}

// Text that is not valid JSON counts as not set, so the caller falls through to the next source. A
// stored `null` is valid and does count as a value.
std::optional<json> parsed(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  // The shared reader: a byte-order mark, a NUL or nesting past its budget is no JSON.
  auto value = contract::parse_json(*text);
  if (!value) return std::nullopt;
  return std::move(*value);
}

struct MemoEntry {
  std::string scope;
  std::string key;
  std::optional<std::string> text;
  // The outer optional tells whether parsing was tried, the inner one what it gave. Bad or missing
  // text is therefore parsed once and remembered as absent.
  std::optional<std::optional<json>> value;  // parsed on the first read that wants it
};

// The memo of the transaction the writer thread has open; closed outside one and from the
// first write to the setting table on.
struct TxMemo {
  sqlite3* db = nullptr;
  bool open = false;
  std::vector<MemoEntry> entries;
};

thread_local TxMemo t_memo;

// Called for every row the writer connection changes. A delete of every row is one of them:
// the watches' triggers on the table keep the engine from truncating it row-blind.
void on_row_change(void* memo, int /*op*/, const char* database, const char* table,
                   sqlite3_int64 /*rowid*/) {
  // A table of the same name in a temporary or attached database does not concern the memo.
  if (std::strcmp(table, "setting") != 0 || std::strcmp(database, "main") != 0) return;
  auto* m = static_cast<TxMemo*>(memo);
  // Closing matters as much as clearing: memo_for now answers null, so later reads are not
  // remembered until the next TxMemoScope opens.
  m->open = false;
  m->entries.clear();
}

// The handle is compared because the same thread may read through another connection, whose view
// of the table can differ.
TxMemo* memo_for(const Connection& conn) {
  return t_memo.open && t_memo.db == conn.handle() ? &t_memo : nullptr;
}

// The entry of (scope, key), read from the table when the memo does not hold it yet. A few
// dozen keys at most: a linear walk beats hashing the two texts.
std::expected<MemoEntry*, StoreError> remembered(TxMemo& memo, const Connection& conn,
                                                 std::string_view scope, std::string_view key) {
  for (MemoEntry& e : memo.entries) {
    if (e.key == key && e.scope == scope) return &e;
  }
  // An unset key is remembered too, with no text, so asking again costs no query. A failed read
  // adds no entry.
  ORVEL_TRY(auto text, read_text(conn, scope, key));
  memo.entries.push_back(MemoEntry{std::string(scope), std::string(key), std::move(text), {}});
  // The pointer holds until the next entry is added or the memo is cleared, as both can invalidate
  // the vector's elements. Callers copy what they need straight away.
  return &memo.entries.back();
}

// A read error ends the lookup here, whereas value() moves on to the next source.
std::expected<json, StoreError> lookup(const Connection& conn, std::string_view key,
                                       std::optional<std::int64_t> account_id, AccountRows rows) {
  const auto* def = contract::settings::find(key);
  // Without kAnyKey, an account's row counts only for keys the catalogue marks as per account.
  // With account 7 and a key not so marked, a row under "account:7" is passed over and the global
  // one answers.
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
  return "account:" + std::to_string(account_id);
}

std::expected<std::optional<std::string>, StoreError> stored_text(const Connection& conn,
                                                                  std::string_view scope,
                                                                  std::string_view key) {
  if (TxMemo* memo = memo_for(conn)) {
    ORVEL_TRY(MemoEntry * entry, remembered(*memo, conn, scope, key));
    return entry->text;
  }
  return read_text(conn, scope, key);
}

std::expected<std::optional<json>, StoreError> read(const Connection& conn, std::string_view scope,
                                                    std::string_view key) {
  if (TxMemo* memo = memo_for(conn)) {
    ORVEL_TRY(MemoEntry * entry, remembered(*memo, conn, scope, key));
    if (!entry->value) entry->value = parsed(entry->text);
    return *entry->value;
  }
  ORVEL_TRY(auto text, read_text(conn, scope, key));
  return parsed(text);
}

std::expected<json, StoreError> resolve(const Connection& conn, std::string_view key,
                                        std::optional<std::int64_t> account_id) {
  return lookup(conn, key, account_id, AccountRows::kPerAccountKeys);
}

// Folds a failed read into absent; use read() where the two must be told apart.
std::optional<json> stored(const Connection& conn, std::string_view scope, std::string_view key) {
  auto value = read(conn, scope, key);
  return value ? std::move(*value) : std::nullopt;
}

json value(const Connection& conn, std::string_view key, std::optional<std::int64_t> account_id,
           AccountRows rows) {
  // Each source that fails to read counts as absent on its own, so the next one answers.
  const auto* def = contract::settings::find(key);
  const bool own_row_counts = rows == AccountRows::kAnyKey || (def != nullptr && def->account);
  if (account_id && own_row_counts) {
    if (auto own = stored(conn, account_scope(*account_id), key)) return std::move(*own);
  }
  if (auto global = stored(conn, "global", key)) return std::move(*global);
  return fallback(def);
}

// An empty stored list gives the built-in presets unless keep_empty asks for it as it is. A value
// that is no array or does not decode gives them in either case.
std::vector<contract::settings::SnoozePreset> snooze_presets(const Connection& conn,
                                                             bool keep_empty) {
  const json stored = value(conn, "snooze.presets", std::nullopt);
  if (stored.is_array() && (keep_empty || !stored.empty())) {
    auto decoded = contract::from_value<std::vector<contract::settings::SnoozePreset>>(stored);
    if (decoded) return std::move(*decoded);
  }
  return core::time::default_presets();
}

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
    auto value = contract::parse_json(st.column_text(2));
    // One unreadable row is skipped and does not end the walk.
    if (!value) continue;
    // The two texts are only good for the length of the call; a visitor that keeps them has to
    // copy.
    visit(st.column_text(0), st.column_text(1), *value);
  }
}

// Answers whether a row was written. A replacement counts even when the value is the same; with
// the other mode a standing row stays untouched and the answer is false.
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
  return conn.changes() > 0;
}

// Writes only when the text differs from what is in force: the stored row, or `fallback` when
// there is none. With nothing stored and a fallback of 5, putting 5 writes nothing and putting 7
// adds a row; putting 5 after that updates the row and does not remove it. An unchanged value also
// leaves the memo open, since no row changes.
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

// Without a key, the whole scope goes.
std::expected<void, StoreError> erase(const Connection& conn, std::string_view scope,
                                      std::optional<std::string_view> key) {
  ORVEL_TRY(auto st, conn.prepare_cached(key ? "DELETE FROM setting WHERE scope = ?1 AND key = ?2"
                                             : "DELETE FROM setting WHERE scope = ?1"));
  ORVEL_TRY_VOID(st.bind(1, scope));
  // The statement without a key has no ?2, and binding one would be an error.
  if (key) {
    ORVEL_TRY_VOID(st.bind(2, *key));
  }
  return st.run();
}

namespace detail {

TxMemoScope::TxMemoScope(const Connection& conn) {
  t_memo.db = conn.handle();
  t_memo.open = true;
  t_memo.entries.clear();
  // SQLite holds one update hook per connection, so this replaces any set before. The hook gets
  // this thread's memo, which is why the scope must not move to another thread.
  sqlite3_update_hook(t_memo.db, on_row_change, &t_memo);
}

TxMemoScope::~TxMemoScope() {
  // The hook comes off while the handle is still known; the next line forgets it.
  sqlite3_update_hook(t_memo.db, nullptr, nullptr);
  t_memo.db = nullptr;
  t_memo.open = false;
  t_memo.entries.clear();
}

}  // namespace detail

}  // namespace orvel::store::settings
