// translit_sr.h: one form for a Serbian word whatever its script or diacritics.
#pragma once

#include <string>
#include <string_view>

namespace orvel::extract::stem::translit_sr {

// Serbian Cyrillic to Serbian Latin, keeping case; other characters unchanged.
std::string to_latin(std::string_view text);
// Serbian Latin without diacritics: č ć → c, š → s, ž → z, đ → dj; other characters unchanged.
std::string fold(std::string_view text);

}  // namespace orvel::extract::stem::translit_sr
