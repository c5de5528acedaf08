// Sums of amounts, counts and times that stop at the end of their range instead of
// wrapping (signed overflow would be undefined).
//
//   base::sat_add(std::int64_t{1}, std::numeric_limits<std::int64_t>::max());  // the max
//   base::sat_sub(std::uint64_t{1}, std::uint64_t{2});                           // 0
//   base::sat_sub(now, std::numeric_limits<std::int64_t>::min());              // the max
//   base::sat_after(std::chrono::steady_clock::now(), std::chrono::hours::max());  // its max
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <ratio>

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

// The moment a wait after another on a clock of <chrono>, for a deadline: it stops at the
// clock's last moment, where a far wait (a setting, a caller's timeout) would overflow the
// clock's ticks; a wait of nothing or less ends at once.
template <class TimePoint, class Rep, class Period>
TimePoint sat_after(TimePoint from, std::chrono::duration<Rep, Period> wait) {
  using Ticks = typename TimePoint::duration;
  static_assert(std::ratio_greater_equal_v<Period, typename Ticks::period>,
                "a wait no finer than the clock's ticks");
  if (wait <= wait.zero()) return from;
  const Ticks room = TimePoint::max() - from;
  if (wait >= std::chrono::duration_cast<std::chrono::duration<Rep, Period>>(room)) {
    return TimePoint::max();
  }
  return from + std::chrono::duration_cast<Ticks>(wait);
}

}  // namespace orvel::base
