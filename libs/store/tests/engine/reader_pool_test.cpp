// The reader connections shared by blocking callers, which read on their own thread, and
// the reader threads, which run asynchronous reads: more callers than connections while
// the writer commits, waits for a connection in use, and the names log lines carry.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "../fixture.h"

#include "orvel/base/expected.h"
#include "orvel/testing/expected.h"
#include "orvel/testing/temp_dir.h"

namespace orvel::store {
namespace {

using orvel::testing::IsOk;
using orvel::testing::IsOkAndHolds;

using Count = std::expected<std::int64_t, StoreError>;

Count count_pairs(const Connection& c) {
  ORVEL_TRY(auto n, c.query_int64("SELECT count(*) FROM pair"));
  return n.value_or(-1);
}

DbOptions pool_options(const std::filesystem::path& dir, unsigned readers) {
  auto options = testing::test_options(dir / "orvel.db");
  options.readers = readers;
  options.schema += "CREATE TABLE pair(id INTEGER PRIMARY KEY, half INTEGER NOT NULL) STRICT;";
  return options;
}

// Each commit adds two rows: a read must see an even count, and a caller's later read
// never sees fewer rows than its earlier one.
TEST(ReaderPool, ManyCallersReadCommittedStateWhileTheWriterCommits) {
  orvel::testing::TempDir dir;
  auto db = Db::open(pool_options(dir.path(), 2));  // more callers than connections
  ASSERT_THAT(db, IsOk());
  constexpr int kCommits = 150;
  std::atomic<bool> done{false};
  std::atomic<int> faults{0}, blocking_reads{0}, async_reads{0};
  std::vector<std::thread> callers;
  callers.reserve(6);
  for (int i = 0; i < 6; ++i) {
    callers.emplace_back([&] {
      std::int64_t last = 0;
      while (!done.load()) {
        auto n = db->read(count_pairs);
        if (!n || *n % 2 != 0 || *n < last) faults.fetch_add(1);
        if (n) last = *n;
        blocking_reads.fetch_add(1);
      }
    });
  }
  // Asynchronous reads share the same connections with the blocking callers.
  callers.emplace_back([&] {
    while (!done.load()) {
      std::promise<Count> answer;
      db->read_async(count_pairs, [&](Count n) { answer.set_value(std::move(n)); });
      auto n = answer.get_future().get();
      if (!n || *n % 2 != 0) faults.fetch_add(1);
      async_reads.fetch_add(1);
    }
  });
  for (int i = 0; i < kCommits; ++i) {
    ASSERT_THAT(db->write([i](WriteTx& tx) -> std::expected<void, StoreError> {
      std::string row = std::to_string(i);
      ORVEL_TRY_VOID(tx.conn().exec("INSERT INTO pair(half) VALUES (" + row + ")"));
      return tx.conn().exec("INSERT INTO pair(half) VALUES (" + row + ")");
    }),
                IsOk());
  }
  done.store(true);
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(faults.load(), 0);
  EXPECT_GT(blocking_reads.load(), 0);
  EXPECT_GT(async_reads.load(), 0);
  EXPECT_THAT(db->read(count_pairs), IsOkAndHolds(2 * kCommits));
}

// Every commit leaves the log above the mark, so background writes wait for a truncating
// checkpoint; callers reading without pause on every connection still leave it the gap
// it needs, so the background writes finish.
TEST(ReaderPool, TruncationFindsAGapWhileCallersKeepReading) {
  orvel::testing::TempDir dir;
  auto options = pool_options(dir.path(), 4);
  options.wal_high_water = 1;
  auto db = Db::open(std::move(options));
  ASSERT_THAT(db, IsOk());
  std::atomic<bool> done{false};
  std::vector<std::thread> callers;
  callers.reserve(6);
  for (int i = 0; i < 6; ++i) {
    callers.emplace_back([&] {
      while (!done.load()) (void)db->read(count_pairs);
    });
  }
  auto add_pair = [](WriteTx& tx) -> std::expected<void, StoreError> {
    ORVEL_TRY_VOID(tx.conn().exec("INSERT INTO pair(half) VALUES (1)"));
    return tx.conn().exec("INSERT INTO pair(half) VALUES (1)");
  };
  for (int i = 0; i < 5; ++i) {
    EXPECT_THAT(db->write(add_pair), IsOk());
    EXPECT_THAT(db->write_background(add_pair), IsOk());
  }
  done.store(true);
  for (auto& caller : callers) caller.join();
  EXPECT_GE(db->truncating_checkpoints(), 1u);
  EXPECT_THAT(db->read(count_pairs), IsOkAndHolds(20));
}

// A connection held by one caller's read is not lent to anyone else: with one
// connection, both a blocking and an asynchronous read wait until it comes back.
TEST(ReaderPool, ReadsWaitForAConnectionInUse) {
  orvel::testing::TempDir dir;
  auto db = Db::open(pool_options(dir.path(), 1));
  ASSERT_THAT(db, IsOk());
  testing::HeldRead held(*db);
  std::atomic<bool> blocking_done{false};
  std::thread blocking([&] {
    EXPECT_THAT(db->read(count_pairs), IsOkAndHolds(0));
    blocking_done.store(true);
  });
  std::promise<Count> async_answer;
  db->read_async(count_pairs, [&](Count n) { async_answer.set_value(std::move(n)); });
  auto async_future = async_answer.get_future();
  EXPECT_EQ(async_future.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  EXPECT_FALSE(blocking_done.load());
  held.release();
  blocking.join();
  EXPECT_THAT(async_future.get(), IsOkAndHolds(0));
}

// Log lines written inside a read name the connection it runs on, wherever it runs; a
// store thread keeps its own name, and the caller's thread has none again afterwards.
TEST(ReaderPool, ReadsCarryTheNameOfTheirConnection) {
  orvel::testing::TempDir dir;
  auto db = Db::open(pool_options(dir.path(), 2));
  ASSERT_THAT(db, IsOk());
  auto name = [](const Connection&) -> std::expected<std::string, StoreError> {
    return db::current_thread_name();
  };
  auto here = db->read(name);
  ASSERT_THAT(here, IsOk());
  EXPECT_TRUE(here->starts_with("orvel-store-reader-")) << *here;
  EXPECT_EQ(db::current_thread_name(), "");

  std::promise<std::expected<std::string, StoreError>> async_answer;
  db->read_async(name, [&](auto r) { async_answer.set_value(std::move(r)); });
  auto async_name = async_answer.get_future().get();
  ASSERT_THAT(async_name, IsOk());
  EXPECT_TRUE(async_name->starts_with("orvel-store-reader-")) << *async_name;

  auto from_writer = db->raw([&](Writer&) { return db->read(name); });
  EXPECT_THAT(from_writer, IsOkAndHolds("orvel-store-writer"));
}

}  // namespace
}  // namespace orvel::store
