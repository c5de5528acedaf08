// How a store failure leaves this library: INTERNAL "database error"; the engine's code
// reaches only the log.
#pragma once

#include "orvel/contract/error.h"
#include "orvel/store/error.h"

namespace orvel::actions {

[[nodiscard]] contract::error::ApiError sql_error(const store::StoreError& error);

}  // namespace orvel::actions
