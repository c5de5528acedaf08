// Readers of the structured setting values: snooze presets, toolbar layouts, model
// choices, shortcut overrides and presets, selection actions, Home blocks and the local
// model. A reader turns a parsed JSON value into its typed form or says why it cannot;
// the reason is for logs and tests only (validation reports "invalid_shape").
//
//   auto presets = settings::read_snooze_presets(value);
//   if (!presets) return "invalid_shape";
#pragma once

#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "orvel/contract/types/settings_values.h"

namespace orvel::runtime::settings {

using contract::settings::HomeBlockPref;
using contract::settings::LocalModelSettings;
using contract::settings::ModelChoice;
using contract::settings::SelectionAction;
using contract::settings::ShortcutPreset;
using contract::settings::SnoozePreset;
using contract::settings::ToolbarLayout;

// A command id to the key texts that replace its default keys.
using OverrideMap = std::map<std::string, std::vector<std::string>>;

struct ShapeError {
  std::string reason;
};

template <class T>
using ReadResult = std::expected<T, ShapeError>;

ReadResult<std::vector<SnoozePreset>> read_snooze_presets(const nlohmann::json& value);
ReadResult<ToolbarLayout> read_toolbar_layout(const nlohmann::json& value);
ReadResult<std::map<std::string, ModelChoice>> read_model_choices(const nlohmann::json& value);
ReadResult<OverrideMap> read_shortcut_overrides(const nlohmann::json& value);
ReadResult<std::vector<ShortcutPreset>> read_shortcut_presets(const nlohmann::json& value);
ReadResult<std::vector<SelectionAction>> read_selection_actions(const nlohmann::json& value);
ReadResult<std::vector<HomeBlockPref>> read_home_blocks(const nlohmann::json& value);
ReadResult<LocalModelSettings> read_local_model(const nlohmann::json& value);

// Whether `key` holds one of the structured values above.
bool is_structured(std::string_view key);
// Reads `value` with the reader of `key`; a key that is not structured always reads.
std::expected<void, ShapeError> read_structured(std::string_view key, const nlohmann::json& value);

}  // namespace orvel::runtime::settings
