// Snooze presets and tracking windows resolved into moments in the user's zone.
#include <algorithm>
#include <variant>

#include "orvel/base/unicode_space.h"
#include "orvel/core/time.h"

namespace orvel::core::time {
namespace {

namespace rule = contract::settings::snooze_rule;

constexpr std::int64_t kMinute = 60'000;
constexpr std::int64_t kHour = 60 * kMinute;
constexpr std::uint16_t kMinutesPerDay = 1440;
constexpr std::uint16_t kEightAm = 480;
constexpr std::uint16_t kSixPm = 1080;
constexpr std::uint16_t kLastMinute = 1439;

template <class... F>
struct Overload : F... {
  using F::operator()...;
};

// Runs before any date arithmetic, so the Candidate overloads can rely on these ranges. The 527040
// minutes equal 366 days, the same ceiling as AfterDays.
bool rule_is_valid(const SnoozeRule& snooze) {
  return std::visit(
      Overload{
          [](const rule::AfterMinutes& r) { return r.minutes >= 1 && r.minutes <= 527040; },
          [](const rule::TodayAt& r) { return r.minute_of_day < kMinutesPerDay; },
          [](const rule::TomorrowAt& r) { return r.minute_of_day < kMinutesPerDay; },
          [](const rule::AfterDays& r) {
            return r.days >= 1 && r.days <= 366 &&
                   (!r.minute_of_day || *r.minute_of_day < kMinutesPerDay);
          },
          [](const rule::ThisWeek&) { return true; },
          [](const rule::NextWeekday& r) {
            return r.minute_of_day < kMinutesPerDay && r.weekday >= 1 && r.weekday <= 7;
          },
          [](const rule::NextMonthDay& r) {
            return r.minute_of_day < kMinutesPerDay && r.day >= 1 && r.day <= 31;
          },
      },
      snooze);
}

using Moment = std::expected<std::int64_t, TimeError>;

// A moment plus a duration, kept inside the supported range.
Moment plus(std::int64_t moment, std::int64_t millis) {
  // Subtracting from the limit keeps the check itself from overflowing. Only the upper bound is
  // tested, so millis must not be negative.
  if (moment > kMaxMoment - millis) return std::unexpected(TimeError::kOutOfRange);
  return moment + millis;
}

// The moment of a date at a minute of the day in the zone.
Moment at_minute(const std::expected<CivilDate, TimeError>& date, std::uint16_t minute_of_day,
                 const TimeZone& zone) {
  // Passing the date's error through lets callers hand over an add_days result unchecked.
  if (!date) return std::unexpected(date.error());
  CivilDateTime civil{*date};
  // 1080 becomes 18:00. A value of 1440 or more would give hour 24, which to_instant rejects as
  // out of range.
  civil.hour = static_cast<std::uint8_t>(minute_of_day / 60);
  civil.minute = static_cast<std::uint8_t>(minute_of_day % 60);
  return to_instant(civil, zone);
}

// The candidate end of each rule before the "strictly later than now" guard.
struct Candidate {
  std::int64_t now;
  CivilDateTime local;  // now on the zone's clock
  const TimeZone& zone;

  Moment operator()(const rule::AfterMinutes& r) const {
    Moment end = plus(now, std::int64_t{r.minutes} * kMinute);
    // Only whole-hour durations are rounded up to a full hour on the zone's clock: 240 minutes
    // from 14:20 reach 18:20 and end at 19:00, while 90 minutes end at 15:50 exactly.
    if (!end || r.minutes % 60 != 0) return end;
    return ceil_to_hour(*end, zone);
  }
  Moment operator()(const rule::TodayAt& r) const {
    Moment today = at_minute(local.date, r.minute_of_day, zone);
    // A time equal to now counts as passed and rolls over to tomorrow.
    if (today && *today > now) return today;
    return at_minute(add_days(local.date, 1), r.minute_of_day, zone);
  }
  Moment operator()(const rule::TomorrowAt& r) const {
    return at_minute(add_days(local.date, 1), r.minute_of_day, zone);
  }
  Moment operator()(const rule::AfterDays& r) const {
    auto date = add_days(local.date, r.days);
    // Without a minute of the day, the current clock time is kept down to the millisecond on the
    // new date.
    if (r.minute_of_day) return at_minute(date, *r.minute_of_day, zone);
    if (!date) return std::unexpected(date.error());
    CivilDateTime civil = local;
    civil.date = *date;
    return to_instant(civil, zone);
  }
  Moment operator()(const rule::ThisWeek&) const {
    const std::uint8_t day = weekday(local.date);
    // Monday to Friday land two days ahead, so Friday gives Sunday 08:00; Saturday gives Sunday as
    // well.
    if (day <= 5) return at_minute(add_days(local.date, 2), kEightAm, zone);
    if (day == 6) return at_minute(add_days(local.date, 1), kEightAm, zone);
    // Sunday: this evening, else a few hours later but not into Monday while that helps.
    Moment evening = at_minute(local.date, kSixPm, zone);
    if (evening && *evening > now) return evening;
    Moment later = plus(now, 4 * kHour);
    Moment last_minute = at_minute(local.date, kLastMinute, zone);
    // At 21:00 on Sunday, four hours would reach 01:00 on Monday, so 23:59 wins. Once 23:59 has
    // come there is no room left today, and the end runs into Monday.
    if (last_minute && *last_minute > now)
      return later ? std::min(*later, *last_minute) : *last_minute;
    return later;
  }
  Moment operator()(const rule::NextWeekday& r) const {
    // Adding 7 keeps the remainder from going negative: Monday (1) asked for on a Wednesday (3)
    // gives 5 days. A zero means today's weekday and becomes a full week, even if the time is
    // still ahead today.
    int ahead = (r.weekday - weekday(local.date) + 7) % 7;
    if (ahead == 0) ahead = 7;
    return at_minute(add_days(local.date, ahead), r.minute_of_day, zone);
  }
  Moment operator()(const rule::NextMonthDay& r) const {
    auto month = add_months(CivilDate{local.date.year, local.date.month, 1}, 1);
    if (!month) return std::unexpected(month.error());
    // A day the month lacks becomes its last day: 31 asked for in January gives 28 or 29 February.
    month->day = std::min(r.day, days_in_month(month->year, month->month));
    return at_minute(*month, r.minute_of_day, zone);
  }
};

// Covers 07:00 up to 22:59, as only the hour is compared.
bool is_day_hour(std::uint8_t hour) { return hour >= 7 && hour <= 22; }

bool blank(const std::optional<std::string>& text) {
  return !text || base::trim_unicode_space(*text).empty();
}

}  // namespace

// Validates the rule, reads now on the zone's clock, lets Candidate pick an end, then makes sure
// that a returned moment is later than now.
Moment resolve(const SnoozeRule& snooze, std::int64_t now, const TimeZone& zone) {
  if (!rule_is_valid(snooze)) return std::unexpected(TimeError::kInvalidRule);
  auto local = to_civil(now, zone);
  if (!local) return std::unexpected(local.error());
  Moment end = std::visit(Candidate{now, *local, zone}, snooze);
  if (!end) return end;
  if (*end <= now) return plus(now, kMinute);
  return end;
}

// Expects the moment that resolve gave for the same rule, now and zone. If either clock reading
// fails, the preset stays offered.
bool offered_now(const SnoozeRule& snooze, std::int64_t resolved, std::int64_t now,
                 const TimeZone& zone) {
  const auto n = to_civil(now, zone);
  const auto r = to_civil(resolved, zone);
  if (!n || !r) return true;
  if (std::holds_alternative<rule::AfterMinutes>(snooze)) {
    // At 20:00 a four-hour snooze ends at midnight and is hidden; at 23:00 it is offered, since
    // the user is already up outside day hours.
    return !is_day_hour(n->hour) || is_day_hour(r->hour);
  }
  // Hides a TodayAt that resolve has rolled over to tomorrow.
  if (std::holds_alternative<rule::TodayAt>(snooze)) return r->date == n->date;
  return true;
}

std::vector<SnoozePreset> default_presets() {
  return {
      {"later", std::nullopt, "snooze.later", rule::AfterMinutes{240}},
      {"evening", std::nullopt, "snooze.evening", rule::TodayAt{kSixPm}},
      {"tomorrow", std::nullopt, "snooze.tomorrow", rule::TomorrowAt{kEightAm}},
      {"this_week", std::nullopt, "snooze.thisWeek", rule::ThisWeek{}},
      {"next_week", std::nullopt, "snooze.nextWeek", rule::NextWeekday{1, kEightAm}},
      {"next_month", std::nullopt, "snooze.nextMonth", rule::NextMonthDay{1, kEightAm}},
  };
}

// One preset can add several problems, each carrying its index in the input.
std::vector<PresetProblem> validate_presets(std::span<const SnoozePreset> presets) {
  using Kind = PresetProblem::Kind;
  std::vector<PresetProblem> problems;
  for (std::size_t i = 0; i < presets.size(); ++i) {
    const SnoozePreset& preset = presets[i];
    if (base::trim_unicode_space(preset.id).empty()) {
      problems.push_back({Kind::kEmptyId, i});
    } else {
      // Untrimmed on purpose: " a" and "a" are different ids.
      const bool duplicate =
          std::any_of(presets.begin(), presets.begin() + static_cast<std::ptrdiff_t>(i),
                      [&](const SnoozePreset& earlier) { return earlier.id == preset.id; });
      // Only the later copy is reported, not the first holder of the id.
      if (duplicate) problems.push_back({Kind::kDuplicateId, i});
    }
    if (!rule_is_valid(preset.rule)) problems.push_back({Kind::kInvalidRule, i});
    if (blank(preset.label) && blank(preset.label_key)) problems.push_back({Kind::kNoLabel, i});
  }
  return problems;
}

std::vector<OfferedPreset> offered_presets(std::span<const SnoozePreset> presets, std::int64_t now,
                                           const TimeZone& zone, bool all) {
  std::vector<OfferedPreset> out;
  for (const SnoozePreset& preset : presets) {
    const Moment until = resolve(preset.rule, now, zone);
    // Presets that cannot be resolved are dropped even when all is set; that flag only bypasses
    // offered_now.
    if (!until) continue;
    if (!all && !offered_now(preset.rule, *until, now, zone)) continue;
    out.push_back({preset.id, preset.label, preset.label_key, *until});
  }
  return out;
}

Moment track_until(std::uint16_t days, std::int64_t now, const TimeZone& zone) {
  if (days < 1 || days > 3650) return std::unexpected(TimeError::kInvalidRule);
  auto local = to_civil(now, zone);
  if (!local) return std::unexpected(local.error());
  auto date = add_days(local->date, days);
  if (!date) return std::unexpected(date.error());
  // Keeping the local clock time means the span is not exactly days times 24 hours when the zone's
  // offset changes in between.
  CivilDateTime end = *local;
  end.date = *date;
  return to_instant(end, zone);
}

}  // namespace orvel::core::time
