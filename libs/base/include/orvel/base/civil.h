// Proleptic Gregorian calendar days counted from 1970-01-01, both ways, for the readers
// and writers of date texts (days may be negative; months run 1 to 12).
//
//   base::days_from_civil(2024, 3, 5);    // 19787
//   base::civil_from_days(19787).year;    // 2024
#pragma once

#include <cstdint>
#include <string>

namespace orvel::base {

// The span of times, in ms since the epoch, that a calendar date with any UTC offset up to
// 25:59:59 can hold: years -9999 to 9999.
inline constexpr std::int64_t kEarliestCalendarMs = -377'705'023'201'000;
inline constexpr std::int64_t kLatestCalendarMs = 253'402'207'200'000;

struct CivilDate {
  std::int64_t year = 1970;
  unsigned month = 1;
  unsigned day = 1;
};

constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

constexpr CivilDate civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

// "YYYY-MM-DD"; a year before 1 keeps four digits after its minus sign ("-0005-03-05").
[[nodiscard]] std::string iso_date_text(std::int64_t year, unsigned month, unsigned day);

}  // namespace orvel::base
