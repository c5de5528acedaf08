// A damaged page met at run time: reported once at ERROR and in the status, checked once in
// the background, the check's result logged and shown; a sound database reports nothing. With
// a pass scheduled, the met page brings the pass at once, which names the table; damage an
// earlier run marked is lifted only once a pass and the check both find the file sound.
#include "orvel/runtime/db_health.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <deque>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include <asio/any_io_executor.hpp>
#include <asio/execution_context.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "orvel/base/expected.h"
#include "orvel/testing/expected.h"
#include "orvel/testing/log_capture.h"
#include "orvel/testing/page_damage.h"
#include "orvel/testing/temp_dir.h"

namespace orvel::runtime {
namespace {

using orvel::testing::IsOk;

store::DbKey health_key() {
  std::array<std::uint8_t, store::DbKey::kSize> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(0x40 + i);
  return store::DbKey(bytes);
}

store::DbOptions health_options(const std::filesystem::path& path) {
  store::DbOptions options(path, health_key());
  options.vector = false;
  options.readers = 1;
  return options;
}

std::expected<std::int64_t, store::StoreError> count_of(const store::Connection& c,
                                                        const char* table) {
  ORVEL_TRY(auto n, c.query_int64(std::string("SELECT count(*) FROM ") + table));
  return n.value_or(-1);
}

// A store whose last page (a leaf of the big table) has one byte flipped; with `damage`
// false the file is left sound.
std::filesystem::path health_store(const std::filesystem::path& dir, bool damage) {
  auto path = dir / "orvel.db";
  {
    auto db = store::Db::open(health_options(path));
    EXPECT_THAT(db, IsOk());
    EXPECT_THAT(db->write([](store::WriteTx& tx) -> std::expected<void, store::StoreError> {
      return tx.conn().exec(
          "CREATE TABLE small(x INTEGER) STRICT; INSERT INTO small VALUES (1);"
          "CREATE TABLE big(x TEXT) STRICT; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT "
          "i + 1 FROM n WHERE i < 600) INSERT INTO big SELECT printf('%0300d', i) FROM n;");
    }),
                IsOk());
    EXPECT_THAT(db->raw([](store::Writer& w) {
      return store::writer_connection(w).exec("PRAGMA wal_checkpoint(TRUNCATE)");
    }),
                IsOk());
  }
  if (!damage) return path;
  orvel::testing::damage_last_page(path);
  return path;
}

// A context whose queue the test runs by hand. What is handed to it once its destruction
// has begun is counted instead of queued: there it would reach freed memory.
class HandContext : public asio::execution_context {
 public:
  struct Queue {
    std::mutex mutex;
    std::deque<std::move_only_function<void()>> jobs;
    bool gone = false;
    int handed_after_gone = 0;
  };

  explicit HandContext(std::shared_ptr<Queue> queue) : queue_(std::move(queue)) {}
  ~HandContext() {
    shutdown();  // the services first, as io_context does
    std::deque<std::move_only_function<void()>> dropped;
    std::lock_guard lock(queue_->mutex);
    queue_->gone = true;
    dropped.swap(queue_->jobs);
  }

  void run() {
    for (;;) {
      std::move_only_function<void()> job;
      {
        std::lock_guard lock(queue_->mutex);
        if (queue_->jobs.empty()) return;
        job = std::move(queue_->jobs.front());
        queue_->jobs.pop_front();
      }
      job();
    }
  }

 private:
  std::shared_ptr<Queue> queue_;
};

struct HandExecutor {
  HandContext* context;  // not used once the context is gone
  std::shared_ptr<HandContext::Queue> queue;

  asio::execution_context& query(asio::execution::context_t) const noexcept { return *context; }
  static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
    return asio::execution::blocking.never;
  }
  HandExecutor require(asio::execution::blocking_t::never_t) const { return *this; }
  template <class F>
  void execute(F f) const {
    std::lock_guard lock(queue->mutex);
    if (queue->gone) {
      ++queue->handed_after_gone;
      return;
    }
    queue->jobs.emplace_back(std::move(f));
  }
  bool operator==(const HandExecutor&) const = default;
};

std::size_t records_at(const orvel::testing::LogCapture& logs, log::Level level) {
  std::size_t n = 0;
  for (const auto& record : logs.records()) n += record.level == level ? 1 : 0;
  return n;
}

TEST(DbHealth, ADamagedPageIsReportedOnceAndCheckedOnce) {
  struct Case {
    const char* name;
    bool damaged;
  };
  const Case cases[] = {{"damaged page", true}, {"sound file", false}};
  for (const auto& c : cases) {
    orvel::testing::TempDir dir;
    auto options = health_options(health_store(dir.path(), c.damaged));
    auto health = std::make_shared<DbHealth>();
    health->watch(options);
    orvel::testing::LogCapture logs;
    auto db = store::Db::open(std::move(options));
    ASSERT_THAT(db, IsOk()) << c.name;
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    health->attach(*db, io.get_executor());

    // Met twice, by a reader and by the writer: one report, one check.
    for (int round = 0; round < 2; ++round) {
      auto read = db->read([](const store::Connection& conn) { return count_of(conn, "big"); });
      EXPECT_EQ(read.has_value(), !c.damaged) << c.name;
      auto write = db->write([](store::WriteTx& tx) -> std::expected<void, store::StoreError> {
        return tx.conn().exec("UPDATE big SET x = x || 'y'");
      });
      EXPECT_EQ(write.has_value(), !c.damaged) << c.name;
    }
    EXPECT_THAT(db->read([](const store::Connection& conn) { return count_of(conn, "small"); }),
                orvel::testing::IsOkAndHolds(1))
        << c.name;
    if (!c.damaged) {
      EXPECT_EQ(health->status(), DbHealthStatus{}) << c.name;
      EXPECT_EQ(records_at(logs, log::Level::kError), 0u) << c.name;
      continue;
    }
    while (!health->status().check_result) io.run_one();
    const auto status = health->status();
    EXPECT_TRUE(status.damaged_page);
    EXPECT_FALSE(status.checking);
    EXPECT_NE(status.check_result, "ok") << *status.check_result;
    EXPECT_EQ(records_at(logs, log::Level::kError), 1u);
    const auto reported = logs.find("damaged database page met");
    ASSERT_TRUE(reported.has_value());
    EXPECT_EQ(reported->level, log::Level::kError);
    const auto checked = logs.find("database check found problems");
    ASSERT_TRUE(checked.has_value());
    EXPECT_EQ(checked->field("result"), status.check_result);

    // Met again after the check: nothing new.
    EXPECT_FALSE(db->read([](const store::Connection& conn) { return count_of(conn, "big"); }));
    io.poll();
    EXPECT_EQ(records_at(logs, log::Level::kError), 1u);
    std::size_t checks = 0;
    for (const auto& record : logs.records())
      checks += record.message.starts_with("database check");
    EXPECT_EQ(checks, 1u);
  }
}

// The runtime destroys the context the check answers on while the check still runs on a
// reader: the answer must not be handed to the context that is gone.
TEST(DbHealth, ACheckEndingAfterItsContextIsGoneIsHandedNowhere) {
  struct Case {
    const char* name;
    bool context_gone;
  };
  const Case cases[] = {{"context destroyed first", true}, {"context alive", false}};
  for (const auto& c : cases) {
    orvel::testing::TempDir dir;
    orvel::testing::LogCapture logs;
    auto db = store::Db::open(health_options(health_store(dir.path(), false)));
    ASSERT_THAT(db, IsOk()) << c.name;
    // The one reader is held, so the check waits behind it.
    std::promise<void> held;
    std::promise<void> release;
    auto released = release.get_future().share();
    db->read_async(
        [&held, released](const store::Connection&) -> std::expected<void, store::StoreError> {
          held.set_value();
          released.wait();
          return {};
        },
        [](const std::expected<void, store::StoreError>&) {});
    held.get_future().wait();

    auto queue = std::make_shared<HandContext::Queue>();
    auto context = std::make_unique<HandContext>(queue);
    auto health = std::make_shared<DbHealth>();
    health->attach(*db, asio::any_io_executor(HandExecutor{context.get(), queue}));
    health->damaged_page_met();
    context->run();  // hands the check to the store
    if (c.context_gone) context.reset();
    std::promise<void> after;
    db->read_async(
        [](const store::Connection&) { return std::expected<void, store::StoreError>(); },
        [&after](const std::expected<void, store::StoreError>&) { after.set_value(); });
    release.set_value();
    // The one reader serves in order: once this is answered, the check has answered too.
    after.get_future().wait();
    EXPECT_EQ(queue->handed_after_gone, 0) << c.name;
    if (context) context->run();
    const auto status = health->status();
    EXPECT_EQ(status.checking, c.context_gone) << c.name;
    EXPECT_EQ(status.check_result, c.context_gone ? std::nullopt : std::optional<std::string>("ok"))
        << c.name;
  }
}

// Runs `io` on a thread of its own until the end of the scope.
class Running {
 public:
  Running() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~Running() {
    work_.reset();
    io_.stop();
    thread_.join();
  }
  asio::any_io_executor executor() { return io_.get_executor(); }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

template <class Done>
bool within_a_minute(Done done) {
  for (int i = 0; i < 6000 && !done(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return done();
}

TEST(DbHealth, AMetPageBringsThePassAtOnceWhichNamesTheTable) {
  orvel::testing::TempDir dir;
  auto options = health_options(health_store(dir.path(), true));
  auto health = std::make_shared<DbHealth>();
  health->watch(options);
  auto db = store::Db::open(std::move(options));
  ASSERT_THAT(db, IsOk());
  Running io;
  std::vector<DbHealthStatus> told;
  std::mutex told_mutex;
  health->on_change([&](const DbHealthStatus& status) {
    std::lock_guard lock(told_mutex);
    told.push_back(status);
  });
  const auto marker = dir.path() / "orvel.db-damage";
  health->attach(
      *db, io.executor(),
      DbHealthOptions{.pass = PassSchedule{.first = std::chrono::hours(24)}, .marker = marker});
  EXPECT_FALSE(db->read([](const store::Connection& conn) { return count_of(conn, "big"); }));
  // The status is set first; the store turns read-only and the marker is written right after.
  ASSERT_TRUE(within_a_minute([&] {
    const auto status = health->status();
    return status.damage && !status.damage->objects.empty() && !status.checking &&
           db->read_only() && std::filesystem::exists(marker);
  }));
  const auto status = health->status();
  EXPECT_EQ(status.damage->objects, std::vector<std::string>{"big"});
  EXPECT_EQ(status.damage->pages.size(), 1u);
  EXPECT_EQ(status.damage->found_by, kFoundByPass);
  EXPECT_TRUE(db->read_only());
  EXPECT_TRUE(std::filesystem::exists(marker));
  // Observers are told after the status is set, on the thread that set it.
  EXPECT_TRUE(within_a_minute([&] {
    std::lock_guard lock(told_mutex);
    return !told.empty() && told.back().damage == status.damage;
  }));
}

// A store started with a damage marker beside it: `members` and the inode of the store file
// plus `inode_offset` (0: this very file).
struct MarkedStart {
  std::optional<store::Db> db;  // outlives the running loop, as the health watch needs
  Running io;
  std::shared_ptr<DbHealth> health = std::make_shared<DbHealth>();
  std::filesystem::path marker;

  MarkedStart(const orvel::testing::TempDir& dir, nlohmann::json members, ino_t inode_offset = 0) {
    const auto path = health_store(dir.path(), false);
    marker = dir.path() / "orvel.db-damage";
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    members["inode"] = st.st_ino + inode_offset;
    std::ofstream(marker) << members.dump();
    auto opened = store::Db::open(health_options(path));
    EXPECT_THAT(opened, IsOk());
    if (!opened) return;
    db = std::move(*opened);
    health->attach(
        *db, io.executor(),
        DbHealthOptions{.pass = PassSchedule{.first = std::chrono::hours(24)}, .marker = marker});
  }
};

// A marker of this very file makes the store read-only before anything runs; a file found
// sound by a pass and by the check is writable again and the marker goes. A marker of a file
// since replaced is dropped at once.
TEST(DbHealth, AnEarlierRunsDamageHoldsUntilThePassAndTheCheckFindNone) {
  struct Case {
    const char* name;
    bool same_file;
  };
  for (const Case c : {Case{"same file", true}, Case{"file replaced", false}}) {
    orvel::testing::TempDir dir;
    MarkedStart start(dir, {{"pages", {7}}, {"objects", {"big"}}, {"foundAt", 5}},
                      c.same_file ? 0 : 1);
    auto& [db, io, health, marker] = start;
    if (!c.same_file) {
      EXPECT_EQ(health->status().damage, std::nullopt) << c.name;
      EXPECT_FALSE(db->read_only()) << c.name;
      EXPECT_FALSE(std::filesystem::exists(marker)) << c.name;
      continue;
    }
    const auto known = health->status().damage;
    ASSERT_TRUE(known.has_value());
    EXPECT_EQ(known->found_by, kFoundEarlier);
    EXPECT_EQ(known->pages, std::vector<std::int64_t>{7});
    EXPECT_TRUE(db->read_only());
    // The pass runs at once for it and the check follows; then the file is writable again.
    ASSERT_TRUE(within_a_minute([&] { return !health->status().damage; }));
    EXPECT_EQ(health->status().check_result, "ok");
    EXPECT_FALSE(db->read_only());
    EXPECT_FALSE(std::filesystem::exists(marker));
  }
}

// A marker of this file whose members the disk spoiled still holds the damage: what does not
// read as its type is left out, and nothing is thrown at start-up.
TEST(DbHealth, ASpoiledMarkerOfThisFileStillHoldsTheDamage) {
  orvel::testing::TempDir dir;
  MarkedStart start(dir, {{"pages", {7, "8", 1.5, 18446744073709551615ULL}},
                          {"objects", "big"},
                          {"foundAt", "yesterday"}});
  auto& [db, io, health, marker] = start;
  const auto known = health->status().damage;
  ASSERT_TRUE(known.has_value());
  EXPECT_EQ(known->found_by, kFoundEarlier);
  EXPECT_EQ(known->found_at, 0);
  EXPECT_EQ(known->pages, std::vector<std::int64_t>{7});
  EXPECT_TRUE(known->objects.empty());
  EXPECT_TRUE(db->read_only());
}

// The marker is JSON text: JSON's own white space around it reads as this file's mark; one
// nested past the shared limit, or with a mark, NUL or other white space about it, does not.
TEST(DbHealth, OnlyAMarkerThatReadsAsJsonMarksTheFile) {
  orvel::testing::TempDir dir;
  const auto db = dir.path() / "orvel.db";
  const auto marker = dir.path() / "orvel.db-damage";
  std::ofstream(db) << "x";
  struct stat st {};
  ASSERT_EQ(::stat(db.c_str(), &st), 0);
  const std::string record = R"({"pages":[7],"inode":)" + std::to_string(st.st_ino) + "}";
  const std::string inner = R"({"pages":[7],"inode":)" + std::to_string(st.st_ino) + ",\"x\":";
  struct Case {
    std::string text;
    bool marked;
  };
  const Case cases[] = {
      {record, true},
      {" \t\r\n" + record + "\r\n ", true},
      {inner + std::string(100, '[') + std::string(100, ']') + "}", true},
      {inner + std::string(200, '[') + std::string(200, ']') + "}", false},
      {record + "\u3000", false},
      {record + "\u00a0", false},
      {"\xEF\xBB\xBF" + record, false},
      {record + std::string(1, '\0') + "x", false},
  };
  for (const auto& c : cases) {
    { std::ofstream(marker, std::ios::binary | std::ios::trunc) << c.text; }
    EXPECT_EQ(damage_marked(marker, db), c.marked) << c.text;
  }
}

// A stop while a slice of the pass waits for the store's only reader: the wait for the
// watch's reads goes on until that slice has run, and no slice follows it. The runtime's
// shutdown waits so: a process ending under a running read crashes in the cipher.
TEST(DbHealth, AStopWaitsForTheSliceInFlightAndStartsNoOther) {
  orvel::testing::TempDir dir;
  auto db = store::Db::open(health_options(health_store(dir.path(), false)));
  ASSERT_THAT(db, IsOk());
  std::promise<void> release;
  std::promise<void> holding;
  db->read_async(
      [&](const store::Connection&) -> std::expected<int, store::StoreError> {
        holding.set_value();
        release.get_future().wait();
        return 0;
      },
      [](std::expected<int, store::StoreError>) {});
  holding.get_future().wait();

  asio::io_context io;
  auto health = std::make_shared<DbHealth>();
  kernel::CancelToken stop;
  health->attach(*db, io.get_executor(),
                 DbHealthOptions{.pass = PassSchedule{.first = std::chrono::milliseconds(0)}},
                 stop);
  // The handler that marks the pass begun also hands its first slice to the store.
  for (int i = 0; i < 100 && !health->status().passing; ++i) io.run_one();
  ASSERT_TRUE(health->status().passing);
  stop.cancel();
  EXPECT_FALSE(health->wait_reads(std::chrono::milliseconds(50)));
  release.set_value();
  EXPECT_TRUE(health->wait_reads(std::chrono::minutes(1)));
  io.restart();
  io.poll();
  EXPECT_TRUE(health->wait_reads(std::chrono::milliseconds(0)));
  const auto status = health->status();
  EXPECT_FALSE(status.passing);
  EXPECT_FALSE(status.last_pass_at);
}

}  // namespace
}  // namespace orvel::runtime
