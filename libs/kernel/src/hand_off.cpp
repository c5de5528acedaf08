/*
 * Passes a single permit between tasks, possibly on different threads. A give hands the permit to
 * the longest-waiting task, or keeps it for the next take when nobody waits. Giving, cancelling
 * and destroying compete for a waiter by emptying its resume function under the mutex, so each
 * wait completes once: true with the permit, false without it.
 */
#include "orvel/kernel/hand_off.h"

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <deque>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace orvel::kernel {

struct HandOff::State {
  struct Waiter {
    std::move_only_function<void(bool)> resume;  // emptied by whichever takes it first
  };
  std::mutex mutex;
  // True only while no waiter is queued. It is a flag and not a count: two gives with nobody
  // waiting leave one permit, so of two later takes the second waits.
  bool given = false;
  std::deque<std::shared_ptr<Waiter>> waiters;
};

HandOff::HandOff(bool given) : state_(std::make_shared<State>()) { state_->given = given; }

HandOff::~HandOff() {
  std::vector<std::move_only_function<void(bool)>> ended;
  {
    const std::lock_guard lock(state_->mutex);
    for (auto& waiter : state_->waiters) {
      if (waiter->resume) ended.push_back(std::exchange(waiter->resume, nullptr));
    }
    state_->waiters.clear();
  }
  // Called after the mutex is released, so posting to the waiters' executors never happens under
  // it.
  for (auto& resume : ended) resume(false);
}

asio::awaitable<bool> HandOff::take() {
  return asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(
      [state = state_](auto handler) {
        // Executor and slot are read before the handler is moved into resume.
        auto executor = asio::get_associated_executor(handler);
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto waiter = std::make_shared<State::Waiter>();
        // The task resumes on its own executor, where its cancellation slot may be cleared.
        waiter->resume = [handler = std::move(handler), executor, slot](bool taken) mutable {
          asio::post(executor, [handler = std::move(handler), slot, taken]() mutable {
            if (slot.is_connected()) slot.clear();
            std::move(handler)(taken);
          });
        };
        // Bound before the wait is queued: a give on another thread may take it at once.
        if (slot.is_connected()) {
          // The weak pointer keeps a pending cancellation from prolonging the state's life.
          slot.assign([weak = std::weak_ptr<State>(state), waiter](asio::cancellation_type) {
            std::move_only_function<void(bool)> resume;
            if (auto s = weak.lock()) {
              const std::lock_guard lock(s->mutex);
              resume = std::exchange(waiter->resume, nullptr);
              std::erase(s->waiters, waiter);
            }
            // Empty when the permit was already handed over: the task resumes holding it.
            if (resume) resume(false);
          });
        }
        std::move_only_function<void(bool)> now;
        {
          const std::lock_guard lock(state->mutex);
          // Checking the permit and queueing share one lock, so no give can slip between them and
          // leave this task waiting beside a free permit.
          if (state->given) {
            state->given = false;
            now = std::exchange(waiter->resume, nullptr);
          } else {
            state->waiters.push_back(waiter);
          }
        }
        if (now) now(true);
      },
      asio::use_awaitable);
}

bool HandOff::try_take() {
  const std::lock_guard lock(state_->mutex);
  return std::exchange(state_->given, false);
}

void HandOff::give() {
  std::move_only_function<void(bool)> resume;
  {
    const std::lock_guard lock(state_->mutex);
    // A waiter already emptied is dropped without using up the permit.
    while (!state_->waiters.empty() && !resume) {
      resume = std::exchange(state_->waiters.front()->resume, nullptr);
      state_->waiters.pop_front();
    }
    if (!resume) state_->given = true;
  }
  if (resume) resume(true);
}

}  // namespace orvel::kernel
