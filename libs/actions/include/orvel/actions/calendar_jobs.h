// Calendar actions from mail and the outcomes of every calendar job: answering, cancelling,
// removing and adding events each queue one remote job; a done job brings the local rows in
// line, a failed create can be sent again, and undo cancels a waiting job or queues the one
// that takes the change back.
//
//   auto due = calendar_jobs::plan(tx, caller, kind, accounts, action_id, zone, log);
//   calendar_jobs::after_done(tx, account, kind, payload, created_id);   // the finish job
//   calendar_jobs::retry_create(tx, caller, job);              // calendar.eventRetry
//   auto outcome = calendar_jobs::revert(conn, effect, job, ran, undo_id, now, new_effects);
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "orvel/actions/plan.h"
#include "orvel/actions/result.h"
#include "orvel/contract/actions.h"
#include "orvel/contract/error.h"
#include "orvel/kernel/caller.h"
#include "orvel/kernel/effect_log.h"
#include "orvel/store/write_tx.h"

namespace orvel::store {
class Connection;
}  // namespace orvel::store

namespace orvel::actions::calendar_jobs {

using Json = nlohmann::json;

// Plans every calendar action kind (the Calendar screen's go on to calendar_screen::plan);
// answers the moment that becomes the action's undo deadline, when the kind has one.
[[nodiscard]] Result<std::optional<std::int64_t>> plan(
    store::WriteTx& tx, const kernel::Caller& caller, const contract::actions::ActionKind& kind,
    std::vector<contract::ids::AccountId>& accounts, std::string_view action_id,
    const std::optional<std::string>& time_zone, kernel::EffectLog& log);

// The two effects of a queued job: calendar_write then remote_job state null -> "pending".
void record_effect(kernel::EffectLog& log, std::string_view entity_key, std::int64_t job,
                   std::string_view field, std::string before, std::string after);
[[nodiscard]] Result<bool> is_calendar_job(const store::Connection& conn, std::int64_t job);
// Undo delay of deletions: "compose.undoSendSeconds" clamped to 1..60 s, in milliseconds.
[[nodiscard]] std::int64_t undo_delay(const store::Connection& conn);

// A job that ended done: the local calendar follows it at once.
[[nodiscard]] Result<void> after_done(store::WriteTx& tx, std::int64_t account, RemoteJobKind kind,
                                      const Json& payload,
                                      const std::optional<std::string>& created);
// Sends a failed create of the Calendar screen again, under the same action.
[[nodiscard]] Result<void> retry_create(store::WriteTx& tx, const kernel::Caller& caller,
                                        std::int64_t job);
// The guests were already told of the action's cancellation.
[[nodiscard]] Result<bool> cancel_sent(const store::Connection& conn, std::string_view action_id);

enum class RevertOutcome : std::uint8_t { kRevertedLocally, kCompensated, kNothingToDo };
struct Effect {
  std::string entity_key;
  std::string field;
  std::optional<std::string> before, after;
};
// Reverts one calendar_write effect whose job is `job`; `ran` when that job started or
// finished (or a split already created its series). Appends the inverse effect and the
// state effect of a compensating job to `effects`.
[[nodiscard]] Result<RevertOutcome> revert(const store::Connection& conn, const Effect& effect,
                                           std::optional<std::int64_t> job, bool ran,
                                           std::string_view undo_action, std::int64_t now,
                                           std::vector<kernel::FieldEffect>& effects);
// Queues a cancelled job again (the undo of an undo); its state effect joins `effects`.
[[nodiscard]] Result<std::optional<std::int64_t>> requeue(
    const store::Connection& conn, std::int64_t job, std::string_view action_id, std::int64_t now,
    std::vector<kernel::FieldEffect>& effects);

}  // namespace orvel::actions::calendar_jobs
