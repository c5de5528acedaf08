/*
 * Turns the pieces of a recurrence line into typed values, and weekdays back into text. A caller
 * tells lines apart by their prefix, cuts a rule into named parts and hands each value to the
 * reader for its kind. Text that does not read gives an empty optional, not a partial value. The
 * split functions return views into the caller's text, which has to outlive them; no state is kept
 * between calls.
 */
#include "rrule_text.h"

#include <array>
#include <chrono>
#include <limits>
#include <unordered_set>

#include "orvel/base/ascii.h"
#include "orvel/base/unicode_case.h"
#include "orvel/base/unicode_space.h"
#include "orvel/contract/text.h"
#include "text_scan.h"

namespace orvel::core::rrule::text {
namespace {

// A code's index is the numeric value of its RecurrenceWeekday: weekday_code casts the index to
// the enum and weekday_text casts back, so this order has to follow the enum's.
constexpr std::array<std::string_view, 7> kWeekdayCodes = {"MO", "TU", "WE", "TH",
                                                           "FR", "SA", "SU"};

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Digits only, no sign; none when the value passes `limit`.
std::optional<std::uint64_t> digits_value(std::string_view text, std::uint64_t limit) {
  if (!all_digits(text)) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > limit) return std::nullopt;
  }
  return value;
}

// Reads the characters at `at` and `at + 1` unchecked, so callers first test the length and that
// both are digits.
unsigned two(std::string_view s, std::size_t at) {
  return static_cast<unsigned>((s[at] - '0') * 10 + (s[at + 1] - '0'));
}

}  // namespace

bool is_rrule_line(std::string_view line) { return base::ascii_istarts_with(line, "RRULE:"); }
// The prefix has no colon, since iCalendar lets parameters such as VALUE=DATE stand between the
// name and the colon.
bool is_exdate_line(std::string_view line) { return base::ascii_istarts_with(line, "EXDATE"); }

std::vector<Part> split_parts(std::string_view rule_text) {
  std::vector<Part> parts;
  for (std::string_view raw : [&] {
         std::vector<std::string_view> out;
         std::size_t start = 0;
         // Runs one step past the last character, so that the end of the text closes the final
         // part as a ";" would. In "A=1;;B=2" the empty stretch has i equal to start and is
         // dropped; a part of blanks alone stays, with an empty name.
         for (std::size_t i = 0; i <= rule_text.size(); ++i) {
           if (i == rule_text.size() || rule_text[i] == ';') {
             if (i > start) out.push_back(rule_text.substr(start, i - start));
             start = i + 1;
           }
         }
         return out;
       }()) {
    // Only the first "=" separates; without one the whole part is the name and the value is empty.
    const std::size_t eq = raw.find('=');
    const std::string_view name = eq == std::string_view::npos ? raw : raw.substr(0, eq);
    const std::string_view value =
        eq == std::string_view::npos ? std::string_view() : raw.substr(eq + 1);
    parts.push_back(
        {base::ascii_upper(base::trim_unicode_space(name)), base::trim_unicode_space(value), raw});
  }
  return parts;
}

std::vector<std::string_view> split_items(std::string_view text, char separator) {
  std::vector<std::string_view> items;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == separator) {
      // Trimming comes before the empty test, so "MO, ,TU" gives two items.
      const std::string_view item = base::trim_unicode_space(text.substr(start, i - start));
      if (!item.empty()) items.push_back(item);
      start = i + 1;
    }
  }
  return items;
}

std::optional<std::int64_t> signed_number(std::string_view text, std::int64_t min,
                                          std::int64_t max) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // The magnitude of INT64_MIN is one more than INT64_MAX.
  const std::uint64_t limit =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (negative ? 1 : 0);
  const auto magnitude = digits_value(text, limit);
  if (!magnitude) return std::nullopt;
  // Negated as unsigned, where 0 - 2^63 wraps and casts to INT64_MIN; that magnitude has no
  // positive int64 to negate.
  const std::int64_t value =
      negative ? static_cast<std::int64_t>(0 - *magnitude) : static_cast<std::int64_t>(*magnitude);
  if (value < min || value > max) return std::nullopt;
  return value;
}

std::optional<std::uint32_t> unsigned_number(std::string_view text, std::uint32_t min) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  // This limit is what makes the narrowing cast below lossless. A leading "-" is not a digit, so
  // even "-0" is refused.
  const auto value = digits_value(text, std::numeric_limits<std::uint32_t>::max());
  if (!value || *value < min) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

std::optional<RecurrenceFreq> freq_of(std::string_view value) {
  // Values are upper-cased in full Unicode; only part names are ASCII.
  const std::string v = base::unicode_upper(value);
  if (v == "DAILY") return RecurrenceFreq::kDaily;
  if (v == "WEEKLY") return RecurrenceFreq::kWeekly;
  if (v == "MONTHLY") return RecurrenceFreq::kMonthly;
  if (v == "YEARLY") return RecurrenceFreq::kYearly;
  return std::nullopt;
}

std::optional<RecurrenceWeekday> weekday_code(std::string_view text) {
  for (std::size_t i = 0; i < kWeekdayCodes.size(); ++i) {
    if (kWeekdayCodes[i] == text) return static_cast<RecurrenceWeekday>(i);
  }
  return std::nullopt;
}

std::string_view weekday_text(RecurrenceWeekday day) {
  return kWeekdayCodes[static_cast<std::size_t>(day)];
}

std::optional<time::CivilDate> read_date(std::string_view text) {
  if (text.size() != 8 || !all_digits(text)) return std::nullopt;
  // "20240229" gives 20 * 100 + 24 = 2024, month 2, day 29.
  const time::CivilDate date{static_cast<std::int32_t>(two(text, 0) * 100 + two(text, 2)),
                             static_cast<std::uint8_t>(two(text, 4)),
                             static_cast<std::uint8_t>(two(text, 6))};
  if (!time::is_valid(date)) return std::nullopt;
  return date;
}

std::optional<time::CivilDateTime> read_date_time(std::string_view text) {
  // The length is tested first, which makes text[8] and the six characters after it readable.
  if (text.size() != 15 || text[8] != 'T' || !all_digits(text.substr(9))) return std::nullopt;
  const auto date = read_date(text.substr(0, 8));
  if (!date) return std::nullopt;
  const unsigned hour = two(text, 9);
  const unsigned minute = two(text, 11);
  const unsigned second = two(text, 13);
  if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
  return time::CivilDateTime{*date, static_cast<std::uint8_t>(hour),
                             static_cast<std::uint8_t>(minute), static_cast<std::uint8_t>(second),
                             0};
}

// One second into 1970-01-02 gives 86400000 + 1000 = 86401000. Moments before 1970 come out
// negative.
std::int64_t utc_millis(const time::CivilDateTime& civil) {
  using namespace std::chrono;
  const sys_days day{year{civil.date.year} / month{civil.date.month} /
                     std::chrono::day{civil.date.day}};
  return duration_cast<milliseconds>(day.time_since_epoch()).count() +
         ((std::int64_t{civil.hour} * 60 + civil.minute) * 60 + civil.second) * 1000 +
         civil.millisecond;
}

std::optional<Until> read_until(std::string_view value) {
  if (value.size() == 8) {
    const auto date = read_date(value);
    if (!date) return std::nullopt;
    return Until{utc_millis({*date, 0, 0, 0, 0}), date};
  }
  while (!value.empty() && value.back() == 'Z') value.remove_suffix(1);
  // A time without "Z" is read as UTC too. The date form was chosen by length before the "Z"s
  // went, so "20240131Z" arrives here as eight characters and is refused.
  const auto civil = read_date_time(value);
  if (!civil) return std::nullopt;
  return Until{utc_millis(*civil), std::nullopt};
}

}  // namespace orvel::core::rrule::text
