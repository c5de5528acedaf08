// The remote-draft pass and the compose worker that runs it: drafts edited here are pushed
// to Gmail, Gmail's drafts are listed, imported, checked and cleaned up, and discarded
// drafts that never reached Gmail are purged. One pass at a time; every store step is its
// own transaction and no provider call runs inside one.
//
//   auto ran = co_await remote::tick(hub, now, db, compose);
//   spawn_task(executor, "compose-worker", remote::run(ctx, shutdown));
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "orvel/compose/db.h"
#include "orvel/contract/ids.h"
#include "orvel/kernel/cancel.h"
#include "orvel/kernel/context.h"

namespace orvel::kernel {
class ProviderHub;
}  // namespace orvel::kernel

namespace orvel::store {
class Db;
}  // namespace orvel::store

namespace orvel::compose {
class Compose;
}  // namespace orvel::compose

namespace orvel::compose::remote {

inline constexpr std::int64_t kPeriodicMs = 60'000;
inline constexpr std::int64_t kAccountRetryMs = 30'000;
inline constexpr std::int64_t kPushDebounceMs = 3'000;
inline constexpr std::int64_t kPushBatch = 20;
inline constexpr std::int64_t kQuoteWaitMs = 300'000;
inline constexpr std::int64_t kPushStepRetryMs = 30'000;
inline constexpr std::int64_t kCheckBatch = 20;
inline constexpr std::int64_t kDiscardGraceMs = 10'000;
inline constexpr std::int64_t kCleanupBatch = 20;
inline constexpr std::int64_t kPurgeAgeMs = 2'592'000'000;
inline constexpr std::int64_t kPurgeBatch = 50;
inline constexpr int kMaxListCalls = 50;
// A check or clean-up that failed for one draft is tried again no sooner than this.
inline constexpr std::int64_t kDraftRetryMs = 30'000;
inline constexpr std::int64_t kWorkerIntervalMs = 2'000;

// One pass at `now`: leased-account marking, mapping refresh of the due accounts, push,
// check, Gmail clean-up, purge. An error is the first failure that ended the pass early.
[[nodiscard]] asio::awaitable<ApiResult<void>> tick(kernel::ProviderHub& providers,
                                                    std::int64_t now, const store::Db& db,
                                                    Compose& compose);
// Compares one account's Gmail drafts with its mapped local drafts and applies what
// changed in Gmail; answers how many local drafts changed.
[[nodiscard]] asio::awaitable<ApiResult<std::uint64_t>> refresh_mapping(
    kernel::ProviderHub& providers, std::int64_t account, const store::Db& db);
// Keeps the draft out of the push phase until `until` (never moves its edit time back).
[[nodiscard]] asio::awaitable<ApiResult<void>> postpone_push(const store::Db& db,
                                                             contract::ids::DraftId draft,
                                                             std::int64_t until);
// Start-up recovery, every live account marked, then a pass at each wake-up or every 2 s.
[[nodiscard]] asio::awaitable<void> run(kernel::Ctx ctx, kernel::CancelToken shutdown);

}  // namespace orvel::compose::remote
