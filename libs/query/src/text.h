// Character-level helpers of the one-line texts: Unicode white space and code-point walks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "orvel/base/unicode_space.h"

namespace orvel::query::text {

// Whether the code point has the Unicode White_Space property.
[[nodiscard]] constexpr bool is_space(char32_t c) { return base::is_unicode_space(c); }

// The text split at Unicode white space, non-empty pieces joined by one space.
[[nodiscard]] inline std::string collapse_space(std::string_view text) {
  return base::collapse_unicode_space(text);
}
// The text without Unicode white space at its end.
[[nodiscard]] inline std::string_view trim_end(std::string_view text) {
  return base::trim_unicode_space_end(text);
}
// A signed 64-bit decimal: one optional "+" or "-", then one or more digits and nothing
// else; none when out of range.
[[nodiscard]] std::optional<std::int64_t> parse_i64(std::string_view text);

}  // namespace orvel::query::text
