#include "orvel/runtime/task.h"
#include "orvel/kernel/race.h"

#include <exception>

#include <asio/experimental/awaitable_operators.hpp>

namespace orvel::runtime {
namespace {

// The race's `||` waits for a branch that succeeds, so a loop that throws would leave its
// task waiting for shutdown; kept aside, the failure ends the race as a return does.
asio::awaitable<void> keeping_failure(asio::awaitable<void> loop, std::exception_ptr* failure) {
  try {
    co_await std::move(loop);
  } catch (...) {
    *failure = std::current_exception();
  }
}

}  // namespace

TaskHandle spawn_until_cancelled(const asio::any_io_executor& executor, std::string name,
                                 kernel::CancelToken shutdown, asio::awaitable<void> loop) {
  using namespace asio::experimental::awaitable_operators;
  return spawn_task(
      executor, std::move(name),
      [](kernel::CancelToken token, asio::awaitable<void> body) -> asio::awaitable<void> {
        // A shutdown that came first must not start work: a task racing it could reserve
        // budget or take leases for steps that are then abandoned.
        if (token.cancelled()) co_return;
        std::exception_ptr failure;
        auto first =
            co_await kernel::on_strand(keeping_failure(std::move(body), &failure) || token.wait());
        // The loop's own failure ends the task as any task's does; the abort a shutdown
        // hands the dropped loop is not one.
        if (first.index() == 0 && failure) std::rethrow_exception(failure);
      }(std::move(shutdown), std::move(loop)));
}

}  // namespace orvel::runtime
