// A database page overwritten with 8 bytes, wherever it lies, is found by the integrity pass
// and said through every channel a person sees: app.status, a change event, one desktop
// notification, and the log naming the table or index; the store then refuses writes and
// reads on, and the next start knows it too. The page that opening the store reads refuses the
// start and names the way on. The newest copy put back from the backups folder brings a
// working system back, the damaged file kept untouched beside it. A sound database, written to
// while passes run, is never flagged; a copy put back over it keeps it aside as replaced.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "fixture.h"
#include "orvel/runtime/builder.h"
#include "orvel/runtime/db_health.h"
#include "orvel/testing/log_capture.h"
#include "orvel/testing/page_damage.h"
#include "orvel/testing/recording_shell.h"

namespace orvel::runtime {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::home_builder;
using testing::TempHome;

// Long enough for any pass over these small files on a loaded machine; not a speed goal.
constexpr auto kHangGuard = 60s;

template <class Done>
bool soon(Done done) {
  const auto until = std::chrono::steady_clock::now() + kHangGuard;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return static_cast<bool>(done());
}

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

PassSchedule quick_pass() {
  return PassSchedule{.first = 200ms, .every = 24h, .slice_pages = 64, .min_pause = 1ms};
}

std::expected<void, store::StoreError> insert_meta(store::WriteTx& tx, int n) {
  tx.mark_changed();
  return tx.conn().exec("INSERT OR REPLACE INTO meta(key, value) VALUES ('test.write." +
                        std::to_string(n) + "', 'v')");
}

// One home folder whose database holds some megabytes and has a copy in the backups folder.
class DamageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    asio::thread_pool pool(2);
    auto builder = home_builder();
    builder.start_accounts = false;
    builder.integrity_pass.reset();
    paths_ = builder.paths;
    auto runtime = std::move(builder).build(pool.get_executor());
    ASSERT_TRUE(runtime.has_value()) << runtime.error().display();
    ASSERT_TRUE(runtime->db()
                    .write([](store::WriteTx& tx) {
                      return tx.conn().exec(
                          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE "
                          "i < 8000) INSERT INTO meta(key, value) SELECT 'test.filler.' || i, "
                          "hex(randomblob(700 + i % 900)) FROM n");
                    })
                    .has_value());
    auto meta_root = runtime->db().read([](const store::Connection& conn) {
      return conn.query_int64("SELECT rootpage FROM sqlite_schema WHERE name = 'meta'");
    });
    ASSERT_TRUE(meta_root && *meta_root);
    meta_root_ = **meta_root;
    auto account_root = runtime->db().read([](const store::Connection& conn) {
      return conn.query_int64("SELECT rootpage FROM sqlite_schema WHERE name = 'account'");
    });
    ASSERT_TRUE(account_root && *account_root);
    account_root_ = **account_root;
    auto page_size = runtime->db().read(
        [](const store::Connection& conn) { return conn.query_int64("PRAGMA page_size"); });
    ASSERT_TRUE(page_size && *page_size && **page_size > 0);
    page_size_ = **page_size;
    auto copy = runtime->db().pre_upgrade_backup(paths_.backups_dir, 1'700'000'000'000);
    ASSERT_TRUE(copy.has_value()) << copy.error().display();
    copy_ = *copy;
    ASSERT_TRUE(runtime->shutdown(5s).checkpointed);
    pristine_ = file_text(paths_.db_path);
  }

  // The pages of the pristine file: a pass that read it through read at least these.
  std::int64_t pristine_pages() const {
    return static_cast<std::int64_t>(pristine_.size()) / page_size_;
  }

  // The pristine file back in place, nothing beside it.
  void reset_file() {
    std::error_code ec;
    for (const char* suffix : {"-wal", "-shm", "-damage"})
      fs::remove(paths_.db_path.string() + suffix, ec);
    std::ofstream(paths_.db_path, std::ios::binary | std::ios::trunc) << pristine_;
  }

  std::expected<Runtime, StartError> start(asio::thread_pool& pool,
                                           std::shared_ptr<orvel::testing::RecordingNotifier> n,
                                           PassSchedule pass = quick_pass(), bool restore = false) {
    auto builder = home_builder();
    builder.start_accounts = false;
    builder.integrity_pass = pass;
    builder.notifier = std::move(n);
    builder.restore_copy = restore;
    return std::move(builder).build(pool.get_executor());
  }

  static nlohmann::json app_status(const Runtime& runtime, asio::thread_pool& pool) {
    auto calling = runtime.dispatcher().call("app.status", kernel::Caller::ui("main"),
                                             nlohmann::json::object());
    auto status = asio::co_spawn(pool, std::move(calling), asio::use_future).get();
    EXPECT_TRUE(status.has_value());
    return status ? *status : nlohmann::json();
  }

  // Every channel says the damage, and the store reads on but writes nothing.
  void expect_said(const Runtime& runtime, asio::thread_pool& pool, kernel::EventReceiver& events,
                   const orvel::testing::RecordingNotifier& notifier,
                   const orvel::testing::LogCapture& logs, const std::string& label,
                   bool announced_here = true) {
    const auto damage = runtime.services()->db_health->status().damage;
    ASSERT_TRUE(damage.has_value()) << label;
    EXPECT_FALSE(damage->objects.empty()) << label;
    EXPECT_EQ(damage->copy ? damage->copy->path : fs::path(), copy_) << label;

    const auto status = app_status(runtime, pool);
    ASSERT_FALSE(status["issues"].empty()) << label;
    EXPECT_EQ(status["issues"][0]["kind"], "database_damaged") << label;
    EXPECT_EQ(status["issues"][0]["code"], "INTERNAL") << label;
    EXPECT_EQ(status["issues"][0]["action"], "restore_copy") << label;

    bool announced = false;
    for (auto read = events.try_recv(); read.status != base::ReceiveStatus::kEmpty;
         read = events.try_recv()) {
      if (read.status != base::ReceiveStatus::kValue) continue;
      const auto* changed = std::get_if<kernel::ChangedEvent>(&*read);
      announced = announced || (changed && changed->topics ==
                                               std::vector<kernel::Topic>{kernel::Topic::kSync,
                                                                          kernel::Topic::kAccount});
    }
    // A start that knew it from the marker announced it before anyone could listen.
    EXPECT_TRUE(announced || !announced_here) << label;

    const auto shown = notifier.shown();
    ASSERT_EQ(shown.size(), 1u) << label;
    EXPECT_EQ(shown[0].title, kDamageTitle) << label;
    EXPECT_EQ(shown[0].body, damage_text(*damage)) << label;
    EXPECT_THAT(shown[0].body, ::testing::HasSubstr("--restore-copy")) << label;

    const auto logged = logs.find("database damaged; writes stopped until a copy is restored");
    ASSERT_TRUE(logged.has_value()) << label;
    EXPECT_EQ(logged->level, log::Level::kError) << label;
    std::string objects;
    for (const auto& object : damage->objects) objects += (objects.empty() ? "" : ", ") + object;
    EXPECT_EQ(logged->field("objects"), objects) << label;

    EXPECT_TRUE(runtime.db().read_only()) << label;
    auto refused = runtime.db().write([](store::WriteTx& tx) { return insert_meta(tx, 0); });
    ASSERT_FALSE(refused) << label;
    EXPECT_EQ(refused.error().kind(), store::StoreErrorKind::kDamaged) << label;
    {
      auto r = runtime.db().read([](const store::Connection& c) {
        return c.query_int64("SELECT count(*) FROM sqlite_schema");
      });
      EXPECT_TRUE(r.has_value()) << label << (r ? "" : r.error().display());
    }
    EXPECT_TRUE(fs::exists(paths_.db_path.string() + std::string(kDamageMarkerSuffix))) << label;
  }

  void expect_refused(const StartError& error, const std::string& label) const {
    ASSERT_NE(error.startup(), nullptr) << label << ": " << error.display();
    EXPECT_EQ(error.startup()->code, kernel::ErrorCode::kInternal) << label;
    EXPECT_THAT(error.display(), ::testing::HasSubstr(std::string(kDamageTitle))) << label;
    EXPECT_THAT(error.display(), ::testing::HasSubstr("--restore-copy")) << label;
    EXPECT_THAT(error.display(), ::testing::HasSubstr(copy_.string())) << label;
  }

  Paths paths_;
  fs::path copy_;
  std::int64_t meta_root_ = 0;
  std::int64_t account_root_ = 0;
  std::int64_t page_size_ = 4096;
  std::string pristine_;

 private:
  TempHome home_;
};

TEST_F(DamageTest, APageOverwrittenAnywhereIsFoundAndSaidEverywhere) {
  for (const int percent : {10, 20, 30, 40, 50, 60, 70, 80, 90, 97}) {
    const std::string label = std::to_string(percent) + " %";
    reset_file();
    const auto page = orvel::testing::overwrite_page_at(paths_.db_path, percent);
    orvel::testing::LogCapture logs;
    asio::thread_pool pool(2);
    auto notifier = std::make_shared<orvel::testing::RecordingNotifier>();
    auto runtime = start(pool, notifier);
    if (!runtime) {
      // A page that opening the store reads: the start is refused with the way on.
      expect_refused(runtime.error(), label);
      continue;
    }
    auto events = runtime->output_bus().subscribe();
    ASSERT_TRUE(soon([&] {
      const auto status = runtime->services()->db_health->status();
      return status.damage && !status.damage->objects.empty() && !notifier->shown().empty();
    })) << label;
    // Within the bound: found by this start's first pass over the whole file (or by the check
    // a read that met the page started), never left to a later pass or run.
    ASSERT_TRUE(soon([&] { return runtime->services()->db_health->status().last_pass_at; }))
        << label;
    const auto health = runtime->services()->db_health->status();
    EXPECT_EQ(health.damage->pages, std::vector<std::int64_t>{page}) << label;
    EXPECT_THAT(health.damage->found_by,
                ::testing::AnyOf(std::string(kFoundByPass), std::string(kFoundByCheck)))
        << label;
    EXPECT_LE(health.damage->found_at, *health.last_pass_at) << label;
    EXPECT_GE(health.pages_checked.value_or(0), pristine_pages()) << label;
    expect_said(*runtime, pool, events, *notifier, logs, label);
    runtime->shutdown(5s);
  }
}

// The damage is kept for the next start, which is read-only from its first moment and says so
// again; the newest copy put back brings everything back, the damaged file kept aside as it was.
// The start's own bookkeeping writes wait for a sound file rather than refuse the start.
TEST_F(DamageTest, TheNextStartKnowsItAndARestoredCopyWorks) {
  reset_file();
  orvel::testing::overwrite_page_at(paths_.db_path, 60);
  {
    asio::thread_pool pool(2);
    auto runtime = start(pool, std::make_shared<orvel::testing::RecordingNotifier>());
    ASSERT_TRUE(runtime.has_value()) << runtime.error().display();
    ASSERT_TRUE(soon([&] { return runtime->services()->db_health->status().damage.has_value(); }));
    runtime->shutdown(5s);
  }
  {
    // Too late a pass to matter: the marker alone makes the store read-only.
    orvel::testing::LogCapture logs;
    asio::thread_pool pool(2);
    auto notifier = std::make_shared<orvel::testing::RecordingNotifier>();
    auto runtime = start(pool, notifier, PassSchedule{.first = 24h});
    ASSERT_TRUE(runtime.has_value()) << runtime.error().display();
    auto events = runtime->output_bus().subscribe();
    EXPECT_EQ(runtime->services()->db_health->status().damage->found_by, kFoundEarlier);
    ASSERT_TRUE(soon([&] { return !notifier->shown().empty(); }));
    expect_said(*runtime, pool, events, *notifier, logs, "next start", false);
    runtime->shutdown(5s);
  }

  const std::string damaged = file_text(paths_.db_path);
  asio::thread_pool pool(2);
  auto notifier = std::make_shared<orvel::testing::RecordingNotifier>();
  auto runtime = start(pool, notifier, quick_pass(), true);
  ASSERT_TRUE(runtime.has_value()) << runtime.error().display();
  ASSERT_TRUE(
      soon([&] { return runtime->services()->db_health->status().last_pass_at.has_value(); }));
  EXPECT_EQ(runtime->services()->db_health->status().damage, std::nullopt);
  EXPECT_FALSE(runtime->db().read_only());
  EXPECT_TRUE(runtime->db().write([](store::WriteTx& tx) { return insert_meta(tx, 1); }));
  EXPECT_TRUE(app_status(*runtime, pool)["issues"].empty());
  EXPECT_TRUE(notifier->shown().empty());

  std::vector<fs::path> aside;
  for (const auto& entry : fs::directory_iterator(paths_.set_aside_dir)) aside.push_back(entry);
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_THAT(aside[0].filename().string(), ::testing::StartsWith("damaged-db-"));
  EXPECT_THAT(runtime->services()->restored,
              ::testing::AllOf(::testing::HasSubstr(copy_.string()),
                               ::testing::HasSubstr("the damaged database is kept untouched in " +
                                                    aside[0].string())));
  EXPECT_TRUE(file_text(aside[0] / "orvel.db") == damaged) << "the damaged file is untouched";
  EXPECT_TRUE(fs::exists(aside[0] / ("orvel.db" + std::string(kDamageMarkerSuffix))));
  EXPECT_FALSE(fs::exists(paths_.db_path.string() + std::string(kDamageMarkerSuffix)));
  EXPECT_TRUE(fs::exists(copy_)) << "the copy stays in the backups folder";
  runtime->shutdown(5s);
}

// The page that opening the store reads: the start is refused and says how to go on, and the
// copy put back starts.
TEST_F(DamageTest, APageTheStartReadsRefusesTheStartWithTheWayOn) {
  reset_file();
  orvel::testing::overwrite_page(paths_.db_path, meta_root_);
  asio::thread_pool pool(2);
  auto refused = start(pool, nullptr);
  ASSERT_FALSE(refused.has_value());
  expect_refused(refused.error(), "meta's root page");

  auto restored = start(pool, nullptr, quick_pass(), true);
  ASSERT_TRUE(restored.has_value()) << restored.error().display();
  EXPECT_TRUE(restored->db().write([](store::WriteTx& tx) { return insert_meta(tx, 2); }));
  // The refused start marked the file damaged, and the folder it is kept in says so.
  std::vector<fs::path> aside;
  for (const auto& entry : fs::directory_iterator(paths_.set_aside_dir)) aside.push_back(entry);
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_THAT(aside[0].filename().string(), ::testing::StartsWith("damaged-db-"));
  EXPECT_THAT(restored->services()->restored, ::testing::HasSubstr("the damaged database"));
  restored->shutdown(5s);
}

// A page only a later step of the start reads (the accounts to start): the start is refused
// with the same way on as at opening, not with a bare store error.
TEST_F(DamageTest, APageALaterStepOfTheStartReadsRefusesTheStartWithTheWayOn) {
  reset_file();
  orvel::testing::overwrite_page(paths_.db_path, account_root_);
  asio::thread_pool pool(2);
  auto builder = home_builder();
  builder.integrity_pass = PassSchedule{.first = 24h};
  auto refused = std::move(builder).build(pool.get_executor());
  ASSERT_FALSE(refused.has_value());
  expect_refused(refused.error(), "the account table's root page");
}

// A copy put back over a database nothing found damaged: the file kept aside is not called
// damaged, and the start says what it did.
TEST_F(DamageTest, ACopyPutBackOverASoundDatabaseKeepsItAsReplaced) {
  reset_file();
  asio::thread_pool pool(2);
  auto runtime = start(pool, nullptr, PassSchedule{.first = 24h}, true);
  ASSERT_TRUE(runtime.has_value()) << runtime.error().display();
  std::vector<fs::path> aside;
  for (const auto& entry : fs::directory_iterator(paths_.set_aside_dir)) aside.push_back(entry);
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_THAT(aside[0].filename().string(), ::testing::StartsWith("replaced-db-"));
  EXPECT_TRUE(file_text(aside[0] / "orvel.db") == pristine_) << "kept as it was";
  EXPECT_THAT(runtime->services()->restored,
              ::testing::AllOf(::testing::HasSubstr(copy_.string()),
                               ::testing::HasSubstr("not known to be damaged"),
                               ::testing::HasSubstr(aside[0].string())));
  EXPECT_FALSE(runtime->db().read_only());
  runtime->shutdown(5s);
}

// With no copy to put back, the status and the notification offer the clean resync; it keeps
// the damaged file aside as it was and starts on a new database, writable, that holds every
// table still read whole and names the one the damaged page cost.
TEST_F(DamageTest, WithNoCopyTheCleanResyncStartsOnANewDatabase) {
  reset_file();
  fs::remove(copy_);
  orvel::testing::overwrite_page_at(paths_.db_path, 60);
  {
    asio::thread_pool pool(2);
    auto notifier = std::make_shared<orvel::testing::RecordingNotifier>();
    auto runtime = start(pool, notifier);
    ASSERT_TRUE(runtime.has_value()) << runtime.error().display();
    ASSERT_TRUE(soon([&] { return !notifier->shown().empty(); }));
    EXPECT_EQ(app_status(*runtime, pool)["issues"][0]["action"], "clean_resync");
    EXPECT_THAT(notifier->shown()[0].body, ::testing::HasSubstr(std::string(kCleanResyncOption)));
    runtime->shutdown(5s);
  }
  const std::string damaged = file_text(paths_.db_path);
  asio::thread_pool pool(2);
  auto builder = home_builder();
  builder.start_accounts = false;
  builder.integrity_pass = quick_pass();
  builder.clean_resync = true;
  auto runtime = std::move(builder).build(pool.get_executor());
  ASSERT_TRUE(runtime.has_value()) << runtime.error().display();
  ASSERT_TRUE(
      soon([&] { return runtime->services()->db_health->status().last_pass_at.has_value(); }));
  EXPECT_EQ(runtime->services()->db_health->status().damage, std::nullopt);
  EXPECT_TRUE(runtime->db().write([](store::WriteTx& tx) { return insert_meta(tx, 3); }));
  std::vector<fs::path> aside;
  for (const auto& entry : fs::directory_iterator(paths_.set_aside_dir)) aside.push_back(entry);
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_THAT(aside[0].filename().string(), ::testing::StartsWith("damaged-db-"));
  EXPECT_TRUE(file_text(aside[0] / "orvel.db") == damaged) << "the damaged file is untouched";
  EXPECT_THAT(runtime->services()->restored,
              ::testing::AllOf(::testing::HasSubstr("the damaged database is kept untouched in " +
                                                    aside[0].string()),
                               ::testing::HasSubstr("(left out: meta)"),
                               ::testing::HasSubstr("the mail syncs again from Gmail")));
  runtime->shutdown(5s);
}

// Passes over a sound file while a user's writes commit: nothing is ever flagged.
TEST_F(DamageTest, ASoundDatabaseIsNeverFlagged) {
  reset_file();
  orvel::testing::LogCapture logs;
  asio::thread_pool pool(2);
  auto notifier = std::make_shared<orvel::testing::RecordingNotifier>();
  auto runtime =
      start(pool, notifier,
            PassSchedule{.first = 0ms, .every = 50ms, .slice_pages = 16, .min_pause = 0ms});
  ASSERT_TRUE(runtime.has_value()) << runtime.error().display();
  std::optional<std::int64_t> first_pass;
  int writes = 0;
  ASSERT_TRUE(soon([&] {
    EXPECT_TRUE(runtime->db().write([&](store::WriteTx& tx) { return insert_meta(tx, writes); }));
    ++writes;
    const auto at = runtime->services()->db_health->status().last_pass_at;
    if (at && !first_pass) first_pass = at;
    // Three passes at least, with writes during each.
    return at && first_pass && *at >= *first_pass + 100;
  }));
  const auto status = runtime->services()->db_health->status();
  EXPECT_EQ(status.damage, std::nullopt);
  EXPECT_FALSE(status.damaged_page);
  EXPECT_GT(status.pages_checked.value_or(0), 1000);
  EXPECT_TRUE(app_status(*runtime, pool)["issues"].empty());
  EXPECT_TRUE(notifier->shown().empty());
  for (const auto& record : logs.records()) {
    if (record.target == "orvel_runtime::db_health") {
      EXPECT_LT(record.level, log::Level::kWarn);
    }
  }
  EXPECT_FALSE(logs.find("damaged database page met").has_value());
  EXPECT_FALSE(fs::exists(paths_.db_path.string() + std::string(kDamageMarkerSuffix)));
  runtime->shutdown(5s);
}

}  // namespace
}  // namespace orvel::runtime
