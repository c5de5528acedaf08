// Schema status, creation and migration. A file is only ever changed inside one
// transaction that either reaches the latest version or leaves it as it was.
#include "orvel/store/baseline.h"

#include "orvel/base/expected.h"

#include <sqlite3.h>

#include <algorithm>
#include <limits>
#include <map>

#include "orvel/base/log.h"
#include "orvel/store/connection.h"
#include "orvel/store/vector_index.h"
#include "schema_scripts.h"

namespace orvel::store::baseline {

namespace {
constexpr std::string_view kLogTarget = "orvel_store::baseline";
}  // namespace

namespace {

constexpr std::uint32_t kMaxVersion = std::numeric_limits<std::uint32_t>::max();
constexpr const char* kBaselineHeader =
    "-- 0010_baseline: the declarative schema as it stood at version 10. Never run: it is\n"
    "-- the first link of the chain and the reference a version-10 database matches.\n";

// An override replaces the text of the script with the same name. It cannot add one: an override
// whose name is not in scripts has no effect.
std::string join_with_overrides(std::span<const schema_scripts::Script> scripts,
                                std::span<const schema_scripts::Script> overrides) {
  std::vector<std::pair<std::string, std::string>> joined;
  for (auto [name, text] : scripts) {
    auto it = std::find_if(overrides.begin(), overrides.end(),
                           [&](const auto& o) { return o.first == name; });
    joined.emplace_back(std::string(name), std::string(it == overrides.end() ? text : it->second));
  }
  return join_scripts(joined);
}

// The error goes out through the parameter, and the 0 returned with it is no version, so the
// caller has to look at error first. A stored 0 or negative number is raised to 1, which
// status_with then finds older than the baseline.
std::uint32_t read_version(const Connection& conn, std::expected<void, StoreError>& error) {
  auto v = conn.query_int64("PRAGMA user_version");
  if (!v) {
    error = std::unexpected(v.error());
    return 0;
  }
  std::int64_t value = v->value_or(0);
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(value, 1, kMaxVersion));
}

void rollback_if_open(const Connection& conn) {
  // SQLite ends the transaction itself on some errors, and a ROLLBACK without one would fail, so
  // the state is asked first.
  if (conn.in_transaction()) (void)conn.exec("ROLLBACK");
}

int failure_class(const StoreError& error) {
  // 255 stands for a failure that did not come from the engine. The migration log gets this number
  // and not the engine's message.
  if (error.kind() != StoreErrorKind::kSqlite || !error.sqlite_error().engine) return 255;
  return error.sqlite_error().primary;
}

// Schema, meta rows and version number are written in one transaction, so a failure leaves the
// file without a half-made schema. The schema text has to create the meta table, as the inserts
// follow it. The Fresh returned tells what was found, not what the file is now.
std::expected<SchemaStatus, StoreError> create_fresh(const Connection& conn,
                                                     std::optional<std::string_view> device_id,
                                                     std::span<const Migration> migrations,
                                                     std::string_view schema) {
  auto fail = [&](StoreError e) -> std::expected<SchemaStatus, StoreError> {
    rollback_if_open(conn);
    return std::unexpected(std::move(e));
  };
  ORVEL_TRY_VOID(conn.exec("BEGIN IMMEDIATE"));
  if (auto r = conn.exec(schema); !r) return fail(r.error());
  auto insert_meta = [&](std::string_view key,
                         std::string_view value) -> std::expected<void, StoreError> {
    ORVEL_TRY(auto st, conn.prepare("INSERT INTO meta(key, value) VALUES(?1, ?2)"));
    if (auto b = st.bind(1, key); !b) return b;
    if (auto b = st.bind(2, value); !b) return b;
    return st.run();
  };
  if (auto r = insert_meta("schema_hash", kLineageHash); !r) return fail(r.error());
  if (auto r = insert_meta("rev", "0"); !r) return fail(r.error());
  // Without a device id the row is left out, not stored empty.
  if (device_id) {
    if (auto r = insert_meta("device_id", *device_id); !r) return fail(r.error());
  }
  if (auto r = conn.exec("PRAGMA user_version = " + std::to_string(latest_version(migrations))); !r)
    return fail(r.error());
  // A COMMIT that fails can leave the transaction open, so it goes through fail and its rollback
  // as well.
  if (auto r = conn.exec("COMMIT"); !r) return fail(r.error());
  return Fresh{};
}

// Runs the pending entries in one transaction with foreign keys off, then checks that
// they left no dangling reference.
std::expected<void, StoreError> migrate_steps(const Connection& conn,
                                              std::span<const Migration> migrations,
                                              const Behind& behind) {
  // Errors below return with the transaction still open; migrate rolls it back. Call this only
  // from there, with foreign keys already off.
  if (auto r = conn.exec("BEGIN IMMEDIATE"); !r) return r;
  // Entry 0 is the baseline at version 10, so entry i leads to version 10 + i. From 12 to 14 the
  // loop runs entries 3 and 4, the steps to 13 and 14.
  for (std::uint32_t entry = behind.from - 9; entry <= behind.to - 10; ++entry) {
    const Migration& m = migrations[entry];
    if (auto r = conn.exec(m.sql); !r) {
      log::error(kLogTarget, "migration failed",
                 {{"migration", m.name}, {"code", failure_class(r.error())}});
      return std::unexpected(StoreError::migration());
    }
  }
  // With enforcement off the steps can leave a row pointing at nothing without an error. This
  // check before the commit is what finds it.
  ORVEL_TRY(auto violations, conn.query_int64("SELECT count(*) FROM pragma_foreign_key_check"));
  if (violations.value_or(0) > 0) {
    log::error(kLogTarget, "migration left foreign key violations; rolled back",
               {{"violations", violations.value_or(0)}});
    return std::unexpected(StoreError::migration());
  }
  if (auto r = conn.exec("PRAGMA user_version = " + std::to_string(behind.to)); !r) return r;
  return conn.exec("COMMIT");
}

std::expected<SchemaStatus, StoreError> migrate(const Connection& conn,
                                                std::span<const Migration> migrations,
                                                const Behind& behind) {
  // The last entry to run has to exist: a chain of 5 entries ends at version 14, index 4. A target
  // below the baseline wraps to a huge unsigned number and is refused by the same test.
  if (behind.to - kBaselineVersion >= migrations.size() || behind.to < behind.from)
    return std::unexpected(StoreError::invalid("migration range outside the chain"));
  ORVEL_TRY(auto fk, conn.query_int64("PRAGMA foreign_keys"));
  bool fk_was_on = fk.value_or(0) != 0;
  ORVEL_TRY_VOID(conn.exec("PRAGMA foreign_keys = OFF;"));
  auto outcome = migrate_steps(conn, migrations, behind);
  rollback_if_open(conn);
  if (fk_was_on) (void)conn.exec("PRAGMA foreign_keys = ON;");
  // The outcome is looked at only now, so the connection has its foreign key setting back after a
  // failed migration too.
  ORVEL_TRY_VOID(outcome);
  log::info(kLogTarget, "database migrated", {{"from", behind.from}, {"to", behind.to}});
  return behind;
}

}  // namespace

std::string join_scripts(std::span<const std::pair<std::string, std::string>> scripts) {
  std::vector<std::pair<std::string, std::string>> sorted(scripts.begin(), scripts.end());
  // Scripts run in the order of their names, and the stable sort keeps equal names in the order
  // given.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [name, text] : sorted) {
    out += "-- >>> ";
    out += name;
    out += '\n';
    out += text;
    // The added line break keeps the next ">>>" header on its own line, where it cannot be glued
    // to the end of this script's last statement.
    if (!text.empty() && text.back() != '\n') out += '\n';
  }
  return out;
}

// The text is built once, at the first call, and the view stays valid for the rest of the program.
std::string_view declarative_schema() {
  static const std::string text = join_with_overrides(schema_scripts::declarative(), {});
  return text;
}

// The position in this list gives an entry its version, so a script left out or put in the middle
// renumbers each one after it. The first entry is today's schema with the overrides put over it.
const std::vector<Migration>& builtin_migrations() {
  static const std::vector<Migration> chain = [] {
    std::vector<Migration> out;
    out.push_back({"0010_baseline",
                   kBaselineHeader + join_with_overrides(schema_scripts::declarative(),
                                                         schema_scripts::baseline_overrides())});
    for (auto [name, text] : schema_scripts::migrations()) {
      // "0011_x.sql" becomes "0011_x"; a name without a dot stays whole.
      std::string_view stem = name.substr(0, name.rfind('.'));
      out.push_back({std::string(stem), std::string(text)});
    }
    return out;
  }();
  return chain;
}

std::uint32_t latest_version(std::span<const Migration> migrations) {
  // One entry gives version 10, five give 14. The sum is made in 64 bits and capped, so it cannot
  // wrap to a small version.
  std::uint64_t latest = 9 + static_cast<std::uint64_t>(migrations.size());
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(latest, kMaxVersion));
}

// Only reads, so backup::verify can use it on a read-only copy. The lineage hash is compared
// before the version, because a version number means something only within the same lineage.
std::expected<SchemaStatus, StoreError> status_with(const Connection& conn,
                                                    std::span<const Migration> migrations) {
  if (migrations.empty()) return std::unexpected(StoreError::invalid("empty migration chain"));
  ORVEL_TRY(auto has_meta,
            conn.query_int64(
                "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND name='meta')"));
  // The missing meta table alone makes a file Fresh, whatever other tables it holds.
  if (has_meta.value_or(0) == 0) return Fresh{};
  ORVEL_TRY(auto hash, conn.query_text("SELECT value FROM meta WHERE key='schema_hash'"));
  if (!hash) return Foreign{""};
  if (*hash != kLineageHash) return Foreign{*hash};
  std::expected<void, StoreError> error;
  std::uint32_t version = read_version(conn, error);
  ORVEL_TRY_VOID(error);
  if (version < kBaselineVersion) return TooOld{version, kBaselineVersion};
  std::uint32_t latest = latest_version(migrations);
  if (version < latest) return Behind{version, latest};
  if (version == latest) return Current{};
  return Ahead{version, latest};
}

// Refuses the Ahead, TooOld and Foreign states before anything is written. The status returned on
// success is the one found at the start, so Behind means that the migration has been done.
std::expected<SchemaStatus, StoreError> apply_with(const Connection& conn,
                                                   std::optional<std::string_view> device_id,
                                                   std::span<const Migration> migrations,
                                                   std::string_view schema) {
  auto status = status_with(conn, migrations);
  if (!status) return status;
  if (auto* ahead = std::get_if<Ahead>(&*status))
    return std::unexpected(StoreError::schema_too_new(ahead->db, ahead->app));
  if (auto* old = std::get_if<TooOld>(&*status)) {
    log::warn(kLogTarget, "database predates the squashed baseline; refused untouched",
              {{"db", old->db}, {"min", old->min}});
    return std::unexpected(StoreError::schema_too_old(old->db, old->min));
  }
  if (auto* foreign = std::get_if<Foreign>(&*status))
    return std::unexpected(StoreError::schema_mismatch(foreign->stored, std::string(kLineageHash)));
  if (std::holds_alternative<Current>(*status)) return status;
  if (std::holds_alternative<Fresh>(*status))
    return create_fresh(conn, device_id, migrations, schema);
  // Behind is the one state left after the tests above, so std::get cannot throw. A state added to
  // SchemaStatus needs its own branch before this line.
  return migrate(conn, migrations, std::get<Behind>(*status));
}

// ---- tables outside the declarative schema ----

std::expected<bool, StoreError> ensure_runtime_vec(const Connection& conn) {
  // False means that the vector extension is not there and no table was made; it is not an error.
  if (!vec_registration::available(conn)) return false;
  for (auto [name, text] : schema_scripts::runtime()) {
    if (name != "embedding_vec.sql") continue;
    ORVEL_TRY_VOID(conn.exec(text));
  }
  return true;
}

}  // namespace orvel::store::baseline

namespace orvel::store::runtime_tables {

namespace {
// The fixed order of the table scripts; the vector table has its own step.
constexpr std::string_view kOrder[] = {"llm_call_log.sql", "views_learning.sql",
                                       "assist_attempts.sql"};
}  // namespace

std::span<const std::pair<std::string_view, std::string_view>> scripts() {
  static const std::vector<std::pair<std::string_view, std::string_view>> ordered = [] {
    std::vector<std::pair<std::string_view, std::string_view>> out;
    auto all = schema_scripts::runtime();
    // The names in kOrder come first, in that order and not in the order of the script list. A
    // name without a script is passed over.
    for (auto wanted : kOrder)
      for (auto entry : all)
        if (entry.first == wanted) out.push_back(entry);
    for (auto entry : all) {
      bool known = entry.first == "embedding_vec.sql" ||
                   std::find(std::begin(kOrder), std::end(kOrder), entry.first) != std::end(kOrder);
      // A script that kOrder does not name still runs, after the ordered ones. The vector script
      // is left to ensure_runtime_vec, as it needs the extension.
      if (!known) out.push_back(entry);
    }
    return out;
  }();
  return ordered;
}

// Stops at the first script that fails. No transaction is opened here, so unless the caller holds
// one, the scripts before it stay applied.
std::expected<void, StoreError> ensure(const Connection& conn) {
  for (auto [name, text] : scripts()) {
    if (auto r = conn.exec(text); !r) return r;
  }
  return {};
}

}  // namespace orvel::store::runtime_tables
