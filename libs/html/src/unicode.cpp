/*
 * Turns decimal text into a double: short whole numbers are added up digit by digit, and the rest
 * passes a grammar check before std::from_chars reads it. The sign is taken off first and put back
 * on the result, except for nan, so each path sees unsigned text.
 */
#include "unicode.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "orvel/base/ascii.h"

namespace orvel::html::unicode {

std::optional<double> parse_decimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // Whole numbers of up to 15 digits, most lengths and sizes in mail, are exact as doubles and
  // read directly, without the copies the general case makes.
  if (!text.empty() && text.size() <= 15 &&
      std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    double whole = 0;
    for (const char c : text) whole = whole * 10 + (c - '0');
    return negative ? -whole : whole;
  }
  const std::string lower = base::ascii_lower(text);
  if (lower == "inf" || lower == "infinity") {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  if (lower == "nan") return std::numeric_limits<double>::quiet_NaN();
  std::size_t i = 0, digits = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++digits;
  }
  // A digit is needed on at least one side of the point: "5." and ".5" pass, "." and "e5" do not.
  if (digits == 0) return std::nullopt;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    const std::size_t exp_start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    // An exponent mark needs digits after it, so "1e" and "1e+" are refused rather than read as 1.
    if (i == exp_start) return std::nullopt;
  }
  if (i != text.size()) return std::nullopt;
  double value = 0;
  std::string buffer(text);
  if (buffer.front() == '.') buffer = std::string("0").append(buffer);
  const auto result = std::from_chars(buffer.data(), buffer.data() + buffer.size(), value);
  // from_chars reports too large and too small alike and leaves value untouched, so the exponent's
  // sign tells them apart: "1e999" becomes infinity and "1e-999" becomes 0.
  if (result.ec == std::errc::result_out_of_range) {
    value = buffer.find_first_of("123456789") == std::string::npos ? 0
            : (buffer.find("e-") != std::string::npos || buffer.find("E-") != std::string::npos)
                ? 0
                : std::numeric_limits<double>::infinity();
  } else if (result.ec != std::errc()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

}  // namespace orvel::html::unicode
