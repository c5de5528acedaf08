// Thread rows: the row every mailbox list shows for one conversation, built from its
// conv_index entry and completed from its messages, suggestion, classification, draft and
// labels. In unified mode a row stands for the cluster of copies of a conversation across
// the caller's accounts, its accounts and flags folded over the visible copies.
//
//   auto rows = rows::rows_for(conn, page_ids, filter, /*unified=*/true, tz, now);
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "orvel/contract/types/query.h"
#include "orvel/core/time.h"
#include "orvel/query/sql.h"
#include "orvel/store/account_filter.h"
#include "orvel/store/connection.h"

namespace orvel::query::rows {

using ThreadRow = contract::types::query::ThreadRow;

// The rows of the conversations in the order of `ids`; ids without a conv_index entry the
// filter lets through give no row. tz and now only resolve snooze times.
[[nodiscard]] ApiResult<std::vector<ThreadRow>> rows_for(const store::Connection& conn,
                                                         std::span<const std::int64_t> ids,
                                                         const store::AccountFilter& filter,
                                                         bool unified,
                                                         const core::time::TimeZone& tz,
                                                         std::int64_t now);

}  // namespace orvel::query::rows
