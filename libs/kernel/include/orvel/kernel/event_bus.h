// EventBus: a bounded broadcast of Events. Every receiver reads, at its own pace and in
// sending order, all events sent after it subscribed. The bus keeps the last 1024 events; a
// receiver that falls further behind loses the oldest and is told how many on its next read.
// Emitting never waits; with no receiver an event is dropped. Copies of an EventBus share one
// channel, which closes when the last copy is gone.
//
//   EventBus bus;
//   auto rx = bus.subscribe();
//   bus.emit(ToastEvent{.code = "sent"});
//   auto read = rx.try_recv();      // read.status == BusRead::Status::kEvent
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include <asio/awaitable.hpp>

#include "orvel/kernel/event.h"

namespace orvel::kernel {

struct BusRead {
  enum class Status {
    kEvent,   // `event` holds the next event
    kLagged,  // `lost` events were dropped before this receiver read them
    kEmpty,   // nothing new yet (try_recv only)
    kClosed,  // every sender is gone and everything was read
  };
  Status status = Status::kEmpty;
  std::optional<Event> event;
  std::uint64_t lost = 0;
};

class EventReceiver;

class EventBus {
 public:
  static constexpr std::size_t kCapacity = 1024;

  EventBus();

  void emit(Event event) const;
  EventReceiver subscribe() const;
  std::size_t receiver_count() const;

  struct Channel;

 private:
  struct Sender;
  std::shared_ptr<Sender> sender_;
};

class EventReceiver {
 public:
  explicit EventReceiver(std::shared_ptr<EventBus::Channel> channel);
  EventReceiver(EventReceiver&&) noexcept;
  EventReceiver& operator=(EventReceiver&&) noexcept;
  ~EventReceiver();

  BusRead try_recv();
  // Waits for the next event (never kEmpty). Cancelling the awaiting task ends the wait by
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
