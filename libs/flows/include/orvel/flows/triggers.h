// Which mail a workflow concerns and under which identity a run acts: recent mail a trigger
// would have fired for, whether a classification fires a view trigger, a flow's rule
// condition over one conversation, the run's workflow caller, the sender's earlier mail, and
// whether a mail-triggered run waits for its body. Plain functions over an open connection
// or over values; none waits or keeps state.
//
//   ORVEL_TRY(bool met, runner::eval_rule(conn, "from:ann", thread, now, zone));
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvel/core/time.h"
#include "orvel/flows/context.h"
#include "orvel/flows/store.h"
#include "orvel/kernel/caller.h"

namespace orvel::flows::runner {

// Message ids of the accounts, newest first, at most `limit`.
[[nodiscard]] Result<std::vector<std::int64_t>> trigger_candidates(
    const ::orvel::store::Connection& conn, const FlowTrigger& trigger,
    std::span<const AccountId> accounts, std::uint32_t limit);

// Whether a classification into `category` (wire name) fires a trigger on `view`.
[[nodiscard]] bool classified_matches(std::string_view view, std::string_view category, bool urgent,
                                      std::span<const std::string> custom_views);

// Whether the conversation's index row matches the rule; VALIDATION_FAILED "invalid
// workflow rule" when it does not parse.
[[nodiscard]] Result<bool> eval_rule(const ::orvel::store::Connection& conn, std::string_view rule,
                                     std::int64_t conversation, std::int64_t now,
                                     const core::time::TimeZone& zone);

// A workflow caller limited to the accounts, with the scopes read, draft and organize.
[[nodiscard]] kernel::Caller workflow_caller(FlowRunId run, std::span<const AccountId> accounts);

// Up to three earlier mails of the sender in the account, newest first:
// (id, "Subject: <subject>\n\n<snippet>").
[[nodiscard]] Result<std::vector<std::pair<std::int64_t, std::string>>> earlier_mail(
    const ::orvel::store::Connection& conn, const context::MsgCtx& msg);

// A "new:" or "classified:" run of an incoming message whose body is not settled yet.
[[nodiscard]] bool waits_for_body(std::string_view trigger_key, const context::MsgCtx* msg);

// The built-in category a view key stands for ("urgent": primary); none for the others.
[[nodiscard]] std::optional<std::string_view> view_category(std::string_view view);

}  // namespace orvel::flows::runner
