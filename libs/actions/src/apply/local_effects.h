// The local effects of the plans: label intents, conversation state with its timers, the
// recategorisation and the one-time-code archive, each appending the fields it changed to
// the action's effect log and noting the conversations it touched.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "orvel/actions/actions.h"
#include "orvel/actions/plan.h"
#include "orvel/actions/selection.h"
#include "orvel/core/time.h"
#include "orvel/kernel/effect_log.h"
#include "orvel/store/write_tx.h"

namespace orvel::actions::effects {

// What the plan of one apply reads and leaves for the pipeline.
struct ApplyRecord {
  std::string action_id;
  std::string device_id;
  std::int64_t now = 0;
  core::time::TimeZone zone = core::time::TimeZone::utc();
  bool in_sort_decision = false;
  std::set<std::int64_t> touched;
  std::optional<std::int64_t> window_deadline;
};

struct PlanInput {
  store::WriteTx& tx;
  kernel::DueScheduler& timers;
  contract::actions::ActionKindTag kind;
  const ResolvedTarget& target;
  ApplyRecord& record;
  kernel::EffectLog& log;
};

// Runs the plan; the calendar, send and delete-forever plans, which apply runs itself, fail
// INTERNAL "not wired" here, and a send plan of another kind "send plan without send kind".
[[nodiscard]] Result<void> run_plan(const PlanInput& in, const plan::CorePlan& plan);

// The label operations over `messages` (the mail-labels plan and its reuse by the
// recategorize and one-time-code plans).
[[nodiscard]] Result<void> apply_label_ops(const PlanInput& in,
                                           const std::vector<plan::LabelOp>& ops,
                                           const std::vector<std::int64_t>& messages);
// Ends snooze, aside (and for trash or spam, tracking) of touched conversations that the
// operations took out of the inbox.
[[nodiscard]] Result<void> after_leaving_inbox(const PlanInput& in,
                                               const std::vector<plan::LabelOp>& ops);

}  // namespace orvel::actions::effects
