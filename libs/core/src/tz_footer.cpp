// POSIX TZ footer rules of compiled zone files, applied after the last listed transition.
#include "tz_footer.h"

#include <date/date.h>
#include <date/tz.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "orvel/base/ascii.h"

namespace orvel::core::time::tz_footer {
namespace {

constexpr std::int64_t kMs = 1000;
constexpr std::int64_t kDayMs = 86400000;
// Where the system's compiled zone files live; the date/tz library reads the same files.
constexpr std::string_view kZoneDir = "/usr/share/zoneinfo/";

// A cursor over the rule text.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}
  [[nodiscard]] bool done() const { return pos_ == text_.size(); }
  [[nodiscard]] char peek() const { return done() ? '\0' : text_[pos_]; }
  bool take(char c) {
    if (peek() != c) return false;
    ++pos_;
    return true;
  }

  // "CET" or "<-03>"; at least one character.
  bool name() {
    if (take('<')) {
      const std::size_t close = text_.find('>', pos_);
      if (close == std::string_view::npos || close == pos_) return false;
      pos_ = close + 1;
      return true;
    }
    const std::size_t start = pos_;
    while (!done() && base::ascii_is_alpha(peek())) {
      ++pos_;
    }
    return pos_ - start >= 3;
  }

  std::optional<int> number(int max) {
    const std::size_t start = pos_;
    int value = 0;
    while (!done() && peek() >= '0' && peek() <= '9' && pos_ - start < 3) {
      value = value * 10 + (peek() - '0');
      ++pos_;
    }
    if (pos_ == start || value > max) return std::nullopt;
    return value;
  }

  // [+-]hh[:mm[:ss]] in seconds, the sign applied.
  std::optional<std::int64_t> clock(int max_hours) {
    std::int64_t sign = 1;
    if (take('-')) {
      sign = -1;
    } else {
      take('+');
    }
    auto hours = number(max_hours);
    if (!hours) return std::nullopt;
    std::int64_t seconds = std::int64_t{*hours} * 3600;
    for (int unit : {60, 1}) {
      if (!take(':')) break;
      auto part = number(59);
      if (!part) return std::nullopt;
      seconds += std::int64_t{*part} * unit;
    }
    return sign * seconds;
  }

  std::optional<RuleDay> day() {
    RuleDay out;
    if (take('M')) {
      auto month = number(12);
      if (!month || *month < 1 || !take('.')) return std::nullopt;
      auto week = number(5);
      if (!week || *week < 1 || !take('.')) return std::nullopt;
      auto weekday = number(6);
      if (!weekday) return std::nullopt;
      out.kind = RuleDay::Kind::kMonthWeekDay;
      out.month = *month, out.week = *week, out.weekday = *weekday;
    } else if (take('J')) {
      auto day = number(365);
      if (!day || *day < 1) return std::nullopt;
      out.kind = RuleDay::Kind::kJulianNoLeap;
      out.day = *day;
    } else {
      auto day = number(365);
      if (!day) return std::nullopt;
      out.kind = RuleDay::Kind::kZeroBased;
      out.day = *day;
    }
    if (take('/')) {
      auto time = clock(167);
      if (!time) return std::nullopt;
      out.seconds = *time;
    }
    return out;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

std::int64_t days_from_civil(int year, unsigned month, unsigned day) {
  return date::sys_days{date::year{year} / date::month{month} / date::day{day}}
      .time_since_epoch()
      .count();
}

// Days since the epoch of the rule's day in `year`.
std::int64_t rule_date(const RuleDay& d, int year) {
  switch (d.kind) {
    case RuleDay::Kind::kJulianNoLeap: {
      // Day 60 is always 1 March: February 29 is never counted.
      const bool leap = date::year{year}.is_leap();
      return days_from_civil(year, 1, 1) + d.day - 1 + (leap && d.day >= 60 ? 1 : 0);
    }
    case RuleDay::Kind::kZeroBased:
      return days_from_civil(year, 1, 1) + d.day;
    case RuleDay::Kind::kMonthWeekDay:
    default: {
      const auto month = date::month{static_cast<unsigned>(d.month)};
      const date::weekday wd{static_cast<unsigned>(d.weekday)};
      if (d.week == 5) {
        return date::sys_days{date::year{year} / month / wd[date::last]}.time_since_epoch().count();
      }
      return date::sys_days{date::year{year} / month / wd[static_cast<unsigned>(d.week)]}
          .time_since_epoch()
          .count();
    }
  }
}

// The two changes of a year as UTC moments: into summer time and back.
std::array<std::int64_t, 2> changes(const Rule& rule, int year) {
  const std::int64_t start =
      rule_date(rule.start, year) * kDayMs + (rule.start.seconds - rule.standard) * kMs;
  const std::int64_t end =
      rule_date(rule.end, year) * kDayMs + (rule.end.seconds - rule.summer) * kMs;
  return {start, end};
}

int year_of(std::int64_t moment) {
  const date::sys_days day{date::days{moment >= 0 ? moment / kDayMs : (moment + 1) / kDayMs - 1}};
  return int(date::year_month_day{day}.year());
}

// The text after the last-but-one newline of a version 2+ zone file.
std::optional<std::string> read_footer(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() < 2 || bytes.back() != '\n') return std::nullopt;
  const std::size_t open = bytes.rfind('\n', bytes.size() - 2);
  if (open == std::string::npos) return std::nullopt;
  return bytes.substr(open + 1, bytes.size() - open - 2);
}

}  // namespace

std::optional<Rule> parse(std::string_view text) {
  Reader reader(text);
  Rule rule;
  if (!reader.name()) return std::nullopt;
  auto standard = reader.clock(24);
  if (!standard) return std::nullopt;
  if (reader.done()) return std::nullopt;  // no summer time
  if (!reader.name()) return std::nullopt;
  // POSIX offsets count west of UTC; summer time defaults to one hour ahead.
  rule.standard = -*standard;
  rule.summer = rule.standard + 3600;
  if (reader.peek() != ',') {
    auto summer = reader.clock(24);
    if (!summer) return std::nullopt;
    rule.summer = -*summer;
  }
  if (!reader.take(',')) return std::nullopt;
  auto start = reader.day();
  if (!start || !reader.take(',')) return std::nullopt;
  auto end = reader.day();
  if (!end || !reader.done()) return std::nullopt;
  rule.start = *start;
  rule.end = *end;
  return rule;
}

const Rule* rule_of(const date::time_zone& zone) {
  // Zone objects live as long as the process-wide database, so their addresses are stable.
  static std::mutex mutex;
  static std::map<const date::time_zone*, std::unique_ptr<Rule>> rules;
  const std::lock_guard lock(mutex);
  auto it = rules.find(&zone);
  if (it == rules.end()) {
    std::unique_ptr<Rule> rule;
    if (auto footer = read_footer(std::string(kZoneDir) + std::string(zone.name()))) {
      if (auto parsed = parse(*footer)) rule = std::make_unique<Rule>(*parsed);
    }
    it = rules.emplace(&zone, std::move(rule)).first;
  }
  return it->second.get();
}

std::int64_t offset_at(const Rule& rule, std::int64_t moment) {
  // The latest change at or before the moment decides; the previous year's covers January
  // in the southern hemisphere.
  const int year = year_of(moment);
  std::int64_t latest = std::numeric_limits<std::int64_t>::min();
  std::int64_t offset = rule.standard;
  for (int y : {year - 1, year, year + 1}) {
    const auto [start, end] = changes(rule, y);
    if (start <= moment && start > latest) latest = start, offset = rule.summer;
    if (end <= moment && end > latest) latest = end, offset = rule.standard;
  }
  return offset * kMs;
}

std::int64_t local_to_moment(const Rule& rule, std::int64_t local) {
  const std::int64_t under_standard = local - rule.standard * kMs;
  const std::int64_t under_summer = local - rule.summer * kMs;
  const bool standard_holds = offset_at(rule, under_standard) == rule.standard * kMs;
  const bool summer_holds = offset_at(rule, under_summer) == rule.summer * kMs;
  if (standard_holds && summer_holds) return std::min(under_standard, under_summer);
  if (standard_holds) return under_standard;
  if (summer_holds) return under_summer;
  // In a gap: the change that skipped this local time lies between the two readings.
  const std::int64_t low = std::min(under_standard, under_summer);
  const std::int64_t high = std::max(under_standard, under_summer);
  const int year = year_of(local);
  for (int y : {year - 1, year, year + 1}) {
    for (std::int64_t change : changes(rule, y)) {
      if (change > low && change <= high) return change;
    }
  }
  return under_standard;
}

}  // namespace orvel::core::time::tz_footer
