// A database file with a damaged page: the job that meets it reports the engine's error,
// and every other job, on the same store thread and in later transactions, still works. A file
// known to be damaged opens read-only, and the open writes nothing into it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include "../fixture.h"
#include "orvel/testing/expected.h"
#include "orvel/testing/log_capture.h"
#include "orvel/testing/page_damage.h"
#include "orvel/testing/temp_dir.h"

namespace orvel::store {
namespace {

using orvel::testing::IsOk;
using orvel::testing::IsOkAndHolds;

constexpr std::size_t kPageSize = 4096;

std::expected<std::int64_t, StoreError> count_rows(const Connection& c, const char* table) {
  ORVEL_TRY(auto n, c.query_int64(std::string("SELECT count(*) FROM ") + table));
  return n.value_or(-1);
}

// A store file whose last page (a leaf of the big table) has a byte flipped in its
// encrypted body; the small table lives on pages before it.
std::filesystem::path damaged_store(const std::filesystem::path& dir) {
  auto path = dir / "orvel.db";
  {
    auto db = Db::open(testing::test_options(path));
    EXPECT_THAT(db, IsOk());
    EXPECT_THAT(db->write([](WriteTx& tx) -> std::expected<void, StoreError> {
      return tx.conn().exec(
          "CREATE TABLE small(x INTEGER) STRICT; INSERT INTO small VALUES (1), (2);"
          "CREATE TABLE big(x TEXT) STRICT; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT "
          "i + 1 FROM n WHERE i < 600) INSERT INTO big SELECT printf('%0300d', i) FROM n;");
    }),
                IsOk());
    EXPECT_THAT(db->raw([](Writer& w) {
      return writer_connection(w).exec("PRAGMA wal_checkpoint(TRUNCATE)");
    }),
                IsOk());
  }
  orvel::testing::damage_last_page(path, kPageSize);
  return path;
}

// What the process writes to its standard error while it lives.
class StderrCapture {
 public:
  explicit StderrCapture(const std::filesystem::path& file) : file_(file) {
    std::fflush(stderr);
    saved_ = ::dup(2);
    std::FILE* out = std::fopen(file.c_str(), "w");
    ::dup2(::fileno(out), 2);
    std::fclose(out);
  }
  ~StderrCapture() { restore(); }
  std::string text() {
    restore();
    return testing::file_bytes(file_);
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }
  std::filesystem::path file_;
  int saved_ = -1;
};

// The engine and its cipher layer say nothing on the terminal: their complaint about the
// page reaches the log, and the store's owner learns of the damage before the connection
// is replaced.
TEST(DamagedPage, TheEngineReportsThroughTheLogAndTheOwnerHearsOfIt) {
  orvel::testing::TempDir dir;
  auto options = testing::test_options(damaged_store(dir.path()));
  options.readers = 1;
  std::atomic<int> heard{0};
  options.on_damaged_page = [&heard] { heard.fetch_add(1); };
  orvel::testing::LogCapture logs;
  StderrCapture terminal(dir.path() / "stderr.txt");
  {
    auto db = Db::open(std::move(options));
    ASSERT_THAT(db, IsOk());
    EXPECT_FALSE(db->read([](const Connection& c) { return count_rows(c, "big"); }));
    EXPECT_FALSE(db->write([](WriteTx& tx) -> std::expected<void, StoreError> {
      return tx.conn().exec("UPDATE big SET x = x || 'y'");
    }));
  }
  EXPECT_EQ(terminal.text(), "");
  EXPECT_EQ(heard.load(), 2) << "one reader and the writer met the page";
  const auto engine = logs.find("database engine message");
  ASSERT_TRUE(engine.has_value());
  EXPECT_EQ(engine->target, "orvel_store::engine");
  EXPECT_TRUE(logs.find("connection replaced after a damaged page").has_value());
}

TEST(DamagedPage, ReadThatMeetsItFailsAndEveryLaterReadWorks) {
  orvel::testing::TempDir dir;
  auto options = testing::test_options(damaged_store(dir.path()));
  options.readers = 1;  // every read below runs on the reader that met the page
  auto db = Db::open(std::move(options));
  ASSERT_THAT(db, IsOk());
  for (int round = 0; round < 2; ++round) {
    auto bad = db->read([](const Connection& c) { return count_rows(c, "big"); });
    ASSERT_FALSE(bad) << "round " << round;
    ASSERT_EQ(bad.error().kind(), StoreErrorKind::kSqlite);
    EXPECT_NE(bad.error().sqlite_error().primary, 7) << bad.error().display();
    EXPECT_THAT(db->read([](const Connection& c) { return count_rows(c, "small"); }),
                IsOkAndHolds(2))
        << "round " << round;
  }
}

// A read that met the page and still succeeded (a check that lists what it found) leaves its
// connection failing every later read; once the file is declared damaged, every reader opens
// afresh before its next read.
TEST(DamagedPage, DeclaringTheDamageRenewsReadersThatMetItWithoutFailing) {
  orvel::testing::TempDir dir;
  auto options = testing::test_options(damaged_store(dir.path()));
  options.readers = 1;
  auto db = Db::open(std::move(options));
  ASSERT_THAT(db, IsOk());
  auto swallowed = db->read([](const Connection& c) -> std::expected<bool, StoreError> {
    return !count_rows(c, "big").has_value();
  });
  ASSERT_THAT(swallowed, IsOkAndHolds(true));
  auto after = db->read([](const Connection& c) { return count_rows(c, "small"); });
  ASSERT_FALSE(after) << "the cipher layer fails the connection's later reads";
  db->set_read_only(true);
  EXPECT_THAT(db->read([](const Connection& c) { return count_rows(c, "small"); }),
              IsOkAndHolds(2));
}

// Callers on several threads and the reader threads share the connections: each one that
// meets the page is replaced, and no read fails because another met it.
TEST(DamagedPage, ConnectionsSharedByManyCallersAreReplaced) {
  orvel::testing::TempDir dir;
  auto options = testing::test_options(damaged_store(dir.path()));
  options.readers = 2;
  auto db = Db::open(std::move(options));
  ASSERT_THAT(db, IsOk());
  std::atomic<int> wrong{0};
  auto check = [&](const std::expected<std::int64_t, StoreError>& r, bool damaged) {
    bool right = damaged ? !r && r.error().kind() == StoreErrorKind::kSqlite &&
                               r.error().sqlite_error().primary != 7
                         : r && *r == 2;
    if (!right) wrong.fetch_add(1);
  };
  std::vector<std::thread> callers;
  callers.reserve(4);
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&] {
      for (int round = 0; round < 10; ++round) {
        check(db->read([](const Connection& c) { return count_rows(c, "big"); }), true);
        check(db->read([](const Connection& c) { return count_rows(c, "small"); }), false);
        std::promise<std::expected<std::int64_t, StoreError>> answer;
        db->read_async([](const Connection& c) { return count_rows(c, "small"); },
                       [&](auto r) { answer.set_value(std::move(r)); });
        check(answer.get_future().get(), false);
      }
    });
  }
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(DamagedPage, WriteThatMeetsItFailsAndTheWriterKeepsWriting) {
  orvel::testing::TempDir dir;
  auto db = Db::open(testing::test_options(damaged_store(dir.path())));
  ASSERT_THAT(db, IsOk());
  for (int round = 0; round < 2; ++round) {
    auto bad = db->write([](WriteTx& tx) -> std::expected<void, StoreError> {
      return tx.conn().exec("UPDATE big SET x = x || 'y'");
    });
    ASSERT_FALSE(bad) << "round " << round;
    EXPECT_EQ(bad.error().kind(), StoreErrorKind::kSqlite);
    EXPECT_NE(bad.error().sqlite_error().primary, 7) << bad.error().display();
    EXPECT_THAT(db->write([](WriteTx& tx) -> std::expected<void, StoreError> {
      tx.mark_changed();
      return tx.conn().exec("INSERT INTO small VALUES (3)");
    }),
                IsOk())
        << "round " << round;
  }
  EXPECT_THAT(db->read([](const Connection& c) { return count_rows(c, "small"); }),
              IsOkAndHolds(4));
}

// A file known to be damaged opens read-only and the open writes nothing into it: reads go
// on, writes refuse as damaged, and a file this build would have to upgrade is refused with
// nothing migrated and no copy made for the backups a restore picks from.
TEST(KnownDamaged, OpensReadOnlyWritingNothingAndRefusesAnUpgrade) {
  orvel::testing::TempDir dir;
  const auto backups = dir.path() / "backups";
  const auto behind = dir.path() / "behind.db";
  testing::make_db(behind, 11);
  const std::string behind_bytes = testing::file_bytes(behind);
  auto options = testing::lineage_options(behind);
  options.known_damaged = true;
  options.backups_dir = backups;
  auto refused = Db::open(options);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), StoreErrorKind::kDamaged);
  EXPECT_TRUE(!std::filesystem::exists(backups) || std::filesystem::is_empty(backups));
  EXPECT_TRUE(testing::file_bytes(behind) == behind_bytes) << "nothing migrated";

  const auto current = dir.path() / "current.db";
  testing::make_db(current, 12);
  const std::string current_bytes = testing::file_bytes(current);
  {
    auto known = testing::lineage_options(current);
    known.known_damaged = true;
    auto db = Db::open(known);
    ASSERT_THAT(db, IsOk());
    EXPECT_TRUE(db->read_only());
    EXPECT_THAT(db->read([](const Connection& c) { return count_rows(c, "parent"); }),
                IsOkAndHolds(2));
    auto write = db->write([](WriteTx& tx) { return tx.conn().exec("DELETE FROM child"); });
    ASSERT_FALSE(write.has_value());
    EXPECT_EQ(write.error().kind(), StoreErrorKind::kDamaged);
  }
  EXPECT_TRUE(testing::file_bytes(current) == current_bytes) << "nothing written";
}

}  // namespace
}  // namespace orvel::store
