// The MCP server's one error type is the operation error its clients and the front end see:
// every function here answers ApiError, and a failed statement becomes INTERNAL "database
// error" after the warning "mcp sql error".
#pragma once

#include <expected>

#include "orvel/base/expected.h"
#include "orvel/contract/error.h"
#include "orvel/store/error.h"

namespace orvel::mcp {

using contract::error::ApiError;
using contract::error::ErrorCode;
template <class T>
using Result = std::expected<T, ApiError>;

// An error without details, never retryable.
[[nodiscard]] inline ApiError fail(ErrorCode code, const char* message) {
  return ApiError(code, message);
}

namespace db {
// INTERNAL "database error", logged as "mcp sql error" with the engine's code.
[[nodiscard]] ApiError sql(const store::StoreError& error);
}  // namespace db

}  // namespace orvel::mcp
