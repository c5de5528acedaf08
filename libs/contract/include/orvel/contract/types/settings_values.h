// Records held by structured settings: snooze presets and their rules (snooze.presets),
// toolbar layouts, model choices (ai.models), shortcut presets, custom selection actions,
// Home blocks and local-model settings; plus the input of snooze.presets.resolve.
// The readers check shapes and integer widths only; meaningful ranges (minute of the
// day, weekday) are the snooze preset rules' business.
//
//   auto presets = contract::from_value<std::vector<settings::SnoozePreset>>(stored);
//   if (!presets || presets->empty()) { /* fall back to the built-in presets */ }
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "orvel/contract/codec.h"
#include "orvel/contract/enums.h"
#include "orvel/contract/ids.h"

namespace orvel::contract::settings {

namespace snooze_rule {
struct AfterMinutes {
  std::uint32_t minutes = 0;
  friend bool operator==(const AfterMinutes&, const AfterMinutes&) = default;
};
struct TodayAt {
  std::uint16_t minute_of_day = 0;
  friend bool operator==(const TodayAt&, const TodayAt&) = default;
};
struct TomorrowAt {
  std::uint16_t minute_of_day = 0;
  friend bool operator==(const TomorrowAt&, const TomorrowAt&) = default;
};
struct AfterDays {
  std::uint16_t days = 0;
  std::optional<std::uint16_t> minute_of_day;
  friend bool operator==(const AfterDays&, const AfterDays&) = default;
};
struct ThisWeek {
  friend bool operator==(const ThisWeek&, const ThisWeek&) = default;
};
struct NextWeekday {
  std::uint8_t weekday = 0;
  std::uint16_t minute_of_day = 0;
  friend bool operator==(const NextWeekday&, const NextWeekday&) = default;
};
struct NextMonthDay {
  std::uint8_t day = 0;
  std::uint16_t minute_of_day = 0;
  friend bool operator==(const NextMonthDay&, const NextMonthDay&) = default;
};
}  // namespace snooze_rule

// When a snooze ends, tagged by "type": "afterMinutes", "todayAt", "tomorrowAt",
// "afterDays", "thisWeek", "nextWeekday", "nextMonthDay".
using SnoozeRule =
    std::variant<snooze_rule::AfterMinutes, snooze_rule::TodayAt, snooze_rule::TomorrowAt,
                 snooze_rule::AfterDays, snooze_rule::ThisWeek, snooze_rule::NextWeekday,
                 snooze_rule::NextMonthDay>;
namespace snooze_rule {
ORVEL_CONTRACT_TYPE(SnoozeRule);  // beside the variants, where lookup finds it
}  // namespace snooze_rule

// One preset the owner can pick. Unknown keys are ignored.
struct SnoozePreset {
  std::string id;
  std::optional<std::string> label;
  std::optional<std::string> label_key;
  SnoozeRule rule;
  friend bool operator==(const SnoozePreset&, const SnoozePreset&) = default;
};
ORVEL_CONTRACT_TYPE(SnoozePreset);

// Input of snooze.presets.resolve: which presets to resolve (none: all of them).
struct SnoozePresetsInput {
  std::optional<std::vector<std::string>> preset_ids;
  friend bool operator==(const SnoozePresetsInput&, const SnoozePresetsInput&) = default;
};
ORVEL_CONTRACT_TYPE(SnoozePresetsInput);

// toolbar.thread, toolbar.compose, toolbar.bulk: command identifiers per toolbar area.
struct ToolbarLayout {
  std::vector<ids::CommandId> key;
  std::vector<ids::CommandId> secondary;
  std::vector<ids::CommandId> overflow;
  friend bool operator==(const ToolbarLayout&, const ToolbarLayout&) = default;
};
ORVEL_CONTRACT_TYPE(ToolbarLayout);

// A value of the ai.models map (keyed by task).
struct ModelChoice {
  enums::LlmProvider provider = enums::LlmProvider::kAnthropic;
  std::string model;
  friend bool operator==(const ModelChoice&, const ModelChoice&) = default;
};
ORVEL_CONTRACT_TYPE(ModelChoice);

// An element of shortcuts.customPresets; bindings map a command to its key combinations.
struct ShortcutPreset {
  std::string name;
  std::map<std::string, std::vector<std::string>> bindings;
  friend bool operator==(const ShortcutPreset&, const ShortcutPreset&) = default;
};
ORVEL_CONTRACT_TYPE(ShortcutPreset);

// An element of ai.customSelectionActions.
struct SelectionAction {
  std::string id;
  std::string label;
  std::string instruction;
  friend bool operator==(const SelectionAction&, const SelectionAction&) = default;
};
ORVEL_CONTRACT_TYPE(SelectionAction);

// An element of home.blocks, in display order.
struct HomeBlockPref {
  std::string id;
  bool visible = false;
  std::optional<std::string> column;
  friend bool operator==(const HomeBlockPref&, const HomeBlockPref&) = default;
};
ORVEL_CONTRACT_TYPE(HomeBlockPref);

// The value of ai.local.
struct LocalModelSettings {
  bool enabled = false;
  std::optional<std::string> endpoint;
  std::optional<std::string> model;
  friend bool operator==(const LocalModelSettings&, const LocalModelSettings&) = default;
};
ORVEL_CONTRACT_TYPE(LocalModelSettings);

}  // namespace orvel::contract::settings
