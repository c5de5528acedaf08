// A clean resync killed at random moments: a child process opens the store and runs the
// clean; the parent kills it (SIGKILL) somewhere between its start and its end. Each time
// the database holds either the old mail with nothing parked, or the cleaned state with
// every parked entry, never a mix.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "../fixture.h"
#include "orvel/runtime/resync.h"
#include "orvel/runtime/store_queries.h"
#include "orvel/store/write_tx.h"
#include "orvel/testing/child_process.h"
#include "orvel/testing/crash_child.h"

namespace orvel::runtime {
namespace {

using namespace std::chrono_literals;

constexpr const char* kResyncCrashFd = "ORVEL_RESYNC_CRASH_FD";
constexpr const char* kResyncCrashDb = "ORVEL_RESYNC_CRASH_DB";
// Four messages a thread; every other message classified, the last of each thread tracked.
constexpr int kCrashMessages = 40'000;

std::int64_t crash_count(const store::Db& db, const std::string& sql) {
  auto n = db.read([&](const store::Connection& conn) { return conn.query_int64(sql); });
  EXPECT_TRUE(n.has_value()) << sql;
  return n && *n ? **n : -1;
}

void seed(const std::filesystem::path& path) {
  auto db = testing::open_store(path);
  testing::add_account(db, 1, "a@example.com", "ok");
  const std::string n = std::to_string(kCrashMessages);
  testing::exec_sql(
      db, "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < " + n +
              " / 4) INSERT INTO conversation(id, account_id, remote_id) SELECT i, 1, 'c' || i "
              "FROM k;"
              "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < " +
              n +
              ") INSERT INTO message(id, account_id, conversation_id, remote_id, sent_at, "
              "internal_at, is_outgoing, body_state) SELECT i, 1, (i + 3) / 4, 'r' || i, 1, 1, 0, "
              "'metadata' FROM k;"
              "INSERT INTO classification(message_id, category, urgent, decided_by, created_at) "
              "SELECT id, 'people', 0, 'llm', 1 FROM message WHERE id % 2 = 0;"
              "INSERT INTO conversation_state(conversation_id, track_until, track_message_id, "
              "device_id, updated_at) SELECT id, 9, id * 4, 'd', 0 FROM conversation;"
              "INSERT INTO sync_cursor(account_id, phase, engine_version) VALUES(1, 'steady', 2)");
}

// The child: says when it begins, runs the clean, says when it is done.
TEST(ResyncCrash, Child) {
  const char* fd_text = std::getenv(kResyncCrashFd);
  const char* path = std::getenv(kResyncCrashDb);
  if (fd_text == nullptr || path == nullptr) {
    GTEST_SKIP() << "run by ResyncCrash.KilledCleansLeaveTheOldOrTheCleanedState";
  }
  const int fd = std::atoi(fd_text);
  auto db = testing::open_store(path);
  ASSERT_EQ(::write(fd, "go", 2), 2);
  auto cleared = queries::write_job<resync::CleanResyncOutput>(
      db, [](store::WriteTx& tx) { return resync::clean(tx); });
  ASSERT_TRUE(cleared.has_value());
  ASSERT_EQ(::write(fd, "ok", 2), 2);
  std::this_thread::sleep_for(60s);
}

// Runs the child over `path` and kills it `delay` after it began (after its end when none);
// how long it ran.
std::chrono::milliseconds kill_clean_after(const std::filesystem::path& path,
                                           std::optional<std::chrono::milliseconds> delay) {
  orvel::testing::ChildReport report;
  orvel::testing::ChildProcess child(
      orvel::testing::self_binary(), {"--gtest_filter=ResyncCrash.Child"},
      {{kResyncCrashFd, report.child_end()}, {kResyncCrashDb, path.string()}},
      path.string() + ".child.log");
  EXPECT_TRUE(child.started());
  report.close_child_end();
  EXPECT_EQ(report.next(), 2) << child.output();
  const auto began = std::chrono::steady_clock::now();
  if (delay) {
    std::this_thread::sleep_for(*delay);
  } else {
    EXPECT_EQ(report.next(), 2) << "the child did not finish its clean: " << child.output();
  }
  const auto ran = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - began);
  child.signal(SIGKILL);
  child.wait(std::chrono::seconds(60));
  return ran;
}

TEST(ResyncCrash, KilledCleansLeaveTheOldOrTheCleanedState) {
  orvel::testing::TempDir dir;
  // One seeded store, copied for every run: each starts from the same rows.
  const auto base = dir.path() / "seed" / "orvel.db";
  std::filesystem::create_directories(base.parent_path());
  seed(base);
  // How long a whole clean takes here, so that the kills spread over it.
  const auto whole = kill_clean_after(
      orvel::testing::copy_store_for_round(base, dir.path() / "timing", 0), std::nullopt);
  std::mt19937 random(std::random_device{}());
  int old_states = 0;
  int cleaned_states = 0;
  for (int round = 0; round < 8; ++round) {
    const auto path = orvel::testing::copy_store_for_round(base, dir.path(), round);
    const auto delay = std::chrono::milliseconds(std::uniform_int_distribution<std::int64_t>(
        0, std::max<std::int64_t>(1, whole.count() * 5 / 4))(random));
    kill_clean_after(path, delay);
    SCOPED_TRACE("killed after " + std::to_string(delay.count()) + " ms of " +
                 std::to_string(whole.count()));
    auto db = testing::open_store(path);
    const auto mail = crash_count(db, "SELECT COUNT(*) FROM message WHERE remote_id LIKE 'r%'");
    const auto parked = crash_count(db, "SELECT COUNT(*) FROM meta WHERE key LIKE 'resync.%'");
    const auto sorted = crash_count(db, "SELECT COUNT(*) FROM classification");
    if (mail == kCrashMessages) {
      ++old_states;
      EXPECT_EQ(parked, 0);
      EXPECT_EQ(sorted, kCrashMessages / 2);
      EXPECT_EQ(crash_count(db, "SELECT COUNT(*) FROM sync_cursor"), 1);
    } else {
      ++cleaned_states;
      EXPECT_EQ(mail, 0);
      // Half the messages classified, a quarter tracked (all of those also classified).
      EXPECT_EQ(parked, kCrashMessages / 2 + kCrashMessages / 4);
      EXPECT_EQ(sorted, 0);
      EXPECT_EQ(crash_count(db,
                            "SELECT COUNT(*) FROM message WHERE remote_id = "
                            "'orvel:resync-anchor' AND id = " +
                                std::to_string(kCrashMessages)),
                1);
      EXPECT_EQ(crash_count(db, "SELECT COUNT(*) FROM sync_cursor"), 0);
    }
  }
  RecordProperty("old_states", old_states);
  RecordProperty("cleaned_states", cleaned_states);
}

}  // namespace
}  // namespace orvel::runtime
