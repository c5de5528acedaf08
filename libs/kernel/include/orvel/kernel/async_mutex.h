// AsyncMutex: a mutex that a coroutine holds across awaits (a token refresh, a slot of
// the idempotency table). Waiters queue; cancelling a waiter's task ends its wait.
//
//   AsyncMutex lock(executor);
//   if (!co_await lock.lock()) co_return;   // cancelled while waiting
//   ...; lock.unlock();
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "orvel/kernel/hand_off.h"

namespace orvel::kernel {

// A mutex held across awaits: the lock is a permit handed from an unlock to the first waiter
// still waiting (hand_off.h), so it is never left held by nobody.
class AsyncMutex {
 public:
  explicit AsyncMutex(const asio::any_io_executor& /*executor*/) : free_(true) {}

  // True when the lock was taken; false when the waiting task was cancelled.
  asio::awaitable<bool> lock() { return free_.take(); }
  bool try_lock() { return free_.try_take(); }
  void unlock() { free_.give(); }

 private:
  HandOff free_;
};

}  // namespace orvel::kernel
