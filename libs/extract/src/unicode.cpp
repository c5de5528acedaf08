#include "unicode.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include "orvel/base/ascii.h"
#include "orvel/base/utf8.h"

namespace orvel::extract::uni {

std::size_t floor_boundary(std::string_view s, std::size_t i) {
  if (i >= s.size()) return s.size();
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

std::string nfkc(std::string_view s) {
  // ASCII is its own NFKC form; most words and lines are ASCII.
  if (base::is_ascii(s)) return std::string(s);
  UErrorCode err = U_ZERO_ERROR;
  const auto* norm = icu::Normalizer2::getNFKCInstance(err);
  if (U_FAILURE(err)) return std::string(s);
  // Most text is already in NFKC form; the quick check reads it without converting it. Damaged
  // bytes are left to the conversion, which reads them as U+FFFD.
  if (base::is_valid_utf8(s)) {
    UErrorCode checked = U_ZERO_ERROR;
    const bool normal =
        norm->isNormalizedUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())), checked);
    if (U_SUCCESS(checked) && normal) return std::string(s);
  }
  auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  auto n = norm->normalize(u, err);
  if (U_FAILURE(err)) return std::string(s);
  std::string out;
  n.toUTF8String(out);
  return out;
}

}  // namespace orvel::extract::uni
