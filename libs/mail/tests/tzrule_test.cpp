#include "orvel/mail/tzrule.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orvel::mail::tzrule {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Optional;

CivilDateTime at(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  return CivilDateTime{CivilDate{y, static_cast<std::uint8_t>(mo), static_cast<std::uint8_t>(d)},
                       static_cast<std::uint8_t>(h), static_cast<std::uint8_t>(mi),
                       static_cast<std::uint8_t>(s), 0};
}
CivilDate day(int y, int mo, int d) {
  return CivilDate{y, static_cast<std::uint8_t>(mo), static_cast<std::uint8_t>(d)};
}

TEST(ZoneRuleParse, ReadsKeysCaseInsensitively) {
  const auto rule = ZoneRule::parse(" freq=yearly ; bymonth=10;byday=-1su;;wkst=SU");
  ASSERT_TRUE(rule);
  EXPECT_EQ(rule->frequency, Frequency::kYearly);
  EXPECT_THAT(rule->by_month, ElementsAre(10));
  EXPECT_THAT(rule->by_day, ElementsAre(WeekdayEntry{std::int8_t{-1}, 7}));
  EXPECT_EQ(rule->week_start, 7);
  EXPECT_EQ(rule->interval, 1);
}

TEST(ZoneRuleParse, RejectsWhatZonesNeverUse) {
  for (const char* text : {
           "BYMONTH=3",                     // no frequency
           "FREQ=HOURLY",                   // sub-daily frequency
           "FREQ=YEARLY;BYHOUR=2",          // hour part
           "FREQ=YEARLY;BYWEEKNO=1",        // week numbers
           "FREQ=YEARLY;X-NAME=1",          // extension key
           "FREQ=YEARLY;BYMONTH=13",        // month out of range
           "FREQ=YEARLY;BYMONTH=3,",        // empty item
           "FREQ=YEARLY;BYMONTHDAY=0",      // zero
           "FREQ=YEARLY;BYDAY=0SU",         // zero ordinal
           "FREQ=YEARLY;BYDAY=-54SU",       // ordinal out of range
           "FREQ=YEARLY;BYDAY=1XX",         // no weekday
           "FREQ=YEARLY;BYDAY=1S\xc3\xbc",  // multi-byte weekday
           "FREQ=YEARLY;BYDAY=MO, TU",      // a space is no ordinal
           "FREQ=YEARLY;BYDAY=MO\t,TU",     // nor a weekday's last letter
           "FREQ=YEARLY;INTERVAL=0",        // interval out of range
           "FREQ=YEARLY;INTERVAL=1001",     //
           "FREQ=YEARLY;COUNT=0",           // count out of range
           "FREQ=YEARLY;COUNT=100001",      //
           "FREQ=YEARLY;UNTIL=2007-10-28",  // unreadable until
           "FREQ=YEARLY;WKST=XX",           // unknown week start
           "FREQ=YEARLY;BYMONTH",           // no "="
           "FREQ=SECONDLY",                 // sub-daily frequency
           "FREQ=YEARLY;COUNT=-1",          // count has no minus
           "FREQ=YEARLY;COUNT=++3",         // one "+" at most
           "FREQ=YEARLY;INTERVAL=-5",       // interval out of range
           "FREQ=YEARLY;BYMONTH=++-3",      // the sign after the "+" characters
           "FREQ=YEARLY;BYDAY=M",           // a weekday item of one character
           "FREQ=YEARLY;BYSETPOS=367",      // position out of range
           "FREQ=YEARLY;BYYEARDAY=-367",    //
           "FREQ=YEARLY;BYDAY=1MO,",        // empty weekday item
           "FREQ=YEARLY;BYMONTHDAY=+ 3",    // a blank after the "+" characters
       }) {
    EXPECT_FALSE(ZoneRule::parse(text)) << text;
  }
}

TEST(ZoneRuleParse, UntilForms) {
  const auto utc = ZoneRule::parse("FREQ=YEARLY;UNTIL=20071028T010000Z");
  ASSERT_TRUE(utc);
  EXPECT_EQ(std::get<UtcUntil>(utc->until).seconds, 1193533200);
  const auto date_only = ZoneRule::parse("FREQ=YEARLY;UNTIL=20071028");
  ASSERT_TRUE(date_only);
  EXPECT_EQ(std::get<CivilDateTime>(date_only->until),
            (CivilDateTime{day(2007, 10, 28), 23, 59, 59, 999'999'999}));
  const auto plus = ZoneRule::parse("FREQ=MONTHLY;BYMONTHDAY=+5,-1;COUNT=+3");
  ASSERT_TRUE(plus);
  EXPECT_THAT(plus->by_month_day, ElementsAre(5, -1));
  EXPECT_EQ(plus->count, 3u);
  EXPECT_EQ(ZoneRule::parse("FREQ=YEARLY;INTERVAL=+2")->interval, 2);
  // Numeric items are trimmed of Unicode white space and lose every leading "+".
  const auto trimmed = ZoneRule::parse("FREQ=YEARLY;BYMONTH=\u00a0++3\u3000,\u20074;BYSETPOS=+-1");
  ASSERT_TRUE(trimmed);
  EXPECT_THAT(trimmed->by_month, ElementsAre(3, 4));
  EXPECT_THAT(trimmed->by_set_pos, ElementsAre(-1));
  // A weekday's ordinal may carry its sign after the "+" characters.
  const auto signed_day = ZoneRule::parse("FREQ=YEARLY;BYDAY=+-1SU,++2MO");
  ASSERT_TRUE(signed_day);
  EXPECT_THAT(signed_day->by_day,
              ElementsAre(WeekdayEntry{std::int8_t{-1}, 7}, WeekdayEntry{std::int8_t{2}, 1}));
}

struct DatesCase {
  const char* rule;
  CivilDate start;
  int year;
  std::vector<CivilDate> expected;
};

TEST(ZoneRuleDates, ExpandsOneYear) {
  const DatesCase cases[] = {
      {"FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU", day(1970, 10, 25), 2024, {day(2024, 10, 27)}},
      {"FREQ=YEARLY;BYMONTH=3;BYDAY=2SU", day(2007, 3, 11), 2024, {day(2024, 3, 10)}},
      {"FREQ=YEARLY;BYMONTH=2;BYMONTHDAY=-1", day(2000, 2, 29), 2024, {day(2024, 2, 29)}},
      {"FREQ=YEARLY;BYMONTH=2;BYMONTHDAY=-1", day(2000, 2, 29), 2023, {day(2023, 2, 28)}},
      // Four Sundays in February 2023: the fifth gives nothing.
      {"FREQ=YEARLY;BYMONTH=2;BYDAY=5SU", day(2000, 2, 1), 2023, {}},
      {"FREQ=YEARLY", day(2000, 2, 29), 2023, {}},
      {"FREQ=YEARLY", day(2000, 2, 29), 2024, {day(2024, 2, 29)}},
      {"FREQ=YEARLY;INTERVAL=2", day(2000, 4, 1), 2023, {}},
      {"FREQ=YEARLY;BYYEARDAY=-1", day(2000, 1, 1), 2024, {day(2024, 12, 31)}},
      {"FREQ=YEARLY;BYDAY=-1FR", day(2000, 1, 1), 2024, {day(2024, 12, 27)}},
      {"FREQ=MONTHLY;INTERVAL=6;BYDAY=1SU",
       day(2023, 4, 2),
       2024,
       {day(2024, 4, 7), day(2024, 10, 6)}},
      {"FREQ=MONTHLY;BYMONTH=3;BYMONTHDAY=8,9,10,11,12,13,14;BYDAY=SU",
       day(2007, 3, 11),
       2024,
       {day(2024, 3, 10)}},
      {"FREQ=DAILY;INTERVAL=100;BYMONTH=1", day(2023, 9, 23), 2024, {day(2024, 1, 1)}},
      {"FREQ=WEEKLY;INTERVAL=20",
       day(2024, 1, 3),
       2024,
       {day(2024, 1, 3), day(2024, 5, 22), day(2024, 10, 9)}},
      // The last day of each week, and of each part of the week cut by New Year.
      {"FREQ=WEEKLY;BYDAY=MO,FR;BYSETPOS=-1;BYMONTH=1,12",
       day(2023, 1, 2),
       2025,
       {day(2025, 1, 3), day(2025, 1, 10), day(2025, 1, 17), day(2025, 1, 24), day(2025, 1, 31),
        day(2025, 12, 5), day(2025, 12, 12), day(2025, 12, 19), day(2025, 12, 26),
        day(2025, 12, 29)}},
      // Positions from both ends, out of the set and repeated; repeated weekdays.
      {"FREQ=MONTHLY;BYMONTH=3;BYDAY=SU,SU;BYSETPOS=1,-1,2,9,-9,2",
       day(2024, 3, 3),
       2024,
       {day(2024, 3, 3), day(2024, 3, 10), day(2024, 3, 31)}},
      {"FREQ=YEARLY;BYMONTH=3,3;BYDAY=-1SU,-1SU,1SU",
       day(2024, 3, 3),
       2024,
       {day(2024, 3, 3), day(2024, 3, 31)}},
  };
  for (const auto& c : cases) {
    const auto rule = ZoneRule::parse(c.rule);
    ASSERT_TRUE(rule) << c.rule;
    EXPECT_EQ(rule->dates_in_year(c.start, c.year), c.expected) << c.rule << " " << c.year;
    EXPECT_EQ(rule->with_distinct_lists().dates_in_year(c.start, c.year), c.expected) << c.rule;
  }
  EXPECT_THAT(ZoneRule::parse("FREQ=YEARLY")->dates_in_year(day(2000, 1, 1), 10000), IsEmpty());
}

TEST(RuleValues, OffsetsAndDates) {
  EXPECT_EQ(parse_utc_offset("+0530"), 19'800);
  EXPECT_EQ(parse_utc_offset(" -0800 "), -28'800);
  EXPECT_EQ(parse_utc_offset("+013045"), 5445);
  EXPECT_EQ(parse_utc_offset("+01001"), 3600);  // a lone sixth character is ignored
  // Lengths are characters: a sixth character of two bytes is still a lone sixth one.
  EXPECT_EQ(parse_utc_offset("+0100\u00e9"), 3600);
  EXPECT_EQ(parse_utc_offset("+0100\u3000"), 3600);  // trimmed as white space
  EXPECT_EQ(parse_utc_offset("+053099"), 19'899);    // seconds may read 00..99
  for (const char* bad : {"0530", "+05", "+2400", "+0560", "+05x0", "", "+0530\u00e91"}) {
    EXPECT_FALSE(parse_utc_offset(bad)) << bad;
  }
  EXPECT_THAT(parse_rule_date("20240331T023000Z"),
              Optional(std::pair{at(2024, 3, 31, 2, 30), true}));
  EXPECT_THAT(parse_rule_date("20240331t235960"),
              Optional(std::pair{at(2024, 3, 31, 23, 59, 59), false}));
  EXPECT_THAT(parse_rule_date("20240229"), Optional(std::pair{at(2024, 2, 29), false}));
  for (const char* bad : {"20230229", "2024033T000000", "20240331T0230", "20240331T243000"}) {
    EXPECT_FALSE(parse_rule_date(bad)) << bad;
  }
}

Observance european(std::string_view rule, int month) {
  Observance obs;
  obs.start = month == 10 ? at(1970, 10, 25, 3) : at(1970, 3, 29, 2);
  obs.offset_from = month == 10 ? 7200 : 3600;
  obs.offset_to = month == 10 ? 3600 : 7200;
  obs.rule = ZoneRule::parse(rule);
  return obs;
}

TEST(LatestOnset, YearlyRuleWithUntilAndCount) {
  auto obs = european("FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU", 10);
  EXPECT_THAT(obs.latest_onset(at(2024, 7, 1)), Optional(at(2023, 10, 29, 3)));
  EXPECT_THAT(obs.latest_onset(at(1970, 10, 25, 3)), Optional(at(1970, 10, 25, 3)));
  EXPECT_FALSE(obs.latest_onset(at(1970, 10, 25, 2, 59)));

  // 03:00 local at +02:00 before the onset is exactly 01:00 UTC: still included.
  obs.rule = ZoneRule::parse("FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU;UNTIL=20071028T010000Z");
  EXPECT_THAT(obs.latest_onset(at(2024, 7, 1)), Optional(at(2007, 10, 28, 3)));
  obs.rule = ZoneRule::parse("FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU;UNTIL=20071028T005959Z");
  EXPECT_THAT(obs.latest_onset(at(2024, 7, 1)), Optional(at(2006, 10, 29, 3)));
  obs.rule = ZoneRule::parse("FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU;UNTIL=20071028");
  EXPECT_THAT(obs.latest_onset(at(2024, 7, 1)), Optional(at(2007, 10, 28, 3)));

  // Count 3: the start year and the two after it; an excluded onset still counts.
  obs.rule = ZoneRule::parse("FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU;COUNT=3");
  EXPECT_THAT(obs.latest_onset(at(2024, 7, 1)), Optional(at(1972, 10, 29, 3)));
  obs.excluded_onsets = {at(1972, 10, 29, 3)};
  EXPECT_THAT(obs.latest_onset(at(2024, 7, 1)), Optional(at(1971, 10, 31, 3)));
  // A start that is no rule date is still occurrence 1: count 2 leaves one rule onset.
  obs.excluded_onsets = {};
  obs.start = at(1970, 10, 20, 3);
  obs.rule = ZoneRule::parse("FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU;COUNT=2");
  EXPECT_THAT(obs.latest_onset(at(2024, 7, 1)), Optional(at(1970, 10, 25, 3)));
}

// A rule whose lists repeat one item tens of thousands of times (a few hundred kilobytes,
// well inside a calendar) fires exactly as the plain rule, and a search that finds no onset
// over its five hundred years must not expand the repeats for every year.
TEST(LatestOnset, RepeatedListItemsChangeNothing) {
  std::string by_day = "FREQ=YEARLY;BYMONTH=10;UNTIL=16990101;BYDAY=-1SU";
  std::string set_pos = "FREQ=DAILY;UNTIL=16990101;BYSETPOS=1";
  for (int i = 0; i < 50'000; ++i) {
    by_day += ",-1SU";
    set_pos += ",1";
  }
  for (const std::string& text : {by_day, set_pos}) {
    Observance obs;
    obs.start = at(1700, 1, 1);
    obs.rule = ZoneRule::parse(text);
    ASSERT_TRUE(obs.rule);
    EXPECT_THAT(obs.latest_onset(at(2024, 7, 1)), Optional(at(1700, 1, 1)));
  }
  Observance plain = european("FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU", 10);
  Observance repeated = plain;
  repeated.rule = ZoneRule::parse("FREQ=YEARLY;BYMONTH=10,10;BYDAY=-1SU,-1SU;BYSETPOS=1,1");
  EXPECT_EQ(repeated.latest_onset(at(2024, 7, 1)), plain.latest_onset(at(2024, 7, 1)));
}

TEST(LatestOnset, ExtraOnsetsAndExclusions) {
  Observance obs;
  obs.start = at(2000, 1, 1);
  obs.extra_onsets = {at(2010, 5, 1, 2), at(2020, 5, 1, 2)};
  obs.excluded_onsets = {at(2020, 5, 1, 2)};
  EXPECT_THAT(obs.latest_onset(at(2024, 1, 1)), Optional(at(2010, 5, 1, 2)));
  obs.excluded_onsets = {at(2000, 1, 1)};
  EXPECT_FALSE(obs.latest_onset(at(2005, 1, 1)));
}

}  // namespace
}  // namespace orvel::mail::tzrule
