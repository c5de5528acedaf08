/*
 * Classifies code points as alphanumeric, answering ASCII by range checks and the rest from
 * Unicode properties.
 */
#include "text_scan.h"

#include "orvel/base/unicode_class.h"

#include <cstdint>

namespace orvel::core::text_scan {
bool is_alphanumeric(char32_t c) {
  if (c < 0x80) return is_ascii_letter(c) || is_ascii_digit(c);
  return base::is_unicode_alphabetic(c) || base::has_unicode_numeric_type(c);
}

}  // namespace orvel::core::text_scan
