// The parts one after another with `glue` between each two.
//
//   base::join({"a", "b"}, ", ")  // "a, b"
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::base {

inline std::string join(std::span<const std::string> parts, std::string_view glue) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += glue;
    out += parts[i];
  }
  return out;
}

inline std::string join(const std::vector<std::string>& parts, std::string_view glue) {
  return join(std::span<const std::string>(parts), glue);
}

}  // namespace orvel::base
