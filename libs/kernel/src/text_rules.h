// Character rules of approval texts: lengths count Unicode scalar values, not bytes, and a
// text is blank when only Unicode white space remains after trimming; stored texts must be
// well-formed UTF-8.
#pragma once

#include <cstddef>
#include <string_view>

namespace orvel::kernel::text_rules {

std::size_t char_count(std::string_view text);
bool is_blank(std::string_view text);
// Well-formed UTF-8: no stray or missing continuation bytes, overlong forms, surrogates or
// code points above U+10FFFF.
bool valid_utf8(std::string_view text);

}  // namespace orvel::kernel::text_rules
