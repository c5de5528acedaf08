#include "orvel/runtime/task.h"
#include "orvel/kernel/race.h"

#include <asio/experimental/awaitable_operators.hpp>

namespace orvel::runtime {

TaskHandle spawn_until_cancelled(const asio::any_io_executor& executor, std::string name,
                                 kernel::CancelToken shutdown, asio::awaitable<void> loop) {
  using namespace asio::experimental::awaitable_operators;
  return spawn_task(
      executor, std::move(name),
      [](kernel::CancelToken token, asio::awaitable<void> body) -> asio::awaitable<void> {
        // A shutdown that came first must not start work: a task racing it could reserve
        // budget or take leases for steps that are then abandoned.
        if (token.cancelled()) co_return;
        co_await kernel::on_strand(std::move(body) || token.wait());
      }(std::move(shutdown), std::move(loop)));
}

}  // namespace orvel::runtime
