// Unicode-property and number helpers of the HTML pipeline's text code; UTF-8 decoding,
// white space and case are base's.
#pragma once

#include <optional>
#include <string_view>

namespace orvel::html::unicode {

// The Alphabetic property; Numeric as the general categories Nd, Nl and No.
[[nodiscard]] bool is_alphabetic(char32_t cp);
[[nodiscard]] bool is_numeric(char32_t cp);
[[nodiscard]] inline bool is_alphanumeric(char32_t cp) {
  return is_alphabetic(cp) || is_numeric(cp);
}

// A decimal floating-point number, optionally signed: digits with an optional fraction and
// exponent, or the words inf, infinity and nan (any case). Nothing else may stand in the text.
[[nodiscard]] std::optional<double> parse_decimal(std::string_view text);

}  // namespace orvel::html::unicode
