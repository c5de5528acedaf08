// Whether an execution context still takes handlers. Work that finishes on another thread
// (a store job, a background check) can outlive the context that awaits its answer: the
// runtime stops and destroys its pool while jobs are still queued. Posting the answer there
// then reaches freed memory, so the answer is posted only under this guard.
//
//   auto alive = kernel::ContextAlive::of(asio::query(executor, asio::execution::context));
//   // later, on the thread that finished the work:
//   if (!alive.run_if_alive([&] { asio::post(executor, std::move(answer)); })) { /* gone */ }
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace asio {
class execution_context;
}

namespace orvel::kernel {

class ContextAlive {
 public:
  struct Flag {
    std::mutex mutex;
    bool alive = true;
  };

  // The guard of `context`, made on first use: call it while the context surely lives (on
  // the thread that starts the work), not from the thread that answers.
  static ContextAlive of(asio::execution_context& context);

  // Runs `post` while the context lives, under the lock that the start of its destruction
  // waits for: what `post` hands the context is queued before it goes, or never handed.
  // False when the context is gone (`post` did not run).
  template <class F>
  bool run_if_alive(F&& post) const {
    std::lock_guard lock(flag_->mutex);
    if (!flag_->alive) return false;
    std::forward<F>(post)();
    return true;
  }

  explicit ContextAlive(std::shared_ptr<Flag> flag) : flag_(std::move(flag)) {}

 private:
  std::shared_ptr<Flag> flag_;
};

}  // namespace orvel::kernel
