// Shared pieces of the runtime tests: a temporary home folder that the process's
// environment points at (HOME, the XDG folders, no session bus, so keys go to the key
// folder), a thread pool for the runtime's tasks, and a builder over that home.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <asio/thread_pool.hpp>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "orvel/runtime/builder.h"
#include "orvel/store/connection.h"
#include "orvel/store/db.h"
#include "orvel/testing/temp_dir.h"

namespace orvel::runtime::testing {

inline void PrintTo(const StartError& error, std::ostream* os) { *os << error.display(); }

class TempHome {
 public:
  TempHome() {
    for (const char* name :
         {"HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME",
          "ORVEL_DATA_DIR", "ORVEL_E2E_PROFILE", "DBUS_SESSION_BUS_ADDRESS"}) {
      const char* value = std::getenv(name);
      saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
      ::unsetenv(name);
    }
    ::setenv("HOME", dir_.path().c_str(), 1);
  }
  ~TempHome() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  const std::filesystem::path& path() const { return dir_.path(); }
  std::filesystem::path key_dir() const { return dir_.path() / ".config" / "orvel" / "keys"; }

 private:
  orvel::testing::TempDir dir_;
  std::map<std::string, std::optional<std::string>> saved_;
};

// A store over `path` with a fixed key and the whole schema, without the vector extension.
inline store::Db open_store(const std::filesystem::path& path, std::uint8_t key_byte = 7) {
  std::array<std::uint8_t, store::DbKey::kSize> bytes{};
  bytes.fill(key_byte);
  store::DbOptions options(path, store::DbKey(bytes));
  options.vector = false;
  auto db = store::Db::open(std::move(options));
  EXPECT_TRUE(db.has_value()) << (db ? "" : db.error().display());
  return std::move(*db);
}

// Runs `sql` in one write job.
inline void exec_sql(const store::Db& db, std::string sql) {
  auto done = db.write([&](store::WriteTx& tx) { return tx.conn().exec(sql); });
  EXPECT_TRUE(done.has_value()) << sql << ": " << (done ? "" : done.error().display());
}

// An account row (and its context group) with the columns the runtime reads.
inline void add_account(const store::Db& db, std::int64_t id, std::string_view address,
                        std::string_view status, int can_write = 1) {
  const std::string n = std::to_string(id);
  exec_sql(db, "INSERT OR IGNORE INTO context_group(id, name) VALUES(" + n + ", 'g" + n + "')");
  exec_sql(db,
           "INSERT INTO account(id, channel_kind, provider, address, color_hue, ord, status, "
           "granted_scopes, can_write, context_group_id, created_at) VALUES(" +
               n + ", 'email', 'gmail', '" + std::string(address) + "', 10, " + n + ", '" +
               std::string(status) + "', '', " + std::to_string(can_write) + ", " + n + ", 0)");
}

inline void add_erase_job(const store::Db& db, std::int64_t account, std::string_view address,
                          std::string_view step = "stopping",
                          std::string_view inventory = R"({"folders":[],"files":[]})") {
  exec_sql(db,
           "INSERT INTO erase_job(account_id, address, token_ref, inventory_json, step, "
           "created_at, updated_at) VALUES(" +
               std::to_string(account) + ", '" + std::string(address) +
               "', 'account:" + std::to_string(account) + "', '" + std::string(inventory) + "', '" +
               std::string(step) + "', 0, 0)");
}

inline RuntimeBuilder home_builder() {
  auto builder = RuntimeBuilder::from_env();
  EXPECT_TRUE(builder.has_value()) << (builder ? "" : builder.error().display());
  return std::move(*builder);
}

// A real encrypted store in a temporary folder with the full schema, one context group and
// helpers that shape rows and read single values back. Tests that run asynchronous work
// declare their io_context before this, so the store closes first.
class TempDb {
 public:
  TempDb() {
    std::array<std::uint8_t, store::DbKey::kSize> bytes{};
    bytes.fill(0x2a);
    store::DbOptions options(dir_.path() / "orvel.db", store::DbKey(bytes));
    options.vector = false;
    options.readers = 2;
    options.clock = [this] { return now_; };
    auto db = store::Db::open(std::move(options));
    EXPECT_TRUE(db.has_value()) << (db ? "" : db.error().display());
    db_.emplace(std::move(*db));
    exec("INSERT INTO context_group(id, name) VALUES (1, 'me')");
  }

  const store::Db& db() const { return *db_; }
  const std::filesystem::path& dir() const { return dir_.path(); }
  // The time of later write transactions (epoch milliseconds).
  void set_now(std::int64_t now) { now_ = now; }

  void exec(const std::string& sql) const {
    auto done = db_->write([&](store::WriteTx& tx) { return tx.conn().exec(sql); });
    EXPECT_TRUE(done.has_value()) << sql << ": " << (done ? "" : done.error().display());
  }

  void add_account(std::int64_t id, std::int64_t hue = 0, const std::string& status = "ok") const {
    exec(
        "INSERT INTO account(id, channel_kind, provider, address, color_hue, ord, status, "
        "granted_scopes, can_write, context_group_id, created_at) VALUES (" +
        std::to_string(id) + ", 'email', 'gmail', 'a" + std::to_string(id) + "@example.com', " +
        std::to_string(hue) + ", " + std::to_string(id) + ", '" + status + "', '', 1, 1, 0)");
  }

  void put(const std::string& scope, const std::string& key, const std::string& value_json) const {
    exec("INSERT OR REPLACE INTO setting(scope, key, value_json, updated_at) VALUES ('" + scope +
         "', '" + key + "', '" + value_json + "', 0)");
  }

  // The first column of the first row as text; none for no row or NULL.
  std::optional<std::string> text(const std::string& sql) const {
    auto value = db_->read([&](const store::Connection& conn) { return conn.query_text(sql); });
    EXPECT_TRUE(value.has_value()) << sql;
    return value ? *value : std::nullopt;
  }

  std::optional<std::string> stored(const std::string& scope, const std::string& key) const {
    return text("SELECT value_json FROM setting WHERE scope = '" + scope + "' AND key = '" + key +
                "'");
  }

 private:
  orvel::testing::TempDir dir_;
  std::int64_t now_ = 1000;
  std::optional<store::Db> db_;
};

}  // namespace orvel::runtime::testing
