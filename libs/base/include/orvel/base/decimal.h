// Decimal numbers read with a point whatever the process locale. The desktop shell's GTK sets
// the user's locale, whose decimal comma would stop strtod at the point.
//
//   base::parse_decimal_double("-2.5e1");  // -25
//   base::parse_decimal_double("1e400");   // infinity, as strtod would give
//   base::parse_decimal_double("1,5");     // none
#pragma once

#include <optional>
#include <string_view>

namespace orvel::base {

// An optional '+' or '-', ASCII digits with at most one '.' (at least one digit), then an
// optional exponent ('e' or 'E', an optional sign, at least one digit); nothing else. A value
// too large to hold is an infinity of its sign, one too small a zero of its sign.
[[nodiscard]] std::optional<double> parse_decimal_double(std::string_view text) noexcept;

}  // namespace orvel::base
