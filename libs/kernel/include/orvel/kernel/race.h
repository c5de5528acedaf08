// on_strand: awaits a race of asio's awaitable operators (`a || b`, `a && b`) on a strand.
// The operators spawn their branches on the awaiting coroutine's executor and share the
// race's state (completion count, cancellation signals) without a lock; on a thread pool two
// branches finishing at once corrupt it. Every race is awaited through this:
//
//   auto woke = co_await kernel::on_strand(work() || token.wait());
#pragma once

#include <optional>
#include <type_traits>
#include <utility>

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

}  // namespace detail

template <typename T>
asio::awaitable<T> on_strand(asio::awaitable<T> race) {
  // A strand over the current executor (itself a strand or not): the branches and the
  // race's own completion then never run on two threads at once.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  if constexpr (std::is_void_v<T>) {
    co_await asio::co_spawn(strand, std::move(race), asio::use_awaitable);
  } else {
    std::optional<T> out;
    co_await asio::co_spawn(strand, detail::fill_from(std::move(race), &out), asio::use_awaitable);
    co_return std::move(*out);
  }
}

}  // namespace orvel::kernel
