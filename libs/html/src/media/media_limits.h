// The bounds a media sheet keeps, shared by the pass that builds it and the reader of the
// stored block, so that the reader accepts exactly what the pass can produce.
#pragma once

#include <cstddef>

namespace orvel::html::media {

inline constexpr std::size_t kMaxConditions = 16;
inline constexpr std::size_t kMaxDeclarations = 24;
inline constexpr std::size_t kMaxMarks = 5000;

}  // namespace orvel::html::media
