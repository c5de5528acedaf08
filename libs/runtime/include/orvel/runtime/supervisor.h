// Supervisor: starts and stops the per-account background services, remembers which
// accounts it started, owns the shutdown token that every background task of the runtime
// watches, and stops everything within one deadline.
//
//   Supervisor sup({sync}, {wake_timers}, executor);
//   sup.start_account(7);
//   auto report = sup.shutdown(5s);    // report.timed_out names services that hung
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "orvel/kernel/cancel.h"
#include "orvel/runtime/erase.h"

namespace orvel::runtime {

// One per-account background service (today: synchronisation).
class AccountService {
 public:
  virtual ~AccountService() = default;
  // The service's name in logs ("sync").
  virtual std::string_view name() const = 0;
  // Starts the account's work and returns at once.
  virtual void start(std::int64_t account) = 0;
  // Finishes when the account's work has stopped.
  virtual asio::awaitable<void> stop(std::int64_t account) = 0;
  // Nudges the service (after the machine wakes).
  virtual void wake() = 0;
  // Stops the service as a whole.
  virtual asio::awaitable<void> stop_all() = 0;
};

struct ShutdownReport {
  std::vector<std::string> timed_out;  // services whose stop_all missed the deadline
  bool checkpointed = false;           // the final database checkpoint ran unblocked
  bool operator==(const ShutdownReport&) const = default;
};

class Supervisor {
 public:
  Supervisor(std::vector<std::shared_ptr<AccountService>> services,
             std::vector<std::function<void()>> wake_hooks, asio::any_io_executor executor);

  // Ignored once shutdown has begun.
  void start_account(std::int64_t account);
  // Calls every service's wake, then every wake hook.
  void wake();

  // Cancels the token, stops the started accounts concurrently and then each service in
  // order, all within `timeout`; what misses the deadline is abandoned and reported.
  // Blocks the calling thread: call it from outside the runtime's executor.
  ShutdownReport shutdown(std::chrono::milliseconds timeout);

  // Clones are the shutdown token of every background task.
  const kernel::CancelToken& token() const { return token_; }
  const std::vector<std::shared_ptr<AccountService>>& services() const { return services_; }
  std::set<std::int64_t> started() const;

 private:
  friend class SupervisorStopper;

  std::vector<std::shared_ptr<AccountService>> services_;
  std::vector<std::function<void()>> wake_hooks_;
  asio::any_io_executor executor_;
  kernel::CancelToken token_;
  mutable std::mutex mutex_;
  std::set<std::int64_t> started_;
};

// Stops one account through the supervisor (for account erasure); no deadline.
class SupervisorStopper final : public AccountStopper {
 public:
  explicit SupervisorStopper(std::shared_ptr<Supervisor> supervisor)
      : supervisor_(std::move(supervisor)) {}
  asio::awaitable<void> stop(std::int64_t account) override;

 private:
  std::shared_ptr<Supervisor> supervisor_;
};

}  // namespace orvel::runtime
