// Moments in a user's time zone: civil dates and times, fixed-offset and named zones with
// their gaps and folds, and the snooze presets and tracking windows that resolve into
// moments. Pure: the current moment and the zone are always arguments.
//
//   auto zone = time::TimeZone::named("Europe/Berlin");   // unknown names are reported
//   auto end = time::resolve(rule, now_ms, *zone);         // epoch milliseconds or error
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/contract/types/settings_values.h"

namespace date {
class time_zone;
}

namespace orvel::core::time {

// Moments are signed epoch milliseconds. Only moments inside this range are handled; every
// one of them has a civil form in years -9999 to 9999 under any offset.
inline constexpr std::int64_t kMinMoment = -377705023201000;
inline constexpr std::int64_t kMaxMoment = 253402207200000;
inline constexpr std::int32_t kMinYear = -9999;
inline constexpr std::int32_t kMaxYear = 9999;

enum class TimeError : std::uint8_t {
  kInvalidRule,  // a snooze rule or tracking day count outside its bounds
  kOutOfRange,   // a date or moment outside the supported range
};

// A proleptic Gregorian date.
struct CivilDate {
  std::int32_t year = 1970;
  std::uint8_t month = 1;  // 1..12
  std::uint8_t day = 1;    // 1..31
  auto operator<=>(const CivilDate&) const = default;
};

// A date and a time of day without zone.
struct CivilDateTime {
  CivilDate date;
  std::uint8_t hour = 0;
  std::uint8_t minute = 0;
  std::uint8_t second = 0;
  std::uint16_t millisecond = 0;
  auto operator<=>(const CivilDateTime&) const = default;
};

// Whether the date exists and its year lies in kMinYear..kMaxYear.
[[nodiscard]] bool is_valid(const CivilDate& date);
// 1 (Monday) to 7 (Sunday). The date must be valid.
[[nodiscard]] std::uint8_t weekday(const CivilDate& date);
// The number of days in the month (28 to 31).
[[nodiscard]] std::uint8_t days_in_month(std::int32_t year, std::uint8_t month);
// Day arithmetic; kOutOfRange when the result leaves the supported years.
[[nodiscard]] std::expected<CivilDate, TimeError> add_days(const CivilDate& date,
                                                           std::int64_t days);
// Month arithmetic with the day clamped to the target month's last day (Jan 31 + 1 month
// is Feb 28 or 29); kOutOfRange when the result leaves the supported years.
[[nodiscard]] std::expected<CivilDate, TimeError> add_months(const CivilDate& date,
                                                             std::int64_t months);

struct UnknownZone {
  std::string name;
};

// A fixed offset from UTC or a named IANA zone with its daylight-saving rules. Cheap to
// copy; named zones point into the process-wide time-zone database.
class TimeZone {
 public:
  [[nodiscard]] static TimeZone utc() { return fixed(0); }
  // Seconds east of UTC (UTC+01:00 is 3600).
  [[nodiscard]] static TimeZone fixed(std::int32_t offset_seconds);
  // Looks the name up in the system's tz database; a name it lacks is an error, never a
  // guess.
  [[nodiscard]] static std::expected<TimeZone, UnknownZone> named(std::string_view name);

  [[nodiscard]] bool is_fixed() const { return zone_ == nullptr; }
  [[nodiscard]] std::int32_t fixed_offset_seconds() const { return offset_seconds_; }
  [[nodiscard]] const date::time_zone* zone() const { return zone_; }

 private:
  const date::time_zone* zone_ = nullptr;
  std::int32_t offset_seconds_ = 0;
};

// The moment of a civil date-time in the zone. Inside a gap (clocks jump forward) the
// moment of the change that ends the gap; inside a fold (clocks fall back) the earlier of
// the two moments. kOutOfRange for an invalid date or a moment outside the range.
[[nodiscard]] std::expected<std::int64_t, TimeError> to_instant(const CivilDateTime& civil,
                                                                const TimeZone& zone);

// The civil date-time a moment shows on the zone's clock; kOutOfRange outside the range.
[[nodiscard]] std::expected<CivilDateTime, TimeError> to_civil(std::int64_t moment,
                                                               const TimeZone& zone);

// The moment rounded up to the next whole hour of the zone's clock; a moment already on a
// whole hour stays.
[[nodiscard]] std::expected<std::int64_t, TimeError> ceil_to_hour(std::int64_t moment,
                                                                  const TimeZone& zone);

using contract::settings::SnoozePreset;
using contract::settings::SnoozeRule;

// The moment a snooze with this rule ends, strictly later than `now`: kInvalidRule for a
// rule outside its bounds, kOutOfRange when a date or moment leaves the range. A whole
// number of hours after now is rounded up to the next full hour of the zone's clock.
[[nodiscard]] std::expected<std::int64_t, TimeError> resolve(const SnoozeRule& rule,
                                                             std::int64_t now,
                                                             const TimeZone& zone);

// Whether a preset that resolved to `resolved` is worth offering at `now`: "later" is not
// offered by day when it would land in the night, an evening preset not once it moved to
// tomorrow. Moments outside the range count as offered.
[[nodiscard]] bool offered_now(const SnoozeRule& rule, std::int64_t resolved, std::int64_t now,
                               const TimeZone& zone);

// The built-in presets: later, evening, tomorrow, this week, next week, next month.
[[nodiscard]] std::vector<SnoozePreset> default_presets();

// One finding about a user-edited preset list; index is the preset's position.
struct PresetProblem {
  enum class Kind : std::uint8_t { kEmptyId, kDuplicateId, kInvalidRule, kNoLabel };
  Kind kind;
  std::size_t index;
  bool operator==(const PresetProblem&) const = default;
};

// Every problem of the list, by preset and then in the order of the kinds; empty when the
// list is acceptable. Never fails and never changes the list.
[[nodiscard]] std::vector<PresetProblem> validate_presets(std::span<const SnoozePreset> presets);

// A preset resolved for the menu.
struct OfferedPreset {
  std::string id;
  std::optional<std::string> label;
  std::optional<std::string> label_key;
  std::int64_t until;
  bool operator==(const OfferedPreset&) const = default;
};

// The presets in list order with their resolved moments. Presets that do not resolve are
// left out, and unless `all`, so are those offered_now rejects. Never fails as a whole.
[[nodiscard]] std::vector<OfferedPreset> offered_presets(std::span<const SnoozePreset> presets,
                                                         std::int64_t now, const TimeZone& zone,
                                                         bool all);

// The end of a tracking window: the date `days` (1 to 3650) after today, at now's clock
// time; kInvalidRule for any other day count.
[[nodiscard]] std::expected<std::int64_t, TimeError> track_until(std::uint16_t days,
                                                                 std::int64_t now,
                                                                 const TimeZone& zone);

}  // namespace orvel::core::time
