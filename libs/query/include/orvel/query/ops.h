// The query operations: their registration with the kernel's registry and the frame every
// body follows. The registry's adapters decode the input and encode the output; the frame
// adds the query service of the context, the clock read once, the caller's accounts and
// exactly one job on the store's reader pool or writer, whose answer the call awaits.
//
//   ops::register_operations(registry);                         // once, at start-up
//   ops::add_read<ThreadIdInput, ThreadDetail, &thread_get>(registry, "thread.get");
//   ops::add_body<SearchQueryInput, SearchOutput, &search_query>(registry, "search.query");
//   // inside an add_body body:
//   auto reading = ops::read<Page>(call.service->db(), std::move(job));  // job: ReadFn<Page>
//   ORVEL_CO_TRY(auto page, co_await std::move(reading));  // named: g++ 12 and temporaries
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include <asio/awaitable.hpp>

#include "orvel/base/expected.h"
#include "orvel/core/search.h"
#include "orvel/core/time.h"
#include "orvel/kernel/caller.h"
#include "orvel/kernel/context.h"
#include "orvel/kernel/registry.h"
#include "orvel/query/service.h"
#include "orvel/query/sql.h"
#include "orvel/store/account_filter.h"
#include "orvel/store/connection.h"
#include "orvel/store/write_tx.h"

namespace orvel::query::ops {

// Registers every query and calendar read operation, each exactly once; a name another
// library registered first stops start-up (the registry's "registered twice").
void register_operations(kernel::Registry& registry);

// The groups register_operations inserts; each stands alone for tests.
void register_thread_operations(kernel::Registry& registry);
void register_search_operations(kernel::Registry& registry);
void register_calendar_operations(kernel::Registry& registry);
void register_remote_operations(kernel::Registry& registry);
// Every operation of this library that no group registered: its input is still checked,
// then it answers UNSUPPORTED "not available in this build yet".
void register_unbuilt_operations(kernel::Registry& registry);

// The names this library registers.
[[nodiscard]] std::span<const std::string_view> operation_names();
// The registration record of an operation: the kernel catalogue's enforced values with
// this library's topics and description. Stops the program for a name that is not one of
// this library's operations (a wiring error).
[[nodiscard]] kernel::OpSpec spec_of(std::string_view name);

// What a body works with, gathered once before its database job.
struct Call {
  kernel::Ctx ctx;
  kernel::Caller caller;
  std::shared_ptr<QueryService> service;
  std::int64_t now = 0;
  core::time::TimeZone tz = core::time::TimeZone::utc();
  // The caller's accounts: its own list when it carries one, else every account.
  store::AccountFilter filter = store::AccountFilter::all();

  [[nodiscard]] core::search::TimeContext time() const { return {tz, now}; }
};

// The query service of the context (INTERNAL "service not wired" when absent), the clock's
// time and zone, and the caller's account filter.
[[nodiscard]] ApiResult<Call> open_call(kernel::Ctx ctx, kernel::Caller caller);
// The zone of a kernel clock as the core's time rules take it (UTC when it has no name the
// zone database knows).
[[nodiscard]] core::time::TimeZone zone_of(const kernel::Clock& clock);

using ReadJob = std::move_only_function<ApiResult<void>(const store::Connection&)>;
using WriteJob = std::move_only_function<ApiResult<void>(store::WriteTx&)>;

// One job on the reader pool (a deferred read transaction) or on the writer (an immediate
// write transaction, rolled back when the job fails). The store's gate admits it; a closed
// store answers INTERNAL "database closed". The job's own errors come back unchanged. A
// call that goes away does not stop a job already handed over; its answer is dropped.
asio::awaitable<ApiResult<void>> run_read(const store::Db& db, ReadJob job);
asio::awaitable<ApiResult<void>> run_write(const store::Db& db, WriteJob job);

template <class T>
using ReadFn = std::move_only_function<ApiResult<T>(const store::Connection&)>;
template <class T>
using WriteFn = std::move_only_function<ApiResult<T>(store::WriteTx&)>;

namespace detail {
// The job keeps its answer in `out`, which outlives a call that went away.
template <class T, class Arg>
std::move_only_function<ApiResult<void>(Arg&)> keeping(
    std::shared_ptr<std::optional<T>> out, std::move_only_function<ApiResult<T>(Arg&)> f) {
  return [out = std::move(out), f = std::move(f)](Arg& arg) mutable -> ApiResult<void> {
    ORVEL_TRY(auto value, f(arg));
    out->emplace(std::move(value));
    return {};
  };
}
}  // namespace detail

// The typed forms of run_read and run_write.
template <class T>
asio::awaitable<ApiResult<T>> read(const store::Db& db, ReadFn<T> f) {
  auto out = std::make_shared<std::optional<T>>();
  // Named first: g++ 12 can destroy a temporary argument of a co_await expression twice.
  auto reading = run_read(db, detail::keeping<T, const store::Connection>(out, std::move(f)));
  ORVEL_CO_TRY_VOID(co_await std::move(reading));
  // A job that succeeded has kept its answer.
  co_return std::move(**out);  // NOLINT(bugprone-unchecked-optional-access)
}

template <class T>
asio::awaitable<ApiResult<T>> write(const store::Db& db, WriteFn<T> f) {
  auto out = std::make_shared<std::optional<T>>();
  auto writing = run_write(db, detail::keeping<T, store::WriteTx>(out, std::move(f)));
  ORVEL_CO_TRY_VOID(co_await std::move(writing));
  // A job that succeeded has kept its answer.
  co_return std::move(**out);  // NOLINT(bugprone-unchecked-optional-access)
}

template <class In, class Out>
using ReadBody = ApiResult<Out> (*)(const store::Connection&, const Call&, const In&);
template <class In, class Out>
using CallBody = asio::awaitable<ApiResult<Out>> (*)(Call, In);
template <class In, class Out>
using StreamBody = asio::awaitable<ApiResult<Out>> (*)(Call, In, kernel::FrameSender,
                                                       kernel::CancelToken);

namespace detail {

template <class In, class Out>
ReadFn<Out> bind_read(std::shared_ptr<const Call> call, In input, ReadBody<In, Out> body) {
  return [call = std::move(call), input = std::move(input), body](
             const store::Connection& conn) -> ApiResult<Out> { return body(conn, *call, input); };
}

template <class In, class Out>
asio::awaitable<ApiResult<Out>> run_read_body(kernel::Ctx ctx, kernel::Caller caller, In input,
                                              ReadBody<In, Out> body) {
  ORVEL_CO_TRY(auto opened, open_call(std::move(ctx), std::move(caller)));
  auto call = std::make_shared<const Call>(std::move(opened));
  const store::Db& db = call->service->db();
  auto reading = read<Out>(db, bind_read<In, Out>(call, std::move(input), body));
  co_return co_await std::move(reading);
}

template <class In, class Out>
asio::awaitable<ApiResult<Out>> run_call_body(kernel::Ctx ctx, kernel::Caller caller, In input,
                                              CallBody<In, Out> body) {
  ORVEL_CO_TRY(auto call, open_call(std::move(ctx), std::move(caller)));
  auto running = body(std::move(call), std::move(input));
  co_return co_await std::move(running);
}

template <class In, class Out>
asio::awaitable<ApiResult<Out>> run_stream_body(kernel::Ctx ctx, kernel::Caller caller, In input,
                                                kernel::FrameSender frames,
                                                kernel::CancelToken token,
                                                StreamBody<In, Out> body) {
  ORVEL_CO_TRY(auto call, open_call(std::move(ctx), std::move(caller)));
  auto running = body(std::move(call), std::move(input), std::move(frames), std::move(token));
  co_return co_await std::move(running);
}

template <class In, class Out, ReadBody<In, Out> Body>
struct ReadHandler {
  asio::awaitable<ApiResult<Out>> operator()(kernel::Ctx ctx, kernel::Caller caller,
                                             In input) const {
    return run_read_body<In, Out>(std::move(ctx), std::move(caller), std::move(input), Body);
  }
};

template <class In, class Out, CallBody<In, Out> Body>
struct CallHandler {
  asio::awaitable<ApiResult<Out>> operator()(kernel::Ctx ctx, kernel::Caller caller,
                                             In input) const {
    return run_call_body<In, Out>(std::move(ctx), std::move(caller), std::move(input), Body);
  }
};

template <class In, class Out, StreamBody<In, Out> Body>
struct StreamHandler {
  asio::awaitable<ApiResult<Out>> operator()(kernel::Ctx ctx, kernel::Caller caller, In input,
                                             kernel::FrameSender frames,
                                             kernel::CancelToken token) const {
    return run_stream_body<In, Out>(std::move(ctx), std::move(caller), std::move(input),
                                    std::move(frames), std::move(token), Body);
  }
};

}  // namespace detail

// An operation whose work is one reader job: the frame opens the call, runs
// `Body(connection, call, input)` on the reader pool and encodes its answer.
template <class In, class Out, ReadBody<In, Out> Body>
void add_read(kernel::Registry& registry, std::string_view name) {
  registry.unary<In, Out>(spec_of(name), detail::ReadHandler<In, Out, Body>{});
}

// An operation with steps of its own around its jobs (reads, writes, outside services):
// the frame opens the call and awaits `Body(call, input)`.
template <class In, class Out, CallBody<In, Out> Body>
void add_body(kernel::Registry& registry, std::string_view name) {
  registry.unary<In, Out>(spec_of(name), detail::CallHandler<In, Out, Body>{});
}

// A stream operation: as add_body, with the frame sender and the cancellation token.
template <class In, class Out, StreamBody<In, Out> Body>
void add_stream(kernel::Registry& registry, std::string_view name) {
  registry.stream<In, Out>(spec_of(name), detail::StreamHandler<In, Out, Body>{});
}

}  // namespace orvel::query::ops
