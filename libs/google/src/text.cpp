/*
 * Decodes UTF-8 one code point at a time to look for white space, and lower-cases text through
 * ICU.
 */
#include "text.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "orvel/base/utf8.h"

namespace orvel::google::text {

std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t pos) {
  const auto c = base::decode_utf8_lossy(s, pos);
  return {c.cp, c.length};
}

bool has_space(std::string_view s) {
  for (std::size_t pos = 0; pos < s.size();) {
    auto [cp, len] = decode_at(s, pos);
    if (is_space(cp)) return true;
    pos += len;
  }
  return false;
}

std::string unicode_lower(std::string_view s) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

}  // namespace orvel::google::text
