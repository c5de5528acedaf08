/*
 * Classifies single code points through ICU's property data, with ASCII letters and digits decided
 * by range checks before any lookup; the functions share no state.
 */
#include "orvel/base/unicode_class.h"

#include <unicode/uchar.h>
#include <unicode/uscript.h>

namespace orvel::base {

bool is_unicode_alphabetic(char32_t cp) {
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
  return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_ALPHABETIC) != 0;
}

bool is_unicode_number(char32_t cp) {
  if (cp < 0x80) return cp >= '0' && cp <= '9';
  const auto type = u_charType(static_cast<UChar32>(cp));
  // Covers all three number categories, so U+00BD (one half) counts as well as decimal digits.
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_unicode_uppercase(char32_t cp) {
  return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_UPPERCASE) != 0;
}

bool is_unicode_lowercase(char32_t cp) {
  return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_LOWERCASE) != 0;
}

bool is_unicode_quotation_mark(char32_t cp) {
  return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_QUOTATION_MARK) != 0;
}

bool has_unicode_numeric_type(char32_t cp) {
  // Wider than the category test above: the ideograph U+4E00 is a letter by category yet has a
  // numeric type.
  return u_getIntPropertyValue(static_cast<UChar32>(cp), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

bool is_unicode_cyrillic(char32_t cp) {
  // ICU calls return early on an incoming failure code, so this must start as success.
  UErrorCode err = U_ZERO_ERROR;
  const UScriptCode script = uscript_getScript(static_cast<UChar32>(cp), &err);
  return U_SUCCESS(err) && script == USCRIPT_CYRILLIC;
}

}  // namespace orvel::base
