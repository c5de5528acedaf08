#include "unicode_space.h"

#include "orvel/base/utf8.h"

namespace orvel::core::unicode {
namespace {

// Decodes the code point starting at `pos`; returns its length, 0 when malformed.
std::size_t decode_at(std::string_view text, std::size_t pos, char32_t& out) {
  const auto c = base::decode_utf8(text, pos);
  if (!c) return 0;
  out = c->cp;
  return c->length;
}

// Length of the white-space code point that ends at `end`, 0 when there is none.
std::size_t space_before(std::string_view text, std::size_t end) {
  for (std::size_t len = 1; len <= 3 && len <= end; ++len) {
    char32_t c = 0;
    if (decode_at(text, end - len, c) == len) return is_space(c) ? len : 0;
  }
  return 0;
}

}  // namespace

std::string_view trim_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    char32_t c = 0;
    const std::size_t len = decode_at(text, begin, c);
    if (len == 0 || !is_space(c)) break;
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const std::size_t len = space_before(text.substr(begin), end - begin);
    if (len == 0) break;
    end -= len;
  }
  return text.substr(begin, end - begin);
}

}  // namespace orvel::core::unicode
