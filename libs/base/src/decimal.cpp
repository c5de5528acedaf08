#include "orvel/base/decimal.h"

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <system_error>

namespace orvel::base {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::size_t digits_from(std::string_view text, std::size_t i) {
  while (i < text.size() && is_digit(text[i])) ++i;
  return i;
}

}  // namespace

std::optional<double> parse_decimal_double(std::string_view text) noexcept {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  const std::size_t int_begin = i;
  i = digits_from(text, i);
  const std::size_t int_end = i;
  std::size_t frac_begin = i;
  std::size_t frac_end = i;
  if (i < text.size() && text[i] == '.') {
    frac_begin = i + 1;
    i = frac_end = digits_from(text, frac_begin);
  }
  if (int_end == int_begin && frac_end == frac_begin) return std::nullopt;
  std::int64_t exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool exponent_negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) exponent_negative = text[i++] == '-';
    const std::size_t exp_begin = i;
    i = digits_from(text, i);
    if (i == exp_begin) return std::nullopt;
    // Far past any double's range is as good as the exact exponent.
    for (std::size_t k = exp_begin; k < i && exponent < 1'000'000; ++k) {
      exponent = exponent * 10 + (text[k] - '0');
    }
    if (exponent_negative) exponent = -exponent;
  }
  if (i != text.size()) return std::nullopt;

  // from_chars takes a minus sign but not a plus sign.
  const char* first = text.data() + (text.front() == '+' ? 1 : 0);
  const char* last = text.data() + text.size();
  double value = 0;
  const auto [end, ec] = std::from_chars(first, last, value);
  if (ec == std::errc() && end == last) return value;
  if (ec != std::errc::result_out_of_range) return std::nullopt;
  // Out of range: the place of the first significant digit tells too large from too small.
  std::int64_t order = 0;
  const std::string_view whole = text.substr(int_begin, int_end - int_begin);
  const std::size_t lead = whole.find_first_not_of('0');
  if (lead != std::string_view::npos) {
    order = static_cast<std::int64_t>(whole.size() - lead);
  } else {
    const std::string_view fraction = text.substr(frac_begin, frac_end - frac_begin);
    const std::size_t first_digit = fraction.find_first_not_of('0');
    if (first_digit == std::string_view::npos) return negative ? -0.0 : 0.0;
    order = -static_cast<std::int64_t>(first_digit);
  }
  const double magnitude = order + exponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  return negative ? -magnitude : magnitude;
}

}  // namespace orvel::base
