/*
 * Works down from a whole patch to one value: validate_patch runs validate_change on each entry,
 * which finds the catalogue row, checks the scope and hands a value that is not a clear to
 * validate_value. That function switches on the row's kind and calls a helper, which checks the
 * JSON type first, then general bounds, then the rules of single keys. A Reason holds the first
 * refusal met, or nothing when the value passes, so the order of checks decides which word the
 * caller sees. No state is kept between calls.
 */
#include "settings/settings_validation.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "orvel/contract/codec.h"
#include "orvel/contract/enums.h"
#include "orvel/core/time.h"
#include "orvel/runtime/shortcuts.h"
#include "settings/setting_values.h"
#include "settings/settings_internal.h"

namespace orvel::runtime::settings {
namespace {

using contract::settings::SettingKind;
using nlohmann::json;
using Reason = std::optional<std::string>;

constexpr std::size_t kMaxTextBytes = 20000;
constexpr std::size_t kMaxListItemBytes = 64;
constexpr std::size_t kMaxExtraAddresses = 100;
constexpr std::size_t kMaxPurposeChars = 300;
constexpr std::size_t kMaxCustomPresetBytes = 64;
constexpr std::size_t kMaxCalendarIdDigits = 18;
constexpr int kHues = 360;

bool all_digits(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// Accepts an empty text, or digits with a value of 0 to 359. The limit is tested after each digit,
// so a long text stops early and cannot overflow `value`. "360" goes 3, 36, 360 and fails on the
// last digit; "007" passes, as leading zeros add nothing.
bool hue_text(std::string_view text) {
  if (text.empty()) return true;
  if (!all_digits(text)) return false;
  long value = 0;
  for (char c : text) {
    value = value * 10 + (c - '0');
    if (value >= kHues) return false;
  }
  return true;
}

// A key without a branch here passes: for it, the type and byte checks in text_value are the whole
// rule.
Reason text_rule(const SettingDef& def, const std::string& text) {
  const std::string_view key = def.key;
  if (key == "orvel.baseUrl") {
    if (!contract::settings::orvel_base_url_ok(text)) return "invalid_url";
  } else if (key == "account.color") {
    if (!hue_text(text)) return "invalid_option";
  } else if (key == "account.purpose") {
    // This limit compares scalar_count, while the other length limits in this function compare
    // size(), which counts bytes.
    if (scalar_count(text) > kMaxPurposeChars) return "too_long";
  } else if (key == "notarize.tsaUrl") {
    if (!text.starts_with("https://") && !text.starts_with("http://")) return "invalid_url";
  } else if (key == "shortcuts.preset") {
    const bool named = std::ranges::find(def.allowed, std::string_view(text)) != def.allowed.end();
    // 7 is the length of "custom:", so `custom` counts the bytes of the name after it.
    // "custom:abc" gives 3 and passes; a bare "custom:" and a text without the prefix both give 0
    // and pass only if the catalogue row lists them.
    const std::size_t custom = text.starts_with("custom:") ? text.size() - 7 : 0;
    if (!named && (custom < 1 || custom > kMaxCustomPresetBytes)) return "invalid_option";
  } else if (key == "translate.target") {
    // "auto" needs its own case because its four letters do not fit a language tag, whose first
    // part has 2 or 3.
    if (text != "auto" && (text.size() > kMaxListItemBytes || !is_language_tag(text))) {
      return "invalid_item";
    }
  } else if (key == "general.downloadsDir") {
    // An empty text has no leading slash and is refused too; going back to no value is done with a
    // clear, which does not reach this rule.
    if (!text.starts_with('/')) return "not_absolute";
  } else if (key == "calendar.defaultCalendar") {
    // Any number of 18 digits fits a signed 64-bit integer. all_digits is true for an empty text,
    // so "" passes, as does "0"; calendar_of in sync_settings.cpp reads both as no calendar.
    if (text.size() > kMaxCalendarIdDigits || !all_digits(text)) return "invalid_option";
  }
  return std::nullopt;
}

Reason text_value(const SettingDef& def, const json& value) {
  if (!value.is_string()) return "not_a_string";
  // get_ref throws when the stored type differs, so the is_string check must stay above it.
  const auto& text = value.get_ref<const std::string&>();
  if (text.size() > kMaxTextBytes) return "too_long";
  return text_rule(def, text);
}

Reason number_value(const SettingDef& def, const json& value) {
  // is_number must come first, since get<double> throws on a text. NaN has to be caught here
  // because both range comparisons below are false for it and would let it through.
  if (!value.is_number() || !std::isfinite(value.get<double>())) return "not_a_number";
  const double number = value.get<double>();
  // Both bounds are inclusive and either may be absent. The range is tested before wholeness: with
  // bounds 10 and 20, 20.5 is "out_of_range" and 12.5 is "not_a_whole_number" unless the row takes
  // fractions. 12.0 passes as whole.
  if ((def.min && number < *def.min) || (def.max && number > *def.max)) return "out_of_range";
  if (!def.takes_fractions() && std::floor(number) != number) return "not_a_whole_number";
  return std::nullopt;
}

Reason option_value(const SettingDef& def, const json& value) {
  if (!value.is_string()) return "not_a_string";
  const auto& text = value.get_ref<const std::string&>();
  if (std::ranges::find(def.allowed, std::string_view(text)) == def.allowed.end()) {
    return "invalid_option";
  }
  return std::nullopt;
}

// Extra addresses return before the 64-byte limit, so is_plain_address alone decides on them. A
// key with no rule of its own accepts any text of 1 to 64 bytes.
bool list_item_ok(std::string_view key, const json& item) {
  if (!item.is_string()) return false;
  const auto& text = item.get_ref<const std::string&>();
  if (text.empty()) return false;
  if (key == "account.extraAddresses") return is_plain_address(text);
  if (text.size() > kMaxListItemBytes) return false;
  if (key == "ai.myLanguages" || key == "translate.languages") return is_language_tag(text);
  return true;
}

// An empty list passes and repeated items are not looked for. The count is tested before the
// items, so 101 malformed addresses give "too_many", not "invalid_item".
Reason text_list_value(const SettingDef& def, const json& value) {
  if (!value.is_array()) return "not_a_list";
  if (def.key == "account.extraAddresses" && value.size() > kMaxExtraAddresses) return "too_many";
  for (const auto& item : value) {
    if (!list_item_ok(def.key, item)) return "invalid_item";
  }
  return std::nullopt;
}

// Unlike a text list, this one must not be empty. Items run from 1 to 365 inclusive, and fractions
// such as 1.5 pass; order and repeats are not checked.
Reason number_list_value(const json& value) {
  if (!value.is_array()) return "not_a_list";
  if (value.empty()) return "empty";
  for (const auto& item : value) {
    if (!item.is_number() || !std::isfinite(item.get<double>())) return "invalid_item";
    const double number = item.get<double>();
    if (number < 1 || number > 365) return "invalid_item";
  }
  return std::nullopt;
}

// Wraps the name as a JSON string and lets the enum's own decoder judge it, so the known kinds
// need no second list here.
bool notification_kind(const std::string& name) {
  return contract::from_value<contract::enums::NotificationKind>(json(name)).has_value();
}

// The name matters only for "off": {"track": "off"} passes, while "off" under a name other than
// these two is refused. The other three levels pass under any name.
bool autonomy_ok(const std::string& name, const json& value) {
  if (!value.is_string()) return false;
  const auto& level = value.get_ref<const std::string&>();
  if (level == "suggest" || level == "apply" || level == "silent") return true;
  return level == "off" && (name == "track" || name == "archiveDelivered");
}

// Whether every member passes `ok(name, value)`.
template <class F>
bool members_ok(const json& map, F ok) {
  for (const auto& [name, value] : map.items()) {
    if (!ok(name, value)) return false;
  }
  return true;
}

Reason map_value(const SettingDef& def, const json& value) {
  if (!value.is_object()) return "not_a_map";
  const std::string_view key = def.key;
  // Starts as true, so a key without a branch below accepts any object. An empty map also passes
  // each members_ok check, as there is no member to fail.
  bool ok = true;
  if (key == "ai.categoryNotes") {
    ok = members_ok(value, [](const std::string&, const json& v) { return v.is_string(); });
  } else if (key == "proof.checks") {
    ok = members_ok(value, [](const std::string&, const json& v) { return v.is_boolean(); });
  } else if (key == "ai.suggestionKinds" || key == "ai.selectionActions") {
    // Read once, outside the lambda, because the lambda runs for each member. The names in the
    // row's default are the allowed ones; if that default is not an object, only an empty map
    // passes.
    const json defaults = def.default_value();
    ok = members_ok(value, [&](const std::string& name, const json& v) {
      return v.is_boolean() && defaults.is_object() && defaults.contains(name);
    });
  } else if (key == "ai.autonomy") {
    ok = members_ok(value, autonomy_ok);
  } else if (key == "ai.thresholds") {
    // A member that is not a number fails this test as well, so it is reported as "out_of_range"
    // rather than "invalid_item". Both 0 and 1 are allowed.
    const bool in_range = members_ok(value, [](const std::string&, const json& v) {
      return v.is_number() && v.get<double>() >= 0 && v.get<double>() <= 1;
    });
    if (!in_range) return "out_of_range";
  } else if (key == "notifications.kinds") {
    ok = members_ok(value, [](const std::string& name, const json& v) {
      return v.is_boolean() && notification_kind(name);
    });
  } else if (key == "ai.models") {
    if (!read_model_choices(value)) return "invalid_shape";
  } else if (key == "shortcuts.overrides") {
    // The shape is checked first, so validate_overrides is given only a value that
    // read_shortcut_overrides could read; its answer is returned as the final one.
    if (!read_shortcut_overrides(value)) return "invalid_shape";
    return shortcuts::validate_overrides(value);
  }
  if (!ok) return "invalid_item";
  return std::nullopt;
}

Reason record_value(const SettingDef& def, const json& value) {
  // For structured keys the reader is the check and its result is dropped. Other records need only
  // be objects, whatever their members are.
  if (is_structured(def.key)) {
    if (!read_structured(def.key, value)) return "invalid_shape";
    return std::nullopt;
  }
  if (!value.is_object()) return "not_an_object";
  return std::nullopt;
}

// Each known key is first turned into typed values and only then checked for content, which
// separates "invalid_shape" from "invalid_item". Keys without a reader need only be arrays.
Reason record_list_value(const SettingDef& def, const json& value) {
  const std::string_view key = def.key;
  if (key == "home.blocks") {
    auto blocks = read_home_blocks(value);
    if (!blocks) return "invalid_shape";
    if (!home_blocks_ok(*blocks)) return "invalid_item";
  } else if (key == "snooze.presets") {
    auto presets = read_snooze_presets(value);
    if (!presets) return "invalid_shape";
    // validate_presets returns the problems it found, so empty means good there, while an empty
    // preset list is itself refused.
    if (presets->empty() || !core::time::validate_presets(*presets).empty()) {
      return "invalid_item";
    }
  } else if (key == "shortcuts.customPresets") {
    if (!read_shortcut_presets(value)) return "invalid_shape";
  } else if (key == "ai.customSelectionActions") {
    auto actions = read_selection_actions(value);
    if (!actions) return "invalid_shape";
    if (!selection_actions_ok(*actions)) return "invalid_item";
  } else if (!value.is_array()) {
    return "not_a_list";
  }
  return std::nullopt;
}

// Each scope is governed by its own flag in the row; a scope that is neither an account nor a
// contact is judged by the global flag.
bool scope_allows(const SettingDef& def, const contract::types::runtime::SettingsScope& scope) {
  namespace scope_kind = contract::types::runtime::scope;
  if (std::holds_alternative<scope_kind::Account>(scope)) return def.account;
  if (std::holds_alternative<scope_kind::Contact>(scope)) return def.contact;
  return def.global;
}

// Per-account keys that have no meaning globally: they may only be cleared there.
constexpr std::array<std::string_view, 3> kAccountOnlyValues = {"account.extraAddresses",
                                                                "account.purpose", "account.color"};

}  // namespace

std::expected<void, ApiError> validate_patch(const SettingsPatchInput& patch) {
  if (patch.changes.empty()) return std::unexpected(ApiError::fields({{"changes", "required"}}));
  std::vector<contract::error::FieldError> problems;
  // The loop goes on after a bad change, so one answer names them all, with indexes counted in the
  // patch as sent. Changes are judged singly: two for the same key are not compared.
  for (std::size_t i = 0; i < patch.changes.size(); ++i) {
    if (auto reason = validate_change(patch, patch.changes[i])) {
      problems.push_back({"changes[" + std::to_string(i) + "]", std::move(*reason)});
    }
  }
  if (problems.empty()) return {};
  return std::unexpected(ApiError::fields(std::move(problems)));
}

std::optional<std::string> validate_change(const SettingsPatchInput& patch,
                                           const SettingChange& change) {
  const SettingDef* def = contract::settings::find(change.key);
  if (def == nullptr) return "unknown_key";
  if (!scope_allows(*def, patch.scope)) return "scope_not_allowed";
  // A clear comes in two forms, no value at all and an explicit JSON null. Dereferencing
  // `change.value` further down relies on both having returned here.
  const bool clears = !change.value || change.value->is_null();
  if (clears) return std::nullopt;
  // Must stay below the return for clears: a global patch may clear "account.color" but not set
  // it, and testing this earlier would refuse the clear too.
  if (std::holds_alternative<contract::types::runtime::scope::Global>(patch.scope) &&
      std::ranges::find(kAccountOnlyValues, def->key) != kAccountOnlyValues.end()) {
    return "scope_not_allowed";
  }
  return validate_value(*def, change.value->json());
}

std::optional<std::string> validate_value(const SettingDef& def, const nlohmann::json& value) {
  switch (def.kind) {
    case SettingKind::kBool:
      if (!value.is_boolean()) return "not_a_bool";
      return std::nullopt;
    case SettingKind::kString:
      return text_value(def, value);
    case SettingKind::kNumber:
      return number_value(def, value);
    case SettingKind::kChoice:
      return option_value(def, value);
    case SettingKind::kStringList:
      return text_list_value(def, value);
    case SettingKind::kNumberList:
      return number_list_value(value);
    case SettingKind::kMap:
      return map_value(def, value);
    case SettingKind::kRecord:
      return record_value(def, value);
    case SettingKind::kRecordList:
      return record_list_value(def, value);
  }
  // Every case above returns, so only a kind without a case gets here, and its value passes
  // unchecked. A new kind needs its own case.
  return std::nullopt;
}

}  // namespace orvel::runtime::settings
