// The one database error every failed statement of the people library becomes, and the
// result its readers and writers answer with, apart from the store helpers so that the
// statement helpers can name them without them.
#pragma once

#include <expected>

#include "orvel/contract/error.h"
#include "orvel/store/error.h"

namespace orvel::people {

using contract::error::ApiError;
using contract::error::ErrorCode;
template <class T>
using Result = std::expected<T, ApiError>;

namespace db {

// INTERNAL "database error", not retryable; logs "people sql error" (target
// orvel_people::db) with the SQLite result class when there is one.
[[nodiscard]] ApiError sql(const store::StoreError& error);

}  // namespace db
}  // namespace orvel::people
