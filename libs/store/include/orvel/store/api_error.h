// The fixed conversion of a store error into the operation error the front end, MCP
// clients and workflows see: a fixed message, never retryable, no details. The store
// error's own payload (texts, versions, engine messages) stays in the logs.
//
//   ORVEL_TRY_MAP(auto rows, db.read(fetch), orvel::store::to_api_error);
#pragma once

#include <string_view>

#include "orvel/contract/error.h"
#include "orvel/store/error.h"

namespace orvel::store {

orvel::contract::error::ApiError to_api_error(const StoreError& error);

// How a library above the store answers a failed statement: INTERNAL "database error". The
// engine's text may quote stored values, so only its result code is logged, under `target`
// with `message`; failures that are not the engine's log no code.
orvel::contract::error::ApiError database_error(std::string_view target, std::string_view message,
                                                const StoreError& error);

}  // namespace orvel::store
