// Small asynchronous building blocks of the kernel: a doorbell that wakes one waiting task
// (a ring before the wait is kept) and a scope guard; the asynchronous mutex is public.
#pragma once

#include <utility>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include "orvel/kernel/async_mutex.h"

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

using kernel::AsyncMutex;

}  // namespace orvel::kernel::detail
