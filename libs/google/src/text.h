// Small text helpers of the Google clients: Unicode white space over UTF-8 and Unicode case.
#pragma once

#include <string>
#include <string_view>

#include "orvel/base/unicode_space.h"

namespace orvel::google::text {

// The Unicode White_Space characters.
constexpr bool is_space(char32_t c) { return base::is_unicode_space(c); }

// The code point at `pos` and its length in bytes; an invalid byte reads as U+FFFD of
// length 1.
std::pair<char32_t, std::size_t> decode_at(std::string_view text, std::size_t pos);

// Unicode white space trimmed from both ends.
inline std::string_view trim(std::string_view text) { return base::trim_unicode_space(text); }
bool has_space(std::string_view text);

// Full Unicode lower-case mapping (ICU).
std::string unicode_lower(std::string_view text);

}  // namespace orvel::google::text
