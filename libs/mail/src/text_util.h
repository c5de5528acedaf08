// Small text helpers shared by the mail readers: UTF-8 stepping, Unicode white space,
// ASCII case folding. The rules every library shares are base's, named here as well.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "orvel/base/ascii.h"
#include "orvel/base/unicode_space.h"
#include "orvel/base/url.h"

namespace orvel::mail::text {

// Decodes one code point at `pos` (advancing it); invalid bytes give U+FFFD and advance 1.
char32_t next_code_point(std::string_view text, std::size_t& pos);

using base::is_unicode_space;  // Unicode White_Space

// Removes Unicode white space at both ends / at the start / at the end.
inline std::string_view trim(std::string_view text) { return base::trim_unicode_space(text); }
inline std::string_view trim_start(std::string_view text) {
  return base::trim_unicode_space_start(text);
}
inline std::string_view trim_end(std::string_view text) {
  return base::trim_unicode_space_end(text);
}

using base::ascii_iequals;
using base::ascii_istarts_with;
using base::ascii_lower;
using base::ascii_upper;

// Removes every '<' and '>' at both ends.
std::string_view strip_angle_brackets(std::string_view text);

// Decodes "%XX" escapes (two hexadecimal digits); any other '%' stays. Gives bytes.
using base::url::percent_decode;

}  // namespace orvel::mail::text
