// The AI audit: what the AI, rules, workflows and outside clients did or proposed, merged
// from six sources (automated actions, classification verdicts, AI drafts, suggestions, tool
// calls that made no action, other model calls) into one newest-first list, and one entry
// opened with its model call and the action's field changes. Only reads, inside the
// caller's read transaction; the caller's accounts apply inside every source query, before
// paging.
//
//   ORVEL_TRY(auto page, audit::list(conn, call.accounts, input, call.now));
//   ORVEL_TRY(auto detail, audit::get(conn, call.accounts, "m:42", call.now));
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "orvel/actions/actions.h"
#include "orvel/actions/audit_cursor.h"
#include "orvel/actions/journal.h"
#include "orvel/contract/action_outputs.h"
#include "orvel/store/account_filter.h"

namespace orvel::actions::audit {

// VALIDATION_FAILED "bad cursor" for a cursor that does not read.
[[nodiscard]] Result<contract::wire::Page<contract::actions::AuditEntry>> list(
    const store::Connection& conn, const store::AccountFilter& caller,
    const contract::actions::AuditListInput& input, std::int64_t now);
// NOT_FOUND "audit entry not found" for any id that names no entry the caller may see.
[[nodiscard]] Result<contract::actions::AuditDetail> get(const store::Connection& conn,
                                                         const store::AccountFilter& caller,
                                                         std::string_view entry_id,
                                                         std::int64_t now);

}  // namespace orvel::actions::audit
