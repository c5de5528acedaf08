// Runs blocking work (file reads, transport calls) on a worker pool and resumes the
// awaiting coroutine on its own executor with the result, so no runtime thread blocks.
// The pool must outlive every awaiting operation: callers keep theirs until the process ends.
#pragma once

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

namespace orvel::kernel {

// A worker pool whose `threads` workers carry `name` ("-0", "-1", ... added when there are
// several) in the system's form of thread names (orvel/base/thread_name.h). Every worker is
// named when it returns.
[[nodiscard]] std::unique_ptr<asio::thread_pool> named_pool(std::string_view name,
                                                            std::size_t threads);

// Not a coroutine itself: the work object travels inside the initiation, never as a
// coroutine parameter (g++ 12 mishandles lambda parameters of coroutines).
template <typename Fn>
auto offload(asio::thread_pool& pool, Fn fn) -> asio::awaitable<std::invoke_result_t<Fn&>> {
  using Result = std::invoke_result_t<Fn&>;
  return asio::async_initiate<decltype(asio::use_awaitable), void(Result)>(
      [&pool](auto handler, Fn work) {
        asio::post(pool, [handler = std::move(handler), work = std::move(work)]() mutable {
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

// As offload, for work that may throw: an exception leaving `fn` is caught on the pool and
// the awaiter resumes with `failed` instead, so a faulty task neither ends the pool's thread
// nor leaves its awaiter waiting for ever.
template <typename Fn, typename Result>
auto offload(asio::thread_pool& pool, Fn fn, Result failed) -> asio::awaitable<Result> {
  return asio::async_initiate<decltype(asio::use_awaitable), void(Result)>(
      [&pool](auto handler, Fn work, Result failed) {
        asio::post(pool, [handler = std::move(handler), work = std::move(work),
                          failed = std::move(failed)]() mutable {
          std::optional<Result> result;
          try {
            result.emplace(work());
          } catch (...) {
            result.emplace(std::move(failed));
          }
          auto executor = asio::get_associated_executor(handler);
          asio::post(executor,
                     [handler = std::move(handler), result = std::move(*result)]() mutable {
                       std::move(handler)(std::move(result));
                     });
        });
      },
      asio::use_awaitable, std::move(fn), std::move(failed));
}

// As offload, for work that can be given up: `fn` takes a flag that is raised once the
// awaiting operation is cancelled, and should end early when it sees it. The awaiter does
// not wait for that: it resumes at once with `given_up`, and the work's late result is
// dropped on the pool.
template <typename Fn, typename Result>
auto offload_abandonable(asio::thread_pool& pool, Fn fn, Result given_up)
    -> asio::awaitable<Result> {
  return asio::async_initiate<decltype(asio::use_awaitable), void(Result)>(
      [&pool](auto handler, Fn work, Result given_up) {
        using Handler = decltype(handler);
        // Whichever comes first, the work's end or the cancellation, takes the handler.
        struct Waiter {
          std::mutex mutex;
          std::optional<Handler> handler;
          std::atomic<bool> abandoned{false};
          std::optional<Handler> take() {
            std::lock_guard lock(mutex);
            return std::exchange(handler, std::nullopt);
          }
        };
        auto executor = asio::get_associated_executor(handler);
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto waiter = std::make_shared<Waiter>();
        waiter->handler.emplace(std::move(handler));
        // Completions run on the awaiter's executor, where the slot may be cleared.
        auto complete = [executor, slot](Handler h, Result result) mutable {
          asio::post(executor, [h = std::move(h), slot, result = std::move(result)]() mutable {
            if (slot.is_connected()) slot.clear();
            std::move(h)(std::move(result));
          });
        };
        if (slot.is_connected()) {
          slot.assign([waiter, complete, given_up](asio::cancellation_type) mutable {
            waiter->abandoned.store(true);
            if (auto h = waiter->take()) complete(std::move(*h), std::move(given_up));
          });
        }
        asio::post(pool, [waiter, complete, work = std::move(work)]() mutable {
          auto result = work(waiter->abandoned);
          if (auto h = waiter->take()) complete(std::move(*h), std::move(result));
        });
      },
      asio::use_awaitable, std::move(fn), std::move(given_up));
}

}  // namespace orvel::kernel
