// Small UTF-8 and Unicode-property helpers shared by the HTML pipeline's text code.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "orvel/base/unicode_space.h"
#include "orvel/base/utf8.h"

namespace orvel::html::unicode {

// The character at `pos`; an invalid byte reads as U+FFFD of length 1.
using Decoded = base::Utf8Char;
[[nodiscard]] inline Decoded decode(std::string_view text, std::size_t pos) {
  return base::decode_utf8_lossy(text, pos);
}

// The Unicode White_Space property.
[[nodiscard]] constexpr bool is_white_space(char32_t cp) { return base::is_unicode_space(cp); }
// The Alphabetic property; Numeric as the general categories Nd, Nl and No.
[[nodiscard]] bool is_alphabetic(char32_t cp);
[[nodiscard]] bool is_numeric(char32_t cp);
[[nodiscard]] inline bool is_alphanumeric(char32_t cp) {
  return is_alphabetic(cp) || is_numeric(cp);
}

// Removes Unicode white space at both ends / at the end.
[[nodiscard]] inline std::string_view trim(std::string_view text) {
  return base::trim_unicode_space(text);
}
[[nodiscard]] inline std::string_view trim_end(std::string_view text) {
  return base::trim_unicode_space_end(text);
}
// Splits at Unicode white space and joins the pieces with single spaces.
[[nodiscard]] inline std::string collapse_white_space(std::string_view text) {
  return base::collapse_unicode_space(text);
}
// Full Unicode lower-casing.
[[nodiscard]] std::string to_lower(std::string_view text);
// Number of characters (Unicode scalar values).
[[nodiscard]] std::size_t char_count(std::string_view text);
// The first n characters.
[[nodiscard]] std::string_view first_chars(std::string_view text, std::size_t n);
// A decimal floating-point number, optionally signed: digits with an optional fraction and
// exponent, or the words inf, infinity and nan (any case). Nothing else may stand in the text.
[[nodiscard]] std::optional<double> parse_decimal(std::string_view text);

}  // namespace orvel::html::unicode
