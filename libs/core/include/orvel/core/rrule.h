// Recurrence rules of calendar series: reading a provider's RRULE/EXDATE/RDATE lines into
// the editable record, expanding them into occurrence starts inside a window, writing a
// record back as one RRULE line, and ending a series before an occurrence.
//
//   auto record = rrule::parse(lines);               // lenient: marks what it cannot show
//   auto starts = rrule::expand(lines, anchor, from, to);   // strict: absent when unsure
//   auto written = rrule::to_lines(*record, /*all_day=*/false);
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/contract/types/sync.h"
#include "orvel/contract/wire.h"

namespace orvel::core::rrule {

using contract::types::sync::Recurrence;
using contract::wire::Ts;

// The facts of a series that expansion needs besides its rule lines.
struct SeriesAnchor {
  std::optional<std::string> time_zone{};  // IANA name; ignored for all-day series
  Ts starts_at{};                          // the first occurrence (DTSTART)
  std::int64_t duration = 0;               // one occurrence's length in milliseconds
  bool all_day = false;
};

// Why to_lines refuses a record, in the order the checks run.
enum class RuleError : std::uint8_t {
  kIntervalRange,
  kCountRange,
  kCountAndUntil,
  kWeekdayPosition,
  kMonthDay,
  kUntilRange,
};

// The fixed message the calendar actions report for the error.
[[nodiscard]] std::string_view message(RuleError error);

// The first RRULE line read into the record; unsupported is set for whatever the record
// cannot show (a second RRULE, an RDATE, BYSETPOS, ...). Absent without an RRULE line.
[[nodiscard]] std::optional<Recurrence> parse(std::span<const std::string> lines);

// The starts of the occurrences that touch [from, to) (start before `to`, end after
// `from`), ascending, at most 1000, EXDATE lines honoured. Absent when the rule cannot be
// expanded exactly (unknown parts, RDATE, COUNT with UNTIL, out-of-range moments). The work
// is bounded: at most 50000 periods per call.
[[nodiscard]] std::optional<std::vector<Ts>> expand(std::span<const std::string> lines,
                                                    const SeriesAnchor& anchor, Ts from, Ts to);

// The record as one "RRULE:" line, or the first check it fails.
[[nodiscard]] std::expected<std::vector<std::string>, RuleError> to_lines(const Recurrence& rule,
                                                                          bool all_day);

// The lines with the first RRULE ending just before `occurrence` (one second before it, or
// the day before for all-day series); COUNT and UNTIL parts are replaced. Absent without an
// RRULE line or when the end moment is out of range.
[[nodiscard]] std::optional<std::vector<std::string>> end_before(std::span<const std::string> lines,
                                                                 Ts occurrence, bool all_day);

// The UNTIL text of a moment: "YYYYMMDD" (UTC date) for all-day series, else
// "YYYYMMDDTHHMMSSZ". Absent outside the supported moments.
[[nodiscard]] std::optional<std::string> until_value(Ts moment, bool all_day);

}  // namespace orvel::core::rrule
