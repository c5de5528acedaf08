// The read side of the settings store: single values, the value in force, the snapshot for
// the front end and the sent-mail scan window.
#include <algorithm>
#include <cmath>
#include <limits>
#include <variant>

#include <nlohmann/json.hpp>

#include "orvel/base/ascii.h"
#include "orvel/base/expected.h"
#include "orvel/contract/settings.h"
#include "orvel/store/api_error.h"
#include "orvel/store/connection.h"
#include "orvel/store/settings.h"
#include "settings/settings.h"
#include "settings/settings_internal.h"

namespace orvel::runtime::settings {
namespace {

using nlohmann::json;
using store::StoreError;

// Turns stored setting rows into the values that callers work with. Scopes travel as text such as
// "account:12"; scope_text builds that text and scoped_id takes the number back out, so the two
// must agree on the prefixes. snapshot reads the global scope and then the override rows in one
// pass, and to_json reshapes its result into nested objects. sent_scan_months works on its own
// through raw_or_none, which drops read errors.
constexpr std::int64_t kMaxSentScanMonths = 600;
constexpr std::int64_t kDefaultSentScanMonths = 24;

// Gives whole months from a stored number, or none when the value is absent, not a number or not
// finite. With factor 12, a stored 1.5 gives 18; a negative number gives 0.
std::optional<std::int64_t> months_from(const std::optional<json>& value, double factor) {
  if (!value || !value->is_number()) return std::nullopt;
  const double stored = value->get<double>();
  if (!std::isfinite(stored)) return std::nullopt;
  // Years past the double range in months still mean the longest window, not none.
  const double limited = std::clamp(stored * factor, 0.0, static_cast<double>(kMaxSentScanMonths));
  // The clamp must come before this cast, since converting a double outside the integer range is
  // undefined.
  return static_cast<std::int64_t>(std::round(limited));  // halves away from zero
}

// A failed read looks the same as a missing row here, so the caller moves on to its next fallback
// instead of failing.
std::optional<json> raw_or_none(const store::Connection& conn, std::string_view key) {
  auto value = read_raw(conn, "global", key);
  return value ? std::move(*value) : std::nullopt;
}

json to_object(const SettingsSnapshot::Values& values) {
  json out = json::object();
  for (const auto& [key, value] : values) out[key] = value.json();
  return out;
}

}  // namespace

std::string scope_text(const SettingsScope& scope) {
  namespace kinds = contract::types::runtime::scope;
  if (const auto* account = std::get_if<kinds::Account>(&scope)) {
    return store::settings::account_scope(account->account_id.value());
  }
  if (const auto* contact = std::get_if<kinds::Contact>(&scope)) {
    return "contact:" + std::to_string(contact->contact_id.value());
  }
  return "global";
}

// None when the prefix differs or the rest does not parse: "account:12" with prefix "account:"
// gives 12, while "global" gives none.
std::optional<std::int64_t> scoped_id(std::string_view scope, std::string_view prefix) {
  if (!scope.starts_with(prefix)) return std::nullopt;
  return base::parse_decimal_i64(scope.substr(prefix.size()));
}

std::expected<std::optional<nlohmann::json>, store::StoreError> read_raw(
    const store::Connection& conn, std::string_view scope, std::string_view key) {
  return store::settings::read(conn, scope, key);
}

std::expected<nlohmann::json, ApiError> effective(const store::Connection& conn,
                                                  std::string_view key,
                                                  std::optional<std::int64_t> account) {
  // A key outside the catalogue yields JSON null rather than an error, so callers must cope with a
  // value of an unexpected type.
  if (contract::settings::find(key) == nullptr) return json(nullptr);
  return api(store::settings::resolve(conn, key, account));
}

std::expected<SettingsSnapshot, store::StoreError> snapshot(const store::Connection& conn,
                                                            const AccountPredicate& admits) {
  SettingsSnapshot out;
  for (const auto& def : contract::settings::catalogue()) {
    ORVEL_TRY(auto value, read_raw(conn, "global", def.key));
    // Each catalogue key gets an entry, with the default filling in where nothing is stored. The
    // account and contact maps stay sparse and hold just the stored overrides.
    out.global.emplace(std::string(def.key), value ? std::move(*value) : def.default_value());
  }
  ORVEL_TRY_VOID(store::settings::each_stored(
      conn, store::settings::StoredRows::kOverrides,
      [&](std::string_view scope, std::string_view key, const json& value) {
        // Rows whose key is no longer in the catalogue are left out rather than reported.
        if (contract::settings::find(key) == nullptr) return;
        if (auto account = scoped_id(scope, "account:")) {
          // An empty predicate admits no account, so a caller that wants account overrides has to
          // pass one.
          if (admits && admits(*account)) out.accounts[*account].emplace(std::string(key), value);
        } else if (auto contact = scoped_id(scope, "contact:")) {
          out.contacts[*contact].emplace(std::string(key), value);
        }
      }));
  return out;
}

nlohmann::json to_json(const SettingsSnapshot& snapshot) {
  json accounts = json::object();
  for (const auto& [id, values] : snapshot.accounts)
    accounts[std::to_string(id)] = to_object(values);
  json contacts = json::object();
  for (const auto& [id, values] : snapshot.contacts)
    contacts[std::to_string(id)] = to_object(values);
  return json{{"global", to_object(snapshot.global)},
              {"accounts", std::move(accounts)},
              {"contacts", std::move(contacts)},
              {"catalogueVersion", snapshot.catalogue_version}};
}

std::int64_t sent_scan_months(const store::Connection& conn) {
  // The order decides: a usable months value wins over the years value, and the catalogue default
  // comes after both. Stored years of 2 give 24 when no months value is usable.
  if (auto months = months_from(raw_or_none(conn, "sync.sentScanMonths"), 1)) return *months;
  if (auto months = months_from(raw_or_none(conn, "sync.sentScanYears"), 12)) return *months;
  if (auto months = months_from(contract::settings::default_value("sync.sentScanMonths"), 1)) {
    return *months;
  }
  return kDefaultSentScanMonths;
}

}  // namespace orvel::runtime::settings
