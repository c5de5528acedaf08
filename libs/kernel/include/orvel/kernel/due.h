// Due timers: persistent one-shot timers by (kind, target), scheduled inside the caller's
// own write transaction, each scheduling numbered by a generation. One loop claims due
// timers in batches of 64 (a claim lasts 5 minutes), fires the handler registered for each
// kind, deletes the timer when the handler succeeds and re-arms it one minute later when
// it fails. A claim that lapsed (its process stopped) is claimed and fired again.
//
//   host->register_handler(DueKind::kSnoozeEnd, handler);
//   auto generation = host->schedule(tx, DueKind::kSnoozeEnd, "conv:9", when);
//   auto loop = host->spawn(executor, ctx, shutdown);
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "orvel/kernel/cancel.h"
#include "orvel/kernel/context.h"
#include "orvel/kernel/kstore.h"
#include "orvel/kernel/task.h"

namespace orvel::kernel {

class WakeSignal;

// Does one timer's work; any error means the firing failed and the timer is re-armed.
class DueHandler {
 public:
  virtual ~DueHandler() = default;
  virtual asio::awaitable<std::expected<void, ApiError>> fire(Ctx ctx, DueKind kind,
                                                              std::string target,
                                                              std::int64_t generation) = 0;
};

class DueScheduler {
 public:
  virtual ~DueScheduler() = default;
  // Stores the timer pending at `due_at` (replacing one of the same kind and target) and
  // returns its new generation.
  [[nodiscard]] virtual std::expected<std::int64_t, ApiError> schedule(store::WriteTx& tx,
                                                                       DueKind kind,
                                                                       std::string_view target,
                                                                       TimeMs due_at) = 0;
  [[nodiscard]] virtual std::expected<void, ApiError> cancel(store::WriteTx& tx, DueKind kind,
                                                             std::string_view target) = 0;
  // Inserts or replaces the kind's handler and wakes the loop.
  virtual void register_handler(DueKind kind, std::shared_ptr<DueHandler> handler) = 0;
  // Makes the loop start a cycle at once.
  virtual void wake() = 0;
};

class DueHost final : public DueScheduler, public std::enable_shared_from_this<DueHost> {
 public:
  static constexpr std::size_t kClaimBatch = 64;
  static constexpr TimeMs kClaimLeaseMs = 300'000;
  static constexpr TimeMs kRearmMs = 60'000;
  static constexpr TimeMs kLongestSleepMs = 60'000;

  DueHost(std::shared_ptr<KernelRows> rows, std::shared_ptr<KernelDb> db,
          std::shared_ptr<const Clock> clock);
  ~DueHost() override;

  std::expected<std::int64_t, ApiError> schedule(store::WriteTx& tx, DueKind kind,
                                                 std::string_view target, TimeMs due_at) override;
  std::expected<void, ApiError> cancel(store::WriteTx& tx, DueKind kind,
                                       std::string_view target) override;
  void register_handler(DueKind kind, std::shared_ptr<DueHandler> handler) override;
  void wake() override;

  std::shared_ptr<DueHandler> handler(DueKind kind) const;
  // The registered kinds in enumeration order.
  std::vector<DueKind> handled_kinds() const;

  // Starts the timer loop; it ends when `shutdown` is cancelled.
  TaskHandle spawn(const asio::any_io_executor& executor, Ctx ctx, CancelToken shutdown);

 private:
  using Key = std::pair<DueKind, std::string>;

  asio::awaitable<void> loop(Ctx ctx, CancelToken shutdown);
  asio::awaitable<std::expected<void, ApiError>> firing_pass(const Ctx& ctx);
  asio::awaitable<std::expected<void, ApiError>> fire_one(const Ctx& ctx,
                                                          const kstore::DueRow& row);
  asio::awaitable<std::chrono::milliseconds> sleep_length();
  void forget_in_flight(const std::vector<kstore::DueRow>& rows);

  std::shared_ptr<KernelRows> rows_;
  std::shared_ptr<KernelDb> db_;
  std::shared_ptr<const Clock> clock_;
  std::unique_ptr<WakeSignal> wake_;
  std::mutex in_flight_mutex_;
  std::map<Key, std::int64_t> in_flight_;
  mutable std::shared_mutex handlers_mutex_;
  std::map<DueKind, std::shared_ptr<DueHandler>> handlers_;
};

}  // namespace orvel::kernel
