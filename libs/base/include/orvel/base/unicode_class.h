// Unicode character properties (ICU), for every library that classifies characters.
#pragma once

namespace orvel::base {

[[nodiscard]] bool is_unicode_alphabetic(char32_t cp);  // the Alphabetic property
[[nodiscard]] bool is_unicode_number(char32_t cp);      // general category Nd, Nl or No
[[nodiscard]] bool is_unicode_uppercase(char32_t cp);   // the Uppercase property
[[nodiscard]] bool is_unicode_lowercase(char32_t cp);   // the Lowercase property
// Numeric_Type other than None: wider than is_unicode_number (it takes in ideographs that
// stand for numbers, such as U+4E00).
[[nodiscard]] bool has_unicode_numeric_type(char32_t cp);
// The Quotation_Mark property: the straight quotes and the typographic ones (« » “ ” „ ‘ ’ ‹ ›
// 「 」 and the like).
[[nodiscard]] bool is_unicode_quotation_mark(char32_t cp);
// The Script property is Cyrillic: the main block and its supplement and extensions.
[[nodiscard]] bool is_unicode_cyrillic(char32_t cp);

// A letter or a number: Alphabetic, or general category Nd, Nl or No.
[[nodiscard]] inline bool is_unicode_alphanumeric(char32_t cp) {
  return is_unicode_alphabetic(cp) || is_unicode_number(cp);
}

}  // namespace orvel::base
