/*
 * Wakes waiting loops through tickets that are held weakly and leave the list at the next wake. A
 * loop subscribes, looks for work, then awaits its ticket; timeout and shutdown ring that same
 * ticket. The result is false only for shutdown, so a timeout counts as a wake.
 */
#include "orvel/kernel/wake.h"

#include <utility>

#include <asio.hpp>

#include "async_util.h"

namespace orvel::kernel {

std::shared_ptr<WakeSignal::Ticket> WakeSignal::subscribe(const asio::any_io_executor& executor) {
  auto ticket = std::make_shared<Ticket>(executor);
  std::lock_guard lock(mutex_);
  // Without this, loops that keep timing out between wakes would fill the list with dead tickets.
  std::erase_if(waiting_, [](const std::weak_ptr<Ticket>& held) { return held.expired(); });
  waiting_.push_back(ticket);
  return ticket;
}

void WakeSignal::notify_all() {
  std::vector<std::weak_ptr<Ticket>> ring;
  {
    std::lock_guard lock(mutex_);
    ring.swap(waiting_);
  }
  for (const auto& held : ring) {
    if (auto ticket = held.lock()) {
      ticket->woken_.store(true);
      ticket->ring();
    }
  }
}

asio::awaitable<bool> wait_for_wake(std::shared_ptr<WakeSignal::Ticket> ticket,
                                    CancelToken shutdown, std::chrono::milliseconds timeout) {
  if (shutdown.cancelled()) co_return false;
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  timer.async_wait([ticket](asio::error_code ec) {
    if (!ec) ticket->ring();
  });
  auto id = shutdown.on_cancel([ticket] { ticket->ring(); });
  detail::ScopeExit forget([&] {
    shutdown.forget(id);
    timer.cancel();
  });
  co_await ticket->wait();
  co_return !shutdown.cancelled();
}

}  // namespace orvel::kernel
