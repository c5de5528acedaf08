/*
 * Sets aside the estimated cost of an LLM call against daily limits and settles it at the real
 * cost afterwards. budget::reserve derives the scopes, asks the store to hold the amount in them
 * and returns a ReservationGuard. The guard owes the store one settlement: through settle(), or
 * from its destructor, which charges the full amount. The day helpers turn a moment into the local
 * date and its last millisecond, and estimate_with prices a request before it is sent.
 */
#include "orvel/llm/budget.h"

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include <algorithm>
#include <limits>

#include "orvel/base/civil.h"
#include "orvel/base/log.h"
#include "orvel/base/saturating.h"

namespace orvel::llm {
namespace {

constexpr std::string_view kBudgetLogTarget = "orvel_llm::budget";
// Any limit from the signed 64-bit maximum upwards means no limit.
constexpr std::uint64_t kUnlimited = std::numeric_limits<std::int64_t>::max();
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

using base::sat_add;

// A day either side of the UTC moments of years -9999..9999 covers every zone offset and
// keeps the day count well inside the calendar's range; the year of the local date decides.
constexpr kernel::TimeMs kMinMoment = -377'705'116'800'000 - 86'400'000;
constexpr kernel::TimeMs kMaxMoment = 253'402'300'799'999 + 86'400'000;
constexpr date::year kFirstYear{-9999};
constexpr date::year kLastYear{9999};

bool in_range(date::local_days day) {
  const date::year year = date::year_month_day(day).year();
  return year >= kFirstYear && year <= kLastYear;
}

const date::time_zone* zone_or_utc(const date::time_zone* zone) {
  return zone != nullptr ? zone : date::locate_zone("UTC");
}

date::local_days local_date(kernel::TimeMs at, const date::time_zone* zone) {
  const date::sys_time<std::chrono::milliseconds> moment{std::chrono::milliseconds(at)};
  return date::floor<date::days>(zone_or_utc(zone)->to_local(moment));
}

// Takes everything by value because it runs detached, after the guard is gone. The reserved amount
// is passed twice: once as the hold to release, once as the charge. Nobody awaits the result, so a
// failure can only be logged.
asio::awaitable<void> settle_abandoned(std::shared_ptr<LlmStore> store, std::string day,
                                       ScopeList scopes, std::uint64_t reserved) {
  auto settling = store->settle(std::move(day), std::move(scopes), reserved, reserved);
  if (!co_await std::move(settling)) {
    log::warn(kBudgetLogTarget, "llm budget settle after abort failed", {});
  }
}

}  // namespace

// Names the counters a call draws on: the global one, plus the account's own when there is an
// account. For account 7 and a compose call these are "global/compose" and "account:7/compose",
// each with its lane's share of the limit. An account without a configured limit still gets a
// scope, an unlimited one.
ScopeList Budget::scopes(std::optional<AccountId> account, bool compose) const {
  const std::string lane = compose ? "compose" : "classify";
  auto part = [&](std::uint64_t limit) {
    const auto [classify, composing] = budget::split(limit, compose_share_permille);
    return compose ? composing : classify;
  };
  ScopeList out;
  out.emplace_back("global/" + lane, part(daily_micro_usd));
  if (account) {
    const auto own = account_daily_micro_usd.find(*account);
    const std::uint64_t limit = own == account_daily_micro_usd.end() ? kUnlimited : own->second;
    out.emplace_back(fmt::format("account:{}/{}", account->value(), lane), part(limit));
  }
  return out;
}

namespace budget {

std::pair<std::uint64_t, std::uint64_t> split(std::uint64_t limit, std::uint32_t share_permille) {
  if (limit >= kUnlimited) return {kUnlimited, kUnlimited};
  // floor(limit × share / 1000) without the product overflowing.
  const std::uint64_t share = std::min<std::uint32_t>(share_permille, 1000);
  // A limit of 2,500 at 300 permille gives 2 * 300 + 500 * 300 / 1000 = 750 for compose and 1,750
  // for classify. The rounding remainder falls to classify, so the two always add up to the limit.
  const std::uint64_t compose = limit / 1000 * share + limit % 1000 * share / 1000;
  return {limit - compose, compose};
}

std::string local_day(kernel::TimeMs at, const date::time_zone* zone) {
  // Checked before the conversion, which needs a moment inside the calendar's range. Moments
  // outside it all share one fixed day.
  if (at < kMinMoment || at > kMaxMoment) return "1970-01-01";
  const date::local_days day = local_date(at, zone);
  if (!in_range(day)) return "1970-01-01";
  const date::year_month_day ymd{day};
  return base::iso_date_text(static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                             static_cast<unsigned>(ymd.day()));
}

kernel::TimeMs end_of_local_day(kernel::TimeMs at, const date::time_zone* zone) {
  if (at < kMinMoment || at > kMaxMoment) return at;
  const date::local_days day = local_date(at, zone);
  if (!in_range(day)) return at;
  const auto next = day + date::days(1);
  if (!in_range(next)) return at - 1;
  // Midnight that a clock change skips or repeats takes the offset in force before it, also
  // when the skipped span starts before midnight (the moment of the change would be earlier).
  const date::local_info info = zone_or_utc(zone)->get_info(next);
  // Local time minus the offset is UTC: at two hours ahead, the next midnight is 22:00 UTC. One
  // millisecond less is the last moment of the day.
  const auto midnight =
      date::sys_time<std::chrono::milliseconds>(next.time_since_epoch()) - info.first.offset;
  return midnight.time_since_epoch().count() - 1;
}

// A store failure and a refused amount are different errors: "budget store" unavailable against
// budget exceeded. The guard gets the same day, scopes and amount that were reserved, so the
// settlement hits the same counters, and the current executor for use in its destructor.
asio::awaitable<std::expected<ReservationGuard, LlmError>> reserve(
    std::shared_ptr<LlmStore> store, const Budget& budget, std::string day,
    std::optional<AccountId> account, bool compose, std::uint64_t amount, bool interactive) {
  ScopeList scopes = budget.scopes(account, compose);
  auto reserving = store->reserve(day, scopes, amount, interactive);
  auto granted = co_await std::move(reserving);
  if (!granted) co_return std::unexpected(LlmError::unavailable("budget store"));
  if (!*granted) co_return std::unexpected(LlmError::budget_exceeded());
  auto executor = co_await asio::this_coro::executor;
  co_return ReservationGuard(std::move(store), std::move(day), std::move(scopes), amount,
                             std::move(executor));
}

asio::awaitable<StoreResult<std::uint64_t>> clear_stale(std::shared_ptr<LlmStore> store) {
  auto clearing = store->clear_reservations();
  co_return co_await std::move(clearing);
}

}  // namespace budget

ReservationGuard::ReservationGuard(std::shared_ptr<LlmStore> store, std::string day,
                                   ScopeList scopes, std::uint64_t reserved,
                                   asio::any_io_executor executor)
    : store_(std::move(store)),
      day_(std::move(day)),
      scopes_(std::move(scopes)),
      reserved_(reserved),
      executor_(std::move(executor)) {}

// The source is disarmed, so only one of the two guards ever settles.
ReservationGuard::ReservationGuard(ReservationGuard&& other) noexcept
    : store_(std::move(other.store_)),
      day_(std::move(other.day_)),
      scopes_(std::move(other.scopes_)),
      reserved_(other.reserved_),
      executor_(std::move(other.executor_)),
      armed_(std::exchange(other.armed_, false)) {}

ReservationGuard::~ReservationGuard() {
  if (!armed_ || !store_ || !executor_) return;
  // The caller went away between reservation and settlement: the whole estimate counts as
  // spent. Without a live executor the reservation stays until the next start clears it.
  try {
    // A destructor cannot await, so the settlement is spawned on the saved executor. An exception
    // leaving a destructor would end the process, hence the catch.
    asio::co_spawn(
        executor_,
        settle_abandoned(std::move(store_), std::move(day_), std::move(scopes_), reserved_),
        asio::detached);
  } catch (...) {
    log::warn(kBudgetLogTarget, "llm budget settle after abort failed", {});
  }
}

asio::awaitable<StoreResult<void>> ReservationGuard::settle(std::uint64_t charged) {
  // Disarmed before the store is asked, so a settlement that fails or is cancelled midway is not
  // followed by a second one from the destructor. This line runs only once the result is awaited;
  // until then the guard stays armed.
  armed_ = false;
  auto settling = store_->settle(day_, scopes_, reserved_, charged);
  co_return co_await std::move(settling);
}

// Estimates tokens from sizes alone: four bytes of text per token, rounded up. A 1,000-byte system
// prompt and a 200-byte instruction make 1,565 bytes with the fixed 365, so 392 tokens.
LlmEstimate estimate_with(const ModelEntry* model, const LlmRequest& request) {
  std::uint64_t bytes = request.system.size() + request.instruction.size() + 365;
  for (const auto& block : request.trusted)
    bytes = sat_add(bytes, block.text.size() + block.label.size());
  for (const auto& part : request.untrusted) {
    // A part counts for at most 96,000 bytes of text, plus 64.
    bytes = sat_add(bytes, std::min<std::uint64_t>(part.text.size(), 96'000) + 64);
  }
  LlmEstimate out;
  out.input_tokens = bytes / 4 + (bytes % 4 != 0 ? 1 : 0);
  for (const auto& document : request.documents) {
    // Documents count one token per 60 bytes, so 600,000 bytes add 10,000.
    out.input_tokens = sat_add(out.input_tokens, document.bytes.size() / 60);
  }
  out.output_tokens = request.max_output;
  if (model != nullptr) out.output_tokens = std::min(out.output_tokens, model->max_output_tokens);
  // Without a known model or its prices the token counts are still returned, but `priced` is not
  // set, so the cost must not be read as a real zero.
  if (model == nullptr || !model->prices) return out;
  out.cost_micro_usd =
      price(*model, LlmUsage{.input_tokens = out.input_tokens, .output_tokens = out.output_tokens});
  out.priced = true;
  return out;
}

// A deadline already passed gives zero, never a negative time.
std::chrono::nanoseconds remaining(std::chrono::steady_clock::time_point deadline) {
  const auto left = deadline - std::chrono::steady_clock::now();
  return left > std::chrono::nanoseconds::zero()
             ? std::chrono::duration_cast<std::chrono::nanoseconds>(left)
             : std::chrono::nanoseconds::zero();
}

}  // namespace orvel::llm
