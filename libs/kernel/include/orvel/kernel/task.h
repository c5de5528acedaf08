// TaskHandle: one background task the kernel started (a job lane, the timer loop, the
// stream-job canceller), for the runtime's supervisor. The task ends on its own when its
// shutdown token is cancelled; abort() interrupts it at its current await instead.
//
//   auto handle = spawn_task(io.get_executor(), "jobs-lane-0", lane(...));
//   co_await handle.ended().wait();   // or handle.finished(), or handle.wait_for(50ms)
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "orvel/kernel/cancel.h"

namespace orvel::kernel {

class TaskHandle {
 public:
  const std::string& name() const;
  bool finished() const { return ended().cancelled(); }
  // Cancelled once the task has finished, however it ended.
  const CancelToken& ended() const;
  // Blocks the calling thread (never one of the executor's) until the task has ended or
  // `timeout` has passed; true when it ended.
  bool wait_for(std::chrono::milliseconds timeout) const;
  // Stops the task at its current await; a task that already ended is left alone.
  void abort() const;

  // A handle for a task started by other means that cancels `ended` when it ends; it can
  // be awaited but not aborted.
  static TaskHandle adopt(std::string name, CancelToken ended);

 private:
  struct State;
  friend TaskHandle spawn_task(const asio::any_io_executor& executor, std::string name,
                               asio::awaitable<void> task);
  explicit TaskHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// Starts `task` on its own strand of `executor`.
TaskHandle spawn_task(const asio::any_io_executor& executor, std::string name,
                      asio::awaitable<void> task);

}  // namespace orvel::kernel
