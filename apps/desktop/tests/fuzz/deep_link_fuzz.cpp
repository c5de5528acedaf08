// The deep-link reader over any text: no crash; a route is one the route rules accept as it
// stands, a mailto link starts "mailto:", fits the limit and holds no control character.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "deep_link.h"
#include "orvel/testing/fuzz_target.h"
#include "routes.h"

namespace fuzz_desktop_deep_link {

ORVEL_FUZZ_TARGET(desktop_deep_link)(const std::uint8_t* data, std::size_t size) {
  using namespace orvel::desktop;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto link = deep_link::parse_deep_link(input);
  if (!link) return 0;
  if (const auto* route = std::get_if<deep_link::Route>(&*link)) {
    if (routes::app_route(route->route) != route->route) std::abort();
    return 0;
  }
  const auto& mailto = std::get<deep_link::Mailto>(*link).url;
  if (!mailto.starts_with("mailto:") || mailto.size() > deep_link::kMaxMailtoBytes) std::abort();
  for (unsigned char c : mailto) {
    if (c < 32 || c == 127) std::abort();
  }
  // The normalised link reads again as the same link.
  if (deep_link::parse_deep_link(mailto) != link) std::abort();
  return 0;
}

}  // namespace fuzz_desktop_deep_link
