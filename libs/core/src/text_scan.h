// Code-point level helpers for the rules that read senders, verdicts, places and links:
// decoding UTF-8 with positions, the Unicode properties those rules name, and ASCII case
// folding.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvel::core::text_scan {

inline constexpr char32_t kReplacement = 0xFFFD;

// One code point and the number of bytes it took; a malformed byte decodes to U+FFFD with
// length 1, so every text can be walked to its end.
struct Decoded {
  char32_t c = 0;
  std::size_t len = 0;
};
[[nodiscard]] Decoded decode(std::string_view text, std::size_t pos);

// The text as code points (malformed bytes as U+FFFD).
[[nodiscard]] std::u32string code_points(std::string_view text);
[[nodiscard]] std::string to_utf8(std::u32string_view text);
// The number of code points (malformed bytes count one each).
[[nodiscard]] std::size_t char_count(std::string_view text);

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
