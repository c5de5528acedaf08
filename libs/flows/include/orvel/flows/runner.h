// What the workflow operations and the runner share of run bookkeeping: the accounts a
// workflow covers, the run a trigger already started, queuing a run's job, and the daily
// schedule (the next local time of day, the flow_daily timer, the daily start).
//
//   ORVEL_TRY(auto accounts, runner::scope_accounts(conn, caller, requested));
//   ORVEL_TRY_VOID(runner::schedule_daily(tx, *ports, tpl, row, zone));
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/core/time.h"
#include "orvel/flows/ports.h"
#include "orvel/flows/store.h"

namespace orvel::flows::runner {

// Input versions a run's job is queued with. The queue re-runs a job that is running only
// when its version rises, so a run queued again while its job runs must carry a larger one:
// a new run 1, the mail a waiting run needs 2, an approval decision the decision's time.
inline constexpr std::int64_t kNewRunVersion = 1;
inline constexpr std::int64_t kMailArrivedVersion = 2;

// Every account when none is requested; each must exist and lie within the caller's
// accounts (NOT_FOUND "account not found"); duplicates dropped, the first kept; an empty
// result is VALIDATION_FAILED "workflow needs at least one account".
[[nodiscard]] Result<std::vector<AccountId>> scope_accounts(const ::orvel::store::Connection& conn,
                                                            const kernel::Caller& caller,
                                                            std::span<const AccountId> requested);

// The real run of the workflow with this trigger key, if any.
[[nodiscard]] Result<std::optional<FlowRunId>> existing_run(const ::orvel::store::Connection& conn,
                                                            FlowId flow,
                                                            std::string_view trigger_key);

// Queues the run's workflow job ("run:<id>") in the caller's transaction.
[[nodiscard]] Result<void> queue_run(::orvel::store::WriteTx& tx, ports::FlowPorts& ports,
                                     FlowRunId run, std::int64_t input_version);

// Starts a run of the workflow in the caller's transaction: a "running" row with the
// workflow's accounts and its queued job (version 1), marked as a "flow" change. None when
// the key already started a run, or when a "new:" or "classified:" key meets a run of the
// same kind for the same message.
[[nodiscard]] Result<std::optional<FlowRunId>> enqueue_run(::orvel::store::WriteTx& tx,
                                                           ports::FlowPorts& ports,
                                                           const FlowRow& flow,
                                                           std::string_view trigger_key,
                                                           std::optional<std::int64_t> message,
                                                           std::optional<std::int64_t> thread);

// The first moment strictly after `now` at which the zone's clock shows `at` ("HH:MM";
// anything else means 09:00), within the next three local dates; a time the zone skips
// lands after the gap by its length, a time shown twice takes the earlier moment; now + 24 h
// when none qualifies or now is outside the supported range.
[[nodiscard]] std::int64_t next_daily(std::int64_t now, const core::time::TimeZone& zone,
                                      std::string_view at);

// The time of day of a daily workflow: its text parameter "at", else its trigger's.
[[nodiscard]] std::string daily_time(const FlowTemplate& tpl, const FlowRow& flow);

// Arms the workflow's flow_daily timer ("flow:<id>") at its next daily time when the
// template is daily and the workflow enabled; never cancels a timer.
[[nodiscard]] Result<void> schedule_daily(::orvel::store::WriteTx& tx, ports::FlowPorts& ports,
                                          const FlowTemplate& tpl, const FlowRow& flow,
                                          const core::time::TimeZone& zone);

// The write of a flow_daily firing at `now` (the firing's clock, not the transaction's):
// today's run (created and queued once per local date) and the next timer; none, and no new
// timer, for a missing, disabled or no longer daily workflow, which ends its chain until it is
// changed again.
[[nodiscard]] Result<std::optional<FlowRunId>> daily_start(::orvel::store::WriteTx& tx,
                                                           ports::FlowPorts& ports, FlowId flow,
                                                           std::int64_t now,
                                                           const core::time::TimeZone& zone);

// "daily:<flow>:<YYYY-MM-DD>" of the local date of `now`; the date is empty outside the
// supported range.
[[nodiscard]] std::string daily_key(FlowId flow, std::int64_t now,
                                    const core::time::TimeZone& zone);

}  // namespace orvel::flows::runner
