// EventBus: the lagging broadcast of Events (orvel/base/broadcast.h) with an awaitable
// receive for the kernel's tasks. Every receiver reads, at its own pace and in sending
// order, all events sent after it subscribed. The bus keeps the last 1024 events; a receiver
// that falls further behind loses the oldest and is told how many on its next read. Emitting
// never waits; with no receiver an event is dropped. Copies of an EventBus share one
// channel, which closes when the last copy is gone.
//
//   EventBus bus;
//   auto rx = bus.subscribe();
//   bus.emit(ToastEvent{.code = "sent"});
//   auto read = rx.try_recv();      // read.status == base::ReceiveStatus::kValue
#pragma once

#include <cstddef>
#include <memory>

#include <asio/awaitable.hpp>

#include "orvel/base/broadcast.h"
#include "orvel/kernel/event.h"

namespace orvel::kernel {

// One read of the bus: an event, the number lost (kLagged), kEmpty or kClosed.
using BusRead = base::Received<Event>;

class EventReceiver;

class EventBus {
 public:
  static constexpr std::size_t kCapacity = 1024;

  EventBus();

  void emit(Event event) const;
  EventReceiver subscribe() const;
  std::size_t receiver_count() const;

 private:
  base::Broadcast<Event> channel_;
};

class EventReceiver {
 public:
  explicit EventReceiver(base::BroadcastReceiver<Event> receiver);
  EventReceiver(EventReceiver&&) noexcept;
  EventReceiver& operator=(EventReceiver&&) noexcept;
  ~EventReceiver();

  BusRead try_recv();
  // Waits for the next read (never kEmpty). Cancelling the awaiting task ends the wait by
  // throwing asio's operation_aborted error.
  asio::awaitable<BusRead> recv();
  // Completes when try_recv has something other than kEmpty to give; reads nothing, so it
  // can race other waits without losing an event.
  asio::awaitable<void> ready();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace orvel::kernel
