// Unicode white space: which code points count as space, and trimming them off text.
#pragma once

#include <cstdint>
#include <string_view>

namespace orvel::core::unicode {

// Whether the code point has the Unicode White_Space property.
[[nodiscard]] constexpr bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The text without Unicode white space at either end. Invalid UTF-8 is never trimmed.
[[nodiscard]] std::string_view trim_space(std::string_view text);

}  // namespace orvel::core::unicode
