// Unicode white space: which code points count as space, and trimming them off text.
#pragma once

#include <cstdint>
#include <string_view>

#include "orvel/base/unicode_space.h"

namespace orvel::core::unicode {

// Whether the code point has the Unicode White_Space property.
[[nodiscard]] constexpr bool is_space(char32_t c) { return base::is_unicode_space(c); }

// The text without Unicode white space at either end. Invalid UTF-8 is never trimmed.
[[nodiscard]] inline std::string_view trim_space(std::string_view text) {
  return base::trim_unicode_space(text);
}

}  // namespace orvel::core::unicode
