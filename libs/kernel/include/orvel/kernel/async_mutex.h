// AsyncMutex: a mutex that a coroutine holds across awaits (a token refresh, a slot of
// the idempotency table). Waiters queue; cancelling a waiter's task ends its wait.
//
//   AsyncMutex lock(executor);
//   if (!co_await lock.lock()) co_return;   // cancelled while waiting
//   ...; lock.unlock();
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace orvel::kernel {

// A mutex held across awaits. The lock passes from an unlock straight to the first waiter
// still waiting, under one lock, so a waiter cancelled at that moment either gets it (and
// resumes holding it) or is passed over: the lock is never handed to nobody.
class AsyncMutex {
 public:
  explicit AsyncMutex(const asio::any_io_executor& /*executor*/)
      : state_(std::make_shared<State>()) {}
  // Waiters still queued end their wait without the lock.
  ~AsyncMutex() {
    std::deque<std::move_only_function<void(bool)>> resumes;
    {
      const std::lock_guard lock(state_->mutex);
      for (auto& waiter : state_->waiters) {
        if (waiter->resume) resumes.push_back(std::exchange(waiter->resume, nullptr));
      }
      state_->waiters.clear();
    }
    for (auto& resume : resumes) resume(false);
  }
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // True when the lock was taken; false when the waiting task was cancelled.
  asio::awaitable<bool> lock() {
    return asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(
        [state = state_](auto handler) {
          auto executor = asio::get_associated_executor(handler);
          auto slot = asio::get_associated_cancellation_slot(handler);
          auto waiter = std::make_shared<Waiter>();
          // Runs the awaiter on its own executor, where its cancellation slot may be cleared.
          waiter->resume = [handler = std::move(handler), executor, slot](bool taken) mutable {
            asio::post(executor, [handler = std::move(handler), slot, taken]() mutable {
              if (slot.is_connected()) slot.clear();
              std::move(handler)(taken);
            });
          };
          {
            std::unique_lock lock(state->mutex);
            if (!state->held) {
              state->held = true;
              auto resume = std::exchange(waiter->resume, nullptr);
              lock.unlock();
              resume(true);
              return;
            }
            state->waiters.push_back(waiter);
          }
          if (slot.is_connected()) {
            slot.assign([weak = std::weak_ptr<State>(state), waiter](asio::cancellation_type) {
              std::move_only_function<void(bool)> resume;
              if (auto s = weak.lock()) {
                const std::lock_guard lock(s->mutex);
                resume = std::exchange(waiter->resume, nullptr);
              }
              // Empty when the lock was already handed over: the waiter resumes holding it.
              if (resume) resume(false);
            });
          }
        },
        asio::use_awaitable);
  }
  bool try_lock() {
    const std::lock_guard lock(state_->mutex);
    if (state_->held) return false;
    state_->held = true;
    return true;
  }
  void unlock() {
    std::move_only_function<void(bool)> resume;
    {
      const std::lock_guard lock(state_->mutex);
      while (!state_->waiters.empty() && !resume) {
        resume = std::exchange(state_->waiters.front()->resume, nullptr);
        state_->waiters.pop_front();
      }
      if (!resume) state_->held = false;
    }
    if (resume) resume(true);
  }

 private:
  struct Waiter {
    std::move_only_function<void(bool)> resume;  // emptied by whichever takes it first
  };
  struct State {
    std::mutex mutex;
    bool held = false;
    std::deque<std::shared_ptr<Waiter>> waiters;
  };
  std::shared_ptr<State> state_;
};

}  // namespace orvel::kernel
