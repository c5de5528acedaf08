// The six sources of the AI audit, each one statement over its table with the kinds, the
// accounts, the time window and the cursor applied inside it.
#pragma once

#include <array>
#include <vector>

#include "audit/audit_frame.h"

namespace orvel::actions::audit::reading {

Result<std::vector<Item>> read_actions(const store::Connection& conn, const Query& q);
Result<std::vector<Item>> read_classifications(const store::Connection& conn, const Query& q);
Result<std::vector<Item>> read_drafts(const store::Connection& conn, const Query& q);
Result<std::vector<Item>> read_suggestions(const store::Connection& conn, const Query& q);
Result<std::vector<Item>> read_mcp_calls(const store::Connection& conn, const Query& q);
Result<std::vector<Item>> read_llm_calls(const store::Connection& conn, const Query& q);

// In the order of AuditSource.
using Reader = Result<std::vector<Item>> (*)(const store::Connection&, const Query&);
constexpr std::array<Reader, 6> kReaders = {&read_actions,   &read_classifications,
                                            &read_drafts,    &read_suggestions,
                                            &read_mcp_calls, &read_llm_calls};

}  // namespace orvel::actions::audit::reading
