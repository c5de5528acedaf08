// Declarations of the records held by structured settings.
// The full JSON header first: the codec templates need the complete type.
#include <nlohmann/json.hpp>

#include "orvel/contract/catalogue.h"
#include "orvel/contract/types/settings_values.h"
#include "type_registration.h"

namespace orvel::contract::settings {

namespace snooze_rule {
// Describes the values that structured settings hold, from snooze rules to the local model, and
// registers them in one call. Each declaration builds its TypeInfo once, on first use, from pairs
// of a JSON name and a member pointer. The two halves of a pair are independent, so renaming a C++
// member leaves the JSON name as it is. SnoozeRule is a union and the other eight are records, of
// which SnoozePresetsInput alone asks for kStrict. register_settings_value_types then hands all
// nine to the catalogue.
ORVEL_CONTRACT_TYPE(SnoozeRule) {
  // Each field call belongs to the variant above it. Five variants have a minuteOfDay, each bound
  // to the member of its own struct, so moving a variant means moving its field lines with it. The
  // time is optional for afterDays alone: a rule with days 3 and no minuteOfDay is complete, while
  // nextWeekday takes both of its fields. The thisWeek variant carries no data.
  static const TypeInfo info =
      UnionBuilder<SnoozeRule>("SnoozeRule")
          .variant<AfterMinutes>("afterMinutes", "AfterMinutes")
          .field("minutes", &AfterMinutes::minutes)
          .variant<TodayAt>("todayAt", "TodayAt")
          .field("minuteOfDay", &TodayAt::minute_of_day)
          .variant<TomorrowAt>("tomorrowAt", "TomorrowAt")
          .field("minuteOfDay", &TomorrowAt::minute_of_day)
          .variant<AfterDays>("afterDays", "AfterDays")
          .field("days", &AfterDays::days)
          .field("minuteOfDay", &AfterDays::minute_of_day, Presence::kOptional)
          .variant<ThisWeek>("thisWeek", "ThisWeek")
          .variant<NextWeekday>("nextWeekday", "NextWeekday")
          .field("weekday", &NextWeekday::weekday)
          .field("minuteOfDay", &NextWeekday::minute_of_day)
          .variant<NextMonthDay>("nextMonthDay", "NextMonthDay")
          .field("day", &NextMonthDay::day)
          .field("minuteOfDay", &NextMonthDay::minute_of_day)
          .build();
  return info;
}
}  // namespace snooze_rule

ORVEL_CONTRACT_TYPE(SnoozePreset) {
  // label and labelKey are both optional and nothing here links them, so code that reads a preset
  // has to cope with either one, both or neither.
  static const TypeInfo info = RecordBuilder<SnoozePreset>("SnoozePreset")
                                   .field("id", &SnoozePreset::id)
                                   .field("label", &SnoozePreset::label, Presence::kOptional)
                                   .field("labelKey", &SnoozePreset::label_key, Presence::kOptional)
                                   .field("rule", &SnoozePreset::rule)
                                   .build();
  return info;
}

ORVEL_CONTRACT_TYPE(SnoozePresetsInput) {
  // presetIds is the sole field and it is optional, so an empty JSON object is a complete input.
  static const TypeInfo info =
      RecordBuilder<SnoozePresetsInput>("SnoozePresetsInput", Strictness::kStrict)
          .field("presetIds", &SnoozePresetsInput::preset_ids, Presence::kOptional)
          .build();
  return info;
}

ORVEL_CONTRACT_TYPE(ToolbarLayout) {
  static const TypeInfo info = RecordBuilder<ToolbarLayout>("ToolbarLayout")
                                   .field("key", &ToolbarLayout::key)
                                   .field("secondary", &ToolbarLayout::secondary)
                                   .field("overflow", &ToolbarLayout::overflow)
                                   .build();
  return info;
}

ORVEL_CONTRACT_TYPE(ModelChoice) {
  // Provider and model come as a pair: neither is marked optional, unlike the model field of
  // LocalModelSettings.
  static const TypeInfo info = RecordBuilder<ModelChoice>("ModelChoice")
                                   .field("provider", &ModelChoice::provider)
                                   .field("model", &ModelChoice::model)
                                   .build();
  return info;
}

ORVEL_CONTRACT_TYPE(ShortcutPreset) {
  static const TypeInfo info = RecordBuilder<ShortcutPreset>("ShortcutPreset")
                                   .field("name", &ShortcutPreset::name)
                                   .field("bindings", &ShortcutPreset::bindings)
                                   .build();
  return info;
}

ORVEL_CONTRACT_TYPE(SelectionAction) {
  static const TypeInfo info = RecordBuilder<SelectionAction>("SelectionAction")
                                   .field("id", &SelectionAction::id)
                                   .field("label", &SelectionAction::label)
                                   .field("instruction", &SelectionAction::instruction)
                                   .build();
  return info;
}

ORVEL_CONTRACT_TYPE(HomeBlockPref) {
  // column is optional and independent of visible, so a hidden block can still carry its column,
  // and a visible one can come without any.
  static const TypeInfo info = RecordBuilder<HomeBlockPref>("HomeBlockPref")
                                   .field("id", &HomeBlockPref::id)
                                   .field("visible", &HomeBlockPref::visible)
                                   .field("column", &HomeBlockPref::column, Presence::kOptional)
                                   .build();
  return info;
}

ORVEL_CONTRACT_TYPE(LocalModelSettings) {
  // Only enabled is not optional, so an object with just enabled set to false is complete. Nothing
  // here ties the other two to it: enabled can be true with no endpoint or model, and readers have
  // to handle that.
  static const TypeInfo info =
      RecordBuilder<LocalModelSettings>("LocalModelSettings")
          .field("enabled", &LocalModelSettings::enabled)
          .field("endpoint", &LocalModelSettings::endpoint, Presence::kOptional)
          .field("model", &LocalModelSettings::model, Presence::kOptional)
          .build();
  return info;
}

}  // namespace orvel::contract::settings

namespace orvel::contract {

void register_settings_value_types(Catalogue& catalogue) {
  // SnoozeRule is defined in the nested snooze_rule namespace but named through settings, so the
  // header has to make it visible there.
  catalogue.add<settings::SnoozeRule>();
  catalogue.add<settings::SnoozePreset>();
  catalogue.add<settings::SnoozePresetsInput>();
  catalogue.add<settings::ToolbarLayout>();
  catalogue.add<settings::ModelChoice>();
  catalogue.add<settings::ShortcutPreset>();
  catalogue.add<settings::SelectionAction>();
  catalogue.add<settings::HomeBlockPref>();
  catalogue.add<settings::LocalModelSettings>();
}

}  // namespace orvel::contract
