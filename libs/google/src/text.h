// Small text helpers of the Google clients: Unicode white space over UTF-8 and Unicode case.
#pragma once

#include <string>
#include <string_view>

namespace orvel::google::text {

// The Unicode White_Space characters.
constexpr bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The code point at `pos` and its length in bytes; an invalid byte reads as U+FFFD of
// length 1.
std::pair<char32_t, std::size_t> decode_at(std::string_view text, std::size_t pos);

// Unicode white space trimmed from both ends.
std::string_view trim(std::string_view text);
bool has_space(std::string_view text);

// Full Unicode lower-case mapping (ICU).
std::string unicode_lower(std::string_view text);

}  // namespace orvel::google::text
