// Unicode white space, for every library that splits or trims text by it.
#pragma once

namespace orvel::base {

// Whether the code point has the Unicode White_Space property.
[[nodiscard]] constexpr bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace orvel::base
