// The one database error every failed statement of the triage library becomes, apart from
// the store helpers so that the statement helpers can name it without them.
#pragma once

#include "orvel/contract/error.h"
#include "orvel/store/error.h"

namespace orvel::triage::db {

// INTERNAL "database error", not retryable, no details; logs "triage sql error" at warning
// level (target orvel_triage::db) with the engine's primary result code when there is one.
[[nodiscard]] contract::error::ApiError sql(const store::StoreError& error);

}  // namespace orvel::triage::db
