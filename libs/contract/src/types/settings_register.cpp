// The settings family's published types, for the central type list.
#include <nlohmann/json.hpp>

#include "orvel/contract/catalogue.h"
#include "orvel/contract/types/settings_patch.h"
#include "orvel/contract/types/settings_values.h"

namespace orvel::contract {

// Adds the whole settings family to the given catalogue in one call: the three patch types first,
// then the nine value types. The list repeats, in the same order, what
// register_settings_patch_types and register_settings_value_types add, so a new settings type has
// to be entered in both places for the lists to agree.
void register_settings_types(Catalogue& catalogue) {
  catalogue.add<types::runtime::SettingsScope>();
  catalogue.add<types::runtime::SettingChange>();
  catalogue.add<types::runtime::SettingsPatchInput>();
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
