// HandOff: one permit that waiting tasks take in turn, safe to use from any thread. A give
// with tasks waiting hands the permit straight to the first of them still waiting, under
// one lock, so a task cancelled at that moment either gets it (and resumes holding it) or
// is passed over: a permit is never handed to nobody, and a cancelled wait leaves the rest
// as they were. The async mutex and the doorbell are this with the permit given at start
// (the lock is free) or not (no ring yet).
#pragma once

#include <asio/awaitable.hpp>

#include <memory>

namespace orvel::kernel {

class HandOff {
 public:
  explicit HandOff(bool given);
  // Waits still queued end without the permit.
  ~HandOff();
  HandOff(const HandOff&) = delete;
  HandOff& operator=(const HandOff&) = delete;

  // True once the permit is this task's; false when its task was cancelled while waiting.
  // The task resumes on its own executor.
  asio::awaitable<bool> take();
  // Takes the permit when it is free now.
  bool try_take();
  // To the first task still waiting; kept (one at most) when none waits.
  void give();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace orvel::kernel
