// The writer thread and reader pool: revisions and change sets, rollback of failing and
// throwing jobs, re-entrant writes, gates, background writes while the log is truncated,
// and readers that only ever see committed state.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <latch>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"

#include "orvel/base/expected.h"
#include "orvel/store/api_error.h"
#include "orvel/store/backup.h"
#include "orvel/store/rev.h"
#include "orvel/testing/expected.h"
#include "orvel/testing/log_capture.h"
#include "orvel/testing/temp_dir.h"
#include "orvel/testing/thread_names.h"

namespace orvel::store {
namespace {

using orvel::testing::ErrorIs;
using orvel::testing::IsOk;
using orvel::testing::IsOkAndHolds;
using Result = std::expected<std::int64_t, StoreError>;

class DbTest : public ::testing::Test {
 protected:
  void SetUp() override { open(testing::test_options(dir_.path() / "orvel.db")); }

  void open(DbOptions options) {
    options.schema +=
        "CREATE TABLE item(id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE) STRICT;";
    auto db = Db::open(std::move(options));
    ASSERT_THAT(db, IsOk());
    db_.emplace(std::move(*db));
  }

  Db& db() { return *db_; }

  Result insert(const Db& db, const std::string& name) {
    return db.write([&](WriteTx& tx) -> Result {
      ORVEL_TRY(auto st, tx.conn().prepare("INSERT INTO item(name) VALUES (?1)"));
      ORVEL_TRY_VOID(st.bind(1, name));
      ORVEL_TRY_VOID(st.run());
      tx.changed(Topic::kMessage);
      return tx.conn().last_insert_rowid();
    });
  }

  std::int64_t items() {
    auto n = db().read([](const Connection& c) -> Result {
      ORVEL_TRY(auto v, c.query_int64("SELECT count(*) FROM item"));
      return v.value_or(0);
    });
    EXPECT_TRUE(n);
    return n.value_or(-1);
  }

  Rev stored_rev() {
    auto r = db().read([](const Connection& c) { return rev::current(c); });
    EXPECT_THAT(r, IsOk());
    return r.value_or(Rev(-1));
  }

  orvel::testing::TempDir dir_;
  std::optional<Db> db_;
};

TEST_F(DbTest, RevisionAdvancesOnlyOnCommitsThatRecordedChanges) {
  struct Case {
    const char* name;
    std::function<void(WriteTx&)> record;
    bool advances;
  };
  const Case cases[] = {
      {"nothing", [](WriteTx&) {}, false},
      {"account only", [](WriteTx& tx) { tx.changed_account(4); }, false},
      {"cause only", [](WriteTx& tx) { tx.set_cause(ActionId{}); }, false},
      {"blob bytes only", [](WriteTx& tx) { tx.add_blob_bytes(10); }, false},
      {"topic", [](WriteTx& tx) { tx.changed(Topic::kSetting); }, true},
      {"entity id", [](WriteTx& tx) { tx.changed_id(Topic::kDraft, "d1"); }, true},
      {"conversation", [](WriteTx& tx) { tx.touch_conversation(9); }, true},
      {"sender", [](WriteTx& tx) { tx.touch_sender(3); }, true},
      {"account touch", [](WriteTx& tx) { tx.touch_account(2); }, true},
      {"changed flag", [](WriteTx& tx) { tx.mark_changed(); }, true},
  };
  auto rx = db().subscribe();
  Rev rev = db().current_rev();
  EXPECT_EQ(rev, Rev(0));
  for (const auto& c : cases) {
    auto r = db().write([&](WriteTx& tx) -> std::expected<void, StoreError> {
      c.record(tx);
      return {};
    });
    ASSERT_THAT(r, IsOk()) << c.name;
    if (c.advances) rev = Rev(rev.value() + 1);
    EXPECT_EQ(db().current_rev(), rev) << c.name;
    EXPECT_EQ(stored_rev(), rev) << c.name;
    auto change = rx.try_recv();
    EXPECT_EQ(change.has_value(), c.advances) << c.name;
    if (change) {
      EXPECT_EQ((*change)->rev, rev) << c.name;
    }
  }
}

TEST_F(DbTest, ChangeSetCarriesOrderedSetsInSubmissionOrder) {
  auto rx = db().subscribe();
  ActionId cause = ActionId::generate();
  ASSERT_TRUE(db().write([&](WriteTx& tx) -> std::expected<void, StoreError> {
    tx.changed(Topic::kSuggestion);
    tx.changed(Topic::kThread);
    tx.touch_conversation(9);
    tx.touch_conversation(3);
    tx.changed_account(2);
    tx.changed_id(Topic::kDraft, "b");
    tx.changed_id(Topic::kDraft, "a");
    tx.set_cause(cause);
    return {};
  }));
  ASSERT_TRUE(insert(db(), "second"));
  auto first = rx.try_recv();
  auto second = rx.try_recv();
  ASSERT_TRUE(first && second);
  EXPECT_EQ((*first)->rev, Rev(1));
  EXPECT_EQ((*second)->rev, Rev(2));
  EXPECT_EQ((*first)->topics, (std::set<Topic>{Topic::kThread, Topic::kDraft, Topic::kSuggestion}));
  EXPECT_EQ((*first)->threads, (std::set<std::int64_t>{3, 9}));
  EXPECT_EQ((*first)->accounts, (std::set<std::int64_t>{2}));
  EXPECT_EQ((*first)->ids.at(Topic::kDraft), (std::set<std::string>{"a", "b"}));
  EXPECT_EQ((*first)->cause, cause);
}

TEST_F(DbTest, ReopenKeepsTheRevision) {
  ASSERT_TRUE(insert(db(), "a"));
  ASSERT_TRUE(insert(db(), "b"));
  db_.reset();
  open(testing::test_options(dir_.path() / "orvel.db"));
  EXPECT_EQ(db().current_rev(), Rev(2));
  EXPECT_EQ(items(), 2);
}

// A revision only grows: at the largest one a commit with changes fails and leaves
// nothing, while commits without changes still go through.
TEST_F(DbTest, ARevisionAtTheLargestNumberHasNoNextCommit) {
  db_.reset();
  {
    auto conn = testing::raw_writer(dir_.path() / "orvel.db");
    ASSERT_TRUE(conn.exec("UPDATE meta SET value = '9223372036854775807' WHERE key = 'rev'"));
  }
  open(testing::test_options(dir_.path() / "orvel.db"));
  const Rev largest(std::numeric_limits<std::int64_t>::max());
  ASSERT_EQ(db().current_rev(), largest);
  auto rx = db().subscribe();
  EXPECT_THAT(insert(db(), "past"), ErrorIs(testing::HasKind(StoreErrorKind::kSqlite)));
  EXPECT_EQ(items(), 0);
  EXPECT_EQ(db().current_rev(), largest);
  EXPECT_EQ(stored_rev(), largest);
  EXPECT_FALSE(rx.try_recv().has_value());
  EXPECT_THAT(db().write([](WriteTx& tx) -> std::expected<void, StoreError> {
    return tx.conn().exec("INSERT INTO item(name) VALUES ('quiet')");
  }),
              IsOk());
  EXPECT_EQ(items(), 1);
}

TEST_F(DbTest, FailingAndThrowingJobsRollBackAndTheWriterKeepsServing) {
  auto rx = db().subscribe();
  auto failed = db().write([](WriteTx& tx) -> Result {
    (void)tx.conn().exec("INSERT INTO item(name) VALUES ('lost')");
    tx.mark_changed();
    return std::unexpected(StoreError::not_found());
  });
  ASSERT_THAT(failed, ErrorIs(testing::HasKind(StoreErrorKind::kNotFound)));

  auto thrown = db().write([](WriteTx& tx) -> Result {
    (void)tx.conn().exec("INSERT INTO item(name) VALUES ('also lost')");
    tx.mark_changed();
    throw std::runtime_error("boom");
  });
  ASSERT_THAT(thrown, ErrorIs(testing::HasKind(StoreErrorKind::kSqlite)));
  EXPECT_NE(thrown.error().display().find("boom"), std::string::npos);

  auto thrown_read =
      db().read([](const Connection&) -> Result { throw std::logic_error("read boom"); });
  ASSERT_FALSE(thrown_read);

  EXPECT_EQ(items(), 0);
  EXPECT_EQ(db().current_rev(), Rev(0));
  EXPECT_EQ(rx.try_recv().status, base::ReceiveStatus::kEmpty);
  EXPECT_THAT(insert(db(), "kept"), IsOk());
  EXPECT_EQ(items(), 1);
  EXPECT_EQ(db().current_rev(), Rev(1));
}

// A deferred foreign key fails the COMMIT itself: the transaction is rolled back, nothing
// is broadcast and the revision stays, also for the next commit's number.
TEST_F(DbTest, AFailedCommitRollsBackAndKeepsTheRevision) {
  ASSERT_TRUE(db().write([](WriteTx& tx) -> std::expected<void, StoreError> {
    ORVEL_TRY_VOID(tx.conn().exec(
        "CREATE TABLE parent(id INTEGER PRIMARY KEY);"
        "CREATE TABLE child(id INTEGER PRIMARY KEY, parent INTEGER REFERENCES parent(id) "
        "DEFERRABLE INITIALLY DEFERRED);"));
    tx.mark_changed();
    return {};
  }));
  ASSERT_EQ(db().current_rev(), Rev(1));
  auto rx = db().subscribe();
  const auto orphan = [](WriteTx& tx) -> std::expected<void, StoreError> {
    ORVEL_TRY_VOID(tx.conn().exec("INSERT INTO child(id, parent) VALUES (1, 7)"));
    ORVEL_TRY_VOID(tx.conn().exec("INSERT INTO item(name) VALUES ('with the orphan')"));
    tx.mark_changed();
    return {};
  };
  // The foreground form commits on its own; the background form in a shared commit.
  const std::pair<const char*, std::function<std::expected<void, StoreError>()>> forms[] = {
      {"foreground", [&] { return db().write(orphan); }},
      {"background", [&] { return db().write_background(orphan); }},
  };
  for (const auto& [name, submit] : forms) {
    auto failed = submit();
    ASSERT_THAT(failed, ErrorIs(testing::HasKind(StoreErrorKind::kSqlite))) << name;
    EXPECT_EQ(failed.error().sqlite_error().primary, SQLITE_CONSTRAINT) << name;
    EXPECT_EQ(db().current_rev(), Rev(1)) << name;
    EXPECT_EQ(stored_rev(), Rev(1)) << name;
    EXPECT_EQ(items(), 0) << name;
    EXPECT_EQ(rx.try_recv().status, base::ReceiveStatus::kEmpty) << name;
  }
  ASSERT_THAT(insert(db(), "next"), IsOk());
  EXPECT_EQ(db().current_rev(), Rev(2));
  EXPECT_EQ(stored_rev(), Rev(2));
  auto next = rx.try_recv();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ((*next)->rev, Rev(2));
}

TEST_F(DbTest, ConstraintViolationIsAnEngineErrorAndRollsBack) {
  ASSERT_TRUE(insert(db(), "same"));
  auto dup = insert(db(), "same");
  ASSERT_THAT(dup, ErrorIs(testing::HasKind(StoreErrorKind::kSqlite)));
  EXPECT_EQ(dup.error().sqlite_error().primary, SQLITE_CONSTRAINT);
  EXPECT_EQ(db().current_rev(), Rev(1));
  auto api = to_api_error(dup.error());
  EXPECT_EQ(api.code, orvel::contract::error::ErrorCode::kConflict);
  EXPECT_EQ(api.message, "store constraint violated");
  EXPECT_FALSE(api.retryable);
}

// Another process holding the write lock past the busy timeout (5 s): the write fails,
// the operation edge shows "database busy", and the writer serves the next job.
TEST_F(DbTest, WriteLockHeldElsewhereReachesTheEdgeAsBusy) {
  // A short wait: the lock is never released while the write waits.
  db_.reset();
  auto options = testing::test_options(dir_.path() / "orvel.db");
  options.busy_timeout = std::chrono::milliseconds(100);
  open(std::move(options));
  auto other = testing::raw_writer(dir_.path() / "orvel.db");
  ASSERT_TRUE(other.exec("BEGIN IMMEDIATE"));
  auto blocked = insert(db(), "waits");
  ASSERT_FALSE(blocked);
  auto api = to_api_error(blocked.error());
  EXPECT_EQ(api.code, orvel::contract::error::ErrorCode::kInternal);
  EXPECT_EQ(api.message, "database busy");
  EXPECT_FALSE(api.retryable);
  ASSERT_TRUE(other.exec("ROLLBACK"));
  EXPECT_TRUE(insert(db(), "after"));
  EXPECT_EQ(items(), 1);
}

TEST_F(DbTest, WritesFromTheWriterThreadFailAsReentrant) {
  std::optional<StoreError> inner_write, inner_raw;
  std::optional<std::int64_t> inner_read;
  auto outer = db().write([&](WriteTx& tx) -> std::expected<void, StoreError> {
    (void)tx.conn().exec("INSERT INTO item(name) VALUES ('uncommitted')");
    auto w = insert(db(), "nested");
    if (!w) inner_write = w.error();
    auto r = db().raw([](Writer&) -> std::expected<void, StoreError> { return {}; });
    if (!r) inner_raw = r.error();
    // Reads may come from anywhere; they see only committed state.
    auto n = db().read([](const Connection& c) -> Result {
      return c.query_int64("SELECT count(*) FROM item")->value_or(-1);
    });
    if (n) inner_read = *n;
    return {};
  });
  ASSERT_TRUE(outer);
  ASSERT_TRUE(inner_write && inner_raw);
  EXPECT_EQ(inner_write->kind(), StoreErrorKind::kReentrant);
  EXPECT_EQ(inner_raw->kind(), StoreErrorKind::kReentrant);
  EXPECT_EQ(inner_read, 0);
  EXPECT_EQ(items(), 1);
}

TEST_F(DbTest, ReadJobsCannotWrite) {
  auto r = db().read(
      [](const Connection& c) { return c.exec("INSERT INTO item(name) VALUES ('sneaky')"); });
  ASSERT_THAT(r, ErrorIs(testing::HasKind(StoreErrorKind::kSqlite)));
  EXPECT_EQ(items(), 0);
}

TEST_F(DbTest, ReadersSeeCommittedStateOnly) {
  std::promise<void> inserted, checked;
  auto checked_future = checked.get_future();
  std::thread writer([&] {
    (void)db().write([&](WriteTx& tx) -> std::expected<void, StoreError> {
      (void)tx.conn().exec("INSERT INTO item(name) VALUES ('pending')");
      inserted.set_value();
      checked_future.wait();
      tx.changed(Topic::kMessage);
      return {};
    });
  });
  inserted.get_future().wait();
  EXPECT_EQ(items(), 0);
  checked.set_value();
  writer.join();
  EXPECT_EQ(items(), 1);
}

TEST_F(DbTest, ParallelReadersNeverSeeAPartialBatch) {
  // Each write adds two rows in one transaction; a reader must always count an even number.
  std::atomic<bool> done{false};
  std::atomic<int> odd{0}, reads{0};
  std::vector<std::thread> readers;
  readers.reserve(4);
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!done.load()) {
        auto n = db().read([](const Connection& c) -> Result {
          return c.query_int64("SELECT count(*) FROM item")->value_or(-1);
        });
        if (!n || *n % 2 != 0) odd.fetch_add(1);
        reads.fetch_add(1);
      }
    });
  }
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(db().write([i](WriteTx& tx) -> std::expected<void, StoreError> {
      auto a = tx.conn().exec("INSERT INTO item(name) VALUES ('a" + std::to_string(i) + "')");
      if (!a) return a;
      return tx.conn().exec("INSERT INTO item(name) VALUES ('b" + std::to_string(i) + "')");
    }));
  }
  done.store(true);
  for (auto& t : readers) t.join();
  EXPECT_EQ(odd.load(), 0);
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(items(), 200);
}

TEST(DbReaders, NoReadWaitsBehindALongReadWhileAnotherReaderIsFree) {
  orvel::testing::TempDir dir;
  auto options = testing::test_options(dir.path() / "orvel.db");
  options.readers = 2;
  auto db = Db::open(std::move(options));
  ASSERT_THAT(db, IsOk());
  testing::HeldRead held(*db);  // one reader stays busy until the end
  // Bursts from several callers: whichever reader the jobs are queued at, the free one
  // serves them all while the other is held.
  std::vector<std::thread> callers;
  std::atomic<int> served{0};
  callers.reserve(4);
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&] {
      for (int k = 0; k < 50; ++k) {
        auto r = db->read([](const Connection& c) { return c.query_int64("SELECT 1"); });
        if (r) served.fetch_add(1);
      }
    });
  }
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(served.load(), 200);
  held.release();
}

TEST(DbGate, QueueCapacityOneStillServesEveryCallerInOrder) {
  orvel::testing::TempDir dir;
  auto options = testing::test_options(dir.path() / "orvel.db");
  options.queue_capacity = 0;  // treated as 1
  options.readers = 0;         // treated as 1
  options.schema += "CREATE TABLE seq(n INTEGER NOT NULL) STRICT;";
  auto db = Db::open(std::move(options));
  ASSERT_THAT(db, IsOk());

  // Hold the only reader so the next job waits in the queue and later ones at the gate.
  testing::HeldRead holder(*db);
  std::atomic<int> finished{0};
  std::vector<std::thread> callers;
  callers.reserve(8);
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&] {
      auto r = db->read([](const Connection&) -> std::expected<void, StoreError> { return {}; });
      if (r) finished.fetch_add(1);
    });
  }
  EXPECT_EQ(finished.load(), 0);
  holder.release();
  for (auto& t : callers) t.join();
  EXPECT_EQ(finished.load(), 8);

  // Writes through a one-permit gate still commit in submission order.
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(db->write([i](WriteTx& tx) -> std::expected<void, StoreError> {
      return tx.conn().exec("INSERT INTO seq VALUES (" + std::to_string(i) + ")");
    }));
  }
  auto ordered = db->read([](const Connection& c) -> std::expected<std::int64_t, StoreError> {
    return c.query_int64("SELECT count(*) FROM seq WHERE rowid = n + 1")->value_or(0);
  });
  EXPECT_THAT(ordered, IsOkAndHolds(20));
}

TEST(DbPause, BackgroundWritesWaitWhileTheLogIsTruncated) {
  orvel::testing::TempDir dir;
  auto options = testing::test_options(dir.path() / "orvel.db");
  options.wal_high_water = 1;  // every commit leaves the log above the mark
  options.schema += "CREATE TABLE seq(id INTEGER PRIMARY KEY, what TEXT NOT NULL) STRICT;";
  auto db = Db::open(std::move(options));
  ASSERT_THAT(db, IsOk());
  auto append = [&](const char* what) {
    return [what](WriteTx& tx) -> std::expected<void, StoreError> {
      return tx.conn().exec(std::string("INSERT INTO seq(what) VALUES ('") + what + "')");
    };
  };

  // An open read transaction keeps the truncating checkpoint from completing.
  testing::HeldRead reader(*db);
  ASSERT_TRUE(db->write(append("first")));
  ASSERT_TRUE(db->paused());

  // Submitted in this order; the queue hands them to the writer in the same order.
  std::promise<void> b1_done, b2_done;
  db->write_background_async(append("background-1"), [&](std::expected<void, StoreError> r) {
    EXPECT_TRUE(r);
    b1_done.set_value();
  });
  db->write_background_async(append("background-2"), [&](std::expected<void, StoreError> r) {
    EXPECT_TRUE(r);
    b2_done.set_value();
  });
  ASSERT_TRUE(db->write(append("foreground")));
  EXPECT_TRUE(db->paused());
  EXPECT_EQ(db->writes_deferred(), 2u);

  reader.release();
  b1_done.get_future().wait();
  b2_done.get_future().wait();
  EXPECT_EQ(db->writes_deferred(), 0u);
  auto order = db->read([](const Connection& c) -> std::expected<std::string, StoreError> {
    return c.query_text("SELECT group_concat(what, ',') FROM (SELECT what FROM seq ORDER BY id)")
        ->value_or("");
  });
  EXPECT_THAT(order, IsOkAndHolds("first,foreground,background-1,background-2"));
  EXPECT_GE(db->truncating_checkpoints(), 1u);
}

// While a job runs, jobs queue behind it in the order given (b: background, u: a user's
// foreground write). The foreground ones run next, each waiting for the running job only;
// the background ones follow, each class in its own order.
TEST(DbQueue, ForegroundWritesQueuedBehindBackgroundJobsRunFirst) {
  struct Case {
    std::vector<std::string> queued;
    std::string order;
  };
  const std::vector<Case> cases = {
      {{"b1", "b2", "b3", "b4", "u1"}, "held,u1,b1,b2,b3,b4"},
      {{"b1", "u1", "b2", "u2"}, "held,u1,u2,b1,b2"},
      {{"u1", "b1", "u2"}, "held,u1,u2,b1"},
      {{"b1", "b2"}, "held,b1,b2"},
      {{"u1", "u2"}, "held,u1,u2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.order);
    orvel::testing::TempDir dir;
    auto options = testing::test_options(dir.path() / "orvel.db");
    options.schema += "CREATE TABLE seq(id INTEGER PRIMARY KEY, what TEXT NOT NULL) STRICT;";
    auto db = Db::open(std::move(options));
    ASSERT_THAT(db, IsOk());
    auto append = [](std::string what) {
      return [what](WriteTx& tx) -> std::expected<void, StoreError> {
        return tx.conn().exec("INSERT INTO seq(what) VALUES ('" + what + "')");
      };
    };

    // The writer runs `held` until every other job is queued.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::latch holding(1);
    std::promise<void> held_done;
    db->write_async(
        [&, released](WriteTx& tx) -> std::expected<void, StoreError> {
          holding.count_down();
          released.wait();
          return tx.conn().exec("INSERT INTO seq(what) VALUES ('held')");
        },
        [&](std::expected<void, StoreError> r) {
          EXPECT_TRUE(r);
          held_done.set_value();
        });
    holding.wait();

    std::vector<std::promise<void>> done(c.queued.size());
    for (std::size_t i = 0; i < c.queued.size(); ++i) {
      auto finished = [&done, i](std::expected<void, StoreError> r) {
        EXPECT_TRUE(r);
        done[i].set_value();
      };
      if (c.queued[i].front() == 'b') {
        db->write_background_async(append(c.queued[i]), finished);
      } else {
        db->write_async(append(c.queued[i]), finished);
      }
    }
    release.set_value();
    held_done.get_future().wait();
    for (auto& d : done) d.get_future().wait();
    auto order = db->read([](const Connection& conn) -> std::expected<std::string, StoreError> {
      return conn
          .query_text("SELECT group_concat(what, ',') FROM (SELECT what FROM seq ORDER BY id)")
          ->value_or("");
    });
    EXPECT_THAT(order, IsOkAndHolds(c.order));
  }
}

// A store with a table of opaque chunks, for the tests that fill its log; its checkpoint
// stretch and restart length are a quarter of the defaults, so the tests fill less.
std::expected<Db, StoreError> open_with_chunks(const orvel::testing::TempDir& dir) {
  auto options = testing::test_options(dir.path() / "orvel.db");
  options.checkpoint_frames = 2'000;
  options.wal_restart_frames = 4'000;
  options.schema += "CREATE TABLE chunk(id INTEGER PRIMARY KEY, bytes BLOB NOT NULL) STRICT;";
  return Db::open(std::move(options));
}

// Commits never copy the log into the database file themselves (the engine's automatic
// checkpoint would, inside COMMIT, holding the writer): the checkpoint thread does, on its
// own connection.
TEST(DbCheckpoints, TheCheckpointThreadCopiesTheLogWhileCommitsDoNot) {
  orvel::testing::TempDir dir;
  auto db = open_with_chunks(dir);
  ASSERT_THAT(db, IsOk());
  auto automatic = db->raw([](Writer& writer) -> Result {
    ORVEL_TRY(auto n, writer_connection(writer).query_int64("PRAGMA wal_autocheckpoint"));
    return n.value_or(-1);
  });
  EXPECT_THAT(automatic, IsOkAndHolds(0));

  // About 3,000 pages of log over 60 commits.
  for (int i = 0; i < 60; ++i) {
    ASSERT_THAT(db->write([](WriteTx& tx) {
      return tx.conn().exec("INSERT INTO chunk(bytes) VALUES (randomblob(200000))");
    }),
                IsOk());
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (db->background_checkpoints() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_GE(db->background_checkpoints(), 1u);
  EXPECT_EQ(db->passive_checkpoints(), 0u);
}

// Commits back to back never find every frame copied, so the log would never start over:
// it stays bounded all the same.
// The passive checkpoint that blob bytes pace is the checkpoint thread's: the writer only
// asks for it, so the commit that crossed the pace does not wait for the copy and the sync.
TEST(DbCheckpoints, BlobPacedCheckpointsRunOnTheCheckpointThread) {
  orvel::testing::TempDir dir;
  auto options = testing::test_options(dir.path() / "orvel.db");
  options.checkpoint_every = 256 * 1024;
  auto db = Db::open(std::move(options));
  ASSERT_THAT(db, IsOk());
  // About 260 pages of log: far fewer than wake the checkpoint thread on their own.
  const std::vector<std::uint8_t> content(1024 * 1024, 7);
  ASSERT_THAT(db->put_blob_chunked("eml", content), IsOk());
  EXPECT_EQ(db->passive_checkpoints(), 1u);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (db->background_checkpoints() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_GE(db->background_checkpoints(), 1u);
}

// The blob bytes committed since the last passive checkpoint start one only once they are
// above the pace, not at it; the count starts again from 0 after each, and a rolled-back
// write adds nothing.
TEST(DbCheckpoints, BlobBytesStartAPassiveCheckpointOnlyAboveThePace) {
  orvel::testing::TempDir dir;
  auto options = testing::test_options(dir.path() / "orvel.db");
  options.checkpoint_every = 100;
  auto db = Db::open(std::move(options));
  ASSERT_THAT(db, IsOk());
  struct Step {
    std::uint64_t bytes;
    bool fails;
    std::uint64_t checkpoints;  // after the step
  };
  const std::vector<Step> steps = {
      {99, false, 0},  {1, false, 0},  // 100: at the pace
      {1, false, 1},                   // 101: above it, and the count starts again
      {100, false, 1}, {50, true, 1},  // 100, and a failed write's bytes are not counted
      {1, false, 2},   {0, false, 2},  //
      {101, false, 3}, {UINT64_MAX - 1, false, 4},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& s = steps[i];
    auto written = db->write([&s](WriteTx& tx) -> std::expected<void, StoreError> {
      tx.add_blob_bytes(s.bytes);
      if (s.fails) return std::unexpected(StoreError::query("refused"));
      return {};
    });
    EXPECT_EQ(written.has_value(), !s.fails);
    EXPECT_EQ(db->passive_checkpoints(), s.checkpoints);
  }
}

TEST(DbCheckpoints, ALogUnderSteadyCommitsStaysBounded) {
  orvel::testing::TempDir dir;
  auto db = open_with_chunks(dir);
  ASSERT_THAT(db, IsOk());
  // About 40 MB of pages, ten times the length at which the log is restarted.
  for (int i = 0; i < 400; ++i) {
    ASSERT_THAT(db->write([](WriteTx& tx) {
      return tx.conn().exec("INSERT INTO chunk(bytes) VALUES (randomblob(100000))");
    }),
                IsOk());
  }
  std::error_code ec;
  const auto wal = std::filesystem::file_size(dir.path() / "orvel.db-wal", ec);
  ASSERT_FALSE(ec);
  EXPECT_LT(wal, 28u << 20);
  EXPECT_FALSE(db->paused());
}

// The log file's header: a restart of the log gives it new salts, written by the first
// commit after the restart.
std::string log_header(const std::filesystem::path& wal) {
  std::ifstream in(wal, std::ios::binary);
  std::string header(32, '\0');
  in.read(header.data(), static_cast<std::streamsize>(header.size()));
  return in.gcount() == 32 ? header : std::string();
}

// The commit that takes the log past the length at which it is restarted answers before the
// restart, and a write queued behind it commits first, into the same log: the restart copies
// and syncs for tens of milliseconds, which that write would otherwise wait through. The
// restart still follows once no such write waits.
TEST(DbCheckpoints, AWriteQueuedBehindTheCommitThatFillsTheLogRunsBeforeTheRestart) {
  orvel::testing::TempDir dir;
  auto db = open_with_chunks(dir);
  ASSERT_THAT(db, IsOk());
  const auto wal = dir.path() / "orvel.db-wal";
  ASSERT_THAT(db->write([](WriteTx& tx) {
    return tx.conn().exec("INSERT INTO chunk(bytes) VALUES (x'00')");
  }),
              IsOk());
  const std::string before = log_header(wal);
  ASSERT_FALSE(before.empty());

  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::latch holding(1);
  std::promise<void> filled_done;
  std::promise<void> queued_done;
  // About 4,200 pages: past the restart length in one commit.
  db->write_async(
      [&, released](WriteTx& tx) -> std::expected<void, StoreError> {
        holding.count_down();
        released.wait();
        return tx.conn().exec("INSERT INTO chunk(bytes) VALUES (randomblob(17000000))");
      },
      [&](std::expected<void, StoreError> r) {
        EXPECT_TRUE(r);
        filled_done.set_value();
      });
  holding.wait();
  db->write_async(
      [](WriteTx& tx) { return tx.conn().exec("INSERT INTO chunk(bytes) VALUES (x'01')"); },
      [&](std::expected<void, StoreError> r) {
        EXPECT_TRUE(r);
        queued_done.set_value();
      });
  release.set_value();
  filled_done.get_future().wait();
  queued_done.get_future().wait();
  EXPECT_EQ(log_header(wal), before);

  // A restart the checkpoint thread's copy put off is asked for again by the next commit.
  bool restarted = false;
  for (int i = 0; i < 200 && !restarted; ++i) {
    ASSERT_THAT(db->write([](WriteTx& tx) {
      return tx.conn().exec("INSERT INTO chunk(bytes) VALUES (x'02')");
    }),
                IsOk());
    restarted = log_header(wal) != before;
    if (!restarted) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(restarted);
}

// The log frames a commit appends are the pages it changed: none for a transaction that
// changed nothing or rolled back, one page more for every page a long value spills into, and
// none for the pages a deleted value frees (they go to the free list unwritten).
TEST(DbCheckpoints, TheFramesCountedAreThePagesEachCommitChanged) {
  orvel::testing::TempDir dir;
  auto db = open_with_chunks(dir);
  ASSERT_THAT(db, IsOk());
  struct Case {
    const char* what;
    const char* sql;
    bool roll_back;
    std::uint64_t min;
    std::uint64_t max;
  };
  const Case cases[] = {
      {"one short row", "INSERT INTO chunk(bytes) VALUES (x'00')", false, 1, 2},
      {"a 200 kB value over its overflow pages",
       "INSERT INTO chunk(bytes) VALUES (zeroblob(200000))", false, 49, 52},
      {"a change rolled back", "INSERT INTO chunk(bytes) VALUES (x'01')", true, 0, 0},
      {"no row changed", "UPDATE chunk SET bytes = x'02' WHERE id < 0", false, 0, 0},
      {"the 200 kB value deleted", "DELETE FROM chunk WHERE length(bytes) = 200000", false, 1, 4},
  };
  // Opening leaves frames of its own in the log, which the first commit counts as well.
  ASSERT_THAT(db->write([](WriteTx& tx) {
    return tx.conn().exec("INSERT INTO chunk(bytes) VALUES (x'00')");
  }),
              IsOk());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::uint64_t before = db->log_frames_written();
    auto written = db->write([&](WriteTx& tx) -> std::expected<void, StoreError> {
      ORVEL_TRY_VOID(tx.conn().exec(c.sql));
      if (c.roll_back) return std::unexpected(StoreError::invalid("rolled back"));
      return {};
    });
    EXPECT_EQ(written.has_value(), !c.roll_back);
    const std::uint64_t frames = db->log_frames_written() - before;
    EXPECT_GE(frames, c.min);
    EXPECT_LE(frames, c.max);
  }
}

TEST(DbOpen, WrongKeyOnAnExistingStore) {
  orvel::testing::TempDir dir;
  auto path = dir.path() / "orvel.db";
  {
    auto db = Db::open(testing::test_options(path));
    ASSERT_TRUE(db);
  }
  auto again = Db::open(testing::test_options(path, 0x77));
  ASSERT_THAT(again, ErrorIs(testing::HasKind(StoreErrorKind::kWrongKey)));
}

// Whatever the umask, and also for a file an earlier build left readable by others, the
// database, its log and shared-memory files and the copies taken of it are owner-only.
TEST(DbOpen, EveryDatabaseFileIsOwnerOnly) {
  auto mode_of = [](const std::filesystem::path& p) -> int {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return -1;
    return static_cast<int>(st.st_mode & 0777);
  };
  struct Case {
    const char* name;
    int existing_mode;  // -1: no file before the open
  };
  const Case cases[] = {{"new", -1}, {"readable by others", 0644}, {"writable by all", 0666}};
  struct OpenUmask {
    mode_t old = ::umask(0);
    ~OpenUmask() { ::umask(old); }
  } open_to_all;
  for (const auto& c : cases) {
    orvel::testing::TempDir dir;
    const auto path = dir.path() / "orvel.db";
    if (c.existing_mode >= 0) {
      { ASSERT_TRUE(Db::open(testing::test_options(path))); }
      ASSERT_EQ(::chmod(path.c_str(), static_cast<mode_t>(c.existing_mode)), 0);
    }
    auto db = Db::open(testing::test_options(path));
    ASSERT_THAT(db, IsOk()) << c.name;
    ASSERT_THAT(db->write([](WriteTx& tx) -> std::expected<void, StoreError> {
      tx.mark_changed();
      return tx.conn().exec(
          "CREATE TABLE IF NOT EXISTS t(x INTEGER) STRICT;"
          "INSERT INTO t VALUES (1)");
    }),
                IsOk());
    auto copy = db->pre_upgrade_backup(dir.path() / "backups", 1);
    ASSERT_THAT(copy, IsOk()) << c.name;
    ASSERT_THAT(db->read([&](const Connection& conn) {
      return backup::backup_with_passphrase(conn, dir.path() / "export.db", "a long passphrase");
    }),
                IsOk());
    for (const auto& file :
         {path, std::filesystem::path(path.string() + "-wal"),
          std::filesystem::path(path.string() + "-shm"), *copy, dir.path() / "export.db"}) {
      EXPECT_EQ(mode_of(file), 0600) << c.name << ": " << file;
    }
  }
}

TEST(DbOpen, VectorSearchIsReadyWhenTheExtensionLoads) {
  orvel::testing::TempDir dir;
  auto options = testing::test_options(dir.path() / "orvel.db");
  options.vector = true;
  auto db = Db::open(std::move(options));
  ASSERT_THAT(db, IsOk());
  EXPECT_TRUE(db->vector_ready());
  auto version = db->read([](const Connection& c) { return c.query_text("SELECT vec_version()"); });
  ASSERT_TRUE(version && *version);
}

TEST(DbOpen, WriteTransactionsCarryTheInstalledClock) {
  orvel::testing::TempDir dir;
  auto options = testing::test_options(dir.path() / "orvel.db");
  std::atomic<std::int64_t> now{1'700'000'000'000};
  options.clock = [&] { return now.fetch_add(5); };
  auto db = Db::open(std::move(options));
  ASSERT_TRUE(db);
  auto first =
      db->write([](WriteTx& tx) -> std::expected<std::int64_t, StoreError> { return tx.now(); });
  auto second =
      db->write([](WriteTx& tx) -> std::expected<std::int64_t, StoreError> { return tx.now(); });
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, 1'700'000'000'000);
  EXPECT_EQ(*second, 1'700'000'000'005);
}

TEST(DbOpen, SlowReadsAreLoggedAboveTheWaitLimit) {
  orvel::testing::TempDir dir;
  auto options = testing::test_options(dir.path() / "orvel.db");
  options.reader_wait_limit = std::chrono::milliseconds(30);
  auto db = Db::open(std::move(options));
  ASSERT_TRUE(db);
  orvel::testing::LogCapture log;
  ASSERT_TRUE(db->read([](const Connection&) -> std::expected<void, StoreError> { return {}; }));
  EXPECT_EQ(log.line("long reader transaction"), "");
  ASSERT_TRUE(db->read([](const Connection&) -> std::expected<void, StoreError> {
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    return {};
  }));
  auto line = log.line("long reader transaction");
  EXPECT_TRUE(line.starts_with(
      "warning orvel_store::db long reader transaction (page with fresh transactions) ms="))
      << line;
}

TEST(RevParse, ReadsDecimalSigned64OrZero) {
  struct Case {
    const char* text;
    Rev rev;
  };
  const Case cases[] = {{"0012", Rev(12)},
                        {"+5", Rev(5)},
                        {"-3", Rev(-3)},
                        {"-", Rev(0)},
                        {"+", Rev(0)},
                        {"", Rev(0)},
                        {"12a", Rev(0)},
                        {" 1", Rev(0)},
                        {"99999999999999999999", Rev(0)},
                        {"9223372036854775807", Rev(INT64_MAX)},
                        {"-9223372036854775808", Rev(INT64_MIN)}};
  for (const auto& c : cases) EXPECT_EQ(rev::parse(c.text), c.rev) << c.text;
}

// The stored value as the database holds it: its bytes in full (a NUL is one more character
// that is no digit), the row missing or the table empty.
TEST(RevCurrent, ReadsTheStoredTextWholeOrZero) {
  orvel::testing::TempDir dir;
  auto conn = testing::raw_writer(dir.path() / "orvel.db");
  ASSERT_TRUE(conn.exec("CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT NOT NULL) STRICT"));
  EXPECT_THAT(rev::current(conn), IsOkAndHolds(Rev(0)));
  struct Case {
    const char* value_sql;
    Rev rev;
  };
  const Case cases[] = {{"'0012'", Rev(12)},
                        {"'12' || char(0) || '3'", Rev(0)},
                        {"'12' || char(0)", Rev(0)},
                        {"'\u0661'", Rev(0)},
                        {"'-0'", Rev(0)},
                        {"'-9223372036854775809'", Rev(0)}};
  for (const auto& c : cases) {
    ASSERT_TRUE(conn.exec(std::string("INSERT OR REPLACE INTO meta(key, value) VALUES('rev', ") +
                          c.value_sql + ")"));
    EXPECT_THAT(rev::current(conn), IsOkAndHolds(c.rev)) << c.value_sql;
  }
  ASSERT_THAT(rev::store(conn, Rev(41)), IsOkAndHolds(1));
  EXPECT_THAT(rev::current(conn), IsOkAndHolds(Rev(41)));
}

TEST(ChangeSetEvent, ListsFollowSetOrderAndLeaveTheIdsOut) {
  ChangeSet change;
  change.rev = Rev(7);
  change.topics = {Topic::kSuggestion, Topic::kThread};
  change.threads = {9, 3};
  change.accounts = {2};
  change.ids[Topic::kSuggestion] = {"41"};
  auto event = change.to_event();
  EXPECT_EQ(event.rev, Rev(7));
  EXPECT_EQ(event.topics, (std::vector<Topic>{Topic::kThread, Topic::kSuggestion}));
  EXPECT_EQ(event.thread_ids, (std::vector<ThreadId>{ThreadId(3), ThreadId(9)}));
  EXPECT_EQ(event.account_ids, (std::vector<AccountId>{AccountId(2)}));
  EXPECT_FALSE(event.cause_action_id.has_value());

  change.cause = ActionId::generate();
  EXPECT_EQ(change.to_event().cause_action_id, change.cause);
  change.threads.clear();
  change.accounts.clear();
  event = change.to_event();
  EXPECT_EQ(event.thread_ids, std::vector<ThreadId>{}) << "present and empty, not absent";
  EXPECT_EQ(event.account_ids, std::vector<AccountId>{});
}

}  // namespace
}  // namespace orvel::store

namespace orvel::store {
namespace {

// The asynchronous forms: callbacks with the closure's value, the same rollback and
// revision rules, and callers beyond the gate's permits queued rather than blocked.
TEST(DbAsync, CallbacksCarryValuesAndErrors) {
  orvel::testing::TempDir dir;
  auto options = testing::test_options(dir.path() / "orvel.db");
  options.queue_capacity = 2;
  options.readers = 1;
  options.schema += "CREATE TABLE item(id INTEGER PRIMARY KEY, name TEXT NOT NULL) STRICT;";
  auto db = Db::open(std::move(options));
  ASSERT_THAT(db, IsOk());

  constexpr int kJobs = 50;
  std::atomic<int> committed{0}, failed{0};
  std::promise<void> all_written;
  std::atomic<int> remaining{kJobs};
  for (int i = 0; i < kJobs; ++i) {
    db->write_async(
        [i](WriteTx& tx) -> std::expected<std::int64_t, StoreError> {
          if (i % 10 == 9) return std::unexpected(StoreError::not_found());
          ORVEL_TRY_VOID(
              tx.conn().exec("INSERT INTO item(name) VALUES ('n" + std::to_string(i) + "')"));
          tx.changed(Topic::kMessage);
          return i;
        },
        [&](std::expected<std::int64_t, StoreError> r) {
          (r ? committed : failed).fetch_add(1);
          if (remaining.fetch_sub(1) == 1) all_written.set_value();
        });
  }
  // All 50 were submitted without blocking although the gate has two permits.
  all_written.get_future().wait();
  EXPECT_EQ(committed.load(), 45);
  EXPECT_EQ(failed.load(), 5);
  EXPECT_EQ(db->current_rev(), Rev(45));

  std::promise<std::expected<std::int64_t, StoreError>> counted;
  db->read_async(
      [](const Connection& c) -> std::expected<std::int64_t, StoreError> {
        return c.query_int64("SELECT count(*) FROM item")->value_or(-1);
      },
      [&](std::expected<std::int64_t, StoreError> r) { counted.set_value(std::move(r)); });
  auto n = counted.get_future().get();
  EXPECT_THAT(n, IsOkAndHolds(45));

  std::promise<StoreErrorKind> nested;
  ASSERT_TRUE(db->write([&](WriteTx&) -> std::expected<void, StoreError> {
    db->write_async([](WriteTx&) -> std::expected<void, StoreError> { return {}; },
                    [&](std::expected<void, StoreError> r) {
                      nested.set_value(r ? StoreErrorKind::kClosed : r.error().kind());
                    });
    return {};
  }));
  EXPECT_EQ(nested.get_future().get(), StoreErrorKind::kReentrant);
}

}  // namespace
}  // namespace orvel::store

namespace orvel::store {
namespace {

TEST(DbThreads, WriterAndReadersCarryShortSystemNames) {
  orvel::testing::TempDir dir;
  auto options = testing::test_options(dir.path() / "orvel.db");
  options.readers = 3;
  auto db = Db::open(std::move(options));
  ASSERT_THAT(db, IsOk());
  auto names = orvel::testing::thread_names();
  EXPECT_EQ(names.count("store-writer"), 1u);
  EXPECT_EQ(names.count("store-ckpt"), 1u);
  for (const char* reader : {"store-reader-0", "store-reader-1", "store-reader-2"})
    EXPECT_EQ(names.count(reader), 1u);
  EXPECT_EQ(names.count("store-reader-3"), 0u);
  auto full = db->write(
      [](WriteTx&) -> std::expected<std::string, StoreError> { return db::current_thread_name(); });
  EXPECT_THAT(full, IsOkAndHolds("orvel-store-writer"));
  EXPECT_EQ(db::current_thread_name(), "");
}

}  // namespace
}  // namespace orvel::store

namespace orvel::store {
namespace {

TEST(DbClose, DeferredBackgroundWritesRunBeforeTheWriterEnds) {
  orvel::testing::TempDir dir;
  auto path = dir.path() / "orvel.db";
  auto options = testing::test_options(path);
  options.wal_high_water = 1;
  options.schema += "CREATE TABLE seq(id INTEGER PRIMARY KEY, what TEXT NOT NULL) STRICT;";
  std::optional<Db> db;
  {
    auto opened = Db::open(options);
    ASSERT_THAT(opened, IsOk());
    db.emplace(std::move(*opened));
  }
  auto append = [](const char* what) {
    return [what](WriteTx& tx) -> std::expected<void, StoreError> {
      return tx.conn().exec(std::string("INSERT INTO seq(what) VALUES ('") + what + "')");
    };
  };
  // An open read keeps the store paused, so the background write stays deferred.
  std::promise<void> reading, release;
  auto release_future = release.get_future().share();
  db->read_async(
      [&](const Connection&) -> std::expected<void, StoreError> {
        reading.set_value();
        release_future.wait();
        return {};
      },
      [](std::expected<void, StoreError>) {});
  reading.get_future().wait();
  ASSERT_TRUE(db->write(append("first")));
  ASSERT_TRUE(db->paused());
  std::promise<bool> deferred_done;
  db->write_background_async(append("deferred"), [&](std::expected<void, StoreError> r) {
    deferred_done.set_value(r.has_value());
  });

  std::thread closer([&] { db.reset(); });
  auto done = deferred_done.get_future();
  bool ran_while_paused = done.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  release.set_value();
  closer.join();
  ASSERT_TRUE(ran_while_paused);
  EXPECT_TRUE(done.get());

  auto reopened = Db::open(options);
  ASSERT_THAT(reopened, IsOk());
  auto rows =
      reopened->read([](const Connection& c) { return c.query_int64("SELECT count(*) FROM seq"); });
  ASSERT_TRUE(rows && *rows);
  EXPECT_EQ(**rows, 2);
}

}  // namespace
}  // namespace orvel::store

namespace orvel::store {
namespace {

// The feed keeps the last 1,024 change sets: a subscriber further behind is told how many
// it missed and goes on with the oldest kept one.
TEST(ChangeFeed, SlowSubscribersLearnHowManyTheyMissed) {
  orvel::testing::TempDir dir;
  auto db = Db::open(testing::test_options(dir.path() / "orvel.db"));
  ASSERT_THAT(db, IsOk());
  auto early = db->subscribe();
  for (int i = 0; i < 1030; ++i) {
    ASSERT_THAT(db->write([](WriteTx& tx) -> std::expected<void, StoreError> {
      tx.mark_changed();
      return {};
    }),
                IsOk());
  }
  auto late = db->subscribe();
  auto lagged = early.try_recv();
  EXPECT_EQ(lagged.status, base::ReceiveStatus::kLagged);
  EXPECT_EQ(lagged.missed, 6u);
  auto first = early.try_recv();
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)->rev, Rev(7));
  EXPECT_EQ(late.try_recv().status, base::ReceiveStatus::kEmpty)
      << "a new subscriber starts at the next change";
  Rev last;
  while (auto next = early.try_recv()) last = (*next)->rev;
  EXPECT_EQ(last, Rev(1030));
}

TEST(ChangeFeed, ClosingTheStoreEndsSubscriptions) {
  orvel::testing::TempDir dir;
  std::optional<ChangeReceiver> rx;
  {
    auto db = Db::open(testing::test_options(dir.path() / "orvel.db"));
    ASSERT_TRUE(db);
    rx.emplace(db->subscribe());
    ASSERT_TRUE(db->write([](WriteTx& tx) -> std::expected<void, StoreError> {
      tx.mark_changed();
      return {};
    }));
  }
  auto change = rx->recv_for(std::chrono::seconds(1));
  ASSERT_TRUE(change) << "the change committed before closing is still delivered";
  EXPECT_EQ((*change)->rev, Rev(1));
  EXPECT_EQ(rx->try_recv().status, base::ReceiveStatus::kClosed);
}

}  // namespace
}  // namespace orvel::store
