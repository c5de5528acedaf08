// Setting validation: whether a settings patch may be stored. Each change is checked
// against the catalogue (key, scope, kind, bounds) and the per-key rules; every problem is
// a short reason word, and a patch with problems fails as a whole with one field error per
// bad change ("changes[2]" / "out_of_range"). Pure: reads nothing but the catalogue.
//
//   if (auto bad = settings::validate_patch(patch); !bad) return std::unexpected(bad.error());
//   auto why = settings::validate_value(*contract::settings::find("reading.textSize"), 11);
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "orvel/contract/error.h"
#include "orvel/contract/settings.h"
#include "orvel/contract/types/settings_patch.h"
#include "orvel/contract/types/settings_values.h"

namespace orvel::runtime::settings {

using contract::error::ApiError;
using contract::settings::SettingDef;
using contract::types::runtime::SettingChange;
using contract::types::runtime::SettingsPatchInput;

// VALIDATION_FAILED "validation failed" with the field errors in change order; an empty
// patch gives the one field error "changes" / "required".
std::expected<void, ApiError> validate_patch(const SettingsPatchInput& patch);

// The reason a change is refused in the patch's scope, or none. A null or absent value
// (a clear) passes wherever the key may be set.
std::optional<std::string> validate_change(const SettingsPatchInput& patch,
                                           const SettingChange& change);

// The reason `value` (not null) is refused for the row, or none.
std::optional<std::string> validate_value(const SettingDef& def, const nlohmann::json& value);

// A plain mail address: local part and domain, no display name, no comments.
bool is_plain_address(std::string_view text);
// At most 32 blocks with distinct ids of 1 to 64 bytes and columns of 1 to 16 bytes,
// neither holding white space.
bool home_blocks_ok(std::span<const contract::settings::HomeBlockPref> blocks);
// At most 12 actions; trimmed, ids of 1 to 64 characters and distinct, labels of 1 to 40
// characters and distinct regardless of case, instructions of 1 to 500 characters.
bool selection_actions_ok(std::span<const contract::settings::SelectionAction> actions);
// One or more parts separated by "-": 2 or 3 letters, then parts of 2 to 8 letters or digits.
bool is_language_tag(std::string_view text);

}  // namespace orvel::runtime::settings
