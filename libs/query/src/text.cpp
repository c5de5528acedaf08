/*
 * Reads a whole text as a signed 64-bit decimal, checking sign and digits itself before
 * std::from_chars converts.
 */
#include "text.h"

#include <charconv>

namespace orvel::query::text {

std::optional<std::int64_t> parse_i64(std::string_view text) {
  const std::string_view digits =
      !text.empty() && (text.front() == '+' || text.front() == '-') ? text.substr(1) : text;
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  // std::from_chars takes a leading "-" but no "+". front() is valid here because digits was not
  // empty.
  if (text.front() == '+') text.remove_prefix(1);
  std::int64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace orvel::query::text
