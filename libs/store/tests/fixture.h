// Shared pieces of the store tests: a fixed key, open options for a temporary file, small
// helpers that read a database directly, a small schema lineage for migration tests, and
// the matcher of a store error's kind.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <latch>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "orvel/store/baseline.h"
#include "orvel/store/connection.h"
#include "orvel/store/db.h"
#include "orvel/store/key.h"

namespace orvel::store {

// Failed expectations print the error as the logs would show it.
inline void PrintTo(const StoreError& error, std::ostream* os) { *os << error.display(); }

}  // namespace orvel::store

namespace orvel::store::testing {

// For ErrorIs: EXPECT_THAT(r, ErrorIs(HasKind(StoreErrorKind::kNotFound))).
inline auto HasKind(StoreErrorKind kind) { return ::testing::Property(&StoreError::kind, kind); }

inline DbKey test_key(std::uint8_t seed = 0x11) {
  std::array<std::uint8_t, DbKey::kSize> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(seed + i);
  return DbKey(bytes);
}

inline DbOptions test_options(const std::filesystem::path& path, std::uint8_t seed = 0x11) {
  DbOptions options(path, test_key(seed));
  options.vector = false;
  options.readers = 2;
  return options;
}

inline std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A writer connection opened directly, for tests that shape a file before Db::open.
inline Connection raw_writer(const std::filesystem::path& path, std::uint8_t seed = 0x11) {
  auto conn = open_connection(path, test_key(seed), ConnectionRole::kWriter);
  EXPECT_TRUE(conn.has_value()) << conn.error().display();
  return std::move(*conn);
}

inline std::int64_t count(const Connection& conn, const std::string& sql) {
  auto n = conn.query_int64(sql);
  EXPECT_TRUE(n.has_value()) << n.error().display();
  return n && *n ? **n : -1;
}

// Holds a read transaction open on its own thread until release() (or destruction), so a
// test can fill the reader gate or keep a truncating checkpoint from completing.
class HeldRead {
 public:
  explicit HeldRead(const Db& db)
      : thread_([this, &db] {
          (void)db.read([this](const Connection&) -> std::expected<void, StoreError> {
            started_.set_value();
            release_future_.wait();
            return {};
          });
        }) {
    started_.get_future().wait();
  }
  ~HeldRead() { release(); }
  HeldRead(const HeldRead&) = delete;
  HeldRead& operator=(const HeldRead&) = delete;

  // Ends the read and waits for its thread.
  void release() {
    if (!thread_.joinable()) return;
    release_.set_value();
    thread_.join();
  }

 private:
  std::promise<void> started_, release_;
  std::shared_future<void> release_future_ = release_.get_future().share();
  std::thread thread_;
};

// A foreground write that holds the writer on its own job until release(), so that the jobs
// submitted meanwhile queue up behind it. It records nothing.
class HeldWrite {
 public:
  explicit HeldWrite(const Db& db) {
    db.write_async(
        [this](WriteTx&) -> std::expected<void, StoreError> {
          holding_.count_down();
          released_.wait();
          return {};
        },
        [this](std::expected<void, StoreError> r) {
          EXPECT_TRUE(r);
          done_.set_value();
        });
    holding_.wait();
  }
  void release() {
    release_.set_value();
    done_.get_future().wait();
  }

 private:
  std::latch holding_{1};
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
  std::promise<void> done_;
};

// A small lineage: version 10 has parent/child; 11 adds child.note; 12 adds tag.
inline constexpr const char* kV10 =
    "CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT NOT NULL) STRICT;"
    "CREATE TABLE parent(id INTEGER PRIMARY KEY) STRICT;"
    "CREATE TABLE child(id INTEGER PRIMARY KEY, parent_id INTEGER NOT NULL REFERENCES parent(id)) "
    "STRICT;";
inline constexpr const char* kAdd11 = "ALTER TABLE child ADD COLUMN note TEXT;";
inline constexpr const char* kAdd12 =
    "CREATE TABLE tag(id INTEGER PRIMARY KEY, name TEXT NOT NULL) STRICT;";

inline std::vector<baseline::Migration> chain(std::string m11 = kAdd11, std::string m12 = kAdd12) {
  return {{"0010_baseline", kV10}, {"0011_note", std::move(m11)}, {"0012_tag", std::move(m12)}};
}

inline std::string latest_schema() { return std::string(kV10) + kAdd11 + kAdd12; }

// Shapes a file at `version` of the lineage with its hash (or `hash`; none: no hash row),
// two parents and one child.
inline void make_db(const std::filesystem::path& path, std::int64_t version,
                    std::optional<std::string> hash = std::string(baseline::kLineageHash)) {
  auto conn = raw_writer(path);
  ASSERT_TRUE(conn.exec(kV10));
  if (version >= 11) {
    ASSERT_TRUE(conn.exec(kAdd11));
  }
  if (version >= 12) {
    ASSERT_TRUE(conn.exec(kAdd12));
  }
  ASSERT_TRUE(conn.exec(
      "INSERT INTO parent VALUES (1), (2); INSERT INTO child(id, parent_id) VALUES (1, 1);"));
  if (hash) {
    auto st = conn.prepare("INSERT INTO meta VALUES ('schema_hash', ?1)");
    ASSERT_TRUE(st && st->bind(1, *hash) && st->run());
  }
  ASSERT_TRUE(conn.exec("PRAGMA user_version = " + std::to_string(version)));
}

// Open options over the lineage (the chain given, the latest schema).
inline DbOptions lineage_options(const std::filesystem::path& path,
                                 std::vector<baseline::Migration> migrations = chain()) {
  auto options = test_options(path);
  options.migrations = std::move(migrations);
  options.schema = latest_schema();
  return options;
}

}  // namespace orvel::store::testing
