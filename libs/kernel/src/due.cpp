/*
 * Keeps timers as stored rows and fires them from a background loop. schedule and cancel change a
 * row inside the caller's transaction and wake the loop; each pass claims due rows under a lease,
 * runs the handler for the row's kind, then deletes the row or re-arms it. A generation number
 * ties claim, firing and completion together, so a timer cancelled or rescheduled in between is
 * left alone. The generations being fired are also held in memory, under their own mutex, because
 * a cancelled row no longer carries its number.
 */
#include "orvel/kernel/due.h"

#include <algorithm>

#include "orvel/base/expected.h"
#include "orvel/base/log.h"
#include "orvel/base/saturating.h"
#include "orvel/kernel/wake.h"
#include "orvel/store/write_tx.h"

namespace orvel::kernel {

namespace {

constexpr const char* kDueLog = "orvel_kernel::due";

}  // namespace

DueHost::DueHost(std::shared_ptr<KernelRows> rows, std::shared_ptr<KernelDb> db,
                 std::shared_ptr<const Clock> clock)
    : rows_(std::move(rows)),
      db_(std::move(db)),
      clock_(std::move(clock)),
      wake_(std::make_unique<WakeSignal>()) {}

DueHost::~DueHost() = default;

std::expected<std::int64_t, ApiError> DueHost::schedule(store::WriteTx& tx, DueKind kind,
                                                        std::string_view target, TimeMs due_at) {
  ORVEL_TRY(auto stored, rows_->due_get(tx, kind, target));
  std::int64_t generation = stored ? stored->generation : 0;
  {
    // A timer cancelled and scheduled again while its old generation fires must not reuse
    // that generation.
    std::lock_guard lock(in_flight_mutex_);
    auto found = in_flight_.find(Key{kind, std::string(target)});
    if (found != in_flight_.end()) generation = std::max(generation, found->second);
  }
  // If generation 3 is firing and its row was cancelled, the stored number is gone but the
  // in-flight table still says 3, so the new timer gets 4 and the old firing cannot complete it.
  ++generation;
  // Rescheduling a claimed timer also drops its claim and lease, so the new moment can be picked
  // up without waiting for the old lease.
  ORVEL_TRY_VOID(rows_->due_put(tx, kstore::DueRow{.kind = kind,
                                                   .target = std::string(target),
                                                   .due_at = due_at,
                                                   .generation = generation,
                                                   .claimed = false,
                                                   .lease_until = std::nullopt}));
  wake();
  return generation;
}

std::expected<void, ApiError> DueHost::cancel(store::WriteTx& tx, DueKind kind,
                                              std::string_view target) {
  // The in-flight entry is left in place on purpose of schedule, which needs its number. A handler
  // already running is not stopped; its completion step finds no row and does nothing.
  ORVEL_TRY_VOID(rows_->due_delete(tx, kind, target));
  wake();
  return {};
}

void DueHost::register_handler(DueKind kind, std::shared_ptr<DueHandler> handler) {
  {
    std::unique_lock lock(handlers_mutex_);
    handlers_[kind] = std::move(handler);
  }
  // Rows of a kind without a handler are not claimed, so some may already be due when the handler
  // arrives. The wake comes after the lock is released, as the loop takes the same lock.
  wake();
}

void DueHost::wake() { wake_->notify_all(); }

// Hands out shared ownership, so a handler replaced during its own firing stays alive until that
// firing ends.
std::shared_ptr<DueHandler> DueHost::handler(DueKind kind) const {
  std::shared_lock lock(handlers_mutex_);
  auto found = handlers_.find(kind);
  return found == handlers_.end() ? nullptr : found->second;
}

std::vector<DueKind> DueHost::handled_kinds() const {
  std::shared_lock lock(handlers_mutex_);
  std::vector<DueKind> kinds;
  kinds.reserve(handlers_.size());
  for (const auto& [kind, handler] : handlers_) kinds.push_back(kind);
  return kinds;
}

TaskHandle DueHost::spawn(const asio::any_io_executor& executor, Ctx ctx, CancelToken shutdown) {
  return spawn_task(executor, "due-timer-loop", loop(std::move(ctx), std::move(shutdown)));
}

// ---- the loop --------------------------------------------------------------------------------

asio::awaitable<void> DueHost::loop(Ctx ctx, CancelToken shutdown) {
  // Needs the host to be owned by a shared_ptr already; otherwise shared_from_this throws.
  auto self = shared_from_this();  // the loop keeps the host alive
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    // Subscribed before the pass, so a wake that comes while timers fire or the sleep is measured
    // is held by the ticket and not missed.
    auto ticket = wake_->subscribe(executor);
    auto firing = firing_pass(ctx);
    // A failed pass is only logged; the loop goes on to measure its sleep and try again later.
    if (auto pass = co_await std::move(firing); !pass) {
      log::warn(kDueLog, "due scheduler: store error");
    }
    auto measuring = sleep_length();
    const auto sleep = co_await std::move(measuring);
    auto waiting = wait_for_wake(ticket, shutdown, sleep);
    if (!co_await std::move(waiting)) break;
  }
}

asio::awaitable<std::chrono::milliseconds> DueHost::sleep_length() {
  auto kinds = handled_kinds();
  std::optional<TimeMs> next;
  if (!kinds.empty()) {
    auto reading = kstore::write<std::optional<TimeMs>>(
        *db_, [this, kinds = std::move(kinds)](store::WriteTx& tx) {
          return rows_->due_next(tx, kinds);
        });
    auto found = co_await std::move(reading);
    if (found) next = *found;  // a store error counts as no next moment
  }
  // With no handlers, no pending timer or a failed read, the loop still wakes after the longest
  // sleep and looks again.
  if (!next) co_return std::chrono::milliseconds(kLongestSleepMs);
  // Unsigned: a due moment far in the past (or the future) would overflow the signed
  // difference and sleep the longest wait instead of none.
  const TimeMs now = clock_->now();
  const auto ahead = static_cast<std::uint64_t>(*next) - static_cast<std::uint64_t>(now);
  // With now at 1000, a moment at 1500 gives 500 ms and one at 900 gives 0. The past is tested
  // first because its unsigned difference would wrap to a huge number.
  const TimeMs wait =
      *next <= now ? 0 : static_cast<TimeMs>(std::min<std::uint64_t>(ahead, kLongestSleepMs));
  co_return std::chrono::milliseconds(wait);
}

void DueHost::forget_in_flight(const std::vector<kstore::DueRow>& rows) {
  std::lock_guard lock(in_flight_mutex_);
  for (const auto& row : rows) {
    auto found = in_flight_.find(Key{row.kind, row.target});
    // The generation must match, so finishing an old firing cannot remove the entry of a newer
    // claim on the same timer.
    if (found != in_flight_.end() && found->second == row.generation) in_flight_.erase(found);
  }
}

asio::awaitable<std::expected<void, ApiError>> DueHost::firing_pass(const Ctx& ctx) {
  auto kinds = handled_kinds();
  if (kinds.empty()) co_return std::expected<void, ApiError>();
  const TimeMs now = clock_->now();
  // What the claim entered in the in-flight table, so that a claim whose commit fails takes
  // it out again: its timers stay pending, and a stale entry would raise the generation of
  // a timer cancelled and scheduled again.
  auto entered = std::make_shared<std::vector<kstore::DueRow>>();
  auto claiming = kstore::write<std::vector<kstore::DueRow>>(
      *db_,
      [this, now, entered, kinds = std::move(kinds)](
          store::WriteTx& tx) -> std::expected<std::vector<kstore::DueRow>, ApiError> {
        // Takes at most one batch, and only kinds that had a handler when the pass began.
        ORVEL_TRY(auto ready, rows_->due_ready(tx, now, kinds, kClaimBatch));
        for (auto& row : ready) {
          row.claimed = true;
          // The lease bounds how long a claim holds if the pass never completes it; the saturating
          // sum keeps a very late clock from overflowing.
          row.lease_until = base::sat_add(now, kClaimLeaseMs);
          ORVEL_TRY_VOID(rows_->due_put(tx, row));
        }
        // Entered only after each row was written, and still inside the write, so schedule can see
        // the generation before the claim is committed.
        std::lock_guard lock(in_flight_mutex_);
        for (const auto& row : ready) in_flight_[Key{row.kind, row.target}] = row.generation;
        *entered = ready;
        return ready;
      });
  auto claimed = co_await std::move(claiming);
  if (!claimed) {
    forget_in_flight(*entered);
    co_return std::unexpected(std::move(claimed.error()));
  }
  std::expected<void, ApiError> outcome;
  // Timers fire one after another, so a slow handler delays the rest of the batch. Only a store
  // error ends the pass early; a failed handler is re-armed inside fire_one and the next row
  // follows.
  for (const auto& row : *claimed) {
    auto firing = fire_one(ctx, row);
    outcome = co_await std::move(firing);
    forget_in_flight({row});
    if (!outcome) break;
  }
  // Timers left claimed by a pass that ended early are claimed again once their lease passes.
  forget_in_flight(*claimed);
  co_return outcome;
}

// Works in three steps: confirm the claim in one write, run the handler outside a transaction,
// then settle the row in another write. The row is held by reference, so the caller must keep it
// alive until this finishes.
asio::awaitable<std::expected<void, ApiError>> DueHost::fire_one(const Ctx& ctx,
                                                                 const kstore::DueRow& row) {
  auto checking =
      kstore::write<bool>(*db_, [this, &row](store::WriteTx& tx) -> std::expected<bool, ApiError> {
        ORVEL_TRY(auto stored, rows_->due_get(tx, row.kind, row.target));
        return stored && stored->claimed && stored->generation == row.generation;
      });
  auto current = co_await std::move(checking);
  if (!current) co_return std::unexpected(std::move(current.error()));
  if (!*current) co_return std::expected<void, ApiError>();  // cancelled or rescheduled

  bool fired = false;
  // If no handler is found, fired stays false and the timer is re-armed like a failed one.
  if (auto found = handler(row.kind)) {
    auto firing = found->fire(ctx, row.kind, row.target, row.generation);
    try {
      auto result = co_await std::move(firing);
      fired = result.has_value();
    } catch (...) {
      // A handler that throws, whatever it throws, failed like one that returned an error;
      // anything let through would end the one timer loop.
      fired = false;
    }
  }
  if (!fired) log::warn(kDueLog, "due handler failed; re-armed", {{"generation", row.generation}});

  // The clock is read again, so the retry delay counts from the end of the handler and not from
  // the claim.
  const TimeMs retry_at = base::sat_add(clock_->now(), kRearmMs);
  auto completing = kstore::write<void>(
      *db_, [this, &row, fired, retry_at](store::WriteTx& tx) -> std::expected<void, ApiError> {
        ORVEL_TRY(auto stored, rows_->due_get(tx, row.kind, row.target));
        // The handler may itself have rescheduled or cancelled this timer. A newer generation or a
        // missing row is then left as it is.
        if (!stored || stored->generation != row.generation) return {};
        if (fired) return rows_->due_delete(tx, row.kind, row.target);
        // The generation is kept on a retry, so a handler can be given the same number more than
        // once.
        stored->due_at = retry_at;
        stored->claimed = false;
        stored->lease_until.reset();
        return rows_->due_put(tx, std::move(*stored));
      });
  auto completed = co_await std::move(completing);
  co_return completed;
}

}  // namespace orvel::kernel
