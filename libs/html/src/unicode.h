// The number reader of the HTML pipeline's text code (CSS and attribute values).
#pragma once

#include <optional>
#include <string_view>

namespace orvel::html::unicode {

// A decimal floating-point number, optionally signed: digits with an optional fraction and
// exponent, or the words inf, infinity and nan (any case). Nothing else may stand in the text.
[[nodiscard]] std::optional<double> parse_decimal(std::string_view text);

}  // namespace orvel::html::unicode
