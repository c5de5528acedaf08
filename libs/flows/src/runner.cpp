/*
 * Chooses the accounts a workflow covers, starts its runs and works out when a daily workflow is
 * next due. Both ways of starting a run insert its row first and then queue its job through the
 * same write transaction. A daily workflow keeps itself going: schedule_daily sets a due time, and
 * daily_start queues that day's run and schedules the next one. Trigger keys tell starts apart, so
 * a second daily start on one local day returns the run already stored.
 */
#include "orvel/flows/runner.h"

#include <algorithm>

#include <fmt/format.h>

#include "orvel/base/civil.h"
#include "orvel/base/expected.h"
#include "orvel/base/saturating.h"
#include "orvel/flows/templates.h"
#include "orvel/store/connection.h"
#include "orvel/store/write_tx.h"
#include "sqlx.h"

namespace orvel::flows::runner {
namespace {

namespace t = core::time;
constexpr std::int64_t kDayMs = 86'400'000;

// "HH:MM" with hour and minute each a signed 8-bit decimal; anything else is 09:00.
std::pair<std::uint8_t, std::uint8_t> time_of_day(std::string_view at) {
  constexpr std::pair<std::uint8_t, std::uint8_t> kNine{9, 0};
  const auto colon = at.find(':');
  if (colon == std::string_view::npos) return kNine;
  const auto hour = db::decimal(at.substr(0, colon));
  const auto minute = db::decimal(at.substr(colon + 1));
  if (!hour || !minute || *hour < -128 || *hour > 127 || *minute < -128 || *minute > 127) {
    return kNine;
  }
  if (*hour < 0 || *hour > 23 || *minute < 0 || *minute > 59) return kNine;
  return {static_cast<std::uint8_t>(*hour), static_cast<std::uint8_t>(*minute)};
}

// The moment of a local date-time with the compatible rule: inside a gap the wall time is
// read with the offset in force before the change; inside a fold the earlier moment.
std::optional<std::int64_t> local_moment(const t::CivilDateTime& civil, const t::TimeZone& zone) {
  auto moment = t::to_instant(civil, zone);
  if (!moment) return std::nullopt;
  auto back = t::to_civil(*moment, zone);
  // A wall time that exists in the zone reads back unchanged; one inside a gap cannot, and goes on
  // to the steps below.
  if (back && *back == civil) return *moment;
  auto wall = t::to_instant(civil, t::TimeZone::utc());
  // One millisecond before the moment, the old offset still holds if the moment is the change
  // itself. Say clocks jump from 02:00 to 03:00 as the offset goes from +1 h to +2 h, and 02:30 is
  // asked for: the reading just before the change gives +1 h, so the result is 01:30 UTC, which
  // shows locally as 03:30.
  auto before = t::to_civil(*moment - 1, zone);
  if (!wall || !before) return *moment;
  auto before_wall = t::to_instant(*before, t::TimeZone::utc());
  if (!before_wall) return *moment;
  const std::int64_t offset_before = *before_wall - (*moment - 1);
  return *wall - offset_before;
}

bool in_range(std::int64_t now) { return now >= t::kMinMoment && now <= t::kMaxMoment; }

}  // namespace

// One refused id fails the whole call, and a missing account gets the same error as a forbidden
// one. With accounts 1, 2 and 3 and a caller limited to 1 and 2, an empty request fails at 3,
// while a request for 2, 2, 1 returns 2, 1.
Result<std::vector<AccountId>> scope_accounts(const ::orvel::store::Connection& conn,
                                              const kernel::Caller& caller,
                                              std::span<const AccountId> requested) {
  ORVEL_TRY(auto existing, db::all_accounts(conn));
  // No request means every account, and each must still be one the caller may use: a caller
  // limited to some accounts names them rather than being narrowed silently.
  const std::span<const AccountId> candidates =
      requested.empty() ? std::span<const AccountId>(existing) : requested;
  std::vector<AccountId> out;
  for (const auto id : candidates) {
    const bool permitted =
        !caller.accounts || std::ranges::find(*caller.accounts, id) != caller.accounts->end();
    // The binary search relies on all_accounts returning its ids in ascending order.
    if (!std::ranges::binary_search(existing, id) || !permitted) {
      return std::unexpected(ApiError(ErrorCode::kNotFound, "account not found"));
    }
    if (std::ranges::find(out, id) == out.end()) out.push_back(id);
  }
  // Reached only when nothing was requested and no account exists, since each candidate either
  // ends the call or has its id in out.
  if (out.empty()) {
    return std::unexpected(
        ApiError(ErrorCode::kValidationFailed, "workflow needs at least one account"));
  }
  return out;
}

// Dry runs are left out, so one with the same key is never handed back as the real run.
Result<std::optional<FlowRunId>> existing_run(const ::orvel::store::Connection& conn, FlowId flow,
                                              std::string_view trigger_key) {
  ORVEL_TRY(auto id, sqlx::one_int(conn,
                                   "SELECT id FROM flow_run WHERE flow_id=?1 AND trigger_key=?2 "
                                   "AND dry_run=0",
                                   flow.value(), trigger_key));
  if (!id) return std::optional<FlowRunId>{};
  return std::optional<FlowRunId>{FlowRunId(*id)};
}

// The job text names the run, as in "run:42". Newly inserted runs pass kNewRunVersion;
// Flows::drive passes its transaction's time when it queues a stopped run again.
Result<void> queue_run(::orvel::store::WriteTx& tx, ports::FlowPorts& ports, FlowRunId run,
                       std::int64_t input_version) {
  return ports.enqueue_job(tx, kernel::JobKind::kWorkflow, fmt::format("run:{}", run.value()),
                           input_version);
}

Result<std::optional<FlowRunId>> enqueue_run(::orvel::store::WriteTx& tx, ports::FlowPorts& ports,
                                             const FlowRow& flow, std::string_view trigger_key,
                                             std::optional<std::int64_t> message,
                                             std::optional<std::int64_t> thread) {
  const auto& conn = tx.conn();
  const auto colon = trigger_key.find(':');
  if (colon != std::string_view::npos && message) {
    const auto kind = trigger_key.substr(0, colon);
    // For these two kinds the message counts, not the full key: after a run keyed "new:a" for a
    // message, "new:b" for the same flow and message starts nothing. A "classified" key is still
    // free to start its own run, and other kinds skip this check.
    if (kind == "new" || kind == "classified") {
      ORVEL_TRY(auto seen, sqlx::one_int(conn,
                                         "SELECT EXISTS(SELECT 1 FROM flow_run WHERE flow_id=?1 "
                                         "AND message_id=?2 AND dry_run=0 AND trigger_key LIKE ?3)",
                                         flow.id.value(), *message, std::string(kind) + ":%"));
      if (seen.value_or(0) != 0) return std::optional<FlowRunId>{};
    }
  }
  ORVEL_TRY(auto run, store::insert_run(conn, flow.id, trigger_key, flow.account_ids, message,
                                        thread, tx.now()));
  // Without an inserted run there is nothing to queue or announce, and the caller sees an empty
  // result, not an error.
  if (!run) return run;
  ORVEL_TRY_VOID(queue_run(tx, ports, *run, kNewRunVersion));
  tx.changed_id(contract::enums::Topic::kFlow, std::to_string(run->value()));
  return run;
}

// The result must lie strictly after now. When now is exactly 09:00 and the time is "09:00",
// today's moment is passed over and tomorrow's is returned; otherwise daily_start would schedule
// the moment it is handling. The third day is a reserve for a date or moment that cannot be
// formed, and a plain 24 hours is the last resort.
std::int64_t next_daily(std::int64_t now, const t::TimeZone& zone, std::string_view at) {
  const auto [hour, minute] = time_of_day(at);
  if (!in_range(now)) return base::sat_add(now, kDayMs);
  const auto today = t::to_civil(now, zone);
  if (!today) return now + kDayMs;
  for (std::int64_t offset = 0; offset < 3; ++offset) {
    const auto date = t::add_days(today->date, offset);
    if (!date) continue;
    const auto moment = local_moment(t::CivilDateTime{*date, hour, minute, 0, 0}, zone);
    if (moment && *moment > now) return *moment;
  }
  return now + kDayMs;
}

// The flow's own "at" parameter wins over the template's time, but only when it holds text; any
// other type falls through to the template.
std::string daily_time(const FlowTemplate& tpl, const FlowRow& flow) {
  if (const auto at = flow.params.find("at"); at != flow.params.end()) {
    if (const auto* text = std::get_if<contract::types::flows::FlowParamText>(&at->second)) {
      return text->value;
    }
  }
  if (const auto* daily = std::get_if<trigger::Daily>(&tpl.trigger)) return daily->at;
  return {};
}

// A disabled flow or one without a daily trigger succeeds without scheduling, and nothing already
// scheduled is withdrawn here. The "flow:" key has to match the one daily_start builds.
Result<void> schedule_daily(::orvel::store::WriteTx& tx, ports::FlowPorts& ports,
                            const FlowTemplate& tpl, const FlowRow& flow, const t::TimeZone& zone) {
  if (!std::holds_alternative<trigger::Daily>(tpl.trigger) || !flow.enabled) return {};
  return ports.schedule(tx, kernel::DueKind::kFlowDaily, fmt::format("flow:{}", flow.id.value()),
                        next_daily(tx.now(), zone, daily_time(tpl, flow)));
}

// The date is the local one in the zone, so two starts on the same local day share a key even when
// their UTC dates differ. If now cannot be turned into a date, the key ends after the second
// colon.
std::string daily_key(FlowId flow, std::int64_t now, const t::TimeZone& zone) {
  std::string date;
  if (in_range(now)) {
    if (const auto civil = t::to_civil(now, zone)) {
      date = base::iso_date_text(civil->date.year, civil->date.month, civil->date.day);
    }
  }
  return fmt::format("daily:{}:{}", flow.value(), date);
}

// When the flow is gone, disabled or no longer daily, this returns before scheduling, which ends
// the chain of daily starts.
Result<std::optional<FlowRunId>> daily_start(::orvel::store::WriteTx& tx, ports::FlowPorts& ports,
                                             FlowId flow, std::int64_t now,
                                             const t::TimeZone& zone) {
  const auto& conn = tx.conn();
  ORVEL_TRY(auto row, store::flow(conn, flow));
  if (!row) return std::optional<FlowRunId>{};
  const auto tpl = templates::get(row->template_id);
  if (!tpl || !row->enabled || !std::holds_alternative<trigger::Daily>(tpl->trigger)) {
    return std::optional<FlowRunId>{};
  }
  const auto key = daily_key(flow, now, zone);
  ORVEL_TRY(auto run,
            store::insert_run(conn, flow, key, row->account_ids, std::nullopt, std::nullopt, now));
  // Only a run inserted here gets a job. A repeated start looks up the earlier run by the same
  // key, and then still schedules the next day.
  if (run) {
    ORVEL_TRY_VOID(queue_run(tx, ports, *run, kNewRunVersion));
  } else {
    ORVEL_TRY(run, existing_run(conn, flow, key));
  }
  ORVEL_TRY_VOID(ports.schedule(tx, kernel::DueKind::kFlowDaily,
                                fmt::format("flow:{}", flow.value()),
                                next_daily(now, zone, daily_time(*tpl, *row))));
  tx.changed_id(contract::enums::Topic::kFlow, std::to_string(flow.value()));
  return run;
}

}  // namespace orvel::flows::runner
