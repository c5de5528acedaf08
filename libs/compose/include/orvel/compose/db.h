// The small database helpers the whole compose library shares: the one mapping of a
// database failure to the operation error, boolean settings, Message-ID brackets and the
// digest of frozen messages.
//
//   ORVEL_TRY_MAP(auto row, load_row(conn), compose::db::sql);   // INTERNAL "database error"
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "orvel/contract/error.h"
#include "orvel/store/error.h"

namespace orvel::store {
class Connection;
}  // namespace orvel::store

namespace orvel::compose {

using ApiError = contract::error::ApiError;
using ErrorCode = contract::error::ErrorCode;
template <class T>
using ApiResult = std::expected<T, ApiError>;

namespace db {

// INTERNAL "database error", not retryable; logs the warning "compose sql error" with the
// engine's code. Every database failure of the library passes through it.
[[nodiscard]] ApiError sql(const store::StoreError& error);

// INTERNAL "json encoding failed", not retryable: a column text that cannot be written.
[[nodiscard]] ApiError encoding_failed();

// The setting in force for the scope (an account, else global) when it is a JSON boolean,
// else `fallback`.
[[nodiscard]] bool setting_bool(const store::Connection& conn, std::string_view key,
                                std::optional<std::int64_t> account, bool fallback);

// Trims white space, then drops every leading '<' and every trailing '>'.
[[nodiscard]] std::string strip_brackets(std::string_view text);

// The SHA-256 digest of `bytes`.
[[nodiscard]] std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> bytes);

}  // namespace db
}  // namespace orvel::compose
