// The Unicode properties that the rules reading senders, verdicts, places and links name;
// UTF-8 decoding and counting are base's (orvel/base/utf8.h).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvel::core::text_scan {

// What a damaged byte reads as.
inline constexpr char32_t kReplacement = 0xFFFD;

// Unicode properties (ICU): Alphabetic, Numeric_Type other than None, Lowercase, Uppercase.
[[nodiscard]] bool is_alphabetic(char32_t c);
[[nodiscard]] bool is_numeric(char32_t c);
[[nodiscard]] bool is_lowercase(char32_t c);
[[nodiscard]] bool is_uppercase(char32_t c);
[[nodiscard]] constexpr bool is_ascii_digit(char32_t c) { return c >= U'0' && c <= U'9'; }
[[nodiscard]] constexpr bool is_ascii_letter(char32_t c) {
  return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z');
}
// ASCII letters and digits, or any Alphabetic or Numeric character.
[[nodiscard]] bool is_alphanumeric(char32_t c);

}  // namespace orvel::core::text_scan
