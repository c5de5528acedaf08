#pragma once
// The settings catalogue: every user preference is one constant row here (key, default,
// value shape, bounds, allowed values, scopes). A key without a row does not exist.
//
//   const SettingDef* def = settings::find("layout.theme");   // nullptr: unknown key
//   nlohmann::json fallback = def->default_value();            // "system"
//   bool ok = def->accepts(value);                             // kind, bounds, allowed
//
// Resolution (account override, else global value, else the default) belongs to the
// settings service; this header only answers what the catalogue fixes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "orvel/contract/setting_def.h"

namespace orvel::contract::settings {

// Every row, in catalogue order.
[[nodiscard]] std::span<const SettingDef> catalogue();

// The row of `key` by exact, case-sensitive match, or nullptr when the key does not exist.
// Cheap (a hash lookup) and safe to call from any thread.
[[nodiscard]] const SettingDef* find(std::string_view key);

// The default of `key` parsed as JSON, or std::nullopt for an unknown key.
[[nodiscard]] std::optional<nlohmann::json> default_value(std::string_view key);

// Whether `url` is an acceptable base URL of the hosted key service (orvel.baseUrl):
// an https origin (one trailing "/" allowed), or http only for localhost / 127.0.0.1;
// a port of 1..65535 may follow. Paths, queries, user info and IPv6 literals are refused.
[[nodiscard]] bool orvel_base_url_ok(std::string_view url);

}  // namespace orvel::contract::settings
