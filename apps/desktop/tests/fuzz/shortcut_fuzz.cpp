// The quick-compose shortcut normaliser over any text: no crash; a normalised shortcut is
// its own normal form, and its portal trigger, when there is one, ends in a key name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "global_shortcut.h"
#include "orvel/testing/fuzz_target.h"

namespace fuzz_desktop_shortcut {

ORVEL_FUZZ_TARGET(desktop_shortcut)(const std::uint8_t* data, std::size_t size) {
  using namespace orvel::desktop::shortcut;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto normalized = normalize(input);
  if (!normalized) return 0;
  if (normalize(*normalized) != normalized || normalized->find('+') == std::string::npos) {
    std::abort();
  }
  if (auto trigger = portal_trigger(*normalized)) {
    if (trigger->empty() || trigger->back() == '+') std::abort();
  }
  return 0;
}

}  // namespace fuzz_desktop_shortcut
