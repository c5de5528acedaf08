// The quota scheduler driven by a manual clock: bursts, pacing, priorities, the
// background share, the in-flight limit, freezes and parts given back by abandoned waits.
#include "orvel/net/quota.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <list>
#include <memory>
#include <optional>

namespace orvel::net {
namespace {

using namespace std::chrono_literals;

struct Waiter {
  std::optional<std::expected<QuotaPermit, QuotaError>> result;
  asio::cancellation_signal cancel;
  bool granted() const { return result && result->has_value(); }
};

class QuotaTest : public ::testing::Test {
 protected:
  void start(QuotaSettings settings) {
    scheduler_.emplace(
        QuotaScheduler::spawn(io_.get_executor(), settings, [this] { return now_; }));
    settle();
  }
  // With `sleep_first`, the caller sleeps before asking and asks anyway when that sleep is
  // cancelled: its cancellation came before the wait began.
  Waiter& acquire(Priority priority, std::vector<std::uint32_t> costs, bool sleep_first = false) {
    auto& waiter = waiters_.emplace_back();
    asio::co_spawn(
        io_,
        [](QuotaScheduler quota, Priority p, std::vector<std::uint32_t> c, Waiter* w,
           bool sleep) -> asio::awaitable<void> {
          if (sleep) {
            co_await asio::this_coro::throw_if_cancelled(false);
            asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
            asio::error_code ignored;
            co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
          }
          w->result.emplace(co_await quota.acquire(p, std::move(c)));
        }(*scheduler_, priority, std::move(costs), &waiter, sleep_first),
        asio::bind_cancellation_slot(waiter.cancel.slot(), asio::detached));
    settle();
    return waiter;
  }
  void advance(std::chrono::nanoseconds by) {
    now_ += by;
    scheduler_->wake();
    settle();
  }
  void settle() {
    for (int i = 0; i < 20; ++i) io_.poll();
  }
  std::vector<std::uint32_t> ones(std::size_t n) { return std::vector<std::uint32_t>(n, 1); }

  asio::io_context io_;
  std::chrono::nanoseconds now_{1'000'000'000};
  std::optional<QuotaScheduler> scheduler_;
  std::list<Waiter> waiters_;
};

TEST_F(QuotaTest, FullBurstAtOnceThenPacedByTheUnitInterval) {
  start({.unit_interval = 12ms, .max_in_flight = 8, .burst = 250, .background_percent = 70});
  auto& burst = acquire(Priority::kInteractive, ones(250));
  EXPECT_TRUE(burst.granted());
  auto& next = acquire(Priority::kInteractive, {1});
  EXPECT_FALSE(next.result.has_value());
  advance(11ms);
  EXPECT_FALSE(next.result.has_value());
  advance(1ms);
  EXPECT_TRUE(next.granted());
}

TEST_F(QuotaTest, RefusesCostsOutsideThePrioritysBurst) {
  start({});
  struct Case {
    Priority priority;
    std::vector<std::uint32_t> costs;
    bool accepted;
  };
  const Case cases[] = {
      {Priority::kBackground, {176}, false}, {Priority::kBackground, {175}, true},
      {Priority::kInteractive, {250}, true}, {Priority::kInteractive, {251}, false},
      {Priority::kDelta, {}, false},         {Priority::kBootstrapCritical, {3, 0}, false},
  };
  for (const auto& c : cases) {
    auto& waiter = acquire(c.priority, c.costs);
    advance(10s);
    ASSERT_TRUE(waiter.result.has_value());
    if (c.accepted) {
      EXPECT_TRUE(waiter.granted());
    } else {
      EXPECT_EQ(waiter.result->error(), QuotaError::kInvalidCost);
    }
    waiter.result.reset();
  }
}

TEST_F(QuotaTest, BackgroundWaitsOnItsOwnBucketWhileInteractiveGoesFirst) {
  start({.unit_interval = 12ms, .max_in_flight = 8, .burst = 250, .background_percent = 70});
  auto& first = acquire(Priority::kBackground, ones(175));
  EXPECT_TRUE(first.granted());
  first.result.reset();
  auto& background = acquire(Priority::kBackground, {1});
  EXPECT_FALSE(background.result.has_value());
  auto& interactive = acquire(Priority::kInteractive, {50});
  EXPECT_TRUE(interactive.granted());
  EXPECT_FALSE(background.result.has_value());
  advance(18ms);  // one background unit is about 17.14 ms
  EXPECT_TRUE(background.granted());
}

TEST_F(QuotaTest, HeadOfTheQueueBlocksYoungerRequests) {
  start({.unit_interval = 1ms, .max_in_flight = 8, .burst = 10, .background_percent = 70});
  acquire(Priority::kDelta, {10});
  auto& big = acquire(Priority::kDelta, {5});
  auto& small = acquire(Priority::kDelta, {1});
  EXPECT_FALSE(big.result.has_value());
  EXPECT_FALSE(small.result.has_value());
  advance(5ms);
  EXPECT_TRUE(big.granted());
  EXPECT_FALSE(small.result.has_value());
  advance(1ms);
  EXPECT_TRUE(small.granted());
}

TEST_F(QuotaTest, InFlightLimitReleasesOnDrop) {
  start({.unit_interval = 1ms, .max_in_flight = 8, .burst = 250, .background_percent = 70});
  std::vector<Waiter*> held;
  held.reserve(8);
  for (int i = 0; i < 8; ++i) held.push_back(&acquire(Priority::kInteractive, {1}));
  for (auto* w : held) EXPECT_TRUE(w->granted());
  auto& ninth = acquire(Priority::kInteractive, {1});
  advance(1s);
  EXPECT_FALSE(ninth.result.has_value());
  held.front()->result.reset();  // drops the permit
  settle();
  EXPECT_TRUE(ninth.granted());
}

TEST_F(QuotaTest, FreezeHoldsEverythingAndIsNeverShortened) {
  start({});
  scheduler_->freeze_for(30s);
  auto& waiter = acquire(Priority::kInteractive, {1});
  advance(10s);
  scheduler_->freeze_for(5s);
  advance(6s);
  EXPECT_FALSE(waiter.result.has_value());
  advance(13'999ms);
  EXPECT_FALSE(waiter.result.has_value());
  advance(1ms);
  EXPECT_TRUE(waiter.granted());
}

TEST_F(QuotaTest, AbandonedWaitGivesItsPartsBack) {
  start({.unit_interval = 1ms, .max_in_flight = 8, .burst = 10, .background_percent = 70});
  acquire(Priority::kInteractive, {10});
  auto& partial = acquire(Priority::kInteractive, {1, 1, 1, 1});
  advance(2ms);  // two of its four parts fit now
  EXPECT_FALSE(partial.result.has_value());
  partial.cancel.emit(asio::cancellation_type::terminal);
  settle();
  auto& next = acquire(Priority::kInteractive, {2});
  EXPECT_TRUE(next.granted());
}

// A stop must not wait for quota: a cancelled wait ends at once, without the clock moving,
// whether a freeze or the in-flight limit held it, and every unit charged to it comes back.
TEST_F(QuotaTest, CancelledWaitEndsAtOnceAndKeepsNoUnits) {
  start({.unit_interval = 1ms, .max_in_flight = 1, .burst = 10, .background_percent = 70});
  auto& held = acquire(Priority::kInteractive, {1});
  ASSERT_TRUE(held.granted());
  auto& charged = acquire(Priority::kInteractive, {4, 5});  // all parts fit; no slot free
  EXPECT_FALSE(charged.result.has_value());
  charged.cancel.emit(asio::cancellation_type::terminal);
  settle();
  ASSERT_TRUE(charged.result.has_value());
  EXPECT_EQ(charged.result->error(), QuotaError::kCancelled);
  held.result.reset();
  settle();
  // Nine units are free again only if the cancelled reservation's went back.
  auto& next = acquire(Priority::kInteractive, {9});
  EXPECT_TRUE(next.granted());
  next.result.reset();
  settle();

  scheduler_->freeze_for(std::chrono::hours(1));
  auto& frozen = acquire(Priority::kBackground, {1});
  EXPECT_FALSE(frozen.result.has_value());
  frozen.cancel.emit(asio::cancellation_type::terminal);
  settle();
  ASSERT_TRUE(frozen.result.has_value());
  EXPECT_EQ(frozen.result->error(), QuotaError::kCancelled);
}

// A background wait was charged to both buckets; giving up returns its units to each, so the
// background share is whole again at once (the full-rate bucket alone would leave it spent).
TEST_F(QuotaTest, AbandonedBackgroundWaitGivesBackBothBuckets) {
  start({.unit_interval = 1ms, .max_in_flight = 1, .burst = 10, .background_percent = 70});
  auto& held = acquire(Priority::kInteractive, {1});
  ASSERT_TRUE(held.granted());
  auto& charged = acquire(Priority::kBackground, {3, 4});  // the whole share of 7; no slot free
  EXPECT_FALSE(charged.result.has_value());
  charged.cancel.emit(asio::cancellation_type::terminal);
  settle();
  ASSERT_TRUE(charged.result.has_value());
  held.result.reset();
  settle();
  auto& next = acquire(Priority::kBackground, {7});
  EXPECT_TRUE(next.granted());
}

// A caller cancelled before it asks is answered at once and never joins the queue, where
// the head would block everyone behind it.
TEST_F(QuotaTest, CallerCancelledBeforeAskingIsNeverQueued) {
  start({.unit_interval = 1ms, .max_in_flight = 8, .burst = 10, .background_percent = 70});
  auto& late = acquire(Priority::kInteractive, {10}, /*sleep_first=*/true);
  late.cancel.emit(asio::cancellation_type::terminal);
  settle();
  ASSERT_TRUE(late.result.has_value());
  EXPECT_EQ(late.result->error(), QuotaError::kCancelled);
  auto& next = acquire(Priority::kBackground, {7});
  EXPECT_TRUE(next.granted());
}

TEST(QuotaReclaim, NeverMovesBeforeNow) {
  quota::Bucket bucket{.tat = 100, .t = 1, .tau = 10};
  quota::reclaim(bucket, 30, 50);
  EXPECT_EQ(bucket.tat, 70u);
  quota::reclaim(bucket, 50, 50);
  EXPECT_EQ(bucket.tat, 50u);
  bucket.tat = 20;
  quota::reclaim(bucket, 5, 50);
  EXPECT_EQ(bucket.tat, 20u);
}

TEST(QuotaScheduler, ClosedWhenTheSchedulerIsGone) {
  asio::io_context io;
  std::optional<std::expected<QuotaPermit, QuotaError>> got;
  {
    auto scheduler = QuotaScheduler::spawn(io.get_executor(), {});
    auto awaitable = scheduler.acquire(Priority::kInteractive, {1});
    scheduler = QuotaScheduler::spawn(io.get_executor(), {});  // the first state goes away
    asio::co_spawn(
        io,
        [](asio::awaitable<std::expected<QuotaPermit, QuotaError>> a,
           auto* out) -> asio::awaitable<void> {
          out->emplace(co_await std::move(a));
        }(std::move(awaitable), &got),
        asio::detached);
  }
  for (int i = 0; i < 10; ++i) io.poll();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->error(), QuotaError::kClosed);
}

class SetOnExit {
 public:
  explicit SetOnExit(bool* flag) : flag_(flag) {}
  SetOnExit(const SetOnExit&) = delete;
  SetOnExit& operator=(const SetOnExit&) = delete;
  ~SetOnExit() { *flag_ = true; }

 private:
  bool* flag_;
};

// A waiter's task holds a handle to the scheduler while the scheduler holds the waiter;
// stopping the runtime must still free both.
TEST(QuotaScheduler, ShutdownFreesWaitersThatHoldTheScheduler) {
  bool frame_gone = false;
  {
    asio::io_context io;
    auto scheduler = QuotaScheduler::spawn(io.get_executor(), {});
    scheduler.freeze_for(std::chrono::hours(1));
    asio::co_spawn(
        io,
        [](QuotaScheduler quota, bool* flag) -> asio::awaitable<void> {
          const SetOnExit on_exit(flag);
          const std::vector<std::uint32_t> costs(1, 1);
          const auto result = co_await quota.acquire(Priority::kInteractive, costs);
          (void)result;
        }(scheduler, &frame_gone),
        asio::detached);
    for (int i = 0; i < 10; ++i) io.poll();
    EXPECT_FALSE(frame_gone);
  }
  EXPECT_TRUE(frame_gone);
}

// Asks `scheduler` for one unit on `callers`; the answer lands in `out`.
void ask_one_unit(asio::io_context& callers, const QuotaScheduler& scheduler,
                  std::optional<std::expected<QuotaPermit, QuotaError>>& out) {
  asio::co_spawn(
      callers,
      [](QuotaScheduler quota, auto* answer) -> asio::awaitable<void> {
        const std::vector<std::uint32_t> costs(1, 1);
        answer->emplace(co_await quota.acquire(Priority::kInteractive, costs));
      }(scheduler, &out),
      asio::detached);
}

// A permit or a handle can outlive the io_context the scheduler ran on (the runtime stops
// before its last callers let go): giving the permit back, freezing or waking then touches
// nothing of the io_context that is gone.
TEST(QuotaScheduler, APermitOutlivingTheSchedulersContextIsReleasedSafely) {
  asio::io_context callers;
  auto scheduler_io = std::make_unique<asio::io_context>();
  auto scheduler = QuotaScheduler::spawn(scheduler_io->get_executor(), {});
  std::optional<std::expected<QuotaPermit, QuotaError>> got;
  ask_one_unit(callers, scheduler, got);
  for (int i = 0; i < 20; ++i) {
    callers.poll();
    scheduler_io->poll();
  }
  ASSERT_TRUE(got && got->has_value());
  scheduler_io.reset();
  scheduler.freeze_for(std::chrono::seconds(1));
  scheduler.wake();
  got.reset();
  callers.restart();
  std::optional<std::expected<QuotaPermit, QuotaError>> later;
  ask_one_unit(callers, scheduler, later);
  for (int i = 0; i < 20; ++i) callers.poll();
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(later->error(), QuotaError::kClosed);
}

}  // namespace
}  // namespace orvel::net
