// Civil arithmetic and zone conversions over the date/tz library. Everything works in
// epoch milliseconds; date/tz answers in whole seconds, which is exact because every
// offset and every transition falls on a whole second.
#include <chrono>
#include <limits>

#include <date/date.h>
#include <date/tz.h>

#include "orvel/core/time.h"
#include "tz_footer.h"

namespace orvel::core::time {
namespace {

constexpr std::int64_t kMsPerSecond = 1000;
constexpr std::int64_t kMsPerDay = 86400000;

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

date::year_month_day to_ymd(const CivilDate& d) {
  return date::year{d.year} / date::month{d.month} / date::day{d.day};
}

// Days since 1970-01-01 of a valid date.
std::int64_t days_since_epoch(const CivilDate& d) {
  return date::sys_days{to_ymd(d)}.time_since_epoch().count();
}

CivilDate date_from_days(std::int64_t days) {
  const date::year_month_day ymd{date::sys_days{date::days{static_cast<int>(days)}}};
  return {static_cast<std::int32_t>(int(ymd.year())),
          static_cast<std::uint8_t>(unsigned(ymd.month())),
          static_cast<std::uint8_t>(unsigned(ymd.day()))};
}

// Milliseconds of the civil date-time counted as if the zone were UTC.
std::int64_t local_millis(const CivilDateTime& c) {
  return days_since_epoch(c.date) * kMsPerDay +
         ((c.hour * 60 + c.minute) * 60 + c.second) * kMsPerSecond + c.millisecond;
}

CivilDateTime civil_from_local_millis(std::int64_t local) {
  const std::int64_t days = floor_div(local, kMsPerDay);
  std::int64_t rest = local - days * kMsPerDay;
  CivilDateTime out;
  out.date = date_from_days(days);
  out.millisecond = static_cast<std::uint16_t>(rest % kMsPerSecond);
  rest /= kMsPerSecond;
  out.second = static_cast<std::uint8_t>(rest % 60);
  rest /= 60;
  out.minute = static_cast<std::uint8_t>(rest % 60);
  out.hour = static_cast<std::uint8_t>(rest / 60);
  return out;
}

bool in_range(std::int64_t moment) { return moment >= kMinMoment && moment <= kMaxMoment; }

// The footer rule when a zone period runs past the supported range: the listed
// transitions have ended and the rule describes every later year.
const tz_footer::Rule* open_ended(const date::time_zone& zone, date::sys_seconds period_end) {
  static const date::sys_seconds kBeyond{date::sys_days{date::year{10000} / 1 / 1}};
  return period_end >= kBeyond ? tz_footer::rule_of(zone) : nullptr;
}

bool valid_time(const CivilDateTime& c) {
  return c.hour < 24 && c.minute < 60 && c.second < 60 && c.millisecond < 1000;
}

// Offset of the zone at a moment, in milliseconds.
std::int64_t offset_at(const TimeZone& zone, std::int64_t moment) {
  if (zone.is_fixed()) return std::int64_t{zone.fixed_offset_seconds()} * kMsPerSecond;
  const date::sys_seconds at{std::chrono::seconds{floor_div(moment, kMsPerSecond)}};
  const date::sys_info info = zone.zone()->get_info(at);
  if (const auto* rule = open_ended(*zone.zone(), info.end)) {
    return tz_footer::offset_at(*rule, moment);
  }
  return std::chrono::duration_cast<std::chrono::milliseconds>(info.offset).count();
}

// The moment of a local time in a named zone, by the gap and fold rule.
std::int64_t named_instant(const date::time_zone& zone, std::int64_t local) {
  const date::local_seconds at{std::chrono::seconds{floor_div(local, kMsPerSecond)}};
  const date::local_info info = zone.get_info(at);
  const auto ms = [](std::chrono::seconds s) { return s.count() * kMsPerSecond; };
  switch (info.result) {
    case date::local_info::nonexistent:
      return ms(info.first.end.time_since_epoch());
    case date::local_info::ambiguous:
      return std::min(local - ms(info.first.offset), local - ms(info.second.offset));
    case date::local_info::unique:
    default:
      if (const auto* rule = open_ended(zone, info.first.end)) {
        return tz_footer::local_to_moment(*rule, local);
      }
      return local - ms(info.first.offset);
  }
}

}  // namespace

bool is_valid(const CivilDate& d) {
  return d.year >= kMinYear && d.year <= kMaxYear && to_ymd(d).ok();
}

std::uint8_t weekday(const CivilDate& d) {
  return static_cast<std::uint8_t>(date::weekday{date::sys_days{to_ymd(d)}}.iso_encoding());
}

std::uint8_t days_in_month(std::int32_t year, std::uint8_t month) {
  const date::year_month_day_last last{date::year{year}, date::month_day_last{date::month{month}}};
  return static_cast<std::uint8_t>(unsigned(last.day()));
}

std::expected<CivilDate, TimeError> add_days(const CivilDate& d, std::int64_t days) {
  if (!is_valid(d)) return std::unexpected(TimeError::kOutOfRange);
  // Beyond this span the result is outside the supported years anyway.
  constexpr std::int64_t kSpan = 8'000'000;
  if (days > kSpan || days < -kSpan) return std::unexpected(TimeError::kOutOfRange);
  const CivilDate out = date_from_days(days_since_epoch(d) + days);
  if (!is_valid(out)) return std::unexpected(TimeError::kOutOfRange);
  return out;
}

std::expected<CivilDate, TimeError> add_months(const CivilDate& d, std::int64_t months) {
  if (!is_valid(d)) return std::unexpected(TimeError::kOutOfRange);
  constexpr std::int64_t kSpan = 12 * 20000;
  if (months > kSpan || months < -kSpan) return std::unexpected(TimeError::kOutOfRange);
  const std::int64_t index = std::int64_t{d.year} * 12 + (d.month - 1) + months;
  const std::int64_t year = floor_div(index, 12);
  if (year < kMinYear || year > kMaxYear) return std::unexpected(TimeError::kOutOfRange);
  CivilDate out{static_cast<std::int32_t>(year), static_cast<std::uint8_t>(index - year * 12 + 1),
                d.day};
  out.day = std::min(out.day, days_in_month(out.year, out.month));
  return out;
}

TimeZone TimeZone::fixed(std::int32_t offset_seconds) {
  TimeZone zone;
  zone.offset_seconds_ = offset_seconds;
  return zone;
}

std::expected<TimeZone, UnknownZone> TimeZone::named(std::string_view name) {
  try {
    TimeZone zone;
    zone.zone_ = date::locate_zone(name);
    return zone;
  } catch (const std::exception&) {
    // locate_zone reports a missing name (or an unreadable database) by throwing.
    return std::unexpected(UnknownZone{std::string(name)});
  }
}

std::expected<std::int64_t, TimeError> to_instant(const CivilDateTime& civil,
                                                  const TimeZone& zone) {
  if (!is_valid(civil.date) || !valid_time(civil)) return std::unexpected(TimeError::kOutOfRange);
  const std::int64_t local = local_millis(civil);
  std::int64_t moment = 0;
  if (zone.is_fixed()) {
    moment = local - std::int64_t{zone.fixed_offset_seconds()} * kMsPerSecond;
  } else {
    try {
      moment = named_instant(*zone.zone(), local);
    } catch (const std::exception&) {
      return std::unexpected(TimeError::kOutOfRange);
    }
  }
  if (!in_range(moment)) return std::unexpected(TimeError::kOutOfRange);
  return moment;
}

std::expected<CivilDateTime, TimeError> to_civil(std::int64_t moment, const TimeZone& zone) {
  if (!in_range(moment)) return std::unexpected(TimeError::kOutOfRange);
  std::int64_t offset = 0;
  try {
    offset = offset_at(zone, moment);
  } catch (const std::exception&) {
    return std::unexpected(TimeError::kOutOfRange);
  }
  const CivilDateTime civil = civil_from_local_millis(moment + offset);
  if (!is_valid(civil.date)) return std::unexpected(TimeError::kOutOfRange);
  return civil;
}

namespace {

constexpr std::int64_t kMsPerHour = 3'600'000;

bool on_whole_hour(const CivilDateTime& c) {
  return c.minute == 0 && c.second == 0 && c.millisecond == 0;
}

std::expected<std::int64_t, TimeError> offset_of(std::int64_t moment, const TimeZone& zone) {
  if (!in_range(moment)) return std::unexpected(TimeError::kOutOfRange);
  try {
    return offset_at(zone, moment);
  } catch (const std::exception&) {
    return std::unexpected(TimeError::kOutOfRange);
  }
}

// The first moment after `moment` at which the clock shows a whole hour or changes its
// offset: the clock runs on at `moment`'s offset up to whichever comes first. A change that
// sets the clock back can show a whole hour (02:30 summer time falls back to 02:00), so the
// change is found rather than stepped over.
std::expected<std::int64_t, TimeError> next_hour_or_change(std::int64_t moment,
                                                           const TimeZone& zone) {
  const auto offset = offset_of(moment, zone);
  if (!offset) return std::unexpected(offset.error());
  const std::int64_t local = moment + *offset;
  const std::int64_t next =
      moment + (kMsPerHour - (local - floor_div(local, kMsPerHour) * kMsPerHour));
  if (next > kMaxMoment) return std::unexpected(TimeError::kOutOfRange);
  const auto later = offset_of(next, zone);
  if (!later) return std::unexpected(later.error());
  if (*later == *offset) return next;
  // Offsets change on whole seconds: the first second whose offset differs.
  std::int64_t same = floor_div(moment, kMsPerSecond);
  std::int64_t changed = next / kMsPerSecond;
  while (changed - same > 1) {
    const std::int64_t mid = same + (changed - same) / 2;
    const auto at = offset_of(mid * kMsPerSecond, zone);
    if (!at) return std::unexpected(at.error());
    (*at == *offset ? same : changed) = mid;
  }
  return changed * kMsPerSecond;
}

}  // namespace

std::expected<std::int64_t, TimeError> ceil_to_hour(std::int64_t moment, const TimeZone& zone) {
  // Each round reaches the next whole hour or moves past one change of the zone's offset, and
  // no zone changes its offset twice within a few hours.
  constexpr int kMaxRounds = 4;
  for (int round = 0; round < kMaxRounds; ++round) {
    auto civil = to_civil(moment, zone);
    if (!civil) return std::unexpected(civil.error());
    if (on_whole_hour(*civil)) return moment;
    auto next = next_hour_or_change(moment, zone);
    if (!next) return next;
    moment = *next;
  }
  return std::unexpected(TimeError::kOutOfRange);
}

}  // namespace orvel::core::time
