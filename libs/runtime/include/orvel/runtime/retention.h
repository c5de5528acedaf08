// Retention: an account with a synchronisation depth keeps no local copy of mail received
// before its window. The pass finds the accounts whose cut-off moved, trims their old
// messages in batches of 500 (one short write transaction each), keeping whatever the user
// or the system still refers to, archives the address book's facts of the doomed mail first,
// and once a day drops empty conversations and unreferenced blobs. Nothing is deleted at
// the provider. The standing loop runs the pass at start, hourly and on account changes.
//
//   auto report = co_await retention::run_due(db, clock.now());
//   tasks.push_back(retention::spawn_standing_loop(executor, db, clock, bus, shutdown));
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "orvel/contract/error.h"
#include "orvel/kernel/cancel.h"
#include "orvel/kernel/clock.h"
#include "orvel/kernel/event_bus.h"
#include "orvel/kernel/task.h"
#include "orvel/store/db.h"

namespace orvel::store {
class Connection;
class WriteTx;
}  // namespace orvel::store

namespace orvel::runtime::retention {

using ApiError = contract::error::ApiError;
template <class T>
using ApiResult = std::expected<T, ApiError>;

inline constexpr std::int64_t kMonthSeconds = 2'592'000;  // 30 days, not a calendar month
inline constexpr std::int64_t kCutoffMarginMs = 172'800'000;
inline constexpr std::int64_t kDueDistanceMs = 86'400'000;
inline constexpr std::int64_t kDailyMs = 86'400'000;
inline constexpr std::int64_t kBatch = 500;
inline constexpr std::int64_t kMinEngineVersion = 2;
inline constexpr std::int64_t kTickMs = 3'600'000;
inline constexpr std::string_view kWindowKey = "runtime.retention.window";
inline constexpr std::string_view kSweptKey = "runtime.retention.sweptAt";

// One account due for trimming: messages received strictly before `cutoff` may go; `mark`
// is the highest message id of the last completed trim, when one was stored.
struct WindowTrim {
  std::int64_t account_id = 0;
  std::int64_t cutoff = 0;
  std::optional<std::int64_t> mark;
  friend bool operator==(const WindowTrim&, const WindowTrim&) = default;
};

// Counters of one pass, summed over its batches.
struct TrimReport {
  std::uint64_t messages = 0;
  std::uint64_t kept = 0;
  std::uint64_t conversations = 0;
  std::uint64_t jobs = 0;
  std::uint64_t archived = 0;
  std::uint64_t archived_sent = 0;
  friend bool operator==(const TrimReport&, const TrimReport&) = default;
};

struct Due {
  std::vector<WindowTrim> windows;  // in account id order
  bool daily = false;
};

// The cut-off of a window of `months` at `now`; may be negative (then nothing qualifies).
std::int64_t cutoff_of(std::int64_t now, std::int64_t months);

// Which accounts are due and whether the daily pass is; read-only.
[[nodiscard]] ApiResult<Due> due(const store::Connection& conn, std::int64_t now);

// One batch of the id range (lower, upper]: deletes the unprotected candidates. Gives the
// id of the last examined message when the batch was full, none when the range is done.
[[nodiscard]] ApiResult<std::optional<std::int64_t>> trim_batch(store::WriteTx& tx,
                                                                const WindowTrim& window,
                                                                std::int64_t lower,
                                                                std::int64_t upper,
                                                                TrimReport& report);
// The same with at most `limit` rows (1 to kBatch); "full" then means `limit` rows.
[[nodiscard]] ApiResult<std::optional<std::int64_t>> trim_batch(
    store::WriteTx& tx, const WindowTrim& window, std::int64_t lower, std::int64_t upper,
    TrimReport& report, std::int64_t limit);

// A batch split in two so that the search for candidates runs on a reader before the
// write: the plan names the candidates of (lower, upper] in id order, at most `limit` (1 to
// kBatch), and `next` is the last of them when the plan is full. The write re-checks each
// candidate and the protection as they are then, and deletes what still qualifies.
// trim_batch is the two run inside one transaction.
struct TrimPlan {
  std::vector<std::int64_t> candidates;
  std::optional<std::int64_t> next;
};
[[nodiscard]] ApiResult<TrimPlan> plan_batch(const store::Connection& conn,
                                             const WindowTrim& window, std::int64_t lower,
                                             std::int64_t upper, std::int64_t limit);
// Gives the plan's `next`.
[[nodiscard]] ApiResult<std::optional<std::int64_t>> trim_planned(store::WriteTx& tx,
                                                                  const WindowTrim& window,
                                                                  const TrimPlan& plan,
                                                                  TrimReport& report);

// The pass's batches shrink when one held the writer long and grow back when it was quick,
// so a trim on a busy or slow machine still leaves the writer to the user within its target.
inline constexpr std::int64_t kMinBatch = 50;
inline constexpr std::int64_t kBatchWorkTargetUs = 20'000;
// The limit of the next batch after one of `limit` rows whose work took `took_us`.
std::int64_t next_batch_limit(std::int64_t limit, std::int64_t took_us);

// Deletes the messages with their embeddings and queued AI jobs: (messages, jobs).
[[nodiscard]] ApiResult<std::pair<std::uint64_t, std::uint64_t>> forget_messages(
    store::WriteTx& tx, std::span<const std::int64_t> ids);

// One batch of empty conversations of the account; gives how many the batch selected and
// adds those deleted to `report.conversations`.
[[nodiscard]] ApiResult<std::uint64_t> empty_conversations_batch(store::WriteTx& tx,
                                                                 std::int64_t account,
                                                                 TrimReport& report);
// The same over conversations above `after` only and at most `limit` (1 to kBatch) of them,
// so the pass never scans again what its earlier batches kept; gives how many were
// selected and the last selected id (`after` when none was).
struct ConversationBatch {
  std::uint64_t selected = 0;
  std::int64_t last = 0;
};
[[nodiscard]] ApiResult<ConversationBatch> empty_conversations_batch(store::WriteTx& tx,
                                                                     std::int64_t account,
                                                                     TrimReport& report,
                                                                     std::int64_t after,
                                                                     std::int64_t limit);

[[nodiscard]] ApiResult<bool> table_exists(const store::Connection& conn, std::string_view name);

// The whole pass at `now`: none when nothing was due, else its report.
asio::awaitable<ApiResult<std::optional<TrimReport>>> run_due(store::Db db, std::int64_t now);

// Trims at once, then on every hourly tick of `clock`, on every change event naming the
// account topic and after a lagged subscription; ends when the bus closes.
asio::awaitable<void> standing_loop(store::Db db, std::shared_ptr<const kernel::Clock> clock,
                                    kernel::EventReceiver events);

// Subscribes first, then runs the loop until it ends or `shutdown` drops it.
kernel::TaskHandle spawn_standing_loop(const asio::any_io_executor& executor, store::Db db,
                                       std::shared_ptr<const kernel::Clock> clock,
                                       const kernel::EventBus& bus, kernel::CancelToken shutdown);

}  // namespace orvel::runtime::retention
