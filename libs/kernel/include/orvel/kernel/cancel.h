// CancelToken: cooperative cancellation shared by a task and whoever may stop it. Copies
// share one state; cancel() is thread-safe and final. A task checks cancelled() between
// steps or awaits wait() beside its work, so every await point can honour it.
//
//   CancelToken token;
//   co_await on_strand(do_work() || token.wait());   // race.h
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include <asio/awaitable.hpp>

namespace orvel::kernel {

class CancelToken {
 public:
  CancelToken();

  void cancel() const;
  bool cancelled() const;

  // Runs `fn` once when the token is cancelled (at once, on this thread, when it already
  // is). The returned id removes the callback with forget().
  std::uint64_t on_cancel(std::function<void()> fn) const;
  void forget(std::uint64_t id) const;

  // Completes when the token is cancelled. Cancelling the awaiting task also ends it.
  asio::awaitable<void> wait() const;

  bool operator==(const CancelToken& other) const { return state_ == other.state_; }

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace orvel::kernel
