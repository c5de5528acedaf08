// Mail beyond the offline window: one page of a Gmail search, of All Mail or of the starred
// mail (shown as Pinned) for one mailbox, stored as metadata through the ingest service and
// shown as the thread rows of the conversations that hold it; and the older history of one
// conversation, fetched once while its number of messages stands.
//
//   auto page = co_await remote::fetch(ctx, caller, {.query = "from:ann", .account_id = id});
//   // page.rows, page.next_page_token (pass back as page_token), page.failed
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/contract/codec.h"
#include "orvel/contract/types/query.h"
#include "orvel/kernel/caller.h"
#include "orvel/kernel/context.h"
#include "orvel/kernel/provider.h"
#include "orvel/kernel/stream.h"
#include "orvel/query/sql.h"
#include "orvel/store/account_filter.h"
#include "orvel/store/connection.h"

namespace orvel::query {

// One remote page as thread rows; "failed" counts the messages the ingest service could
// not store.
struct RemoteThreadPage {
  std::vector<contract::types::query::ThreadRow> rows;
  std::optional<std::string> next_page_token;
  std::uint32_t failed = 0;
  friend bool operator==(const RemoteThreadPage&, const RemoteThreadPage&) = default;
};
ORVEL_CONTRACT_TYPE(RemoteThreadPage);

struct HistoryLoadResult {
  std::uint32_t fetched = 0;
  std::uint32_t failed = 0;
  friend bool operator==(const HistoryLoadResult&, const HistoryLoadResult&) = default;
};
ORVEL_CONTRACT_TYPE(HistoryLoadResult);

namespace remote {

using contract::types::query::ListRemoteInput;
using contract::types::query::RemoteList;
using contract::types::query::SearchRemoteInput;
using contract::types::query::ThreadIdInput;
using ListQuery = kernel::provider::ListQuery;

// Page sizes asked of Gmail.
inline constexpr std::uint32_t kListPage = 100;
inline constexpr std::uint32_t kPinnedPage = 200;
inline constexpr std::uint32_t kSearchPage = 100;
// Ids per ingest call of a history load.
inline constexpr std::size_t kHistoryChunk = 100;
// One month of the offline window.
inline constexpr std::int64_t kMonthMs = 2'592'000'000;

// The Gmail search string of a search text for the mailbox at `address`; none when the text
// names only other mailboxes; VALIDATION_FAILED "query cannot be searched in Gmail" when some
// part has no Gmail form or nothing but account: terms remain.
[[nodiscard]] ApiResult<std::optional<std::string>> gmail_query(std::string_view text,
                                                                std::string_view address);

// What to ask the provider's list for; none when there is nothing to ask (no offline window
// for "all" and "pinned", or a search of other mailboxes).
[[nodiscard]] ApiResult<std::optional<ListQuery>> list_query(RemoteList list,
                                                             const std::optional<std::string>& text,
                                                             std::string_view address,
                                                             std::optional<std::int64_t> cutoff);

// The offline cutoff of an account keeping `months` months (none: everything is offline).
[[nodiscard]] std::optional<std::int64_t> offline_cutoff(std::optional<std::int64_t> months,
                                                         std::int64_t now);

// The live conversations of the messages, each once, in order of its first message.
[[nodiscard]] ApiResult<std::vector<std::int64_t>> conversations(
    const store::Connection& conn, const store::AccountFilter& filter,
    std::span<const std::int64_t> messages);

// One page of All Mail, Pinned or a Gmail search; sends one {"type": "listed", "ids": n}
// frame once the page's ids are known.
asio::awaitable<ApiResult<RemoteThreadPage>> fetch_list(kernel::Ctx ctx, kernel::Caller caller,
                                                        ListRemoteInput input,
                                                        kernel::FrameSender frames);

// One page of a Gmail search.
asio::awaitable<ApiResult<RemoteThreadPage>> fetch(kernel::Ctx ctx, kernel::Caller caller,
                                                   SearchRemoteInput input);

// The conversation's messages that Gmail has and this device lacks, stored as metadata.
asio::awaitable<ApiResult<HistoryLoadResult>> load_history(kernel::Ctx ctx, kernel::Caller caller,
                                                           ThreadIdInput input);

}  // namespace remote
}  // namespace orvel::query
