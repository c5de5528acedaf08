// unicode.h: the character-level helpers of the extractors beyond base's UTF-8 reading,
// white space, case and properties: stepping back to character starts, and NFKC.
// Positions are byte offsets at boundaries.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvel::extract::uni {

// The start of the character that ends at byte offset i (i > 0).
std::size_t prev_boundary(std::string_view s, std::size_t i);
// The largest character boundary at or below i.
std::size_t floor_boundary(std::string_view s, std::size_t i);

std::string nfkc(std::string_view s);

}  // namespace orvel::extract::uni
