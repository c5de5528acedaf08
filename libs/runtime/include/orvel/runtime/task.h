// Background tasks of the runtime run as the kernel's tasks: each is a coroutine on its own
// strand of the runtime's executor, and shutdown waits for its handle with a deadline and
// aborts it when the deadline has passed.
//
//   auto handle = spawn_task(executor, "change-bridge", bridge_loop(token));
//   if (!handle.wait_for(50ms)) handle.abort();
#pragma once

#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "orvel/kernel/cancel.h"
#include "orvel/kernel/task.h"

namespace orvel::runtime {

using kernel::spawn_task;
using kernel::TaskHandle;

// A loop that ends by itself or with `shutdown`, whichever comes first; on shutdown the
// loop is dropped at its current suspension point.
TaskHandle spawn_until_cancelled(const asio::any_io_executor& executor, std::string name,
                                 kernel::CancelToken shutdown, asio::awaitable<void> loop);

}  // namespace orvel::runtime
