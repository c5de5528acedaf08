// orvel/base/watch.h: a watched value. It holds the latest value and a version that grows
// with every change; publishing a value equal to the current one changes nothing, so
// watchers see changes only. A receiver copies the current value and waits until the
// version moves past the one it last saw.
//
//   base::Watch<std::optional<int>> channel;
//   auto rx = channel.subscribe();
//   channel.publish(7);          // true: changed
//   channel.publish(7);          // false: the same value
//   if (rx.changed_for(std::chrono::seconds(1))) use(rx.borrow());
//
// Threads wait with changed_for; an event loop asks notify_when_changed for a callback.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

namespace orvel::base {

namespace detail {

template <class T>
struct WatchState {
  explicit WatchState(T initial) : value(std::move(initial)) {}
  mutable std::shared_mutex lock;  // the value and its version
  T value;
  std::uint64_t version = 0;
  std::mutex wait_mutex;  // waiters and callbacks
  std::condition_variable changed;
  std::vector<std::function<void()>> wakers;
};

}  // namespace detail

template <class T>
class WatchReceiver {
 public:
  explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> state)
      : state_(std::move(state)), seen_(version()) {}

  // A copy of the current value; marks it seen.
  T borrow() {
    std::shared_lock lock(state_->lock);
    seen_ = state_->version;
    return state_->value;
  }
  // Whether the value changed since this receiver last looked.
  bool has_changed() const { return version() != seen_; }
  // Waits at most `timeout` for a change; true when one came (not yet marked seen).
  bool changed_for(std::chrono::milliseconds timeout) {
    std::unique_lock lock(state_->wait_mutex);
    return state_->changed.wait_for(lock, timeout, [this] { return has_changed(); });
  }
  // True when a change is waiting. Otherwise `wake` is kept and called once, on the
  // publishing thread, with the next change.
  bool notify_when_changed(std::function<void()> wake) {
    std::lock_guard lock(state_->wait_mutex);
    if (has_changed()) return true;
    state_->wakers.push_back(std::move(wake));
    return false;
  }

 private:
  std::uint64_t version() const {
    std::shared_lock lock(state_->lock);
    return state_->version;
  }

  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_ = 0;
};

// The publishing end; copies share the value. T must compare with ==.
template <class T>
class Watch {
 public:
  explicit Watch(T initial = T{})
      : state_(std::make_shared<detail::WatchState<T>>(std::move(initial))) {}

  // Stores `value` when it differs from the current one and wakes every watcher; false
  // (nothing changes, nobody is woken) when it is equal.
  bool publish(T value) const {
    {
      std::unique_lock lock(state_->lock);
      if (state_->value == value) return false;
      state_->value = std::move(value);
      ++state_->version;
    }
    std::vector<std::function<void()>> wakers;
    {
      std::lock_guard lock(state_->wait_mutex);
      wakers = std::exchange(state_->wakers, {});
    }
    state_->changed.notify_all();
    for (auto& wake : wakers) wake();
    return true;
  }

  T current() const {
    std::shared_lock lock(state_->lock);
    return state_->value;
  }
  std::uint64_t version() const {
    std::shared_lock lock(state_->lock);
    return state_->version;
  }

  WatchReceiver<T> subscribe() const { return WatchReceiver<T>(state_); }

 private:
  std::shared_ptr<detail::WatchState<T>> state_;
};

}  // namespace orvel::base
