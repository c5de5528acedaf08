// The assist library's store helpers: the one database error every failed statement
// becomes, settings as one account sees them, and the digests that give stable ids. Plain
// functions over a connection the caller's job holds; none opens a transaction.
//
//   ORVEL_TRY(auto n, sqlx::one_int(conn, "SELECT ...", id));   // errors through db::sql
//   std::string id = db::uuid_string({"session", draft, std::to_string(turn)});
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "orvel/contract/error.h"
#include "orvel/contract/type_info.h"
#include "orvel/store/error.h"

namespace orvel::store {
class Connection;
}

namespace orvel::assist {

using contract::error::ApiError;
using contract::error::ErrorCode;
template <class T>
using Result = std::expected<T, ApiError>;

// An error of the assist operations: never retryable, no details.
[[nodiscard]] ApiError error(ErrorCode code, std::string message);

}  // namespace orvel::assist

namespace orvel::assist::db {

// INTERNAL "database error"; logs "assist sql error" at warning level (target
// orvel_assist::db) with the engine's result code when the engine raised it.
[[nodiscard]] ApiError sql(const store::StoreError& error);

// The setting in force for the account (its own value, else the global one, else the
// catalogue default). A JSON number truncated toward zero and saturated; else `def`.
[[nodiscard]] std::int64_t setting_i64(const store::Connection& conn, std::string_view key,
                                       std::optional<std::int64_t> account, std::int64_t def);
// The same lookup; a JSON string's text, any other value "".
[[nodiscard]] std::string setting_str(const store::Connection& conn, std::string_view key,
                                      std::optional<std::int64_t> account);

using Digest = std::array<std::uint8_t, 32>;

// SHA-256 of the parts with one zero byte between neighbours (none after the last).
[[nodiscard]] Digest sha256(std::span<const std::string_view> parts);
[[nodiscard]] Digest sha256(std::initializer_list<std::string_view> parts);
// A UUID text (version nibble 8, RFC variant) made from the first 16 bytes of sha256: the
// same parts always give the same id.
[[nodiscard]] std::string uuid_string(std::span<const std::string_view> parts);
[[nodiscard]] std::string uuid_string(std::initializer_list<std::string_view> parts);

}  // namespace orvel::assist::db

namespace orvel::assist {

// A stable id from the SHA-256 of the parts fed one after another; INTERNAL "id minting
// failed" when the text does not read back as a UUID.
[[nodiscard]] Result<contract::Uuid> mint_id(std::initializer_list<std::string_view> parts);

}  // namespace orvel::assist
