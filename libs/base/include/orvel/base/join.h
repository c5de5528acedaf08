// The parts one after another with `glue` between each two.
//
//   base::join({"a", "b"}, ", ")  // "a, b"
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvel::base {

inline std::string join(const std::vector<std::string>& parts, std::string_view glue) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += glue;
    out += parts[i];
  }
  return out;
}

}  // namespace orvel::base
