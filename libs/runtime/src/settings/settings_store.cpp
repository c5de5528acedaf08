// The write side of the settings store: patches, single writes, reverts, and the account
// columns that mirror per-account settings.
#include <algorithm>
#include <iterator>
#include <set>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvel/base/expected.h"
#include "orvel/contract/codec.h"
#include "orvel/contract/settings.h"
#include "orvel/runtime/shortcuts.h"
#include "orvel/store/api_error.h"
#include "orvel/store/connection.h"
#include "orvel/store/mailbox.h"
#include "orvel/store/projection.h"
#include "orvel/store/settings.h"
#include "orvel/store/write_tx.h"
#include "settings/settings.h"
#include "settings/settings_internal.h"
#include "settings/settings_validation.h"

namespace orvel::runtime::settings {
namespace {

using contract::error::ErrorCode;
using nlohmann::json;
using store::StoreError;
using store::Topic;

// Changes settings inside a write transaction and keeps the account columns derived from them in
// step. A patch is validated, its scope resolved to text, and then each change goes through
// write_value, which compares old and new text and logs the difference for undo. Both write_value
// and revert end in store_value, which writes or erases the row, announces the key and then calls
// the mirror functions. The mirrors read the value in force back from the store, so the row must
// be written before they run.
std::expected<std::optional<std::int64_t>, StoreError> single_int(const store::Connection& conn,
                                                                  std::string_view sql,
                                                                  std::int64_t id) {
  ORVEL_TRY(auto st, conn.prepare_cached(sql));
  ORVEL_TRY_VOID(st.bind(1, id));
  ORVEL_TRY(bool row, st.step());
  // A missing row and an SQL NULL both come back as none, so callers cannot tell them apart.
  if (!row || st.is_null(0)) return std::nullopt;
  return st.column_int64(0);
}

std::expected<std::vector<std::int64_t>, StoreError> affected_accounts(
    const store::Connection& conn, std::string_view scope) {
  // An account scope names its account directly, without checking that it exists. A global change
  // reaches all rows of v_account, because accounts may inherit the value, and a contact scope
  // reaches none.
  if (auto id = scoped_id(scope, "account:")) return std::vector<std::int64_t>{*id};
  std::vector<std::int64_t> out;
  if (scope != "global") return out;
  ORVEL_TRY(auto st, conn.prepare("SELECT id FROM v_account"));
  for (;;) {
    ORVEL_TRY(bool row, st.step());
    if (!row) break;
    out.push_back(st.column_int64(0));
  }
  return out;
}

void note_account(store::WriteTx& tx, std::int64_t account) {
  tx.changed_id(Topic::kAccount, std::to_string(account));
  tx.changed_account(account);
}

// Anything but a stored boolean, null included, counts as switched on.
bool flag_or_true(const json& value) { return value.is_boolean() ? value.get<bool>() : true; }

// Gives the names set to true as JSON array text: {"a":true,"b":false,"c":1} becomes ["a"]. A
// value that is not an object gives "[]".
std::string enabled_kinds(const json& kinds) {
  json names = json::array();
  if (kinds.is_object()) {
    for (const auto& [name, on] : kinds.items()) {  // object members come sorted by name
      if (on.is_boolean() && on.get<bool>()) names.push_back(name);
    }
  }
  // dump throws when a name is not valid UTF-8; catching it here keeps the exception from leaving
  // functions that report errors through their return value.
  try {
    return names.dump();
  } catch (const json::exception&) {
    return "[]";
  }
}

// Recomputes all three switch values whichever key changed, since set_account_switches takes them
// together. Values are resolved for the account, so a global change does not overwrite what an
// account override decides.
std::expected<void, ApiError> mirror_switches(store::WriteTx& tx, std::int64_t account) {
  const auto& conn = tx.conn();
  ORVEL_TRY(json ai, effective(conn, "ai.enabled", account));
  ORVEL_TRY(json notify, effective(conn, "notifications.enabled", account));
  ORVEL_TRY(json kinds, effective(conn, "notifications.kinds", account));
  const bool ai_on = flag_or_true(ai);
  // The old flag has to be read before set_account_switches runs, or the comparison below would
  // see the new value and never find a flip.
  ORVEL_TRY(auto previous,
            api(single_int(conn, "SELECT ai_enabled != 0 FROM v_account WHERE id = ?1", account)));
  ORVEL_TRY_VOID(api(store::mailbox::set_account_switches(
      conn, account, ai_on, flag_or_true(notify), enabled_kinds(kinds))));
  // The projection is touched just when the AI flag really flips, so a change to notifications, or
  // a global change hidden by an override, skips that work. With no previous value there is
  // nothing to compare.
  if (previous && (*previous != 0) != ai_on) {
    ORVEL_TRY_VOID(api(store::projection::touch_ai_sorted_for_account(tx, account)));
  }
  note_account(tx, account);
  return {};
}

// A hue in decimal digits below 360, or none.
std::optional<std::int64_t> hue_of(const json& value) {
  if (!value.is_string()) return std::nullopt;
  const auto& text = value.get_ref<const std::string&>();
  if (text.empty()) return std::nullopt;
  std::int64_t hue = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    hue = hue * 10 + (c - '0');
    // Checking after each digit keeps the number small: it is at most 359 before the next step, so
    // the product cannot exceed 3599 and a long digit string cannot overflow. "359" is accepted,
    // "360" is not, and "007" gives 7.
    if (hue >= 360) return std::nullopt;
  }
  return hue;
}

std::expected<void, ApiError> mirror_color(store::WriteTx& tx, std::int64_t account) {
  ORVEL_TRY(json color, effective(tx.conn(), "account.color", account));
  auto hue = hue_of(color);
  // Without a usable hue the account column keeps its present colour and no change is announced.
  if (!hue) return {};
  ORVEL_TRY_VOID(api(store::mailbox::set_account_color(tx.conn(), account, *hue)));
  note_account(tx, account);
  return {};
}

// Runs after the setting row has changed and returns at once for keys that have no effect on
// accounts.
std::expected<void, ApiError> mirror_accounts(store::WriteTx& tx, std::string_view scope,
                                              std::string_view key) {
  const bool switches =
      key == "ai.enabled" || key == "notifications.enabled" || key == "notifications.kinds";
  // A global colour is not copied to accounts, which would give them all the same hue.
  const bool color = key == "account.color" && scope != "global";
  const bool languages = key == "ai.myLanguages";
  if (!switches && !color && !languages) return {};
  ORVEL_TRY(auto accounts, api(affected_accounts(tx.conn(), scope)));
  for (std::int64_t account : accounts) {
    if (switches) {
      ORVEL_TRY_VOID(mirror_switches(tx, account));
    } else if (color) {
      ORVEL_TRY_VOID(mirror_color(tx, account));
    } else {
      // Languages have no column to fill here; the account is just marked as touched in the
      // transaction.
      tx.touch_account(account);
    }
  }
  return {};
}

// An absent or non-string preset falls back to the same name, so the states before and after the
// patch are compared on equal terms.
std::string preset_of(const std::optional<json>& value) {
  return value && value->is_string() ? value->get<std::string>() : "orvel";
}

// A global patch may not add a clash between shortcuts; clashes that already exist stay.
std::expected<void, ApiError> check_shortcut_clashes(const store::Connection& conn,
                                                     const SettingsPatchInput& patch) {
  const auto& changes = patch.changes;
  // The check applies when the patch sets the overrides to an object; a patch that removes them,
  // or leaves them out, returns early.
  auto overrides = std::ranges::find_if(changes, [](const auto& c) {
    return c.key == "shortcuts.overrides" && c.value && c.value->json().is_object();
  });
  if (overrides == changes.end()) return {};
  const auto& wanted = overrides->value;  // always set: the search asked for an object
  if (!wanted) return {};
  ORVEL_TRY(auto stored_preset, api(read_raw(conn, "global", "shortcuts.preset")));
  const std::string before_preset = preset_of(stored_preset);
  // Starts from the stored preset, so a patch that changes just the overrides is judged against
  // the preset that stays in force. If the patch also changes the preset, the new one is used; if
  // it clears it, the fallback applies.
  std::string after_preset = before_preset;
  auto preset =
      std::ranges::find_if(changes, [](const auto& c) { return c.key == "shortcuts.preset"; });
  if (preset != changes.end()) {
    const auto& chosen = preset->value;
    after_preset = preset_of(chosen ? std::optional<json>(chosen->json()) : std::nullopt);
  }
  ORVEL_TRY(auto stored_overrides, api(read_raw(conn, "global", "shortcuts.overrides")));
  const json before_overrides =
      stored_overrides && stored_overrides->is_object() ? *stored_overrides : json::object();
  // Computed from the stored state, so this check has to run before the patch writes anything.
  const auto before = shortcuts::conflicts(before_preset, before_overrides);
  for (const auto& clash : shortcuts::conflicts(after_preset, wanted->json())) {
    if (before.contains(clash)) continue;
    // The error points at the overrides entry by its zero-based place in the patch: as the third
    // change it is reported as "changes[2]".
    const auto position = std::distance(changes.begin(), overrides);
    return std::unexpected(
        ApiError::fields({{"changes[" + std::to_string(position) + "]", "shortcut_conflict"}}));
  }
  return {};
}

std::expected<std::string, ApiError> resolve_scope(const store::Connection& conn,
                                                   const SettingsScope& scope) {
  // An account that is being removed is treated as not found, so no new settings are written for
  // it.
  if (const auto* account = std::get_if<contract::types::runtime::scope::Account>(&scope)) {
    ORVEL_TRY(
        auto found,
        api(single_int(conn, "SELECT id FROM v_account WHERE id = ?1 AND status != 'removing'",
                       account->account_id.value())));
    if (!found) return std::unexpected(ApiError(ErrorCode::kNotFound, "account not found"));
  }
  return scope_text(scope);
}

// The first colour change of an account starts from its current hue, so that undo can
// restore it.
std::expected<void, ApiError> seed_color(store::WriteTx& tx, std::string_view scope) {
  auto account = scoped_id(scope, "account:");
  if (!account) return {};
  ORVEL_TRY(auto stored, api(read_raw(tx.conn(), scope, "account.color")));
  // A stored colour already gives undo something to return to, so seeding happens once and does
  // not replace it.
  if (stored) return {};
  ORVEL_TRY(auto hue,
            api(single_int(tx.conn(), "SELECT color_hue FROM v_account WHERE id = ?1", *account)));
  if (!hue) return {};
  // Goes through store_value, not write_value, so the seed itself is not logged. With a column hue
  // of 210 and no stored colour, a change to "30" first stores "210"; write_value then logs "210"
  // as the old value. Without the seed it would log none, and undo would erase the row instead of
  // writing the old hue back.
  return store_value(tx, scope, "account.color", json(std::to_string(*hue)).dump());
}

}  // namespace

// Validation, the clash check and the scope lookup come before the first write, so a patch refused
// by them leaves the settings untouched. A failure inside the loop ends it with earlier changes
// already written to `tx`; nothing here takes them back, so the caller must not commit after an
// error.
std::expected<void, ApiError> apply_patch(store::WriteTx& tx, const SettingsPatchInput& patch,
                                          kernel::EffectLog& log) {
  ORVEL_TRY_VOID(validate_patch(patch));
  if (std::holds_alternative<contract::types::runtime::scope::Global>(patch.scope)) {
    ORVEL_TRY_VOID(check_shortcut_clashes(tx.conn(), patch));
  }
  ORVEL_TRY(const std::string scope, resolve_scope(tx.conn(), patch.scope));
  for (const auto& change : patch.changes) {
    // Seeding must come before write_value, which reads the old text for the log.
    if (change.key == "account.color") ORVEL_TRY_VOID(seed_color(tx, scope));
    std::optional<json> value;
    // A change without a value passes none on, which erases the stored row for that scope.
    if (change.value) value = change.value->json();
    ORVEL_TRY_VOID(write_value(tx, scope, change.key, value, log));
  }
  return {};
}

// The interface counts as the user just for user-originated actions, and the system caller also
// for its own. Any other kind of caller is refused, so a kind added later stays refused until it
// gets a case here.
bool user_change(kernel::CallerKind caller, contract::enums::Origin origin) {
  using contract::enums::Origin;
  switch (caller) {
    case kernel::CallerKind::kUi:
      return origin == Origin::kUser;
    case kernel::CallerKind::kSystem:
      return origin == Origin::kUser || origin == Origin::kSystem;
    default:
      return false;
  }
}

// Checks the action kind, the caller and the account access before handing over to apply_patch, so
// a refused call writes and logs nothing.
std::expected<void, ApiError> apply_patch_effect(store::WriteTx& tx,
                                                 contract::actions::ActionKindTag kind,
                                                 const PatchCaller& caller,
                                                 const SettingsPatchInput& patch,
                                                 kernel::EffectLog& log) {
  if (kind != contract::actions::ActionKindTag::kSettingsPatch) {
    return std::unexpected(ApiError(ErrorCode::kInternal, "settings effect on another kind"));
  }
  if (!caller.is_user) {
    return std::unexpected(
        ApiError(ErrorCode::kPermissionDenied, "settings can only be changed by the user"));
  }
  const auto* account = std::get_if<contract::types::runtime::scope::Account>(&patch.scope);
  if (account && !caller.accounts.allows(account->account_id.value())) {
    // Gives the same code and text as resolve_scope does for a missing account, so the caller
    // cannot learn from the error that the account exists.
    return std::unexpected(ApiError(ErrorCode::kNotFound, "account not found"));
  }
  return apply_patch(tx, patch, log);
}

std::expected<void, ApiError> write_value(store::WriteTx& tx, std::string_view scope,
                                          std::string_view key,
                                          const std::optional<nlohmann::json>& value,
                                          kernel::EffectLog& log) {
  // Reads the old text before the write, both to detect an unchanged value and to log what undo
  // must restore.
  ORVEL_TRY(auto before, api(store::settings::stored_text(tx.conn(), scope, key)));
  std::optional<std::string> after;
  // JSON null and no value mean the same: erase the row.
  if (value && !value->is_null()) {
    // The shared writer gives every double its shortest digits (the JSON library's quick
    // conversion adds a digit to a few), so one value always gives one text.
    auto text = contract::to_text(contract::AnyValue(*value));
    if (!text) return std::unexpected(ApiError(ErrorCode::kInternal, "setting encoding failed"));
    after = std::move(*text);
    // An unchanged value returns without a write, a notification or a log entry; so does erasing a
    // row that is not there. This makes applying the same patch twice harmless and keeps empty
    // steps out of undo.
    if (after == before) return {};
  } else if (!before) {
    return {};
  }
  // The log entry is added after this succeeds, so a failed write leaves no entry behind.
  ORVEL_TRY_VOID(store_value(tx, scope, key, after));
  // The key joins scope and setting, for example "account:7|ai.enabled". revert splits it again,
  // so the two must keep the same separator and order.
  std::string entity_key(scope);
  entity_key.append("|").append(key);
  log.push({std::string(kEffectEntity), std::move(entity_key), "value", std::move(before),
            std::move(after)});
  return {};
}

// Text is expected to be encoded JSON already, and none erases the row. Code that calls the
// store's put or erase directly would miss the notification and leave the account columns stale.
std::expected<void, ApiError> store_value(store::WriteTx& tx, std::string_view scope,
                                          std::string_view key,
                                          const std::optional<std::string>& text) {
  if (text) {
    ORVEL_TRY_VOID(api(store::settings::put(tx.conn(), scope, key, *text, tx.now())));
  } else {
    ORVEL_TRY_VOID(api(store::settings::erase(tx.conn(), scope, key)));
  }
  tx.changed_id(Topic::kSetting, std::string(key));
  return mirror_accounts(tx, scope, key);
}

// Puts back the text held in a log entry, or erases the row when there was none before. It
// bypasses validation and the effect log, while the account columns still follow through
// store_value.
std::expected<void, ApiError> revert(store::WriteTx& tx, std::string_view entity_key,
                                     const std::optional<std::string>& before) {
  // Splits at the first bar, which is right because the scope texts built by scope_text contain
  // none.
  const std::size_t bar = entity_key.find('|');
  if (bar == std::string_view::npos) {
    return std::unexpected(ApiError(ErrorCode::kValidationFailed, "bad setting effect key"));
  }
  return store_value(tx, entity_key.substr(0, bar), entity_key.substr(bar + 1), before);
}

}  // namespace orvel::runtime::settings
