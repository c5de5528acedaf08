// The settings store: the user's settings in the `setting` table (scope "global",
// "account:<id>" or "contact:<id>", key, compact JSON value), read with the precedence
// account override, global value, catalogue default, and written by validated patches
// whose every real change is recorded for undo. Four account columns (colour hue, AI
// switch, notification switch and kinds) are kept in step with the settings they mirror.
//
//   db.write([&](store::WriteTx& tx) { return settings::apply_patch(tx, patch, log); });
//   auto undo = settings::revert(tx, "global|ai.enabled", before_text);
//   nlohmann::json v = *settings::effective(conn, "ai.enabled", account_id);
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "orvel/contract/actions.h"
#include "orvel/contract/enums.h"
#include "orvel/contract/error.h"
#include "orvel/contract/type_info.h"
#include "orvel/contract/types/settings_patch.h"
#include "orvel/kernel/caller.h"
#include "orvel/kernel/effect_log.h"
#include "orvel/store/account_filter.h"
#include "orvel/store/error.h"

namespace orvel::store {
class Connection;
class WriteTx;
}  // namespace orvel::store

namespace orvel::runtime::settings {

using contract::error::ApiError;
using contract::types::runtime::SettingsPatchInput;
using contract::types::runtime::SettingsScope;

// The entity under which changes of settings are recorded for undo.
inline constexpr std::string_view kEffectEntity = "setting";
inline constexpr std::int64_t kCatalogueVersion = 1139;

// Everything the front end shows: every catalogue key's global value (stored or default)
// and the stored overrides of the admitted accounts and of contacts.
struct SettingsSnapshot {
  using Values = std::map<std::string, contract::AnyValue>;
  Values global;
  std::map<std::int64_t, Values> accounts;
  std::map<std::int64_t, Values> contacts;
  std::int64_t catalogue_version = kCatalogueVersion;
};

// {"global", "accounts", "contacts", "catalogueVersion"}, ids as object keys in decimal.
nlohmann::json to_json(const SettingsSnapshot& snapshot);

// "global", "account:<id>" or "contact:<id>".
std::string scope_text(const SettingsScope& scope);

// Validates the patch, refuses a shortcut clash it would add, resolves its scope (an
// account must exist and not be being removed) and writes each change in order.
std::expected<void, ApiError> apply_patch(store::WriteTx& tx, const SettingsPatchInput& patch,
                                          kernel::EffectLog& log);

// Whether a journaled settings change (or account-disconnect record) comes from the user:
// the front end acting for the user, or the system acting for the user or for itself (the
// shell's language and shortcut readers). MCP clients, workflows and changes of AI, rule,
// workflow or MCP origin never are.
bool user_change(kernel::CallerKind caller, contract::enums::Origin origin);

// Who asks for a journaled settings change: only the user may change settings, and only for
// accounts the caller may reach.
struct PatchCaller {
  bool is_user = false;
  store::AccountFilter accounts = store::AccountFilter::all();
};

// The effect of a journaled settingsPatch action: refuses another kind (INTERNAL "settings
// effect on another kind"), a caller that is not the user (PERMISSION_DENIED "settings can
// only be changed by the user") and an account scope outside the caller's accounts
// (NOT_FOUND "account not found"), then applies the patch.
std::expected<void, ApiError> apply_patch_effect(store::WriteTx& tx,
                                                 contract::actions::ActionKindTag kind,
                                                 const PatchCaller& caller,
                                                 const SettingsPatchInput& patch,
                                                 kernel::EffectLog& log);

// Stores one value (none or JSON null: clears) unless its compact text is already stored,
// and records the change on `log`.
std::expected<void, ApiError> write_value(store::WriteTx& tx, std::string_view scope,
                                          std::string_view key,
                                          const std::optional<nlohmann::json>& value,
                                          kernel::EffectLog& log);

// Upserts (text) or deletes (none) one row and keeps the mirrored account columns in step.
// Records no effect.
std::expected<void, ApiError> store_value(store::WriteTx& tx, std::string_view scope,
                                          std::string_view key,
                                          const std::optional<std::string>& text);

// Undoes one recorded change: "<scope>|<key>" gets its before text back (none: deleted).
std::expected<void, ApiError> revert(store::WriteTx& tx, std::string_view entity_key,
                                     const std::optional<std::string>& before);

// The stored value; none when there is no row or its text does not read as JSON.
std::expected<std::optional<nlohmann::json>, store::StoreError> read_raw(
    const store::Connection& conn, std::string_view scope, std::string_view key);

// The value in force: the account's override (for keys that allow one), else the global
// value, else the catalogue default; JSON null for a key outside the catalogue.
std::expected<nlohmann::json, ApiError> effective(const store::Connection& conn,
                                                  std::string_view key,
                                                  std::optional<std::int64_t> account);

using AccountPredicate = std::function<bool(std::int64_t)>;

// Global values of every catalogue key, with the overrides of the accounts `admits` and of
// contacts; rows with keys outside the catalogue or broken JSON are left out.
std::expected<SettingsSnapshot, store::StoreError> snapshot(const store::Connection& conn,
                                                            const AccountPredicate& admits);

// Months of sent mail to scan, 0..600: the stored months, else the former years setting
// times twelve, else the default. Never fails.
std::int64_t sent_scan_months(const store::Connection& conn);

// The account id of an "account:<id>" scope (or of any "<prefix><id>"), none otherwise.
std::optional<std::int64_t> scoped_id(std::string_view scope, std::string_view prefix);

}  // namespace orvel::runtime::settings
