// text.h: the text rules every library shares.
//
// "Lower-casing" in this system always means full Unicode lower-casing with the
// language-neutral mappings (final sigma included), never ASCII-only folding:
//
//   orvel::contract::text::lower("ÀÉÎ Straße")   // "àéî straße"
#pragma once

#include <string>
#include <string_view>

#include "orvel/base/unicode_case.h"

namespace orvel::contract::text {

// Full Unicode lower-casing of UTF-8 text; invalid UTF-8 sequences are kept as they are.
[[nodiscard]] inline std::string lower(std::string_view text) {
  return base::unicode_lower(text, base::IllFormedUtf8::kKeep);
}

}  // namespace orvel::contract::text
