// Settings reads: an account's own value, else the global value, else the catalogue
// default. Reads never fail: a missing, unreadable or unparsable stored value counts as
// absent, so a damaged row falls back to the next source. Writing belongs to the
// settings service.
//
//   nlohmann::json v = settings::value(conn, "compose.undoSendSeconds", account_id);
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace orvel::store {

class Connection;

namespace settings {

// The stored JSON value of (scope, key), or none.
std::optional<nlohmann::json> stored(const Connection& conn, std::string_view scope,
                                     std::string_view key);

// The effective value; JSON null for a key outside the catalogue with nothing stored.
nlohmann::json value(const Connection& conn, std::string_view key,
                     std::optional<std::int64_t> account_id);

}  // namespace settings

}  // namespace orvel::store
