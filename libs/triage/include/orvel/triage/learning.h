// Views and to-do learning: the runs recorded per context group in `learning_run`.
//
//   ORVEL_TRY_VOID(learning::erase_account(conn, account));   // inside the erase hook
#pragma once

#include <cstdint>

#include "orvel/triage/db.h"

namespace orvel::triage::learning {

// The runs of context groups that no other account uses any more.
[[nodiscard]] Result<void> erase_account(const store::Connection& conn, std::int64_t account);

}  // namespace orvel::triage::learning
