// What a clean resync into a new database takes from the file it set aside: every table the
// new schema has that still reads in the old file, row by row on the new store's writer.
// Each table is copied whole or not at all, so that one damaged page costs its table only.
#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "log_targets.h"
#include "orvel/base/expected.h"
#include "orvel/base/log.h"
#include "orvel/runtime/recovery.h"
#include "orvel/store/connection.h"
#include "orvel/store/db.h"

namespace orvel::runtime::recovery {
namespace {

namespace fs = std::filesystem;
using store::StoreError;

std::string sql_name(std::string_view name) {
  std::string out = "\"";
  for (const char c : name) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

std::expected<std::vector<std::string>, StoreError> texts(const store::Connection& conn,
                                                          std::string_view sql,
                                                          const std::string& arg = {}) {
  ORVEL_TRY(auto st, conn.prepare(sql));
  if (!arg.empty()) ORVEL_TRY_VOID(st.bind(1, store::SqlValue(arg)));
  std::vector<std::string> out;
  for (;;) {
    ORVEL_TRY(bool row, st.step());
    if (!row) break;
    out.push_back(st.column_text(0));
  }
  return out;
}

// The ordinary tables of the schema; the full-text and vector indexes' own tables are
// rebuilt by their owners, never copied.
std::expected<std::vector<std::string>, StoreError> tables_of(const store::Connection& conn) {
  return texts(conn,
               "SELECT name FROM pragma_table_list WHERE schema = 'main' AND type = 'table' AND "
               "name NOT LIKE 'sqlite\\_%' ESCAPE '\\' ORDER BY name");
}

// The tables that triggers fill from the rows inserted elsewhere (counts, names): copied, they
// would count every carried row twice, so the triggers build them again from those rows.
std::expected<std::vector<std::string>, StoreError> trigger_filled(const store::Connection& conn) {
  ORVEL_TRY(auto bodies, texts(conn, "SELECT sql FROM sqlite_schema WHERE type = 'trigger'"));
  static const std::regex kInsertInto(R"(INSERT\s+(?:OR\s+\w+\s+)?INTO\s+"?(\w+))",
                                      std::regex::icase);
  std::vector<std::string> out;
  for (const auto& body : bodies) {
    for (std::sregex_iterator it(body.begin(), body.end(), kInsertInto), end; it != end; ++it)
      out.push_back((*it)[1].str());
  }
  return out;
}

std::expected<std::vector<std::string>, StoreError> columns_of(const store::Connection& conn,
                                                               const std::string& table) {
  return texts(conn, "SELECT name FROM pragma_table_info(?1)", table);
}

struct Raw {
  sqlite3_stmt* st = nullptr;
  ~Raw() { sqlite3_finalize(st); }
};

// One table's rows, old to new: the new schema's own rows of `meta` (its version) win there,
// the old rows win everywhere else.
std::expected<void, StoreError> copy_table(const store::Connection& from,
                                           const store::Connection& to, const std::string& table,
                                           const std::vector<std::string>& columns) {
  std::string names;
  std::string slots;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    names += (i ? ", " : "") + sql_name(columns[i]);
    slots += (i ? ", ?" : "?") + std::to_string(i + 1);
  }
  const std::string select = "SELECT " + names + " FROM " + sql_name(table);
  const std::string insert =
      std::string(table == "meta" ? "INSERT OR IGNORE" : "INSERT OR REPLACE") + " INTO " +
      sql_name(table) + " (" + names + ") VALUES (" + slots + ")";
  Raw read;
  Raw write;
  if (int rc = sqlite3_prepare_v2(from.handle(), select.c_str(), -1, &read.st, nullptr))
    return std::unexpected(store::engine_error(from.handle(), rc));
  if (int rc = sqlite3_prepare_v2(to.handle(), insert.c_str(), -1, &write.st, nullptr))
    return std::unexpected(store::engine_error(to.handle(), rc));
  for (;;) {
    const int rc = sqlite3_step(read.st);
    if (rc == SQLITE_DONE) return {};
    if (rc != SQLITE_ROW) return std::unexpected(store::engine_error(from.handle(), rc));
    for (int i = 0; i < static_cast<int>(columns.size()); ++i)
      sqlite3_bind_value(write.st, i + 1, sqlite3_column_value(read.st, i));
    const int put = sqlite3_step(write.st);
    if (put != SQLITE_DONE) return std::unexpected(store::engine_error(to.handle(), put));
    sqlite3_reset(write.st);
    sqlite3_clear_bindings(write.st);
  }
}

using OpenOld = std::function<std::expected<store::Connection, StoreError>()>;

std::expected<Carried, StoreError> carry(const OpenOld& open_old, const store::Connection& to) {
  Carried carried;
  ORVEL_TRY(auto from, open_old());
  ORVEL_TRY(auto tables, tables_of(to));
  ORVEL_TRY(auto present, tables_of(from));
  ORVEL_TRY(auto filled, trigger_filled(to));
  ORVEL_TRY_VOID(to.exec("BEGIN IMMEDIATE"));
  for (const auto& table : tables) {
    if (std::find(present.begin(), present.end(), table) == present.end() ||
        std::find(filled.begin(), filled.end(), table) != filled.end())
      continue;
    auto theirs = columns_of(from, table);
    auto ours = columns_of(to, table);
    std::vector<std::string> shared;
    if (theirs && ours) {
      for (const auto& column : *ours)
        if (std::find(theirs->begin(), theirs->end(), column) != theirs->end())
          shared.push_back(column);
    }
    if (shared.empty()) {
      carried.skipped.push_back(table);
      continue;
    }
    ORVEL_TRY_VOID(to.exec("SAVEPOINT carry"));
    if (auto copied = copy_table(from, to, table, shared); !copied) {
      ORVEL_TRY_VOID(to.exec("ROLLBACK TO carry"));
      log::warn(log_target::kRecovery, "table left out of the new database",
                {{"table", table}, {"error", copied.error().display()}});
      carried.skipped.push_back(table);
      // A connection that met a damaged page fails every read after it: the next table
      // starts on a fresh one.
      ORVEL_TRY(auto fresh, open_old());
      from = std::move(fresh);
    } else {
      carried.tables.push_back(table);
    }
    ORVEL_TRY_VOID(to.exec("RELEASE carry"));
  }
  ORVEL_TRY_VOID(to.exec("COMMIT"));
  return carried;
}

}  // namespace

std::expected<Carried, StoreError> carry_over(const store::Db& db, const fs::path& from,
                                              const store::DbKey& key) {
  // Read-only: nothing is ever written into the file set aside.
  const OpenOld open_old = [&] {
    return store::open_connection(from, key, store::ConnectionRole::kReader);
  };
  return db.raw([&](store::Writer& writer) -> std::expected<Carried, StoreError> {
    const auto& conn = store::writer_connection(writer);
    // A row whose parent lay on a damaged page still comes; the references are the owners'.
    ORVEL_TRY_VOID(conn.exec("PRAGMA foreign_keys = OFF"));
    auto carried = carry(open_old, conn);
    if (!carried && conn.in_transaction()) (void)conn.exec("ROLLBACK");
    (void)conn.exec("PRAGMA foreign_keys = ON");
    return carried;
  });
}

std::string resynced_text(const ResyncAside& aside, const Carried& carried,
                          const std::optional<std::string>& not_cleared) {
  std::string text = std::string("orvel: the ") + (aside.damaged ? "damaged " : "") +
                     "database is kept untouched in " + aside.aside.string() +
                     "; a new one holds what still read of it";
  if (!carried.skipped.empty()) {
    text += " (left out:";
    for (std::size_t i = 0; i < carried.skipped.size(); ++i)
      text += (i ? ", " : " ") + carried.skipped[i];
    text += ")";
  }
  if (not_cleared) return text + ", but its mail was not cleared: " + *not_cleared;
  return text + ", and the mail syncs again from Gmail";
}

}  // namespace orvel::runtime::recovery
