// ProgressTracker: the last known state of every job that reports progress on the bus, so
// that a missed event never leaves a stale progress bar. Finished jobs are forgotten ten
// minutes after their last event.
//
//   auto tracker = std::make_shared<ProgressTracker>(clock);
//   auto task = tracker->spawn(executor, bus, token);
//   auto list = tracker->jobs([&](AccountId a) { return caller.may_touch(a); });
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "orvel/kernel/cancel.h"
#include "orvel/kernel/clock.h"
#include "orvel/kernel/event.h"
#include "orvel/kernel/event_bus.h"
#include "orvel/runtime/task.h"

namespace orvel::runtime {

enum class ProgressState : std::uint8_t { kQueued, kRunning, kDone, kFailed, kCancelled };

struct ProgressRecord {
  std::string job_key;
  kernel::ProgressKind kind = kernel::ProgressKind::kSync;
  std::optional<std::int64_t> account_id;
  ProgressState state = ProgressState::kRunning;
  std::string phase;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::optional<std::string> error;  // the code of a failed job's error
  kernel::TimeMs updated_at = 0;
  bool operator==(const ProgressRecord&) const = default;
};

class ProgressTracker : public std::enable_shared_from_this<ProgressTracker> {
 public:
  static constexpr kernel::TimeMs kForgetDoneAfterMs = 600'000;

  explicit ProgressTracker(std::shared_ptr<const kernel::Clock> clock) : clock_(std::move(clock)) {}

  void record(const kernel::ProgressEvent& event);
  // Records in job-key order: those without an account, and those whose account passes.
  std::vector<ProgressRecord> jobs(const std::function<bool(std::int64_t)>& account_filter);
  // Subscribes now, then records every progress event until `shutdown` or the bus closes.
  TaskHandle spawn(const asio::any_io_executor& executor, const kernel::EventBus& bus,
                   kernel::CancelToken shutdown);

 private:
  std::shared_ptr<const kernel::Clock> clock_;
  std::mutex mutex_;
  std::map<std::string, ProgressRecord, std::less<>> jobs_;
};

}  // namespace orvel::runtime
