#include "orvel/actions/db.h"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "orvel/base/ascii.h"
#include "orvel/contract/codec.h"
#include "orvel/store/api_error.h"
#include "orvel/store/connection.h"
#include "orvel/store/settings.h"

namespace orvel::actions::db {

ApiError sql(const store::StoreError& error) {
  return store::database_error("orvel_actions::db", "actions sql error", error);
}

std::optional<ErrorCode> parse_code(std::string_view text) {
  bool has_lower = false;
  for (char c : text) has_lower = has_lower || (c >= 'a' && c <= 'z');
  std::string name;
  if (has_lower) {
    for (char c : text) {
      if (c >= 'A' && c <= 'Z') {
        name.push_back('_');
        name.push_back(c);
      } else if (c >= 'a' && c <= 'z') {
        name.push_back(base::ascii_upper(c));
      } else {
        name.push_back(c);
      }
    }
  } else {
    name = std::string(text);
  }
  auto code = contract::from_value<ErrorCode>(nlohmann::json(name));
  if (!code) return std::nullopt;
  return *code;
}

nlohmann::json parse_json(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  // The shared reader of stored JSON: only JSON white space around the value (the plain
  // parser would skip a byte order mark) and its nesting budget.
  auto parsed = contract::parse_json(*text);
  if (!parsed) return nullptr;
  return std::move(*parsed);
}

std::int64_t setting_i64(const store::Connection& conn, std::string_view key, std::int64_t def) {
  const nlohmann::json value = store::settings::value(conn, key, std::nullopt);
  if (!value.is_number()) return def;
  // Every number, integers too, is read as a double and truncated toward zero.
  const double d = std::trunc(value.get<double>());
  if (std::isnan(d)) return def;
  if (d >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  if (d <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
}

bool setting_bool(const store::Connection& conn, std::string_view key, bool def) {
  const nlohmann::json value = store::settings::value(conn, key, std::nullopt);
  return value.is_boolean() ? value.get<bool>() : def;
}

std::string json_str(const std::optional<std::string>& text) {
  if (!text) return "null";
  return nlohmann::json(*text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string device_id(const store::Connection& conn) {
  // Every journaled write reads it: from the statement cache, not compiled afresh each time.
  auto st = conn.prepare_cached("SELECT value FROM v_meta WHERE key='device_id'");
  if (!st) return "local";
  auto row = st->step();
  if (!row || !*row || st->is_null(0)) return "local";
  return st->column_text(0);
}

}  // namespace orvel::actions::db
