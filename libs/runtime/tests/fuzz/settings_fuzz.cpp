// Fuzz target for setting values and key texts as they arrive from the front end: checking
// any JSON value against every catalogue row, and parsing any key text, must not crash;
// parsed shortcuts have one to three chords, each pressed like itself; overrides that pass
// their check give clashes in ascending order with the smaller id first.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "orvel/contract/settings.h"
#include "orvel/runtime/shortcuts.h"
#include "orvel/testing/fuzz_target.h"
#include "settings/settings_validation.h"

namespace fuzz_settings {

namespace {

namespace shortcuts = orvel::runtime::shortcuts;

void require(bool condition) {
  if (!condition) std::abort();
}

void check_shortcut(std::string_view text) {
  auto chords = shortcuts::parse_shortcut(text);
  if (!chords) return;
  require(!chords->empty() && chords->size() <= 3);
  for (const auto& chord : *chords) require(shortcuts::same_chord(chord, chord));
}

}  // namespace

ORVEL_FUZZ_TARGET(settings)(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_shortcut(text);
  auto value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded() || value.is_null()) return 0;
  for (const auto& def : orvel::contract::settings::catalogue()) {
    (void)orvel::runtime::settings::validate_value(def, value);
  }
  if (value.is_object() && !shortcuts::validate_overrides(value)) {
    for (const auto& clash : shortcuts::conflicts("gmail", value))
      require(clash.first < clash.second);
  }
  return 0;
}

}  // namespace fuzz_settings
