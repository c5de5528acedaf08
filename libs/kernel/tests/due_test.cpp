// Due timers on a real database: generations, firing once, re-arming failed firings,
// changes made while a timer fires, and batches of many timers due at once.
#include "test_support.h"

#include "orvel/kernel/due.h"
#include "orvel/testing/expected.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>

namespace orvel::kernel {
namespace {

using kstore::DueRow;
using orvel::testing::IsOk;
using orvel::testing::IsOkAndHolds;
using testing_support::run_until;

struct Firing {
  DueKind kind;
  std::string target;
  std::int64_t generation;
};

// Records each firing; fails while `fail` is set; waits for its gate when `block` is set.
struct ScriptedHandler final : DueHandler {
  bool fail = false;
  bool block = false;
  bool throw_other = false;  // throws a value that is not a standard exception
  std::vector<Firing> fired;
  std::vector<CancelToken> gates;

  asio::awaitable<std::expected<void, ApiError>> fire(Ctx, DueKind kind, std::string target,
                                                      std::int64_t generation) override {
    fired.push_back({kind, target, generation});
    CancelToken gate;
    gates.push_back(gate);
    if (block) co_await gate.wait();
    if (throw_other) throw 42;
    if (fail) co_return std::unexpected(ApiError(ErrorCode::kOffline, "offline", true));
    co_return std::expected<void, ApiError>();
  }
};

struct DueTimerTest : testing_support::KernelFixture {
  std::shared_ptr<ScriptedHandler> handler = std::make_shared<ScriptedHandler>();

  std::int64_t schedule(DueKind kind, const std::string& target, TimeMs at) {
    auto generation = tx<std::int64_t>(
        [&](store::WriteTx& t) { return kernel.due->schedule(t, kind, target, at); });
    EXPECT_THAT(generation, IsOk());
    return generation.value_or(-1);
  }
  void cancel(DueKind kind, const std::string& target) {
    ASSERT_THAT(tx<void>([&](store::WriteTx& t) { return kernel.due->cancel(t, kind, target); }),
                IsOk());
  }
  std::optional<DueRow> timer(DueKind kind, const std::string& target) {
    return tx<std::optional<DueRow>>(
               [&](store::WriteTx& t) { return kernel.rows->due_get(t, kind, target); })
        .value_or(std::nullopt);
  }
  std::size_t timers() {
    auto all = tx<std::vector<DueRow>>([&](store::WriteTx& t) {
      std::vector<DueKind> every;
      every.reserve(kDueKindCount);
      for (std::size_t k = 0; k < kDueKindCount; ++k) every.push_back(static_cast<DueKind>(k));
      return kernel.rows->due_ready(t, INT64_MAX - 1, every, UINT64_MAX);
    });
    return all.value().size();
  }
  bool wait_for(const std::function<bool()>& done) { return run_until(io, done); }
};

TEST_F(DueTimerTest, GenerationsCountSchedulings) {
  EXPECT_EQ(schedule(DueKind::kSnoozeEnd, "conv:1", kStart + 100), 1);
  EXPECT_EQ(schedule(DueKind::kSnoozeEnd, "conv:1", kStart + 50), 2);
  auto stored = timer(DueKind::kSnoozeEnd, "conv:1");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->due_at, kStart + 50) << "scheduling again may move the time earlier";
  EXPECT_FALSE(stored->claimed);
  EXPECT_EQ(schedule(DueKind::kSnoozeEnd, "conv:1", kStart + 500), 3);
  cancel(DueKind::kSnoozeEnd, "conv:1");
  EXPECT_EQ(timer(DueKind::kSnoozeEnd, "conv:1"), std::nullopt);
  EXPECT_EQ(schedule(DueKind::kSnoozeEnd, "conv:1", kStart), 1)
      << "a timer not being fired starts again at generation 1";
  EXPECT_EQ(schedule(DueKind::kTrackExpire, "conv:1", kStart), 1) << "kinds are separate";
}

TEST_F(DueTimerTest, DueTimerFiresOnceAndIsDeleted) {
  kernel.due->register_handler(DueKind::kOtpAutoArchive, handler);
  start();
  const auto generation = schedule(DueKind::kOtpAutoArchive, "m:1", kStart + 10'000);
  settle();
  EXPECT_TRUE(handler->fired.empty()) << "not due yet";
  clock->advance(10'000);
  kernel.due->wake();
  ASSERT_TRUE(wait_for([&] { return !timer(DueKind::kOtpAutoArchive, "m:1"); }));
  ASSERT_EQ(handler->fired.size(), 1u);
  EXPECT_EQ(handler->fired[0].target, "m:1");
  EXPECT_EQ(handler->fired[0].generation, generation);
  settle();
  EXPECT_EQ(handler->fired.size(), 1u);
}

TEST_F(DueTimerTest, FailedFiringIsRearmedWithTheSameGeneration) {
  handler->fail = true;
  kernel.due->register_handler(DueKind::kSendVerify, handler);
  start();
  const auto generation = schedule(DueKind::kSendVerify, "out:1", kStart);
  for (std::size_t round = 1; round <= 3; ++round) {
    ASSERT_TRUE(wait_for([&] { return handler->fired.size() == round; })) << round;
    ASSERT_TRUE(wait_for([&] {
      auto t = timer(DueKind::kSendVerify, "out:1");
      return t && !t->claimed;
    }));
    auto rearmed = timer(DueKind::kSendVerify, "out:1");
    EXPECT_EQ(rearmed->due_at, clock->now() + DueHost::kRearmMs);
    EXPECT_EQ(rearmed->generation, generation);
    EXPECT_EQ(rearmed->lease_until, std::nullopt);
    clock->advance(DueHost::kRearmMs);
    kernel.due->wake();
  }
  handler->fail = false;
  ASSERT_TRUE(wait_for([&] { return !timer(DueKind::kSendVerify, "out:1"); }));
  EXPECT_EQ(handler->fired.back().generation, generation);
}

// A handler that throws anything at all failed like one that returned an error: its timer
// is re-armed and the loop goes on firing the others.
TEST_F(DueTimerTest, AHandlerThrowingAnythingIsRearmedAndTheLoopGoesOn) {
  handler->throw_other = true;
  kernel.due->register_handler(DueKind::kSendVerify, handler);
  start();
  const auto generation = schedule(DueKind::kSendVerify, "out:1", kStart);
  ASSERT_TRUE(wait_for([&] {
    auto t = timer(DueKind::kSendVerify, "out:1");
    return handler->fired.size() == 1 && t && !t->claimed;
  }));
  EXPECT_EQ(timer(DueKind::kSendVerify, "out:1")->generation, generation);
  handler->throw_other = false;
  schedule(DueKind::kSendVerify, "out:2", kStart);
  ASSERT_TRUE(wait_for([&] { return !timer(DueKind::kSendVerify, "out:2"); }));
}

// A clock at the end of time: the claim's lease and the re-arm stop at the last moment
// instead of wrapping into the past, where the timer would be due again at once.
TEST_F(DueTimerTest, ClaimsAndRearmsAtTheEndOfTimeStayAhead) {
  constexpr TimeMs kLast = std::numeric_limits<TimeMs>::max();
  handler->block = true;
  handler->fail = true;
  kernel.due->register_handler(DueKind::kSendVerify, handler);
  clock->set(kLast - 1000);
  start();
  schedule(DueKind::kSendVerify, "out:1", kLast - 2000);
  ASSERT_TRUE(wait_for([&] { return handler->fired.size() == 1; }));
  auto claimed = timer(DueKind::kSendVerify, "out:1");
  ASSERT_TRUE(claimed);
  EXPECT_TRUE(claimed->claimed);
  EXPECT_EQ(claimed->lease_until, kLast);
  handler->gates[0].cancel();
  ASSERT_TRUE(wait_for([&] {
    auto t = timer(DueKind::kSendVerify, "out:1");
    return t && !t->claimed;
  }));
  EXPECT_EQ(timer(DueKind::kSendVerify, "out:1")->due_at, kLast);
  kernel.due->wake();
  settle();
  EXPECT_EQ(handler->fired.size(), 1u) << "fired again before its re-arm";
}

TEST_F(DueTimerTest, TimerWithoutHandlerStaysPendingUntilOneIsRegistered) {
  // A handler for another kind runs the loop; the digest timer has none.
  kernel.due->register_handler(DueKind::kSnoozeEnd, handler);
  start();
  schedule(DueKind::kDigestBuild, "digest", kStart);
  settle();
  auto waiting = timer(DueKind::kDigestBuild, "digest");
  ASSERT_TRUE(waiting);
  EXPECT_FALSE(waiting->claimed) << "kinds without a handler are never claimed";
  kernel.due->register_handler(DueKind::kDigestBuild, handler);
  ASSERT_TRUE(wait_for([&] { return !timer(DueKind::kDigestBuild, "digest"); }));
  EXPECT_EQ(kernel.due->handled_kinds(),
            (std::vector<DueKind>{DueKind::kSnoozeEnd, DueKind::kDigestBuild}));
}

// A claim left by a process that stopped: taken again only once its lease has passed, and
// fired with the generation it was claimed with.
TEST_F(DueTimerTest, ALapsedClaimFiresAgainWithItsGeneration) {
  ASSERT_THAT(tx<void>([&](store::WriteTx& t) {
                return kernel.rows->due_put(t, DueRow{.kind = DueKind::kSnoozeEnd,
                                                      .target = "conv:7",
                                                      .due_at = kStart - 400'000,
                                                      .generation = 7,
                                                      .claimed = true,
                                                      .lease_until = kStart + 1000});
              }),
              IsOk());
  kernel.due->register_handler(DueKind::kSnoozeEnd, handler);
  start();
  settle();
  EXPECT_TRUE(handler->fired.empty()) << "fired while the old claim still holds";
  clock->advance(1001);
  kernel.due->wake();
  ASSERT_TRUE(wait_for([&] { return !timer(DueKind::kSnoozeEnd, "conv:7"); }));
  ASSERT_EQ(handler->fired.size(), 1u);
  EXPECT_EQ(handler->fired[0].generation, 7);
}

TEST_F(DueTimerTest, ChangesDuringAFiringWin) {
  handler->block = true;
  kernel.due->register_handler(DueKind::kTodoReminder, handler);
  start();
  schedule(DueKind::kTodoReminder, "rescheduled", kStart);
  ASSERT_TRUE(wait_for([&] { return handler->fired.size() == 1; }));
  // Cancelled and scheduled again while generation 1 fires: the new one is above it.
  cancel(DueKind::kTodoReminder, "rescheduled");
  EXPECT_EQ(schedule(DueKind::kTodoReminder, "rescheduled", kStart + 99'000), 2);
  handler->fail = true;
  handler->gates[0].cancel();
  settle();
  auto kept = timer(DueKind::kTodoReminder, "rescheduled");
  ASSERT_TRUE(kept) << "the failed old firing must not re-arm over the new schedule";
  EXPECT_EQ(kept->due_at, kStart + 99'000);
  EXPECT_EQ(kept->generation, 2);

  handler->fail = false;
  schedule(DueKind::kTodoReminder, "cancelled", kStart);
  ASSERT_TRUE(wait_for([&] { return handler->fired.size() == 2; }));
  cancel(DueKind::kTodoReminder, "cancelled");
  handler->gates[1].cancel();
  settle();
  EXPECT_EQ(timer(DueKind::kTodoReminder, "cancelled"), std::nullopt);
  EXPECT_EQ(handler->fired.size(), 2u);
}

// The first due moment of the batch: just before now, and the earliest moment a timer can
// name, where the time left until the 65th is far below any 64-bit count of milliseconds.
struct DueBatchTest : DueTimerTest, ::testing::WithParamInterface<TimeMs> {};

TEST_P(DueBatchTest, SixtyFiveDueTimersFireInTwoPasses) {
  kernel.due->register_handler(DueKind::kDraftRemoteDelete, handler);
  for (int i = 0; i < 65; ++i) {
    char target[16];
    std::snprintf(target, sizeof(target), "d:%03d", i);
    schedule(DueKind::kDraftRemoteDelete, target, GetParam() + i);
  }
  start();
  ASSERT_TRUE(wait_for([&] { return handler->fired.size() == 65; }));
  EXPECT_EQ(handler->fired[0].target, "d:000") << "earliest first";
  EXPECT_EQ(handler->fired[64].target, "d:064");
  ASSERT_TRUE(wait_for([&] { return timers() == 0; }));
}

INSTANTIATE_TEST_SUITE_P(FirstDue, DueBatchTest,
                         ::testing::Values(DueTimerTest::kStart - 65,
                                           std::numeric_limits<TimeMs>::min()));

// The kernel's own transaction runner, whose transactions fail at their end while `failing`
// is set: the closure runs in full and the store rolls it back, as when the commit fails.
class FailingCommits final : public KernelDb {
 public:
  explicit FailingCommits(std::shared_ptr<KernelDb> real) : real_(std::move(real)) {}
  asio::awaitable<TxResult> write_dyn(KernelTxFn fn) override {
    return real_->write_dyn(
        KernelTxFn([this, fn = std::move(fn)](store::WriteTx& tx) mutable -> TxResult {
          auto result = fn(tx);
          if (result && failing) {
            ++failed;
            return std::unexpected(ApiError(ErrorCode::kInternal, "disk full"));
          }
          return result;
        }));
  }
  std::atomic<bool> failing = false;
  std::atomic<int> failed = 0;

 private:
  std::shared_ptr<KernelDb> real_;
};

TEST_F(DueTimerTest, AClaimThatFailsToCommitLeavesNothingInFlight) {
  auto commits = std::make_shared<FailingCommits>(kernel.db);
  auto host = std::make_shared<DueHost>(kernel.rows, commits, clock);
  host->register_handler(DueKind::kSnoozeEnd, handler);
  const auto schedule_on_host = [&] {
    return tx<std::int64_t>([&](store::WriteTx& t) {
      return host->schedule(t, DueKind::kSnoozeEnd, "conv:1", kStart);
    });
  };
  ASSERT_THAT(schedule_on_host(), IsOkAndHolds(1));
  commits->failing = true;
  tasks.push_back(host->spawn(io.get_executor(), ctx(), shutdown));
  ASSERT_TRUE(wait_for([&] { return commits->failed >= 1; })) << "the claim never ran";
  auto still = timer(DueKind::kSnoozeEnd, "conv:1");
  ASSERT_TRUE(still);
  EXPECT_FALSE(still->claimed) << "the claim was rolled back";
  EXPECT_TRUE(handler->fired.empty());

  ASSERT_THAT(
      tx<void>([&](store::WriteTx& t) { return host->cancel(t, DueKind::kSnoozeEnd, "conv:1"); }),
      IsOk());
  EXPECT_THAT(schedule_on_host(), IsOkAndHolds(1))
      << "nothing fires the timer, so its generation starts again at 1";

  commits->failing = false;
  host->wake();
  ASSERT_TRUE(wait_for([&] { return !timer(DueKind::kSnoozeEnd, "conv:1"); }));
  ASSERT_EQ(handler->fired.size(), 1u);
  EXPECT_EQ(handler->fired[0].generation, 1);
}

// Succeeds, but makes the commit of what follows it (the completion) fail the first time.
struct FailsItsCompletionOnce final : DueHandler {
  std::shared_ptr<FailingCommits> commits;
  std::vector<std::int64_t> generations;
  asio::awaitable<std::expected<void, ApiError>> fire(Ctx, DueKind, std::string,
                                                      std::int64_t generation) override {
    generations.push_back(generation);
    if (generations.size() == 1) commits->failing = true;
    co_return std::expected<void, ApiError>();
  }
};

// A completion that does not commit leaves the timer claimed; it fires again with the same
// generation once the claim's lease has passed, and leaves no generation behind in flight.
TEST_F(DueTimerTest, AFailedCompletionFiresAgainAfterTheLease) {
  auto commits = std::make_shared<FailingCommits>(kernel.db);
  auto host = std::make_shared<DueHost>(kernel.rows, commits, clock);
  auto fails = std::make_shared<FailsItsCompletionOnce>();
  fails->commits = commits;
  host->register_handler(DueKind::kSnoozeEnd, fails);
  const auto schedule_on_host = [&](TimeMs at) {
    return tx<std::int64_t>(
        [&](store::WriteTx& t) { return host->schedule(t, DueKind::kSnoozeEnd, "conv:1", at); });
  };
  ASSERT_THAT(schedule_on_host(kStart), IsOkAndHolds(1));
  tasks.push_back(host->spawn(io.get_executor(), ctx(), shutdown));
  ASSERT_TRUE(wait_for([&] { return commits->failed >= 1; })) << "the completion never ran";
  commits->failing = false;
  auto still = timer(DueKind::kSnoozeEnd, "conv:1");
  ASSERT_TRUE(still);
  EXPECT_TRUE(still->claimed) << "the deletion was rolled back";
  EXPECT_EQ(still->lease_until, kStart + 300'000);

  clock->advance(300'001);
  host->wake();
  ASSERT_TRUE(wait_for([&] { return !timer(DueKind::kSnoozeEnd, "conv:1"); }));
  EXPECT_EQ(fails->generations, (std::vector<std::int64_t>{1, 1}));
  EXPECT_THAT(schedule_on_host(kStart + 1'000'000), IsOkAndHolds(1))
      << "no generation is left in flight";
}

}  // namespace
}  // namespace orvel::kernel
