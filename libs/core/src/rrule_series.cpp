/*
 * Computes the dates a recurrence rule produces, period by period, and turns them into the moments
 * that touch a time window. The excluded moments and dates are gathered first and handed to the
 * walk. Walk::begin must run before the first visit, because it sets the quiet span and deals with
 * the series start itself. After that period_dates lists the candidates of one period and visit
 * judges each, adding to the shared counter and found list. Periods and dates must come in
 * ascending order, since the first date past the end stops the walk.
 */
#include "rrule_series.h"

#include <algorithm>
#include <array>
#include <span>

#include "text_scan.h"

namespace orvel::core::rrule::series {
namespace {

using time::CivilDateTime;

// Past this year the monthly and yearly cases return none, which ends the walk; an empty list only
// means that one period has no dates.
constexpr std::int32_t kLastYear = 9999;

// Midnight UTC is a whole multiple of 86400000 ms, so the division is exact for dates before 1970
// too: 1969-12-31 gives -1.
std::int64_t epoch_day(const CivilDate& date) {
  return text::utc_millis({date, 0, 0, 0, 0}) / 86400000;
}

// Rounds down where C++ division rounds towards zero: -1 by 12 gives -1, not 0, so a month index
// below zero still falls in the right year.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// The day numbers of BYMONTHDAY for a month of `length` days; -1 is the last day.
std::vector<std::int32_t> resolved_month_days(const std::vector<std::int32_t>& values,
                                              std::int32_t length) {
  std::vector<std::int32_t> out;
  for (std::int32_t v : values) {
    // With 31 days, -1 gives 31. Values the month lacks are dropped, not moved: in a 30-day month
    // 31 is too large and -31 becomes 0.
    const std::int32_t day = v <= 0 ? v + length + 1 : v;
    if (day >= 1 && day <= length) out.push_back(day);
  }
  return out;
}

// Ordinals count within the month. Day 15 gives 14 / 7 + 1 = 3, the third of its weekday; in a
// 31-day month day 25 gives -1, the last, and day 24 gives -2. Ordinal 0 accepts every such
// weekday.
bool day_matches(const Day& entry, std::uint8_t weekday, std::int32_t day, std::int32_t length) {
  if (entry.weekday != weekday) return false;
  if (entry.ordinal > 0) return (day - 1) / 7 + 1 == entry.ordinal;
  if (entry.ordinal < 0) return -((length - day) / 7) - 1 == entry.ordinal;
  return true;
}

// Eight characters are read as a date, which excludes the whole day; anything else must be a date
// and time, in UTC when it ends in "Z". Values that cannot be read are skipped.
void read_exdate_value(std::string_view value, const time::TimeZone& zone, Exclusions& out) {
  if (value.size() == 8) {
    if (auto date = text::read_date(value)) out.dates.push_back(*date);
    return;
  }
  const bool utc = value.ends_with('Z');
  if (utc) value.remove_suffix(1);
  const auto civil = text::read_date_time(value);
  if (!civil) return;
  // One below kMinMoment stands for a failed conversion, and the check after it drops such values.
  const auto moment =
      utc ? time::to_instant(*civil, time::TimeZone::utc()).value_or(time::kMinMoment - 1)
          : wall_clock_moment(*civil, zone).value_or(time::kMinMoment - 1);
  if (moment >= time::kMinMoment) out.moments.push_back(moment);
}

}  // namespace

// Binary search needs both lists sorted, which exclusions does before returning them.
bool Exclusions::excludes(std::int64_t moment, const CivilDate& date) const {
  return std::binary_search(moments.begin(), moments.end(), moment) ||
         std::binary_search(dates.begin(), dates.end(), date);
}

Exclusions exclusions(std::span<const std::string> lines, const time::TimeZone& series_zone) {
  Exclusions out;
  for (std::string_view line : lines) {
    if (!text::is_exdate_line(line)) continue;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    // Starts afresh on each line, so that one line's TZID does not carry over to the next. An
    // unknown zone name also falls back to the series zone.
    time::TimeZone zone = series_zone;
    std::string_view params = line.substr(0, colon);
    for (std::size_t start = 0; start <= params.size();) {
      // A missing ";" is clamped to the end, which makes the rest the last segment; start then
      // moves past the size and the loop ends.
      const std::size_t end = std::min(params.find(';', start), params.size());
      const std::string_view segment = params.substr(start, end - start);
      if (segment.starts_with("TZID=")) {
        zone = time::TimeZone::named(segment.substr(5)).value_or(series_zone);
        break;
      }
      start = end + 1;
    }
    for (std::string_view value : text::split_items(line.substr(colon + 1), ',')) {
      read_exdate_value(value, zone, out);
    }
  }
  std::sort(out.moments.begin(), out.moments.end());
  std::sort(out.dates.begin(), out.dates.end());
  return out;
}

std::int64_t days_between(const CivilDate& from, const CivilDate& to) {
  return epoch_day(to) - epoch_day(from);
}

// Converts a local time to a moment, none if it cannot be computed. The result is converted back
// to see whether the clock ever showed that time; a fixed zone has no gaps, so it skips the check.
std::optional<std::int64_t> wall_clock_moment(const CivilDateTime& civil,
                                              const time::TimeZone& zone) {
  const auto moment = time::to_instant(civil, zone);
  if (!moment || zone.is_fixed()) return moment ? std::optional(*moment) : std::nullopt;
  const auto shown = time::to_civil(*moment, zone);
  if (!shown) return std::nullopt;
  if (*shown == civil) return *moment;
  // Skipped by a change: to_instant gave the change itself. Read the time with the offset
  // in force before the change, which moves it forward by the gap's length.
  const auto before = time::to_civil(*moment - 1, zone);
  const auto local = time::to_instant(civil, time::TimeZone::utc());
  if (!before || !local) return std::nullopt;
  const auto local_before = time::to_instant(*before, time::TimeZone::utc());
  if (!local_before) return std::nullopt;
  // If clocks jump from 02:00 to 03:00 and the old offset is +1 h, a start at 02:30 becomes 01:30
  // UTC, which is shown as 03:30.
  const std::int64_t offset_before = *local_before - (*moment - 1);
  const std::int64_t out = *local - offset_before;
  if (out < time::kMinMoment || out > time::kMaxMoment) return std::nullopt;
  return out;
}

// Sets the open range of dates that visit may count without computing a moment. It ends two days
// before the earliest of the window start, the window end and UNTIL: a start on 1 March and a
// window from 1 June in UTC leave the dates after 3 March and before 30 May.
void Walk::set_quiet_span() {
  // Offsets stay within a day of UTC, so two days of margin cover every zone.
  constexpr std::int64_t kMarginDays = 2;
  quiet_after = time::add_days(start.date, kMarginDays).value_or(start.date);
  CivilDate limit{time::kMaxYear, 12, 31};
  const auto lower = [&](std::int64_t moment) {
    if (auto civil = time::to_civil(moment, zone)) limit = std::min(limit, civil->date);
  };
  lower(window_start);
  lower(to);
  if (rule.until) lower(rule.until->moment);
  if (rule.until && rule.until->date) limit = std::min(limit, *rule.until->date);
  quiet_before = time::add_days(limit, -kMarginDays).value_or(limit);
}

// False means that nothing can occur: the rule ends before its start, or the start is not before
// the window's end. The start is added even when it does not fit the rule's own pattern.
bool Walk::begin() {
  set_quiet_span();
  const std::int64_t starts_at = anchor.starts_at.value();
  if (rule.until) {
    const bool before = anchor.all_day && rule.until->date ? *rule.until->date < start.date
                                                           : rule.until->moment < starts_at;
    if (before) return false;
  }
  if (starts_at >= to) return false;
  if (!excluded.excludes(starts_at, start.date) && window_start < starts_at) {
    found.push_back(anchor.starts_at);
  }
  return true;
}

// Dates come out ascending. With both BYDAY and BYMONTHDAY a day must satisfy both, such as a
// Friday that is also the 13th.
std::vector<CivilDate> Walk::month_days(std::int32_t year, std::uint8_t month) const {
  const std::int32_t length = time::days_in_month(year, month);
  const auto by_month_day = resolved_month_days(rule.by_month_day, length);
  std::vector<CivilDate> out;
  const auto date = [&](std::int32_t day) {
    return CivilDate{year, month, static_cast<std::uint8_t>(day)};
  };
  if (!rule.by_day.empty()) {
    std::uint8_t weekday = time::weekday(date(1));
    for (std::int32_t day = 1; day <= length; ++day, weekday = weekday % 7 + 1) {
      const bool match = std::any_of(rule.by_day.begin(), rule.by_day.end(), [&](const Day& e) {
        return day_matches(e, weekday, day, length);
      });
      const bool listed =
          rule.by_month_day.empty() ||
          std::find(by_month_day.begin(), by_month_day.end(), day) != by_month_day.end();
      if (match && listed) out.push_back(date(day));
    }
  } else if (!rule.by_month_day.empty()) {
    for (std::int32_t day : by_month_day) out.push_back(date(day));
    // In a 31-day month the values 31 and -1 resolve to the same day, so repeats can arise even
    // from a list without any.
    sort_unique(out);
  } else if (start.date.day <= length) {
    out.push_back(date(start.date.day));
  }
  return out;
}

// Period 0 is the one that holds the start, and k counts in steps of the interval.
std::optional<std::vector<CivilDate>> Walk::period_dates(std::int64_t k) const {
  std::int64_t step = 0;
  std::vector<CivilDate> out;
  const auto listed_month = [&](std::uint8_t month) {
    return rule.by_month.empty() ||
           std::find(rule.by_month.begin(), rule.by_month.end(), month) != rule.by_month.end();
  };
  switch (rule.freq) {
    case RecurrenceFreq::kDaily: {
      if (__builtin_mul_overflow(k, rule.interval, &step)) return out;
      const auto date = time::add_days(start.date, step);
      if (!date) return out;
      const bool day_ok = rule.by_day.empty() ||
                          std::any_of(rule.by_day.begin(), rule.by_day.end(), [&](const Day& e) {
                            // Ordinals can be ignored here and in the weekly case, because
                            // read_rule refuses them for both frequencies.
                            return e.weekday == time::weekday(*date);
                          });
      const auto days =
          resolved_month_days(rule.by_month_day, time::days_in_month(date->year, date->month));
      const bool month_day_ok =
          rule.by_month_day.empty() || std::find(days.begin(), days.end(), date->day) != days.end();
      if (day_ok && month_day_ok && listed_month(date->month)) out.push_back(*date);
      return out;
    }
    case RecurrenceFreq::kWeekly: {
      const std::uint8_t start_weekday = time::weekday(start.date);
      // Goes back to the first day of the start's week, which decides the weeks an interval above
      // 1 skips. Start weekday 3 with week start 7 gives (3 - 7 + 7) % 7 = 3 days back; the added
      // 7 keeps the remainder from going negative.
      const auto week = time::add_days(start.date, -((start_weekday - rule.week_start + 7) % 7));
      if (!week || __builtin_mul_overflow(k, rule.interval, &step) ||
          __builtin_mul_overflow(step, 7, &step)) {
        return out;
      }
      for (std::int64_t i = 0; i < 7; ++i) {
        const auto date = time::add_days(*week, step + i);
        if (!date) continue;
        const std::uint8_t weekday = time::weekday(*date);
        const bool match = rule.by_day.empty()
                               ? weekday == start_weekday
                               : std::any_of(rule.by_day.begin(), rule.by_day.end(),
                                             [&](const Day& e) { return e.weekday == weekday; });
        if (match) out.push_back(*date);
      }
      return out;
    }
    case RecurrenceFreq::kMonthly: {
      // Months are numbered through so that steps cross years: November 2024 is 24298, three
      // months on is 24301, and that splits into year 2025 and month 2.
      std::int64_t index = std::int64_t{start.date.year} * 12 + (start.date.month - 1);
      if (__builtin_mul_overflow(k, rule.interval, &step) ||
          __builtin_add_overflow(index, step, &index)) {
        return std::nullopt;
      }
      const std::int64_t year = floor_div(index, 12);
      if (year > kLastYear) return std::nullopt;
      const auto month = static_cast<std::uint8_t>(index - year * 12 + 1);
      if (year < 1 || !listed_month(month)) return out;
      return month_days(static_cast<std::int32_t>(year), month);
    }
    case RecurrenceFreq::kYearly: {
      std::int64_t year = start.date.year;
      // A year past 9999 has no computable moment; ending here keeps the occurrences found
      // instead of refusing the whole series.
      if (__builtin_mul_overflow(k, rule.interval, &step) ||
          __builtin_add_overflow(year, step, &year) || year > kLastYear) {
        return std::nullopt;
      }
      // Without day lists the start's day is used, in the listed months or else its own, so 29
      // February recurs only in leap years. With a day list and no BYMONTH, all twelve months are
      // searched.
      const bool plain = rule.by_day.empty() && rule.by_month_day.empty();
      static constexpr std::array<std::uint8_t, 12> kAllMonths = {1, 2, 3, 4,  5,  6,
                                                                  7, 8, 9, 10, 11, 12};
      const std::array<std::uint8_t, 1> start_month = {start.date.month};
      std::span<const std::uint8_t> months = rule.by_month;
      if (months.empty()) months = plain ? std::span<const std::uint8_t>(start_month) : kAllMonths;
      const auto y = static_cast<std::int32_t>(year);
      for (std::uint8_t month : months) {
        if (plain) {
          if (start.date.day <= time::days_in_month(y, month)) {
            out.push_back({y, month, start.date.day});
          }
        } else {
          const auto days = month_days(y, month);
          out.insert(out.end(), days.begin(), days.end());
        }
      }
      sort_unique(out);
      return out;
    }
  }
  return std::nullopt;
}

// The end is inclusive. An all-day series with a date-only UNTIL compares dates, so no time zone
// can shift its last day.
bool Walk::ended(std::int64_t moment, const CivilDate& date) const {
  if (!rule.until) return false;
  if (anchor.all_day && rule.until->date) return *rule.until->date < date;
  return moment > rule.until->moment;
}

Step Walk::visit(const CivilDate& date) {
  // begin has already dealt with the start, so taking it again here would list it twice.
  if (date <= start.date) return Step::kNext;
  if (quiet_after < date && date < quiet_before) {
    // Far from the start, the window and the end: the exact moment cannot matter, and a
    // rule with a huge COUNT walks thousands of years of such dates.
    ++counter;
    return rule.count && counter > *rule.count ? Step::kStop : Step::kNext;
  }
  // A midnight past the supported range has no moment, as a wall-clock time there has none.
  const std::int64_t moment =
      anchor.all_day ? time::to_instant({date, 0, 0, 0, 0}, time::TimeZone::utc())
                           .value_or(time::kMinMoment - 1)
                     : wall_clock_moment(
                           {date, start.hour, start.minute, start.second, start.millisecond}, zone)
                           .value_or(time::kMinMoment - 1);
  // A date without a computable moment makes expand refuse the whole series, whereas kStop keeps
  // what was found.
  if (moment < time::kMinMoment) return Step::kFail;
  if (moment < anchor.starts_at.value()) return Step::kNext;
  if (moment >= to || ended(moment, date)) return Step::kStop;
  // Counted before the exclusion and window tests, so an excluded or earlier occurrence still uses
  // up one of COUNT. This is also why the quiet span can count dates without looking at
  // exclusions.
  ++counter;
  if (rule.count && counter > *rule.count) return Step::kStop;
  if (excluded.excludes(moment, date)) return Step::kNext;
  if (window_start < moment) found.emplace_back(moment);
  return Step::kNext;
}

}  // namespace orvel::core::rrule::series
