// Small text helpers shared by the label, snooze and view rules.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orvel::core::rules_text {

// Whether the code point has the Unicode White_Space property.
[[nodiscard]] constexpr bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The text without Unicode white space at either end. Invalid UTF-8 is never trimmed.
[[nodiscard]] std::string_view trim_unicode_space(std::string_view text);

// Full Unicode lower-casing (not ASCII-only); invalid UTF-8 sequences are kept as they are.
[[nodiscard]] std::string unicode_lower(std::string_view text);

}  // namespace orvel::core::rules_text
