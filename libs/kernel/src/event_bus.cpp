/*
 * Passes events from any number of emitters to receivers through one broadcast channel of fixed
 * capacity. A receiver waits by leaving a callback with the channel that rings its doorbell, then
 * reads without blocking, and repeats if the read came back empty.
 */
#include "orvel/kernel/event_bus.h"

#include "async_util.h"

namespace orvel::kernel {

EventBus::EventBus() : channel_(kCapacity) {}

// The send result is dropped, so an emitter learns nothing about delivery.
void EventBus::emit(Event event) const { (void)channel_.send(std::move(event)); }

EventReceiver EventBus::subscribe() const { return EventReceiver(channel_.subscribe()); }

std::size_t EventBus::receiver_count() const { return channel_.receiver_count(); }

struct EventReceiver::State {
  explicit State(base::BroadcastReceiver<Event> r) : receiver(std::move(r)) {}
  base::BroadcastReceiver<Event> receiver;
  // Rung by the sending thread when the channel has something new; made on first wait.
  std::shared_ptr<detail::Doorbell> bell;
};

EventReceiver::EventReceiver(base::BroadcastReceiver<Event> receiver)
    : state_(std::make_unique<State>(std::move(receiver))) {}
// Defaulted here, where State is complete. A moved-from receiver has no state, and its reads would
// dereference null.
EventReceiver::EventReceiver(EventReceiver&&) noexcept = default;
EventReceiver& EventReceiver::operator=(EventReceiver&&) noexcept = default;
EventReceiver::~EventReceiver() = default;

BusRead EventReceiver::try_recv() { return state_->receiver.try_recv(); }

asio::awaitable<void> EventReceiver::ready() {
  if (!state_->bell) {
    // The bell stays bound to the executor of the first wait, and later waits reuse it.
    state_->bell = std::make_shared<detail::Doorbell>(co_await asio::this_coro::executor);
  }
  // A ring kept from an earlier wait only costs one more look.
  while (!state_->receiver.notify_when_ready([bell = state_->bell] { bell->ring(); })) {
    if (!co_await state_->bell->wait()) throw asio::system_error(asio::error::operation_aborted);
  }
}

asio::awaitable<BusRead> EventReceiver::recv() {
  for (;;) {
    co_await ready();
    auto read = try_recv();
    if (read.status != base::ReceiveStatus::kEmpty) co_return read;
  }
}

}  // namespace orvel::kernel
