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

// The well-formed character that ends just before byte `end`, if any.
std::optional<base::Utf8Char> char_before(std::string_view text, std::size_t end) {
  for (std::size_t len = 1; len <= 4 && len <= end; ++len) {
    const auto d = base::decode_utf8(text, end - len);
    if (d && d->length == len) return d;
  }
  return std::nullopt;
}

}  // namespace

LocalPart local_part_start(std::string_view text, std::size_t at, std::size_t max_chars) {
  LocalPart out;
  out.start = std::min(at, text.size());
  for (std::size_t taken = 0;; ++taken) {
    if (out.start == 0) {
      out.stop = LocalPartStop::kTextStart;
      return out;
    }
    if (taken == max_chars) {
      out.stop = LocalPartStop::kLimit;
      return out;
    }
    const auto c = char_before(text, out.start);
    if (!c || !is_local_char(c->cp)) {
      out.stop = LocalPartStop::kOther;
      return out;
    }
    out.start -= c->length;
    out.last = c->cp;
  }
}

}  // namespace orvel::html::text
