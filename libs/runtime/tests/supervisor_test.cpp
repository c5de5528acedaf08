// The supervisor: accounts start on every service, nothing starts after shutdown began, a
// service that ignores its stop is reported within the deadline, and the stopper takes an
// account out of the set that shutdown stops.
#include "orvel/runtime/supervisor.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "fixture.h"
#include "orvel/kernel/op_frame.h"
#include "orvel/runtime/builder.h"
#include "orvel/runtime/module.h"
#include "orvel/runtime/task.h"
#include "orvel/store/api_error.h"
#include "orvel/testing/log_capture.h"

namespace orvel::runtime {
namespace {

using namespace std::chrono_literals;

// Records calls; with `hang` set its stops wait for ever (a service that ignores them).
class RecordingService final : public AccountService {
 public:
  RecordingService(std::string name, bool hang) : name_(std::move(name)), hang_(hang) {}

  std::string_view name() const override { return name_; }
  void start(std::int64_t account) override { note("start " + std::to_string(account)); }
  asio::awaitable<void> stop(std::int64_t account) override {
    note("stop " + std::to_string(account));
    co_await maybe_hang();
  }
  void wake() override { note("wake"); }
  asio::awaitable<void> stop_all() override {
    note("stop_all");
    co_await maybe_hang();
  }

  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  asio::awaitable<void> maybe_hang() {
    if (!hang_) co_return;
    asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(24));
    co_await forever.async_wait(asio::use_awaitable);
  }
  void note(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }

  std::string name_;
  bool hang_;
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

TEST(Supervisor, StartsAccountsAndStopsThemAtShutdown) {
  asio::thread_pool pool(2);
  auto sync = std::make_shared<RecordingService>("sync", false);
  int woken = 0;
  Supervisor sup({sync}, {[&] { ++woken; }}, pool.get_executor());
  sup.start_account(3);
  sup.start_account(1);
  sup.wake();
  EXPECT_EQ(woken, 1);
  auto report = sup.shutdown(1s);
  EXPECT_TRUE(report.timed_out.empty());
  EXPECT_TRUE(sup.token().cancelled());
  EXPECT_TRUE(sup.started().empty());
  auto calls = sync->calls();
  EXPECT_THAT(calls, ::testing::IsSupersetOf({"start 3", "start 1", "wake", "stop 1", "stop 3"}));
  EXPECT_EQ(calls.back(), "stop_all");
  // Nothing starts once shutdown has begun.
  sup.start_account(5);
  EXPECT_TRUE(sup.started().empty());
  EXPECT_THAT(sync->calls(), ::testing::Not(::testing::Contains("start 5")));
}

TEST(Supervisor, AServiceThatIgnoresItsStopIsReportedWithinTheDeadline) {
  asio::thread_pool pool(2);
  auto stuck = std::make_shared<RecordingService>("stuck", true);
  auto fine = std::make_shared<RecordingService>("fine", false);
  Supervisor sup({stuck, fine}, {}, pool.get_executor());
  sup.start_account(1);
  orvel::testing::LogCapture logs;
  const auto began = std::chrono::steady_clock::now();
  auto report = sup.shutdown(150ms);
  const auto took = std::chrono::steady_clock::now() - began;
  // The stuck service never stops: without the deadline the shutdown would wait forever.
  // The bound only tells that apart from a stop at the deadline, with room for a busy machine.
  EXPECT_LT(took, 10s);
  EXPECT_EQ(report.timed_out, std::vector<std::string>{"stuck"});
  EXPECT_TRUE(logs.find("accounts did not stop before the shutdown deadline").has_value());
  auto record = logs.find("service did not stop before the shutdown deadline");
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->field("service"), "stuck");
  // The service after the stuck one was still asked to stop (with no time left).
  EXPECT_THAT(fine->calls(), ::testing::Contains("stop_all"));
  pool.stop();
  pool.join();
}

TEST(Supervisor, StoppedAccountIsNotStoppedAgainAtShutdown) {
  asio::thread_pool pool(2);
  auto sync = std::make_shared<RecordingService>("sync", false);
  auto sup =
      std::make_shared<Supervisor>(std::vector<std::shared_ptr<AccountService>>{sync},
                                   std::vector<std::function<void()>>{}, pool.get_executor());
  sup->start_account(4);
  SupervisorStopper stopper(sup);
  auto done = spawn_task(pool.get_executor(), "stop", stopper.stop(4));
  ASSERT_TRUE(done.wait_for(1s));
  EXPECT_TRUE(sup->started().empty());
  sup->shutdown(1s);
  auto calls = sync->calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "stop 4"), 1);
}

// Each account's stop waits until the other's has begun: only stops that run side by side
// both end, and then nothing is reported.
class RendezvousService final : public AccountService {
 public:
  std::string_view name() const override { return "rendezvous"; }
  void start(std::int64_t) override {}
  asio::awaitable<void> stop(std::int64_t account) override {
    began_[account == 1 ? 0 : 1].cancel();
    co_await began_[account == 1 ? 1 : 0].wait();
  }
  void wake() override {}
  asio::awaitable<void> stop_all() override { co_return; }

 private:
  kernel::CancelToken began_[2];
};

TEST(Supervisor, AccountStopsAtShutdownRunSideBySide) {
  asio::thread_pool pool(2);
  Supervisor sup({std::make_shared<RendezvousService>()}, {}, pool.get_executor());
  sup.start_account(1);
  sup.start_account(2);
  orvel::testing::LogCapture logs;
  const auto report = sup.shutdown(30s);
  EXPECT_TRUE(report.timed_out.empty());
  EXPECT_FALSE(logs.find("accounts did not stop before the shutdown deadline").has_value());
  pool.stop();
  pool.join();
}

TEST(RuntimeShutdown, HungAccountServiceIsReportedAndTheRuntimeStillStops) {
  testing::TempHome home;
  asio::thread_pool pool(2);
  auto builder = testing::home_builder();
  builder.extra_account_services.push_back(std::make_shared<RecordingService>("stuck", true));
  auto runtime = std::move(builder).build(pool.get_executor());
  ASSERT_TRUE(runtime.has_value()) << runtime.error().display();
  orvel::testing::LogCapture logs;
  const auto began = std::chrono::steady_clock::now();
  // A deadline every other service meets even on a busy machine; the stuck one never stops,
  // so without the deadline the shutdown would wait forever.
  auto report = runtime->shutdown(1s);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
  EXPECT_EQ(report.timed_out, std::vector<std::string>{"stuck"});
  EXPECT_TRUE(report.checkpointed);
  auto stopped = logs.find("runtime stopped");
  ASSERT_TRUE(stopped.has_value());
  EXPECT_EQ(stopped->field("timed_out"), "1");
  // A second shutdown does nothing: an empty report and not one line logged.
  orvel::testing::LogCapture again;
  auto second = runtime->shutdown(1s);
  EXPECT_TRUE(second.timed_out.empty());
  EXPECT_FALSE(second.checkpointed);
  EXPECT_TRUE(again.records().empty());
  pool.stop();
  pool.join();
}

// A module whose one loop ignores the shutdown token and, once aborted, still has work to
// finish before it ends.
class SlowToEndModule final : public domains::Module {
 public:
  explicit SlowToEndModule(std::shared_ptr<std::atomic<bool>> ended) : ended_(std::move(ended)) {}
  std::string_view name() const override { return "slow-to-end"; }
  std::vector<TaskHandle> spawn(const kernel::Ctx&, const kernel::CancelToken&,
                                const asio::any_io_executor& executor) const override {
    return {spawn_task(executor, "slow-to-end",
                       [](std::shared_ptr<std::atomic<bool>> ended) -> asio::awaitable<void> {
                         asio::steady_timer t(co_await asio::this_coro::executor,
                                              std::chrono::hours(24));
                         asio::error_code ec;
                         co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
                         std::this_thread::sleep_for(1500ms);
                         *ended = true;
                       }(ended_))};
  }

 private:
  std::shared_ptr<std::atomic<bool>> ended_;
};

// Shutdown waits for an aborted task to finish, however long its last stretch takes, before
// the store is checkpointed and the home released.
TEST(RuntimeShutdown, AnAbortedTaskIsAwaitedUntilItHasEnded) {
  testing::TempHome home;
  asio::thread_pool pool(2);
  auto ended = std::make_shared<std::atomic<bool>>(false);
  auto builder = testing::home_builder();
  builder.mcp_listener = false;
  builder.extra_modules = {
      [ended](const domains::DomainInputs&)
          -> std::expected<std::shared_ptr<domains::Module>, kernel::ApiError> {
        return std::make_shared<SlowToEndModule>(ended);
      }};
  auto runtime = std::move(builder).build(pool.get_executor());
  ASSERT_TRUE(runtime.has_value()) << runtime.error().display();
  runtime->shutdown(0ms);
  EXPECT_TRUE(*ended);
  pool.stop();
  pool.join();
}

// Start-up starts every account not being removed, by display order and then id, on the
// builder's account services; with the accounts switched off it starts none.
TEST(RuntimeStart, AccountsStartInDisplayOrderUnlessBeingRemoved) {
  for (const bool start : {true, false}) {
    SCOPED_TRACE(start);
    testing::TempHome home;
    asio::thread_pool pool(2);
    auto builder = testing::home_builder();
    auto opened = builder.open_db();
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
    testing::add_account(*opened, 1, "a@example.org", "ok");
    testing::add_account(*opened, 2, "b@example.org", "removing");
    testing::add_account(*opened, 3, "c@example.org", "reauth_required");
    testing::add_account(*opened, 4, "d@example.org", "syncing");
    testing::exec_sql(*opened, "UPDATE account SET ord = CASE id WHEN 1 THEN 5 ELSE 1 END");
    builder.db = *opened;
    builder.assemble_domains = false;
    builder.start_accounts = start;
    auto service = std::make_shared<RecordingService>("recording", false);
    builder.extra_account_services.push_back(service);
    orvel::testing::LogCapture logs;
    auto runtime = std::move(builder).build(pool.get_executor());
    ASSERT_TRUE(runtime.has_value()) << runtime.error().display();
    EXPECT_TRUE(logs.find("runtime started").has_value());
    const std::vector<std::string> expected =
        start ? std::vector<std::string>{"start 3", "start 4", "start 1"}
              : std::vector<std::string>{};
    // The account being removed is stopped by the erasure that start-up resumes.
    std::vector<std::string> starts;
    for (const auto& call : service->calls()) {
      if (call.starts_with("start ")) starts.push_back(call);
    }
    EXPECT_EQ(starts, expected);
    runtime->shutdown(2s);
  }
}

TEST(Tasks, DeadlinePassedStillGivesEachTaskItsGraceThenAborts) {
  asio::thread_pool pool(2);
  kernel::CancelToken never;
  auto stubborn =
      spawn_task(pool.get_executor(), "stubborn",
                 [](kernel::CancelToken t) -> asio::awaitable<void> { co_await t.wait(); }(never));
  EXPECT_FALSE(stubborn.wait_for(Runtime::kTaskGrace));
  stubborn.abort();
  EXPECT_TRUE(stubborn.wait_for(1s));

  kernel::CancelToken shutdown;
  std::atomic<bool> looped{false};
  auto loop = spawn_until_cancelled(
      pool.get_executor(), "loop", shutdown, [](std::atomic<bool>& flag) -> asio::awaitable<void> {
        flag = true;
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
        co_await t.async_wait(asio::use_awaitable);
      }(looped));
  EXPECT_FALSE(loop.wait_for(20ms));
  shutdown.cancel();
  EXPECT_TRUE(loop.wait_for(1s));
  EXPECT_TRUE(looped);

  kernel::CancelToken unused;
  auto ends = spawn_until_cancelled(pool.get_executor(), "ends", unused,
                                    []() -> asio::awaitable<void> { co_return; }());
  EXPECT_TRUE(ends.wait_for(1s));
  EXPECT_FALSE(unused.cancelled());
}

// Marks its loop's frame as gone once the frame is destroyed.
struct FrameWitness {
  std::promise<void>& gone;
  ~FrameWitness() { gone.set_value(); }
};

// A shutdown that came before the task first ran starts no work of the loop, and the loop
// is still released.
TEST(Tasks, ALoopWhoseShutdownCameFirstDoesNoWork) {
  asio::thread_pool pool(2);
  kernel::CancelToken shutdown;
  shutdown.cancel();
  std::promise<void> gone;
  std::atomic<bool> worked{false};
  auto loop = spawn_until_cancelled(
      pool.get_executor(), "late", shutdown,
      [](std::shared_ptr<FrameWitness>, std::atomic<bool>& worked) -> asio::awaitable<void> {
        worked = true;
        co_return;
      }(std::make_shared<FrameWitness>(gone), worked));
  EXPECT_TRUE(loop.wait_for(5s));
  ASSERT_EQ(gone.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(worked);
}

// A loop that throws ends its own task only: the shared token stays uncancelled and the
// other loops on it keep running until shutdown.
TEST(Tasks, ALoopThatThrowsEndsOnlyItsOwnTask) {
  asio::thread_pool pool(2);
  kernel::CancelToken shutdown;
  auto thrower = spawn_until_cancelled(pool.get_executor(), "thrower", shutdown,
                                       []() -> asio::awaitable<void> {
                                         throw std::runtime_error("loop failed");
                                         co_return;
                                       }());
  auto waiter =
      spawn_until_cancelled(pool.get_executor(), "waiter", shutdown, []() -> asio::awaitable<void> {
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
        co_await t.async_wait(asio::use_awaitable);
      }());
  EXPECT_TRUE(thrower.wait_for(5s));
  EXPECT_FALSE(shutdown.cancelled());
  EXPECT_FALSE(waiter.ended().cancelled());
  shutdown.cancel();
  EXPECT_TRUE(waiter.wait_for(5s));
}

// What a loop would write after its wait: one context group row, id 9.
asio::awaitable<void> write_one_row(const store::Db& db) {
  auto writing = kernel::frame::write<int>(db, [](store::WriteTx& tx) -> kernel::ApiResult<int> {
    if (auto done = tx.conn().exec("INSERT INTO context_group(id, name) VALUES (9, 'x')"); !done) {
      return std::unexpected(store::to_api_error(done.error()));
    }
    return 1;
  });
  (void)co_await std::move(writing);
}

// A loop that swallows the abort of its wait resumes after shutdown, but its next store
// job is refused before it is handed over: nothing it would write reaches the store.
TEST(Tasks, ALoopResumedByShutdownWritesNothing) {
  using Body = asio::awaitable<void> (*)(const store::Db&, std::atomic<bool>&);
  const std::pair<const char*, Body> loops[] = {
      {"wait answering an error code",
       [](const store::Db& db, std::atomic<bool>& resumed) -> asio::awaitable<void> {
         asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
         asio::error_code ec;
         co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
         resumed = true;
         co_await write_one_row(db);
       }},
      {"wait whose abort is caught",
       [](const store::Db& db, std::atomic<bool>& resumed) -> asio::awaitable<void> {
         asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
         try {
           co_await t.async_wait(asio::use_awaitable);
         } catch (const std::exception&) {
         }
         resumed = true;
         co_await write_one_row(db);
       }},
  };
  for (const auto& [what, body] : loops) {
    SCOPED_TRACE(what);
    asio::thread_pool pool(2);
    testing::TempDb store;
    kernel::CancelToken shutdown;
    std::atomic<bool> resumed{false};
    auto loop =
        spawn_until_cancelled(pool.get_executor(), "loop", shutdown, body(store.db(), resumed));
    EXPECT_FALSE(loop.wait_for(20ms));
    shutdown.cancel();
    EXPECT_TRUE(loop.wait_for(5s));
    pool.join();
    EXPECT_TRUE(resumed);  // what the race can give: the loop runs on to its next job
    EXPECT_EQ(store.text("SELECT count(*) FROM context_group WHERE id = 9"), "0");
  }
}

}  // namespace
}  // namespace orvel::runtime
