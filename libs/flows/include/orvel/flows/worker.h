// The workflow side of the kernel's job queue, timers and approval gate: the worker that
// executes queued runs ("run:<id>"), the timer handler of daily workflows ("flow:<id>") and
// of to-do reminders ("todo:<id>"), the handler of the user's decisions on workflow
// approvals, and the sweep that ends paused runs whose approval expired.
//
//   ORVEL_TRY_VOID(flows::register_hosts(ctx, flows));   // once, at start-up
//   co_await flows::sweep_expired(ctx, *flows);         // at start-up and every hour
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include <asio/awaitable.hpp>

#include "orvel/flows/service.h"
#include "orvel/kernel/approvals.h"
#include "orvel/kernel/cancel.h"
#include "orvel/kernel/due.h"
#include "orvel/kernel/jobs.h"

namespace orvel::flows {

// The id after `prefix`: an optional sign and decimal digits only, within 64 bits.
[[nodiscard]] std::optional<std::int64_t> parse_subject(std::string_view text,
                                                        std::string_view prefix);

class FlowWorker final : public kernel::JobWorker {
 public:
  explicit FlowWorker(std::shared_ptr<Flows> flows) : flows_(std::move(flows)) {}
  asio::awaitable<std::expected<void, ApiError>> run(kernel::Ctx ctx,
                                                     kernel::JobLease lease) override;

 private:
  std::shared_ptr<Flows> flows_;
};

class FlowDue final : public kernel::DueHandler {
 public:
  // A reminder firing at most this long before its due time shows it.
  static constexpr std::int64_t kReminderSlackMs = 60'000;

  explicit FlowDue(std::shared_ptr<Flows> flows) : flows_(std::move(flows)) {}
  asio::awaitable<std::expected<void, ApiError>> fire(kernel::Ctx ctx, kernel::DueKind kind,
                                                      std::string target,
                                                      std::int64_t generation) override;

 private:
  std::shared_ptr<Flows> flows_;
};

// The decision applied to the step waiting for it, inside the decision's transaction: the
// run affected, none when no workflow step waits for the approval.
[[nodiscard]] Result<std::optional<FlowRunId>> on_decided_store(::orvel::store::WriteTx& tx,
                                                                ports::FlowPorts& ports,
                                                                const kernel::ApprovalDecided& d);

// The worker for "workflow" jobs, one handler for both timer kinds and one decision handler
// for both approval kinds; a missing kernel service ends the registrations there.
[[nodiscard]] Result<void> register_hosts(const kernel::Ctx& ctx, std::shared_ptr<Flows> flows);

// Paused runs whose approval expired end as rejected ones do (step failed CANCELLED, run
// cancelled), one transaction per run; the number of runs ended.
[[nodiscard]] asio::awaitable<Result<std::size_t>> sweep_expired(kernel::Ctx ctx,
                                                                 const Flows& flows);
// The sweep at once and then every hour, until the token is cancelled.
inline constexpr std::chrono::hours kSweepEvery{1};
asio::awaitable<void> sweep_loop(kernel::Ctx ctx, std::shared_ptr<Flows> flows,
                                 kernel::CancelToken token);

}  // namespace orvel::flows
