// Background tasks of the runtime: each runs as a coroutine on the runtime's executor and
// hands back a TaskHandle, through which shutdown waits for it with a deadline and aborts
// it when the deadline has passed.
//
//   auto handle = spawn_task(executor, bridge_loop(token));
//   if (!handle.wait_for(50ms)) handle.abort();
#pragma once

#include <chrono>
#include <functional>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "orvel/kernel/cancel.h"

namespace orvel::runtime {

class TaskHandle {
 public:
  // `ended` is cancelled when the task has ended; `abort` asks it to stop at its next
  // suspension point (empty: the task cannot be aborted, only awaited).
  explicit TaskHandle(kernel::CancelToken ended, std::function<void()> abort = {});

  bool finished() const { return ended_.cancelled(); }
  // Blocks until the task has ended or `timeout` has passed; true when it ended.
  bool wait_for(std::chrono::milliseconds timeout) const;
  void abort() const;

 private:
  kernel::CancelToken ended_;
  std::function<void()> abort_;
};

// Runs `task` on its own strand of `executor`; aborting cancels its current wait.
TaskHandle spawn_task(const asio::any_io_executor& executor, asio::awaitable<void> task);

// A loop that ends by itself or with `shutdown`, whichever comes first; on shutdown the
// loop is dropped at its current suspension point.
TaskHandle spawn_until_cancelled(const asio::any_io_executor& executor,
                                 kernel::CancelToken shutdown, asio::awaitable<void> loop);

}  // namespace orvel::runtime
