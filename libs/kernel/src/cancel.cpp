/*
 * A cancellation signal whose copies share one State, so cancelling one cancels all. Callbacks run
 * once, either from cancel or at once when registered too late, and wait builds on them by ringing
 * a doorbell.
 */
#include "orvel/kernel/cancel.h"

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

#include "async_util.h"

namespace orvel::kernel {

struct CancelToken::State {
  std::atomic<bool> cancelled{false};
  std::mutex mutex;
  std::uint64_t next_id = 1;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks;
};

CancelToken::CancelToken() : state_(std::make_shared<State>()) {}

void CancelToken::cancel() const {
  std::vector<std::pair<std::uint64_t, std::function<void()>>> run;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->cancelled.exchange(true)) return;
    // Taken out under the lock but run after it, so a callback may call forget or on_cancel
    // without deadlock.
    run.swap(state_->callbacks);
  }
  for (auto& [id, fn] : run) fn();
}

bool CancelToken::cancelled() const { return state_->cancelled.load(); }

std::uint64_t CancelToken::on_cancel(std::function<void()> fn) const {
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->cancelled.load()) {
      auto id = state_->next_id++;
      state_->callbacks.emplace_back(id, std::move(fn));
      return id;
    }
  }
  fn();
  // Real ids start at 1, so forget can ignore 0.
  return 0;
}

void CancelToken::forget(std::uint64_t id) const {
  if (id == 0) return;
  std::lock_guard lock(state_->mutex);
  std::erase_if(state_->callbacks, [id](const auto& entry) { return entry.first == id; });
}

namespace {

// Holds its own copy of the token, so the wait outlives whatever handle it came from.
asio::awaitable<void> wait_for(CancelToken token) {
  if (token.cancelled()) co_return;
  auto bell = std::make_shared<detail::Doorbell>(co_await asio::this_coro::executor);
  auto id = token.on_cancel([bell] { bell->ring(); });
  // Removes the callback however the wait ends, including by an exception.
  detail::ScopeExit forget_callback([&token, id] { token.forget(id); });
  co_await bell->wait();
}

}  // namespace

asio::awaitable<void> CancelToken::wait() const { return wait_for(*this); }

}  // namespace orvel::kernel
