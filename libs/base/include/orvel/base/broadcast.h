// orvel/base/broadcast.h: a bounded, lagging broadcast channel. Every receiver reads, at its
// own pace and in sending order, every value sent after it subscribed. The channel keeps the
// last `capacity` values; a receiver that falls further behind is told how many it missed
// (kLagged) and goes on with the oldest kept one. Sending never waits; with no receiver a
// value is dropped. Copies of a Broadcast share one channel, which closes when the last copy
// goes (or on close()); receivers then read what is left and get kClosed.
//
//   base::Broadcast<int> channel(1024);
//   auto rx = channel.subscribe();
//   channel.send(7);
//   if (auto got = rx.recv_for(std::chrono::seconds(1))) use(*got);
//
// Threads wait with recv_for; an event loop asks notify_when_ready for a callback instead.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace orvel::base {

enum class ReceiveStatus : std::uint8_t {
  kValue,   // `value` holds the next value
  kLagged,  // `missed` values were dropped before this receiver read them
  kEmpty,   // nothing new yet (try_recv, or recv_for timed out)
  kClosed,  // the channel closed and everything sent before was read
};

// One read. Tests as true, and dereferences, when it holds a value.
template <class T>
struct Received {
  ReceiveStatus status = ReceiveStatus::kEmpty;
  std::optional<T> value;
  std::uint64_t missed = 0;

  bool has_value() const { return value.has_value(); }
  explicit operator bool() const { return value.has_value(); }
  // Unchecked, as std::optional's own: a caller tests the result first.
  // NOLINTBEGIN(bugprone-unchecked-optional-access)
  T& operator*() { return *value; }
  const T& operator*() const { return *value; }
  T* operator->() { return &*value; }
  const T* operator->() const { return &*value; }
  // NOLINTEND(bugprone-unchecked-optional-access)
};

namespace detail {

template <class T>
struct BroadcastChannel {
  explicit BroadcastChannel(std::size_t max_kept) : capacity(max_kept) {}

  // Wakes blocked receivers and runs the callbacks waiting for readiness, outside the lock.
  void wake(std::unique_lock<std::mutex>& lock) {
    auto callbacks = std::exchange(wakers, {});
    lock.unlock();
    ready.notify_all();
    for (auto& callback : callbacks) callback();
  }

  const std::size_t capacity;
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<T> ring;  // ring.front() has sequence number first_seq
  std::uint64_t first_seq = 0;
  std::uint64_t next_seq = 0;  // sequence number of the next value sent
  std::size_t receivers = 0;
  bool closed = false;
  std::vector<std::function<void()>> wakers;
};

// Held only by Broadcast copies: when the last copy goes, the channel closes.
template <class T>
struct BroadcastSender {
  explicit BroadcastSender(std::size_t capacity)
      : channel(std::make_shared<BroadcastChannel<T>>(capacity)) {}
  ~BroadcastSender() {
    std::unique_lock lock(channel->mutex);
    channel->closed = true;
    channel->wake(lock);
  }
  BroadcastSender(const BroadcastSender&) = delete;
  BroadcastSender& operator=(const BroadcastSender&) = delete;

  std::shared_ptr<BroadcastChannel<T>> channel;
};

}  // namespace detail

// One subscriber's end. Move-only; dropping it lets the channel forget values nobody reads.
template <class T>
class BroadcastReceiver {
 public:
  explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastChannel<T>> channel)
      : channel_(std::move(channel)) {
    std::lock_guard lock(channel_->mutex);
    ++channel_->receivers;
    next_ = channel_->next_seq;
  }
  BroadcastReceiver(BroadcastReceiver&& other) noexcept
      : channel_(std::move(other.channel_)), next_(other.next_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
    if (this != &other) {
      BroadcastReceiver dropped(std::move(*this));
      channel_ = std::move(other.channel_);
      next_ = other.next_;
    }
    return *this;
  }
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
  ~BroadcastReceiver() {
    if (!channel_) return;
    std::lock_guard lock(channel_->mutex);
    if (--channel_->receivers == 0) {
      channel_->ring.clear();
      channel_->first_seq = channel_->next_seq;
    }
  }

  // The next read without waiting (kEmpty when nothing is new).
  Received<T> try_recv() {
    std::lock_guard lock(channel_->mutex);
    return read_locked();
  }

  // The next read, waiting at most `timeout` for something other than kEmpty.
  Received<T> recv_for(std::chrono::milliseconds timeout) {
    std::unique_lock lock(channel_->mutex);
    channel_->ready.wait_for(lock, timeout, [this] { return ready_locked(); });
    return read_locked();
  }

  // True when try_recv would give something other than kEmpty. Otherwise `wake` is kept
  // and called once, on the sending thread, with the next send or the close; the caller
  // then reads (a wake may find nothing when another read came first).
  bool notify_when_ready(std::function<void()> wake) {
    std::lock_guard lock(channel_->mutex);
    if (ready_locked()) return true;
    channel_->wakers.push_back(std::move(wake));
    return false;
  }

 private:
  bool ready_locked() const { return next_ < channel_->next_seq || channel_->closed; }

  Received<T> read_locked() {
    auto& c = *channel_;
    if (next_ < c.first_seq) {
      Received<T> lagged{ReceiveStatus::kLagged, std::nullopt, c.first_seq - next_};
      next_ = c.first_seq;
      return lagged;
    }
    if (next_ < c.next_seq) {
      Received<T> got{ReceiveStatus::kValue, c.ring[next_ - c.first_seq], 0};
      ++next_;
      return got;
    }
    return Received<T>{c.closed ? ReceiveStatus::kClosed : ReceiveStatus::kEmpty, std::nullopt, 0};
  }

  std::shared_ptr<detail::BroadcastChannel<T>> channel_;
  std::uint64_t next_ = 0;  // sequence number of the next value to read
};

// The sending end; copies share the channel.
template <class T>
class Broadcast {
 public:
  explicit Broadcast(std::size_t capacity)
      : sender_(std::make_shared<detail::BroadcastSender<T>>(capacity)) {}

  // Sends to every receiver; false when there was none and the value was dropped.
  bool send(T value) const {
    auto& c = *sender_->channel;
    std::unique_lock lock(c.mutex);
    if (c.receivers == 0 || c.closed) return false;
    c.ring.push_back(std::move(value));
    ++c.next_seq;
    if (c.ring.size() > c.capacity) {
      c.ring.pop_front();
      ++c.first_seq;
    }
    c.wake(lock);
    return true;
  }

  // A receiver of every value sent from now on.
  BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(sender_->channel); }

  // Closes the channel for every copy: later sends are dropped.
  void close() const {
    auto& c = *sender_->channel;
    std::unique_lock lock(c.mutex);
    c.closed = true;
    c.wake(lock);
  }

  std::size_t receiver_count() const {
    std::lock_guard lock(sender_->channel->mutex);
    return sender_->channel->receivers;
  }
  std::size_t capacity() const { return sender_->channel->capacity; }

 private:
  std::shared_ptr<detail::BroadcastSender<T>> sender_;
};

}  // namespace orvel::base
