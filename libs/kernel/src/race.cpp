/*
 * Runs a race on a new strand over the caller's executor, so handlers on that strand do not
 * overlap even with several threads.
 */
#include "orvel/kernel/race.h"

namespace orvel::kernel {

asio::strand<asio::any_io_executor> detail::race_strand(const asio::any_io_executor& executor) {
  return asio::make_strand(executor);
}

asio::awaitable<void> on_strand(asio::awaitable<void> race) {
  auto strand = detail::race_strand(co_await asio::this_coro::executor);
  co_await asio::co_spawn(strand, std::move(race), asio::use_awaitable);
}

}  // namespace orvel::kernel
