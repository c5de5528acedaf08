// The mutex coroutines hold across awaits: one holder at a time, waiters served in turn, and a
// waiter whose task is cancelled leaves without the lock, even when the cancellation meets an
// unlock handing the lock over from another thread: the lock is never lost.
#include "orvel/kernel/async_mutex.h"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <exception>
#include <string>
#include <thread>
#include <vector>

namespace orvel::kernel {
namespace {

using namespace std::chrono_literals;

// Runs `io` until it has nothing left, on a thread of its own; whether it did within `limit`.
bool drains_within(asio::io_context& io, std::chrono::seconds limit) {
  std::atomic<bool> done{false};
  std::thread runner([&] {
    io.run();
    done = true;
  });
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  if (!done) {
    io.stop();  // a waiter left waiting for good: end the test instead of hanging it
  }
  runner.join();
  return done;
}

TEST(AsyncMutex, HoldersTakeTurnsAndACancelledWaiterLeavesWithout) {
  asio::io_context io;
  AsyncMutex mutex(io.get_executor());
  std::vector<std::string> seen;
  asio::cancellation_signal stop_second;
  const auto holder = [&](std::string name) -> asio::awaitable<void> {
    if (!co_await mutex.lock()) {
      seen.push_back(name + " gave up");
      co_return;
    }
    seen.push_back(name + " in");
    // Held across an await: the others queue meanwhile.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    seen.push_back(name + " out");
    mutex.unlock();
  };
  asio::co_spawn(io, holder("first"), asio::detached);
  asio::co_spawn(io, holder("second"),
                 asio::bind_cancellation_slot(stop_second.slot(), [](std::exception_ptr) {}));
  asio::co_spawn(io, holder("third"), asio::detached);
  // Once the others are queued behind the first, the second's task is cancelled.
  asio::post(io, [&] { stop_second.emit(asio::cancellation_type::terminal); });
  ASSERT_TRUE(drains_within(io, 10s));
  EXPECT_EQ(seen, (std::vector<std::string>{"first in", "second gave up", "first out", "third in",
                                            "third out"}));
  EXPECT_TRUE(mutex.try_lock());
  EXPECT_FALSE(mutex.try_lock());
  mutex.unlock();
}

TEST(AsyncMutex, CancellationsRacingUnlocksFromAnotherThreadNeverLoseTheLock) {
  asio::thread_pool other(1);
  AsyncMutex mutex(other.get_executor());
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Six waiters on one context (a pass's requests), cancelled together at some moment,
    // while a task on another thread takes and gives back the lock.
    asio::io_context io;
    std::array<asio::cancellation_signal, 6> stops;
    for (auto& stop : stops) {
      asio::co_spawn(
          io,
          [&]() -> asio::awaitable<void> {
            for (int i = 0; i < 3; ++i) {
              if (!co_await mutex.lock()) co_return;
              struct Held {
                AsyncMutex& mutex;
                ~Held() { mutex.unlock(); }
              } held{mutex};
              co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            }
          },
          asio::bind_cancellation_slot(stop.slot(), [](std::exception_ptr) {}));
    }
    asio::io_context elsewhere;
    asio::co_spawn(
        elsewhere,
        [&]() -> asio::awaitable<void> {
          for (int i = 0; i < 5; ++i) {
            if (!co_await mutex.lock()) co_return;
            mutex.unlock();
          }
        },
        asio::detached);
    std::thread canceller([&] {
      std::this_thread::sleep_for(std::chrono::microseconds(round % 50));
      asio::post(io, [&] {
        for (auto& stop : stops) stop.emit(asio::cancellation_type::terminal);
      });
    });
    std::thread beside([&] { EXPECT_TRUE(drains_within(elsewhere, 10s)); });
    EXPECT_TRUE(drains_within(io, 10s));
    canceller.join();
    beside.join();
    ASSERT_TRUE(mutex.try_lock());
    mutex.unlock();
  }
}

}  // namespace
}  // namespace orvel::kernel
