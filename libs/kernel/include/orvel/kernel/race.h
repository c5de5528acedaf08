// on_strand: awaits a race of asio's awaitable operators (`a || b`, `a && b`) on a strand.
// The operators spawn their branches on the awaiting coroutine's executor and share the
// race's state (completion count, cancellation signals) without a lock; on a thread pool two
// branches finishing at once corrupt it. Every race is awaited through this:
//
//   auto woke = co_await kernel::on_strand(work() || token.wait());
#pragma once

#include <optional>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace orvel::kernel {
namespace detail {

// co_spawn wants a result it can make empty; a race's result (a socket, say) may have none.
template <typename T>
asio::awaitable<void> fill_from(asio::awaitable<T> race, std::optional<T>* out) {
  out->emplace(co_await std::move(race));
}

// A strand over `executor` (itself a strand or not): the branches and the race's own
// completion then never run on two threads at once.
asio::strand<asio::any_io_executor> race_strand(const asio::any_io_executor& executor);

}  // namespace detail

// An `&&` of branches without results has none either.
asio::awaitable<void> on_strand(asio::awaitable<void> race);

template <typename T>
asio::awaitable<T> on_strand(asio::awaitable<T> race) {
  std::optional<T> out;
  auto strand = detail::race_strand(co_await asio::this_coro::executor);
  co_await asio::co_spawn(strand, detail::fill_from(std::move(race), &out), asio::use_awaitable);
  co_return std::move(*out);
}

}  // namespace orvel::kernel
