// Watches on the writer connection: temporary tables filled by temporary triggers record,
// within one write transaction, the first change of the two global settings the projection
// reads and every change of a suggestion's status; at the end of the transaction they
// become touched conversations. Also the expiry of suggestions that a conversation's new
// state made pointless.
#include <sqlite3.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

#include "orvel/base/expected.h"
#include "orvel/store/settings.h"
#include "projection/conv_index_internal.h"
#include "schema/owner_statements.h"

namespace orvel::store::projection {

namespace {

using orvel::store::detail::all_ints;
using orvel::store::detail::bound;
using orvel::store::detail::one_int;
using orvel::store::detail::opt_text;
using orvel::store::detail::run_cached;

// Shared by the four setting triggers; a key listed here also needs a branch in
// collect_setting_changes, or its record is dropped without effect. The triggers run BEFORE the
// write, while the old value is still readable, and their NOT EXISTS test keeps the first one: for
// A to B to C the table holds A. A key that had no row is recorded with a NULL old value. Updates
// have two triggers because changing a row's scope or key can take it out of a watched key or into
// one.
#define ORVEL_WATCHED_KEYS "('ai.myLanguages','ai.categorize')"
// The triggers read the value before each write themselves: trigger SQL cannot call the
// settings reader.
constexpr const char* kSettingWatchSql =
    "CREATE TEMP TABLE IF NOT EXISTS projection_setting_old(key TEXT PRIMARY KEY, old_json TEXT);"
    "CREATE TEMP TRIGGER IF NOT EXISTS projection_setting_ins BEFORE INSERT ON main.setting "
    "WHEN NEW.scope = 'global' AND NEW.key IN " ORVEL_WATCHED_KEYS
    " BEGIN INSERT INTO projection_setting_old(key, old_json) SELECT NEW.key, (SELECT value_json "
    "FROM setting WHERE scope = 'global' AND key = NEW.key) WHERE NOT EXISTS (SELECT 1 FROM "
    "projection_setting_old WHERE key = NEW.key); END;"
    "CREATE TEMP TRIGGER IF NOT EXISTS projection_setting_upd_old BEFORE UPDATE ON main.setting "
    "WHEN OLD.scope = 'global' AND OLD.key IN " ORVEL_WATCHED_KEYS
    " BEGIN INSERT INTO projection_setting_old(key, old_json) SELECT OLD.key, OLD.value_json "
    "WHERE NOT EXISTS (SELECT 1 FROM projection_setting_old WHERE key = OLD.key); END;"
    "CREATE TEMP TRIGGER IF NOT EXISTS projection_setting_upd_new BEFORE UPDATE ON main.setting "
    "WHEN NEW.scope = 'global' AND NEW.key IN " ORVEL_WATCHED_KEYS
    " BEGIN INSERT INTO projection_setting_old(key, old_json) SELECT NEW.key, (SELECT value_json "
    "FROM setting WHERE scope = 'global' AND key = NEW.key) WHERE NOT EXISTS (SELECT 1 FROM "
    "projection_setting_old WHERE key = NEW.key); END;"
    "CREATE TEMP TRIGGER IF NOT EXISTS projection_setting_del BEFORE DELETE ON main.setting "
    "WHEN OLD.scope = 'global' AND OLD.key IN " ORVEL_WATCHED_KEYS
    " BEGIN INSERT INTO projection_setting_old(key, old_json) SELECT OLD.key, OLD.value_json "
    "WHERE NOT EXISTS (SELECT 1 FROM projection_setting_old WHERE key = OLD.key); END;";
#undef ORVEL_WATCHED_KEYS

// The id is the primary key and repeats are ignored, so a suggestion whose status changes twice
// gives one row. IS NOT treats NULL as a value: a change to or from NULL counts, while writing the
// same status again does not.
constexpr const char* kSuggestionWatchSql =
    "CREATE TEMP TABLE IF NOT EXISTS projection_suggestion_changed(id INTEGER PRIMARY KEY, "
    "conversation_id INTEGER);"
    "CREATE TEMP TRIGGER IF NOT EXISTS projection_suggestion_ins AFTER INSERT ON main.suggestion "
    "BEGIN INSERT OR IGNORE INTO projection_suggestion_changed(id, conversation_id) VALUES "
    "(NEW.id, NEW.conversation_id); END;"
    "CREATE TEMP TRIGGER IF NOT EXISTS projection_suggestion_upd AFTER UPDATE OF status ON "
    "main.suggestion WHEN OLD.status IS NOT NEW.status BEGIN INSERT OR IGNORE INTO "
    "projection_suggestion_changed(id, conversation_id) VALUES (NEW.id, NEW.conversation_id); "
    "END;";

enum class Schema : std::uint8_t { kMain, kTemp };

// Asked three times in every write transaction: the engine's schema lookup answers without
// running a statement (a query of the temporary schema's catalogue scanned it each time).
std::expected<bool, StoreError> table_exists(const Connection& conn, Schema schema,
                                             const char* name) {
  // With a null column name SQLite only checks that the table exists, so no output pointer is
  // needed. It reports a missing table as SQLITE_ERROR, which is an answer here; other codes are
  // failures.
  const int rc =
      sqlite3_table_column_metadata(conn.handle(), schema == Schema::kMain ? "main" : "temp", name,
                                    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK) return true;
  if (rc == SQLITE_ERROR) return false;  // no such table
  return std::unexpected(engine_error(conn.handle(), rc));
}

void touch_all(WriteTx& tx, const std::vector<std::int64_t>& ids) {
  for (std::int64_t id : ids) tx.touch_conversation(id);
}

}  // namespace

// Creating a trigger on a missing table fails, so each watch is set up only where its main table
// exists. IF NOT EXISTS lets this run again on the same connection. Temporary objects belong to
// one connection, so writes made through another are not recorded.
std::expected<void, StoreError> create_watches(const Connection& conn) {
  ORVEL_TRY(bool settings, table_exists(conn, Schema::kMain, "setting"));
  if (settings) ORVEL_TRY_VOID(conn.exec(kSettingWatchSql));
  ORVEL_TRY(bool suggestions, table_exists(conn, Schema::kMain, "suggestion"));
  if (suggestions) ORVEL_TRY_VOID(conn.exec(kSuggestionWatchSql));
  return {};
}

// Compares the value from before the first recorded write with the one stored now, so it belongs
// after the last setting write of the transaction. A change from A to B and back to A touches
// nothing.
std::expected<void, StoreError> collect_setting_changes(WriteTx& tx) {
  const Connection& conn = tx.conn();
  ORVEL_TRY(bool watched, table_exists(conn, Schema::kTemp, "projection_setting_old"));
  if (!watched) return {};
  std::vector<std::pair<std::string, std::optional<std::string>>> rows;
  {
    ORVEL_TRY(auto st, conn.prepare_cached("SELECT key, old_json FROM projection_setting_old"));
    for (;;) {
      ORVEL_TRY(bool row, st.step());
      if (!row) break;
      rows.emplace_back(st.column_text(0), opt_text(st, 1));
    }
  }
  if (rows.empty()) return {};
  // A row left behind would pass for the old value in the next transaction, and the triggers' NOT
  // EXISTS test would keep the real one out.
  ORVEL_TRY_VOID(run_cached(conn, "DELETE FROM projection_setting_old"));
  for (const auto& [key, old_json] : rows) {
    ORVEL_TRY(auto new_json, store::settings::stored_text(conn, "global", key));
    if (key == "ai.categorize") {
      // The interpreted values are compared, not the JSON text, so a rewrite that reads the same
      // touches no conversation.
      if (detail::categorize_value(old_json) == detail::categorize_value(new_json)) continue;
      ORVEL_TRY(auto sorted, detail::ai_sorted_sql());
      ORVEL_TRY(auto ids, all_ints(conn, sorted, {}));
      touch_all(tx, ids);
    } else if (key == "ai.myLanguages") {
      auto before = detail::language_set(old_json), after = detail::language_set(new_json);
      nlohmann::json changed = nlohmann::json::array();
      // Only languages that were added or removed matter: going from {de, en} to {en, fr} leaves
      // de and fr, and messages in en keep their conversations untouched. The algorithm needs both
      // ranges sorted in the same order.
      std::set_symmetric_difference(before.begin(), before.end(), after.begin(), after.end(),
                                    std::back_inserter(changed));
      if (changed.empty()) continue;
      std::string list;
      // dump() throws on text that is not valid UTF-8; the exception is turned into a StoreError
      // here so that it does not leave a function that reports failure by its result.
      try {
        list = changed.dump();
      } catch (const std::exception& e) {
        return std::unexpected(StoreError::json(e.what()));
      }
      ORVEL_TRY(auto ids, all_ints(conn,
                                   "SELECT DISTINCT conversation_id FROM message WHERE deleted_at "
                                   "IS NULL AND is_outgoing = 0 AND lower(lang) IN (SELECT value "
                                   "FROM json_each(?1))",
                                   {std::string_view(list)}));
      touch_all(tx, ids);
    }
  }
  return {};
}

// Announces each recorded suggestion by id and touches its conversation. The rows are read to the
// end before the table is emptied, and the topic is marked only when there is at least one row.
std::expected<void, StoreError> collect_suggestion_changes(WriteTx& tx) {
  const Connection& conn = tx.conn();
  ORVEL_TRY(bool watched, table_exists(conn, Schema::kTemp, "projection_suggestion_changed"));
  if (!watched) return {};
  std::vector<std::pair<std::int64_t, std::optional<std::int64_t>>> rows;
  {
    ORVEL_TRY(auto st,
              conn.prepare_cached("SELECT id, conversation_id FROM projection_suggestion_changed"));
    for (;;) {
      ORVEL_TRY(bool row, st.step());
      if (!row) break;
      rows.emplace_back(st.column_int64(0), orvel::store::detail::opt_int(st, 1));
    }
  }
  if (rows.empty()) return {};
  ORVEL_TRY_VOID(run_cached(conn, "DELETE FROM projection_suggestion_changed"));
  tx.changed(Topic::kSuggestion);
  for (const auto& [id, conversation] : rows) {
    tx.changed_id(Topic::kSuggestion, std::to_string(id));
    // A suggestion may belong to no conversation; its id is still announced.
    if (conversation) tx.touch_conversation(*conversation);
  }
  return {};
}

// Discards the records without reporting them, so a later collect_suggestion_changes sees only
// status changes made after this call.
std::expected<void, StoreError> clear_suggestion_watch(const Connection& conn) {
  ORVEL_TRY(bool watched, table_exists(conn, Schema::kTemp, "projection_suggestion_changed"));
  if (!watched) return {};
  return run_cached(conn, "DELETE FROM projection_suggestion_changed");
}

std::expected<std::vector<std::int64_t>, StoreError> expire_stale_suggestions(
    const Connection& conn, std::int64_t conversation_id, std::int64_t now) {
  return detail::expire_stale_suggestions(conn, conversation_id, now);
}

// Touches the AI-sorted conversations of one account and returns how many there are. DISTINCT
// makes that a count of conversations, not of messages: three sorted messages in one conversation
// count as 1.
std::expected<std::int64_t, StoreError> touch_ai_sorted_for_account(WriteTx& tx,
                                                                    std::int64_t account_id) {
  const Connection& conn = tx.conn();
  static const OwnerQuery kOfAccount(
      "SELECT DISTINCT conversation_id FROM ({}) WHERE account_id = ?1",
      {{"classification", "ai_sorted"}});
  ORVEL_TRY(auto sorted, kOfAccount.text());
  ORVEL_TRY(auto ids, all_ints(conn, sorted, {account_id}));
  touch_all(tx, ids);
  return static_cast<std::int64_t>(ids.size());
}

namespace detail {

// Triage names the messages.
std::expected<std::string_view, StoreError> ai_sorted_sql() {
  // Built once and kept for the life of the program, so the view handed out does not depend on a
  // local object.
  static const OwnerQuery kAll("SELECT DISTINCT conversation_id FROM ({})",
                               {{"classification", "ai_sorted"}});
  return kAll.text();
}

}  // namespace detail

}  // namespace orvel::store::projection
