// Snooze rules resolved into moments, the offer rule, preset checks and tracking windows,
// including clock changes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixture.h"
#include "orvel/core/time.h"
#include "orvel/testing/expected.h"

namespace {

using orvel::testing::IsOk;

using namespace orvel::core::time;
using orvel::core::time::testing::utc_ms;
using orvel::core::time::testing::zone;
namespace rule = orvel::contract::settings::snooze_rule;

// Week of 2024-06-10 (Monday) to 2024-06-16 (Sunday); the zone is UTC so clock = UTC.
constexpr int kWed = 12, kFri = 14, kSat = 15, kSun = 16, kMon = 17;

// One row of a resolve table, used by the tests below for UTC, Berlin in listed years and Berlin
// in far years. Both moments are epoch milliseconds in UTC, whatever zone the rule is read in. The
// expected value is a bare number, so a row can only describe a rule that resolves; failures are
// checked in the Errors test.
struct ResolveCase {
  const char* what;
  SnoozeRule rule;
  std::int64_t now;
  std::int64_t expected;
};

// Rounding to a full hour applies when the minutes are a multiple of 60: 240 minutes from 10:17
// gives 14:17 and then 15:00, while 90 minutes stays at 11:47. A moment already on the hour is
// kept, and a single millisecond past it moves to the next. A clock time equal to now counts as
// passed, so 18:00 asked for at 18:00 lands on the following day.
TEST(SnoozeResolve, RulesOnAPlainClock) {
  // The ThisWeek rows walk through its branches. Wednesday gives Friday 08:00, Friday and Saturday
  // give Sunday 08:00, and Sunday morning gives 18:00. From 18:00 on Sunday it is four hours
  // later, capped at 23:59, so 20:00 gives 23:59 and not midnight. Once 23:59 is reached the cap
  // would no longer lie ahead, so the four hours run on into Monday: 23:59:30 gives 03:59:30.
  const ResolveCase cases[] = {
      {"later rounds up", rule::AfterMinutes{240}, utc_ms(2024, 6, kWed, 10, 17),
       utc_ms(2024, 6, kWed, 15)},
      {"later on the hour", rule::AfterMinutes{240}, utc_ms(2024, 6, kWed, 10),
       utc_ms(2024, 6, kWed, 14)},
      {"later half a minute past", rule::AfterMinutes{240}, utc_ms(2024, 6, kWed, 10, 0, 30),
       utc_ms(2024, 6, kWed, 15)},
      {"minutes not in hours", rule::AfterMinutes{90}, utc_ms(2024, 6, kWed, 10, 17),
       utc_ms(2024, 6, kWed, 11, 47)},
      {"later a millisecond past the hour", rule::AfterMinutes{240},
       utc_ms(2024, 6, kWed, 10, 0, 0, 1), utc_ms(2024, 6, kWed, 15)},
      {"later before the epoch", rule::AfterMinutes{60}, utc_ms(1969, 12, 31, 10, 17),
       utc_ms(1969, 12, 31, 12)},
      {"after days keeps seconds and milliseconds", rule::AfterDays{1, std::nullopt},
       utc_ms(1969, 12, 31, 23, 59, 59, 999), utc_ms(1970, 1, 1, 23, 59, 59, 999)},
      {"evening ahead", rule::TodayAt{1080}, utc_ms(2024, 6, kWed, 17), utc_ms(2024, 6, kWed, 18)},
      {"evening passed", rule::TodayAt{1080}, utc_ms(2024, 6, kWed, 19), utc_ms(2024, 6, 13, 18)},
      {"evening now", rule::TodayAt{1080}, utc_ms(2024, 6, kWed, 18), utc_ms(2024, 6, 13, 18)},
      {"tomorrow", rule::TomorrowAt{480}, utc_ms(2024, 6, kWed, 23, 59), utc_ms(2024, 6, 13, 8)},
      {"after days, same clock time", rule::AfterDays{3, std::nullopt},
       utc_ms(2024, 6, kWed, 10, 17, 5, 250), utc_ms(2024, 6, kSat, 10, 17, 5, 250)},
      {"after days at a time", rule::AfterDays{1, 480}, utc_ms(2024, 6, kWed, 10),
       utc_ms(2024, 6, 13, 8)},
      {"this week, Wednesday", rule::ThisWeek{}, utc_ms(2024, 6, kWed, 10),
       utc_ms(2024, 6, kFri, 8)},
      {"this week, Friday", rule::ThisWeek{}, utc_ms(2024, 6, kFri, 20), utc_ms(2024, 6, kSun, 8)},
      {"this week, Saturday", rule::ThisWeek{}, utc_ms(2024, 6, kSat, 12),
       utc_ms(2024, 6, kSun, 8)},
      {"this week, Sunday morning", rule::ThisWeek{}, utc_ms(2024, 6, kSun, 10),
       utc_ms(2024, 6, kSun, 18)},
      {"this week, Sunday at six", rule::ThisWeek{}, utc_ms(2024, 6, kSun, 18),
       utc_ms(2024, 6, kSun, 22)},
      {"this week, Sunday night capped", rule::ThisWeek{}, utc_ms(2024, 6, kSun, 20),
       utc_ms(2024, 6, kSun, 23, 59)},
      {"this week, Sunday at 23:59", rule::ThisWeek{}, utc_ms(2024, 6, kSun, 23, 59),
       utc_ms(2024, 6, kMon, 3, 59)},
      {"this week, after 23:59", rule::ThisWeek{}, utc_ms(2024, 6, kSun, 23, 59, 30),
       utc_ms(2024, 6, kMon, 3, 59, 30)},
      {"next Monday on a Monday", rule::NextWeekday{1, 480}, utc_ms(2024, 6, kMon, 7),
       utc_ms(2024, 6, 24, 8)},
      {"next Monday on a Sunday", rule::NextWeekday{1, 480}, utc_ms(2024, 6, kSun, 9),
       utc_ms(2024, 6, kMon, 8)},
      {"next Sunday on a Wednesday", rule::NextWeekday{7, 0}, utc_ms(2024, 6, kWed, 9),
       utc_ms(2024, 6, kSun, 0)},
      {"month day capped, leap year", rule::NextMonthDay{31, 480}, utc_ms(2024, 1, 31, 9),
       utc_ms(2024, 2, 29, 8)},
      {"month day capped", rule::NextMonthDay{31, 480}, utc_ms(2023, 1, 10, 9),
       utc_ms(2023, 2, 28, 8)},
      {"month day, April", rule::NextMonthDay{31, 480}, utc_ms(2024, 3, 31, 9),
       utc_ms(2024, 4, 30, 8)},
      {"month day, new year", rule::NextMonthDay{1, 480}, utc_ms(2024, 12, 31, 23),
       utc_ms(2025, 1, 1, 8)},
      {"longest minutes", rule::AfterMinutes{527040}, utc_ms(2024, 1, 1), utc_ms(2025, 1, 1)},
      {"longest days", rule::AfterDays{366, 1439}, utc_ms(2024, 1, 1), utc_ms(2025, 1, 1, 23, 59)},
  };
  for (const auto& c : cases) {
    // Comparing the result with a plain number also fails when resolve returns an error, so no
    // separate success check is needed. EXPECT lets the remaining rows run, and the row's text
    // tells which one failed.
    EXPECT_EQ(resolve(c.rule, c.now, TimeZone::utc()), c.expected) << c.what;
  }
}

// Berlin is one hour ahead of UTC in winter and two in summer, and the expected values are in UTC.
// Sunday 08:00 after the October change is therefore 07:00 UTC, although the Friday it was asked
// on still had the summer offset.
TEST(SnoozeResolve, ClockChanges) {
  const TimeZone berlin = zone("Europe/Berlin");
  // The row with 165 minutes (02:45) shows that passed or ahead is decided on moments, not on
  // clock readings. Now is 01:30 UTC, the second 02:30, so by the clock 02:45 still seems ahead.
  // It means the first 02:45, at 00:45 UTC, which is gone, so the answer is 02:45 the next day,
  // 01:45 UTC.
  const ResolveCase cases[] = {
      // 00:30 plus four hours is 05:30 on the summer clock; rounded up to 06:00 local.
      {"later across spring forward", rule::AfterMinutes{240}, utc_ms(2024, 3, 30, 23, 30),
       utc_ms(2024, 3, 31, 4)},
      // 02:30 does not exist on 31 March: the moment the clocks jump.
      {"tomorrow into the gap", rule::TomorrowAt{150}, utc_ms(2024, 3, 30, 12),
       utc_ms(2024, 3, 31, 1)},
      {"same time into the gap", rule::AfterDays{1, std::nullopt}, utc_ms(2024, 3, 30, 1, 30),
       utc_ms(2024, 3, 31, 1)},
      // 02:30 happens twice on 27 October: the first (summer time) one.
      {"evening in the fold", rule::TodayAt{150}, utc_ms(2024, 10, 26, 22, 10),
       utc_ms(2024, 10, 27, 0, 30)},
      {"weekday in the fold", rule::NextWeekday{7, 150}, utc_ms(2024, 10, 26, 12),
       utc_ms(2024, 10, 27, 0, 30)},
      // The second 02:30 is now: the first one has passed, so tomorrow's.
      {"today's time already passed in the fold", rule::TodayAt{165}, utc_ms(2024, 10, 27, 1, 30),
       utc_ms(2024, 10, 28, 1, 45)},
      {"this week across fall back", rule::ThisWeek{}, utc_ms(2024, 10, 25, 10),
       utc_ms(2024, 10, 27, 7)},
      // 22:30 plus four hours is 02:30 summer time, inside the repeated hour: the next full
      // hour of the clock is 02:00 winter time, when it falls back.
      {"later into the fold", rule::AfterMinutes{240}, utc_ms(2024, 10, 26, 20, 30),
       utc_ms(2024, 10, 27, 1)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve(c.rule, c.now, berlin), c.expected) << c.what;
  }
}

// Past the years the zone database lists, the clock changes come from the zone's standing
// rule: the gap and fold answers and the rounding to a whole hour still hold.
TEST(SnoozeResolve, ClockChangesOfFarYears) {
  // The rows repeat three situations of the previous test with the same clock times in 2100, so a
  // difference between the two points at the handling of far years and not at the rule. The
  // tracking check after the loop starts at 01:30 UTC, which reads 02:30 in Berlin, and ends at
  // 01:00 UTC the next day, 23 and a half hours later.
  const TimeZone berlin = zone("Europe/Berlin");
  const ResolveCase cases[] = {
      {"tomorrow into the gap", rule::TomorrowAt{150}, utc_ms(2100, 3, 27, 12),
       utc_ms(2100, 3, 28, 1)},
      {"evening in the fold", rule::TodayAt{150}, utc_ms(2100, 10, 30, 22, 10),
       utc_ms(2100, 10, 31, 0, 30)},
      {"later into the fold", rule::AfterMinutes{240}, utc_ms(2100, 10, 30, 20, 30),
       utc_ms(2100, 10, 31, 1)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve(c.rule, c.now, berlin), c.expected) << c.what;
  }
  // 02:30 on 27 March, one day on: 02:30 is skipped on the 28th.
  EXPECT_EQ(track_until(1, utc_ms(2100, 3, 27, 1, 30), berlin), utc_ms(2100, 3, 28, 1));
}

// The offer rules read both moments on the zone's clock, not on UTC's.
TEST(SnoozeOffer, ReadOnTheZonesClock) {
  const TimeZone berlin = zone("Europe/Berlin");
  const SnoozeRule later = rule::AfterMinutes{240};
  // 23:30 in Berlin is night (21:30 UTC would be day, landing at 02:00 UTC in the night).
  const std::int64_t late = utc_ms(2024, 6, kWed, 21, 30);
  // 23:30 plus four hours is 03:30 in Berlin, rounded up to 04:00, which is 02:00 UTC on the 13th.
  const auto until = resolve(later, late, berlin);
  // An ASSERT is needed here because the next lines dereference the result; an EXPECT would go on
  // and read a value that is not there.
  ASSERT_THAT(until, IsOk());
  EXPECT_EQ(*until, utc_ms(2024, 6, 13, 2));
  // The start at 23:30 counts as night, so a landing at 04:00 does not withhold the preset. Read
  // in UTC the same pair would be a day start with a night landing, which LaterAndEvening expects
  // to be refused.
  EXPECT_TRUE(offered_now(later, *until, late, berlin));
  // 00:30 in Berlin is already the 13th there: this evening is the same calendar date.
  const SnoozeRule evening = rule::TodayAt{1080};
  const std::int64_t after_midnight = utc_ms(2024, 6, kWed, 22, 30);
  const auto tonight = resolve(evening, after_midnight, berlin);
  ASSERT_THAT(tonight, IsOk());
  EXPECT_EQ(*tonight, utc_ms(2024, 6, 13, 16));
  // The evening rule is offered when now and the resolved moment share a calendar date. In Berlin
  // both are on the 13th, 00:30 and 18:00. In UTC they would be on the 12th and the 13th, and the
  // preset would be lost.
  EXPECT_TRUE(offered_now(evening, *tonight, after_midnight, berlin));
}

// A zone whose clock change is half an hour: "later" still lands on a whole local hour.
TEST(SnoozeResolve, HalfHourClockChange) {
  const auto lord_howe = zone("Australia/Lord_Howe");
  // 14:15 UTC is 00:45 local at +10:30, and an hour later it is 01:45. The next full hour, 02:00,
  // is skipped because the clock jumps to 02:30, so the answer is 03:00 at +11:00, which is 16:00
  // UTC.
  EXPECT_EQ(resolve(rule::AfterMinutes{60}, utc_ms(2024, 10, 5, 14, 15), lord_howe),
            utc_ms(2024, 10, 5, 16));
  // Starts at 23:45 on the evening before and reaches the same 01:45, so the result must match the
  // one above. The rounding depends on where the minutes end and not on where they began.
  EXPECT_EQ(resolve(rule::AfterMinutes{120}, utc_ms(2024, 10, 5, 13, 15), lord_howe),
            utc_ms(2024, 10, 5, 16));
  // A fixed offset of +05:30: 10:17 on the zone's clock rounds to 12:00 there.
  EXPECT_EQ(resolve(rule::AfterMinutes{60}, utc_ms(2024, 6, kWed, 4, 47), TimeZone::fixed(19800)),
            utc_ms(2024, 6, kWed, 6, 30));
}

// Samoa skipped 30 December 2011: "tomorrow" on the 29th lands on the moment the clocks
// jumped (midnight of the 31st), and so does one day later at the same clock time.
TEST(SnoozeResolve, SkippedDay) {
  const auto apia = zone("Pacific/Apia");
  // 20:00 UTC is 10:00 on the 29th at ten hours behind UTC. The whole of the 30th is one gap, so
  // 08:00 on that day resolves like a skipped half hour would: to the change itself, 10:00 UTC.
  EXPECT_EQ(resolve(rule::TomorrowAt{480}, utc_ms(2011, 12, 29, 20), apia),
            utc_ms(2011, 12, 30, 10));
  EXPECT_EQ(resolve(rule::AfterDays{1, std::nullopt}, utc_ms(2011, 12, 29, 20), apia),
            utc_ms(2011, 12, 30, 10));
}

TEST(SnoozeResolve, Errors) {
  const std::int64_t now = utc_ms(2024, 6, kWed, 10);
  // The numbers lie just outside the accepted ranges: minutes 1 to 527040 (366 days), days 1 to
  // 366, weekday 1 to 7, month day 1 to 31 and minute of the day 0 to 1439. The longest rows of
  // the plain clock test cover the inner side of several limits, so move both when a limit
  // changes.
  const SnoozeRule invalid[] = {
      rule::AfterMinutes{0},
      rule::AfterMinutes{527041},
      rule::TodayAt{1440},
      rule::TomorrowAt{1440},
      rule::AfterDays{0, std::nullopt},
      rule::AfterDays{367, std::nullopt},
      rule::AfterDays{1, 1440},
      rule::NextWeekday{0, 480},
      rule::NextWeekday{8, 480},
      rule::NextWeekday{1, 1440},
      rule::NextMonthDay{0, 480},
      rule::NextMonthDay{32, 480},
      rule::NextMonthDay{1, 1440},
  };
  for (const auto& r : invalid) {
    // The printed index is that of the rule's alternative and not the row number, so rows with the
    // same kind of rule print the same value.
    EXPECT_EQ(resolve(r, now, TimeZone::utc()), std::unexpected(TimeError::kInvalidRule))
        << r.index();
  }
  EXPECT_EQ(resolve(rule::AfterMinutes{60}, kMaxMoment - 1000, TimeZone::utc()),
            std::unexpected(TimeError::kOutOfRange));
  // Now is still in range here, but tomorrow 08:00 is not: kMaxMoment is 22:00 UTC on 30 December
  // 9999, as the zone tests show. The check below it covers the other case, a now that is itself
  // past the limit.
  EXPECT_EQ(resolve(rule::TomorrowAt{480}, utc_ms(9999, 12, 30, 12), TimeZone::utc()),
            std::unexpected(TimeError::kOutOfRange));
  EXPECT_EQ(resolve(rule::ThisWeek{}, kMaxMoment + 1, TimeZone::utc()),
            std::unexpected(TimeError::kOutOfRange));
}

TEST(SnoozeOffer, LaterAndEvening) {
  const SnoozeRule later = rule::AfterMinutes{240};
  // A "later" preset is withheld when it is asked for by day and lands in the night. 21:30 gives
  // 01:30, rounded to 02:00, and is refused; 23:10 gives 04:00 but starts at night, so it stays.
  // 22:30 and 23:10 pin the border between day and night to 23:00.
  const struct {
    int hour, minute;
    int resolved_hour;  // hour of the resolved moment, to show the case is the one meant
    bool offered;
  } cases[] = {
      {21, 30, 2, false},  // by day, landing in the night
      {1, 0, 5, true},     // night
      {22, 30, 3, false},  // the hour 22 still counts as day
      {23, 10, 4, true},   // night
      {10, 17, 15, true}, {6, 59, 11, true},
  };
  for (const auto& c : cases) {
    const std::int64_t now = utc_ms(2024, 6, kWed, c.hour, c.minute);
    const auto until = resolve(later, now, TimeZone::utc());
    ASSERT_THAT(until, IsOk());
    EXPECT_EQ(to_civil(*until, TimeZone::utc())->hour, c.resolved_hour)
        << c.hour << ":" << c.minute;
    EXPECT_EQ(offered_now(later, *until, now, TimeZone::utc()), c.offered)
        << c.hour << ":" << c.minute;
  }
  const SnoozeRule evening = rule::TodayAt{1080};
  // At 19:00 the evening has passed and resolves to the next date, so it is not offered. At 17:00
  // it is still the same day.
  for (auto [hour, offered] : {std::pair{19, false}, std::pair{17, true}}) {
    const std::int64_t now = utc_ms(2024, 6, kWed, hour);
    EXPECT_EQ(offered_now(evening, *resolve(evening, now, TimeZone::utc()), now, TimeZone::utc()),
              offered);
  }
  // The day and night condition does not carry over to TomorrowAt, which is offered late in the
  // evening too.
  EXPECT_TRUE(offered_now(rule::TomorrowAt{480}, utc_ms(2024, 6, 13, 8), utc_ms(2024, 6, kWed, 21),
                          TimeZone::utc()));
  // A moment past kMaxMoment has no clock reading, so the night condition cannot be evaluated.
  // offered_now returns a plain bool with no room for an error, and the expected answer is to
  // offer.
  EXPECT_TRUE(offered_now(later, kMaxMoment + 1, utc_ms(2024, 6, kWed, 12), TimeZone::utc()));
}

TEST(SnoozeOffer, OfferedPresetsKeepOrderAndDropUnresolvable) {
  std::vector<SnoozePreset> presets = default_presets();
  // The unresolvable preset goes between "later" and "evening" and not at the end, so that
  // dropping it would expose a shift in the order or in the pairing of ids with moments.
  presets.insert(presets.begin() + 1,
                 SnoozePreset{"broken", "Broken", std::nullopt, rule::AfterMinutes{0}});
  const std::int64_t now = utc_ms(2024, 6, kWed, 21, 30);
  std::vector<std::string> ids;
  // With false as the last argument presets must also pass the offer rule. At 21:30 "later" would
  // land at 02:00 and the evening is over, so both go, along with the broken one.
  for (const auto& p : offered_presets(presets, now, TimeZone::utc(), false)) ids.push_back(p.id);
  EXPECT_THAT(ids, ::testing::ElementsAre("tomorrow", "this_week", "next_week", "next_month"));

  // With true the offer rule is ignored, but a preset that does not resolve is still left out:
  // seven go in and six come back. The size is asserted first because the lines below index up to
  // 5.
  const auto all = offered_presets(presets, now, TimeZone::utc(), true);
  ASSERT_EQ(all.size(), 6u);
  EXPECT_EQ(all[0], (OfferedPreset{"later", std::nullopt, "snooze.later", utc_ms(2024, 6, 13, 2)}));
  EXPECT_EQ(all[1].id, "evening");
  EXPECT_EQ(all[1].until, utc_ms(2024, 6, 13, 18));
  EXPECT_EQ(all[5].until, utc_ms(2024, 7, 1, 8));
}

TEST(SnoozePresets, DefaultsInOrder) {
  const auto presets = default_presets();
  // The comparison covers order, ids, label keys and rules together, so a change to a default must
  // be made here as well. The ids use underscores where the label keys use capitals, as in
  // this_week and snooze.thisWeek.
  const std::vector<SnoozePreset> expected = {
      {"later", std::nullopt, "snooze.later", rule::AfterMinutes{240}},
      {"evening", std::nullopt, "snooze.evening", rule::TodayAt{1080}},
      {"tomorrow", std::nullopt, "snooze.tomorrow", rule::TomorrowAt{480}},
      {"this_week", std::nullopt, "snooze.thisWeek", rule::ThisWeek{}},
      {"next_week", std::nullopt, "snooze.nextWeek", rule::NextWeekday{1, 480}},
      {"next_month", std::nullopt, "snooze.nextMonth", rule::NextMonthDay{1, 480}},
  };
  EXPECT_EQ(presets, expected);
  EXPECT_TRUE(validate_presets(presets).empty());
}

TEST(SnoozePresets, Validation) {
  using Kind = PresetProblem::Kind;
  // The default rule is a valid one, so a row reports kInvalidRule only if it passes a bad rule
  // itself. An empty pair of braces for the label or key means it is absent, which differs from a
  // blank string but counts the same.
  const auto preset = [](std::string id, std::optional<std::string> label,
                         std::optional<std::string> key, SnoozeRule r = rule::ThisWeek{}) {
    return SnoozePreset{std::move(id), std::move(label), std::move(key), r};
  };
  struct Case {
    const char* what;
    std::vector<SnoozePreset> presets;
    std::vector<PresetProblem> expected;
  };
  const Case cases[] = {
      {"untrimmed ids differ", {preset(" a", "A", {}), preset("a", "A", {})}, {}},
      {"duplicate",
       {preset("a", "A", {}), preset("b", {}, "k"), preset("a", {}, "k")},
       {{Kind::kDuplicateId, 2}}},
      {"blank ids are empty, not duplicates",
       {preset("", "A", {}), preset(" \u00a0", "A", {}), preset(" \u00a0", "A", {})},
       {{Kind::kEmptyId, 0}, {Kind::kEmptyId, 1}, {Kind::kEmptyId, 2}}},
      {"findings in kind order",
       {preset("", " ", "\t", rule::TodayAt{1440})},
       {{Kind::kEmptyId, 0}, {Kind::kInvalidRule, 0}, {Kind::kNoLabel, 0}}},
      {"label key alone is a label", {preset("x", {}, "snooze.x")}, {}},
      {"no label", {preset("x", {}, {})}, {{Kind::kNoLabel, 0}}},
      {"Unicode blanks",
       {preset("\u3000\u2028", "\u0085", "\u00a0\u205f"), preset("\u200b", "\ufeff", {})},
       {{Kind::kEmptyId, 0}, {Kind::kNoLabel, 0}}},
      {"duplicate, invalid, unlabelled",
       {preset("x", "X", {}), preset("x", {}, "", rule::AfterDays{400, {}})},
       {{Kind::kDuplicateId, 1}, {Kind::kInvalidRule, 1}, {Kind::kNoLabel, 1}}},
  };
  for (const auto& c : cases) EXPECT_EQ(validate_presets(c.presets), c.expected) << c.what;
}

TEST(TrackUntil, DaysAndClockChanges) {
  const std::int64_t now = utc_ms(2024, 6, kWed, 9, 30);
  EXPECT_EQ(track_until(0, now, TimeZone::utc()), std::unexpected(TimeError::kInvalidRule));
  EXPECT_EQ(track_until(3651, now, TimeZone::utc()), std::unexpected(TimeError::kInvalidRule));
  EXPECT_EQ(track_until(3, now, TimeZone::utc()), utc_ms(2024, 6, kSat, 9, 30));
  // 3650 is the largest accepted count. It ends on 10 June and not on the 12th because the ten
  // years contain two leap days, in 2028 and 2032.
  EXPECT_EQ(track_until(3650, now, TimeZone::utc()), utc_ms(2034, 6, 10, 9, 30));
  // 09:30 on Friday 29 March (winter time) to 09:30 on Monday 1 April (summer time).
  const TimeZone berlin = zone("Europe/Berlin");
  // The window counts calendar days and keeps the clock time, so it lasts 71 hours here and not
  // 72.
  EXPECT_EQ(track_until(3, utc_ms(2024, 3, 29, 8, 30), berlin), utc_ms(2024, 4, 1, 7, 30));
  EXPECT_EQ(track_until(1, utc_ms(9999, 12, 30, 12), TimeZone::utc()),
            std::unexpected(TimeError::kOutOfRange));
}

}  // namespace
