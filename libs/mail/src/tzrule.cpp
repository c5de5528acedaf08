/*
 * Reads recurrence rule text and expands it into calendar dates one year at a time.
 * ZoneRule::parse cuts the text into key=value parts, and read_part checks each value and stores
 * it in the rule. dates_in_year then builds one set of candidate dates per period (a year, month,
 * week or day), applies the set positions and returns sorted, distinct dates. Day arithmetic runs
 * on day numbers counted from 1970-01-01, so weeks and intervals need no month or leap-year cases.
 * The two parsers at the end read UTC offsets and rule dates on their own.
 */
#include "orvel/mail/tzrule.h"
#include "orvel/base/ascii.h"

#include <date/date.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <functional>
#include <string>

#include "ics_text.h"
#include "orvel/base/utf8.h"

namespace orvel::mail::tzrule {
namespace {

date::sys_days to_sys(const CivilDate& d) {
  return date::sys_days{date::year{d.year} / date::month{d.month} / date::day{d.day}};
}

// A signed decimal integer inside [lo, hi], the whole text.
template <typename T>
std::optional<T> integer_in(std::string_view text, std::int64_t lo, std::int64_t hi) {
  const auto value = base::parse_decimal_i64(text);
  // The range is checked on the 64-bit value before the cast, so 300 for an 8-bit list is refused
  // instead of wrapping to 44.
  if (!value || *value < lo || *value > hi) return std::nullopt;
  return static_cast<T>(*value);
}

// Monday is 1 and Sunday 7. The match is exact, so callers must pass upper case; ZoneRule::parse
// does that before a value gets here.
std::optional<std::uint8_t> weekday_code(std::string_view code) {
  static constexpr std::string_view kCodes[] = {"MO", "TU", "WE", "TH", "FR", "SA", "SU"};
  for (std::size_t i = 0; i < 7; ++i) {
    if (code == kCodes[i]) return static_cast<std::uint8_t>(i + 1);
  }
  return std::nullopt;
}

// Comma-separated integers in [lo, hi] without 0 unless allowed; leading "+" removed.
template <typename T>
bool read_list(std::string_view value, std::int64_t lo, std::int64_t hi, bool zero_ok,
               std::vector<T>& out) {
  // Clearing first means that a part given twice replaces the earlier list and does not extend it.
  out.clear();
  for (std::string_view item : ics_text::split(value, ',')) {
    item = base::trim_unicode_space(item);
    while (!item.empty() && item.front() == '+') item.remove_prefix(1);
    const auto n = integer_in<T>(item, lo, hi);
    // On failure the items read so far stay in `out`; that does no harm because ZoneRule::parse
    // then drops the whole rule.
    if (!n || (!zero_ok && *n == 0)) return false;
    out.push_back(*n);
  }
  return true;
}

// Each item is read from its end: the last two characters are the weekday and what stands before
// them is the ordinal. "-1SU" gives ordinal -1 and weekday 7, while "SU" gives no ordinal and so
// means all Sundays of the period.
bool read_by_day(std::string_view value, std::vector<WeekdayEntry>& out) {
  out.clear();
  // Unlike the numeric lists, weekday items are taken as written: a blank is no ordinal.
  for (std::string_view item : ics_text::split(value, ',')) {
    if (item.size() < 2) return false;
    const auto wd = weekday_code(item.substr(item.size() - 2));
    if (!wd) return false;
    std::string_view rest = item.substr(0, item.size() - 2);
    while (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
    WeekdayEntry entry{std::nullopt, *wd};
    if (!rest.empty()) {
      const auto n = integer_in<std::int8_t>(rest, -53, 53);
      if (!n || *n == 0) return false;
      entry.ordinal = n;
    }
    out.push_back(entry);
  }
  return true;
}

// The end of a rule takes one of three forms: an absolute second when the text is marked UTC, the
// end of the day for a bare date, or a local date and time.
bool read_until(std::string_view value, Until& until) {
  const auto parsed = parse_rule_date(value);
  if (!parsed) return false;
  if (parsed->second) {
    until = UtcUntil{seconds_as_utc(parsed->first)};
  } else if (value.find_first_of("Tt") == std::string_view::npos) {
    // A bare date includes its whole day, so the limit is the day's last nanosecond; midnight
    // would shut out occurrences later that day.
    until = CivilDateTime{parsed->first.date, 23, 59, 59, 999'999'999};
  } else {
    until = parsed->first;
  }
  return true;
}

// Stores one part in the rule. False, whether for a bad value or an unknown key, makes
// ZoneRule::parse refuse the whole text. `has_freq` is set only by a recognised FREQ, which lets
// the caller tell a missing one from a chosen one.
bool read_part(std::string_view key, std::string_view value, ZoneRule& rule, bool& has_freq) {
  if (key == "FREQ") {
    static constexpr std::pair<std::string_view, Frequency> kFreqs[] = {
        {"DAILY", Frequency::kDaily},
        {"WEEKLY", Frequency::kWeekly},
        {"MONTHLY", Frequency::kMonthly},
        {"YEARLY", Frequency::kYearly}};
    for (const auto& [name, freq] : kFreqs) {
      if (value == name) {
        rule.frequency = freq;
        has_freq = true;
        return true;
      }
    }
    return false;
  }
  if (key == "INTERVAL") {
    std::string_view v = value;
    if (!v.empty() && v.front() == '-') {
      return false;  // the range starts at 1
    }
    // The lower bound of 1 also guards the `% interval` operations in dates_in_year and day_sets
    // against division by zero.
    const auto n = integer_in<std::int64_t>(v, 1, 1000);
    if (!n) return false;
    rule.interval = *n;
    return true;
  }
  if (key == "COUNT") {
    if (value.find('-') != std::string_view::npos) return false;
    const auto n = integer_in<std::uint32_t>(value, 1, 100'000);
    if (!n) return false;
    rule.count = n;
    return true;
  }
  if (key == "UNTIL") return read_until(value, rule.until);
  if (key == "BYMONTH") return read_list(value, 1, 12, false, rule.by_month);
  if (key == "BYMONTHDAY") return read_list(value, -31, 31, false, rule.by_month_day);
  if (key == "BYYEARDAY") return read_list(value, -366, 366, false, rule.by_year_day);
  // These bounds are tied to the bitset in dates_in_year, where position v is stored at 366 + v.
  // Widening them means enlarging that bitset too.
  if (key == "BYSETPOS") return read_list(value, -366, 366, false, rule.by_set_pos);
  if (key == "BYDAY") return read_by_day(value, rule.by_day);
  if (key == "WKST") {
    const auto wd = weekday_code(value);
    if (!wd) return false;
    rule.week_start = *wd;
    return true;
  }
  return false;
}

// The weekdays of the by-day entries as bits 1 to 7, ordinals ignored.
std::uint8_t weekday_mask(const std::vector<WeekdayEntry>& by_day) {
  std::uint8_t mask = 0;
  // Sunday lands on bit 7, the top bit of the byte, so Monday and Sunday together give 0x82.
  for (const WeekdayEntry& e : by_day) mask = static_cast<std::uint8_t>(mask | (1U << e.weekday));
  return mask;
}

bool has_weekday(std::uint8_t mask, const CivilDate& d) { return ((mask >> weekday(d)) & 1U) != 0; }

// The given days grouped by weekday (index 1 to 7), each group ascending.
std::array<std::vector<CivilDate>, 8> by_weekday(std::int64_t first_day, std::int64_t count) {
  std::array<std::vector<CivilDate>, 8> out;
  // Walking the days in order is what leaves each group ascending, and nth relies on that. Index 0
  // stays empty because weekdays start at 1.
  for (std::int64_t i = 0; i < count; ++i) {
    const CivilDate d = date_from_days(first_day + i);
    out[weekday(d)].push_back(d);
  }
  return out;
}

template <typename T>
bool contains(const std::vector<T>& list, std::int64_t value) {
  return std::any_of(list.begin(), list.end(), [&](T v) { return v == value; });
}

// The n-th (n < 0: from the end) element of the list, if any.
std::optional<CivilDate> nth(const std::vector<CivilDate>& list, std::int64_t n) {
  const auto size = static_cast<std::int64_t>(list.size());
  // With five dates, n = 2 gives index 1 and n = -1 gives index 4. An n of 0 gives index 5, one
  // past the end, and so finds nothing.
  const std::int64_t index = n > 0 ? n - 1 : size + n;
  if (index < 0 || index >= size) return std::nullopt;
  return list[static_cast<std::size_t>(index)];
}

// Candidate dates of one month. Month days come first, with the weekdays only filtering them;
// without month days the weekdays produce the dates, and without either the day of `start` does.
// The result may be unsorted and hold duplicates, which dates_in_year removes.
std::vector<CivilDate> month_dates(const ZoneRule& rule, const CivilDate& start, std::int32_t year,
                                   std::uint8_t month) {
  std::vector<CivilDate> out;
  const std::int64_t dim = days_in_month(year, month);
  if (!rule.by_month_day.empty()) {
    const std::uint8_t mask = weekday_mask(rule.by_day);
    for (const std::int8_t v : rule.by_month_day) {
      // Negative days count back from the month's end: in a 30-day month -1 gives 30, while -31
      // gives 0 and is skipped below.
      const std::int64_t day = v > 0 ? v : dim + v + 1;
      if (day < 1 || day > dim) continue;
      const CivilDate d{year, month, static_cast<std::uint8_t>(day)};
      if (rule.by_day.empty() || has_weekday(mask, d)) out.push_back(d);
    }
  } else if (!rule.by_day.empty()) {
    // Ordinals count within this month here, also when yearly_set makes the call for a rule with
    // BYMONTH.
    const auto weekdays = by_weekday(days_since_epoch(CivilDate{year, month, 1}), dim);
    for (const WeekdayEntry& e : rule.by_day) {
      const auto& days = weekdays[e.weekday];
      if (!e.ordinal) {
        out.insert(out.end(), days.begin(), days.end());
      } else if (*e.ordinal >= -5 && *e.ordinal <= 5) {
        if (const auto d = nth(days, *e.ordinal)) out.push_back(*d);
      }
    }
  } else if (start.day <= dim) {
    // A start on the 31st gives nothing in shorter months; the day is not moved to the month's
    // last.
    out.push_back(CivilDate{year, month, start.day});
  }
  return out;
}

// Candidate dates of one year, unsorted. The first list present decides how they are produced, in
// the order year days, months, month days, weekdays; with none of them the month and day of
// `start` recur.
std::vector<CivilDate> yearly_set(const ZoneRule& rule, const CivilDate& start, std::int32_t year) {
  std::vector<CivilDate> out;
  const std::int64_t jan1 = days_since_epoch(CivilDate{year, 1, 1});
  const std::int64_t length = days_since_epoch(CivilDate{year + 1, 1, 1}) - jan1;
  if (!rule.by_year_day.empty()) {
    const std::uint8_t mask = weekday_mask(rule.by_day);
    for (const std::int16_t v : rule.by_year_day) {
      // In a 365-day year -1 gives index 365, and 366 is past the end and skipped.
      const std::int64_t index = v > 0 ? v : length + v + 1;
      if (index < 1 || index > length) continue;
      const CivilDate d = date_from_days(jan1 + index - 1);
      if (!rule.by_month.empty() && !contains(rule.by_month, d.month)) continue;
      if (!rule.by_day.empty() && !has_weekday(mask, d)) continue;
      out.push_back(d);
    }
  } else if (!rule.by_month.empty()) {
    for (const std::uint8_t m : rule.by_month) {
      const auto dates = month_dates(rule, start, year, m);
      out.insert(out.end(), dates.begin(), dates.end());
    }
  } else if (!rule.by_month_day.empty()) {
    // Month days without months apply to all twelve, and month_dates filters them by weekday if
    // BYDAY is present.
    for (std::uint8_t m = 1; m <= 12; ++m) {
      const auto dates = month_dates(rule, start, year, m);
      out.insert(out.end(), dates.begin(), dates.end());
    }
  } else if (!rule.by_day.empty()) {
    // Without months or month days the ordinals count across the whole year, so 20MO is the year's
    // twentieth Monday.
    const auto weekdays = by_weekday(jan1, length);
    for (const WeekdayEntry& e : rule.by_day) {
      const auto& days = weekdays[e.weekday];
      if (!e.ordinal) {
        out.insert(out.end(), days.begin(), days.end());
      } else if (const auto d = nth(days, *e.ordinal)) {
        out.push_back(*d);
      }
    }
  } else if (start.day <= days_in_month(year, start.month)) {
    // A start on 29 February therefore recurs only in leap years.
    out.push_back(CivilDate{year, start.month, start.day});
  }
  return out;
}

// The day number of the week's first day. For a Wednesday (3) in weeks starting on Sunday (7), (3
// - 7 + 7) % 7 steps back three days; adding 7 keeps the remainder from going negative.
std::int64_t week_start_of(std::int64_t day, std::uint8_t week_start) {
  const std::uint8_t wd = weekday(date_from_days(day));
  return day - ((wd - week_start + 7) % 7);
}

// Daily and weekly rules: each surviving day of the year, grouped by period.
std::vector<std::vector<CivilDate>> day_sets(const ZoneRule& rule, const CivilDate& start,
                                             std::int32_t year) {
  std::vector<std::vector<CivilDate>> sets;
  const bool weekly = rule.frequency == Frequency::kWeekly;
  const std::int64_t first = days_since_epoch(CivilDate{year, 1, 1});
  const std::int64_t last = days_since_epoch(CivilDate{year, 12, 31});
  const std::int64_t start_day = days_since_epoch(start);
  // Weekly intervals are counted from the week that holds `start`, not from its day, so the choice
  // of week start can change which weeks are kept.
  const std::int64_t start_week = week_start_of(start_day, rule.week_start);
  const std::uint8_t mask = weekday_mask(rule.by_day);
  std::optional<std::int64_t> current_period;
  for (std::int64_t day = first; day <= last; ++day) {
    const CivilDate d = date_from_days(day);
    std::int64_t period = day;
    if (weekly) {
      period = week_start_of(day, rule.week_start);
      // Both values are week starts, so the division is exact. With an interval of 2, a week 7
      // days away gives 1 and is dropped, and one 14 days away gives 2 and is kept.
      if (((period - start_week) / 7) % rule.interval != 0) continue;
    } else if ((day - start_day) % rule.interval != 0) {
      continue;
    }
    if (!rule.by_month.empty() && !contains(rule.by_month, d.month)) continue;
    if (!rule.by_day.empty()) {
      if (!has_weekday(mask, d)) continue;
    } else if (weekly && weekday(d) != weekday(start)) {
      // A weekly rule without BYDAY recurs on the weekday of `start`.
      continue;
    }
    if (!weekly && !rule.by_month_day.empty()) {
      const std::int64_t dim = days_in_month(d.year, d.month);
      const bool match =
          std::any_of(rule.by_month_day.begin(), rule.by_month_day.end(),
                      [&](std::int8_t v) { return (v > 0 ? v : dim + v + 1) == d.day; });
      if (!match) continue;
    }
    // Days come in ascending order, so comparing with the last period is enough. A set is opened
    // only once a day has passed the filters, so none is empty, and in a daily rule each holds a
    // single date.
    if (!current_period || *current_period != period) {
      sets.emplace_back();
      current_period = period;
    }
    sets.back().push_back(d);
  }
  return sets;
}

// std::unique drops only neighbouring equals, so the sort has to come first.
void sort_unique(std::vector<CivilDate>& dates) {
  std::sort(dates.begin(), dates.end());
  dates.erase(std::unique(dates.begin(), dates.end()), dates.end());
}

}  // namespace

std::int64_t days_since_epoch(const CivilDate& d) { return to_sys(d).time_since_epoch().count(); }

CivilDate date_from_days(std::int64_t days) {
  const date::year_month_day ymd{date::sys_days{date::days{days}}};
  return CivilDate{static_cast<int>(ymd.year()),
                   static_cast<std::uint8_t>(static_cast<unsigned>(ymd.month())),
                   static_cast<std::uint8_t>(static_cast<unsigned>(ymd.day()))};
}

// Reads the fields as they stand, with no zone offset applied and the sub-second part left out.
// 1970-01-02 00:00:01 gives 86401.
std::int64_t seconds_as_utc(const CivilDateTime& t) {
  return days_since_epoch(t.date) * 86'400 + t.hour * 3600 + t.minute * 60 + t.second;
}

std::optional<CivilDateTime> civil_from_seconds(std::int64_t seconds) {
  const std::int64_t min = seconds_as_utc(CivilDateTime{CivilDate{kMinYear, 1, 1}});
  const std::int64_t max = seconds_as_utc(CivilDateTime{CivilDate{kMaxYear, 12, 31}, 23, 59, 59});
  if (seconds < min || seconds > max) return std::nullopt;
  // Rounds down, where plain division would round toward zero for times before 1970. For -1 the
  // day is -1 and the rest 86399, which is 23:59:59 on 1969-12-31. The range check above also
  // keeps the negation from overflowing.
  const std::int64_t day = seconds >= 0 ? seconds / 86'400 : -((-seconds + 86'399) / 86'400);
  const std::int64_t rest = seconds - day * 86'400;
  return CivilDateTime{date_from_days(day), static_cast<std::uint8_t>(rest / 3600),
                       static_cast<std::uint8_t>(rest / 60 % 60),
                       static_cast<std::uint8_t>(rest % 60), 0};
}

std::optional<ZoneRule> ZoneRule::parse(std::string_view text) {
  ZoneRule rule;
  bool has_freq = false;
  for (std::string_view part : ics_text::split(text, ';')) {
    part = base::trim_unicode_space(part);
    // Empty parts are passed over, so a trailing or doubled semicolon is accepted.
    if (part.empty()) continue;
    const std::size_t eq = part.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    const std::string key = base::ascii_upper(base::trim_unicode_space(part.substr(0, eq)));
    const std::string value = base::ascii_upper(base::trim_unicode_space(part.substr(eq + 1)));
    if (!read_part(key, value, rule, has_freq)) return std::nullopt;
  }
  if (!has_freq) return std::nullopt;
  return rule;
}

// Expands one year in three steps: sets per period, each set sorted and cut to the chosen
// positions, then all merged. `start` supplies the interval's anchor and any missing day, month or
// weekday. Dates of the year that fall before `start` are not removed, and `count` and `until` are
// not consulted.
std::vector<CivilDate> ZoneRule::dates_in_year(const CivilDate& start, std::int32_t year) const {
  if (year < kMinYear || year > kMaxYear) return {};
  std::vector<std::vector<CivilDate>> sets;
  switch (frequency) {
    case Frequency::kYearly:
      if ((static_cast<std::int64_t>(year) - start.year) % interval != 0) return {};
      sets.push_back(yearly_set(*this, start, year));
      break;
    case Frequency::kMonthly:
      for (std::uint8_t m = 1; m <= 12; ++m) {
        if (!by_month.empty() && !contains(by_month, m)) continue;
        // Distance in months across year ends: from November 2020 to February 2021 it is 12 + 2 -
        // 11 = 3, which an interval of 3 keeps.
        const std::int64_t distance =
            (static_cast<std::int64_t>(year) - start.year) * 12 + m - start.month;
        if (distance % interval != 0) continue;
        sets.push_back(month_dates(*this, start, year, m));
      }
      break;
    case Frequency::kDaily:
    case Frequency::kWeekly:
      sets = day_sets(*this, start, year);
      break;
  }
  // Positions as bits at 366 + v: a set's dates are tested once each, rather than every
  // position once per set; the order of positions does not matter, as the dates are sorted.
  std::bitset<733> positions;
  for (const std::int16_t v : by_set_pos) positions.set(static_cast<std::size_t>(366 + v));
  std::vector<CivilDate> out;
  for (auto& set : sets) {
    // Positions count distinct dates in order, so this must run before the positions are tested.
    sort_unique(set);
    if (by_set_pos.empty()) {
      out.insert(out.end(), set.begin(), set.end());
      continue;
    }
    const auto size = static_cast<std::int64_t>(set.size());
    for (std::int64_t i = 0; i < size; ++i) {
      const std::int64_t from_end = i - size;  // -1 for the last
      // The limits keep both indexes inside the bitset when a set is larger than the positions
      // reach. In a set of four, the last date has i = 3 and tests bit 370 for position 4 and bit
      // 365 for position -1.
      if ((i + 1 <= 366 && positions.test(static_cast<std::size_t>(366 + i + 1))) ||
          (from_end >= -366 && positions.test(static_cast<std::size_t>(366 + from_end)))) {
        out.push_back(set[static_cast<std::size_t>(i)]);
      }
    }
  }
  sort_unique(out);
  return out;
}

// Returns a copy with each list sorted and free of duplicates. dates_in_year gives the same dates
// for both, since it sorts and removes duplicates itself.
ZoneRule ZoneRule::with_distinct_lists() const {
  ZoneRule out = *this;
  const auto distinct = [](auto& list, auto less) {
    std::sort(list.begin(), list.end(), less);
    list.erase(std::unique(list.begin(), list.end()), list.end());
  };
  distinct(out.by_month, std::less<>{});
  distinct(out.by_month_day, std::less<>{});
  distinct(out.by_year_day, std::less<>{});
  distinct(out.by_set_pos, std::less<>{});
  // Entries without an ordinal sort before numbered ones, as an empty optional compares less than
  // any value.
  distinct(out.by_day, [](const WeekdayEntry& a, const WeekdayEntry& b) {
    return std::pair(a.ordinal, a.weekday) < std::pair(b.ordinal, b.weekday);
  });
  return out;
}

// The offset in seconds, negative for a leading minus: "-0330" gives -12600.
std::optional<std::int32_t> parse_utc_offset(std::string_view text) {
  text = base::trim_unicode_space(text);
  // Lengths count characters: a sixth character written in several bytes is still a lone one.
  const std::size_t length = base::utf8_char_count(text);
  if (length < 5 || (text[0] != '+' && text[0] != '-')) return std::nullopt;
  const auto two = [&](std::size_t at) -> std::optional<int> {
    if (!ics_text::is_digit(text[at]) || !ics_text::is_digit(text[at + 1])) return std::nullopt;
    return (text[at] - '0') * 10 + (text[at + 1] - '0');
  };
  const auto hours = two(1);
  const auto minutes = two(3);
  if (!hours || !minutes || *hours > 23 || *minutes > 59) return std::nullopt;
  int seconds = 0;
  // Seconds need both of their digits, so a lone sixth character is ignored and the offset is read
  // from the first five.
  if (length >= 7) {
    const auto s = two(5);
    if (!s) return std::nullopt;
    seconds = *s;
  }
  const std::int32_t total = *hours * 3600 + *minutes * 60 + seconds;
  return text[0] == '-' ? -total : total;
}

// The flag in the result says whether the time was marked UTC. "20240310T020000Z" gives 02:00:00
// on 10 March 2024 and true; a date alone gives midnight and false.
std::optional<std::pair<CivilDateTime, bool>> parse_rule_date(std::string_view text) {
  text = base::trim_unicode_space(text);
  const std::size_t t = text.find_first_of("Tt");
  const std::string_view date_part = t == std::string_view::npos ? text : text.substr(0, t);
  const auto date = ics_text::read_date(date_part);
  if (!date) return std::nullopt;
  if (t == std::string_view::npos) return std::pair{CivilDateTime{*date}, false};
  std::string_view time = text.substr(t + 1);
  bool utc = false;
  while (!time.empty() && (time.back() == 'Z' || time.back() == 'z')) {
    time.remove_suffix(1);
    utc = true;
  }
  if (time.size() != 6) return std::nullopt;
  const auto clock = ics_text::read_clock(time);
  if (!clock) return std::nullopt;
  // The clock reading supplies the time fields, and the date read earlier is put in afterwards.
  CivilDateTime out = *clock;
  out.date = *date;
  return std::pair{out, utc};
}

}  // namespace orvel::mail::tzrule
