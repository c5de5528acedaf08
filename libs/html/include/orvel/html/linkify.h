// linkify.h: web and e-mail addresses found in plain text, so they can become links.
//
//   for (const auto& hit : linkify::find("see www.example.com.")) ... // hit.href "https://..."
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::html::linkify {

struct Found {
  std::string href;       // the address to link to ("https://" added to www. hits, "mailto:")
  std::size_t start = 0;  // byte offsets of the match
  std::size_t end = 0;
  bool email = false;
  bool operator==(const Found&) const = default;
};

// The hits in order of position, never overlapping.
[[nodiscard]] std::vector<Found> find(std::string_view text);

}  // namespace orvel::html::linkify
