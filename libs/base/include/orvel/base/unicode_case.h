// Full Unicode lower-casing, the one case mapping of every library: the language-neutral
// mappings (final sigma included), never ASCII-only folding, which lives in ascii.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orvel::base {

// What lower-casing does with bytes that are not well-formed UTF-8.
enum class IllFormedUtf8 : std::uint8_t {
  kKeep,     // they stay as they are: stored names and keys keep their bytes
  kReplace,  // each maximal ill-formed subsequence becomes one U+FFFD, as lossy_utf8 does
};

[[nodiscard]] std::string unicode_lower(std::string_view text, IllFormedUtf8 ill_formed);
// Full upper-casing ("ß" becomes "SS"); ill-formed bytes stay as they are.
[[nodiscard]] std::string unicode_upper(std::string_view text);

}  // namespace orvel::base
