// The settings family's published types, for the central type list.
#include <nlohmann/json.hpp>

#include "orvel/contract/catalog.h"
#include "orvel/contract/types/settings_patch.h"
#include "orvel/contract/types/settings_values.h"

namespace orvel::contract {

void register_settings_types(Catalog& catalog) {
  catalog.add<types::runtime::SettingsScope>();
  catalog.add<types::runtime::SettingChange>();
  catalog.add<types::runtime::SettingsPatchInput>();
  catalog.add<settings::SnoozeRule>();
  catalog.add<settings::SnoozePreset>();
  catalog.add<settings::SnoozePresetsInput>();
  catalog.add<settings::ToolbarLayout>();
  catalog.add<settings::ModelChoice>();
  catalog.add<settings::ShortcutPreset>();
  catalog.add<settings::SelectionAction>();
  catalog.add<settings::HomeBlockPref>();
  catalog.add<settings::LocalModelSettings>();
}

}  // namespace orvel::contract
