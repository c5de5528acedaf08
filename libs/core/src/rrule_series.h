// The pieces of a rule expansion: the rule as the expander reads it, the excluded dates
// and moments, and the walk over periods that collects occurrence starts.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "orvel/core/rrule.h"
#include "orvel/core/time.h"
#include "rrule_text.h"

namespace orvel::core::rrule::series {

using contract::types::sync::RecurrenceFreq;
using time::CivilDate;

// Sorted ascending without repeats.
template <class T>
void sort_unique(std::vector<T>& values) {
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
}

struct Day {
  std::uint8_t weekday = 1;  // 1 (Monday) to 7 (Sunday)
  std::int32_t ordinal = 0;  // 0: every such weekday
  auto operator<=>(const Day&) const = default;
};

// A rule that read whole: it always has a frequency.
struct Rule {
  RecurrenceFreq freq = RecurrenceFreq::kDaily;
  std::int64_t interval = 1;
  std::optional<std::uint32_t> count;
  std::optional<text::Until> until;
  std::vector<Day> by_day;
  std::vector<std::int32_t> by_month_day;
  std::vector<std::uint8_t> by_month;
  std::uint8_t week_start = 1;
};

// Both lists sorted, so that each candidate is looked up rather than scanned for.
struct Exclusions {
  std::vector<std::int64_t> moments;
  std::vector<CivilDate> dates;
  [[nodiscard]] bool excludes(std::int64_t moment, const CivilDate& date) const;
};

// The EXDATE values of the lines; values that do not read are ignored.
[[nodiscard]] Exclusions exclusions(std::span<const std::string> lines,
                                    const time::TimeZone& series_zone);

[[nodiscard]] std::int64_t days_between(const CivilDate& from, const CivilDate& to);

// The moment of a wall-clock time: a time a clock change skips moves forward by the gap's
// length, a time that occurs twice takes the earlier moment.
[[nodiscard]] std::optional<std::int64_t> wall_clock_moment(const time::CivilDateTime& civil,
                                                            const time::TimeZone& zone);

enum class Step : std::uint8_t { kNext, kStop, kFail };

// One expansion: the series start, the window and the occurrences found so far.
struct Walk {
  const Rule& rule;
  const SeriesAnchor& anchor;
  time::TimeZone zone;
  time::CivilDateTime start;
  Exclusions excluded;
  std::int64_t window_start = 0;  // an occurrence at t touches the window when t > this
  std::int64_t to = 0;
  std::vector<Ts> found{};
  std::uint64_t counter = 1;
  // The dates strictly between which an occurrence is neither before the start, nor in or
  // after the window, nor past UNTIL, whatever its zone offset: only the count moves there.
  // Set by begin.
  CivilDate quiet_after{};
  CivilDate quiet_before{};

  // Takes the series start, which always is an occurrence; false when the series yields
  // nothing in the window (it ends before it starts, or starts at or after `to`).
  [[nodiscard]] bool begin();
  // The candidate dates of period k, ascending; none when the walk has run out of years.
  [[nodiscard]] std::optional<std::vector<CivilDate>> period_dates(std::int64_t k) const;
  // Decides one candidate date.
  [[nodiscard]] Step visit(const CivilDate& date);

 private:
  [[nodiscard]] std::vector<CivilDate> month_days(std::int32_t year, std::uint8_t month) const;
  [[nodiscard]] bool ended(std::int64_t moment, const CivilDate& date) const;
  void set_quiet_span();
};

}  // namespace orvel::core::rrule::series
