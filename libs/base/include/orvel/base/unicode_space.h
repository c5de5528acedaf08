// Unicode white space, for every library that splits or trims text by it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvel::base {

// Whether the code point has the Unicode White_Space property.
[[nodiscard]] constexpr bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The text without Unicode white space at both ends / at its start / at its end. Bytes that
// are not well-formed UTF-8 are never white space, so trimming stops at them.
[[nodiscard]] std::string_view trim_unicode_space(std::string_view text);
[[nodiscard]] std::string_view trim_unicode_space_start(std::string_view text);
[[nodiscard]] std::string_view trim_unicode_space_end(std::string_view text);
// Whether any character of the text is Unicode white space (bad bytes never are).
[[nodiscard]] bool has_unicode_space(std::string_view text);
// The pieces between runs of white space joined by single spaces, none at either end.
[[nodiscard]] std::string collapse_unicode_space(std::string_view text);
// The pieces between runs of white space, none empty (bad bytes never are white space).
[[nodiscard]] std::vector<std::string_view> split_unicode_space(std::string_view text);

}  // namespace orvel::base
