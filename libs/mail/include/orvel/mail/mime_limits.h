// mime_limits.h: the caps of reading a raw message, shared by the reader and its part walker.
#pragma once

#include <cstdint>

namespace orvel::mail::mime {

// The caps every caller passes; they bound memory and time on hostile input.
struct MimeLimits {
  std::uint64_t max_bytes = 67'108'864;
  std::uint64_t max_depth = 32;
  std::uint64_t max_parts = 2000;
  std::uint64_t max_decoded_messages = 3;
};

}  // namespace orvel::mail::mime
