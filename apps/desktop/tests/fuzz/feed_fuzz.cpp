// The feed reader and the version order over any text: no crash; a feed that reads has a
// version, and versions compare the same way in both directions.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "orvel/testing/fuzz_target.h"
#include "updater.h"

namespace fuzz_desktop_feed {

ORVEL_FUZZ_TARGET(desktop_feed)(const std::uint8_t* data, std::size_t size) {
  using namespace orvel::desktop::updater;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto feed = read_feed(input)) {
    if (feed->version.empty()) std::abort();
    for (const auto& [name, entry] : feed->platforms) (void)entry.url.size();
  }
  const auto cut = input.find(' ');
  const std::string_view a = input.substr(0, cut);
  const std::string_view b = cut == std::string_view::npos ? a : input.substr(cut + 1);
  const auto ab = compare_versions(a, b);
  const auto ba = compare_versions(b, a);
  if (ab.has_value() != ba.has_value()) std::abort();
  if (ab && ((*ab > 0) != (*ba < 0) || (*ab == 0) != (*ba == 0))) std::abort();
  if (compare_versions(a, a).value_or(0) != 0) std::abort();
  return 0;
}

}  // namespace fuzz_desktop_feed
