// unicode.h: the character-level helpers every extractor uses: UTF-8 stepping, Unicode
// properties, full lower-casing and trimming. Positions are byte offsets at boundaries.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "orvel/base/unicode_space.h"

namespace orvel::extract::uni {

// The scalar value at byte offset i and the offset just after it (each byte of a damaged
// sequence decodes as U+FFFD).
struct Decoded {
  char32_t cp;
  std::size_t next;
};
Decoded decode(std::string_view s, std::size_t i);
// The start of the character that ends at byte offset i (i > 0).
std::size_t prev_boundary(std::string_view s, std::size_t i);
// The largest character boundary at or below i.
std::size_t floor_boundary(std::string_view s, std::size_t i);

bool is_alnum(char32_t cp);  // Alphabetic, or general category Nd, Nl, No
bool is_alpha(char32_t cp);
inline bool is_space(char32_t cp) { return base::is_unicode_space(cp); }  // White_Space
bool is_upper(char32_t cp);                                               // Uppercase property
bool is_lower(char32_t cp);                                               // Lowercase property

// Full Unicode lower-casing (no locale).
std::string lower(std::string_view s);
std::string nfkc(std::string_view s);

inline std::string_view trim(std::string_view s) { return base::trim_unicode_space(s); }
inline std::string_view trim_start(std::string_view s) { return base::trim_unicode_space_start(s); }
inline std::string_view trim_end(std::string_view s) { return base::trim_unicode_space_end(s); }

// The pieces between runs of white space joined by single spaces.
inline std::string collapse_space(std::string_view s) { return base::collapse_unicode_space(s); }

std::size_t char_count(std::string_view s);
// The byte length of the first n characters of s (all of s when shorter).
std::size_t prefix_bytes(std::string_view s, std::size_t n);

}  // namespace orvel::extract::uni
