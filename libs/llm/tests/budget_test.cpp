#include "orvel/llm/budget.h"

#include <gtest/gtest.h>

#include <date/tz.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/thread_pool.hpp>

#include <atomic>
#include <limits>

#include "store_fixture.h"

namespace orvel::llm::test {
namespace {

constexpr std::uint64_t kUnlimited = std::numeric_limits<std::int64_t>::max();

TEST(BudgetScopes, SplitTheLimitsBetweenTheLanes) {
  struct Case {
    std::uint64_t limit;
    std::uint32_t share;
    std::uint64_t classify, compose;
  };
  for (const auto& c : std::vector<Case>{{2'000'000, 500, 1'000'000, 1'000'000},
                                         {2'000'000, 333, 1'334'000, 666'000},
                                         {2'000'000, 4'000, 0, 2'000'000},
                                         {kUnlimited, 10, kUnlimited, kUnlimited},
                                         {kUnlimited - 1, 1'000, 0, kUnlimited - 1}}) {
    EXPECT_EQ(budget::split(c.limit, c.share), std::make_pair(c.classify, c.compose)) << c.limit;
  }
  Budget budget{.daily_micro_usd = 2'000'000, .compose_share_permille = 250};
  budget.account_daily_micro_usd[AccountId(17)] = 400;
  EXPECT_EQ(budget.scopes(std::nullopt, true), (ScopeList{{"global/compose", 500'000}}));
  EXPECT_EQ(budget.scopes(AccountId(17), true),
            (ScopeList{{"global/compose", 500'000}, {"account:17/compose", 100}}));
  // An account without a limit of its own carries a scope that never refuses.
  EXPECT_EQ(budget.scopes(AccountId(3), false),
            (ScopeList{{"global/classify", 1'500'000}, {"account:3/classify", kUnlimited}}));
}

TEST(BudgetDay, LocalDaysAndTheirEndsFollowTheZone) {
  const auto* utc = date::locate_zone("UTC");
  const auto* new_york = date::locate_zone("America/New_York");
  // Brazil's clocks skipped from midnight to 01:00 on 2018-11-04.
  const auto* sao_paulo = date::locate_zone("America/Sao_Paulo");
  // Cuba's clocks went back from 01:00 to midnight on 2018-11-04: that midnight came twice.
  const auto* havana = date::locate_zone("America/Havana");
  const auto* toronto = date::locate_zone("America/Toronto");
  const auto* tokyo = date::locate_zone("Asia/Tokyo");
  struct Case {
    kernel::TimeMs at;
    const date::time_zone* zone;
    std::string day;
    kernel::TimeMs end;
  };
  for (const auto& c : std::vector<Case>{
           {0, utc, "1970-01-01", 86'399'999},
           {0, nullptr, "1970-01-01", 86'399'999},
           // 2026-12-18 03:00 UTC is still the 17th in New York (UTC-5).
           {1'797'562'800'000, new_york, "2026-12-17", 1'797'569'999'999},
           {1'797'562'800'000, utc, "2026-12-18", 1'797'638'399'999},
           // The day before the skipped midnight ends at 00:00 of the old offset (03:00 UTC).
           {1'541'260'800'000, sao_paulo, "2018-11-03", 1'541'300'399'999},
           // A midnight that comes twice is the first one, still on the summer offset.
           {1'541'246'400'000, havana, "2018-11-03", 1'541'303'999'999},
           // Toronto's clocks skipped from 23:30 to 00:30 on 1919-03-30: the missing midnight
           // is read on the old offset (UTC-5), not taken as the moment of the skip.
           {-1'601'812'800'000, toronto, "1919-03-30", -1'601'751'600'001},
           // The first and last representable days are days like any other; the last one's
           // end lies past the range, so it is the instant less 1 ms.
           {-377'705'073'600'000, utc, "-9999-01-01", -377'705'030'400'001},
           {253'402'257'600'000, utc, "9999-12-31", 253'402'257'599'999},
           // The range is the local date's: 9999-12-31 noon UTC is still that day in Tokyo,
           // its last UTC millisecond is already year 10000 there; year -10000 in New York.
           {253'402'257'600'000, tokyo, "9999-12-31", 253'402'257'599'999},
           {253'402'300'799'999, tokyo, "1970-01-01", 253'402'300'799'999},
           {-377'705'116'800'000, new_york, "1970-01-01", -377'705'116'800'000},
           {std::numeric_limits<kernel::TimeMs>::min(), utc, "1970-01-01",
            std::numeric_limits<kernel::TimeMs>::min()},
           {std::numeric_limits<kernel::TimeMs>::max(), utc, "1970-01-01",
            std::numeric_limits<kernel::TimeMs>::max()},
       }) {
    EXPECT_EQ(budget::local_day(c.at, c.zone), c.day) << c.at;
    EXPECT_EQ(budget::end_of_local_day(c.at, c.zone), c.end) << c.at;
  }
}

TEST(BudgetEstimate, CountsBytesDocumentsAndTheModelsOutputBound) {
  ModelEntry row{.provider = LlmProvider::kOpenai, .id = "m"};
  row.prices = Prices{.input = 1'000'000, .output = 2'000'000};
  row.max_output_tokens = 100;
  LlmRequest request{.untrusted = {{.id = "m1", .text = std::string(10'000, 'a')}},
                     .max_output = 500};
  EXPECT_EQ(estimate_with(nullptr, request),
            (LlmEstimate{.input_tokens = 2'608, .output_tokens = 500}));
  EXPECT_EQ(estimate_with(&row, request), (LlmEstimate{.input_tokens = 2'608,
                                                       .output_tokens = 100,
                                                       .cost_micro_usd = 2'608 + 200,
                                                       .priced = true}));
  request.untrusted[0].text.assign(200'000, 'b');
  request.documents.push_back(
      {.id = "d", .media_type = "application/pdf", .bytes = std::string(6'000, 'x')});
  EXPECT_EQ(estimate_with(nullptr, request).input_tokens, (96'000 + 64 + 365 + 3) / 4 + 100);
  row.prices.reset();
  EXPECT_FALSE(estimate_with(&row, request).priced);
  // The system text, each trusted block with its label and the instruction count in bytes
  // of UTF-8: 3 + (5 + 5) + 5 + 365 = 383 bytes, 96 tokens.
  const LlmRequest own{
      .trusted = {{.label = "Label", .text = "Fünf"}}, .instruction = "Do it", .system = "Sys"};
  EXPECT_EQ(estimate_with(nullptr, own).input_tokens, 96u);
}

class BudgetStore : public StoreFixture {
 protected:
  std::uint64_t spent(const std::string& scope) { return row(scope, "2026-12-18").spent_micro_usd; }
  std::uint64_t reserved(const std::string& scope) {
    return row(scope, "2026-12-18").reserved_micro_usd;
  }
  // A reservation for a background call today; the store's arguments are named before the
  // await (g++ 12 can destroy a temporary of a co_await expression twice).
  asio::awaitable<std::expected<ReservationGuard, LlmError>> take(std::optional<AccountId> account,
                                                                  bool compose,
                                                                  std::uint64_t amount) {
    auto reserving =
        budget::reserve(store_, budget_, "2026-12-18", account, compose, amount, false);
    co_return co_await std::move(reserving);
  }

  Budget budget_{.daily_micro_usd = 2'000'000, .compose_share_permille = 500};
};

TEST_F(BudgetStore, ASecondReservationWaitsForTheFirstToSettle) {
  auto task = [&]() -> asio::awaitable<void> {
    auto first = co_await take(std::nullopt, true, 600'000);
    EXPECT_TRUE(first.has_value());
    auto second = co_await take(std::nullopt, true, 600'000);
    EXPECT_EQ(second.error(), LlmError::budget_exceeded());
    EXPECT_TRUE(co_await first->settle(400'000));
    auto third = co_await take(std::nullopt, true, 600'000);
    EXPECT_TRUE(third.has_value());
    EXPECT_TRUE(co_await third->settle(0));
  };
  run(task());
  EXPECT_EQ(spent("global/compose"), 400'000u);
  EXPECT_EQ(reserved("global/compose"), 0u);
}

TEST_F(BudgetStore, ADroppedReservationIsChargedInFull) {
  auto task = [&]() -> asio::awaitable<void> {
    auto guard = co_await take(AccountId(2), false, 1'234);
    EXPECT_TRUE(guard.has_value());
  };
  run(task());  // runs until the background settlement is done
  EXPECT_EQ(spent("global/classify"), 1'234u);
  EXPECT_EQ(spent("account:2/classify"), 1'234u);
  EXPECT_EQ(reserved("global/classify"), 0u);
}

// Many calls on many threads compete for the last allowance of the day: exactly as many as
// fit are granted, and no scope ever holds more than its limit.
TEST_F(BudgetStore, ConcurrentReservationsNeverOverspend) {
  ASSERT_TRUE(run(store_->settle("2026-12-18", {{"global/classify", 1'000'000}}, 0, 990'000)));
  asio::thread_pool pool(8);
  std::atomic<int> granted = 0;
  for (int i = 0; i < 64; ++i) {
    asio::co_spawn(
        pool,
        [&]() -> asio::awaitable<void> {
          auto guard = co_await take(AccountId(1), false, 1'000);
          if (!guard) co_return;
          ++granted;
          (void)co_await guard->settle(1'000);
        },
        asio::detached);
  }
  pool.join();
  EXPECT_EQ(granted.load(), 10);
  EXPECT_EQ(spent("global/classify"), 1'000'000u);
  EXPECT_EQ(reserved("global/classify"), 0u);
}

TEST_F(BudgetStore, ReservationsLeftByAKilledProcessAreClearedAtTheNextStart) {
  // A process killed while its calls were in flight leaves their reservations behind.
  ASSERT_TRUE(
      run(store_->reserve("2026-12-18", budget_.scopes(AccountId(4), true), 5'000, false)).value());
  EXPECT_EQ(reserved("account:4/compose"), 5'000u);
  db_.reset();
  store_.reset();
  open();
  EXPECT_EQ(run(budget::clear_stale(store_)).value(), 2u);
  EXPECT_EQ(reserved("account:4/compose"), 0u);
  EXPECT_EQ(reserved("global/compose"), 0u);
  EXPECT_EQ(spent("global/compose"), 0u);
}

}  // namespace
}  // namespace orvel::llm::test
