/*
 * Keeps one sync loop task per account and decides how long a loop waits between passes. Starting
 * an account spawns run() and files its stop token, wake-up signal and task handle in a slot;
 * nudges ring the signal, and a stop takes the slot out, cancels the token and awaits the task.
 * The slots and the list of tasks still ending share one mutex, which is never held across a
 * co_await. After a pass, the loop takes its wait from check_interval when it caught up and from
 * retry_wait when it failed.
 */
#include "orvel/sync/supervisor.h"

#include <algorithm>
#include <string>
#include <utility>

#include <asio.hpp>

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
// A custom interval is held between 15 seconds and one day, so a stored 0 cannot make the loop
// spin.
constexpr std::uint64_t kCustomLeastSeconds = 15;
constexpr std::uint64_t kCustomMostSeconds = 86'400;
constexpr std::chrono::nanoseconds kOfflineWait = 30s;
constexpr std::chrono::milliseconds kRateLeast{2'000};
constexpr std::chrono::milliseconds kRateMost{3'600'000};
constexpr std::chrono::nanoseconds kFirstBackoff = 5s;
constexpr std::chrono::nanoseconds kMostBackoff = 300s;

// False for a failure of another kind, such as a provider error, because get_if then yields null.
bool is_code(const SyncError& e, ErrorCode code) {
  const auto* api = std::get_if<SyncError::Api>(&e.value);
  return api && api->error.code == code;
}

}  // namespace

std::shared_ptr<const LoopHost> real_time_host(asio::any_io_executor executor) {
  auto start = [](const asio::any_io_executor& on, std::chrono::nanoseconds after,
                  std::function<void()> fired) -> LoopHost::Cancel {
    // The handler holds the timer it waits on, which keeps it alive until it fires or is
    // cancelled, even if the returned cancel function is dropped.
    auto timer = std::make_shared<asio::steady_timer>(on, after);
    timer->async_wait([timer, fired = std::move(fired)](asio::error_code ec) {
      // A cancelled wait completes with an error code and stays silent. A cancel that comes after
      // expiry can be too late, since the handler may already be queued, so `fired` must tolerate
      // a late call.
      if (!ec) fired();
    });
    // Runs on the loop's own executor, where the timer was started.
    return [timer] { timer->cancel(); };
  };
  return std::make_shared<const LoopHost>(LoopHost{std::move(executor), start});
}

// ---- the table of loops -------------------------------------------------------------------

Supervisor::Supervisor() = default;
Supervisor::~Supervisor() = default;

void Supervisor::start(const asio::any_io_executor& executor, std::shared_ptr<SyncEngine> engine,
                       AccountId account) {
  std::lock_guard lock(mu_);
  // A slot outlives its task, so a loop that ended by itself blocks a new start until stop() has
  // removed it.
  if (slots_.contains(account)) return;
  kernel::CancelToken stop;
  auto wake = std::make_shared<WakeSignal>();
  // The ticket is taken here, not when the task first runs, so a wake-up sent in between
  // is kept for the loop's first wait.
  auto ticket = wake->subscribe(executor);
  auto task = kernel::spawn_task(executor, "sync-loop-" + std::to_string(account.value()),
                                 run(std::move(engine), account, stop, wake, std::move(ticket)));
  slots_.emplace(account, Slot{std::move(stop), std::move(wake), std::move(task)});
}

void Supervisor::nudge(AccountId account) {
  std::lock_guard lock(mu_);
  if (const auto it = slots_.find(account); it != slots_.end()) it->second.wake->notify_all();
}

void Supervisor::nudge_all() {
  std::lock_guard lock(mu_);
  for (auto& [account, slot] : slots_) slot.wake->notify_all();
}

std::vector<AccountId> Supervisor::running() const {
  std::lock_guard lock(mu_);
  std::vector<AccountId> out;
  out.reserve(slots_.size());
  for (const auto& [account, slot] : slots_) out.push_back(account);
  return out;
}

// False for an unknown account as well as for a loop that still runs.
bool Supervisor::ended(AccountId account) const {
  std::lock_guard lock(mu_);
  const auto it = slots_.find(account);
  return it != slots_.end() && it->second.task.finished();
}

asio::awaitable<void> Supervisor::stop(AccountId account) {
  std::optional<Slot> slot;
  {
    std::lock_guard lock(mu_);
    // Taking the slot out under the lock gives it to exactly one caller; a second stop of the same
    // account finds nothing and returns without waiting. The handle goes into `stopping_` under
    // the same lock, so stop_all() can still find the task.
    auto node = slots_.extract(account);
    if (!node.empty()) slot.emplace(std::move(node.mapped()));
    std::erase_if(stopping_, [](const kernel::TaskHandle& task) { return task.finished(); });
    if (slot) stopping_.push_back(slot->task);
  }
  if (!slot) co_return;
  slot->stop.cancel();
  auto ending = slot->task.ended().wait();
  co_await std::move(ending);
}

asio::awaitable<void> Supervisor::stop_all() {
  for (const AccountId account : running()) {
    auto stopping = stop(account);
    co_await std::move(stopping);
  }
  // Covers tasks whose stop another caller began and which are no longer among the slots. The
  // handles are copied because stop() may change the list while this coroutine is suspended.
  std::vector<kernel::TaskHandle> left;
  {
    std::lock_guard lock(mu_);
    std::erase_if(stopping_, [](const kernel::TaskHandle& task) { return task.finished(); });
    left = stopping_;
  }
  for (const auto& task : left) {
    auto ending = task.ended().wait();
    co_await std::move(ending);
  }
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
      return std::chrono::seconds(
          std::clamp(settings.check_custom_seconds, kCustomLeastSeconds, kCustomMostSeconds));
    case CheckMode::kInstant:
    // A mode outside the known ones is treated as instant.
    default:
      return visibility == Visibility::kHidden ? kInstantHidden : kInstant;
  }
}

// None means that no timed retry makes sense until the user signs in again. `backoff` is the
// caller's state between failures: only the last branch changes it, so an offline or rate-limited
// failure leaves the doubling where it was.
std::optional<std::chrono::nanoseconds> retry_wait(const SyncError& failure,
                                                   std::chrono::nanoseconds& backoff) {
  if (const auto* p = std::get_if<SyncError::Provider>(&failure.value)) {
    if (p->error.is<PError::ReauthRequired>()) return std::nullopt;
    if (p->error.is<PError::Offline>()) return kOfflineWait;
    if (const auto* limited = std::get_if<PError::RateLimited>(&p->error.value)) {
      // The cap is applied while the hint is still unsigned, so a huge value cannot turn negative
      // in the signed duration. A hint of 500 ms becomes 2 s, and one of two hours becomes one
      // hour.
      const std::chrono::milliseconds hint(
          std::min<std::uint64_t>(limited->retry_after_ms, kRateMost.count()));
      return hint < kRateLeast ? kRateLeast : hint;
    }
  }
  if (is_code(failure, ErrorCode::kAuthReauthRequired)) return std::nullopt;
  if (is_code(failure, ErrorCode::kOffline)) return kOfflineWait;
  // Zero marks the first failure since a success. Repeated failures wait 5, 10, 20, 40, 80, 160
  // and then 300 seconds, where it stays.
  backoff = backoff == std::chrono::nanoseconds::zero() ? kFirstBackoff
                                                        : std::min(backoff * 2, kMostBackoff);
  return backoff;
}

}  // namespace orvel::sync::supervisor
