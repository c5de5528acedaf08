// The character classes of the rules that read senders, verdicts, places and links, over
// base's Unicode properties (orvel/base/unicode_class.h).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvel::core::text_scan {

// What a damaged byte reads as.
inline constexpr char32_t kReplacement = 0xFFFD;

[[nodiscard]] constexpr bool is_ascii_digit(char32_t c) { return c >= U'0' && c <= U'9'; }
[[nodiscard]] constexpr bool is_ascii_letter(char32_t c) {
  return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z');
}
// ASCII letters and digits, or any Alphabetic character or one with a Numeric_Type.
[[nodiscard]] bool is_alphanumeric(char32_t c);

}  // namespace orvel::core::text_scan
