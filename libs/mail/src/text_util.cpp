/*
 * Steps through UTF-8 text by code point and strips angle brackets from the ends of a view without
 * copying.
 */
#include "text_util.h"
#include "orvel/base/utf8.h"

namespace orvel::mail::text {

char32_t next_code_point(std::string_view s, std::size_t& pos) {
  const auto c = base::decode_utf8_lossy(s, pos);
  pos += c.length;
  return c.cp;
}

std::string_view strip_angle_brackets(std::string_view s) {
  while (!s.empty() && (s.front() == '<' || s.front() == '>')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '<' || s.back() == '>')) s.remove_suffix(1);
  // Text made up of brackets alone gives an empty view.
  return s;
}

}  // namespace orvel::mail::text
