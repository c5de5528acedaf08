// Where a page of the AI audit ends, and how its cursor text reads.
#include "orvel/actions/audit_cursor.h"

#include "orvel/base/ascii.h"

namespace orvel::actions::audit {
namespace {

std::optional<std::uint8_t> parse_rank(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Leading zeros are digits like any other; only the value is bounded.
    if (value > 255) return std::nullopt;
  }
  return static_cast<std::uint8_t>(value);
}

}  // namespace

std::optional<Cursor> parse_cursor(std::string_view text) {
  const auto first = text.find(':');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = text.find(':', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const auto ts = base::parse_decimal_i64(text.substr(0, first));
  const auto rank = parse_rank(text.substr(first + 1, second - first - 1));
  // A fourth field fails here: ':' is not a digit.
  const auto key = base::parse_decimal_i64(text.substr(second + 1));
  if (!ts || !rank || !key) return std::nullopt;
  return Cursor{*ts, *rank, *key};
}

}  // namespace orvel::actions::audit
