// The account loops over the real sync store, with a scripted pass and virtual time: the
// loop's sleeps move the manual clock, so pass times show the waits exactly.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <latch>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "../fixture.h"
#include "fetch/fetch_ahead.h"
#include "ingest/prepare_pool.h"
#include "orvel/base/expected.h"
#include "orvel/sync/engine.h"
#include "orvel/sync/supervisor.h"
#include "orvel/testing/coroutine.h"
#include "orvel/testing/log_capture.h"

namespace orvel::sync::testing {
namespace {

using namespace std::chrono_literals;
using engine::CheckMode;
using engine::SyncSettings;
using engine::Visibility;
using supervisor::check_interval;
using supervisor::retry_wait;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Tests when an account's sync loop runs its next pass, and what it records, logs and keeps when a
// pass fails, throws or is stopped. The first two tests check the wait calculations as plain
// tables. The rest use AccountLoop, which builds a real engine whose pass is a lambda: it logs the
// clock, runs a test's hook and answers from a script. Sleeps move the manual clock as far as
// horizon_ allows, so a test picks a horizon, starts the loop, waits for a number of passes and
// compares the gaps between them. The script, hook and horizon are set before start().
constexpr AccountId kLoopAccount(5);

SyncError provider_error(PError e) { return SyncError::provider(std::move(e)); }

SyncSettings checking(CheckMode mode, std::uint64_t custom_seconds = 120) {
  SyncSettings s;
  s.check_mode = mode;
  s.check_custom_seconds = custom_seconds;
  return s;
}

TEST(LoopWaits, CheckIntervalFollowsModeAndVisibility) {
  struct Case {
    CheckMode mode;
    std::uint64_t custom;
    Visibility visibility;
    std::chrono::nanoseconds wait;
  };
  // Instant checking is 10 s while the app is visible and 60 s when hidden. Custom values are
  // clamped to between 15 s and one day: 5 and 0 become 15 s, 100,000 becomes 86,400 s, and 45
  // stays as it is.
  const std::vector<Case> cases = {
      {CheckMode::kInstant, 120, Visibility::kFocused, 10s},
      {CheckMode::kInstant, 120, Visibility::kOnScreen, 10s},
      {CheckMode::kInstant, 120, Visibility::kHidden, 60s},
      {CheckMode::kOneMinute, 120, Visibility::kHidden, 60s},
      {CheckMode::kFiveMinutes, 120, Visibility::kFocused, 300s},
      {CheckMode::kCustom, 5, Visibility::kHidden, 15s},
      {CheckMode::kCustom, 100'000, Visibility::kFocused, 86'400s},
      {CheckMode::kCustom, 0, Visibility::kFocused, 15s},
      {CheckMode::kCustom, 45, Visibility::kFocused, 45s},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check_interval(checking(c.mode, c.custom), c.visibility), c.wait)
        << static_cast<int>(c.mode) << " " << c.custom;
  }
}

TEST(LoopWaits, RetryDelaysAndBackoff) {
  struct Case {
    SyncError failure;
    std::chrono::nanoseconds backoff_before;
    // No value means that no retry is scheduled at all, as for the two reauth failures.
    std::optional<std::chrono::nanoseconds> wait;
    std::chrono::nanoseconds backoff_after;
  };
  const ApiError reauth{ErrorCode::kAuthReauthRequired, "x"};
  const ApiError offline{ErrorCode::kOffline, "x"};
  // Ordinary failures double the previous backoff, starting at 5 s from zero and stopping at 300
  // s: 150 s gives 300 s, and 160 s gives 300 s rather than 320 s. Offline has a fixed 30 s wait.
  // A provider rate limit uses its own milliseconds, held between 2 s and one hour, so 1,500
  // becomes 2 s and even the largest 64-bit value gives one hour. Those two kinds leave the
  // backoff as it was.
  const std::vector<Case> cases = {
      {provider_error(PError::reauth_required()), 20s, std::nullopt, 20s},
      {SyncError::api(reauth), 20s, std::nullopt, 20s},
      {provider_error(PError::offline()), 20s, 30s, 20s},
      {SyncError::api(offline), 0s, 30s, 0s},
      {provider_error(PError::rate_limited(1'500)), 20s, 2s, 20s},
      {provider_error(PError::rate_limited(7'200'000)), 20s, 3'600s, 20s},
      {provider_error(PError::rate_limited(2'500)), 0s, 2'500ms, 0s},
      {provider_error(PError::rate_limited(0)), 5s, 2s, 5s},
      {provider_error(PError::rate_limited(1'999)), 0s, 2s, 0s},
      {provider_error(PError::rate_limited(2'000)), 0s, 2s, 0s},
      {provider_error(PError::rate_limited(3'600'001)), 0s, 3'600s, 0s},
      {provider_error(PError::rate_limited(std::numeric_limits<std::uint64_t>::max())), 10s, 3'600s,
       10s},
      // Only the provider's rate limit has a wait of its own; the operation code backs off.
      {SyncError::api(ApiError{ErrorCode::kRateLimited, "x"}), 0s, 5s, 5s},
      {provider_error(PError::cursor_expired()), 150s, 300s, 300s},
      {provider_error(PError::transient("503")), 0s, 5s, 5s},
      {SyncError::store(kStoreError), 5s, 10s, 10s},
      {SyncError::not_found(), 160s, 300s, 300s},
      {SyncError::internal("x"), 300s, 300s, 300s},
      {provider_error(PError::insufficient_scope()), 1500ms, 3s, 3s},
  };
  for (const Case& c : cases) {
    // retry_wait changes the backoff through its argument, so each case works on a copy and checks
    // both the returned wait and the new backoff.
    auto backoff = c.backoff_before;
    EXPECT_EQ(retry_wait(c.failure, backoff), c.wait) << to_text(c.failure);
    EXPECT_EQ(backoff, c.backoff_after) << to_text(c.failure);
  }
}

// What the scripted pass did: the clock at each call.
struct PassLog {
  // Guards `at` and `script`, which the pass and the test may touch from different threads.
  // `during` is read without it and so has to be set before the loop starts.
  std::mutex mu;
  std::vector<kernel::TimeMs> at;
  // Answers are taken from the front, one per pass. Once the script is empty each further pass
  // answers true, meaning caught up.
  std::deque<Result<bool>> script;
  // Runs inside the pass (on the pass's thread) before it answers.
  std::function<void(std::size_t call, const kernel::CancelToken& stop)> during;

  std::size_t calls() {
    std::lock_guard lock(mu);
    return at.size();
  }
  std::vector<kernel::TimeMs> times() {
    std::lock_guard lock(mu);
    return at;
  }
};

// Calendar polls that are due at set moments of the manual clock.
struct ScheduledPolls final : engine::CalendarPolls {
  std::shared_ptr<kernel::ManualClock> clock;
  std::mutex mu;
  std::vector<kernel::TimeMs> due;  // ascending
  std::vector<kernel::TimeMs> polled;
  std::vector<AccountId> wanted;

  std::optional<std::chrono::milliseconds> due_in(AccountId) override {
    std::lock_guard lock(mu);
    if (due.empty()) return std::nullopt;
    // A poll that is overdue reports zero rather than a negative wait.
    return std::chrono::milliseconds(std::max<kernel::TimeMs>(0, due.front() - clock->now()));
  }
  void want(AccountId account, std::chrono::milliseconds min_age, bool force_full) override {
    std::lock_guard lock(mu);
    EXPECT_EQ(min_age, 30s);
    EXPECT_FALSE(force_full);
    wanted.push_back(account);
  }
  // Each call is logged, but a due moment is removed only once the clock has reached it. A poll
  // made too early would therefore show up as an extra entry in `polled`.
  void step(AccountId, const kernel::CancelToken&) override {
    std::lock_guard lock(mu);
    polled.push_back(clock->now());
    if (!due.empty() && due.front() <= clock->now()) due.erase(due.begin());
  }
};

class AccountLoop : public EngineTest, protected VirtualTime {
 protected:
  // Bases are constructed in the order they are listed, so clock_ from the engine fixture exists
  // by the time VirtualTime receives it.
  AccountLoop() : VirtualTime(clock_) {
    seed_account(5);
    put_cursor(cursor_in(5, SyncPhase::kSteady));
    polls_->clock = clock_;
  }

  // Ends a loop that is still running while the members it works with are alive. A test that has
  // stopped the loop itself may clear engine_ to skip this.
  ~AccountLoop() override {
    if (engine_) stop();
  }

  // Builds the engine from the fixture's current members and starts the loop, so hub_, front_ and
  // the poll schedule must be in place before the call. The lambda holds its own shared references
  // to the log and the clock instead of using the fixture.
  void start(SyncSettings settings = {}) {
    engine_ = engine::SyncEngine::builder(front_ ? front_ : shared_store(), hub_, clock_)
                  .settings(std::make_shared<engine::FixedSyncSettings>(settings))
                  .calendar_polls(polls_)
                  .loop_host(virtual_host())
                  .pass([log = log_, clock = clock_](engine::SyncEngine&, AccountId,
                                                     const kernel::CancelToken& stop) {
                    std::size_t call = 0;
                    {
                      std::lock_guard lock(log->mu);
                      // The size before the push is the call's index, so the first pass is call 0.
                      // The time is logged before the hook runs, which makes it the pass's start.
                      call = log->at.size();
                      log->at.push_back(clock->now());
                    }
                    // The hook runs with the mutex released. It may block until the loop is
                    // stopped, or throw, and calls() must still be able to read the log meanwhile.
                    if (log->during) log->during(call, stop);
                    std::lock_guard lock(log->mu);
                    Result<bool> r = true;
                    if (!log->script.empty()) {
                      r = log->script.front();
                      log->script.pop_front();
                    }
                    return r;
                  })
                  .build();
    engine_->start_account(kLoopAccount);
  }

  // Counts passes that have begun, not ended, because the log grows at the start of a pass. Tests
  // that look at what follows the last pass call settle() first.
  bool until_passes(std::size_t n) {
    return until([&] { return log_->calls() >= n; });
  }
  std::vector<kernel::TimeMs> pass_times() { return log_->times(); }
  // Times from one pass's start to the next, so n passes give n - 1 gaps. The scripted passes take
  // no virtual time, which leaves just the loop's waits.
  std::vector<kernel::TimeMs> gaps() {
    auto t = pass_times();
    std::vector<kernel::TimeMs> out;
    for (std::size_t i = 1; i < t.size(); ++i) out.push_back(t[i] - t[i - 1]);
    return out;
  }

  void stop() {
    // The stop is a coroutine, so it is spawned on the fixture's io context and waited for until
    // it reports done.
    auto stopped = orvel::testing::spawn_on(io_, engine_->supervisor().stop(kLoopAccount));
    ASSERT_TRUE(until([&] { return stopped->done; }));
  }

  std::optional<CursorRow> cursor() {
    std::optional<CursorRow> out;
    // Reads through the real store and not through front_, so the cursor can still be checked
    // while the front is failing its reads.
    auto r = store().read_dyn([&](SyncTx& tx) -> Result<void> {
      ORVEL_TRY(out, tx.cursor(kLoopAccount));
      return {};
    });
    EXPECT_THAT(r, IsOk());
    return out;
  }

  std::shared_ptr<PassLog> log_ = std::make_shared<PassLog>();
  // The accounts' providers; none unless a test's pass calls one.
  std::shared_ptr<kernel::ProviderHub> hub_;
  // With nothing in `due`, no calendar poll comes up during the waits.
  std::shared_ptr<ScheduledPolls> polls_ = std::make_shared<ScheduledPolls>();
  std::shared_ptr<engine::SyncEngine> engine_;
  // The store the engine sees, when a test puts a misbehaving front before the real one.
  std::shared_ptr<SyncStore> front_;
};

TEST_F(AccountLoop, CaughtUpPassesWaitTheCheckInterval) {
  // Passes fall at 0, 10, 20 and 30 s. The fifth would be at 40 s, past the horizon, so settling
  // adds none.
  horizon_ = kEngineStart + 35'000;
  start();
  ASSERT_TRUE(until_passes(4));
  settle();
  EXPECT_THAT(gaps(), ElementsAre(10'000, 10'000, 10'000));
  auto c = cursor();
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->last_success_at, kEngineStart + 30'000) << "each pass was recorded";
}

// Near the end of time the next pass waits for the clock's last moment instead of a moment
// long past, where passes would follow each other at once.
TEST_F(AccountLoop, NearTheEndOfTimeTheNextPassWaitsForTheLastMoment) {
  constexpr kernel::TimeMs kLast = std::numeric_limits<kernel::TimeMs>::max();
  // Passes start 25, 15 and 5 s before the last moment. Adding another 10 s would overflow the
  // clock's type, so the wait is cut to the last moment itself. The horizon ends one millisecond
  // before that, which keeps a fourth pass from running.
  clock_->set(kLast - 25'000);
  horizon_ = kLast - 1;
  start();
  ASSERT_TRUE(until_passes(3));
  settle();
  EXPECT_THAT(gaps(), ElementsAre(10'000, 10'000));
}

TEST_F(AccountLoop, HiddenAppWaitsAMinuteAndBecomingVisibleWakesAtOnce) {
  horizon_ = kEngineStart + 90'000;
  start();
  // Set before the loop has run, so the wait after the first pass already uses the hidden
  // interval. The passes come at 0 and 60 s, and the next one, at 120 s, lies past the horizon.
  engine_->set_visibility(Visibility::kHidden);
  ASSERT_TRUE(until_passes(2));
  settle();
  EXPECT_THAT(gaps(), ElementsAre(60'000));
  EXPECT_THAT(polls_->wanted, IsEmpty()) << "becoming less visible asks for nothing";

  engine_->set_visibility(Visibility::kHidden);
  settle();
  EXPECT_EQ(log_->calls(), 2u) << "the same level again wakes nothing";

  engine_->set_visibility(Visibility::kFocused);
  ASSERT_TRUE(until_passes(3));
  EXPECT_THAT(polls_->wanted, ElementsAre(kLoopAccount));
  // The clock was still at 60 s, since a sleep that ends past the horizon does not move it. The
  // woken pass therefore shows a gap of 0.
  EXPECT_THAT(gaps(), ElementsAre(60'000, 0));
}

TEST_F(AccountLoop, CustomIntervalIsClamped) {
  horizon_ = kEngineStart + 40'000;
  // The 5 s setting is raised to 15 s, giving passes at 0, 15 and 30 s.
  start(checking(CheckMode::kCustom, 5));
  ASSERT_TRUE(until_passes(3));
  settle();
  EXPECT_THAT(gaps(), ElementsAre(15'000, 15'000));
}

TEST_F(AccountLoop, WakeDuringAPassMakesTheNextPassFollowAtOnce) {
  horizon_ = kEngineStart + 15'000;
  log_->during = [this](std::size_t call, const kernel::CancelToken&) {
    // Only the first pass nudges. A nudge from each pass would end each following wait at once,
    // and the clock would stand still.
    if (call == 0) engine_->supervisor().nudge(kLoopAccount);
  };
  start();
  ASSERT_TRUE(until_passes(3));
  settle();
  // The kept wake-up ends the first wait at once. It is then used up, so the second wait lasts the
  // full 10 s.
  EXPECT_THAT(gaps(), ElementsAre(0, 10'000));
}

// A wake-up sent before the new loop has run at all is kept like any other: the pass the
// loop starts with does not use it up, so a second pass follows at once.
TEST_F(AccountLoop, WakeBeforeTheLoopFirstRunsMakesASecondPassFollowAtOnce) {
  horizon_ = kEngineStart + 15'000;
  start();
  engine_->supervisor().nudge(kLoopAccount);
  ASSERT_TRUE(until_passes(3));
  settle();
  EXPECT_THAT(gaps(), ElementsAre(0, 10'000));
}

// A wake-up is kept until a wait takes it: passes that follow at once leave it stored, so
// the wait after the pass that catches up ends at once too.
TEST_F(AccountLoop, WakeDuringAnUnfinishedPassEndsTheNextWait) {
  horizon_ = kEngineStart + 15'000;
  log_->script = {false, true};
  log_->during = [this](std::size_t call, const kernel::CancelToken&) {
    if (call == 0) engine_->supervisor().nudge(kLoopAccount);
  };
  start();
  ASSERT_TRUE(until_passes(3));
  settle();
  // Pass 1 follows at once because pass 0 left work, and pass 2 because the wake-up from pass 0
  // was still stored. After that the normal 10 s wait applies.
  EXPECT_THAT(gaps(), ElementsAre(0, 0, 10'000));
}

TEST_F(AccountLoop, UnfinishedPassesFollowEachOtherAtOnce) {
  horizon_ = kEngineStart + 5'000;
  // False means the pass left work to do, so no wait comes between it and the next. The third pass
  // catches up, and its 10 s wait goes past the horizon.
  log_->script = {false, false, true};
  start();
  ASSERT_TRUE(until_passes(3));
  settle();
  EXPECT_THAT(pass_times(), ElementsAre(kEngineStart, kEngineStart, kEngineStart));
}

TEST_F(AccountLoop, OrdinaryFailuresBackOffAndASuccessResetsTheSequence) {
  horizon_ = kEngineStart + 3'600'000;
  const auto failure = Result<bool>(std::unexpected(provider_error(PError::transient("503"))));
  // Eight failures run through the whole backoff up to its limit. The success must reset it, and
  // the final failure shows that by waiting 5 s again instead of 300 s.
  log_->script = {failure, failure, failure, failure, failure,
                  failure, failure, failure, true,    failure};
  orvel::testing::LogCapture logs(log::Level::kInfo);
  start(checking(CheckMode::kOneMinute));
  ASSERT_TRUE(until_passes(11));
  // Checked without settling first: these passes take 980 s, and the horizon of one hour leaves
  // room for many more. The 60 s gap is the one-minute check interval after the success.
  EXPECT_THAT(gaps(), ElementsAre(5'000, 10'000, 20'000, 40'000, 80'000, 160'000, 300'000, 300'000,
                                  60'000, 5'000));
  auto scheduled = logs.find("sync retry scheduled");
  ASSERT_TRUE(scheduled.has_value());
  EXPECT_EQ(scheduled->target, "orvel_diag::sync");
  EXPECT_EQ(scheduled->field("code"), "PROVIDER_UNAVAILABLE");
  EXPECT_EQ(scheduled->field("wait_ms"), "5000");
}

TEST_F(AccountLoop, PassRecordsCarryTheTickSpanAndOtherThreadsDoNot) {
  horizon_ = kEngineStart + 5'000;
  log_->script = {Result<bool>(std::unexpected(provider_error(PError::transient("x")))), true};
  log_->during = [](std::size_t call, const kernel::CancelToken&) {
    log::info("orvel_sync::lazy", "inside the pass", {{"call", call}});
    // A plain thread does not take over the pass's span. Joining it here makes sure its record is
    // written before the pass ends.
    std::thread([] { log::info("orvel_sync::lazy", "beside the pass"); }).join();
  };
  orvel::testing::LogCapture logs(log::Level::kInfo);
  start();
  ASSERT_TRUE(until_passes(2));
  settle();
  const std::vector<log::SpanRecord> tick = {
      {"sync_tick", "orvel_diag::sync", {{"account", kLoopAccount.value()}}}};
  std::size_t inside = 0;
  std::size_t beside = 0;
  for (const auto& record : logs.records()) {
    if (record.message == "inside the pass") {
      ++inside;
      EXPECT_EQ(record.spans, tick) << "each pass in its own span, never nested in the last";
    } else if (record.message == "beside the pass" || record.message == "sync retry scheduled") {
      ++beside;
      // The retry record is logged outside the pass's span, so it carries none, just like the
      // record from the plain thread.
      EXPECT_THAT(record.spans, IsEmpty()) << record.message;
    }
  }
  const std::size_t passes = log_->calls();
  EXPECT_EQ(inside, passes);
  // Two passes run, at 0 and 5 s, and the first one fails. That gives two records from the other
  // threads and one retry, three in all.
  EXPECT_EQ(beside, passes + 1) << "one from the other thread each pass, one retry";
}

// Logs one record per index from as many threads as there are indexes: each call waits
// until all have begun, so no thread runs two and the pool's workers run all but one.
void prepare_on_distinct_threads(std::size_t n, std::string_view message) {
  std::latch all_begun(static_cast<std::ptrdiff_t>(n));
  prepare_each(
      n,
      [&](std::size_t i) {
        // Holds each item until n threads have arrived. With fewer than n threads available this
        // would wait forever, so n must not exceed what prepare_each can run side by side.
        all_begun.arrive_and_wait();
        log::info("orvel_sync::lazy", message, {{"item", i}});
      },
      n);
}

// Work a pass hands to other threads (the preparation pool, a listing page fetched beside
// its write) is the pass's: its records carry the pass's span, and a pool worker drops the
// span with the item.
TEST_F(AccountLoop, WorkHandedToOtherThreadsCarriesTheTickSpan) {
  // The next pass would come at 10 s, past this horizon, so the hook runs once. That matters
  // because it refers to locals of this test, which are gone before the fixture is destroyed.
  horizon_ = kEngineStart + 5'000;
  ::orvel::testing::FakeGoogle google;
  google.mailbox([](::orvel::testing::FakeMailbox& box) {
    box.add_message({.id = "m1",
                     .thread_id = "t1",
                     .label_ids = {"INBOX"},
                     .raw = ::orvel::testing::FakeMailbox::make_raw({{"Subject", "About m1"}}),
                     .internal_date = 1'700'000'000'000});
  });
  auto client = std::make_shared<google::GoogleClient>();
  point_at_fake(*client, google, std::make_shared<FetchTokens>(), std::make_shared<FetchGate>());
  auto gmail = std::make_shared<google::GmailProvider>(client, true);
  // The batch fetch is given just the engine and the account, so its provider has to come from
  // this hub. The listing call is handed gmail directly.
  hub_ = std::make_shared<LoopbackGmailHub>(gmail);
  const std::size_t workers = std::min<std::size_t>(prepare_workers(), 4);
  // An empty optional means the call was not reached, as distinct from a call that ran and
  // returned an error.
  std::optional<Result<void>> listed;
  std::optional<Result<void>> fetched;
  std::atomic<bool> passed{false};
  log_->during = [&](std::size_t, const kernel::CancelToken&) {
    prepare_on_distinct_threads(workers, "prepared in the pass");
    const auto write = [] { return Result<void>(); };
    phases::PageAsk page;
    page.query.label_id = "INBOX";
    listed = phases::write_while_listing(*engine_, kLoopAccount, gmail, page, write);
    fetched = phases::write_while_fetching(*engine_, kLoopAccount, {.ids = {"m1"}}, write, {});
    // Set last, after both results are stored. Once the test sees this atomic flag as true it can
    // read the two optionals without a lock.
    passed = true;
  };
  orvel::testing::LogCapture logs(log::Level::kDebug);
  start();
  ASSERT_TRUE(until([&] { return passed.load(); }));
  ASSERT_TRUE(listed.has_value() && fetched.has_value());
  EXPECT_THAT(*listed, IsOk());
  EXPECT_THAT(*fetched, IsOk());
  // Runs the same kind of work with no pass around it. A worker that had kept the span from an
  // earlier item would show it in these records.
  prepare_on_distinct_threads(workers, "prepared outside");

  const std::vector<log::SpanRecord> tick = {
      {"sync_tick", "orvel_diag::sync", {{"account", kLoopAccount.value()}}}};
  std::size_t prepared = 0;
  std::vector<std::string> calls;
  std::size_t outside = 0;
  for (const auto& record : logs.records()) {
    if (record.message == "prepared in the pass") {
      ++prepared;
      EXPECT_EQ(record.spans, tick) << "item " << record.field("item").value_or("");
    } else if (record.message == "google call ok") {
      calls.push_back(record.field("endpoint").value_or(""));
      EXPECT_EQ(record.spans, tick) << "fetched beside the write: " << calls.back();
    } else if (record.message == "prepared outside") {
      ++outside;
      EXPECT_THAT(record.spans, IsEmpty()) << "item " << record.field("item").value_or("");
    }
  }
  EXPECT_EQ(prepared, workers);
  EXPECT_EQ(calls.size(), 2u) << "the page and the batch ahead";
  EXPECT_EQ(outside, workers);
}

TEST_F(AccountLoop, RateLimitAndOfflineWaitsLeaveTheBackoffAlone) {
  horizon_ = kEngineStart + 3'600'000;
  const auto transient = Result<bool>(std::unexpected(provider_error(PError::transient("x"))));
  log_->script = {transient, Result<bool>(std::unexpected(provider_error(PError::offline()))),
                  Result<bool>(std::unexpected(provider_error(PError::rate_limited(1'500)))),
                  transient};
  start(checking(CheckMode::kFiveMinutes));
  ASSERT_TRUE(until_passes(5));
  // The first transient failure waits 5 s. Offline then waits 30 s and the rate limit 2 s without
  // touching the backoff, so the second transient failure doubles 5 s to 10 s.
  EXPECT_THAT(gaps(), ElementsAre(5'000, 30'000, 2'000, 10'000));
}

TEST_F(AccountLoop, ReauthFailureIdlesTheAccountUntilItIsReconnected) {
  log_->script = {Result<bool>(std::unexpected(provider_error(PError::reauth_required())))};
  start();
  ASSERT_TRUE(until_passes(1));
  settle();
  engine_->supervisor().nudge(kLoopAccount);
  settle();
  EXPECT_EQ(log_->calls(), 1u) << "an idle account runs nothing, even when woken";
  EXPECT_THAT(polls_->polled, IsEmpty());

  // Changing the stored status is what lets the account run again. The nudge after it makes the
  // waiting loop read that state, whereas the earlier nudge found the account still waiting for
  // reauth.
  exec("UPDATE account SET status = 'syncing' WHERE id = 5");
  engine_->supervisor().nudge(kLoopAccount);
  ASSERT_TRUE(until_passes(2));
}

TEST_F(AccountLoop, PausedAccountRunsNothingUntilResumed) {
  exec("UPDATE account SET paused = 1 WHERE id = 5");
  // A poll is already due at the start, so the empty `polled` list shows that a pause holds back
  // calendar polls as well as passes.
  polls_->due = {kEngineStart};
  start();
  settle();
  EXPECT_EQ(log_->calls(), 0u);
  EXPECT_THAT(polls_->polled, IsEmpty());

  // Clears the flag but sets the status text to 'paused', so the two disagree and the pass that
  // follows shows that the flag decides.
  exec("UPDATE account SET paused = 0, status = 'paused' WHERE id = 5");
  engine_->supervisor().nudge(kLoopAccount);
  ASSERT_TRUE(until_passes(1)) << "the status text alone does not pause";
  EXPECT_THAT(pass_times(), ElementsAre(kEngineStart));
}

TEST_F(AccountLoop, CalendarPollRunsWhenDueWithinTheWait) {
  horizon_ = kEngineStart + 65'000;
  polls_->due = {kEngineStart + 20'000};
  start(checking(CheckMode::kOneMinute));
  ASSERT_TRUE(until_passes(2));
  settle();
  EXPECT_THAT(polls_->polled, ElementsAre(kEngineStart + 20'000));
  // The poll at 20 s falls inside the 60 s wait. It neither starts a pass nor restarts the
  // interval, so the next pass still comes at 60 s.
  EXPECT_THAT(gaps(), ElementsAre(60'000));
}

TEST_F(AccountLoop, StartingTwiceMakesOneLoopAndAnEndedLoopKeepsItsSlot) {
  // The clock cannot move at all, so a second pass would have to come from a second loop or a
  // wake-up.
  horizon_ = kEngineStart;
  start();
  engine_->start_account(kLoopAccount);
  ASSERT_TRUE(until_passes(1));
  settle();
  EXPECT_EQ(log_->calls(), 1u);
  EXPECT_THAT(engine_->supervisor().running(), ElementsAre(kLoopAccount));

  // The account goes: the loop ends at its next state read, the slot stays.
  exec("DELETE FROM sync_cursor WHERE account_id = 5; DELETE FROM account WHERE id = 5");
  // The loop is in its wait and reads the account's state again only when that ends, so it needs a
  // wake-up to find the account gone.
  engine_->supervisor().nudge(kLoopAccount);
  ASSERT_TRUE(until([&] { return engine_->supervisor().ended(kLoopAccount); }));
  seed_account(5);
  engine_->start_account(kLoopAccount);
  engine_->supervisor().nudge(kLoopAccount);
  settle();
  EXPECT_EQ(log_->calls(), 1u) << "the ended loop's slot keeps a new one from starting";
  EXPECT_THAT(engine_->supervisor().running(), ElementsAre(kLoopAccount));

  // Stopping frees the slot that the ended loop still held, which is what allows the next start to
  // create a new loop.
  stop();
  EXPECT_THAT(engine_->supervisor().running(), IsEmpty());
  engine_->start_account(kLoopAccount);
  ASSERT_TRUE(until_passes(2)) << "after the stop the account can start again";
}

// The phase read after a pass that left work fails: that failure is the pass's result, retried
// like any other failure, and nothing is recorded for the pass. The state read that follows
// the wait fails too and ends the loop.
TEST_F(AccountLoop, UnreadablePhaseAfterAnUnfinishedPassIsRetriedAndNotRecorded) {
  horizon_ = kEngineStart + 60'000;
  auto front = std::make_shared<MisbehavingStore>(store());
  // Has to be set before start(), which picks the engine's store. Reads begin to fail during pass
  // 0, so the reads that lead up to that pass still work.
  front_ = front;
  log_->script = {false};
  log_->during = [front](std::size_t call, const kernel::CancelToken&) {
    if (call == 0) front->fail_reads = true;
  };
  orvel::testing::LogCapture logs(log::Level::kInfo);
  start();
  ASSERT_TRUE(until([&] { return engine_->supervisor().ended(kLoopAccount); }));
  EXPECT_EQ(log_->calls(), 1u);
  auto scheduled = logs.find("sync retry scheduled");
  ASSERT_TRUE(scheduled.has_value());
  EXPECT_EQ(scheduled->field("code"), "INTERNAL");
  EXPECT_EQ(scheduled->field("wait_ms"), "5000");
  // Exactly one retry wait has passed. The failing state read then ends the loop, so the script's
  // default answer is not reached.
  EXPECT_EQ(clock_->now(), kEngineStart + 5'000) << "the state read came after the retry wait";
  auto c = cursor();
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->consecutive_failures, 0);
  EXPECT_EQ(c->last_error_code, std::nullopt);
  EXPECT_EQ(c->last_success_at, std::nullopt);
}

TEST_F(AccountLoop, StopDuringAPassRecordsNothing) {
  log_->script = {Result<bool>(std::unexpected(provider_error(PError::transient("x"))))};
  std::atomic<bool> in_pass{false};
  log_->during = [&](std::size_t, const kernel::CancelToken& stop) {
    // Reports that the pass is under way, then holds it until the stop cancels the token. The
    // scripted failure is thus returned after cancellation and must not count as a failure of the
    // account.
    in_pass = true;
    while (!stop.cancelled()) std::this_thread::sleep_for(1ms);
  };
  start();
  ASSERT_TRUE(until([&] { return in_pass.load(); }));
  stop();
  // The loop has already been stopped, so the destructor has nothing left to do for this engine.
  engine_ = nullptr;
  auto c = cursor();
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->consecutive_failures, 0);
  EXPECT_EQ(c->last_error_code, std::nullopt);
}

// A pass that throws ends its account's loop as a task that panicked: the process and the
// other loops go on, the slot stays until the stop, and the stop takes it without the throw.
TEST_F(AccountLoop, APassThatThrowsEndsOnlyItsLoop) {
  log_->during = [](std::size_t call, const kernel::CancelToken&) {
    if (call == 0) throw std::runtime_error("pass broke");
  };
  start();
  ASSERT_TRUE(until([&] { return engine_->supervisor().ended(kLoopAccount); }));
  EXPECT_EQ(log_->calls(), 1u);
  // The account is still listed although its loop has ended, because the slot is held until stop()
  // is called.
  EXPECT_THAT(engine_->supervisor().running(), ElementsAre(kLoopAccount));
  engine_->supervisor().nudge(kLoopAccount);
  settle();
  EXPECT_EQ(log_->calls(), 1u) << "an ended loop runs nothing when woken";
  stop();
  EXPECT_THAT(engine_->supervisor().running(), IsEmpty());
}

}  // namespace
}  // namespace orvel::sync::testing
