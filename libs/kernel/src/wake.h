// The wake-up signal of the kernel's background loops: notify-all, storing no permit. A
// loop takes a ticket before it looks for work, so that a wake sent while it works ends
// its next wait at once; a wake reaches only the tickets taken before it.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include <asio.hpp>

#include "async_util.h"
#include "orvel/kernel/cancel.h"

namespace orvel::kernel::detail {

class WakeSignal {
 public:
  using Ticket = std::shared_ptr<Doorbell>;

  Ticket subscribe(const asio::any_io_executor& executor) {
    auto bell = std::make_shared<Doorbell>(executor);
    std::lock_guard lock(mutex_);
    waiting_.push_back(bell);
    return bell;
  }

  void notify_all() {
    std::vector<Ticket> ring;
    {
      std::lock_guard lock(mutex_);
      ring.swap(waiting_);
    }
    for (auto& bell : ring) bell->ring();
  }

 private:
  std::mutex mutex_;
  std::vector<Ticket> waiting_;
};

// Waits until the first of: a wake for `ticket`, `shutdown`, or `timeout`. False when the
// loop should end (shutdown).
inline asio::awaitable<bool> wait_for_wake(WakeSignal::Ticket ticket, CancelToken shutdown,
                                           std::chrono::milliseconds timeout) {
  if (shutdown.cancelled()) co_return false;
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  timer.async_wait([ticket](asio::error_code ec) {
    if (!ec) ticket->ring();
  });
  auto id = shutdown.on_cancel([ticket] { ticket->ring(); });
  ScopeExit forget([&] {
    shutdown.forget(id);
    timer.cancel();
  });
  co_await ticket->wait();
  co_return !shutdown.cancelled();
}

}  // namespace orvel::kernel::detail
