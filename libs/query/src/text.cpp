#include "text.h"

#include <charconv>

#include "orvel/base/utf8.h"

namespace orvel::query::text {

std::string collapse_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool gap = false;
  for (std::size_t pos = 0; pos < text.size();) {
    const auto ch = base::decode_utf8_lossy(text, pos);
    if (is_space(ch.cp)) {
      gap = true;
    } else {
      if (gap && !out.empty()) out.push_back(' ');
      gap = false;
      out.append(text.substr(pos, ch.length));
    }
    pos += ch.length;
  }
  return out;
}

std::string_view trim_end(std::string_view text) {
  std::size_t end = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const auto ch = base::decode_utf8_lossy(text, pos);
    pos += ch.length;
    if (!is_space(ch.cp)) end = pos;
  }
  return text.substr(0, end);
}

std::optional<std::int64_t> parse_i64(std::string_view text) {
  const std::string_view digits =
      !text.empty() && (text.front() == '+' || text.front() == '-') ? text.substr(1) : text;
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  if (text.front() == '+') text.remove_prefix(1);
  std::int64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace orvel::query::text
