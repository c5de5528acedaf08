// Small text rules of the ingest code: Unicode white space, trimming and splitting at it,
// ASCII case folding. Byte offsets throughout; invalid UTF-8 bytes count as ordinary text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvel::sync::text {

// Whether the code point has the Unicode White_Space property.
bool is_space(char32_t cp);
// Byte length of the white-space character at `pos`, 0 when there is none.
std::size_t space_at(std::string_view s, std::size_t pos);

std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
// The pieces between runs of white space, none empty.
std::vector<std::string_view> split_spaces(std::string_view s);
std::string ascii_lower(std::string_view s);
bool iequals_ascii(std::string_view a, std::string_view b);
// Every leading and trailing "<" and ">" removed.
std::string_view strip_angle_brackets(std::string_view s);
// Every leading and trailing `c` removed.
std::string_view strip_all(std::string_view s, char c);

}  // namespace orvel::sync::text
