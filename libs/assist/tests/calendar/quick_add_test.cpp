// Quick add's reading of days and times: the answer's words, the resolution into moments in
// named zones across daylight-saving changes, and the offline parser in three languages.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <clocale>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvel/assist/quick_add.h"
#include "orvel/assist/quick_add_proposal.h"

namespace orvel::assist::quick_add {
namespace {

using nlohmann::json;
namespace ctime = core::time;

// Builds the expected moment for a local day and time in a zone, so cases can be written as
// calendar dates instead of raw milliseconds. The result of the conversion is dereferenced
// unchecked: pass only days and times that lie within the clock's range, or the optional is empty.
// Expectations past that range are built by adding milliseconds instead.
std::int64_t at(CivilDate d, int hour, int minute, const TimeZone& zone) {
  return *ctime::to_instant(
      {d, static_cast<std::uint8_t>(hour), static_cast<std::uint8_t>(minute), 0, 0}, zone);
}
// Midnight is the default because all-day events are expected as UTC midnights, whichever zone the
// event is in.
std::int64_t utc(CivilDate d, int hour = 0, int minute = 0) {
  return at(d, hour, minute, TimeZone::utc());
}
// The name must be one the time zone database knows, since the optional is dereferenced unchecked.
// Tests of unknown names therefore put the name into the answer and do not come through here.
TimeZone zone(const char* name) { return *TimeZone::named(name); }

// Pins parse_hm, which turns an hour with optional minutes into a ClockTime. An empty optional
// means the text is no clock time at all; a value out of range is refused, never wrapped or
// clamped.
TEST(QuickAddWords, ClockTimes) {
  struct Case {
    std::string text;
    std::optional<ClockTime> want;
  };
  for (const auto& c : std::vector<Case>{{"15:00", ClockTime{15, 0}},
                                         {"9", ClockTime{9, 0}},
                                         {"7.05", ClockTime{7, 5}},
                                         {" 10 : 30 ", ClockTime{10, 30}},
                                         {"\u00a010\u3000:\u200930\u2028", ClockTime{10, 30}},
                                         {"+9:00", ClockTime{9, 0}},
                                         {"24:00", std::nullopt},
                                         {"9:60", std::nullopt},
                                         {"-1:00", std::nullopt},
                                         {"9:", std::nullopt},
                                         {":30", std::nullopt},
                                         {"9:30:15", std::nullopt},
                                         {"+:30", std::nullopt},
                                         {"-0:30", ClockTime{0, 30}},
                                         {"09.30", ClockTime{9, 30}},
                                         {"+-9", std::nullopt},
                                         {"0009:0005", ClockTime{9, 5}},
                                         {"128:00", std::nullopt}}) {
    EXPECT_EQ(parse_hm(c.text), c.want) << c.text;
  }
}

// Pins the day words of the answer. What cannot be read becomes day::None, the same value as an
// answer without a day, so the later steps need no separate error path.
TEST(QuickAddWords, Days) {
  struct Case {
    std::string text;
    DaySpec want;
  };
  // Offsets run from 0 to 366, one leap year. A date is read from its first ten characters at
  // fixed places, so the "T10:00" after 2026-12-24 is ignored while the one-digit month in
  // "2026-1-05xx" fails. The date must also exist: 29 February passes in 2028, 30 February does
  // not. Weekdays are numbered from Monday 1 to Sunday 7 and are known by full name or three
  // letters, not by two.
  for (const auto& c : std::vector<Case>{{"Tomorrow", day::Offset{1}},
                                         {" TODAY ", day::Offset{0}},
                                         {"\u00a0tomorrow\u3000", day::Offset{1}},
                                         {"day_after_tomorrow", day::Offset{2}},
                                         {"+0", day::Offset{0}},
                                         {"+366", day::Offset{366}},
                                         {"+367", day::None{}},
                                         {"+-1", day::None{}},
                                         {"+3 days", day::None{}},
                                         {"weekday:Friday", day::Weekday{5}},
                                         {"weekday:fr", day::None{}},
                                         {"next_week:sun", day::NextWeek{7}},
                                         {"2026-12-24T10:00", day::Date{{2026, 12, 24}}},
                                         {"2026-02-30", day::None{}},
                                         {"-026-12-24", day::None{}},
                                         {"soon", day::None{}},
                                         // One further sign after the "+".
                                         {"++1", day::Offset{1}},
                                         {"+99999999999999999999", day::None{}},
                                         {"WEEKDAY:MON", day::Weekday{1}},
                                         {"0000-01-01", day::Date{{0, 1, 1}}},
                                         {"2028-02-29", day::Date{{2028, 2, 29}}},
                                         {"2026-1-05xx", day::None{}}}) {
    EXPECT_EQ(parse_day(c.text), c.want) << c.text;
  }
}

// resolve_day turns a DaySpec into a date counted from a given today. It does not move old dates:
// 2020-01-01 comes back unchanged here, and the step to next year belongs to resolve_times.
TEST(QuickAddResolve, DaysCountFromToday) {
  const CivilDate wednesday{2026, 12, 16};
  struct Case {
    DaySpec spec;
    std::optional<CivilDate> want;
  };
  // Weekday means the next such day strictly after today, so Wednesday asked on Wednesday the 16th
  // is the 23rd and Thursday is the 17th. NextWeek counts from the Monday after the current week:
  // Monday the 21st plus two days gives Wednesday the 23rd.
  for (const auto& c : std::vector<Case>{{day::Weekday{3}, CivilDate{2026, 12, 23}},
                                         {day::Weekday{4}, CivilDate{2026, 12, 17}},
                                         {day::NextWeek{1}, CivilDate{2026, 12, 21}},
                                         {day::NextWeek{3}, CivilDate{2026, 12, 23}},
                                         {day::Offset{16}, CivilDate{2027, 1, 1}},
                                         {day::Date{{2020, 1, 1}}, CivilDate{2020, 1, 1}},
                                         {day::None{}, std::nullopt}}) {
    EXPECT_EQ(resolve_day(c.spec, wednesday), c.want);
  }
  // On a Sunday, the last day of its week: the next Monday is tomorrow both ways, and the
  // same weekday is a week away.
  const CivilDate sunday{2026, 12, 20};
  // Weeks start on Monday, so the week after Sunday the 20th begins on the 21st and its own Sunday
  // is the 27th. Starting weeks on Sunday would shift the NextWeek results.
  EXPECT_EQ(resolve_day(day::NextWeek{1}, sunday), (CivilDate{2026, 12, 21}));
  EXPECT_EQ(resolve_day(day::NextWeek{7}, sunday), (CivilDate{2026, 12, 27}));
  EXPECT_EQ(resolve_day(day::Weekday{1}, sunday), (CivilDate{2026, 12, 21}));
  EXPECT_EQ(resolve_day(day::Weekday{7}, sunday), (CivilDate{2026, 12, 27}));
  // At the end of the date range nothing lies later; a moment outside it is day 0000-01-01.
  const CivilDate last{9999, 12, 31};
  // 9999-12-31 is a Friday, so the next Monday would fall three days past the last date that
  // exists. The result is empty rather than the last day, and offset 0 shows that the day itself
  // still resolves.
  EXPECT_EQ(resolve_day(day::Offset{1}, last), std::nullopt);
  EXPECT_EQ(resolve_day(day::Offset{0}, last), last);
  EXPECT_EQ(resolve_day(day::Weekday{1}, last), std::nullopt);
  EXPECT_EQ(today(std::numeric_limits<std::int64_t>::max(), TimeZone::utc()), (CivilDate{0, 1, 1}));
  EXPECT_EQ(today(std::numeric_limits<std::int64_t>::min(), zone("Europe/Berlin")),
            (CivilDate{0, 1, 1}));
}

// last_day finds the last day of a range whose first day is already known. An empty result means
// that no usable end was found, and the caller then treats the event as having no end day.
TEST(QuickAddResolve, LastDaysOfRanges) {
  // Relative end days count from this day and not from the start: offset 3 gives the 19th,
  // although the range starts on the 18th.
  const CivilDate today{2026, 12, 16};
  struct Case {
    CivilDate start;
    DaySpec end_day;
    bool excluded;
    std::optional<CivilDate> want;
  };
  // An end date before the start is tried a month later, then a year later. From a start on
  // 2026-12-28, 3 December becomes 2027-01-03 by the month; 3 January is still too early as 3
  // February, so it becomes 2027-01-03 by the year. From 10 March the year step would land 299
  // days away, which is too far, so nothing is returned. An excluded end day steps back one day,
  // and is lost if that falls before the start.
  for (const auto& c : std::vector<Case>{
           {{2026, 12, 18}, day::Weekday{5}, false, CivilDate{2026, 12, 18}},
           {{2026, 12, 28}, day::Date{{2026, 12, 3}}, false, CivilDate{2027, 1, 3}},
           {{2026, 12, 28}, day::Date{{2026, 1, 3}}, false, CivilDate{2027, 1, 3}},
           {{2026, 3, 10}, day::Date{{2026, 1, 3}}, false, std::nullopt},
           {{2026, 12, 18}, day::Date{{2026, 12, 18}}, true, std::nullopt},
           {{2026, 12, 18}, day::Date{{2026, 12, 20}}, true, CivilDate{2026, 12, 19}},
           {{2026, 12, 18}, day::Offset{3}, false, CivilDate{2026, 12, 19}},
           // A month later with the day clamped; a year later 29 February is 28 February.
           {{2026, 1, 31}, day::Date{{2026, 1, 30}}, false, CivilDate{2026, 2, 28}},
           {{2029, 1, 10}, day::Date{{2028, 2, 29}}, false, CivilDate{2029, 2, 28}},
       }) {
    QuickAddAnswer a;
    a.end_day = c.end_day;
    a.end_day_excluded = c.excluded;
    EXPECT_EQ(last_day(a, today, c.start), c.want);
  }
}

// The calendar's last day lies past the clock's last moment, yet whole days are plain
// arithmetic in UTC: a range there is measured in days and its midnights are real moments.
TEST(QuickAddResolve, AllDayRangesAtTheCalendarsEnd) {
  constexpr std::int64_t kDay = 86'400'000;
  // Written as a number because the clock's last moment comes earlier than this, so the utc helper
  // could not produce it.
  constexpr std::int64_t kYear10000 = 253'402'300'800'000;  // 10000-01-01 00:00 UTC
  const CivilDate today{9999, 1, 1};
  QuickAddAnswer rolled;
  rolled.end_day = day::Date{{9998, 12, 31}};  // a year later is 213 days after the start
  EXPECT_EQ(last_day(rolled, today, {9999, 6, 1}), std::nullopt);
  // The same end date is accepted here because the year step lands 46 days after the start instead
  // of 213. The month step, 9999-01-31, lies before the start and is passed over.
  EXPECT_EQ(last_day(rolled, today, {9999, 11, 15}), (CivilDate{9999, 12, 31}));

  const auto now = utc(today, 8);
  struct Case {
    const char* name;
    DaySpec day;
    DaySpec end_day;
    std::int64_t start;
    std::int64_t end;
  };
  // Ends are exclusive: the event on the last day ends at the midnight that would open year 10000.
  // When the rolled end is too far away, the range is dropped and one whole day is left, from 1
  // June to 2 June.
  for (const auto& c : std::vector<Case>{
           {"the last day", day::Date{{9999, 12, 31}}, day::None{}, kYear10000 - kDay, kYear10000},
           {"a range to the last day", day::Date{{9999, 12, 30}}, day::Date{{9999, 12, 31}},
            kYear10000 - 2 * kDay, kYear10000},
           {"a rolled end too far away", day::Date{{9999, 6, 1}}, day::Date{{9998, 12, 31}},
            utc({9999, 6, 1}), utc({9999, 6, 2})},
       }) {
    QuickAddAnswer a;
    a.day = c.day;
    a.end_day = c.end_day;
    // The 60 is the default length in minutes for events with a time. The expected ends show that
    // it does not shorten an all-day event, which lasts one day at least.
    EXPECT_EQ(resolve_times(a, now, TimeZone::utc(), 60), (EventTimes{"UTC", c.start, c.end, true}))
        << c.name;
  }
}

// resolve_times joins the day, time, end, length and zone of an answer into one start and end.
// Cases share one now and one local zone, and their expected moments are written in UTC so that
// the offset applied by the resolver stays visible.
TEST(QuickAddResolve, TimesInZonesAndAcrossDaylightSaving) {
  const auto berlin = zone("Europe/Berlin");
  // 08:00 UTC is 09:00 in Berlin, which is still on winter time, UTC+1, until 29 March. The cases
  // around 09:00 below depend on this exact moment.
  const auto now = utc({2026, 3, 20}, 8);  // a Friday morning
  struct Case {
    const char* name;
    QuickAddAnswer answer;
    EventTimes want;
  };
  // Sets only the day and the time. The other fields keep their defaults, and cases that need more
  // of them change the returned answer before it is stored.
  const auto answer = [](DaySpec day, std::optional<ClockTime> time) {
    QuickAddAnswer a;
    a.day = day;
    a.time = time;
    return a;
  };
  std::vector<Case> cases;
  // On 29 March Berlin clocks jump from 02:00 to 03:00, so 02:30 does not exist. Moved forward by
  // the hour it is 03:30 summer time, which is 01:30 UTC. The default 60 minutes are added to the
  // moment, not to the wall clock.
  cases.push_back({"a time in the spring gap moves forward by the gap",
                   answer(day::Date{{2026, 3, 29}}, ClockTime{2, 30}),
                   {"Europe/Berlin", utc({2026, 3, 29}, 1, 30), utc({2026, 3, 29}, 2, 30), false}});
  // 02:30 occurs twice on 25 October: first in summer time at 00:30 UTC, then in winter time at
  // 01:30 UTC. The first one is wanted.
  cases.push_back(
      {"a repeated autumn time takes the earlier moment",
       answer(day::Date{{2026, 10, 25}}, ClockTime{2, 30}),
       {"Europe/Berlin", utc({2026, 10, 25}, 0, 30), utc({2026, 10, 25}, 1, 30), false}});
  // New York is already on summer time on 21 March, UTC-4, while Berlin is not, so 15:00 there is
  // 19:00 UTC. A fixed difference between the two cities would miss this by an hour.
  auto ny = answer(day::Offset{1}, ClockTime{15, 0});
  ny.time_zone = "America/New_York";
  cases.push_back({"a named zone",
                   ny,
                   {"America/New_York", utc({2026, 3, 21}, 19), utc({2026, 3, 21}, 20), false}});
  // interpret already drops a zone name it does not know, but resolve_times can be handed an
  // answer built in another way, so it needs its own fallback.
  auto unknown = answer(day::Offset{1}, ClockTime{15, 0});
  unknown.time_zone = "Mars/Olympus";
  cases.push_back({"an unknown zone falls back to the local one",
                   unknown,
                   {"Europe/Berlin", utc({2026, 3, 21}, 14), utc({2026, 3, 21}, 15), false}});
  // Without an end day, an end time that is not after the start belongs to the next day: 22:00 to
  // 02:00 is four hours, not minus twenty.
  auto night = answer(day::Offset{0}, ClockTime{22, 0});
  night.end_time = ClockTime{2, 0};
  cases.push_back({"an end time past midnight",
                   night,
                   {"Europe/Berlin", utc({2026, 3, 20}, 21), utc({2026, 3, 21}, 1), false}});
  // Equal times follow the same rule as an end past midnight, so the event runs 24 hours instead
  // of having no length.
  auto same = answer(day::Offset{0}, ClockTime{10, 0});
  same.end_time = ClockTime{10, 0};
  cases.push_back({"equal start and end times last a day",
                   same,
                   {"Europe/Berlin", utc({2026, 3, 20}, 9), utc({2026, 3, 21}, 9), false}});
  // 09:00 in Berlin is exactly now. A start equal to now already counts as past, so this case also
  // fixes the boundary of the comparison.
  cases.push_back({"no day and a time already past today: tomorrow",
                   answer(day::None{}, ClockTime{9, 0}),
                   {"Europe/Berlin", utc({2026, 3, 21}, 8), utc({2026, 3, 21}, 9), false}});
  cases.push_back({"no day and a later time: today",
                   answer(day::None{}, ClockTime{18, 0}),
                   {"Europe/Berlin", utc({2026, 3, 20}, 17), utc({2026, 3, 20}, 18), false}});
  // All-day events keep the zone's name but take their start and end from UTC midnights. The end
  // is the midnight after the last day: a range to the 7th ends on the 8th.
  auto range = answer(day::Date{{2027, 1, 1}}, std::nullopt);
  range.end_day = day::Date{{2027, 1, 7}};
  cases.push_back(
      {"an all-day range", range, {"Europe/Berlin", utc({2027, 1, 1}), utc({2027, 1, 8}), true}});
  auto short_day = answer(day::Offset{2}, std::nullopt);
  short_day.duration_minutes = 90;
  cases.push_back({"an all-day event of 90 minutes lasts a day",
                   short_day,
                   {"Europe/Berlin", utc({2026, 3, 22}), utc({2026, 3, 23}), true}});
  // Lengths of all-day events round up to whole days, so one minute over 1440 makes two. The time
  // is dropped, and the answer's own zone goes with it: Tokyo gives way to the local Berlin.
  auto long_day = answer(day::Offset{2}, ClockTime{9, 0});
  long_day.all_day = true;
  long_day.duration_minutes = 1441;
  long_day.time_zone = "Asia/Tokyo";
  cases.push_back({"all day wins over a time; 1441 minutes are two days",
                   long_day,
                   {"Europe/Berlin", utc({2026, 3, 22}), utc({2026, 3, 24}), true}});
  // The limit lies between the next three dates: seen from 20 March, 8 February is 40 days back,
  // 17 February is 31 and 18 February is 30. More than 30 days back is read as a date of next
  // year, while 30 or fewer is taken as really meant in the past.
  cases.push_back({"a date 40 days past moves to next year",
                   answer(day::Date{{2026, 2, 8}}, std::nullopt),
                   {"Europe/Berlin", utc({2027, 2, 8}), utc({2027, 2, 9}), true}});
  cases.push_back({"a date 31 days past moves to next year",
                   answer(day::Date{{2026, 2, 17}}, std::nullopt),
                   {"Europe/Berlin", utc({2027, 2, 17}), utc({2027, 2, 18}), true}});
  cases.push_back({"a date 30 days past stays",
                   answer(day::Date{{2026, 2, 18}}, std::nullopt),
                   {"Europe/Berlin", utc({2026, 2, 18}), utc({2026, 2, 19}), true}});
  cases.push_back({"a date 20 days past stays",
                   answer(day::Date{{2026, 2, 28}}, std::nullopt),
                   {"Europe/Berlin", utc({2026, 2, 28}), utc({2026, 3, 1}), true}});
  // 10:00 on the 28th is 09:00 UTC and 10:00 on the 29th is 08:00 UTC, because the clocks change
  // in between. Adding 24 hours to the start would end the event at 11:00 local time.
  auto over_change = answer(day::Date{{2026, 3, 28}}, ClockTime{10, 0});
  over_change.end_day = day::Date{{2026, 3, 29}};
  over_change.end_time = ClockTime{10, 0};
  cases.push_back({"a range of days at times runs to the end day's time, 23 hours over the change",
                   over_change,
                   {"Europe/Berlin", utc({2026, 3, 28}, 9), utc({2026, 3, 29}, 8), false}});
  // With an end day given, the rule that moves an early end time to the next day must not apply as
  // well, or the event would end on the 25th.
  auto early_end = answer(day::Date{{2026, 3, 23}}, ClockTime{10, 0});
  early_end.end_day = day::Date{{2026, 3, 24}};
  early_end.end_time = ClockTime{9, 0};
  cases.push_back({"an end day's earlier time still ends on the end day",
                   early_end,
                   {"Europe/Berlin", utc({2026, 3, 23}, 9), utc({2026, 3, 24}, 8), false}});
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_times(c.answer, now, berlin, 60), c.want) << c.name;
  }
  // Without a day the date is the event zone's: at 00:30 in Berlin it is still the evening
  // before in New York, so 20:00 there is later today, not tomorrow.
  auto new_york_evening = answer(day::None{}, ClockTime{20, 0});
  new_york_evening.time_zone = "America/New_York";
  // 23:30 UTC is 19:30 in New York, so 20:00 there is half an hour ahead and equals midnight UTC
  // on the 21st.
  EXPECT_EQ(resolve_times(new_york_evening, utc({2026, 3, 20}, 23, 30), berlin, 60),
            (EventTimes{"America/New_York", utc({2026, 3, 21}), utc({2026, 3, 21}, 1), false}));
  // No day on the range's last day, the time already past: one day of milliseconds later.
  auto last_day_at_nine = answer(day::None{}, ClockTime{9, 0});
  last_day_at_nine.time_zone = "Pacific/Kiritimati";  // 9999-12-31 12:00 at the clock's end
  // Kiritimati is UTC+14, so 09:00 on the 31st is 19:00 UTC on the 30th. The same time a day later
  // lies past the clock's last moment and has no conversion, which is why the expectation adds a
  // day of milliseconds.
  const auto nine = utc({9999, 12, 30}, 19) + 86'400'000;
  EXPECT_EQ(resolve_times(last_day_at_nine, ctime::kMaxMoment, TimeZone::utc(), 30),
            (EventTimes{"Pacific/Kiritimati", nine, nine + 30 * 60'000, false}));
  // A day that exists but whose time lies past the clock's end cannot be converted: that
  // moment is now, for the next day's start as for the end day's end.
  const auto evening = utc({9999, 12, 30}, 21);
  EXPECT_EQ(resolve_times(answer(day::None{}, ClockTime{9, 0}), evening, TimeZone::utc(), 30),
            (EventTimes{"UTC", evening, evening + 30 * 60'000, false}));
  // Here the start converts and the end does not: 10:00 on the 31st is out of range, so the event
  // ends at now, twelve hours after its 09:00 start.
  auto to_the_end = answer(day::Offset{0}, ClockTime{9, 0});
  to_the_end.end_day = day::Offset{1};
  to_the_end.end_time = ClockTime{10, 0};
  EXPECT_EQ(resolve_times(to_the_end, evening, TimeZone::utc(), 30),
            (EventTimes{"UTC", utc({9999, 12, 30}, 9), evening, false}));
  // A zone made from a fixed offset has no name of its own, so the fallback name is used.
  EXPECT_EQ(zone_name(TimeZone::fixed(3600)), "UTC");
}

// absence_title appends ": name" only when its first flag is true, its second is false, and the
// name is not blank and not already in the title. When it appends, the title and the name are
// trimmed; when it does not, the title comes back exactly as given, blanks included.
TEST(QuickAddResolve, AbsenceTitles) {
  EXPECT_EQ(absence_title(" Vacation ", true, false, " Anna "), "Vacation: Anna");
  EXPECT_EQ(absence_title(" Vacation ", true, true, "Anna"), " Vacation ");
  EXPECT_EQ(absence_title("Anna's vacation", true, false, "ANNA"), "Anna's vacation");
  EXPECT_EQ(absence_title("Vacation", false, false, "Anna"), "Vacation");
  EXPECT_EQ(absence_title("Vacation", true, false, std::nullopt), "Vacation");
  EXPECT_EQ(absence_title("Vacation", true, false, "\u3000"), "Vacation");
  // Cut to 200 characters, not bytes.
  std::string long_title;
  // 199 two-byte letters leave room for one more character, so of ": Anna" only the colon
  // survives. A cut at 200 bytes would stop after 100 letters.
  for (int i = 0; i < 199; ++i) long_title += "\u00e9";
  EXPECT_EQ(absence_title(long_title, true, false, "Anna"), long_title + ":");
  // Full lowering: the name is found in the title whatever its case.
  EXPECT_EQ(absence_title("\u00d6ZIL OFF", true, false, "\u00f6zil"), "\u00d6ZIL OFF");
}

// interpret reads the answer to the quick add request. The answer must be an object with a text
// title and a list of people, otherwise nothing is returned; other fields that cannot be used fall
// back to their defaults without failing the whole answer.
TEST(QuickAddAnswerReading, ToolInputs) {
  EXPECT_FALSE(interpret(json::array()).has_value());
  EXPECT_FALSE(interpret(json{{"title", "x"}}).has_value());
  EXPECT_FALSE(interpret(json{{"title", 3}, {"people", json::array()}}).has_value());

  // 21 different names, a second spelling of P0 right after the first, and a number. The duplicate
  // and the number are skipped and the list stops at 20, so people[1] being P1 shows that "p0" was
  // dropped and did not take a place.
  json people = json::array();
  for (int i = 0; i < 21; ++i) people.push_back("P" + std::to_string(i));
  people.insert(people.begin() + 1, "p0");
  people.push_back(7);
  // One answer that mixes good and unusable fields, to show that they do not affect each other.
  // Quick add drops 45.5 minutes because it takes whole numbers only, unlike the mail reading
  // further down, which rounds. The http link makes the video choice unspecified instead of
  // leaving a url choice without a link.
  auto read = interpret({{"title", "  Lunch \n with   Anna "},
                         {"people", people},
                         {"day", "tomorrow"},
                         {"time", "13:00"},
                         {"duration_minutes", 45.5},
                         {"time_zone", "Europe/Nowhere"},
                         {"video", "url"},
                         {"video_url", "http://example.com/call"},
                         {"confidence", 7},
                         {"end_day_included", false},
                         {"show_as", "free"},
                         {"context", "none"},
                         {"calendar", " c12 "}});
  // Must be an ASSERT: the lines below dereference the optional, and an EXPECT would let them run
  // on an empty one.
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->title, "Lunch with Anna");
  EXPECT_EQ(read->people.size(), 20u);
  EXPECT_EQ(read->people[1], "P1");
  EXPECT_EQ(read->day, DaySpec(day::Offset{1}));
  EXPECT_EQ(read->time, (ClockTime{13, 0}));
  EXPECT_FALSE(read->duration_minutes.has_value());
  EXPECT_FALSE(read->time_zone.has_value());
  EXPECT_EQ(read->video, Video::kUnspecified);
  EXPECT_FLOAT_EQ(read->confidence, 1.0F);
  EXPECT_TRUE(read->end_day_excluded);
  EXPECT_TRUE(read->show_as_free);
  EXPECT_EQ(read->context, NoteContext::kUnknown);
  EXPECT_EQ(read->calendar, "c12");

  // Limits and defaults of single fields.
  struct Field {
    const char* key;
    json value;
    std::function<void(const QuickAddAnswer&)> check;
  };
  // 301 letters of two bytes each. The limit for places is 300 characters, which is why 600 bytes
  // are expected back.
  std::string long_place;
  for (int i = 0; i < 301; ++i) long_place += "\u00e9";
  // 10080 minutes are seven days, the longest length accepted. The largest unsigned value guards
  // against a narrowing conversion before the range check, which would turn it into -1. Choices
  // are matched exactly, so "FREE" and "Personal" are not recognised, and the text "false" is not
  // the boolean that excludes the end day.
  const std::vector<Field> fields = {
      {"duration_minutes", 10080, [](const auto& a) { EXPECT_EQ(a.duration_minutes, 10080); }},
      {"duration_minutes", 10081, [](const auto& a) { EXPECT_FALSE(a.duration_minutes); }},
      {"duration_minutes", 0, [](const auto& a) { EXPECT_FALSE(a.duration_minutes); }},
      {"duration_minutes", std::numeric_limits<std::uint64_t>::max(),
       [](const auto& a) { EXPECT_FALSE(a.duration_minutes); }},
      {"confidence", -2, [](const auto& a) { EXPECT_FLOAT_EQ(a.confidence, 0.0F); }},
      {"confidence", 0.25, [](const auto& a) { EXPECT_FLOAT_EQ(a.confidence, 0.25F); }},
      {"end_day_included", true, [](const auto& a) { EXPECT_FALSE(a.end_day_excluded); }},
      {"end_day_included", "false", [](const auto& a) { EXPECT_FALSE(a.end_day_excluded); }},
      {"show_as", "FREE", [](const auto& a) { EXPECT_FALSE(a.show_as_free); }},
      {"context", "work", [](const auto& a) { EXPECT_EQ(a.context, NoteContext::kWork); }},
      {"context", "Personal", [](const auto& a) { EXPECT_EQ(a.context, NoteContext::kUnknown); }},
      {"video", "meet", [](const auto& a) { EXPECT_EQ(a.video, Video::kMeet); }},
      {"video", "none", [](const auto& a) { EXPECT_EQ(a.video, Video::kNone); }},
      {"location", long_place,
       [&](const auto& a) { EXPECT_EQ(a.location, long_place.substr(0, 600)); }},
      {"notes", "\u2028", [](const auto& a) { EXPECT_FALSE(a.notes); }},
      {"calendar", 5, [](const auto& a) { EXPECT_FALSE(a.calendar); }},
      // The text rule runs before the zone lookup: blanks around a known name do not lose it.
      {"time_zone", "\u00a0Europe/Berlin\u0085",
       [](const auto& a) { EXPECT_EQ(a.time_zone, "Europe/Berlin"); }},
  };
  for (const auto& f : fields) {
    SCOPED_TRACE(std::string(f.key) + " = " + f.value.dump());
    auto r = interpret({{"title", "x"}, {"people", json::array()}, {f.key, f.value}});
    ASSERT_TRUE(r.has_value());
    f.check(*r);
  }

  struct Link {
    json url;
    Video want;
  };
  // A usable link needs https, something after the scheme and no white space. An empty title is
  // accepted here, because only its type decides whether the answer reads.
  for (const auto& c : std::vector<Link>{{"https://meet.example.com/x", Video::kUrl},
                                         {"https://", Video::kUnspecified},
                                         {"https://a b", Video::kUnspecified},
                                         {nullptr, Video::kUnspecified}}) {
    auto r = interpret(
        {{"title", ""}, {"people", json::array()}, {"video", "url"}, {"video_url", c.url}});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->video, c.want) << c.url.dump();
    // The answer gives no confidence, so the middle value stands in for it.
    EXPECT_FLOAT_EQ(r->confidence, 0.5F);
  }
}

// offline reads a note without a model: it takes out a length, a time and a day where it finds
// them, and what remains becomes the title. A piece that is not recognised stays in the title, so
// each title below also shows which words were used up.
TEST(QuickAddOffline, NotesInThreeLanguages) {
  struct Case {
    std::string note;
    std::string title;
    DaySpec day;
    std::optional<ClockTime> time;
    std::optional<std::int64_t> minutes;
  };
  // Lengths accept a comma or a point: 2.5h is 150 minutes and 1,5 horas is 90. The range is
  // checked before rounding. 0,5 min would round to 1 but is below 1 and stays in the title, while
  // 0,9999 h is 59.994 minutes, passes and becomes 60. In the same way 168 hours is exactly the
  // limit of 10080 and 10081 min is over it.
  const std::vector<Case> cases = {
      {"Lunch with Anna tomorrow at 1pm", "Lunch with Anna", day::Offset{1}, ClockTime{13, 0}, {}},
      {"Call Bob friday 15:30 30 min", "Call Bob", day::Weekday{5}, ClockTime{15, 30}, 30},
      {"Созвон с командой завтра в 10", "Созвон с командой", day::Offset{1}, ClockTime{10, 0}, {}},
      {"Встреча в пятницу в 9:15", "Встреча", day::Weekday{5}, ClockTime{9, 15}, {}},
      {"Cena el viernes a las 9 pm", "Cena", day::Weekday{5}, ClockTime{21, 0}, {}},
      {"Reunión pasado mañana 1,5 horas", "Reunión", day::Offset{2}, std::nullopt, 90},
      {"Dentist tomorrow, 10am", "Dentist tomorrow", day::None{}, ClockTime{10, 0}, {}},
      {"Gym at 5", "Gym", day::None{}, ClockTime{5, 0}, {}},
      {"Midnight run 12am", "Midnight run", day::None{}, ClockTime{0, 0}, {}},
      {"Noon 12pm", "Noon", day::None{}, ClockTime{12, 0}, {}},
      {"Standup 9 am", "Standup", day::None{}, ClockTime{9, 0}, {}},
      {"Room 5", "Room 5", day::None{}, std::nullopt, {}},
      {"Talk 12.05", "Talk", day::None{}, ClockTime{12, 5}, {}},
      {"Study 1.5 hours", "Study hours", day::None{}, ClockTime{1, 5}, {}},
      {"Study 2.5h", "Study", day::None{}, std::nullopt, 150},
      {"Run 90min", "Run", day::None{}, std::nullopt, 90},
      {"Walk 2 hours", "Walk", day::None{}, std::nullopt, 120},
      {"Nap 0 min", "Nap 0 min", day::None{}, std::nullopt, {}},
      {"today or tomorrow", "today or", day::Offset{1}, std::nullopt, {}},
      {"Lunch with Mona", "Lunch with", day::Weekday{1}, std::nullopt, {}},
      {"Monday the 5th", "the 5th", day::Weekday{1}, std::nullopt, {}},
      {"wedding month sunny", "wedding month sunny", day::None{}, std::nullopt, {}},
      {"tomorrow 10:00", "", day::Offset{1}, ClockTime{10, 0}, {}},
      // Tokens split at any white space and join with one blank; case and punctuation in
      // Unicode.
      {"Lunch\u00a0with\u3000Anna tomorrow at\t1pm",
       "Lunch with Anna",
       day::Offset{1},
       ClockTime{13, 0},
       {}},
      {"ЗАВТРА «Созвон» в 10", "«Созвон»", day::Offset{1}, ClockTime{10, 0}, {}},
      {"Reunión «MIÉRCOLES» (9:00)", "Reunión", day::Weekday{3}, ClockTime{9, 0}, {}},
      // Lengths: the range is of the product, rounded half away from zero.
      {"Tea 2,5 min", "Tea", day::None{}, std::nullopt, 3},
      {"Tea 0,5 min", "Tea 0,5 min", day::None{}, std::nullopt, {}},
      {"Retreat 168 hours", "Retreat", day::None{}, std::nullopt, 10080},
      {"Retreat 10081 min", "Retreat 10081 min", day::None{}, std::nullopt, {}},
      // A number with a point but no minutes is no clock time; as a length it reads.
      {"Nap .5 h", "Nap", day::None{}, std::nullopt, 30},
      {"Walk 2. hours", "Walk", day::None{}, std::nullopt, 120},
      // Weekday stems lower-cased in Unicode; a longer word that only begins with an
      // abbreviation is no weekday; a connector with nothing after it goes.
      {"Call ПЯТНИЦУ 3pm", "Call", day::Weekday{5}, ClockTime{15, 0}, {}},
      {"Sync thurs", "Sync thurs", day::None{}, std::nullopt, {}},
      {"Meeting at", "Meeting", day::None{}, std::nullopt, {}},
      // The day word needs plain spaces round it; a no-break space hides it, and the word
      // then stays in the title.
      {"Call tomorrow\u00a0at 5", "Call tomorrow", day::None{}, ClockTime{5, 0}, {}},
      {"\u041f\u041e\u0421\u041b\u0415\u0417\u0410\u0412\u0422\u0420\u0410 sync",
       "sync",
       day::Offset{2},
       std::nullopt,
       {}},
      // A weekday name with a possessive; a short abbreviation with its point.
      {"Friday's sync", "sync", day::Weekday{5}, std::nullopt, {}},
      {"Picnic sun.", "Picnic", day::Weekday{7}, std::nullopt, {}},
      {"Weekend S\u00e1b.", "Weekend S\u00e1b.", day::None{}, std::nullopt, {}},
      // Meridiem words in any case; "pm" leaves an hour from 12 as it is; no 24:00.
      {"Call 5 PM", "Call", day::None{}, ClockTime{17, 0}, {}},
      {"Late call 13 pm", "Late call", day::None{}, ClockTime{13, 0}, {}},
      {"Party 24:00", "Party 24:00", day::None{}, std::nullopt, {}},
      // The range check takes the product before it is rounded.
      {"Trip 0,9999 h", "Trip", day::None{}, std::nullopt, 60},
      // The title loses commas and hyphens at its ends only.
      {"- Review -, tomorrow 9:00", "Review", day::Offset{1}, ClockTime{9, 0}, {}},
  };
  for (const auto& c : cases) {
    const auto read = offline(c.note);
    EXPECT_EQ(read.title, c.title) << c.note;
    EXPECT_EQ(read.day, c.day) << c.note;
    EXPECT_EQ(read.time, c.time) << c.note;
    EXPECT_EQ(read.duration_minutes, c.minutes) << c.note;
    // Confidence rises to 0.3 for a day or a time. A length alone does not raise it, so "Run
    // 90min" stays at 0.1 although 90 minutes were read.
    const bool found = !std::holds_alternative<day::None>(c.day) || c.time.has_value();
    EXPECT_FLOAT_EQ(read.confidence, found ? 0.3F : 0.1F) << c.note;
  }
  EXPECT_EQ(offline(std::string(250, 'x')).title.size(), 200u);
  // The cut counts characters, not bytes.
  std::string cyrillic;
  for (int i = 0; i < 250; ++i) cyrillic += "я";
  // The letter takes two bytes in UTF-8, so 200 characters are 400 bytes.
  EXPECT_EQ(offline(cyrillic).title, cyrillic.substr(0, 400));
}

// The desktop shell runs under the user's locale, where the decimal mark may be a comma.
TEST(QuickAddOffline, LengthsReadTheSameUnderADecimalCommaLocale) {
  // Calling with a null pointer only asks for the current locale. The returned text belongs to the
  // library and a later setlocale may overwrite it, so it is copied into a string first.
  const std::string before = std::setlocale(LC_NUMERIC, nullptr);
  // A failed call leaves the locale as it was, so skipping here needs no restore.
  if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8") == nullptr) GTEST_SKIP() << "no de_DE locale";
  // One length with a comma and one with a point: a parser that used the C locale's decimal mark
  // would misread the point in 2.5 here.
  const auto russian = offline("Созвон 1,5 часа");
  const auto english = offline("Study 2.5h");
  // The locale belongs to the whole process. It is put back before the checks, so that neither
  // their output nor later tests run under the changed one.
  std::setlocale(LC_NUMERIC, before.c_str());
  EXPECT_EQ(russian.duration_minutes, 90);
  EXPECT_EQ(english.duration_minutes, 150);
}

// What past events lend: the most frequent length and calendar (the most recent wins a tie),
// Meet only by a strict majority, a place only once seen twice, the latest title unless blank.
TEST(QuickAddHistory, FillTakesMajoritiesAndTheLatestTitle) {
  // The account is derived from the calendar, so 11 and 12 both belong to account 1 and the
  // expected pairs read as calendar, then account.
  const auto event = [](std::optional<std::int64_t> length, std::int64_t calendar, bool meet,
                        std::optional<std::string> location, std::string title = "t") {
    return HistoryEvent{.id = 0,
                        .calendar = calendar,
                        .account = calendar / 10,
                        .title = std::move(title),
                        .length = length,
                        .location = std::move(location),
                        .meet = meet};
  };
  // An empty optional means that history has nothing to offer for that field, which differs from a
  // found value such as meet being false.
  struct Case {
    const char* name;
    std::vector<HistoryEvent> events;
    std::optional<std::int64_t> length;
    std::optional<std::pair<std::int64_t, std::int64_t>> calendar;
    std::optional<bool> meet;
    std::optional<std::string> location;
    std::optional<std::string> title;
  };
  // Events are listed most recent first, and the tie case depends on it: with 60 and 30 seen once
  // each, the first entry wins. Meet in one of two events is no majority and gives false, in two
  // of three it gives true, and without events it stays empty. A blank title on the latest event
  // is not replaced by an older one. "Cafe", "cafe" and "Cafe " are three places, each seen once.
  const std::vector<Case> cases = {
      {"no events", {}, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"30, 60, 30",
       {event(30, 11, false, std::nullopt), event(60, 12, false, std::nullopt),
        event(30, 12, false, std::nullopt)},
       30,
       std::pair{12, 1},
       false,
       std::nullopt,
       "t"},
      {"a tie goes to the most recent",
       {event(60, 12, true, "Cafe"), event(30, 11, false, "Cafe", "older")},
       60,
       std::pair{12, 1},
       false,
       "Cafe",
       "t"},
      {"lengths only where there is one",
       {event(std::nullopt, 11, true, "Park"), event(45, 11, true, "Cafe", "x"),
        event(std::nullopt, 11, false, "Park")},
       45,
       std::pair{11, 1},
       true,
       "Park",
       "t"},
      {"a blank latest title, places compared byte for byte",
       {event(std::nullopt, 11, false, "Cafe", " \u3000"), event(std::nullopt, 11, false, "cafe"),
        event(std::nullopt, 11, false, "Cafe ")},
       std::nullopt,
       std::pair{11, 1},
       false,
       std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto fill = fill_from_history(c.events);
    EXPECT_EQ(fill.length, c.length);
    EXPECT_EQ(fill.calendar, c.calendar);
    EXPECT_EQ(fill.meet, c.meet);
    EXPECT_EQ(fill.location, c.location);
    EXPECT_EQ(fill.title, c.title);
  }
}

// The read_event answer reads with any field missing or null, each with its own default; only a
// field of the wrong type makes it unreadable. A fractional duration is a number too: it rounds
// to whole minutes and is kept from 1 to 10080.
TEST(EventFromMailAnswer, MissingFieldsTakeTheirDefaultsAndWrongTypesFail) {
  // A complete answer that reads well. Its title differs from the mail's subject, so a case can
  // tell whether the title came from the answer or from the fallback.
  const json full = {{"title", "Dentist visit"}, {"day", "tomorrow"},       {"time", "09:30"},
                     {"end_time", nullptr},      {"duration_minutes", 30},  {"all_day", true},
                     {"time_zone", nullptr},     {"people", json::array()}, {"video", "none"},
                     {"video_url", nullptr},     {"place", nullptr},        {"place_tidy", nullptr},
                     {"phone", nullptr},         {"with", nullptr},         {"reference", nullptr},
                     {"manage_url", nullptr},    {"notes", nullptr},        {"confidence", 0.8}};
  // reads says whether a reading is expected at all. The check is optional and belongs to cases
  // that also care about the value of the field.
  struct Case {
    const char* key;
    json value;  // null with `drop` removes the key
    bool drop;
    bool reads;
    std::function<void(const QuickAddAnswer&)> check = nullptr;
  };
  const auto subject_title = [](const QuickAddAnswer& a) { EXPECT_EQ(a.title, "Dentist"); };
  const auto half = [](const QuickAddAnswer& a) { EXPECT_FLOAT_EQ(a.confidence, 0.5F); };
  const auto not_all_day = [](const QuickAddAnswer& a) { EXPECT_FALSE(a.all_day); };
  const auto unspecified = [](const QuickAddAnswer& a) { EXPECT_EQ(a.video, Video::kUnspecified); };
  // Returns a check for one expected length. The wanted value is captured by copy because the
  // returned function outlives this call.
  const auto minutes = [](std::optional<std::int64_t> want) {
    return [want](const QuickAddAnswer& a) { EXPECT_EQ(a.duration_minutes, want); };
  };
  // Here lengths are rounded before the range is checked, the other way round from offline:
  // 10080.4 becomes 10080 and is kept, 10080.5 becomes 10081 and is dropped, and 0.4 becomes 0 and
  // is dropped. Dropping a length leaves the rest of the answer readable, whereas the text "30"
  // has the wrong type and fails the whole answer.
  const std::vector<Case> cases = {
      {"", nullptr, false, true},
      {"extra", "x", false, true},
      {"day", nullptr, true, true},
      {"duration_minutes", nullptr, true, true, minutes(std::nullopt)},
      {"notes", nullptr, true, true},
      {"title", nullptr, true, true, subject_title},
      {"title", nullptr, false, true, subject_title},
      {"title", " \u3000 ", false, true, subject_title},
      {"all_day", nullptr, true, true, not_all_day},
      {"all_day", nullptr, false, true, not_all_day},
      {"people", nullptr, true, true},
      {"people", nullptr, false, true},
      {"video", nullptr, true, true, unspecified},
      {"video", "zoom", false, true, unspecified},
      {"confidence", nullptr, true, true, half},
      {"confidence", nullptr, false, true, half},
      {"confidence", 1.7, false, true,
       [](const QuickAddAnswer& a) { EXPECT_FLOAT_EQ(a.confidence, 1.0F); }},
      {"duration_minutes", 2.5, false, true, minutes(3)},
      {"duration_minutes", 0.4, false, true, minutes(std::nullopt)},
      {"duration_minutes", 10080.4, false, true, minutes(10080)},
      {"duration_minutes", 10080.5, false, true, minutes(std::nullopt)},
      {"time_zone", "\u00a0Europe/Berlin\u3000", false, true,
       [](const QuickAddAnswer& a) { EXPECT_EQ(a.time_zone, "Europe/Berlin"); }},
      {"time_zone", "Europe/Atlantis", false, true,
       [](const QuickAddAnswer& a) { EXPECT_FALSE(a.time_zone.has_value()); }},
      {"confidence", "high", false, false},
      {"people", "Ann", false, false},
      {"all_day", "yes", false, false},
      {"video", 1, false, false},
      {"duration_minutes", "30", false, false},
      {"title", 7, false, false},
      {"time", 930, false, false},
  };
  // The subject is what an answer with a missing, null or blank title falls back to.
  const event_from_mail::Mail mail{.subject = "Dentist", .text = "See you tomorrow at 9:30."};
  for (const auto& c : cases) {
    // A fresh copy for each case, so that a change made for one does not carry over to the next.
    json answer = full;
    if (c.drop) {
      answer.erase(c.key);
    } else if (*c.key != '\0') {
      answer[c.key] = c.value;
    }
    const auto read = event_from_mail::reading(mail, answer);
    EXPECT_EQ(read.has_value(), c.reads) << c.key << (c.drop ? " missing" : " = " + c.value.dump());
    if (read && c.check) c.check(*read);
  }
}

// People are compared as they are kept, cut to 200 characters and ignoring only ASCII case:
// two long names alike in their first 200 characters are one person; "émile" and "ÉMILE"
// stay two.
TEST(EventFromMailAnswer, PeopleAreKeptOnceAsCut) {
  std::string words;
  // The cut at 200 falls inside a word: 33 times six characters are 198, then "We". It therefore
  // does not end in a blank that trimming could take away.
  for (int i = 0; i < 40; ++i) words += "Weber ";  // 240 characters
  // Names are kept only if the mail holds them, so the text has to contain the ones used below.
  // "Nobody" is absent and is the name expected to go.
  const event_from_mail::Mail mail{.subject = "Call",
                                   .text = words + "Anna Berta Émile ÉMILE émile tomorrow"};
  struct Case {
    std::vector<std::string> people;
    std::vector<std::string> kept;
  };
  // Lower-casing only ASCII turns "ÉMILE" into "Émile", which matches the first entry, while
  // "émile" starts with a different letter and stays. The first spelling is the one kept, with
  // blanks trimmed and runs of them joined: " Anna  Berta " becomes "Anna Berta" and then hides
  // "anna berta".
  const std::vector<Case> cases = {
      {{words + "Anna", words + "Berta"}, {words.substr(0, 200)}},
      {{"Anna", "ANNA", "anna"}, {"Anna"}},
      {{"Émile", "ÉMILE", "émile"}, {"Émile", "émile"}},
      {{" Anna  Berta ", "anna berta", "Nobody"}, {"Anna Berta"}},
  };
  for (const auto& c : cases) {
    const auto read = event_from_mail::reading(mail, json{{"title", "Call"}, {"people", c.people}});
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->people, c.kept) << ::testing::PrintToString(c.people);
  }
}

// A video link is kept only as an https link without white space that the mail's subject,
// reading or plain text holds; an unrecognised choice is unspecified; at most 20 people;
// the confidence is clamped.
TEST(EventFromMailAnswer, VideoLinksPeopleAndConfidenceFollowTheMail) {
  std::string names;
  std::vector<std::string> people;
  // All 21 names are also written into the mail's text, so that the limit of 20 is the sole reason
  // for one to be missing.
  for (int i = 1; i <= 21; ++i) {
    names += " Ann" + std::to_string(i);
    people.push_back("Ann" + std::to_string(i));
  }
  // The http link is in the text as well, so it is refused for its scheme and not for being absent
  // from the mail.
  const event_from_mail::Mail mail{
      .subject = "Call",
      .text = "Join https://meet.example.com/abc or http://plain.example.com/x" + names,
      .plain = "Backup: https://backup.example.com/room"};
  struct Case {
    const char* name;
    json video;
    json url;
    Video want;
    std::optional<std::string> kept_url;
  };
  const std::vector<Case> cases = {
      {"a link of the reading", "url", "https://meet.example.com/abc", Video::kUrl,
       "https://meet.example.com/abc"},
      {"blanks around", "url", "\u00a0https://meet.example.com/abc\u3000", Video::kUrl,
       "https://meet.example.com/abc"},
      {"a link of the plain text", "url", "https://backup.example.com/room", Video::kUrl,
       "https://backup.example.com/room"},
      {"plain http", "url", "http://plain.example.com/x", Video::kUnspecified, std::nullopt},
      {"white space inside", "url", "https://meet.example.com/abc or", Video::kUnspecified,
       std::nullopt},
      {"no link", "url", nullptr, Video::kUnspecified, std::nullopt},
      {"meet", "meet", nullptr, Video::kMeet, std::nullopt},
      {"in person", "none", "https://meet.example.com/abc", Video::kNone, std::nullopt},
      {"another case", "MEET", nullptr, Video::kUnspecified, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = event_from_mail::reading(
        mail, json{{"title", "Call"}, {"video", c.video}, {"video_url", c.url}});
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->video, c.want);
    EXPECT_EQ(read->video_url, c.kept_url);
  }
  const auto many = event_from_mail::reading(
      mail, json{{"title", "Call"}, {"people", people}, {"confidence", -0.3}});
  ASSERT_TRUE(many.has_value());
  // The first 20 are kept in the order of the answer.
  EXPECT_EQ(many->people, std::vector<std::string>(people.begin(), people.begin() + 20));
  EXPECT_FLOAT_EQ(many->confidence, 0.0F);
}

// The mail's date is named as its local day and weekday, and left empty when it lies outside
// the calendar's range, at both ends of the clock.
TEST(EventFromMailRequest, DatesAtTheClocksEnds) {
  struct Case {
    std::int64_t date;
    const char* zone;
    const char* received;
  } cases[] = {
      {0, "UTC", "received 1970-01-01 (Thursday) in UTC."},
      {0, "America/New_York", "received 1969-12-31 (Wednesday) in America/New_York."},
      {std::numeric_limits<std::int64_t>::max(), "Europe/Berlin", "received  in Europe/Berlin."},
      {std::numeric_limits<std::int64_t>::min(), "UTC", "received  in UTC."},
  };
  for (const auto& c : cases) {
    const event_from_mail::Mail mail{.subject = "Hi", .text = "x", .date = c.date};
    const auto got = event_from_mail::request(mail, 1, zone(c.zone));
    EXPECT_EQ(got.instruction, std::string("The block \"mail\" is an email ") + c.received +
                                   " Read the event it is about by calling read_event.")
        << c.date;
  }
}

// The request: the note and, when there are any, the calendars as untrusted blocks, and an
// instruction that names the owner's local day, zone and year.
TEST(QuickAddRequest, InstructionAndBlocks) {
  // 23:30 UTC on Sunday is already Monday in Berlin.
  const auto now = utc(CivilDate{2027, 1, 3}, 23, 30);
  // The 4 and the 9 come back below as the request's account and context group.
  const AiContext none{true, 4, 9, {}};
  // The owner's zone decides the day named in the instruction. The same now gives Monday the 4th
  // in Berlin and Sunday the 3rd in UTC further down.
  const auto bare = request("Lunch with Ann", now, zone("Europe/Berlin"), none);
  // The whole sentence is compared, so a change of wording has to be made here too. With no
  // calendars the instruction says so and asks for null, which keeps it from pointing at a block
  // that is not sent.
  EXPECT_EQ(bare.instruction,
            "The block \"note\" is what the owner typed. There is no block \"calendars\": "
            "calendar is null. Today is 2027-01-04 (Monday) in Europe/Berlin; the year is 2027. "
            "Read it by calling propose_event.");
  // Must be an ASSERT, since indexing a list of another size would read past its end.
  ASSERT_EQ(bare.untrusted.size(), 1u);
  EXPECT_EQ(bare.untrusted[0],
            (kernel::Untrusted{"note", "Lunch with Ann", kernel::UntrustedKind::kDocument}));
  EXPECT_EQ(bare.account, std::optional(kernel::AccountId(4)));
  EXPECT_EQ(bare.context_group, 9);
  EXPECT_EQ(bare.task, kernel::Task::kCalendarAi);
  EXPECT_EQ(bare.prompt_version, 4u);
  EXPECT_EQ(bare.max_output, 600u);
  EXPECT_EQ(bare.timeout, std::chrono::seconds(20));
  ASSERT_TRUE(bare.output.has_value());
  EXPECT_EQ(bare.output->tool, "propose_event");
  // What the owner typed travels only in the untrusted block, so nothing may turn up among the
  // trusted ones.
  EXPECT_TRUE(bare.trusted.empty());
  EXPECT_FALSE(bare.interactive);

  // Copied from the empty context so that the calendar list is the one difference in context
  // between the two requests.
  AiContext some = none;
  some.calendars.push_back({11, 4, "Team", "example.com", false, true, false});
  const auto listed = request("Lunch with Ann", now, zone("UTC"), some);
  EXPECT_EQ(listed.instruction,
            "The block \"note\" is what the owner typed. The block \"calendars\" lists the "
            "calendars the event may go to (id: name; kind; mailbox). Today is 2027-01-03 "
            "(Sunday) in UTC; the year is 2027. Read it by calling propose_event.");
  ASSERT_EQ(listed.untrusted.size(), 2u);
  EXPECT_EQ(listed.untrusted[1].id, "calendars");
  // Compared with calendars_block itself, because the exact lines are pinned in a test of their
  // own below.
  EXPECT_EQ(listed.untrusted[1].text, calendars_block(some.calendars));
  EXPECT_EQ(listed.untrusted[1].kind, kernel::UntrustedKind::kDocument);
}

// match_calendar_name looks for the one calendar whose name fits a text best. Two equally good
// calendars give no result, since a wrong guess would put the event in the wrong place.
TEST(QuickAddCalendarNames, WordsScoreAndTiesGiveNothing) {
  const auto cal = [](std::int64_t id, std::string name) {
    ActiveCalendar c;
    c.id = id;
    c.account = 1;
    c.name = std::move(name);
    return c;
  };
  struct Case {
    std::vector<ActiveCalendar> calendars;
    std::string name;
    bool strict;
    std::optional<std::int64_t> want;
  };
  // In the long sentence "Work" fits fully while "Work travel" has one of its two words, so
  // calendar 1 wins. The strict flag changes results both ways: "work" alone then no longer
  // decides between the two, while "teams" finds "Team" only when strict. Two calendars both
  // called "Team" tie and give nothing.
  const std::vector<Case> cases = {
      {{cal(1, "Work"), cal(2, "Work travel")}, "put it in my work calendar", false, 1},
      {{cal(1, "Work"), cal(2, "Work travel")}, "work", true, std::nullopt},
      {{cal(1, "Meeting")}, "meetings", false, 1},
      {{cal(1, "Calendar")}, "calendar", true, std::nullopt},
      {{cal(1, "Team"), cal(2, "Team")}, "the Team calendar", false, std::nullopt},
      // Full case folding on both sides, and words split at any white space.
      {{cal(1, "ÖSTERREICH\u3000Reisen")}, "österreich\u00a0reisen", false, 1},
      {{cal(1, "ΣΟΦΙΑ")}, "σοφια", false, 1},
      {{cal(1, "me@Example.org")}, "the ME@EXAMPLE.ORG one", false, 1},
      // A calendar word never decides; a word of more than four characters matches by its head.
      {{cal(1, "Kalenderwoche")}, "kalenderwoche", true, std::nullopt},
      {{cal(1, "Team")}, "teams", true, 1},
      {{cal(1, "Team")}, "teams", false, std::nullopt},
      {{cal(1, "Stra\u00dfenbahn")}, "stra\u00dfenbahnen", false, 1},
  };
  for (const auto& c : cases) {
    const auto got = match_calendar_name(c.calendars, c.name, c.strict);
    // Only the id is compared, and no match is mapped to an empty optional so that both outcomes
    // fit one check.
    EXPECT_EQ(got ? std::optional<std::int64_t>(got->id) : std::nullopt, c.want) << c.name;
  }
}

TEST(QuickAddCalendarScope, OnlyFullOrEventsAccessCounts) {
  const std::string full = "https://www.googleapis.com/auth/calendar";
  const std::string events = "https://www.googleapis.com/auth/calendar.events";
  const std::string read_only = "https://www.googleapis.com/auth/calendar.readonly";
  // Scopes are compared as whole words split at white space. The read-only scope begins with the
  // full one, so a prefix search would wrongly grant it, and a search inside the text would accept
  // "openid" glued to the scope. A slash at the end makes it a different scope.
  const std::vector<std::pair<std::string, bool>> cases = {
      {full, true},
      {events, true},
      {read_only, false},
      {"", false},
      {"openid\u3000" + full, true},
      {"openid\u00a0" + events + "\tx", true},
      {full + "/", false},
      {"openid" + full, false},
  };
  for (const auto& [granted, want] : cases) {
    EXPECT_EQ(has_calendar_scope(granted), want) << granted;
  }
}

TEST(QuickAddCalendarNames, BlockLinesAndTheModelsPick) {
  // The three flags are primary, shared and personal, in that order. All these calendars share one
  // mailbox domain, which shows up only in lines for work mailboxes.
  const auto cal = [](std::int64_t id, std::string name, bool primary, bool shared, bool personal) {
    return ActiveCalendar{id, 1, std::move(name), "work.example", primary, shared, personal};
  };
  // A name that is an email address is not passed on as it stands: the primary calendar is
  // described by the address's domain, with its case kept, and another one is called unnamed.
  // Lines are joined by line breaks with none after the last.
  EXPECT_EQ(calendars_block({cal(7, "Team", false, true, false),
                             cal(8, "ann@Mail.example", true, false, true),
                             cal(9, "x@y.example", false, false, false)}),
            "c7: \"Team\"; shared with the owner; work mailbox (work.example)\n"
            "c8: primary calendar of Mail.example; primary; personal mailbox\n"
            "c9: an unnamed calendar; the owner's own; work mailbox (work.example)");
  const std::vector<ActiveCalendar> calendars = {cal(3, "Team", false, true, false),
                                                 cal(4, "Home", false, false, false)};
  // calendar is the id picked by the model and calendar_name is the name it says the owner used;
  // the note is what the owner really wrote.
  struct Case {
    const char* note;
    std::optional<std::string> calendar;
    std::optional<std::string> calendar_name;
    std::optional<std::int64_t> want;
  };
  // A pick that exists beats the name, so "c3" with "home" gives 3; "c99" does not exist, so the
  // name decides and gives 4. A blank name counts as none. Without a pick, the note itself is
  // searched for a calendar's name. Ids are trimmed and read as a number after the leading "c",
  // which is why " cc3 " and "c+4" work. "Kalenders" counts as a calendar word, "cals" does not.
  const std::vector<Case> cases = {
      // The model's pick counts only when the owner named a calendar.
      {"lunch with Ann", "c3", std::nullopt, std::nullopt},
      {"lunch in my CALENDAR", " cc3 ", std::nullopt, 3},
      {"lunch", "c3", " ", std::nullopt},
      {"lunch", "c3", "home", 3},
      {"lunch", "c99", "home", 4},
      {"lunch in the home calendar", std::nullopt, std::nullopt, 4},
      {"lunch on the home cal", std::nullopt, std::nullopt, 4},
      // Only a lower-case "c" is skipped; calendar words are told by their bytes.
      {"lunch in my calendar", "C3", std::nullopt, std::nullopt},
      {"lunch in den Kalenders", "c+4", std::nullopt, 4},
      {"lunch \u0432 \u043a\u0430\u043b\u0435\u043d\u0434\u0430\u0440", "c4", std::nullopt, 4},
      {"lunch \u0432 \u043a\u0430\u043b\u0435\u043d\u0434\u0430", "c4", std::nullopt, std::nullopt},
      {"lunch on the cals", "c4", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    QuickAddAnswer answer;
    answer.calendar = c.calendar;
    answer.calendar_name = c.calendar_name;
    const auto got = named_calendar(calendars, answer, c.note);
    EXPECT_EQ(got ? std::optional<std::int64_t>(got->id) : std::nullopt, c.want) << c.note;
  }
}

}  // namespace
}  // namespace orvel::assist::quick_add
