/*
 * Starts, wakes and stops the per-account services as a group. The set of started accounts is
 * guarded by a mutex that is released before any service is called. Shutdown cancels the token
 * first, which turns later starts away, then stops each known account on each service, and after
 * that runs each service's stop_all, all against one deadline.
 */
#include "orvel/runtime/supervisor.h"

#include "log_targets.h"
#include "orvel/base/log.h"
#include "orvel/runtime/task.h"

namespace orvel::runtime {
namespace {

// A stop that is already done when first run counts as on time even after the deadline:
// it gets this long to be scheduled on the executor.
constexpr std::chrono::milliseconds kFirstRun{10};

// With 200 ms left this gives 200; with 3 ms left, or a deadline already past, it gives 10. Many
// late stops can therefore stretch a shutdown a little beyond its timeout.
std::chrono::milliseconds left_until(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return std::max(left, kFirstRun);
}

}  // namespace

Supervisor::Supervisor(std::vector<std::shared_ptr<AccountService>> services,
                       std::vector<std::function<void()>> wake_hooks,
                       asio::any_io_executor executor)
    : services_(std::move(services)),
      wake_hooks_(std::move(wake_hooks)),
      executor_(std::move(executor)) {}

void Supervisor::start_account(std::int64_t account) {
  if (token_.cancelled()) return;
  {
    std::lock_guard lock(mutex_);
    started_.insert(account);
  }
  for (const auto& service : services_) service->start(account);
}

void Supervisor::wake() {
  for (const auto& service : services_) service->wake();
  for (const auto& hook : wake_hooks_) hook();
}

std::set<std::int64_t> Supervisor::started() const {
  std::lock_guard lock(mutex_);
  return started_;
}

ShutdownReport Supervisor::shutdown(std::chrono::milliseconds timeout) {
  token_.cancel();
  ShutdownReport report;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::set<std::int64_t> accounts;
  {
    std::lock_guard lock(mutex_);
    // Taken and emptied in one step under the lock, so the stops below work on a private copy.
    accounts = std::exchange(started_, {});
  }

  // Every account stop at once; an unfinished one is abandoned at the deadline.
  std::vector<TaskHandle> stops;
  for (const auto& service : services_) {
    for (std::int64_t account : accounts) {
      stops.push_back(
          spawn_task(executor_, std::string(service->name()) + "-stop", service->stop(account)));
    }
  }
  bool all_stopped = true;
  // The wait stands left of && on purpose: the other way round, the first late stop would skip the
  // waits for the rest.
  for (const auto& stop : stops) all_stopped = stop.wait_for(left_until(deadline)) && all_stopped;
  if (!all_stopped)
    log::warn(log_target::kSupervisor, "accounts did not stop before the shutdown deadline");

  for (const auto& service : services_) {
    auto stop =
        spawn_task(executor_, std::string(service->name()) + "-stop-all", service->stop_all());
    if (!stop.wait_for(left_until(deadline))) {
      log::warn(log_target::kSupervisor, "service did not stop before the shutdown deadline",
                {{"service", service->name()}});
      // Only a late stop_all puts a service in the report; late account stops are just logged.
      report.timed_out.emplace_back(service->name());
    }
  }
  {
    std::lock_guard lock(mutex_);
    started_.clear();
  }
  return report;
}

asio::awaitable<void> SupervisorStopper::stop(std::int64_t account) {
  {
    std::lock_guard lock(supervisor_->mutex_);
    // Forgotten before the stops run, so a shutdown that begins meanwhile does not count this
    // account among those to stop.
    supervisor_->started_.erase(account);
  }
  for (const auto& service : supervisor_->services_) co_await service->stop(account);
}

}  // namespace orvel::runtime
