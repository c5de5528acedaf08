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

// One sample of each kind of Unicode white space that text rules must treat as white space:
// ASCII, no-break, figure and ideographic spaces, the line separator and next-line.
inline constexpr std::string_view kWhiteSpaceSamples[] = {" ",      "\t",     "\f",     "\u00A0",
                                                          "\u2007", "\u3000", "\u2028", "\u0085"};

}  // namespace orvel::testing
