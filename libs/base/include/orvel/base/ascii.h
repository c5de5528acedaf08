// ASCII case folding and character classes, for protocol names, tags, hosts and keywords,
// where only A-Z fold and every other byte (UTF-8 included) stays as it is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::base {

[[nodiscard]] constexpr char ascii_lower(char c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

[[nodiscard]] constexpr char ascii_upper(char c) noexcept {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

[[nodiscard]] constexpr bool ascii_is_alpha(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

[[nodiscard]] constexpr bool ascii_is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

[[nodiscard]] constexpr bool ascii_is_alnum(char c) noexcept {
  return ascii_is_alpha(c) || ascii_is_digit(c);
}

[[nodiscard]] constexpr bool ascii_is_hex_digit(char c) noexcept {
  return ascii_is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The value of a hexadecimal digit of either case; -1 when `c` is none.
[[nodiscard]] constexpr int ascii_hex_value(char c) noexcept {
  if (ascii_is_digit(c)) return c - '0';
  if (!ascii_is_hex_digit(c)) return -1;
  return ascii_lower(c) - 'a' + 10;
}

// HTML's white space: tab, line feed, form feed, carriage return and space (no vertical tab).
[[nodiscard]] constexpr bool ascii_is_html_space(char c) noexcept {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

// Whether every byte is ASCII (below 0x80): no UTF-8 sequence, nothing to decode.
[[nodiscard]] constexpr bool is_ascii(std::string_view text) noexcept {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

[[nodiscard]] std::string ascii_lower(std::string_view text);
// The text in lower case: the text itself when it holds no upper-case letter, else a lowered
// copy kept in `buffer` (valid while both live).
[[nodiscard]] std::string_view ascii_lower_view(std::string_view text, std::string& buffer);
[[nodiscard]] std::string ascii_upper(std::string_view text);

// Equal once both sides are ASCII-lower-cased.
[[nodiscard]] bool ascii_iequals(std::string_view a, std::string_view b) noexcept;
[[nodiscard]] bool ascii_istarts_with(std::string_view text, std::string_view prefix) noexcept;
// The pieces between runs of ASCII white space (space, tab, LF, FF, CR: the set HTML, CSS
// and URLs split at), none empty.
[[nodiscard]] std::vector<std::string_view> ascii_split_space(std::string_view text);
// The text without ASCII white space (space, tab, LF, VT, FF, CR) at both ends.
[[nodiscard]] constexpr std::string_view ascii_trim(std::string_view text) noexcept {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}
// The text without every '<' and '>' at both ends: a message id or content id unwrapped.
[[nodiscard]] constexpr std::string_view strip_angle_brackets(std::string_view text) noexcept {
  while (!text.empty() && (text.front() == '<' || text.front() == '>')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '<' || text.back() == '>')) text.remove_suffix(1);
  return text;
}
// The first position at or after `from` where `needle` occurs, ignoring ASCII case; npos if none.
[[nodiscard]] std::size_t ascii_ifind(std::string_view text, std::string_view needle,
                                      std::size_t from = 0) noexcept;

// A signed decimal integer as cursors and ids carry it: an optional '+' or '-', then ASCII
// digits only, within 64 bits; none for anything else (empty, a lone sign, spaces, overflow).
[[nodiscard]] constexpr std::optional<std::int64_t> parse_decimal_i64(
    std::string_view text) noexcept {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Accumulated as a negative number, whose range reaches one further than the positive one.
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    if (value < (kMin + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (negative) return value;
  if (value == kMin) return std::nullopt;
  return -value;
}

}  // namespace orvel::base
