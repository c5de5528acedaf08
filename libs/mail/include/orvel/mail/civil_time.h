// civil_time.h: the wall-clock dates and times iCalendar values carry, shared by the zone
// rules and the small readers of the calendar text.
#pragma once

#include <compare>
#include <cstdint>

#include "orvel/core/time.h"

namespace orvel::mail::tzrule {

// Years outside this range are out of range everywhere here.
using core::time::kMaxYear;
using core::time::kMinYear;

// A proleptic Gregorian date without zone.
using core::time::CivilDate;

// A wall-clock date-time without zone; unlike the core's, it keeps the nanoseconds an
// iCalendar value may carry.
struct CivilDateTime {
  CivilDate date;
  std::uint8_t hour = 0;
  std::uint8_t minute = 0;
  std::uint8_t second = 0;
  std::uint32_t nanosecond = 0;
  auto operator<=>(const CivilDateTime&) const = default;
};

}  // namespace orvel::mail::tzrule
