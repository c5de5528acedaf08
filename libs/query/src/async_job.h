// Store jobs awaited from a coroutine: the closure runs as one read job on a reader
// connection or one write job on the writer thread, and the awaiting task resumes on its
// own executor with the answer. A write closure's own error rolls its transaction back and
// reaches the caller unchanged; store failures arrive through the store's conversion.
//
//   auto reading = job::read<bool>(db, [](const store::Connection& c) { return has(c); });
//   auto found = co_await std::move(reading);   // temporaries stay out of co_await
#pragma once

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/execution.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/use_awaitable.hpp>

#include <memory>
#include <optional>
#include <utility>

#include "orvel/query/sql.h"
#include "orvel/store/api_error.h"
#include "orvel/store/db.h"

namespace orvel::query::job {

namespace detail {

// Hands the answer to the awaiting task's executor. The work count is given back on the
// awaiting side: once the answer is posted the caller may finish and end its io_context.
template <class Handler, class Executor, class T>
void answer(Handler handler, Executor work, ApiResult<T> out) {
  auto target = asio::prefer(work, asio::execution::outstanding_work.untracked);
  asio::post(target, [handler = std::move(handler), work = std::move(work),
                      out = std::move(out)]() mutable {
    auto keep_until_done = std::move(work);
    std::move(handler)(std::move(out));
  });
}

template <class T>
ApiResult<T> from_store(std::expected<ApiResult<T>, store::StoreError> result) {
  if (!result) return std::unexpected(store::to_api_error(result.error()));
  return std::move(*result);
}

}  // namespace detail

// `fn(const store::Connection&) -> ApiResult<T>` as one read job.
template <class T, class F>
asio::awaitable<ApiResult<T>> read(const store::Db& db, F fn) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(ApiResult<T>)>(
      [db](auto handler, F work) {
        auto executor = asio::prefer(asio::get_associated_executor(handler),
                                     asio::execution::outstanding_work.tracked);
        db.read_async([work = std::move(work)](const store::Connection& conn) mutable
                      -> std::expected<ApiResult<T>, store::StoreError> { return work(conn); },
                      [handler = std::move(handler), executor = std::move(executor)](
                          std::expected<ApiResult<T>, store::StoreError> result) mutable {
                        detail::answer(std::move(handler), std::move(executor),
                                       detail::from_store<T>(std::move(result)));
                      });
      },
      asio::use_awaitable, std::move(fn));
}

// `fn(store::WriteTx&) -> ApiResult<T>` as one write job, committed only when it succeeds.
template <class T, class F>
asio::awaitable<ApiResult<T>> write(const store::Db& db, F fn) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(ApiResult<T>)>(
      [db](auto handler, F work) {
        auto executor = asio::prefer(asio::get_associated_executor(handler),
                                     asio::execution::outstanding_work.tracked);
        auto own_error = std::make_shared<std::optional<ApiError>>();
        db.write_async(
            [work = std::move(work), own_error](
                store::WriteTx& tx) mutable -> std::expected<ApiResult<T>, store::StoreError> {
              auto result = work(tx);
              if (result) return result;
              *own_error = std::move(result.error());
              return std::unexpected(store::StoreError::invalid("query write failed"));
            },
            [handler = std::move(handler), executor = std::move(executor),
             own_error](std::expected<ApiResult<T>, store::StoreError> result) mutable {
              ApiResult<T> out = *own_error ? ApiResult<T>(std::unexpect, std::move(**own_error))
                                            : detail::from_store<T>(std::move(result));
              detail::answer(std::move(handler), std::move(executor), std::move(out));
            });
      },
      asio::use_awaitable, std::move(fn));
}

}  // namespace orvel::query::job
