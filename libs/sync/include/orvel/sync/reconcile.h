// Reconciliation: a verifying listing of the whole mailbox (within the account's sync depth)
// that repairs what the history and the first listings missed. Messages listed but not
// stored become stubs; stored messages no longer listed are marked for a label re-read,
// which settles whether they are gone; stubs never fetched that nothing keeps are dropped.
// After an expired history the listing also reads every label's members and resets the
// labels to what it saw, and the history is followed again from the profile's position.
//
//   ORVEL_CO_TRY(auto listed, co_await reconcile::list_remote_ids(engine, account, "TRASH",
//                                                                 "after:1700000000"));
//   ORVEL_CO_TRY(auto summary, co_await reconcile::reconcile_report(engine, account));
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/kernel/provider.h"
#include "orvel/sync/batch_fetch.h"
#include "orvel/sync/repo.h"

namespace orvel::sync::engine {
class SyncEngine;
}  // namespace orvel::sync::engine

namespace orvel::sync::reconcile {

using engine::SyncEngine;
using kernel::provider::MessageRef;

inline constexpr std::string_view kListingTokenStuck = "non-advancing listing page token";
inline constexpr std::string_view kListingUnterminated = "listing pagination did not terminate";
inline constexpr std::string_view kGoneUnconfirmed = "deletion not confirmed";
// A listing reads at most this many pages (five million ids at the usual page size); a
// provider that never stops handing out fresh tokens must not hold the account forever.
inline constexpr std::uint64_t kMaxListingPages = 50'000;
// Starred mail outside the depth window: one page of this many ids.
inline constexpr std::uint32_t kStarredPage = 200;

// What one reconciliation found and did.
struct ReconcileSummary {
  bool expired = false;
  std::uint64_t listed = 0;   // distinct listed messages
  std::uint64_t unknown = 0;  // listed messages that are stubs (new or never fetched)
  std::uint64_t verify = 0;   // messages marked for a label re-read
  std::uint64_t trash = 0;    // listed in the trash only, not stored: not created
  std::uint64_t dropped = 0;  // never-fetched stubs removed
  std::uint64_t outside = 0;  // unlisted messages older than the depth window, kept
  friend bool operator==(const ReconcileSummary&, const ReconcileSummary&) = default;
};

// Every listed (message, thread) of the label (none: the whole mailbox) and search text,
// spam and trash included, page by page to the end, in listing order (repeats kept).
asio::awaitable<Result<std::vector<MessageRef>>> list_remote_ids(SyncEngine& engine,
                                                                 AccountId account,
                                                                 std::optional<std::string> label,
                                                                 std::optional<std::string> query);

// One whole reconciliation; the account then goes on to the metadata phase.
asio::awaitable<Result<ReconcileSummary>> reconcile_report(SyncEngine& engine, AccountId account);
// The phase machine's reconcile step: the reconciliation, which always did work.
asio::awaitable<Result<bool>> reconcile_step(SyncEngine& engine, AccountId account);

// A re-read that answered "not found" is asked once more, alone, before the answer may
// tombstone the message: a message seen again takes its place; one the provider cannot
// settle fails the whole re-read ("deletion not confirmed"), so its mark stays for later.
asio::awaitable<Result<phases::Fetched>> confirm_gone(phases::StepHost& host, AccountId account,
                                                      phases::Fetched batch,
                                                      kernel::provider::Priority lane);

}  // namespace orvel::sync::reconcile
