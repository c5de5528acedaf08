// Where an e-mail address's local part begins, found by scanning back from its at-sign.
#include "orvel/base/unicode_class.h"
#include "orvel/base/utf8.h"
#include "orvel/html/text.h"
#include "unicode.h"

namespace orvel::html::text {
namespace {

bool is_local_char(char32_t c) {
  return base::is_unicode_alphanumeric(c) || c == '%' || c == '\'' || c == '+' || c == '-' ||
         c == '.' || c == '_';
}

}  // namespace

// Steps back one whole character at a time, so the start falls on a character boundary. The last
// field ends up as the leftmost accepted character.
LocalPart local_part_start(std::string_view text, std::size_t at, std::size_t max_chars) {
  LocalPart out;
  out.start = std::min(at, text.size());
  for (std::size_t taken = 0;; ++taken) {
    // Tested before the limit, so a local part of exactly max_chars characters at the start of the
    // text reports kTextStart, not kLimit.
    if (out.start == 0) {
      out.stop = LocalPartStop::kTextStart;
      return out;
    }
    if (taken == max_chars) {
      out.stop = LocalPartStop::kLimit;
      return out;
    }
    const base::Utf8Char c = base::decode_utf8_before(text, out.start);
    if (!c.well_formed || !is_local_char(c.cp)) {
      out.stop = LocalPartStop::kOther;
      return out;
    }
    out.start -= c.length;
    out.last = c.cp;
  }
}

}  // namespace orvel::html::text
