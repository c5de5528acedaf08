#include "text_util.h"

#include "orvel/base/unicode_space.h"
#include "orvel/base/utf8.h"

namespace orvel::sync::text {

std::size_t space_at(std::string_view s, std::size_t pos) {
  const auto c = static_cast<unsigned char>(s[pos]);
  if (c < 0x80) return base::is_unicode_space(c) ? 1 : 0;
  const auto decoded = base::decode_utf8(s, pos);
  return decoded && base::is_unicode_space(decoded->cp) ? decoded->length : 0;
}

std::string_view trim_start(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    const std::size_t n = space_at(s, pos);
    if (n == 0) break;
    pos += n;
  }
  return s.substr(pos);
}

namespace {

// Length of the white space that ends `s`.
std::size_t trailing_space(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    // Step back to the start of the last character (at most four bytes).
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
      --start;
    const std::size_t n = space_at(s, start);
    if (n == 0 || start + n != end) break;
    end = start;
  }
  return s.size() - end;
}

}  // namespace

std::string_view trim(std::string_view s) {
  s = trim_start(s);
  s.remove_suffix(trailing_space(s));
  return s;
}

std::vector<std::string_view> split_spaces(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  std::size_t start = 0;
  while (pos < s.size()) {
    const std::size_t n = space_at(s, pos);
    if (n == 0) {
      ++pos;
      continue;
    }
    if (pos > start) out.push_back(s.substr(start, pos - start));
    pos += n;
    start = pos;
  }
  if (pos > start) out.push_back(s.substr(start, pos - start));
  return out;
}

std::string_view strip_angle_brackets(std::string_view s) {
  while (!s.empty() && (s.front() == '<' || s.front() == '>')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '<' || s.back() == '>')) s.remove_suffix(1);
  return s;
}

std::string_view strip_all(std::string_view s, char c) {
  while (!s.empty() && s.front() == c) s.remove_prefix(1);
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

}  // namespace orvel::sync::text
