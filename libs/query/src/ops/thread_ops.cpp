// The thread operations: a page of a list, fresh rows for given conversations, and one
// conversation with its messages.
#include <nlohmann/json.hpp>

#include "orvel/contract/types/query.h"
#include "orvel/query/ops.h"
#include "orvel/query/search.h"
#include "orvel/query/threads.h"
#include "records.h"

namespace orvel::query::ops {

// What thread.get's one reader job finds.
struct ThreadDetailRead {
  ThreadDetail detail;
  bool checked = false;  // the older history was looked at with the present messages
};

namespace {

namespace cq = contract::types::query;
using ThreadPage = contract::wire::Page<ThreadRow>;

ApiResult<ThreadPage> thread_list(const store::Connection& conn, const Call& call,
                                  const cq::ThreadListInput& input) {
  threads::ListArgs args;
  args.scope = input.scope;
  args.tz = zone_of(call);
  args.languages = search::languages(conn);
  args.cursor = input.cursor;
  args.now = call.now;
  args.limit = threads::page_limit(input.scope, input.limit);
  return threads::list(conn, call.caller.accounts, args);
}

ApiResult<RowsAtRev> thread_get_many(const store::Connection& conn, const Call& call,
                                     const cq::ThreadGetManyInput& input) {
  return threads::get_many(conn, call.accounts, input.thread_ids, zone_of(call), call.now);
}

asio::awaitable<ApiResult<contract::AnyValue>> thread_get(Call call, cq::ThreadIdInput input) {
  const auto thread = input.thread_id;
  auto filter = call.accounts;
  const auto tz = zone_of(call);
  const auto now = call.now;
  ReadFn<ThreadDetailRead> job =
      [thread, filter, tz, now](const store::Connection& conn) -> ApiResult<ThreadDetailRead> {
    ThreadDetailRead out;
    ORVEL_TRY(out.detail, threads::get(conn, filter, thread, tz, now));
    if (out.detail.history_incomplete) {
      ORVEL_TRY(out.checked, threads::history_checked(conn, thread));
    }
    return out;
  };
  auto reading = ops::read<ThreadDetailRead>(call.service->db(), std::move(job));
  ORVEL_CO_TRY(auto read, co_await std::move(reading));
  // Older history is offered only while nobody looked at it with the present messages and
  // no load of it failed in the last ten minutes.
  read.detail.history_incomplete = read.detail.history_incomplete && !read.checked &&
                                   !call.service->history_backoff(thread, now);
  co_return detail_json(read.detail);
}

}  // namespace

void register_thread_operations(kernel::Registry& registry) {
  kernel::frame::add(registry, spec_of(table(), "thread.list"), &thread_list);
  kernel::frame::add(registry, spec_of(table(), "thread.getMany"), &thread_get_many);
  kernel::frame::add(registry, spec_of(table(), "thread.get"), &thread_get);
}

}  // namespace orvel::query::ops
