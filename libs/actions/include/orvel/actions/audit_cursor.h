// Where a page of the AI audit ends: the last entry's time, source rank and row key, written
// as three colon-separated decimals.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace orvel::actions::audit {

struct Cursor {
  std::int64_t ts = 0;
  std::uint8_t rank = 0;
  std::int64_t key = 0;
  friend bool operator==(const Cursor&, const Cursor&) = default;
};
// Three colon-separated decimals, the middle one 0 to 255; none for any other text.
[[nodiscard]] std::optional<Cursor> parse_cursor(std::string_view text);

}  // namespace orvel::actions::audit
