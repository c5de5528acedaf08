// What every reader and writer of the workflow library shares: its result type, the one
// database error and the name its effects and revert writers are registered under.
//
//   if (!row) return std::unexpected(db::sql(row.error()));
#pragma once

#include <expected>
#include <string_view>

#include "orvel/contract/error.h"
#include "orvel/store/error.h"

namespace orvel::flows {

using contract::error::ApiError;
using contract::error::ErrorCode;
template <class T>
using Result = std::expected<T, ApiError>;

// The registrar of the workflow edits, knowledge and notarize effects and their reverts.
inline constexpr std::string_view kRegistrar = "flows";

namespace db {

// INTERNAL "database error", not retryable; logs "flows sql error" (target orvel_flows::db)
// with the SQLite result class when there is one.
[[nodiscard]] ApiError sql(const ::orvel::store::StoreError& error);

}  // namespace db
}  // namespace orvel::flows
