// Character rules of approval texts: lengths count Unicode scalar values, not bytes, and a
// text is blank when only Unicode white space remains after trimming; stored texts must be
// well-formed UTF-8. Damaged bytes read as base's UTF-8 reader reads them: each maximal
// ill-formed sequence is one character, and never white space.
#pragma once

#include <cstddef>
#include <string_view>

#include "orvel/base/unicode_space.h"
#include "orvel/base/utf8.h"

namespace orvel::kernel::text_rules {

inline std::size_t char_count(std::string_view text) { return base::utf8_char_count(text); }
inline bool is_blank(std::string_view text) { return base::trim_unicode_space(text).empty(); }
// Well-formed UTF-8: no stray or missing continuation bytes, overlong forms, surrogates or
// code points above U+10FFFF.
inline bool valid_utf8(std::string_view text) { return base::is_valid_utf8(text); }

}  // namespace orvel::kernel::text_rules
