// Daylight-saving rules beyond a zone's last listed transition. Compiled zone files list
// transitions only up to 2037 and describe every later year by a POSIX TZ rule in their
// footer ("CET-1CEST,M3.5.0,M10.5.0/3"); the date/tz library stops at the list, so later
// summers would otherwise read as standard time.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace date {
class time_zone;  // NOLINT(readability-identifier-naming): the date library's name
}

namespace orvel::core::time::tz_footer {

// One end of the summer: a day of the year and the local wall-clock time of the change.
struct RuleDay {
  enum class Kind : std::uint8_t { kJulianNoLeap, kZeroBased, kMonthWeekDay };
  Kind kind = Kind::kMonthWeekDay;
  int month = 1;                // kMonthWeekDay: 1..12
  int week = 1;                 // 1..5, 5 meaning the last
  int weekday = 0;              // 0 Sunday .. 6 Saturday
  int day = 0;                  // kJulianNoLeap 1..365; kZeroBased 0..365
  std::int64_t seconds = 7200;  // local time of the change, may be negative or past 24 h
};

// A rule with summer time; footers without one change nothing and read as none.
struct Rule {
  std::int64_t standard = 0;  // seconds east of UTC
  std::int64_t summer = 0;
  RuleDay start;  // change to summer time, at standard local time
  RuleDay end;    // change back, at summer local time
};

// Reads a POSIX TZ text; none when it has no summer time or is malformed.
[[nodiscard]] std::optional<Rule> parse(std::string_view text);

// The footer rule of a named zone, read once from its compiled file; none when the file
// has no footer with summer time.
[[nodiscard]] const Rule* rule_of(const date::time_zone& zone);

// Offset in milliseconds at a moment (epoch milliseconds) under the rule.
[[nodiscard]] std::int64_t offset_at(const Rule& rule, std::int64_t moment);

// The moment of a local time (milliseconds counted as if UTC) under the rule: the earlier
// moment in a fold, the change itself in a gap.
[[nodiscard]] std::int64_t local_to_moment(const Rule& rule, std::int64_t local);

}  // namespace orvel::core::time::tz_footer
