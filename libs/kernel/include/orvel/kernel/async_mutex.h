// AsyncMutex: a mutex that a coroutine holds across awaits (a token refresh, a slot of
// the idempotency table). Waiters queue; cancelling a waiter's task ends its wait.
//
//   AsyncMutex lock(executor);
//   if (!co_await lock.lock()) co_return;   // cancelled while waiting
//   ...; lock.unlock();
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/use_awaitable.hpp>

namespace orvel::kernel {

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

}  // namespace orvel::kernel
