// Civil dates, zones, gaps and folds.
#include <gtest/gtest.h>

#include "fixture.h"
#include "orvel/core/time.h"
#include "orvel/testing/expected.h"

namespace {

using orvel::testing::ErrorIs;
using orvel::testing::IsOkAndHolds;
using ::testing::Field;

using namespace orvel::core::time;
using orvel::core::time::testing::civil;
using orvel::core::time::testing::utc_ms;
using orvel::core::time::testing::zone;

TEST(TimeZone, UnknownNameIsReportedNotGuessed) {
  // Names must match exactly: a different case or a trailing space is enough to fail, and nothing
  // is trimmed or corrected. The error carries the name as it was given, so a caller can show it.
  for (const char* name : {"Mars/Olympus", "", "europe/berlin", "Europe/Berlin "}) {
    EXPECT_THAT(TimeZone::named(name), ErrorIs(Field(&UnknownZone::name, name)));
  }
  EXPECT_TRUE(TimeZone::named("Europe/Berlin").has_value());
  EXPECT_TRUE(TimeZone::named("UTC").has_value());
}

// Carries its own zone so that one table can mix fixed offsets with named zones. The civil field
// is a clock reading in that zone and the expected field the UTC moment it stands for.
struct InstantCase {
  const char* what;
  TimeZone zone;
  CivilDateTime civil;
  std::int64_t expected;
};

TEST(ToInstant, UniqueGapAndFold) {
  // Offsets are seconds east of UTC and are subtracted from the clock reading: midnight at +3600
  // is 23:00 UTC on the day before, and 22:00 at -18000 is 03:00 UTC on the next day. The last two
  // rows fix the limits of the range: kMaxMoment is 22:00 UTC on 30 December 9999, and kMinMoment
  // is the start of year -9999 on a clock 25:59:59 behind UTC.
  const InstantCase cases[] = {
      {"fixed east", TimeZone::fixed(3600), civil(2024, 3, 5), utc_ms(2024, 3, 4, 23)},
      {"fixed half hour", TimeZone::fixed(19800), civil(2024, 2, 29, 12),
       utc_ms(2024, 2, 29, 6, 30)},
      {"fixed west", TimeZone::fixed(-18000), civil(2024, 12, 31, 22, 0, 0, 5),
       utc_ms(2025, 1, 1, 3, 0, 0, 5)},
      {"berlin summer", zone("Europe/Berlin"), civil(2024, 6, 15, 10, 17),
       utc_ms(2024, 6, 15, 8, 17)},
      {"berlin winter", zone("Europe/Berlin"), civil(2024, 1, 15, 10, 17),
       utc_ms(2024, 1, 15, 9, 17)},
      // 02:00 to 03:00 is skipped: the change itself (01:00 UTC) is the answer.
      {"berlin gap start", zone("Europe/Berlin"), civil(2024, 3, 31, 2, 0), utc_ms(2024, 3, 31, 1)},
      {"berlin gap", zone("Europe/Berlin"), civil(2024, 3, 31, 2, 30), utc_ms(2024, 3, 31, 1)},
      {"berlin gap end", zone("Europe/Berlin"), civil(2024, 3, 31, 3, 0), utc_ms(2024, 3, 31, 1)},
      {"berlin before gap", zone("Europe/Berlin"), civil(2024, 3, 31, 1, 59, 59, 999),
       utc_ms(2024, 3, 31, 0, 59, 59, 999)},
      // 02:00 to 03:00 happens twice: the first (summer time) occurrence.
      {"berlin fold", zone("Europe/Berlin"), civil(2024, 10, 27, 2, 30),
       utc_ms(2024, 10, 27, 0, 30)},
      {"berlin after fold", zone("Europe/Berlin"), civil(2024, 10, 27, 3, 0),
       utc_ms(2024, 10, 27, 2)},
      {"new york gap", zone("America/New_York"), civil(2024, 3, 10, 2, 30), utc_ms(2024, 3, 10, 7)},
      {"new york fold", zone("America/New_York"), civil(2024, 11, 3, 1, 30),
       utc_ms(2024, 11, 3, 5, 30)},
      // Lord Howe moves its clocks by half an hour.
      {"lord howe gap", zone("Australia/Lord_Howe"), civil(2024, 10, 6, 2, 10),
       utc_ms(2024, 10, 5, 15, 30)},
      {"lord howe fold", zone("Australia/Lord_Howe"), civil(2024, 4, 7, 1, 45),
       utc_ms(2024, 4, 6, 14, 45)},
      // Past the listed transitions (2037) the zone file's own rule goes on.
      {"berlin summer 2040", zone("Europe/Berlin"), civil(2040, 7, 1, 12), utc_ms(2040, 7, 1, 10)},
      {"berlin gap 2040", zone("Europe/Berlin"), civil(2040, 3, 25, 2, 30), utc_ms(2040, 3, 25, 1)},
      {"berlin fold 2040", zone("Europe/Berlin"), civil(2040, 10, 28, 2, 30),
       utc_ms(2040, 10, 28, 0, 30)},
      {"berlin summer 9999", zone("Europe/Berlin"), civil(9999, 7, 1), utc_ms(9999, 6, 30, 22)},
      {"sydney summer 2040", zone("Australia/Sydney"), civil(2040, 1, 15, 12),
       utc_ms(2040, 1, 15, 1)},
      {"sydney gap 2040", zone("Australia/Sydney"), civil(2040, 10, 7, 2, 30),
       utc_ms(2040, 10, 6, 16)},
      {"sydney fold 2040", zone("Australia/Sydney"), civil(2040, 4, 1, 2, 30),
       utc_ms(2040, 3, 31, 15, 30)},
      // Santiago changes at 24:00, the midnight that ends a Saturday.
      {"santiago gap 2040", zone("America/Santiago"), civil(2040, 9, 2, 0, 30),
       utc_ms(2040, 9, 2, 4)},
      {"santiago fold 2040", zone("America/Santiago"), civil(2040, 4, 7, 23, 30),
       utc_ms(2040, 4, 8, 2, 30)},
      {"last year", TimeZone::utc(), civil(9999, 12, 30, 22), kMaxMoment},
      {"first moment", TimeZone::fixed(-93599), civil(-9999, 1, 1), kMinMoment},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(to_instant(c.civil, c.zone), IsOkAndHolds(c.expected)) << c.what;
  }
}

TEST(ToInstant, OutOfRangeAndInvalidDates) {
  // CivilDateTime is filled without a check, so to_instant has to refuse impossible fields itself,
  // and it reports them with the same error as a moment beyond the range. The first row is a real
  // date that merely lies two hours after kMaxMoment.
  const std::pair<const char*, CivilDateTime> cases[] = {
      {"past max moment", civil(9999, 12, 31, 0)},
      {"year 10000", civil(10000, 1, 1)},
      {"year -10000", civil(-10000, 12, 31)},
      {"february 30", civil(2024, 2, 30)},
      {"february 29 of a common year", civil(2023, 2, 29)},
      {"month 13", civil(2024, 13, 1)},
      {"hour 24", civil(2024, 1, 1, 24)},
  };
  for (const auto& [what, c] : cases) {
    EXPECT_EQ(to_instant(c, TimeZone::utc()), std::unexpected(TimeError::kOutOfRange)) << what;
  }
  // The same date is accepted at the offset -93599 in the table above, where it gives exactly
  // kMinMoment. In UTC it falls 25:59:59 earlier and so below the limit.
  EXPECT_EQ(to_instant(civil(-9999, 1, 1), TimeZone::utc()),
            std::unexpected(TimeError::kOutOfRange));
}

TEST(ToCivil, ReadsTheZoneClock) {
  const auto berlin = zone("Europe/Berlin");
  EXPECT_EQ(to_civil(utc_ms(2024, 10, 27, 0, 30), berlin), civil(2024, 10, 27, 2, 30));
  // The same reading as the line before for a moment one hour later. A civil time in the fold
  // therefore does not lead back to one moment, and to_instant settles on the earlier.
  EXPECT_EQ(to_civil(utc_ms(2024, 10, 27, 1, 30), berlin), civil(2024, 10, 27, 2, 30));
  EXPECT_EQ(to_civil(utc_ms(2024, 3, 31, 1), berlin), civil(2024, 3, 31, 3));
  EXPECT_EQ(to_civil(utc_ms(2040, 7, 1, 10), berlin), civil(2040, 7, 1, 12));
  EXPECT_EQ(to_civil(utc_ms(2040, 10, 6, 16), zone("Australia/Sydney")), civil(2040, 10, 7, 3));
  // Moments before 1970 must be rounded down to the day. Division that truncates toward zero would
  // place -1 on 1 January 1970.
  EXPECT_EQ(to_civil(-1, TimeZone::utc()), civil(1969, 12, 31, 23, 59, 59, 999));
  // The limit leaves room for the offset: 22:00 on the 30th plus 25:59:59 is the last second of
  // the year 9999, so even this clock needs no year 10000.
  EXPECT_EQ(to_civil(kMaxMoment, TimeZone::fixed(93599)), civil(9999, 12, 31, 23, 59, 59));
  EXPECT_EQ(to_civil(kMaxMoment + 1, TimeZone::utc()), std::unexpected(TimeError::kOutOfRange));
  EXPECT_EQ(to_civil(kMinMoment - 1, TimeZone::utc()), std::unexpected(TimeError::kOutOfRange));
}

TEST(CeilToHour, RoundsOnTheZoneClock) {
  const auto berlin = zone("Europe/Berlin");
  struct Case {
    std::int64_t at;
    TimeZone zone;
    std::int64_t expected;
  };
  // A moment on a full hour comes back unchanged, and one millisecond more moves it to the next.
  // For 01:30 UTC in October 2100 the clock is on its second pass of 02:30, so the next full hour
  // is the ordinary 03:00, 02:00 UTC. Lord Howe at 15:30 UTC reads 02:30, the first reading after
  // its jump, and still has to move on to 03:00.
  const Case cases[] = {
      {utc_ms(2024, 6, 15, 8, 17), berlin, utc_ms(2024, 6, 15, 9)},
      {utc_ms(2024, 6, 15, 8), berlin, utc_ms(2024, 6, 15, 8)},
      {utc_ms(2024, 6, 15, 8, 0, 0, 1), berlin, utc_ms(2024, 6, 15, 9)},
      {utc_ms(2024, 6, 15, 23, 30), TimeZone::utc(), utc_ms(2024, 6, 16, 0)},
      // Half-hour offset: whole hours of the local clock, not of UTC.
      {utc_ms(2024, 6, 15, 8, 0), TimeZone::fixed(19800), utc_ms(2024, 6, 15, 8, 30)},
      // 01:30 rounds to 02:00, which the spring gap skips: the change at 03:00 local.
      {utc_ms(2024, 3, 31, 0, 30), berlin, utc_ms(2024, 3, 31, 1)},
      // 02:30 on the first pass of the autumn fold: the clock next shows a whole hour when it
      // falls back to 02:00, an hour before 03:00.
      {utc_ms(2024, 10, 27, 0, 30), berlin, utc_ms(2024, 10, 27, 1)},
      {utc_ms(2100, 10, 31, 0, 30), berlin, utc_ms(2100, 10, 31, 1)},
      {utc_ms(2100, 10, 31, 1, 30), berlin, utc_ms(2100, 10, 31, 2)},
      // Lord Howe's half-hour change: 01:45 rounds to 02:00, skipped up to 02:30; the next
      // whole hour is 03:00, never 02:30.
      {utc_ms(2024, 10, 5, 15, 15), zone("Australia/Lord_Howe"), utc_ms(2024, 10, 5, 16)},
      {utc_ms(2024, 10, 5, 15, 30), zone("Australia/Lord_Howe"), utc_ms(2024, 10, 5, 16)},
      // Its autumn fold: 01:45 on the second pass (+10:30) rounds to 02:00 of that clock.
      {utc_ms(2024, 4, 6, 15, 15), zone("Australia/Lord_Howe"), utc_ms(2024, 4, 6, 15, 30)},
  };
  // The failure text is the input in epoch milliseconds, as the rows have no description.
  for (const auto& c : cases) EXPECT_EQ(ceil_to_hour(c.at, c.zone), c.expected) << c.at;
}

TEST(CivilArithmetic, MonthsClampDaysAndWeekdaysCount) {
  using D = CivilDate;
  // A day the target month lacks becomes its last day, so 31 January gives 29 February in a leap
  // year. The extra parentheses keep the macro from splitting the braces at their commas.
  EXPECT_EQ(add_months(D{2024, 1, 31}, 1), (D{2024, 2, 29}));
  EXPECT_EQ(add_months(D{2023, 3, 31}, -1), (D{2023, 2, 28}));
  EXPECT_EQ(add_months(D{2024, 12, 15}, 1), (D{2025, 1, 15}));
  // Going back thirteen months from January crosses two year borders, so year and month must be
  // carried correctly for negative counts.
  EXPECT_EQ(add_months(D{2024, 1, 15}, -13), (D{2022, 12, 15}));
  EXPECT_EQ(add_months(D{9999, 12, 1}, 1), std::unexpected(TimeError::kOutOfRange));
  EXPECT_EQ(add_days(D{2024, 2, 28}, 2), (D{2024, 3, 1}));
  EXPECT_EQ(add_days(D{-9999, 1, 1}, -1), std::unexpected(TimeError::kOutOfRange));
  // Weekdays run from 1 for Monday to 7 for Sunday, the numbering that the NextWeekday snooze rule
  // takes as well.
  EXPECT_EQ(weekday(D{2024, 6, 17}), 1);  // a Monday
  EXPECT_EQ(weekday(D{2024, 6, 16}), 7);
  EXPECT_EQ(weekday(D{1970, 1, 1}), 4);
  // 1900 is divisible by 100 but not by 400 and so has no leap day, while 2000 has one.
  EXPECT_FALSE(is_valid(D{1900, 2, 29}));
  EXPECT_TRUE(is_valid(D{2000, 2, 29}));
}

}  // namespace
