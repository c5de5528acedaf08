#include "text_util.h"
#include "orvel/base/utf8.h"

namespace orvel::mail::text {

char32_t next_code_point(std::string_view s, std::size_t& pos) {
  const auto c = base::decode_utf8_lossy(s, pos);
  pos += c.length;
  return c.cp;
}

std::string_view trim_start(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t next = pos;
    if (!is_unicode_space(next_code_point(s, next))) break;
    pos = next;
  }
  return s.substr(pos);
}

std::string_view trim_end(std::string_view s) {
  // Walk forward remembering where the last non-space character ended.
  std::size_t pos = 0;
  std::size_t end = 0;
  while (pos < s.size()) {
    if (!is_unicode_space(next_code_point(s, pos))) end = pos;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

std::string_view strip_angle_brackets(std::string_view s) {
  while (!s.empty() && (s.front() == '<' || s.front() == '>')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '<' || s.back() == '>')) s.remove_suffix(1);
  return s;
}

}  // namespace orvel::mail::text
