// The provider quota scheduler of one account: callers state a priority and the quota
// cost of their request as part costs, wait for a permit, send while holding it and drop
// it when done. Units are spread over time by two token buckets (the full rate, and 70 %
// of it for background work), waiting requests are served strictly by priority and then
// by arrival, the permits in flight are limited, and the scheduler can be frozen for a
// provider's retry-after.
//
//   auto quota = QuotaScheduler::spawn(io.get_executor(), {.unit_interval = 12ms});
//   auto acquiring = quota.acquire(Priority::kInteractive, {5});
//   auto permit = co_await std::move(acquiring);   // temporaries stay out of co_await
//   if (!permit) ...;           // QuotaError::kInvalidCost, kClosed or kCancelled
//   quota.freeze_for(30s);      // nothing is granted for 30 seconds
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <vector>

#include "orvel/kernel/provider_enums.h"

namespace orvel::net {

using kernel::provider::Priority;

enum class QuotaError : std::uint8_t {
  kInvalidCost,  // empty, a part of 0 or above the priority's burst; nothing waited
  kClosed,       // the scheduler went away before granting
  kCancelled,    // the awaiting operation was cancelled first; what it held is given back
};

struct QuotaSettings {
  std::chrono::nanoseconds unit_interval{12'000'000};
  std::uint64_t max_in_flight = 8;
  std::uint32_t burst = 250;
  std::uint32_t background_percent = 70;
};

// A monotonic time source; the steady clock unless a test supplies its own.
using QuotaClock = std::function<std::chrono::nanoseconds()>;

namespace quota {
struct Shared;
}

// Holding a permit counts as one request in flight; dropping it frees the slot.
class QuotaPermit {
 public:
  QuotaPermit() = default;
  explicit QuotaPermit(std::weak_ptr<quota::Shared> shared) : shared_(std::move(shared)) {}
  QuotaPermit(QuotaPermit&& other) noexcept = default;
  QuotaPermit& operator=(QuotaPermit&& other) noexcept;
  QuotaPermit(const QuotaPermit&) = delete;
  QuotaPermit& operator=(const QuotaPermit&) = delete;
  ~QuotaPermit();

 private:
  void release();
  std::weak_ptr<quota::Shared> shared_;
};

class QuotaScheduler {
 public:
  // Creates the state with empty buckets and starts the background task on `executor`.
  static QuotaScheduler spawn(const asio::any_io_executor& executor, QuotaSettings settings,
                              QuotaClock clock = {});

  // Waits for a permit for a request of these part costs. Cancelling the awaiting
  // operation (asio's per-operation cancellation, any type) ends the wait at once with
  // kCancelled and gives back what was already reserved for it; so does awaiting it from
  // a coroutine that was cancelled before. A permit already on its way is kept.
  asio::awaitable<std::expected<QuotaPermit, QuotaError>> acquire(
      Priority priority, std::vector<std::uint32_t> costs) const;

  // No permit is granted until `duration` from now; a later freeze already set is kept.
  void freeze_for(std::chrono::nanoseconds duration) const;

  // Runs a pass of the background task soon (a test whose clock moved calls it).
  void wake() const;

 private:
  explicit QuotaScheduler(std::shared_ptr<quota::Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<quota::Shared> shared_;
};

namespace quota {

// One token bucket of the generic cell rate algorithm, in nanoseconds since the start.
struct Bucket {
  std::uint64_t tat = 0;
  std::uint64_t t = 1;
  std::uint64_t tau = 1;
};

// Gives `total` nanoseconds back to the bucket without moving its time before `now`
// (unless it already was).
void reclaim(Bucket& bucket, std::uint64_t total, std::uint64_t now);

}  // namespace quota

}  // namespace orvel::net
