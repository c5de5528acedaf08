// Calendar quick add: a short note of the owner becomes one proposed event. The model (or,
// without it, the offline parser for English, Russian and Spanish) only names the day and
// time in words ("tomorrow", "+3", "weekday:fri", "15:00", an IANA zone); the code here turns
// them into moments in the owner's or the named zone, with daylight-saving gaps moved
// forward and repeated times taking the earlier moment. Everything in this header is pure:
// now and the zone are arguments.
//
//   auto answer = quick_add::interpret(tool_input).value_or(quick_add::offline(note));
//   auto times = quick_add::resolve_times(answer, now, zone, 60);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "orvel/core/time.h"

namespace orvel::assist::quick_add {

using core::time::CivilDate;
using core::time::TimeZone;

struct ClockTime {
  std::uint8_t hour = 0;
  std::uint8_t minute = 0;
  friend bool operator==(const ClockTime&, const ClockTime&) = default;
};

// A day as an answer names it; weekdays are Monday = 1 to Sunday = 7.
namespace day {
struct None {
  friend bool operator==(const None&, const None&) = default;
};
struct Offset {
  std::int64_t days = 0;  // 0 to 366 after today
  friend bool operator==(const Offset&, const Offset&) = default;
};
struct Weekday {
  std::uint8_t weekday = 1;  // the next such day strictly after today
  friend bool operator==(const Weekday&, const Weekday&) = default;
};
struct NextWeek {
  std::uint8_t weekday = 1;  // that day of the week after the current one
  friend bool operator==(const NextWeek&, const NextWeek&) = default;
};
struct Date {
  CivilDate date;
  friend bool operator==(const Date&, const Date&) = default;
};
}  // namespace day
using DaySpec = std::variant<day::None, day::Offset, day::Weekday, day::NextWeek, day::Date>;

enum class Video : std::uint8_t { kUnspecified, kNone, kMeet, kUrl };
enum class NoteContext : std::uint8_t { kUnknown, kWork, kPersonal };

// The note as read by the model or the offline parser.
struct QuickAddAnswer {
  std::string title;  // at most 200 characters
  DaySpec day;
  DaySpec end_day;
  bool end_day_excluded = false;
  std::optional<ClockTime> time;
  std::optional<ClockTime> end_time;
  std::optional<std::int64_t> duration_minutes;  // 1 to 10080
  bool all_day = false;
  std::optional<std::string> time_zone;  // a name the zone database knows
  std::vector<std::string> people;       // at most 20, no two equal ignoring ASCII case
  Video video = Video::kUnspecified;
  std::optional<std::string> video_url;  // with kUrl: an https link
  std::optional<std::string> location;
  std::optional<std::string> notes;
  std::optional<std::string> calendar;       // a block id as offered ("c12")
  std::optional<std::string> calendar_name;  // the calendar as the note names it
  bool show_as_free = false;
  bool absence = false;
  NoteContext context = NoteContext::kUnknown;
  float confidence = 0.5F;
  friend bool operator==(const QuickAddAnswer&, const QuickAddAnswer&) = default;
};

// Start and end of the event; an all-day event runs from the first day's 00:00 UTC to the
// 00:00 UTC after its last day.
struct EventTimes {
  std::string zone;
  std::int64_t start = 0;
  std::int64_t end = 0;
  bool all_day = false;
  friend bool operator==(const EventTimes&, const EventTimes&) = default;
};

[[nodiscard]] std::optional<ClockTime> parse_hm(std::string_view text);
[[nodiscard]] DaySpec parse_day(std::string_view text);
[[nodiscard]] CivilDate today(std::int64_t now, const TimeZone& zone);
[[nodiscard]] std::optional<CivilDate> resolve_day(const DaySpec& spec, const CivilDate& today);
[[nodiscard]] std::optional<CivilDate> last_day(const QuickAddAnswer& answer,
                                                const CivilDate& today, const CivilDate& start);
[[nodiscard]] EventTimes resolve_times(const QuickAddAnswer& answer, std::int64_t now,
                                       const TimeZone& local, std::int64_t default_minutes);
// The zone's IANA name; "UTC" for a zone without one.
[[nodiscard]] std::string zone_name(const TimeZone& zone);
// A wall-clock time as a moment: a time in a gap moves forward by the gap's length, a
// repeated time takes the earlier moment; none only outside the supported range.
[[nodiscard]] std::optional<std::int64_t> local_moment(const CivilDate& date, ClockTime time,
                                                       const TimeZone& zone);
// "Vacation: Anna" for the owner's absence placed on a calendar that is not their primary.
[[nodiscard]] std::string absence_title(std::string_view title, bool absence, bool primary,
                                        const std::optional<std::string>& owner);

// The tool input of "propose_event"; none when it is not an object with a string "title"
// and an array "people".
[[nodiscard]] std::optional<QuickAddAnswer> interpret(const nlohmann::json& input);
// The note read without a model: day words, weekdays, clock times and lengths in English,
// Russian and Spanish; the rest is the title.
[[nodiscard]] QuickAddAnswer offline(std::string_view note);

// The note with white space runs made one space and none at either end.
[[nodiscard]] std::string normalize_note(std::string_view text);

}  // namespace orvel::assist::quick_add
