// Wake-ups for tasks that sleep until there is work: a doorbell that wakes the one task
// waiting on it, and a signal that rings the doorbell of every loop that asked to be woken.
// Both are safe to ring from any thread.
//
//   auto ticket = signal.subscribe(executor);   // before looking for work
//   ... look for work ...
//   if (!co_await wait_for_wake(ticket, shutdown, 30s)) co_return;   // shut down
//
//   signal.notify_all();   // elsewhere: work arrived
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "orvel/kernel/cancel.h"
#include "orvel/kernel/doorbell.h"

namespace orvel::kernel {

// A wake-up for every loop that took a ticket before it. A loop takes a ticket before it
// looks for work, so a wake sent while it works ends its next wait at once; a wake reaches
// only the tickets taken before it, and several collapse into one.
class WakeSignal {
 public:
  // One loop's doorbell. Timers and stops may ring it too; `woken` tells that a wake did.
  class Ticket {
   public:
    explicit Ticket(const asio::any_io_executor& executor) : bell_(executor) {}
    bool woken() const { return woken_.load(); }
    void ring() { bell_.ring(); }
    asio::awaitable<bool> wait() { return bell_.wait(); }

   private:
    friend class WakeSignal;
    Doorbell bell_;
    std::atomic<bool> woken_ = false;
  };

  std::shared_ptr<Ticket> subscribe(const asio::any_io_executor& executor);
  void notify_all();

 private:
  std::mutex mutex_;
  // Tickets their loop dropped without being woken are let go at the next subscribe.
  std::vector<std::weak_ptr<Ticket>> waiting_;
};

// Waits until the first of: a wake for `ticket`, `shutdown`, or `timeout`. False when the
// loop should end (shutdown).
asio::awaitable<bool> wait_for_wake(std::shared_ptr<WakeSignal::Ticket> ticket,
                                    CancelToken shutdown, std::chrono::milliseconds timeout);

}  // namespace orvel::kernel
