#include <nlohmann/json.hpp>  // the contract headers need the full JSON type

#include "orvel/kernel/event_bus.h"

#include <deque>
#include <mutex>
#include <vector>

#include "async_util.h"

namespace orvel::kernel {

struct EventBus::Channel {
  std::mutex mutex;
  // Events with their sequence numbers; the front holds the oldest kept one.
  std::deque<std::shared_ptr<const Event>> ring;
  std::uint64_t first_seq = 0;  // sequence number of ring.front()
  std::uint64_t next_seq = 0;   // sequence number of the next event sent
  std::size_t receivers = 0;
  bool closed = false;
  std::vector<std::shared_ptr<detail::Doorbell>> waiting;

  void wake(std::unique_lock<std::mutex>& lock) {
    auto bells = std::move(waiting);
    waiting.clear();
    lock.unlock();
    for (auto& bell : bells) bell->ring();
  }
};

// Held only by EventBus copies: when the last copy goes, the channel closes.
struct EventBus::Sender {
  std::shared_ptr<Channel> channel = std::make_shared<Channel>();
  ~Sender() {
    std::unique_lock lock(channel->mutex);
    channel->closed = true;
    channel->wake(lock);
  }
};

EventBus::EventBus() : sender_(std::make_shared<Sender>()) {}

void EventBus::emit(Event event) const {
  auto& channel = *sender_->channel;
  std::unique_lock lock(channel.mutex);
  if (channel.receivers == 0) return;
  channel.ring.push_back(std::make_shared<const Event>(std::move(event)));
  ++channel.next_seq;
  if (channel.ring.size() > kCapacity) {
    channel.ring.pop_front();
    ++channel.first_seq;
  }
  channel.wake(lock);
}

EventReceiver EventBus::subscribe() const { return EventReceiver(sender_->channel); }

std::size_t EventBus::receiver_count() const {
  std::lock_guard lock(sender_->channel->mutex);
  return sender_->channel->receivers;
}

struct EventReceiver::State {
  std::shared_ptr<EventBus::Channel> channel;
  std::uint64_t next = 0;
  std::shared_ptr<detail::Doorbell> bell;

  // Under the channel's lock.
  BusRead read_locked() {
    auto& c = *channel;
    if (next < c.first_seq) {
      BusRead lagged{BusRead::Status::kLagged, std::nullopt, c.first_seq - next};
      next = c.first_seq;
      return lagged;
    }
    if (next < c.next_seq) {
      BusRead read{BusRead::Status::kEvent, *c.ring[next - c.first_seq], 0};
      ++next;
      return read;
    }
    return BusRead{c.closed ? BusRead::Status::kClosed : BusRead::Status::kEmpty, std::nullopt, 0};
  }
};

EventReceiver::EventReceiver(std::shared_ptr<EventBus::Channel> channel)
    : state_(std::make_unique<State>()) {
  std::lock_guard lock(channel->mutex);
  ++channel->receivers;
  state_->next = channel->next_seq;
  state_->channel = std::move(channel);
}

EventReceiver::EventReceiver(EventReceiver&&) noexcept = default;
EventReceiver& EventReceiver::operator=(EventReceiver&& other) noexcept {
  if (this != &other) {
    EventReceiver dropped(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

EventReceiver::~EventReceiver() {
  if (!state_) return;
  std::lock_guard lock(state_->channel->mutex);
  --state_->channel->receivers;
  // With no receiver left nobody can read the kept events any more.
  if (state_->channel->receivers == 0) {
    state_->channel->first_seq = state_->channel->next_seq;
    state_->channel->ring.clear();
  }
}

BusRead EventReceiver::try_recv() {
  std::lock_guard lock(state_->channel->mutex);
  return state_->read_locked();
}

asio::awaitable<void> EventReceiver::ready() {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    {
      std::lock_guard lock(state_->channel->mutex);
      auto& c = *state_->channel;
      if (state_->next < c.next_seq || c.closed) co_return;
      if (!state_->bell) state_->bell = std::make_shared<detail::Doorbell>(executor);
      c.waiting.push_back(state_->bell);
    }
    if (!co_await state_->bell->wait()) {
      throw asio::system_error(asio::error::operation_aborted);
    }
  }
}

asio::awaitable<BusRead> EventReceiver::recv() {
  for (;;) {
    co_await ready();
    auto read = try_recv();
    if (read.status != BusRead::Status::kEmpty) co_return read;
  }
}

}  // namespace orvel::kernel
