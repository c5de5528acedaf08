// Expanding a rule into occurrence starts. Strict where parse is lenient: whatever cannot
// be computed exactly gives no answer rather than a wrong list. The work is bounded however
// hostile the rule: the walk skips ahead to the window when it can, stops after 50000
// periods, 1000 occurrences or the year 9999, and holds one period's dates at a time.
#include <algorithm>
#include <limits>

#include "orvel/base/ascii.h"
#include "orvel/base/unicode_case.h"
#include "orvel/core/rrule.h"
#include "rrule_series.h"
#include "rrule_text.h"
#include "text_scan.h"

namespace orvel::core::rrule {
namespace {

using contract::types::sync::RecurrenceFreq;
using time::CivilDate;

constexpr std::size_t kMaxOccurrences = 1000;
constexpr std::int64_t kMaxPeriods = 50000;

bool read_by_day(std::string_view value, std::vector<series::Day>& out) {
  for (std::string_view item : text::split_items(value, ',')) {
    if (item.size() < 2 || std::any_of(item.begin(), item.end(), [](char c) {
          return static_cast<unsigned char>(c) >= 0x80;
        })) {
      return false;
    }
    const auto day = text::weekday_code(base::ascii_upper(item.substr(item.size() - 2)));
    if (!day) return false;
    std::string_view prefix = item.substr(0, item.size() - 2);
    if (prefix.empty()) {
      out.push_back({text::weekday_number(*day), 0});
      continue;
    }
    while (!prefix.empty() && prefix.front() == '+') prefix.remove_prefix(1);
    const auto ordinal = text::signed_number(prefix, -53, 53);
    if (!ordinal || *ordinal == 0) return false;
    out.push_back({text::weekday_number(*day), static_cast<std::int32_t>(*ordinal)});
  }
  return true;
}

template <class T>
bool read_numbers(std::string_view value, std::int64_t min, std::int64_t max, bool zero_ok,
                  std::vector<T>& out) {
  for (std::string_view item : text::split_items(value, ',')) {
    const auto n = text::signed_number(item, min, max);
    if (!n || (!zero_ok && *n == 0)) return false;
    out.push_back(static_cast<T>(*n));
  }
  return true;
}

// Applies one part; freq is kept apart until the whole rule has read.
bool read_part(const text::Part& part, series::Rule& rule, std::optional<RecurrenceFreq>& freq) {
  const std::string& name = part.name;
  if (name == "FREQ") {
    freq = text::freq_of(part.value);
    return freq.has_value();
  }
  if (name == "INTERVAL") {
    const auto n = text::signed_number(part.value, 1, std::numeric_limits<std::int64_t>::max());
    if (n) rule.interval = *n;
    return n.has_value();
  }
  if (name == "COUNT") {
    rule.count = text::unsigned_number(part.value, 1);
    return rule.count.has_value();
  }
  if (name == "UNTIL") {
    rule.until = text::read_until(part.value);
    return rule.until.has_value();
  }
  if (name == "BYDAY") return read_by_day(part.value, rule.by_day);
  if (name == "BYMONTHDAY") return read_numbers(part.value, -31, 31, false, rule.by_month_day);
  if (name == "BYMONTH") return read_numbers(part.value, 1, 12, false, rule.by_month);
  if (name == "WKST") {
    const auto day = text::weekday_code(base::unicode_upper(part.value));
    if (day) rule.week_start = text::weekday_number(*day);
    return day.has_value();
  }
  return false;
}

std::optional<series::Rule> read_rule(std::span<const std::string> lines) {
  const std::string* rrule = nullptr;
  for (const std::string& line : lines) {
    if (text::is_rrule_line(line)) {
      if (rrule != nullptr) return std::nullopt;
      rrule = &line;
    } else if (base::ascii_istarts_with(line, "RDATE")) {
      return std::nullopt;
    }
  }
  if (rrule == nullptr) return std::nullopt;
  series::Rule rule;
  std::optional<RecurrenceFreq> freq;
  const auto parts = text::split_parts(std::string_view(*rrule).substr(6));
  for (const text::Part& part : parts) {
    if (!read_part(part, rule, freq)) return std::nullopt;
  }
  if (!freq || (rule.count && rule.until)) return std::nullopt;
  rule.freq = *freq;
  // The lists act as sets (a period's dates come out sorted and unique whatever their
  // order), so repeats are dropped once here rather than rescanned for every candidate.
  series::sort_unique(rule.by_day);
  series::sort_unique(rule.by_month_day);
  series::sort_unique(rule.by_month);
  const bool positioned = std::any_of(rule.by_day.begin(), rule.by_day.end(),
                                      [](const series::Day& d) { return d.ordinal != 0; });
  if (positioned && (rule.freq == RecurrenceFreq::kDaily || rule.freq == RecurrenceFreq::kWeekly ||
                     (rule.freq == RecurrenceFreq::kYearly && rule.by_month.empty()))) {
    return std::nullopt;
  }
  return rule;
}

time::TimeZone zone_of(const SeriesAnchor& anchor) {
  if (anchor.all_day || !anchor.time_zone) return time::TimeZone::utc();
  return time::TimeZone::named(*anchor.time_zone).value_or(time::TimeZone::utc());
}

// Where the period walk starts: near the window, unless COUNT needs every occurrence.
std::int64_t first_period(const series::Rule& rule, const CivilDate& start,
                          const CivilDate& window_date) {
  if (rule.count || !(start < window_date)) return 0;
  const std::int64_t n = series::days_between(start, window_date);
  static constexpr std::int64_t kPeriodDays[] = {1, 7, 31, 366};
  std::int64_t period = 0;
  if (__builtin_mul_overflow(rule.interval, kPeriodDays[static_cast<int>(rule.freq)], &period)) {
    return 0;
  }
  const std::int64_t q = n / period;
  return q >= 2 ? q - 1 : 0;
}

}  // namespace

std::optional<std::vector<Ts>> expand(std::span<const std::string> lines,
                                      const SeriesAnchor& anchor, Ts from, Ts to) {
  const auto rule = read_rule(lines);
  if (!rule) return std::nullopt;
  const time::TimeZone zone = zone_of(anchor);
  const auto start = time::to_civil(anchor.starts_at.value(), zone);
  if (!start) return std::nullopt;
  const std::int64_t d = std::max<std::int64_t>(anchor.duration, 1);
  std::int64_t window_start = 0;  // from - d: an occurrence at t touches the window when t > it
  if (__builtin_sub_overflow(from.value(), d, &window_start)) return std::nullopt;
  const auto window_civil = time::to_civil(window_start, zone);
  if (!window_civil) return std::nullopt;

  series::Walk walk{*rule,        anchor,    zone, *start, series::exclusions(lines, zone),
                    window_start, to.value()};
  if (!walk.begin()) return std::vector<Ts>{};
  const std::int64_t first = first_period(*rule, start->date, window_civil->date);
  for (std::int64_t k = first; k < first + kMaxPeriods; ++k) {
    const auto dates = walk.period_dates(k);
    if (!dates) break;
    for (const CivilDate& c : *dates) {
      switch (walk.visit(c)) {
        case series::Step::kNext:
          break;
        case series::Step::kStop:
          return std::move(walk.found);
        case series::Step::kFail:
          return std::nullopt;
      }
      if (walk.found.size() >= kMaxOccurrences) return std::move(walk.found);
    }
  }
  return std::move(walk.found);
}

}  // namespace orvel::core::rrule
