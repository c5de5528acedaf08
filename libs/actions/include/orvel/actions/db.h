// Store helpers of the actions library: the one database error every failed statement
// becomes, lenient readers of stored codes, JSON and settings, JSON string literals and this
// installation's device id.
//
//   ORVEL_TRY_MAP(auto st, conn.prepare_cached(sql), db::sql);
//   auto minutes = db::setting_i64(conn, "otp.autoArchiveMinutes", 10);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "orvel/actions/result.h"
#include "orvel/contract/error.h"
#include "orvel/contract/json_int.h"
#include "orvel/store/error.h"

namespace orvel::store {
class Connection;
}

namespace orvel::actions::db {

using contract::error::ErrorCode;

// INTERNAL "database error", not retryable, no details; logs "actions sql error" at warning
// level (target orvel_actions::db) with the SQLite result class when there is one.
[[nodiscard]] ApiError sql(const store::StoreError& error);

// A stored error code, camelCase ("sendOutcomeUnknown") or upper case ("NOT_FOUND").
[[nodiscard]] std::optional<ErrorCode> parse_code(std::string_view text);
// Absent or unreadable text reads as JSON null.
[[nodiscard]] nlohmann::json parse_json(const std::optional<std::string>& text);
using contract::json_i64;
// The global value of a setting: a number truncated toward zero (saturating), else `def`.
[[nodiscard]] std::int64_t setting_i64(const store::Connection& conn, std::string_view key,
                                       std::int64_t def);
// The global value of a setting when it is a boolean, else `def`.
[[nodiscard]] bool setting_bool(const store::Connection& conn, std::string_view key, bool def);
// The text as a JSON string literal; absent gives the text null.
[[nodiscard]] std::string json_str(const std::optional<std::string>& text);
// Meta "device_id", else "local" (also on any store failure).
[[nodiscard]] std::string device_id(const store::Connection& conn);

}  // namespace orvel::actions::db
