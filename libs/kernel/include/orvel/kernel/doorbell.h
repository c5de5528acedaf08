// A doorbell that wakes the one task waiting on it; safe to ring from any thread.
//
//   Doorbell bell(executor);
//   bell.ring();                           // from anywhere
//   if (!co_await bell.wait()) co_return;  // cancelled, or the bell went
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "orvel/kernel/hand_off.h"

namespace orvel::kernel {

// Wakes the one task waiting on it (the first, when several wait). A ring while nobody
// waits is kept (one at most), so a ring between looking for work and waiting is not lost.
// A ring is a permit handed to the waiter (hand_off.h): a wait that was cancelled leaves the
// bell as it was. (asio's buffered channel, which this once was, takes no more sends once
// its only waiting receive is cancelled.)
class Doorbell {
 public:
  explicit Doorbell(const asio::any_io_executor& /*executor*/) : rung_(false) {}

  void ring() { rung_.give(); }
  // False when the waiting task was cancelled instead, or the bell went.
  asio::awaitable<bool> wait() { return rung_.take(); }

 private:
  HandOff rung_;
};

}  // namespace orvel::kernel
