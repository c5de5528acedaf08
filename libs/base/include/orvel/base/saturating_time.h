// Deadlines on a clock of <chrono> that stop at the clock's last moment instead of
// overflowing its ticks (apart from saturating.h, which most sources include, so that they
// need not read <chrono>).
//
//   base::sat_after(std::chrono::steady_clock::now(), std::chrono::hours::max());  // its max
#pragma once

#include <chrono>
#include <ratio>

namespace orvel::base {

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
