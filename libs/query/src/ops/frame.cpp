// The handler frame of the query operations: the call's services, clock and accounts, the
// one database job each call awaits, and the stand-ins of operations without a body.
#include <algorithm>
#include <set>
#include <string>
#include <utility>

#include <date/tz.h>
#include <asio.hpp>
#include <nlohmann/json.hpp>

#include "orvel/contract/operation.h"
#include "orvel/contract/types/query.h"
#include "orvel/contract/types/sync.h"
#include "orvel/query/ops.h"
#include "orvel/store/api_error.h"
#include "orvel/store/db.h"

namespace orvel::query::ops {
namespace detail {

// The job's own error travels beside the store's, so it reaches the caller unchanged while
// the store still ends the transaction (a failed write job is rolled back).
struct JobError {
  std::optional<ApiError> own;
};

template <class Arg>
struct DbJob {
  const store::Db* db;
  bool write;

  template <class Handler>
  void operator()(Handler handler, std::move_only_function<ApiResult<void>(Arg&)> job) const {
    auto executor = asio::prefer(asio::get_associated_executor(handler),
                                 asio::execution::outstanding_work.tracked);
    auto failure = std::make_shared<JobError>();
    auto body = [job = std::move(job),
                 failure](Arg& arg) mutable -> std::expected<void, store::StoreError> {
      // The closure (and what it captured) is gone before the answer is posted.
      auto done = std::exchange(job, nullptr)(arg);
      if (done) return {};
      failure->own = std::move(done.error());
      return std::unexpected(store::StoreError::invalid("query job failed"));
    };
    auto reply = [handler = std::move(handler), work = std::move(executor),
                  failure](std::expected<void, store::StoreError> result) mutable {
      ApiResult<void> out;
      if (!result) {
        out = std::unexpected(failure->own ? std::move(*failure->own)
                                           : store::to_api_error(result.error()));
      }
      // Once the answer is posted the caller may finish and destroy its io_context, so
      // the counted executor is given back on the awaiting side.
      auto target = asio::prefer(work, asio::execution::outstanding_work.untracked);
      asio::post(target, [handler = std::move(handler), work = std::move(work),
                          out = std::move(out)]() mutable {
        auto keep_until_done = std::move(work);
        handler(std::move(out));
      });
    };
    if constexpr (std::is_same_v<Arg, store::WriteTx>) {
      db->write_async(std::move(body), std::move(reply));
    } else {
      db->read_async(std::move(body), std::move(reply));
    }
  }
};

}  // namespace detail

namespace {

using contract::error::ErrorCode;
namespace cq = contract::types::query;

// The input is read as the operation's record and then dropped: these operations have no
// body in this build yet.
template <class In>
ApiResult<void> input_matches(const nlohmann::json& input) {
  ORVEL_TRY_VOID(contract::decode_input<In>(input));
  return {};
}

struct Unbuilt {
  std::string_view name;
  ApiResult<void> (*check)(const nlohmann::json&);
};

constexpr std::array kUnbuilt = std::to_array<Unbuilt>({
    {"thread.list", &input_matches<cq::ThreadListInput>},
    {"view.counts", &input_matches<cq::ViewCountsInput>},
    {"view.delete", &input_matches<cq::ViewIdInput>},
    {"view.upsert", &input_matches<cq::ViewDefInput>},
    {"nav.counts", &input_matches<contract::types::common::AccountScope>},
    {"search.parse", &input_matches<cq::SearchParseInput>},
    {"search.query", &input_matches<cq::SearchQueryInput>},
    {"view.reorder", &input_matches<cq::ViewReorderInput>},
    {"search.remote", &input_matches<cq::SearchRemoteInput>},
    {"view.activate", &input_matches<cq::ViewActivateInput>},
    {"search.suggest", &input_matches<cq::SearchSuggestInput>},
    {"thread.getMany", &input_matches<cq::ThreadGetManyInput>},
    {"savedSearch.list", &input_matches<contract::wire::Empty>},
    {"savedSearch.delete", &input_matches<cq::SavedSearchIdInput>},
    {"savedSearch.upsert", &input_matches<cq::SavedSearchUpsertInput>},
    {"thread.loadHistory", &input_matches<cq::ThreadIdInput>},
    {"view.list", &input_matches<contract::wire::Empty>},
    {"thread.get", &input_matches<cq::ThreadIdInput>},
    {"thread.listRemote", &input_matches<cq::ListRemoteInput>},
});

ApiError unbuilt() { return ApiError(ErrorCode::kUnsupported, "not available in this build yet"); }

// Input first, then the service, as for every body of this library.
ApiResult<void> unbuilt_answer(const Unbuilt& op, const kernel::Ctx& ctx,
                               const nlohmann::json& input) {
  ORVEL_TRY_VOID(op.check(input));
  ORVEL_TRY_VOID(ctx.service<QueryService>());
  return std::unexpected(unbuilt());
}

}  // namespace

core::time::TimeZone zone_of(const kernel::Clock& clock) {
  const date::time_zone* zone = clock.tz();
  if (zone == nullptr) return core::time::TimeZone::utc();
  return core::time::TimeZone::named(zone->name()).value_or(core::time::TimeZone::utc());
}

ApiResult<Call> open_call(kernel::Ctx ctx, kernel::Caller caller) {
  ORVEL_TRY(auto service, ctx.service<QueryService>());
  Call call{.ctx = std::move(ctx), .caller = std::move(caller), .service = std::move(service)};
  call.now = call.ctx.clock().now();
  call.tz = zone_of(call.ctx.clock());
  if (call.caller.accounts) {
    std::set<std::int64_t> ids;
    for (const auto& id : *call.caller.accounts) ids.insert(id.value());
    call.filter = store::AccountFilter::only(std::move(ids));
  }
  return call;
}

// The job is handed over by a plain function, never as a temporary of a co_await
// expression, which g++ 12 can destroy twice.
asio::awaitable<ApiResult<void>> run_read(const store::Db& db, ReadJob job) {
  auto started = asio::async_initiate<decltype(asio::use_awaitable), void(ApiResult<void>)>(
      detail::DbJob<const store::Connection>{&db, false}, asio::use_awaitable, std::move(job));
  co_return co_await std::move(started);
}

asio::awaitable<ApiResult<void>> run_write(const store::Db& db, WriteJob job) {
  auto started = asio::async_initiate<decltype(asio::use_awaitable), void(ApiResult<void>)>(
      detail::DbJob<store::WriteTx>{&db, true}, asio::use_awaitable, std::move(job));
  co_return co_await std::move(started);
}

namespace {

kernel::OpHandler unbuilt_handler(const Unbuilt& op) {
  kernel::OpHandler handler;
  if (op.name == "thread.listRemote") {
    handler.fn = std::make_shared<const kernel::StreamFn>(
        [op](kernel::Ctx ctx, kernel::Caller, nlohmann::json input, kernel::FrameSender,
             kernel::CancelToken) -> asio::awaitable<kernel::OpResult> {
          auto answer = unbuilt_answer(op, ctx, input);
          co_return std::unexpected(std::move(answer.error()));
        });
  } else {
    handler.fn = std::make_shared<const kernel::UnaryFn>(
        [op](kernel::Ctx ctx, kernel::Caller,
             nlohmann::json input) -> asio::awaitable<kernel::OpResult> {
          auto answer = unbuilt_answer(op, ctx, input);
          co_return std::unexpected(std::move(answer.error()));
        });
  }
  return handler;
}

}  // namespace

void register_unbuilt_operations(kernel::Registry& registry) {
  for (const auto& op : kUnbuilt) {
    if (!registry.contains(op.name)) registry.insert(spec_of(op.name), unbuilt_handler(op));
  }
}

void register_operations(kernel::Registry& registry) {
  // A name another library registered first is a wiring error; inserting it again stops
  // start-up with the registry's message rather than letting a stand-in hide it.
  for (const auto& op : kUnbuilt) {
    if (registry.contains(op.name)) registry.insert(spec_of(op.name), unbuilt_handler(op));
  }
  register_thread_operations(registry);
  register_search_operations(registry);
  register_calendar_operations(registry);
  // Bodies that other parts of this library add register here, before the stand-ins.
  register_unbuilt_operations(registry);
}

}  // namespace orvel::query::ops
