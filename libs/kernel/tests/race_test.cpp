// Races of awaitable operators on a thread pool: branches that finish at the same moment on
// different threads leave the race whole when it is awaited on a strand.
#include "orvel/kernel/race.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <system_error>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include "orvel/kernel/cancel.h"

namespace orvel::kernel {
namespace {

using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

// Three branches due at one instant, so the pool's threads finish them side by side.
asio::awaitable<int> race_due_together(std::chrono::steady_clock::time_point due,
                                       CancelToken never) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer first(executor, due);
  asio::steady_timer second(executor, due);
  std::error_code ignored_first;
  std::error_code ignored_second;
  auto woke = co_await on_strand(
      first.async_wait(asio::redirect_error(asio::use_awaitable, ignored_first)) ||
      second.async_wait(asio::redirect_error(asio::use_awaitable, ignored_second)) || never.wait());
  co_return static_cast<int>(woke.index());
}

// How many of `rounds` races the timers ended (all of them, the token never fires).
asio::awaitable<int> many_races(int rounds, CancelToken never) {
  int by_timers = 0;
  for (int i = 0; i < rounds; ++i) {
    const auto due = std::chrono::steady_clock::now() + 200us;
    if (co_await race_due_together(due, never) != 2) ++by_timers;
  }
  co_return by_timers;
}

TEST(RaceOnStrand, BranchesFinishingTogetherOnAPoolLeaveTheRaceWhole) {
  asio::thread_pool pool(6);
  CancelToken never;
  std::vector<std::future<int>> loops;
  for (int i = 0; i < 8; ++i) {
    loops.push_back(asio::co_spawn(pool, many_races(400, never), asio::use_future));
  }
  for (auto& loop : loops) EXPECT_EQ(loop.get(), 400);
  pool.join();
}

// A result a race cannot make empty (a move-only value of no default) comes through.
TEST(RaceOnStrand, AResultWithoutDefaultComesThrough) {
  struct Only {
    explicit Only(int v) : value(v) {}
    Only(Only&&) = default;
    Only& operator=(Only&&) = default;
    int value;
  };
  asio::thread_pool pool(2);
  CancelToken never;
  auto made = [](int v) -> asio::awaitable<Only> { co_return Only(v); };
  auto raced = asio::co_spawn(
      pool,
      [&]() -> asio::awaitable<int> {
        auto got = co_await on_strand(made(7) || never.wait());
        co_return std::get<0>(std::move(got)).value;
      },
      asio::use_future);
  EXPECT_EQ(raced.get(), 7);
  pool.join();
}

}  // namespace
}  // namespace orvel::kernel
