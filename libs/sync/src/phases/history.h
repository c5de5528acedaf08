// The history delta: a steady account follows the provider's change history from the
// position its sync cursor holds, page by page. Each page is committed (stubs for added
// messages, label changes, deletions, the cursor moved on) before the added messages are
// fetched, so a failure never repeats a page. An expired history moves the account to the
// verifying listing instead.
//
//   ORVEL_CO_TRY(const bool read_to_end, co_await phases::delta(host, account));
//   if (!read_to_end) co_return false;   // switched to reconcile
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <string_view>

#include "orvel/sync/batch_fetch.h"

namespace orvel::sync::phases {

// At most this many history pages are read in one run (unless the caller sets fewer).
inline constexpr std::uint64_t kMaxHistoryPages = 10'000;

inline constexpr std::string_view kHistoryUnterminated = "history pagination did not terminate";
inline constexpr std::string_view kHistoryTokenStuck = "non-advancing history page token";

// True when the history was read to its end (or the cursor holds no history position);
// false when it had expired and the account now reconciles. At most `max_pages` pages
// are read; the cursor keeps the token of the next one.
asio::awaitable<Result<bool>> delta(StepHost& host, AccountId account,
                                    std::uint64_t max_pages = kMaxHistoryPages);

}  // namespace orvel::sync::phases
