// unicode.h: the character-level helpers of the extractors beyond base's UTF-8 reading,
// white space, case and properties: the character boundary at or below an offset, and NFKC.
// Positions are byte offsets at boundaries.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvel::extract::uni {

// The largest character boundary at or below i.
std::size_t floor_boundary(std::string_view s, std::size_t i);

std::string nfkc(std::string_view s);

}  // namespace orvel::extract::uni
