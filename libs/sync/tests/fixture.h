// The sync tests' fixture: a real encrypted database in a temporary folder with the full
// schema, the sync store over it, and small helpers that read the file directly.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "orvel/store/connection.h"
#include "orvel/store/db.h"
#include "orvel/store/key.h"
#include "orvel/sync/sql_store.h"
#include "orvel/testing/expected.h"
#include "orvel/testing/temp_dir.h"

namespace orvel::sync {

// Failed expectations print the error as the logs would show it.
inline void PrintTo(const SyncError& error, std::ostream* os) { *os << to_text(error); }

}  // namespace orvel::sync

namespace orvel::sync::testing {

using ::orvel::testing::ErrorIs;
using ::orvel::testing::IsOk;
using ::orvel::testing::IsOkAndHolds;

inline store::DbKey sync_test_key() {
  std::array<std::uint8_t, store::DbKey::kSize> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(0x5a + i);
  return store::DbKey(bytes);
}

class SyncStoreTest : public ::testing::Test {
 protected:
  SyncStoreTest() : SyncStoreTest(/*vector=*/false) {}
  // With `vector`, the store opens the vector index when the extension loads;
  // `busy_timeout` is how long a statement waits for a lock another connection holds.
  explicit SyncStoreTest(bool vector,
                         std::chrono::milliseconds busy_timeout = store::kDefaultBusyTimeout) {
    store::DbOptions options(dir_.path() / "orvel.db", sync_test_key());
    options.vector = vector;
    options.readers = 2;
    options.busy_timeout = busy_timeout;
    auto opened = store::Db::open(std::move(options));
    EXPECT_TRUE(opened.has_value()) << opened.error().display();
    db_.emplace(std::move(*opened));
    store_.emplace(*db_);
  }

  store::Db& db() { return *db_; }
  std::filesystem::path path() const { return dir_.path() / "orvel.db"; }
  SqlStore& store() { return *store_; }

  // One value read straight from the file (-1 when there is none).
  std::int64_t count(const std::string& sql) {
    auto n = db().read([&](const store::Connection& c) { return c.query_int64(sql); });
    EXPECT_TRUE(n.has_value()) << n.error().display();
    return n && *n ? **n : -1;
  }

  void exec(const std::string& sql) {
    auto r = db().write([&](store::WriteTx& tx) { return tx.conn().exec(sql); });
    ASSERT_TRUE(r.has_value()) << r.error().display();
  }

  // An account with its context group, written straight into the tables.
  void seed_account(std::int64_t id) {
    exec("INSERT OR IGNORE INTO context_group(id, name) VALUES (" + std::to_string(id) +
         ", 'group');"
         "INSERT INTO account(id, channel_kind, provider, address, color_hue, ord, status, "
         "granted_scopes, can_write, context_group_id, created_at) VALUES (" +
         std::to_string(id) + ", 'email', 'gmail', 'owner" + std::to_string(id) +
         "@example.com', 200, 0, 'ok', '', 1, " + std::to_string(id) + ", 0)");
  }

 private:
  ::orvel::testing::TempDir dir_;
  std::optional<store::Db> db_;
  std::optional<SqlStore> store_;
};

// A SyncError matcher for ErrorIs.
inline auto SyncStoreTextIs(std::string_view text) { return ::testing::Eq(SyncError::store(text)); }

}  // namespace orvel::sync::testing
