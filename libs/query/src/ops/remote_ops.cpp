// The remote operations: a Gmail search page, a page of All Mail, Pinned or a search as a
// stream the user can stop, and a conversation's older history.
#include <utility>
#include <variant>

#include <asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

#include "orvel/kernel/race.h"
#include "orvel/query/ops.h"
#include "orvel/query/remote.h"

namespace orvel::query::ops {
namespace {

using contract::error::ErrorCode;
using contract::types::query::ListRemoteInput;
using contract::types::query::SearchRemoteInput;
using contract::types::query::ThreadIdInput;

asio::awaitable<ApiResult<RemoteThreadPage>> search_remote(Call call, SearchRemoteInput input) {
  auto fetching = remote::fetch(std::move(call.ctx), std::move(call.caller), std::move(input));
  co_return co_await std::move(fetching);
}

// Whichever ends first: the stop (op_cancel, or shutdown) or the listing.
asio::awaitable<ApiResult<RemoteThreadPage>> list_remote(Call call, ListRemoteInput input,
                                                         kernel::FrameSender frames,
                                                         kernel::CancelToken token) {
  using namespace asio::experimental::awaitable_operators;
  auto stopping = token.wait();
  auto listing = remote::fetch_list(std::move(call.ctx), std::move(call.caller), std::move(input),
                                    std::move(frames));
  auto first = co_await kernel::on_strand(std::move(stopping) || std::move(listing));
  if (first.index() == 0) {
    co_return std::unexpected(ApiError(ErrorCode::kCancelled, "cancelled"));
  }
  co_return std::move(std::get<1>(first));
}

asio::awaitable<ApiResult<HistoryLoadResult>> load_history(Call call, ThreadIdInput input) {
  auto loading = remote::load_history(std::move(call.ctx), std::move(call.caller), input);
  co_return co_await std::move(loading);
}

}  // namespace

void register_remote_operations(kernel::Registry& registry) {
  kernel::frame::add(registry, spec_of(table(), "search.remote"), &search_remote);
  kernel::frame::add(registry, spec_of(table(), "thread.listRemote"), &list_remote);
  kernel::frame::add(registry, spec_of(table(), "thread.loadHistory"), &load_history);
}

}  // namespace orvel::query::ops
