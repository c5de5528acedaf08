/*
 * Keeps a table of background sync loops keyed by account, so that a loop can be started, woken
 * early or stopped. Each slot holds a stop token, a wake signal and the spawned task, and mu_
 * guards the table; run() receives the same token and signal, so cancelling or notifying through a
 * slot reaches the loop. After a pass, the loop takes its next wait from check_interval when it
 * has caught up and from retry_wait when it failed.
 */
#include "orvel/sync/supervisor.h"

#include <algorithm>
#include <string>
#include <utility>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include "orvel/kernel/errors.h"

namespace orvel::sync::supervisor {
namespace {

using namespace std::chrono_literals;
using engine::CheckMode;
using engine::Visibility;

constexpr std::chrono::nanoseconds kInstant = 10s;
constexpr std::chrono::nanoseconds kInstantHidden = 60s;
constexpr std::chrono::nanoseconds kOneMinute = 60s;
constexpr std::chrono::nanoseconds kFiveMinutes = 300s;
constexpr std::uint64_t kCustomLeastSeconds = 15;
constexpr std::uint64_t kCustomMostSeconds = 86'400;
constexpr std::chrono::nanoseconds kOfflineWait = 30s;
constexpr std::chrono::milliseconds kRateLeast{2'000};
constexpr std::chrono::milliseconds kRateMost{3'600'000};
constexpr std::chrono::nanoseconds kFirstBackoff = 5s;
constexpr std::chrono::nanoseconds kMostBackoff = 300s;

// Matches the Api alternative alone: get_if gives null for a provider failure, which is why
// retry_wait examines those separately first.
bool is_code(const SyncError& e, ErrorCode code) {
  const auto* api = std::get_if<SyncError::Api>(&e.value);
  return api && api->error.code == code;
}

// The timer lives in the coroutine frame, so it is cancelled with the frame when a stop or a wake
// wins the race against the sleep.
asio::awaitable<void> steady_sleep(std::chrono::nanoseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

std::shared_ptr<const LoopHost> real_time_host(asio::any_io_executor executor) {
  return std::make_shared<const LoopHost>(LoopHost{std::move(executor), steady_sleep});
}

// ---- wake signal --------------------------------------------------------------------------

struct WakeSignal::Channel {
  // A buffer of one keeps a notify made while nobody waits; further ones are dropped until it is
  // consumed, so ten nudges during a pass cause one early wake.
  explicit Channel(const asio::any_io_executor& executor) : channel(executor, 1) {}
  asio::experimental::concurrent_channel<void(asio::error_code, bool)> channel;
};

WakeSignal::WakeSignal(const asio::any_io_executor& executor)
    : channel_(std::make_unique<Channel>(executor)) {}
// Defined here, where Channel is complete, because unique_ptr needs the full type to delete it.
WakeSignal::~WakeSignal() = default;

void WakeSignal::notify() { channel_->channel.try_send(asio::error_code{}, true); }

bool WakeSignal::take() {
  return channel_->channel.try_receive([](asio::error_code, bool) {});
}

asio::awaitable<void> WakeSignal::wait() {
  co_await channel_->channel.async_receive(asio::use_awaitable);
}

// ---- the table of loops -------------------------------------------------------------------

Supervisor::Supervisor() = default;
Supervisor::~Supervisor() = default;

// A second start for an account already in the table does nothing. The check and the insertion
// share one lock, so two concurrent calls cannot both spawn a loop.
void Supervisor::start(std::shared_ptr<SyncEngine> engine, AccountId account) {
  std::lock_guard lock(mu_);
  if (slots_.contains(account)) return;
  const auto& executor = engine->loop_host()->executor;
  kernel::CancelToken stop;
  auto wake = std::make_shared<WakeSignal>(executor);
  auto task = kernel::spawn_task(executor, "sync-loop-" + std::to_string(account.value()),
                                 run(std::move(engine), account, stop, wake));
  slots_.emplace(account, Slot{std::move(stop), std::move(wake), std::move(task)});
}

void Supervisor::nudge(AccountId account) {
  std::lock_guard lock(mu_);
  if (const auto it = slots_.find(account); it != slots_.end()) it->second.wake->notify();
}

void Supervisor::nudge_all() {
  std::lock_guard lock(mu_);
  for (auto& [account, slot] : slots_) slot.wake->notify();
}

std::vector<AccountId> Supervisor::running() const {
  std::lock_guard lock(mu_);
  std::vector<AccountId> out;
  out.reserve(slots_.size());
  for (const auto& [account, slot] : slots_) out.push_back(account);
  return out;
}

asio::awaitable<void> Supervisor::stop(AccountId account) {
  std::optional<Slot> slot;
  {
    // The slot is taken out under the lock but awaited after its release, since a std::mutex must
    // not be held across a suspension.
    std::lock_guard lock(mu_);
    auto node = slots_.extract(account);
    if (!node.empty()) slot.emplace(std::move(node.mapped()));
  }
  if (!slot) co_return;
  slot->stop.cancel();
  co_await slot->task.ended().wait();
}

// ---- intervals ----------------------------------------------------------------------------

std::chrono::nanoseconds check_interval(const engine::SyncSettings& settings,
                                        Visibility visibility) {
  switch (settings.check_mode) {
    case CheckMode::kOneMinute:
      return kOneMinute;
    case CheckMode::kFiveMinutes:
      return kFiveMinutes;
    case CheckMode::kCustom:
      // Out-of-range values are clamped rather than refused: 5 becomes 15 seconds and 100,000
      // becomes 86,400.
      return std::chrono::seconds(
          std::clamp(settings.check_custom_seconds, kCustomLeastSeconds, kCustomMostSeconds));
    case CheckMode::kInstant:
    default:
      return visibility == Visibility::kHidden ? kInstantHidden : kInstant;
  }
}

// An empty result means no wait: run() goes straight back to reading the account state. `backoff`
// belongs to the caller and changes only on the last path, giving 5, 10, 20, 40, 80, 160 and then
// 300 seconds until run() zeroes it after a success.
std::optional<std::chrono::nanoseconds> retry_wait(const SyncError& failure,
                                                   std::chrono::nanoseconds& backoff) {
  if (const auto* p = std::get_if<SyncError::Provider>(&failure.value)) {
    if (p->error.is<PError::ReauthRequired>()) return std::nullopt;
    if (p->error.is<PError::Offline>()) return kOfflineWait;
    if (const auto* limited = std::get_if<PError::RateLimited>(&p->error.value)) {
      // The cap is applied while the value is still unsigned, so a huge hint cannot turn negative.
      // A hint of 500 ms waits 2,000 ms.
      const std::chrono::milliseconds hint(
          std::min<std::uint64_t>(limited->retry_after_ms, kRateMost.count()));
      return hint < kRateLeast ? kRateLeast : hint;
    }
  }
  if (is_code(failure, ErrorCode::kAuthReauthRequired)) return std::nullopt;
  if (is_code(failure, ErrorCode::kOffline)) return kOfflineWait;
  backoff = backoff == std::chrono::nanoseconds::zero() ? kFirstBackoff
                                                        : std::min(backoff * 2, kMostBackoff);
  return backoff;
}

}  // namespace orvel::sync::supervisor
