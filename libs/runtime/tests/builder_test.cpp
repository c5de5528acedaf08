// The runtime start: folders and the first key on a fresh home, reuse on the second start,
// the refusals (missing key, end-to-end profiles, a database from a newer build), the
// change bridge, and shutdown within its deadline.
#include "orvel/runtime/builder.h"

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <future>
#include <limits>
#include <optional>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "fixture.h"
#include "modules/llm_module.h"
#include "notify/feed_wait.h"
#include "orvel/base/broadcast.h"
#include "orvel/base/expected.h"
#include "orvel/kernel/actions_api.h"
#include "orvel/kernel/auth.h"
#include "orvel/kernel/drafts_api.h"
#include "orvel/kernel/embedder.h"
#include "orvel/kernel/jobs.h"
#include "orvel/kernel/kernel.h"
#include "orvel/kernel/llm_client.h"
#include "orvel/kernel/safe_http.h"
#include "orvel/llm/service.h"
#include "orvel/query/embed_worker.h"
#include "orvel/query/semantic.h"
#include "orvel/query/service.h"
#include "orvel/query/vector_cache.h"
#include "orvel/runtime/home_lock.h"
#include "orvel/runtime/image_host.h"
#include "orvel/store/key_store.h"
#include "orvel/sync/sql_store.h"
#include "orvel/testing/expected.h"
#include "orvel/testing/fake_llm.h"
#include "orvel/testing/log_capture.h"

namespace orvel::runtime {
namespace {

using namespace std::chrono_literals;
using orvel::testing::IsOk;
using testing::home_builder;
using testing::TempHome;

std::uint32_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

TEST(RuntimeStart, FirstStartCreatesFoldersAndKeyAndTheSecondReusesThem) {
  TempHome home;
  orvel::testing::LogCapture logs;
  asio::thread_pool pool(2);
  std::string first_key;
  {
    auto runtime = home_builder().build(pool.get_executor());
    ASSERT_TRUE(runtime.has_value()) << runtime.error().display();
    const auto& paths = runtime->services()->paths;
    for (const auto& folder : {paths.data_dir, paths.backups_dir, paths.auto_exports_dir,
                               paths.caches_dir, paths.open_dir, paths.logs_dir}) {
      EXPECT_EQ(mode_of(folder), 0700u) << folder;
    }
    EXPECT_TRUE(std::filesystem::exists(paths.db_path));
    store::DirKeyStore keys(home.key_dir(), "orvel");
    ASSERT_THAT(keys.active(), orvel::testing::IsOkAndHolds(1u));
    auto key = keys.load(1);
    ASSERT_TRUE(key && *key);
    first_key = std::string((*key)->to_hex().view());
    EXPECT_EQ(mode_of(keys.key_path(1)), 0600u);
    auto started = logs.find("runtime started");
    ASSERT_TRUE(started.has_value());
    EXPECT_EQ(started->field("channel"), "release");
    runtime->shutdown(2s);
  }
  {
    auto again = home_builder().build(pool.get_executor());
    ASSERT_TRUE(again.has_value()) << again.error().display();
    store::DirKeyStore keys(home.key_dir(), "orvel");
    auto key = keys.load(1);
    ASSERT_TRUE(key && *key);
    EXPECT_EQ(std::string((*key)->to_hex().view()), first_key);
    EXPECT_FALSE(keys.load(2).value().has_value());
    again->shutdown(2s);
  }
}

TEST(RuntimeStart, ExistingDatabaseWithoutItsKeyIsRefused) {
  TempHome home;
  asio::thread_pool pool(2);
  {
    auto runtime = home_builder().build(pool.get_executor());
    ASSERT_TRUE(runtime.has_value()) << runtime.error().display();
    runtime->shutdown(2s);
  }
  // The key store reads a missing active mark as generation 1: take the key itself away.
  std::filesystem::remove(home.key_dir() / "orvel.key-active");
  std::filesystem::remove(home.key_dir() / "orvel.key");
  const auto db_path = home_builder().paths.db_path;
  const auto size = std::filesystem::file_size(db_path);
  auto refused = home_builder().build(pool.get_executor());
  ASSERT_FALSE(refused.has_value());
  ASSERT_NE(refused.error().startup(), nullptr) << refused.error().display();
  EXPECT_EQ(refused.error().startup()->code, kernel::ErrorCode::kInternal);
  EXPECT_EQ(refused.error().display(), "startup: database key missing");
  EXPECT_EQ(std::filesystem::file_size(db_path), size);
  EXPECT_FALSE(std::filesystem::exists(home.key_dir() / "orvel.key"));
}

// A key whose database is gone or empty: the start is refused with the ways on, and the
// file stays as it was; asked for a fresh start, a new database is made under the same key.
TEST(RuntimeStart, DatabaseLostWhileItsKeyExistsIsRefusedUnlessFreshStartIsAsked) {
  struct Case {
    const char* name;
    bool keep_empty_file;
  };
  const Case cases[] = {{"empty file", true}, {"no file", false}};
  asio::thread_pool pool(2);
  for (const auto& c : cases) {
    TempHome home;
    {
      auto runtime = home_builder().build(pool.get_executor());
      ASSERT_TRUE(runtime.has_value()) << runtime.error().display();
      runtime->shutdown(2s);
    }
    const auto db_path = home_builder().paths.db_path;
    for (const char* suffix : {"", "-wal", "-shm"}) {
      std::filesystem::remove(db_path.string() + suffix);
    }
    if (c.keep_empty_file) std::ofstream(db_path, std::ios::binary).close();

    auto refused = home_builder().build(pool.get_executor());
    ASSERT_FALSE(refused.has_value()) << c.name;
    EXPECT_TRUE(refused.error().database_lost()) << refused.error().display();
    const std::string message = refused.error().display();
    EXPECT_TRUE(message.starts_with("startup: database missing or empty while its key exists"))
        << message;
    EXPECT_NE(message.find(home_builder().paths.backups_dir.string()), std::string::npos)
        << message;
    EXPECT_NE(message.find("--fresh-start"), std::string::npos) << message;
    EXPECT_EQ(std::filesystem::exists(db_path), c.keep_empty_file) << c.name;
    if (c.keep_empty_file) {
      EXPECT_EQ(std::filesystem::file_size(db_path), 0u) << c.name;
    }

    auto builder = home_builder();
    builder.fresh_start = true;
    auto fresh = std::move(builder).build(pool.get_executor());
    ASSERT_TRUE(fresh.has_value()) << c.name << ": " << fresh.error().display();
    EXPECT_GT(std::filesystem::file_size(db_path), 0u) << c.name;
    store::DirKeyStore keys(home.key_dir(), "orvel");
    EXPECT_FALSE(keys.load(2).value().has_value()) << "the same key: " << c.name;
    fresh->shutdown(2s);
  }
}

// A first start killed after it made its key and before its database held anything leaves
// the key, its mark and at most an empty file: the next start is still the first, under the
// same key, and a start after that which finds the data gone is refused again.
TEST(RuntimeStart, AFirstStartCutShortBeforeItsDatabaseIsResumed) {
  asio::thread_pool pool(2);
  for (const bool empty_file : {false, true}) {
    TempHome home;
    {
      auto runtime = home_builder().build(pool.get_executor());
      ASSERT_TRUE(runtime.has_value()) << runtime.error().display();
      runtime->shutdown(2s);
    }
    const auto db_path = home_builder().paths.db_path;
    const std::filesystem::path mark = db_path.string() + "-first-start";
    EXPECT_FALSE(std::filesystem::exists(mark)) << "a finished first start leaves no mark";
    for (const char* suffix : {"", "-wal", "-shm"}) {
      std::filesystem::remove(db_path.string() + suffix);
    }
    if (empty_file) std::ofstream(db_path, std::ios::binary).close();
    std::ofstream(mark, std::ios::binary).close();

    auto resumed = home_builder().build(pool.get_executor());
    ASSERT_TRUE(resumed.has_value()) << empty_file << ": " << resumed.error().display();
    EXPECT_GT(std::filesystem::file_size(db_path), 0u);
    EXPECT_FALSE(std::filesystem::exists(mark));
    store::DirKeyStore keys(home.key_dir(), "orvel");
    EXPECT_FALSE(keys.load(2).value().has_value()) << "the same key";
    resumed->shutdown(2s);

    for (const char* suffix : {"", "-wal", "-shm"}) {
      std::filesystem::remove(db_path.string() + suffix);
    }
    auto refused = home_builder().build(pool.get_executor());
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().database_lost()) << refused.error().display();
  }
}

TEST(RuntimeStart, EveryProfileNameStopsStartBeforeAnyFolderExists) {
  struct Case {
    std::optional<std::string> profile;
    bool data_dir;
    kernel::ErrorCode code;
    std::string message;
  };
  const Case cases[] = {
      {"fixture", true, kernel::ErrorCode::kUnsupported,
       "fixture profile not compiled in (feature `fixtures`)"},
      {"fixture", false, kernel::ErrorCode::kValidationFailed,
       "ORVEL_E2E_PROFILE=fixture needs ORVEL_DATA_DIR"},
      {"Fixture", false, kernel::ErrorCode::kValidationFailed, "unknown ORVEL_E2E_PROFILE"},
      {"", true, kernel::ErrorCode::kValidationFailed, "unknown ORVEL_E2E_PROFILE"},
  };
  for (const auto& c : cases) {
    TempHome home;
    ::setenv("ORVEL_E2E_PROFILE", c.profile->c_str(), 1);
    if (c.data_dir) ::setenv("ORVEL_DATA_DIR", (home.path() / "profile").c_str(), 1);
    asio::thread_pool pool(1);
    auto refused = home_builder().build(pool.get_executor());
    ASSERT_FALSE(refused.has_value()) << *c.profile;
    ASSERT_NE(refused.error().startup(), nullptr);
    EXPECT_EQ(refused.error().startup()->code, c.code) << *c.profile;
    EXPECT_EQ(refused.error().startup()->message, c.message) << *c.profile;
    EXPECT_TRUE(std::filesystem::is_empty(home.path())) << *c.profile;
  }
}

// A development start pointed into the release bundle's folder stops with the paths error
// and leaves that folder as it found it: no folder made, no lock file left in it. The same
// holds for the home lock a shell takes before it builds.
TEST(RuntimeStart, ADevelopmentStartNeverTouchesTheReleaseFolder) {
  orvel::testing::TempDir dir;
  const auto release_dir = dir.path() / std::string(kBundleId);
  PathEnv env;
  env.home = dir.path().string();
  env.release = false;
  env.data_dir = (release_dir / "profile").string();
  env.dev_secrets_dir = (dir.path() / "secrets").string();
  auto paths = Paths::resolve(env);
  ASSERT_TRUE(paths.has_value());
  EXPECT_FALSE(HomeLock::take(*paths).has_value());
  EXPECT_FALSE(std::filesystem::exists(release_dir));
  asio::thread_pool pool(2);
  auto refused = RuntimeBuilder(*paths).build(pool.get_executor());
  ASSERT_FALSE(refused.has_value());
  ASSERT_NE(refused.error().path(), nullptr) << refused.error().display();
  EXPECT_EQ(refused.error().path()->error, PathError::kReleaseFolder);
  EXPECT_FALSE(std::filesystem::exists(release_dir));
}

// A development build keeps no credential items of its own: its shell hands them in, and a
// start without them is refused once the database is open.
TEST(RuntimeStart, ADevelopmentStartWithoutHandedInCredentialsIsRefused) {
  orvel::testing::TempDir dir;
  PathEnv env;
  env.home = dir.path().string();
  env.release = false;
  env.data_dir = (dir.path() / "profile").string();
  env.dev_secrets_dir = (dir.path() / "secrets").string();
  auto paths = Paths::resolve(env);
  ASSERT_TRUE(paths.has_value());
  asio::thread_pool pool(2);
  auto refused = RuntimeBuilder(*paths).build(pool.get_executor());
  ASSERT_FALSE(refused.has_value());
  ASSERT_NE(refused.error().startup(), nullptr) << refused.error().display();
  EXPECT_EQ(refused.error().startup()->code, kernel::ErrorCode::kInternal);
  EXPECT_EQ(refused.error().startup()->message, "dev channel in a release build");
}

TEST(RuntimeStart, PathErrorsAndTheirTexts) {
  struct Case {
    std::optional<std::string> home;
    std::string display;
    std::string detail;
  };
  // An empty HOME is an empty home, which is not absolute; only an unset one is unknown.
  const Case cases[] = {
      {std::nullopt, "paths: home directory unknown", "HOME is not set"},
      {"", "paths: path must be absolute", "HOME is \"\""},
      {"x/y", "paths: path must be absolute", "HOME is \"x/y\""},
  };
  for (const Case& c : cases) {
    TempHome home;
    if (c.home) {
      ::setenv("HOME", c.home->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
    auto builder = RuntimeBuilder::from_env();
    ASSERT_FALSE(builder.has_value()) << c.display;
    EXPECT_EQ(builder.error().display(), c.display);
    EXPECT_EQ(builder.error().detail(), c.detail);
  }
}

TEST(RuntimeStart, ChangesReachTheOutputBusAndShutdownIsQuick) {
  TempHome home;
  asio::thread_pool pool(2);
  auto runtime = home_builder().build(pool.get_executor());
  ASSERT_TRUE(runtime.has_value()) << runtime.error().display();
  auto rx = runtime->output_bus().subscribe();
  ASSERT_THAT(runtime->db().write([](store::WriteTx& tx) -> std::expected<void, store::StoreError> {
    tx.changed(kernel::Topic::kSetting);
    return {};
  }),
              IsOk());
  std::optional<kernel::Event> got;
  for (int i = 0; i < 200 && !got; ++i) {
    auto read = rx.try_recv();
    if (read) got = std::move(*read);
    if (!got) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(std::holds_alternative<kernel::ChangedEvent>(*got));
  EXPECT_THAT(std::get<kernel::ChangedEvent>(*got).topics,
              ::testing::Contains(kernel::Topic::kSetting));

  orvel::testing::LogCapture logs;
  const auto began = std::chrono::steady_clock::now();
  auto report = runtime->shutdown(2s);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
  EXPECT_TRUE(report.timed_out.empty());
  EXPECT_TRUE(report.checkpointed);
  EXPECT_EQ(logs.line("runtime stopped"),
            "info orvel_runtime::builder runtime stopped timed_out=0");
  EXPECT_TRUE(runtime->stopped());
  // A second shutdown does nothing and logs nothing.
  orvel::testing::LogCapture quiet;
  EXPECT_EQ(runtime->shutdown(2s), ShutdownReport{});
  EXPECT_TRUE(quiet.records().empty());
}

TEST(RuntimeStart, AKernelHandedInIsTheOneTheRuntimeRuns) {
  TempHome home;
  asio::thread_pool pool(2);
  auto builder = home_builder();
  auto opened = builder.open_db();
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  builder.db = *opened;
  kernel::EventBus bus;
  auto given = std::make_shared<kernel::Kernel>(
      kernel::Kernel::sqlite(*opened, builder.clock, bus, pool.get_executor()));
  builder.kernel = given;
  auto runtime = std::move(builder).build(pool.get_executor());
  ASSERT_TRUE(runtime.has_value()) << runtime.error().display();
  // Every host in the context is the given kernel's: no second kernel was made.
  const kernel::Ctx& ctx = runtime->ctx();
  EXPECT_EQ(ctx.get<kernel::KernelDb>(), given->db);
  EXPECT_EQ(ctx.get<kernel::ApprovalHost>(), given->approvals);
  EXPECT_EQ(ctx.get<kernel::JobsHost>(), given->jobs);
  EXPECT_EQ(ctx.get<kernel::DueHost>(), given->due);
  EXPECT_EQ(ctx.get<kernel::StreamJobs>(), given->streams);
  runtime->shutdown(2s);
}

namespace {

// A store of its own for one change bridge test.
std::expected<store::Db, store::StoreError> bridge_store(const orvel::testing::TempDir& dir) {
  std::array<std::uint8_t, store::DbKey::kSize> bytes{};
  bytes.fill(7);
  store::DbOptions options(dir.path() / "orvel.db", store::DbKey(bytes));
  options.vector = false;
  return store::Db::open(std::move(options));
}

// One commit that changes the settings topic.
auto commit_setting(store::Db& db) {
  return db.write([](store::WriteTx& tx) -> std::expected<void, store::StoreError> {
    tx.changed(kernel::Topic::kSetting);
    return {};
  });
}

}  // namespace

TEST(ChangeBridge, FallingBehindTheFeedIsLoggedOnceAndTheNewestChangesFollow) {
  // Declared before the store: closing the store's feed may still wake the bridge's
  // executor, which must outlive it.
  asio::io_context io;  // not running yet: the bridge cannot read while the commits pile up
  orvel::testing::TempDir dir;
  auto db = bridge_store(dir);
  ASSERT_TRUE(db.has_value()) << db.error().display();

  kernel::EventBus bus;
  auto rx = bus.subscribe();
  kernel::CancelToken token;
  auto bridge = spawn_change_bridge(io.get_executor(), *db, bus, token);
  const int commits = static_cast<int>(store::kChangeFeedCapacity) + 10;
  for (int i = 0; i < commits; ++i) {
    ASSERT_THAT(commit_setting(*db), IsOk());
  }
  orvel::testing::LogCapture logs;
  std::thread runner([&] { io.run(); });
  std::size_t events = 0;
  for (int i = 0; i < 400 && events < store::kChangeFeedCapacity; ++i) {
    while (rx.try_recv()) ++events;
    std::this_thread::sleep_for(5ms);
  }
  token.cancel();
  EXPECT_TRUE(bridge.wait_for(1s));
  io.stop();  // a bridge that missed the cancel fails the test instead of hanging it
  runner.join();
  EXPECT_EQ(events, store::kChangeFeedCapacity);
  auto records = logs.records();
  EXPECT_EQ(std::count_if(records.begin(), records.end(),
                          [](const log::Record& r) { return r.message == "change feed lagged"; }),
            1);
  EXPECT_EQ(logs.line("change feed lagged"), "warning orvel_runtime::builder change feed lagged");
}

// Each commit reaches the bus as its own change event, in commit order, carrying what the
// commit recorded (revision, topics, accounts) as the change set gives it, and unlogged.
TEST(ChangeBridge, EachCommitIsEmittedAsItsChangeEventInCommitOrder) {
  asio::io_context io;  // not running yet: the three commits queue up before the bridge reads
  orvel::testing::TempDir dir;
  auto db = bridge_store(dir);
  ASSERT_TRUE(db.has_value()) << db.error().display();
  kernel::EventBus bus;
  auto rx = bus.subscribe();
  auto feed = db->subscribe();  // the change sets themselves, to compare against
  kernel::CancelToken token;
  auto bridge = spawn_change_bridge(io.get_executor(), *db, bus, token);
  const std::vector<std::pair<kernel::Topic, std::int64_t>> commits = {
      {kernel::Topic::kSetting, 3}, {kernel::Topic::kDraft, 1}, {kernel::Topic::kOutbox, 2}};
  for (const auto& [topic, account] : commits) {
    ASSERT_THAT(
        db->write([topic, account](store::WriteTx& tx) -> std::expected<void, store::StoreError> {
          tx.changed(topic);
          tx.changed_account(account);
          return {};
        }),
        IsOk());
  }
  orvel::testing::LogCapture logs;
  io.poll();  // the bridge drains the feed, then waits for more
  token.cancel();
  io.run();
  EXPECT_TRUE(logs.records().empty());  // emitting logs nothing
  std::vector<kernel::ChangedEvent> events;
  while (auto read = rx.try_recv()) {
    const auto* changed = std::get_if<kernel::ChangedEvent>(&*read);
    ASSERT_NE(changed, nullptr);
    events.push_back(*changed);
  }
  ASSERT_EQ(events.size(), commits.size());
  for (std::size_t i = 0; i < commits.size(); ++i) {
    auto set = feed.try_recv();
    ASSERT_EQ(set.status, base::ReceiveStatus::kValue);
    EXPECT_EQ(events[i], (*set)->to_event()) << i;
    EXPECT_EQ(events[i].topics, std::vector<kernel::Topic>{commits[i].first}) << i;
    ASSERT_TRUE(events[i].account_ids.has_value());
    EXPECT_EQ(*events[i].account_ids,
              std::vector<contract::ids::AccountId>{contract::ids::AccountId(commits[i].second)});
    if (i > 0) {
      EXPECT_GT(events[i].rev, events[i - 1].rev) << i;
    }
  }
}

// Shutdown asked while changes are still queued: the bridge takes either the shutdown or the
// next change, at random, so it ends before the queue is drained instead of holding shutdown
// back for as long as writes keep coming.
TEST(ChangeBridge, AShutdownWithChangesQueuedEndsBeforeTheQueueIsDrained) {
  asio::io_context io;  // not running yet: the changes queue up before the bridge reads
  orvel::testing::TempDir dir;
  auto db = bridge_store(dir);
  ASSERT_TRUE(db.has_value()) << db.error().display();
  kernel::EventBus bus;
  auto rx = bus.subscribe();
  kernel::CancelToken token;
  auto bridge = spawn_change_bridge(io.get_executor(), *db, bus, token);
  // All of them emitted would take the change at each of 64 even choices.
  constexpr int kQueued = 64;
  for (int i = 0; i < kQueued; ++i) {
    ASSERT_THAT(commit_setting(*db), IsOk());
  }
  token.cancel();
  io.run();  // returns once the bridge has ended
  int events = 0;
  while (rx.try_recv()) ++events;
  EXPECT_LT(events, kQueued);
}

// The store going away ends the bridge by itself, with no shutdown asked for; a change
// committed while nobody listens on the bus is dropped on the way.
TEST(ChangeBridge, EndsWhenTheStoreClosesItsFeed) {
  asio::io_context io;
  orvel::testing::TempDir dir;
  auto db = bridge_store(dir);
  ASSERT_TRUE(db.has_value()) << db.error().display();
  kernel::EventBus bus;  // no subscriber
  kernel::CancelToken token;
  auto bridge = spawn_change_bridge(io.get_executor(), *db, bus, token);
  ASSERT_THAT(commit_setting(*db), IsOk());
  std::thread runner([&] { io.run(); });
  db = std::unexpected(store::StoreError::closed());  // the last handle goes
  EXPECT_TRUE(bridge.wait_for(5s));
  EXPECT_FALSE(token.cancelled());
  io.stop();  // a bridge that missed the closed feed fails the test instead of hanging it
  runner.join();
}

// The bridge's wait on a thread pool: a change sent while the wait is still being set up
// on another thread of the pool ends it all the same. Each round races one send against
// the start of one wait; a round that does not end names the lost wake.
TEST(ChangeBridge, AChangeSentAsTheWaitBeginsOnAThreadPoolEndsIt) {
  asio::thread_pool pool(4);
  base::Broadcast<store::ChangeSetPtr> feed(store::kChangeFeedCapacity);
  kernel::CancelToken token;
  constexpr int kRounds = 3000;
  std::optional<int> stalled_at;
  for (int round = 0; round < kRounds && !stalled_at; ++round) {
    auto rx = feed.subscribe();
    auto ready = asio::co_spawn(pool, feed_ready(rx, token), asio::use_future);
    // A varying head start, so the send lands at every step of the wait's setup.
    for (int spin = 0; spin < round % 64; ++spin) std::this_thread::yield();
    ASSERT_TRUE(feed.send(std::make_shared<const store::ChangeSet>()));
    if (ready.wait_for(2s) == std::future_status::ready) {
      EXPECT_TRUE(ready.get()) << "round " << round;
    } else {
      stalled_at = round;
      token.cancel();  // frees the stalled wait before its receiver goes
      ASSERT_EQ(ready.wait_for(2s), std::future_status::ready);
    }
  }
  EXPECT_EQ(stalled_at, std::nullopt);
  pool.join();
}

// One guarded HTTP client serves the runtime: the context gives it to the domains (the
// one-click unsubscribe posts through it) and the image host fetches with the same one.
TEST(RuntimeStart, TheContextHoldsTheGuardedHttpClientTheImageHostUses) {
  TempHome home;
  asio::thread_pool pool(2);
  auto runtime = home_builder().build(pool.get_executor());
  ASSERT_TRUE(runtime.has_value()) << runtime.error().display();
  const auto http = runtime->ctx().get<kernel::SafeHttp>();
  ASSERT_NE(http, nullptr);
  const auto images = runtime->ctx().get<RuntimeImageHost>();
  ASSERT_NE(images, nullptr);
  EXPECT_EQ(images->http(), http);
  runtime->shutdown(2s);
}

// Without a shell handed in the runtime runs on a headless one, and every service of the
// context is there for the domains to find, that shell included.
TEST(RuntimeStart, TheContextHoldsEveryRuntimeServiceWithoutAShellHandedIn) {
  TempHome home;
  asio::thread_pool pool(2);
  auto runtime = home_builder().build(pool.get_executor());
  ASSERT_TRUE(runtime.has_value()) << runtime.error().display();
  const kernel::Ctx& ctx = runtime->ctx();
  const std::pair<const char*, bool> held[] = {
      {"database", ctx.get<store::Db>() != nullptr},
      {"runtime services", ctx.get<RuntimeServices>() != nullptr},
      {"shell host", ctx.get<kernel::ShellHost>() != nullptr},
      {"notifier", ctx.get<kernel::Notifier>() != nullptr},
      {"secret store", ctx.get<kernel::SecretStore>() != nullptr},
      {"token store", ctx.get<kernel::TokenStore>() != nullptr},
      {"account directory", ctx.get<AccountDirectory>() != nullptr},
      {"guarded http", ctx.get<kernel::SafeHttp>() != nullptr},
      {"auth host", ctx.get<kernel::AuthHost>() != nullptr},
      {"provider hub", ctx.get<kernel::ProviderHub>() != nullptr},
      {"image host", ctx.get<kernel::ImageHost>() != nullptr},
      {"progress tracker", ctx.get<ProgressTracker>() != nullptr},
  };
  for (const auto& [what, there] : held) EXPECT_TRUE(there) << what;
  runtime->shutdown(2s);
}

TEST(RuntimeStart, OpenCopiesAreClearedAtStartAndShutdown) {
  TempHome home;
  asio::thread_pool pool(2);
  auto builder = home_builder();
  const auto open = builder.paths.open_dir_for(7);
  std::filesystem::create_directories(open);
  std::ofstream(open / "a.pdf") << "x";
  auto runtime = std::move(builder).build(pool.get_executor());
  ASSERT_TRUE(runtime.has_value()) << runtime.error().display();
  EXPECT_FALSE(std::filesystem::exists(open));
  std::filesystem::create_directories(open);
  runtime->shutdown(2s);
  EXPECT_FALSE(std::filesystem::exists(open));
  EXPECT_TRUE(std::filesystem::exists(runtime->services()->paths.open_dir));
}

// A database of a newer version stops the start with the store's own error, before any
// background work: the open copies are still there and nothing says the runtime started.
TEST(RuntimeStart, ANewerDatabaseStopsTheStartWithTheStoresError) {
  TempHome home;
  asio::thread_pool pool(2);
  {
    auto builder = home_builder();
    auto opened = builder.open_db();
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
    testing::exec_sql(*opened, "PRAGMA user_version = 100000");
  }
  auto builder = home_builder();
  const auto open = builder.paths.open_dir_for(7);
  std::filesystem::create_directories(open);
  std::ofstream(open / "a.pdf") << "x";
  orvel::testing::LogCapture logs;
  auto refused = std::move(builder).build(pool.get_executor());
  ASSERT_FALSE(refused.has_value());
  ASSERT_NE(refused.error().database(), nullptr) << refused.error().display();
  EXPECT_EQ(refused.error().database()->kind(), store::StoreErrorKind::kSchemaTooNew);
  EXPECT_TRUE(std::filesystem::exists(open / "a.pdf"));
  EXPECT_FALSE(logs.find("runtime started").has_value());
}

TEST(RuntimeStart, ObserveRecordsThreadsOfWindowsOnly) {
  TempHome home;
  asio::thread_pool pool(2);
  auto runtime = home_builder().build(pool.get_executor());
  ASSERT_TRUE(runtime.has_value()) << runtime.error().display();
  const auto& screens = *runtime->assembled()->screens;
  runtime->observe(kernel::Caller::ui("compose-abc"), "thread.get", {{"threadId", 9}});
  EXPECT_TRUE(screens.on_screen(9));
  runtime->observe(kernel::Caller::ui("settings"), "thread.get", {{"threadId", 10}});
  runtime->observe(kernel::Caller::ui("main"), "thread.get", {{"threadId", 12.5}});
  runtime->observe(kernel::Caller::ui("main"), "thread.get", {{"threadId", "11"}});
  runtime->observe(kernel::Caller::ui("main"), "thread.list", {{"threadId", 11}});
  EXPECT_FALSE(screens.on_screen(10));
  EXPECT_FALSE(screens.on_screen(11));
  // The window must be one that shows threads, named exactly, from the user interface.
  const struct {
    kernel::Caller caller;
    std::int64_t thread;
    bool recorded;
  } rows[] = {
      {kernel::Caller::ui("print"), 21, true},    {kernel::Caller::ui("print-7"), 22, true},
      {kernel::Caller::ui("compose-"), 23, true}, {kernel::Caller::ui("Main"), 24, false},
      {kernel::Caller::ui("printer"), 25, false}, {kernel::Caller::mcp(1, {}, {}), 26, false},
      {kernel::Caller::system(), 27, false},
  };
  for (const auto& row : rows) {
    runtime->observe(row.caller, "thread.get", {{"threadId", row.thread}});
    EXPECT_EQ(screens.on_screen(row.thread), row.recorded) << row.thread;
  }
  // An id past the signed 64-bit range is not a thread; neither is a non-object input.
  runtime->observe(kernel::Caller::ui("print"), "thread.get",
                   nlohmann::json::parse(R"({"threadId":9223372036854775808})"));
  runtime->observe(kernel::Caller::ui("print"), "thread.get", nlohmann::json::array({9}));
  EXPECT_TRUE(screens.on_screen(21));
  // A whole number written with a fraction is no JSON integer; the signed range's ends are.
  const struct {
    const char* input;
    std::int64_t thread;
    bool recorded;
  } inputs[] = {
      {R"({"threadId":31.0})", 31, false},
      {R"({"threadId":3.1e1})", 31, false},
      {R"({"threadId":null})", 0, false},
      {R"({"threadId":9223372036854775807})", 9223372036854775807, true},
      {R"({"threadId":-9223372036854775808})", std::numeric_limits<std::int64_t>::min(), true},
  };
  int window = 0;
  for (const auto& in : inputs) {
    runtime->observe(kernel::Caller::ui("compose-\u00e9" + std::to_string(++window)), "thread.get",
                     nlohmann::json::parse(in.input));
    EXPECT_EQ(screens.on_screen(in.thread), in.recorded) << in.input;
  }
  runtime->forget_window("compose-abc");
  EXPECT_FALSE(screens.on_screen(9));
  runtime->shutdown(2s);
}

// The query module serves embedding jobs from the queue: a message that is not there is
// done at once, a subject that names no message fails for good. The triage module serves
// auto-track jobs the same way.
TEST(RuntimeStart, EmbeddingJobsAreServedByTheQueryModule) {
  TempHome home;
  asio::thread_pool pool(2);
  auto runtime = home_builder().build(pool.get_executor());
  ASSERT_TRUE(runtime.has_value()) << runtime.error().display();
  auto jobs = runtime->ctx().get<kernel::JobsHost>();
  ASSERT_NE(jobs, nullptr);
  const auto& db = runtime->db();
  ASSERT_TRUE(db.write([&](store::WriteTx& tx) -> std::expected<void, store::StoreError> {
                  EXPECT_TRUE(jobs->enqueue(tx, kernel::JobKind::kEmbed, "msg:404", 1, 1));
                  EXPECT_TRUE(jobs->enqueue(tx, kernel::JobKind::kEmbed, "message:7", 1, 1));
                  EXPECT_TRUE(jobs->enqueue(tx, kernel::JobKind::kAutoTrack, "msg:405", 2, 1));
                  return {};
                }).has_value());
  auto state = [&](const char* subject) {
    auto row = db.read([&](const store::Connection& c) {
      return c.query_text(std::string("SELECT state FROM ai_job WHERE subject_key = '") + subject +
                          "'");
    });
    return row && *row ? **row : std::string("gone");
  };
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while ((state("msg:404") != "gone" || state("message:7") != "failed" ||
          state("msg:405") != "gone") &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(state("msg:404"), "gone");
  EXPECT_EQ(state("message:7"), "failed");
  EXPECT_EQ(state("msg:405"), "gone");
  runtime->shutdown(2s);
}

// ORVEL_LLM_ORIGIN points every model provider at a stand-in on the loopback address (and
// nowhere else), with its certificate from ORVEL_LLM_CA_FILE: a key set through llm.setKey
// is then checked against the stand-in.
TEST(RuntimeStart, ModelProvidersAtALoopbackStandIn) {
  struct Case {
    std::string origin;
    std::string ca_file;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"https://127.0.0.1:8443", "cert.pem", true},
      {"https://localhost:1", "cert.pem", true},
      {"https://127.0.0.1:8443", "", false},
      {"http://127.0.0.1:8443", "cert.pem", false},
      {"https://127.0.0.1", "cert.pem", false},
      {"https://127.0.0.1:", "cert.pem", false},
      {"https://127.0.0.1:8443/", "cert.pem", false},
      {"https://127.0.0.1:84x3", "cert.pem", false},
      {"https://127.0.0.1.example.org:443", "cert.pem", false},
      {"https://api.anthropic.com:443", "cert.pem", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    const auto endpoints = domains::loopback_llm_endpoints(c.origin, c.ca_file);
    ASSERT_EQ(endpoints.has_value(), c.accepted);
    if (!endpoints) continue;
    EXPECT_EQ(endpoints->ca_file, c.ca_file);
    EXPECT_EQ(endpoints->anthropic->base_url, c.origin);
    EXPECT_EQ(endpoints->openrouter->base_url, c.origin + "/api");
    // The keys stay pinned to the loopback host.
    EXPECT_FALSE(
        endpoints->openai->pins.authorize("https://api.openai.com/v1", "llm:openai", true));
    EXPECT_TRUE(endpoints->openai->pins.authorize(c.origin + "/v1", "llm:openai", true));
  }

  TempHome home;
  const auto tls = ::orvel::testing::make_self_signed_cert(home.path());
  ::orvel::testing::FakeLlmServer anthropic(::orvel::testing::FakeLlmServer::Kind::kAnthropic, tls);
  anthropic.reply("/v1/models", 200, {{"data", nlohmann::json::array()}});
  ::setenv("ORVEL_LLM_ORIGIN", anthropic.origin().c_str(), 1);
  ::setenv("ORVEL_LLM_CA_FILE", tls.cert.c_str(), 1);
  asio::thread_pool pool(2);
  auto runtime = home_builder().build(pool.get_executor());
  ::unsetenv("ORVEL_LLM_ORIGIN");
  ::unsetenv("ORVEL_LLM_CA_FILE");
  ASSERT_TRUE(runtime.has_value()) << runtime.error().display();
  const auto call = [&](const char* op, nlohmann::json input) {
    auto calling = runtime->dispatcher().call(op, kernel::Caller::ui("main"), std::move(input));
    return asio::co_spawn(pool, std::move(calling), asio::use_future).get();
  };
  const auto set = call("llm.setKey", {{"provider", "anthropic"}, {"key", "sk-ant-fake"}});
  ASSERT_TRUE(set.has_value()) << set.error().message;
  const auto verified = call("llm.verifyKey", {{"provider", "anthropic"}});
  ASSERT_TRUE(verified.has_value()) << verified.error().message;
  EXPECT_EQ((*verified)["verified"], true);
  ASSERT_EQ(anthropic.count(), 1u);
  EXPECT_EQ(anthropic.requests()[0].header("x-api-key"), "sk-ant-fake");
  runtime->shutdown(2s);
}

// The triage module serves the reclassify jobs that a prompt view queues for existing mail:
// the running runtime asks the model through its LLM service about an Inbox message and
// stores the view membership.
TEST(RuntimeStart, PromptViewJobsAreAnsweredByTheTriageModule) {
  TempHome home;
  const auto tls = ::orvel::testing::make_self_signed_cert(home.path());
  ::orvel::testing::FakeLlmServer anthropic(::orvel::testing::FakeLlmServer::Kind::kAnthropic, tls);
  anthropic.respond([](const nlohmann::json&) {
    return ::orvel::testing::FakeAnswer{
        .tool = "match_view",
        .tool_input = {R"({"yes": true, "confidence": 0.9, "why": "A trip"})"}};
  });
  auto builder = home_builder();
  builder.mcp_listener = false;
  const domains::LlmEndpoints endpoints{
      .ca_file = tls.cert.string(),
      .anthropic = llm::ProviderEndpoint{
          anthropic.base_url("127.0.0.1"),
          llm::PinTable(
              std::vector<std::pair<std::string, std::string>>{{"llm:anthropic", "127.0.0.1"}})}};
  builder.extra_modules.push_back([endpoints](const domains::DomainInputs& inputs) {
    return domains::llm_module_at(inputs, endpoints);
  });
  asio::thread_pool pool(2);
  auto runtime = std::move(builder).build(pool.get_executor());
  ASSERT_TRUE(runtime.has_value()) << runtime.error().display();
  auto secrets = runtime->ctx().get<kernel::SecretStore>();
  ASSERT_NE(secrets, nullptr);
  ASSERT_TRUE(secrets->set("llm:anthropic", base::Secret(std::string("sk-ant"))).has_value());

  auto store = runtime->services()->sign_in->sync_store;
  std::int64_t message = 0;
  auto wrote = store->write_dyn({}, [&](sync::SyncTx& tx) -> sync::Result<void> {
    ORVEL_TRY(auto group, tx.put_context_group({sync::ContextGroupId(1), "group"}));
    sync::AccountRow row;
    row.id = sync::AccountId(1);
    row.provider = "gmail";
    row.address = "owner1@example.com";
    row.status = sync::AccountStatus::kOk;
    row.context_group_id = group;
    ORVEL_TRY_VOID(tx.put_account(row));
    sync::LabelRow inbox;
    inbox.account_id = row.id;
    inbox.remote_id = "INBOX";
    inbox.name = "INBOX";
    inbox.role = "inbox";
    ORVEL_TRY(auto inbox_id, tx.put_label(inbox));
    ORVEL_TRY(auto conversation, tx.conversation(sync::AccountId(1), "trip"));
    sync::MessageRow m;
    m.account_id = sync::AccountId(1);
    m.conversation_id = conversation;
    m.remote_id = "trip";
    m.body_state = sync::BodyState::kMetadata;
    m.sent_at = m.internal_at = 1'700'000'000'000;
    m.subject = "Flights to Lisbon";
    m.snippet = "Your booking for the Lisbon trip";
    ORVEL_TRY(m.from_participant, tx.sender_participant("travel@example.org", std::nullopt));
    ORVEL_TRY(auto id, tx.insert_message(m));
    const std::vector<sync::LabelId> labels = {inbox_id};
    ORVEL_TRY_VOID(tx.set_message_labels(id, labels));
    tx.touch_conversation(conversation);
    message = id.value();
    return {};
  });
  ASSERT_TRUE(wrote.has_value()) << sync::to_text(wrote.error());
  auto jobs = runtime->ctx().get<kernel::JobsHost>();
  ASSERT_NE(jobs, nullptr);
  const auto& db = runtime->db();
  std::int64_t view = 0;
  ASSERT_TRUE(db.write([&](store::WriteTx& tx) -> std::expected<void, store::StoreError> {
                  ORVEL_TRY_VOID(tx.conn().exec(
                      "INSERT OR REPLACE INTO setting(scope, key, value_json, updated_at) VALUES "
                      "('global', 'ai.enabled', 'true', 0), ('global', 'ai.categorize', 'true', "
                      "0)"));
                  ORVEL_TRY(auto id, tx.conn().query_int64(
                                         "INSERT INTO view_def(kind, key, name, ord, visible, "
                                         "prompt, activated_at, created_at) VALUES ('prompt', "
                                         "'v-trips', 'Trips', 1, 1, 'Travel plans', 500, 0) "
                                         "RETURNING id"));
                  view = id.value_or(0);
                  return {};
                }).has_value());
  // The service reads the switched-on outputs as the settings operation hands them over.
  auto service = runtime->ctx().get<llm::LlmService>();
  ASSERT_NE(service, nullptr);
  ASSERT_TRUE(domains::apply_llm_settings(db, *service));
  ASSERT_TRUE(db.write([&](store::WriteTx& tx) -> std::expected<void, store::StoreError> {
                  EXPECT_TRUE(jobs->enqueue(
                      tx, kernel::JobKind::kReclassify,
                      "view:" + std::to_string(view) + ":msg:" + std::to_string(message), 1, 1));
                  return {};
                }).has_value());
  auto one = [&](const std::string& sql) {
    auto n = db.read([&](const store::Connection& c) { return c.query_int64(sql); });
    return n && *n ? **n : -1;
  };
  const std::string membership =
      "SELECT count(*) FROM view_membership WHERE view_id = " + std::to_string(view) +
      " AND message_id = " + std::to_string(message) + " AND yes = 1 AND why = 'A trip'";
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  const std::string queued = "SELECT count(*) FROM ai_job WHERE kind = 'reclassify'";
  while ((one(membership) != 1 || one(queued) != 0) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(one(membership), 1);
  EXPECT_EQ(one(queued), 0);
  ASSERT_EQ(anthropic.requests().size(), 1U);
  EXPECT_EQ(anthropic.requests()[0].json()["tool_choice"]["name"], "match_view");
  runtime->shutdown(2s);
}

// The query module provides the query service, so the query operations answer from the
// runtime's own store.
TEST(RuntimeStart, QueryOperationsAnswerThroughTheQueryModule) {
  TempHome home;
  asio::thread_pool pool(2);
  auto runtime = home_builder().build(pool.get_executor());
  ASSERT_TRUE(runtime.has_value()) << runtime.error().display();
  EXPECT_NE(runtime->ctx().get<query::QueryService>(), nullptr);
  auto calling = runtime->dispatcher().call("thread.list", kernel::Caller::ui("main"),
                                            {{"scope", {{"type", "section"}, {"section", "all"}}}});
  auto page = asio::co_spawn(pool, std::move(calling), asio::use_future).get();
  ASSERT_TRUE(page.has_value()) << page.error().message;
  EXPECT_TRUE((*page)["items"].empty());
  EXPECT_TRUE((*page)["nextCursor"].is_null());
  runtime->shutdown(2s);
}

// The flows module wires the workflow service, its ports and the edit effects: a daily
// workflow created through the dispatcher arms its timer, and undoing its creation through
// the actions service deletes it.
TEST(RuntimeStart, WorkflowsAreCreatedAndUndoneThroughTheFlowsModule) {
  TempHome home;
  asio::thread_pool pool(2);
  auto runtime = home_builder().build(pool.get_executor());
  ASSERT_TRUE(runtime.has_value()) << runtime.error().display();
  const auto& db = runtime->db();
  ASSERT_TRUE(db.write([](store::WriteTx& tx) {
                  return tx.conn().exec(
                      "INSERT INTO context_group(id, name) VALUES (1, 'g');"
                      "INSERT INTO account(id, channel_kind, provider, address, color_hue, ord, "
                      "status, granted_scopes, can_write, context_group_id, created_at) VALUES "
                      "(1, 'email', 'gmail', 'a@example.com', 200, 0, 'ok', '', 1, 1, 0)");
                }).has_value());
  auto calling = runtime->dispatcher().call("flow.create", kernel::Caller::ui("main"),
                                            {{"templateId", "todo_reminders"},
                                             {"params", nlohmann::json::object()},
                                             {"enabled", true},
                                             {"accountIds", nlohmann::json::array()}});
  auto made = asio::co_spawn(pool, std::move(calling), asio::use_future).get();
  ASSERT_TRUE(made.has_value()) << made.error().message;
  const auto one = [&](const std::string& sql) {
    auto row = db.read([&](const store::Connection& c) { return c.query_text(sql); });
    return row && *row ? **row : std::string();
  };
  EXPECT_EQ(one("SELECT count(*) FROM scheduled_job WHERE kind = 'flow_daily' AND target = "
                "'flow:1'"),
            "1");
  const auto action = contract::Uuid::parse(one("SELECT id FROM action ORDER BY seq DESC LIMIT 1"));
  ASSERT_TRUE(action.has_value());
  auto actions = runtime->ctx().get<kernel::ActionsApi>();
  ASSERT_NE(actions, nullptr);
  auto undone = db.write([&](store::WriteTx& tx) -> std::expected<void, store::StoreError> {
    EXPECT_TRUE(actions->undo(tx, kernel::Caller::ui("main"), contract::ids::ActionId(*action))
                    .has_value());
    return {};
  });
  ASSERT_TRUE(undone.has_value());
  EXPECT_EQ(one("SELECT count(*) FROM flow"), "0");
  runtime->shutdown(2s);
}

// A mailbox of one account with one conversation (10) and one received message (5), for
// the tests below that need rows to point at.
std::expected<void, store::StoreError> one_message_mailbox(store::WriteTx& tx) {
  return tx.conn().exec(
      "INSERT INTO context_group(id, name) VALUES (1, 'g');"
      "INSERT INTO account(id, channel_kind, provider, address, color_hue, ord, status, "
      "granted_scopes, can_write, context_group_id, created_at) VALUES (1, 'email', 'gmail', "
      "'a@example.com', 200, 0, 'ok', '', 1, 1, 0);"
      "INSERT INTO conversation(id, account_id, remote_id) VALUES (10, 1, 't1');"
      "INSERT INTO participant(id, kind, value_norm) VALUES (7, 'email', 'ann@x.org');"
      "INSERT INTO message(id, account_id, conversation_id, remote_id, rfc_message_id, "
      "from_participant, from_name, subject, sent_at, internal_at, is_outgoing, body_state) "
      "VALUES (5, 1, 10, 'r5', 'orig@x.org', 7, 'Ann', 'Lunch', 1000, 1000, 0, 'metadata')");
}

// The views library drops a prompt view's answers through the classifier's rows the runtime
// wires: activating the changed question drops the old answers, and undoing the change
// after that drops the answers to the new question too.
TEST(RuntimeStart, APromptViewsAnswersGoOnActivationAndOnUndoThroughTheWiredRows) {
  TempHome home;
  asio::thread_pool pool(2);
  auto runtime = home_builder().build(pool.get_executor());
  ASSERT_TRUE(runtime.has_value()) << runtime.error().display();
  const auto& db = runtime->db();
  ASSERT_TRUE(db.write(one_message_mailbox).has_value());
  const auto call = [&](const std::string& op, nlohmann::json input) {
    auto calling = runtime->dispatcher().call(op, kernel::Caller::ui("main"), std::move(input));
    return asio::co_spawn(pool, std::move(calling), asio::use_future).get();
  };
  const auto one = [&](const std::string& sql) {
    auto row = db.read([&](const store::Connection& c) { return c.query_text(sql); });
    return row && *row ? **row : std::string();
  };
  auto made = call("view.upsert", {{"kind", "prompt"}, {"name", "Bills"}, {"prompt", "a bill?"}});
  ASSERT_TRUE(made.has_value()) << made.error().message;
  const std::int64_t view = (*made)["view"]["viewId"].get<std::int64_t>();
  const std::string members =
      "SELECT count(*) FROM view_membership WHERE view_id = " + std::to_string(view);
  const auto answer = [&] {
    ASSERT_TRUE(db.write([&](store::WriteTx& tx) {
                    return tx.conn().exec(
                        "INSERT INTO view_membership(view_id, message_id, yes, source_version) "
                        "VALUES (" +
                        std::to_string(view) + ", 5, 1, 1)");
                  }).has_value());
  };
  const auto activate = [&] {
    auto activated = call("view.activate", {{"viewId", view}, {"applyToPast", false}});
    ASSERT_TRUE(activated.has_value()) << activated.error().message;
  };
  activate();
  answer();
  auto changed =
      call("view.upsert",
           {{"viewId", view}, {"kind", "prompt"}, {"name", "Bills"}, {"prompt", "an invoice?"}});
  ASSERT_TRUE(changed.has_value()) << changed.error().message;
  activate();
  EXPECT_EQ(one(members), "0");
  answer();
  auto undone = call("action.undo", {{"actionId", (*changed)["action"]["actionId"]}});
  ASSERT_TRUE(undone.has_value()) << undone.error().message;
  EXPECT_EQ(one("SELECT prompt FROM view_def WHERE id = " + std::to_string(view)), "a bill?");
  EXPECT_EQ(one(members), "0");
  runtime->shutdown(2s);
}

// Withdrawing an AI draft through the runtime's drafts port expires the pending suggestions
// that offer it, through the suggestion store's port; other drafts' suggestions stay.
TEST(RuntimeStart, AWithdrawnAiDraftsSuggestionsExpireThroughTheSuggestionStore) {
  TempHome home;
  asio::thread_pool pool(2);
  auto runtime = home_builder().build(pool.get_executor());
  ASSERT_TRUE(runtime.has_value()) << runtime.error().display();
  const auto& db = runtime->db();
  ASSERT_TRUE(db.write(one_message_mailbox).has_value());
  auto drafts = runtime->ctx().get<kernel::DraftsApi>();
  ASSERT_NE(drafts, nullptr);
  auto withdrawn = db.write([&](store::WriteTx& tx) -> std::expected<bool, store::StoreError> {
    auto draft = drafts->create_ai_draft(tx, kernel::NewAiDraft{1, 10, 5, std::nullopt});
    auto kept = drafts->create_ai_draft(tx, kernel::NewAiDraft{1, 10, 5, std::nullopt});
    EXPECT_TRUE(draft.has_value() && kept.has_value());
    if (!draft || !kept) return false;
    ORVEL_TRY_VOID(tx.conn().exec(
        "INSERT INTO suggestion(account_id, conversation_id, kind, draft_id, source_version, "
        "status, created_at) VALUES (1, 10, 'reply', '" +
        draft->to_string() + "', 1, 'pending', 0), (1, 10, 'reply', '" + kept->to_string() +
        "', 1, 'pending', 0)"));
    auto done = drafts->withdraw_ai_draft(tx, *draft);
    EXPECT_TRUE(done.has_value()) << done.error().message;
    return done.value_or(false);
  });
  ASSERT_TRUE(withdrawn.has_value());
  EXPECT_TRUE(*withdrawn);
  auto statuses = db.read([](const store::Connection& c) {
    return c.query_text(
        "SELECT group_concat(status || ':' || (decided_at IS NOT NULL), ' ') FROM (SELECT * "
        "FROM suggestion ORDER BY id)");
  });
  ASSERT_TRUE(statuses.has_value() && statuses->has_value());
  EXPECT_EQ(**statuses, "expired:1 pending:0");
  runtime->shutdown(2s);
}

// The LLM module provides the kernel's LlmClient, and the budget reservations of calls that
// were in flight when the last run ended are cleared at the next start.
TEST(RuntimeStart, TheLlmModuleServesModelCallsAndClearsReservationsLeftByTheLastRun) {
  TempHome home;
  asio::thread_pool pool(2);
  {
    auto runtime = home_builder().build(pool.get_executor());
    ASSERT_TRUE(runtime.has_value()) << runtime.error().display();
    EXPECT_NE(runtime->ctx().get<kernel::LlmClient>(), nullptr);
    ASSERT_TRUE(runtime->db()
                    .write([](store::WriteTx& tx) {
                      return tx.conn().exec(
                          "INSERT INTO budget_day(scope, day, limit_micro_usd, "
                          "reserved_micro_usd, spent_micro_usd) VALUES ('global/classify', "
                          "'2026-12-18', 100, 40, 5), ('global/compose', '2026-12-18', 100, 0, 0)");
                    })
                    .has_value());
    runtime->shutdown(2s);
  }
  orvel::testing::LogCapture logs;
  auto again = home_builder().build(pool.get_executor());
  ASSERT_TRUE(again.has_value()) << again.error().display();
  EXPECT_EQ(logs.line("llm reservations recovered"),
            "info orvel_runtime::domains llm reservations recovered reservations=1");
  auto reserved = again->db().read([](const store::Connection& c) {
    return c.query_int64(
        "SELECT sum(reserved_micro_usd) + 10 * sum(spent_micro_usd) FROM budget_day");
  });
  ASSERT_TRUE(reserved && *reserved);
  EXPECT_EQ(**reserved, 50);
  again->shutdown(2s);
}

// The runtime has no embedding model of its own yet: searches reach this one, which turns a
// known text into its vector and notes what it was asked.
class KnownEmbedder final : public kernel::Embedder {
 public:
  asio::awaitable<std::expected<std::vector<kernel::Embedding>, kernel::ApiError>> embed(
      kernel::EmbeddingSpace /*space*/, std::vector<std::string> texts) override {
    std::vector<kernel::Embedding> out;
    for (const auto& text : texts) {
      asked.fetch_add(1);
      kernel::Embedding v(query::semantic::kDims, 0.0f);
      v[text == "harbour" ? 0 : 1] = 1.0f;
      out.push_back(std::move(v));
    }
    co_return out;
  }
  std::atomic<int> asked{0};
};

// Accounts of their own context group with three one-message threads each, whose vectors
// point along the first axis by different amounts, and semantic search switched on.
void store_mail_with_vectors(const Runtime& runtime, std::int64_t account) {
  auto store = runtime.services()->sign_in->sync_store;
  std::vector<std::int64_t> messages;
  auto wrote = store->write_dyn({}, [&](sync::SyncTx& tx) -> sync::Result<void> {
    ORVEL_TRY(auto group, tx.put_context_group({sync::ContextGroupId(account), "group"}));
    sync::AccountRow row;
    row.id = sync::AccountId(account);
    row.provider = "gmail";
    row.address = "owner" + std::to_string(account) + "@example.com";
    row.status = sync::AccountStatus::kOk;
    row.context_group_id = group;
    ORVEL_TRY_VOID(tx.put_account(row));
    for (int i = 0; i < 3; ++i) {
      const std::string thread = "a" + std::to_string(account) + "t" + std::to_string(i);
      ORVEL_TRY(auto conversation, tx.conversation(sync::AccountId(account), thread));
      sync::MessageRow m;
      m.account_id = sync::AccountId(account);
      m.conversation_id = conversation;
      m.remote_id = thread;
      m.body_state = sync::BodyState::kMetadata;
      m.sent_at = m.internal_at = 1'700'000'000'000 + i;
      m.subject = "notes " + std::to_string(i);
      ORVEL_TRY(m.from_participant, tx.sender_participant("ann@example.org", std::nullopt));
      ORVEL_TRY(auto id, tx.insert_message(m));
      tx.touch_conversation(conversation);
      messages.push_back(id.value());
    }
    return {};
  });
  ASSERT_TRUE(wrote.has_value()) << sync::to_text(wrote.error());
  auto embedded =
      runtime.db().write([&](store::WriteTx& tx) -> std::expected<void, store::StoreError> {
        ORVEL_TRY_VOID(tx.conn().exec(
            "INSERT OR REPLACE INTO setting(scope, key, value_json, updated_at) VALUES "
            "('global', 'ai.enabled', 'true', 0), ('global', 'ai.semanticSearch', 'true', 0)"));
        auto space = query::semantic::ensure_space(tx.conn());
        EXPECT_TRUE(space.has_value());
        for (std::size_t i = 0; i < messages.size(); ++i) {
          std::vector<float> v(query::semantic::kDims, 0.0f);
          v[0] = 1.0f;
          v[1] = 0.5f * static_cast<float>(i);  // the oldest message nearest the first axis
          EXPECT_TRUE(query::semantic::store_vector(tx, space ? space->id : 0, account, account,
                                                    messages[i], v)
                          .has_value());
        }
        return {};
      });
  ASSERT_TRUE(embedded.has_value()) << embedded.error().display();
}

// With the vector index present and semantic search on, the vectors load in the background
// from start-up and semantic searches are served from them. A group the running runtime has
// not loaded yet (an account added since) is not waited for: the words answer at once, no
// embedding is asked for, and once the loader holds it the meaning answers.
TEST(RuntimeStart, VectorsLoadInTheBackgroundAndWordsAnswerUntilTheyAreHeld) {
  TempHome home;
  asio::thread_pool pool(2);
  auto embedder = std::make_shared<KnownEmbedder>();
  auto start = [&] {
    auto builder = home_builder();
    builder.start_accounts = false;
    builder.extra_providers.push_back(
        [embedder](kernel::CtxBuilder& ctx) { ctx.provide<kernel::Embedder>(embedder); });
    return std::move(builder).build(pool.get_executor());
  };
  {
    auto first = start();
    ASSERT_TRUE(first.has_value()) << first.error().display();
    if (!first->db().vector_ready()) {
      first->shutdown(2s);
      GTEST_SKIP() << "vector extension not available";
    }
    store_mail_with_vectors(*first, 1);
    first->shutdown(2s);
  }

  auto runtime = start();
  ASSERT_TRUE(runtime.has_value()) << runtime.error().display();
  auto service = runtime->ctx().get<query::QueryService>();
  ASSERT_NE(service, nullptr);
  auto& vectors = service->vectors();
  auto eventually = [](const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!done() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    return done();
  };
  auto search = [&] {
    auto calling = runtime->dispatcher().call("search.query", kernel::Caller::ui("main"),
                                              {{"query", "harbour"}, {"mode", "semantic"}});
    return asio::co_spawn(pool, std::move(calling), asio::use_future).get();
  };
  auto subjects = [](const kernel::OpResult& out) {
    std::vector<std::string> got;
    for (const auto& row : (*out)["page"]["items"]) got.push_back(row["subject"]);
    return got;
  };

  // Nobody searched: the start-up load holds the account's group all the same.
  ASSERT_TRUE(eventually([&] { return vectors.holds(1); }));
  auto served = search();
  ASSERT_THAT(served, IsOk());
  EXPECT_EQ((*served)["mode"], "semantic");
  EXPECT_EQ(subjects(served), (std::vector<std::string>{"notes 0", "notes 1", "notes 2"}));
  EXPECT_EQ(embedder->asked.load(), 1);

  // A second account in a group of its own, not loaded: words answer (none match), without
  // waiting and without asking the model; the search asked the loader for the group.
  store_mail_with_vectors(*runtime, 2);
  ASSERT_FALSE(vectors.holds(2));
  auto words = search();
  ASSERT_THAT(words, IsOk());
  EXPECT_EQ((*words)["mode"], "lexical");
  EXPECT_TRUE((*words)["page"]["items"].empty());
  EXPECT_EQ(embedder->asked.load(), 1);

  ASSERT_TRUE(eventually([&] { return vectors.holds(2); }));
  auto both = search();
  ASSERT_THAT(both, IsOk());
  EXPECT_EQ((*both)["mode"], "semantic");
  EXPECT_EQ((*both)["page"]["items"].size(), 6u);
  EXPECT_EQ(embedder->asked.load(), 2);
  EXPECT_EQ(vectors.stats().vectors, 6u);

  const auto report = runtime->shutdown(2s);
  EXPECT_TRUE(report.timed_out.empty());
}

}  // namespace
}  // namespace orvel::runtime
