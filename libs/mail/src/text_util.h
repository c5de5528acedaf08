// Small text helpers shared by the mail readers: UTF-8 stepping, Unicode white space,
// ASCII case folding.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orvel::mail::text {

// Decodes one code point at `pos` (advancing it); invalid bytes give U+FFFD and advance 1.
char32_t next_code_point(std::string_view text, std::size_t& pos);

// Unicode White_Space.
bool is_unicode_space(char32_t c);

// Removes Unicode white space at both ends / at the start / at the end.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);
bool ascii_iequals(std::string_view a, std::string_view b);
bool ascii_istarts_with(std::string_view text, std::string_view prefix);

// Removes every '<' and '>' at both ends.
std::string_view strip_angle_brackets(std::string_view text);

// Decodes "%XX" escapes (two hexadecimal digits); any other '%' stays. Gives bytes.
std::string percent_decode(std::string_view text);

int hex_value(char c);

}  // namespace orvel::mail::text
