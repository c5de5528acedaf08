// The global AI switches that semantic search and the embedding worker both obey.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "orvel/store/connection.h"
#include "orvel/store/settings.h"

namespace orvel::query::semantic::detail {

// A global switch as stored, else its catalogue default; anything but true is off.
inline bool switched_on(const store::Connection& conn, std::string_view key) {
  const nlohmann::json value = store::settings::value(conn, key, std::nullopt);
  return value.is_boolean() && value.get<bool>();
}

// AI as a whole, then semantic search.
inline bool semantic_on(const store::Connection& conn) {
  return switched_on(conn, "ai.enabled") && switched_on(conn, "ai.semanticSearch");
}

}  // namespace orvel::query::semantic::detail
