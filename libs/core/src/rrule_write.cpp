// Writing recurrence rules: the editor's record as one RRULE line, the end of a series
// before an occurrence, and UNTIL values.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <limits>

#include "orvel/core/rrule.h"
#include "rrule_text.h"
#include "text_scan.h"

namespace orvel::core::rrule {
namespace {

using contract::types::sync::RecurrenceFreq;

// message() spells the interval, count and day limits out as digits, so a change here needs the
// same change there.
constexpr std::uint32_t kMaxInterval = 999;
constexpr std::uint32_t kMaxCount = 1000;
constexpr std::int32_t kMaxPosition = 5;
constexpr std::int32_t kMaxMonthDay = 31;
// The steps end_before takes back from an occurrence: UNTIL is written in whole seconds for timed
// series and in whole days for all-day ones.
constexpr std::int64_t kSecond = 1000;
constexpr std::int64_t kDay = 86400000;

std::string_view freq_text(RecurrenceFreq freq) {
  switch (freq) {
    case RecurrenceFreq::kDaily:
      return "DAILY";
    case RecurrenceFreq::kWeekly:
      return "WEEKLY";
    case RecurrenceFreq::kMonthly:
      return "MONTHLY";
    case RecurrenceFreq::kYearly:
      return "YEARLY";
  }
  return "DAILY";
}

// Reports the first rule broken, in the order tested: a count of 0 together with an end date gives
// kCountRange, not kCountAndUntil. Whether the end date can be written is only found out in
// to_lines.
std::optional<RuleError> check(const Recurrence& r) {
  if (r.interval < 1 || r.interval > kMaxInterval) return RuleError::kIntervalRange;
  if (r.count && (*r.count < 1 || *r.count > kMaxCount)) return RuleError::kCountRange;
  if (r.count && r.until) return RuleError::kCountAndUntil;
  const bool short_freq = r.freq == RecurrenceFreq::kDaily || r.freq == RecurrenceFreq::kWeekly;
  for (const auto& day : r.by_day) {
    // The first operand asks whether a position is present, not whether it is nonzero, so a stored
    // 0 reaches the range test and is refused. A plain weekday without a position passes for every
    // frequency.
    if (day.ordinal && (short_freq || *day.ordinal == 0 || *day.ordinal < -kMaxPosition ||
                        *day.ordinal > kMaxPosition)) {
      return RuleError::kWeekdayPosition;
    }
  }
  if (!r.by_month_day.empty() && r.freq != RecurrenceFreq::kMonthly) return RuleError::kMonthDay;
  for (std::int32_t day : r.by_month_day) {
    // Negative days count back from the month's end, so -1 is the last day; 0 names no day.
    if (day == 0 || day < -kMaxMonthDay || day > kMaxMonthDay) return RuleError::kMonthDay;
  }
  return std::nullopt;
}

std::string four_digit_year(std::int32_t year) {
  // The sign counts toward the width in fmt, so -5 under {:04} would give "-005"; padding the
  // magnitude alone gives "-0005".
  return year < 0 ? fmt::format("-{:04}", -year) : fmt::format("{:04}", year);
}

}  // namespace

std::string_view message(RuleError error) {
  switch (error) {
    case RuleError::kIntervalRange:
      return "the repeat interval must be between 1 and 999";
    case RuleError::kCountRange:
      return "the number of occurrences must be between 1 and 1000";
    case RuleError::kCountAndUntil:
      return "a repeat ends on a date or after a number of times, not both";
    case RuleError::kWeekdayPosition:
      return "a weekday position must be 1\u20135 or -1 (last), and only for monthly or yearly "
             "repeats";
    case RuleError::kMonthDay:
      return "a day of the month must be 1\u201331 or -1 (last), and only for monthly repeats";
    case RuleError::kUntilRange:
      return "the repeat end is out of range";
  }
  return {};
}

std::optional<std::string> until_value(Ts moment, bool all_day) {
  // The date is taken on the UTC clock, for all-day series too. Moment 86401000 gives
  // "19700102T000001Z", or "19700102" when all_day; milliseconds are dropped.
  const auto civil = time::to_civil(moment.value(), time::TimeZone::utc());
  if (!civil) return std::nullopt;
  const auto& d = civil->date;
  std::string out = four_digit_year(d.year) + fmt::format("{:02}{:02}", d.month, d.day);
  if (!all_day) out += fmt::format("T{:02}{:02}{:02}Z", civil->hour, civil->minute, civil->second);
  return out;
}

std::expected<std::vector<std::string>, RuleError> to_lines(const Recurrence& r, bool all_day) {
  // Runs before anything is written, so the code below can rely on count and until not both being
  // set.
  if (auto error = check(r)) return std::unexpected(*error);
  std::vector<std::string> parts = {"FREQ=" + std::string(freq_text(r.freq))};
  // An interval of 1 is the iCalendar default and is left out.
  if (r.interval > 1) parts.push_back(fmt::format("INTERVAL={}", r.interval));
  if (!r.by_day.empty()) {
    std::vector<std::string> items;
    items.reserve(r.by_day.size());
    for (const auto& day : r.by_day) {
      // Position -1 with Friday becomes "-1FR"; without a position it is just "FR".
      items.push_back((day.ordinal ? std::to_string(*day.ordinal) : std::string()) +
                      std::string(text::weekday_text(day.weekday)));
    }
    parts.push_back(fmt::format("BYDAY={}", fmt::join(items, ",")));
  }
  if (!r.by_month_day.empty()) {
    parts.push_back(fmt::format("BYMONTHDAY={}", fmt::join(r.by_month_day, ",")));
  }
  if (r.count) parts.push_back(fmt::format("COUNT={}", *r.count));
  if (r.until) {
    const auto until = until_value(*r.until, all_day);
    if (!until) return std::unexpected(RuleError::kUntilRange);
    parts.push_back("UNTIL=" + *until);
  }
  return std::vector<std::string>{fmt::format("RRULE:{}", fmt::join(parts, ";"))};
}

std::optional<std::vector<std::string>> end_before(std::span<const std::string> lines,
                                                   Ts occurrence, bool all_day) {
  std::int64_t end = 0;
  // UNTIL is inclusive, so the end has to lie before the occurrence itself. For an occurrence at
  // 86400000 a timed series ends at 86399000, "19700101T235959Z", and an all-day one at 0,
  // "19700101".
  if (__builtin_sub_overflow(occurrence.value(), all_day ? kDay : kSecond, &end)) {
    return std::nullopt;
  }
  const auto until = until_value(Ts{end}, all_day);
  if (!until) return std::nullopt;
  // Only the first RRULE line is rewritten; the other lines, EXDATE ones included, are returned
  // unchanged.
  const auto first = std::find_if(lines.begin(), lines.end(),
                                  [](const std::string& l) { return text::is_rrule_line(l); });
  if (first == lines.end()) return std::nullopt;
  std::vector<std::string> kept;
  // 6 is the length of "RRULE:", which is_rrule_line has just matched in any ASCII case.
  for (const text::Part& part : text::split_parts(std::string_view(*first).substr(6))) {
    // Both old ends go, since a rule may not carry COUNT and UNTIL together. Names are compared
    // trimmed and upper-cased, while the parts kept are copied as written.
    if (part.name != "COUNT" && part.name != "UNTIL") kept.emplace_back(part.raw);
  }
  kept.push_back("UNTIL=" + *until);
  std::vector<std::string> out(lines.begin(), lines.end());
  out[static_cast<std::size_t>(first - lines.begin())] =
      fmt::format("RRULE:{}", fmt::join(kept, ";"));
  return out;
}

}  // namespace orvel::core::rrule
