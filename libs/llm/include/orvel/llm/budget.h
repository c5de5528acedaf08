// The daily budget: the local day that keys the budget rows, the reservation a call takes
// before the provider is asked and settles when it ends, and the estimate it reserves.
// Reservations are persisted in the store and checked in one write transaction, so
// concurrent calls cannot overspend a scope; a reservation whose call was dropped is
// settled in full by a background task, and any left at exit are cleared at the next start.
//
//   auto guard = co_await budget::reserve(store, config.budget, day, account, compose,
//                                         estimate.cost_micro_usd, interactive);
//   co_await guard->settle(charged);   // or dropped: charged the whole reservation
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "orvel/kernel/clock.h"
#include "orvel/llm/catalog.h"
#include "orvel/llm/config.h"
#include "orvel/llm/ledger.h"

namespace orvel::llm {

// A granted reservation, armed until settled. Dropping it armed hands the settlement at the
// reserved amount to a task on the executor it was taken on. That task is the executor's
// outstanding work until its store write has answered: the executor's owner drains it
// (runs it out, or joins the pool) before destroying it. A thread_pool destroyed without
// join() stops first, and the write's answer would reach a strand that is gone.
class ReservationGuard {
 public:
  ReservationGuard(std::shared_ptr<LlmStore> store, std::string day, ScopeList scopes,
                   std::uint64_t reserved, asio::any_io_executor executor);
  ReservationGuard(ReservationGuard&& other) noexcept;
  ReservationGuard& operator=(ReservationGuard&&) = delete;
  ReservationGuard(const ReservationGuard&) = delete;
  ReservationGuard& operator=(const ReservationGuard&) = delete;
  ~ReservationGuard();

  // Moves the reservation into spend at `charged` and disarms the guard.
  asio::awaitable<StoreResult<void>> settle(std::uint64_t charged);

  std::uint64_t reserved() const { return reserved_; }
  const std::string& day() const { return day_; }
  const ScopeList& scopes() const { return scopes_; }
  bool armed() const { return armed_; }

 private:
  std::shared_ptr<LlmStore> store_;
  std::string day_;
  ScopeList scopes_;
  std::uint64_t reserved_ = 0;
  asio::any_io_executor executor_;
  bool armed_ = true;
};

namespace budget {

// The lanes' parts of a daily limit: {classify, compose}. A limit at or above the largest
// signed 64-bit value leaves both lanes unlimited.
std::pair<std::uint64_t, std::uint64_t> split(std::uint64_t limit, std::uint32_t share_permille);

// "YYYY-MM-DD" of the moment in the zone (UTC when null); "1970-01-01" out of range.
std::string local_day(kernel::TimeMs at, const date::time_zone* zone);
// The last millisecond of the moment's local day.
kernel::TimeMs end_of_local_day(kernel::TimeMs at, const date::time_zone* zone);

// Reserves `amount` on the call's scopes. BudgetExceeded when refused, Unavailable("budget
// store") when the store fails.
asio::awaitable<std::expected<ReservationGuard, LlmError>> reserve(
    std::shared_ptr<LlmStore> store, const Budget& budget, std::string day,
    std::optional<AccountId> account, bool compose, std::uint64_t amount, bool interactive);

// Clears every reservation left by a previous run; the number of rows changed.
asio::awaitable<StoreResult<std::uint64_t>> clear_stale(std::shared_ptr<LlmStore> store);

}  // namespace budget

// The tokens and cost a request may use on a model (none: unpriced). Pure.
LlmEstimate estimate_with(const ModelEntry* model, const LlmRequest& request);

// The time left until `deadline`, zero once it has passed.
std::chrono::nanoseconds remaining(std::chrono::steady_clock::time_point deadline);

}  // namespace orvel::llm
