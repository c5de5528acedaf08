/*
 * Converts JSON numbers to signed 64-bit integers, returning an empty optional for a value that is
 * no such number, and offers a second form that also takes floats without a fraction.
 */
#include "orvel/contract/json_int.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

namespace orvel::contract {

std::optional<std::int64_t> json_i64(const nlohmann::json& value) {
  // This test comes first because is_number_integer is true for unsigned numbers too.
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

std::optional<std::int64_t> json_whole_i64(const nlohmann::json& value) {
  if (!value.is_number_float()) return json_i64(value);
  // Every whole double strictly inside (-2^63, 2^63) converts exactly.
  constexpr double kLimit = 9223372036854775808.0;
  const double d = value.get<double>();
  // Written as a negation so that NaN, which fails both comparisons, is refused as well.
  if (!(d > -kLimit && d < kLimit) || std::trunc(d) != d) return std::nullopt;
  return static_cast<std::int64_t>(d);
}

}  // namespace orvel::contract
