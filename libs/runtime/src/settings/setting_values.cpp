/*
 * Turns parsed JSON into typed setting values through the contract codec, adding one check of its
 * own for snooze rules. Code that wants the value calls a typed reader; code that knows only the
 * key goes through read_structured, which finds the reader in a constant table and keeps just
 * success or the error. Nothing here holds changing state.
 */
#include "settings/setting_values.h"

#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "orvel/contract/codec.h"

namespace orvel::runtime::settings {
namespace {

// The contract's codec already reads these records the way the settings need: unknown keys
// skipped, the array form of a record, integer widths, and no fractions or exponents.
template <class T>
ReadResult<T> read_as(const nlohmann::json& value) {
  // The codec's message becomes the reason of the ShapeError; its other error details are not
  // passed on.
  auto read = contract::from_value<T>(value);
  if (!read) return std::unexpected(ShapeError{std::move(read.error().message)});
  return std::move(*read);
}

// Drops the typed value but keeps the error, so that readers with different result types fit the
// one function pointer type of the table.
template <class T>
std::expected<void, ShapeError> discard(ReadResult<T> read) {
  if (!read) return std::unexpected(std::move(read.error()));
  return {};
}

using StructuredReader = std::expected<void, ShapeError> (*)(const nlohmann::json&);

// The reader is a plain function pointer, so the lambdas in the table must not capture anything.
struct StructuredKey {
  std::string_view key;
  StructuredReader read;
};

// The size must match the number of entries: a larger one compiles but leaves entries with a null
// reader. The three toolbar keys share one layout reader.
const std::array<StructuredKey, 10> kStructured = {{
    {"snooze.presets", [](const nlohmann::json& v) { return discard(read_snooze_presets(v)); }},
    {"toolbar.thread", [](const nlohmann::json& v) { return discard(read_toolbar_layout(v)); }},
    {"toolbar.compose", [](const nlohmann::json& v) { return discard(read_toolbar_layout(v)); }},
    {"toolbar.bulk", [](const nlohmann::json& v) { return discard(read_toolbar_layout(v)); }},
    {"ai.models", [](const nlohmann::json& v) { return discard(read_model_choices(v)); }},
    {"shortcuts.overrides",
     [](const nlohmann::json& v) { return discard(read_shortcut_overrides(v)); }},
    {"shortcuts.customPresets",
     [](const nlohmann::json& v) { return discard(read_shortcut_presets(v)); }},
    {"ai.customSelectionActions",
     [](const nlohmann::json& v) { return discard(read_selection_actions(v)); }},
    {"home.blocks", [](const nlohmann::json& v) { return discard(read_home_blocks(v)); }},
    {"ai.local", [](const nlohmann::json& v) { return discard(read_local_model(v)); }},
}};

// Returns a pointer into the constant table, or null for a key without a structured reader.
const StructuredKey* find_structured(std::string_view key) {
  for (const auto& entry : kStructured) {
    if (entry.key == key) return &entry;
  }
  return nullptr;
}

}  // namespace

ReadResult<std::vector<SnoozePreset>> read_snooze_presets(const nlohmann::json& value) {
  // A rule is an object tagged inside by "type"; unlike the presets holding it, it has no
  // array form, which the codec would otherwise take.
  if (value.is_array()) {
    // Looks only for rules of the wrong kind. A preset with no rule, or an array of another
    // length, passes this loop and is judged by the codec below.
    for (const auto& preset : value) {
      const nlohmann::json* rule = nullptr;
      if (preset.is_object()) {
        const auto found = preset.find("rule");
        if (found != preset.end()) rule = &*found;
      } else if (preset.is_array() && preset.size() == 4) {
        // In the array form fields go by position and the rule is the fourth, so [a, b, c, [..]]
        // is refused here while [a, b, c, {..}] goes on to the codec. A new field in the preset
        // would change both the size and this index.
        rule = &preset[3];
      }
      if (rule != nullptr && !rule->is_object()) {
        return std::unexpected(ShapeError{"a snooze rule must be an object"});
      }
    }
  }
  return read_as<std::vector<SnoozePreset>>(value);
}

ReadResult<ToolbarLayout> read_toolbar_layout(const nlohmann::json& value) {
  return read_as<ToolbarLayout>(value);
}

ReadResult<std::map<std::string, ModelChoice>> read_model_choices(const nlohmann::json& value) {
  return read_as<std::map<std::string, ModelChoice>>(value);
}

ReadResult<OverrideMap> read_shortcut_overrides(const nlohmann::json& value) {
  return read_as<OverrideMap>(value);
}

ReadResult<std::vector<ShortcutPreset>> read_shortcut_presets(const nlohmann::json& value) {
  return read_as<std::vector<ShortcutPreset>>(value);
}

ReadResult<std::vector<SelectionAction>> read_selection_actions(const nlohmann::json& value) {
  return read_as<std::vector<SelectionAction>>(value);
}

ReadResult<std::vector<HomeBlockPref>> read_home_blocks(const nlohmann::json& value) {
  return read_as<std::vector<HomeBlockPref>>(value);
}

ReadResult<LocalModelSettings> read_local_model(const nlohmann::json& value) {
  return read_as<LocalModelSettings>(value);
}

bool is_structured(std::string_view key) { return find_structured(key) != nullptr; }

std::expected<void, ShapeError> read_structured(std::string_view key, const nlohmann::json& value) {
  const auto* entry = find_structured(key);
  // With no reader there is nothing to check, so success does not show that the key is structured;
  // is_structured tells the two apart.
  if (entry == nullptr) return {};
  return entry->read(value);
}

}  // namespace orvel::runtime::settings
