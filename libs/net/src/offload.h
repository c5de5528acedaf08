// Runs blocking transport work on a worker pool and resumes the awaiting coroutine on its
// own executor with the result.
#pragma once

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include <type_traits>
#include <utility>

namespace orvel::net::detail {

// The workers of blocking transport work, shared by every client of the process. It
// lives until the process ends: a client's last reference may be dropped by work that
// runs on one of these threads, so no client may own them.
asio::thread_pool& transport_pool();

// Not a coroutine itself: the work object travels inside the initiation, never as a
// coroutine parameter (g++ 12 mishandles lambda parameters of coroutines).
template <typename Fn>
auto offload(Fn fn) -> asio::awaitable<std::invoke_result_t<Fn&>> {
  using Result = std::invoke_result_t<Fn&>;
  return asio::async_initiate<decltype(asio::use_awaitable), void(Result)>(
      [](auto handler, Fn work) {
        asio::post(
            transport_pool(), [handler = std::move(handler), work = std::move(work)]() mutable {
              auto result = work();
              auto executor = asio::get_associated_executor(handler);
              asio::post(executor,
                         [handler = std::move(handler), result = std::move(result)]() mutable {
                           std::move(handler)(std::move(result));
                         });
            });
      },
      asio::use_awaitable, std::move(fn));
}

}  // namespace orvel::net::detail
