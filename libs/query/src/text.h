// Number reading of the query texts (cursors and stored marks).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvel::query::text {

// A signed 64-bit decimal: one optional "+" or "-", then one or more digits and nothing
// else; none when out of range.
[[nodiscard]] std::optional<std::int64_t> parse_i64(std::string_view text);

}  // namespace orvel::query::text
