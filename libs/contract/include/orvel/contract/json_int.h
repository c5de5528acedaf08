// A JSON number read as a signed 64-bit integer, the one reading every lenient reader of
// stored JSON shares.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>

namespace orvel::contract {

// None for an unsigned value past the signed range, a fraction or any other type.
[[nodiscard]] std::optional<std::int64_t> json_i64(const nlohmann::json& value);

// As json_i64, and also a double without a fraction strictly inside ±2^63 (3.0 reads as 3),
// for readers that take any whole JSON number.
[[nodiscard]] std::optional<std::int64_t> json_whole_i64(const nlohmann::json& value);

}  // namespace orvel::contract
