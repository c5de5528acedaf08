// Expected moments for the time tests, computed with the standard library's calendar so that
// they do not depend on the code under test.
#pragma once

#include <chrono>
#include <cstdint>

#include "orvel/core/time.h"

namespace orvel::core::time::testing {

// Epoch milliseconds of a UTC date-time.
inline std::int64_t utc_ms(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0,
                           int ms = 0) {
  using namespace std::chrono;
  const sys_days day{year{y} / month{mo} / std::chrono::day{d}};
  return duration_cast<milliseconds>(day.time_since_epoch()).count() +
         ((std::int64_t{h} * 60 + mi) * 60 + s) * 1000 + ms;
}

inline CivilDateTime civil(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0,
                           int ms = 0) {
  return CivilDateTime{{y, static_cast<std::uint8_t>(mo), static_cast<std::uint8_t>(d)},
                       static_cast<std::uint8_t>(h),
                       static_cast<std::uint8_t>(mi),
                       static_cast<std::uint8_t>(s),
                       static_cast<std::uint16_t>(ms)};
}

inline TimeZone zone(const char* name) { return *TimeZone::named(name); }

}  // namespace orvel::core::time::testing
