// Sums of amounts, counts and times that stop at the end of their range instead of
// wrapping (signed overflow would be undefined).
//
//   base::sat_add(std::int64_t{1}, std::numeric_limits<std::int64_t>::max());  // the max
//   base::sat_sub(std::uint64_t{1}, std::uint64_t{2});                           // 0
//   base::sat_sub(now, std::numeric_limits<std::int64_t>::min());              // the max
#pragma once

#include <cstdint>
#include <limits>

namespace orvel::base {

inline std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

inline std::int64_t sat_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

inline std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) { return b > a ? 0 : a - b; }

// The time between two moments, for one: it stops at the end it heads for.
inline std::int64_t sat_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out)) {
    return b < 0 ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

inline std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  return a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a
             ? std::numeric_limits<std::uint64_t>::max()
             : a * b;
}

inline std::int64_t sat_mul(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) {
    return (a < 0) == (b < 0) ? std::numeric_limits<std::int64_t>::max()
                              : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

// The first moment of the grid `due` + k * `period` (k >= 0, `period` > 0) that lies after
// `now`, found at once however far behind `due` is; it stops at the int64 maximum, where the
// grid has no next step.
inline std::int64_t sat_next_on_grid(std::int64_t due, std::int64_t period, std::int64_t now) {
  if (due > now) return due;
  // In unsigned arithmetic the distances are exact, however far apart the two moments.
  const auto step = static_cast<std::uint64_t>(period);
  const std::uint64_t behind = static_cast<std::uint64_t>(now) - static_cast<std::uint64_t>(due);
  const std::uint64_t advance = sat_mul(behind / step + 1, step);
  const std::uint64_t room = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) -
                             static_cast<std::uint64_t>(due);
  if (advance >= room) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(due) + advance);
}

}  // namespace orvel::base
