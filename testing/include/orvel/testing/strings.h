// Text builders for tests' inputs.
//
//   const std::string deep = repeated("<div>", 8000) + "deep";
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvel::testing {

// `text` written `times` times over.
[[nodiscard]] inline std::string repeated(std::string_view text, int times) {
  std::string out;
  if (times <= 0) return out;
  out.reserve(text.size() * static_cast<std::size_t>(times));
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

}  // namespace orvel::testing
