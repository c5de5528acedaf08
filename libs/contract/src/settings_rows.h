#pragma once
// The constant rows of the settings catalogue, shared by the lookup and its tests.

#include <array>
#include <cstddef>

#include "orvel/contract/setting_def.h"

namespace orvel::contract::settings::detail {

inline constexpr std::size_t kRowCount = 141;

extern const std::array<SettingDef, kRowCount> kRows;

}  // namespace orvel::contract::settings::detail
