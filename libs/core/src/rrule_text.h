// The text forms shared by reading, expanding and rewriting recurrence lines: line kinds,
// rule parts, numbers, weekday codes and UNTIL values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/contract/types/sync.h"
#include "orvel/core/time.h"

namespace orvel::core::rrule::text {

using contract::types::sync::RecurrenceFreq;
using contract::types::sync::RecurrenceWeekday;

[[nodiscard]] bool is_rrule_line(std::string_view line);
[[nodiscard]] bool is_exdate_line(std::string_view line);

// One part of a rule text: its name trimmed and upper-cased, its value trimmed, and the
// part as written.
struct Part {
  std::string name;
  std::string_view value;
  std::string_view raw;
};
// The parts of a rule text split at ";", zero-length parts skipped.
[[nodiscard]] std::vector<Part> split_parts(std::string_view rule_text);

// The text split at `separator` with every item trimmed and empty items skipped.
[[nodiscard]] std::vector<std::string_view> split_items(std::string_view text, char separator);

// Optional "+" or "-", then one or more decimal digits, inside [min, max].
[[nodiscard]] std::optional<std::int64_t> signed_number(std::string_view text, std::int64_t min,
                                                        std::int64_t max);
// Optional "+", then one or more decimal digits, inside [min, max].
[[nodiscard]] std::optional<std::uint32_t> unsigned_number(std::string_view text,
                                                           std::uint32_t min);

// "DAILY", "WEEKLY", "MONTHLY" or "YEARLY" in any ASCII case.
[[nodiscard]] std::optional<RecurrenceFreq> freq_of(std::string_view value);

// "MO" .. "SU" exactly (upper case).
[[nodiscard]] std::optional<RecurrenceWeekday> weekday_code(std::string_view text);
[[nodiscard]] std::string_view weekday_text(RecurrenceWeekday day);
// 1 (Monday) to 7 (Sunday).
[[nodiscard]] inline std::uint8_t weekday_number(RecurrenceWeekday day) {
  return static_cast<std::uint8_t>(static_cast<int>(day) + 1);
}

// "YYYYMMDD" or "YYYYMMDDTHHMMSS", the whole text; the date must exist.
[[nodiscard]] std::optional<time::CivilDate> read_date(std::string_view text);
[[nodiscard]] std::optional<time::CivilDateTime> read_date_time(std::string_view text);

// Milliseconds since the epoch of a valid civil date-time read as UTC. Not limited to the
// supported moments: an UNTIL late on 9999-12-31 still compares with every occurrence.
[[nodiscard]] std::int64_t utc_millis(const time::CivilDateTime& civil);

// An UNTIL value: 8 characters are a UTC date at 00:00 (date set); otherwise trailing "Z"s
// go and the rest is a UTC date-time.
struct Until {
  std::int64_t moment = 0;
  std::optional<time::CivilDate> date;
};
[[nodiscard]] std::optional<Until> read_until(std::string_view value);

}  // namespace orvel::core::rrule::text
