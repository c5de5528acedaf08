// What a text says about time: each place where the writer names a day and a clock time
// ("Monday at 10am", "tomorrow 15:00 CET", "14.03. um 10 Uhr", "завтра в 10:00"), read as a
// one-hour interval, and weekday words that contradict the date beside them. English,
// German, Russian and Serbian words. Pure computation over a text, a moment and a UTC
// offset (minutes east of UTC, the one that holds at `now`).
//
//   auto found = availability::claims("Can we meet Monday at 10am?", now, 60);
//   availability::describe_point(found[0].from, 60);   // "Mon 2027-03-15 10:00"
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvel/core/time.h"

namespace orvel::assist::availability {

struct TimeClaim {
  std::size_t start = 0;  // byte range of the wording
  std::size_t end = 0;
  std::int64_t from = 0;  // epoch ms
  std::int64_t to = 0;    // from + one hour
  friend bool operator==(const TimeClaim&, const TimeClaim&) = default;
};

struct WeekdayMismatch {
  std::size_t start = 0;
  std::size_t end = 0;
  std::uint8_t weekday = 0;  // the weekday the date falls on, 0 Monday .. 6 Sunday
  friend bool operator==(const WeekdayMismatch&, const WeekdayMismatch&) = default;
};

// One word: its Unicode lower case and byte range; whether a sentence or clause break
// stands before it.
struct Tok {
  std::string text;
  std::size_t start = 0;
  std::size_t end = 0;
  bool break_before = false;
};

struct WordDate {
  std::int64_t day = 0;  // days since 1970-01-01
  std::size_t start = 0;
  std::size_t end = 0;
  std::size_t first = 0;  // word indexes
  std::size_t last = 0;
};

[[nodiscard]] std::vector<TimeClaim> claims(std::string_view text, std::int64_t now,
                                            std::int32_t offset);
[[nodiscard]] std::vector<WeekdayMismatch> weekday_mismatches(std::string_view text,
                                                              std::int64_t now,
                                                              std::int32_t offset);
// "Fri 2027-03-12 09:05" in local time.
[[nodiscard]] std::string describe_point(std::int64_t instant, std::int32_t offset);
// The zone's UTC offset at the instant, in minutes; 0 outside the zone library's range.
[[nodiscard]] std::int32_t offset_minutes(const core::time::TimeZone& zone, std::int64_t instant);

// The parts, for the checks that build on them.
[[nodiscard]] std::optional<std::pair<std::int32_t, std::size_t>> time_after(std::string_view text,
                                                                             std::size_t pos);
[[nodiscard]] std::optional<std::pair<std::int32_t, std::size_t>> zone_after(std::string_view text,
                                                                             std::size_t pos);
[[nodiscard]] std::vector<Tok> tokenize(std::string_view text);
[[nodiscard]] std::optional<unsigned> month_of(std::string_view word);
[[nodiscard]] std::optional<std::uint8_t> weekday_of(std::string_view word);
[[nodiscard]] std::vector<WordDate> word_dates(const std::vector<Tok>& words, std::string_view text,
                                               std::int64_t today);

}  // namespace orvel::assist::availability
