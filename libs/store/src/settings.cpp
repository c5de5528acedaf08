#include "orvel/store/settings.h"

#include <nlohmann/json.hpp>

#include "orvel/contract/settings.h"
#include "orvel/store/connection.h"

namespace orvel::store::settings {

std::optional<nlohmann::json> stored(const Connection& conn, std::string_view scope,
                                     std::string_view key) {
  auto st = conn.prepare("SELECT value_json FROM setting WHERE scope = ?1 AND key = ?2");
  if (!st || !st->bind(1, scope) || !st->bind(2, key)) return std::nullopt;
  auto row = st->step();
  if (!row || !*row || st->is_null(0)) return std::nullopt;
  auto parsed = nlohmann::json::parse(st->column_text(0), nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

nlohmann::json value(const Connection& conn, std::string_view key,
                     std::optional<std::int64_t> account_id) {
  if (account_id) {
    if (auto v = stored(conn, "account:" + std::to_string(*account_id), key)) return std::move(*v);
  }
  if (auto v = stored(conn, "global", key)) return std::move(*v);
  if (const auto* def = orvel::contract::settings::find(key)) return def->default_value();
  return nullptr;
}

}  // namespace orvel::store::settings
