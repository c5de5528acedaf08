// Character-level helpers of the one-line texts: Unicode white space and code-point walks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvel::query::text {

// Whether the code point has the Unicode White_Space property.
[[nodiscard]] constexpr bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The text split at Unicode white space, non-empty pieces joined by one space.
[[nodiscard]] std::string collapse_space(std::string_view text);
// The text without Unicode white space at its end.
[[nodiscard]] std::string_view trim_end(std::string_view text);
// A signed 64-bit decimal: one optional "+" or "-", then one or more digits and nothing
// else; none when out of range.
[[nodiscard]] std::optional<std::int64_t> parse_i64(std::string_view text);
// ASCII letters lower-cased, everything else kept.
[[nodiscard]] std::string ascii_lower(std::string_view text);

}  // namespace orvel::query::text
