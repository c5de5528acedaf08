// Time-zone rules carried inside invitations: the limited recurrence rule of a STANDARD or
// DAYLIGHT observance and the search for its latest onset before a wall-clock time. Only
// the yearly expansion that zone definitions need lives here; general event recurrence is
// the core library's.
//
//   auto rule = tzrule::ZoneRule::parse("FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU");
//   auto dates = rule->dates_in_year(start.date, 2024);   // {2024-10-27}
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "orvel/core/time.h"
#include "orvel/mail/civil_time.h"

namespace orvel::mail::tzrule {

enum class Frequency : std::uint8_t { kDaily, kWeekly, kMonthly, kYearly };

// One BYDAY entry: weekday 1 (Monday) to 7 (Sunday) with an optional ordinal.
struct WeekdayEntry {
  std::optional<std::int8_t> ordinal;
  std::uint8_t weekday = 1;
  bool operator==(const WeekdayEntry&) const = default;
};

// An UNTIL written with the UTC mark: whole seconds since the epoch.
struct UtcUntil {
  std::int64_t seconds = 0;
  bool operator==(const UtcUntil&) const = default;
};

using Until = std::variant<std::monostate, UtcUntil, CivilDateTime>;

// The recurrence of one observance.
struct ZoneRule {
  Frequency frequency = Frequency::kYearly;
  std::int64_t interval = 1;
  std::optional<std::uint32_t> count;
  Until until;
  std::vector<std::uint8_t> by_month;
  std::vector<std::int8_t> by_month_day;
  std::vector<std::int16_t> by_year_day;
  std::vector<WeekdayEntry> by_day;
  std::vector<std::int16_t> by_set_pos;
  std::uint8_t week_start = 1;

  // Reads an RRULE value; any fault gives no rule at all.
  [[nodiscard]] static std::optional<ZoneRule> parse(std::string_view text);

  // The dates of `year` on which the rule fires, ascending and distinct; `start` is the
  // observance's start date.
  [[nodiscard]] std::vector<CivilDate> dates_in_year(const CivilDate& start,
                                                     std::int32_t year) const;

  // The same rule with each list sorted and without repeats: it fires on the same dates
  // (those come out sorted and distinct anyway), but a list written with thousands of
  // repeated items is not expanded item by item for every year an onset search visits.
  [[nodiscard]] ZoneRule with_distinct_lists() const;
};

// One STANDARD or DAYLIGHT observance.
struct Observance {
  CivilDateTime start;
  std::int32_t offset_from = 0;  // seconds east of UTC before an onset
  std::int32_t offset_to = 0;    // seconds east of UTC from an onset on
  std::optional<ZoneRule> rule;
  std::vector<CivilDateTime> extra_onsets;
  std::vector<CivilDateTime> excluded_onsets;

  // The latest onset at or before the wall time.
  [[nodiscard]] std::optional<CivilDateTime> latest_onset(const CivilDateTime& wall) const;
};

// Reads a TZOFFSETFROM or TZOFFSETTO value into seconds east of UTC.
[[nodiscard]] std::optional<std::int32_t> parse_utc_offset(std::string_view text);

// Reads an UNTIL, RDATE or EXDATE value: the date-time and whether it carried the UTC mark.
[[nodiscard]] std::optional<std::pair<CivilDateTime, bool>> parse_rule_date(std::string_view text);

// Calendar arithmetic shared with the calendar reader.
using core::time::days_in_month;
using core::time::is_valid;
using core::time::weekday;  // 1 (Monday) to 7 (Sunday)
[[nodiscard]] std::int64_t days_since_epoch(const CivilDate& date);
[[nodiscard]] CivilDate date_from_days(std::int64_t days);
// The date-time read as UTC, in whole seconds since the epoch.
[[nodiscard]] std::int64_t seconds_as_utc(const CivilDateTime& time);
// The civil form of UTC seconds; none outside the supported years.
[[nodiscard]] std::optional<CivilDateTime> civil_from_seconds(std::int64_t seconds);

}  // namespace orvel::mail::tzrule
