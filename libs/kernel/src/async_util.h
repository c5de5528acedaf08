// Small asynchronous building blocks of the kernel: a doorbell that wakes one waiting task
// (a ring before the wait is kept), an asynchronous mutex for coroutines, and a scope guard.
#pragma once

#include <utility>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>

namespace orvel::kernel::detail {

template <typename Fn>
class ScopeExit {
 public:
  explicit ScopeExit(Fn fn) : fn_(std::move(fn)) {}
  ~ScopeExit() { fn_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  Fn fn_;
};

// Rings are thread-safe; at most one ring is remembered while nobody waits.
class Doorbell {
 public:
  explicit Doorbell(const asio::any_io_executor& executor) : channel_(executor, 1) {}

  void ring() { channel_.try_send(asio::error_code{}, true); }

  // Returns false when the waiting task was cancelled instead.
  asio::awaitable<bool> wait() {
    auto [ec, unused] =
        co_await channel_.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    (void)unused;
    co_return !ec;
  }

 private:
  asio::experimental::concurrent_channel<void(asio::error_code, bool)> channel_;
};

// A mutex held across awaits: waiters queue in the channel; cancelling a waiter's task ends
// its wait without taking the lock.
class AsyncMutex {
 public:
  explicit AsyncMutex(const asio::any_io_executor& executor) : permits_(executor, 1) {
    permits_.try_send(asio::error_code{}, true);
  }

  // True when the lock was taken; false when the waiting task was cancelled.
  asio::awaitable<bool> lock() {
    auto [ec, unused] =
        co_await permits_.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    (void)unused;
    co_return !ec;
  }
  bool try_lock() {
    return permits_.try_receive([](asio::error_code, bool) {});
  }
  void unlock() { permits_.try_send(asio::error_code{}, true); }

 private:
  asio::experimental::concurrent_channel<void(asio::error_code, bool)> permits_;
};

}  // namespace orvel::kernel::detail
