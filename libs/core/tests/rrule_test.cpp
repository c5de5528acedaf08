// Reading, expanding and writing recurrence rules: the lenient reader, the strict
// expander's refusals and bounds, clock changes in a named zone, and the writers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixture.h"
#include "orvel/core/rrule.h"
#include "orvel/testing/expected.h"

namespace orvel::core::rrule {
void PrintTo(RuleError e, std::ostream* os) { *os << message(e); }
}  // namespace orvel::core::rrule

namespace {

using namespace orvel::core::rrule;
// Beside the search parser of the files it may share a batch with.
using orvel::contract::types::sync::RecurrenceDay;
using orvel::contract::types::sync::RecurrenceFreq;
using orvel::contract::types::sync::RecurrenceWeekday;
using orvel::core::rrule::parse;
using orvel::core::time::kMaxMoment;
using orvel::core::time::testing::utc_ms;
using orvel::testing::ErrorIs;
using orvel::testing::IsOkAndHolds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Lines = std::vector<std::string>;
using W = RecurrenceWeekday;

constexpr std::int64_t kDay = 86400000;

TEST(RruleParse, ReadsTheRecord) {
  const auto weekly = parse(Lines{"RRULE:FREQ=WEEKLY;BYDAY=MO"});
  ASSERT_TRUE(weekly.has_value());
  EXPECT_EQ(weekly->freq, RecurrenceFreq::kWeekly);
  EXPECT_EQ(weekly->interval, 1U);
  EXPECT_THAT(weekly->by_day, ElementsAre(RecurrenceDay{W::kMo, std::nullopt}));
  EXPECT_EQ(weekly->until, std::nullopt);
  EXPECT_EQ(weekly->count, std::nullopt);
  EXPECT_FALSE(weekly->unsupported);
  EXPECT_EQ(weekly->rule, "RRULE:FREQ=WEEKLY;BYDAY=MO");

  const auto lower = parse(Lines{"EXDATE:20240101",
                                 "rrule:freq=monthly;interval=+2;"
                                 "byday=+2th, -1fr,,;count=5;wkst=su"});
  ASSERT_TRUE(lower.has_value());
  EXPECT_EQ(lower->freq, RecurrenceFreq::kMonthly);
  EXPECT_EQ(lower->interval, 2U);
  EXPECT_THAT(lower->by_day, ElementsAre(RecurrenceDay{W::kTh, 2}, RecurrenceDay{W::kFr, -1}));
  EXPECT_EQ(lower->count, 5U);
  EXPECT_FALSE(lower->unsupported);

  const auto yearly = parse(Lines{"RRULE:FREQ=YEARLY;BYMONTH=3;BYMONTHDAY=15;UNTIL=20301231"});
  ASSERT_TRUE(yearly.has_value());
  EXPECT_THAT(yearly->by_month_day, ElementsAre(15));
  EXPECT_EQ(yearly->until, Ts{utc_ms(2030, 12, 31)});
  EXPECT_FALSE(yearly->unsupported);

  EXPECT_EQ(parse(Lines{"EXDATE:20240101"}), std::nullopt);
  EXPECT_EQ(parse(Lines{}), std::nullopt);
}

TEST(RruleParse, MarksWhatTheRecordCannotShow) {
  struct Case {
    Lines lines;
    bool unsupported;
  };
  const Case cases[] = {
      {{"RRULE:FREQ=YEARLY;BYMONTH=3,4"}, true},
      {{"RRULE:FREQ=MONTHLY;BYSETPOS=-1;BYDAY=MO"}, true},
      {{"RRULE:FREQ=SECONDLY"}, true},
      {{"RRULE:FREQ=DAILY;COUNT=0"}, true},
      {{"RRULE:FREQ=DAILY;COUNT=4294967296"}, true},
      {{"RRULE:FREQ=DAILY;COUNT=4294967295"}, false},
      {{"RRULE:FREQ=DAILY;INTERVAL=x"}, true},
      {{"RRULE:FREQ=DAILY;UNTIL=2024-01-01"}, true},
      {{"RRULE:FREQ=DAILY;UNTIL=20240101T000000ZZ"}, false},
      {{"RRULE:FREQ=DAILY;COUNT=2;UNTIL=20240101"}, true},
      {{"RRULE:FREQ=WEEKLY;BYDAY=XX"}, true},
      {{"RRULE:FREQ=WEEKLY;BYDAY=0MO"}, true},
      {{"RRULE:FREQ=WEEKLY;BYDAY=M\u00d6"}, true},
      {{"RRULE:FREQ=MONTHLY;BYMONTHDAY=32"}, true},
      {{"RRULE:FREQ=MONTHLY;BYMONTHDAY=-31"}, false},
      {{"RRULE:FREQ=DAILY", "RRULE:FREQ=WEEKLY"}, true},
      {{"RRULE:FREQ=DAILY", "RDATE;VALUE=DATE:20240101"}, true},
      {{"RRULE:FREQ=DAILY", "RDATEX:20240101"}, false},
      {{"RRULE:FREQ=DAILY;=x"}, true},
      {{"RRULE:"}, true},
      // A part named again reads again: the later value stands, lists grow.
      {{"RRULE:FREQ=DAILY;FREQ=WEEKLY"}, false},
      {{"RRULE:FREQ=WEEKLY;BYDAY=MO;byday=TU"}, false},
      {{"RRULE:FREQ=DAILY;INTERVAL=2;INTERVAL=2"}, false},
      // The FREQ value is upper-cased in Unicode (dotless i upper-cases to I).
      {{"RRULE:FREQ=da\u0131ly"}, false},
  };
  for (const Case& c : cases) {
    const auto r = parse(c.lines);
    ASSERT_TRUE(r.has_value()) << c.lines[0];
    EXPECT_EQ(r->unsupported, c.unsupported) << c.lines[0];
  }
  const auto again = parse(Lines{"RRULE:FREQ=DAILY;BYDAY=MO;FREQ=WEEKLY;byday=2TU"});
  EXPECT_EQ(again->freq, RecurrenceFreq::kWeekly);
  EXPECT_THAT(again->by_day,
              ElementsAre(RecurrenceDay{W::kMo, std::nullopt}, RecurrenceDay{W::kTu, 2}));
  EXPECT_TRUE(parse(Lines{"RRULE:FREQ=WEEKLY;FREQ=HOURLY"})->unsupported)
      << "a later FREQ that does not read leaves the frequency unset";
  // A bad COUNT or UNTIL after a good one keeps the good one.
  const auto twice = parse(Lines{"RRULE:FREQ=DAILY;COUNT=3;COUNT=x;UNTIL=20240101;UNTIL=y"});
  EXPECT_EQ(twice->count, 3U);
  EXPECT_EQ(twice->until, Ts{utc_ms(2024, 1, 1)});
  EXPECT_TRUE(twice->unsupported);
  // Kept parts survive beside unsupported ones; a bad FREQ reads daily.
  const auto r = parse(Lines{"RRULE:FREQ=FORTNIGHTLY;BYSETPOS=1;INTERVAL=3;BYDAY=MO,ZZ"});
  EXPECT_EQ(r->freq, RecurrenceFreq::kDaily);
  EXPECT_EQ(r->interval, 3U);
  EXPECT_THAT(r->by_day, ElementsAre(RecurrenceDay{W::kMo, std::nullopt}));
}

SeriesAnchor utc_series(std::int64_t start, std::int64_t duration = 3600000) {
  return SeriesAnchor{std::nullopt, Ts{start}, duration, false};
}

std::vector<Ts> moments(std::initializer_list<std::int64_t> values) {
  std::vector<Ts> out;
  for (auto v : values) out.emplace_back(v);
  return out;
}

TEST(RruleExpand, Refusals) {
  const SeriesAnchor anchor = utc_series(utc_ms(2024, 1, 1, 9));
  const Lines refused[] = {
      {},
      {"EXDATE:20240102"},
      {"RRULE:FREQ=DAILY", "RRULE:FREQ=WEEKLY"},
      {"RRULE:FREQ=DAILY", "RDATEX"},
      {"RRULE:FREQ=DAILY;BYSETPOS=1"},
      {"RRULE:FREQ=DAILY;COUNT=0"},
      {"RRULE:FREQ=DAILY;INTERVAL=0"},
      {"RRULE:FREQ=DAILY;INTERVAL=-1"},
      {"RRULE:FREQ=FORTNIGHTLY"},
      {"RRULE:INTERVAL=2"},
      {"RRULE:FREQ=WEEKLY;BYDAY=1MO"},
      {"RRULE:FREQ=YEARLY;BYDAY=1MO"},
      {"RRULE:FREQ=MONTHLY;BYDAY=54MO"},
      {"RRULE:FREQ=MONTHLY;BYDAY=M"},
      {"RRULE:FREQ=MONTHLY;BYMONTHDAY=0"},
      {"RRULE:FREQ=YEARLY;BYMONTH=13"},
      {"RRULE:FREQ=DAILY;WKST=XX"},
      {"RRULE:FREQ=DAILY;COUNT=3;UNTIL=20250101"},
      {"RRULE:FREQ=DAILY;UNTIL=2025"},
  };
  for (const Lines& lines : refused) {
    EXPECT_EQ(expand(lines, anchor, Ts{0}, Ts{utc_ms(2030, 1, 1)}), std::nullopt)
        << (lines.empty() ? "(none)" : lines[0]);
  }
  EXPECT_EQ(expand(Lines{"RRULE:FREQ=DAILY"}, utc_series(kMaxMoment + 1), Ts{0}, Ts{1}),
            std::nullopt);
  EXPECT_EQ(expand(Lines{"RRULE:FREQ=DAILY"}, anchor, Ts{INT64_MIN}, Ts{1}), std::nullopt);
  // A part named again reads again: the later FREQ stands, a second BYDAY adds its days.
  EXPECT_THAT(expand(Lines{"RRULE:FREQ=DAILY;FREQ=WEEKLY;BYDAY=MO;byday=TU;COUNT=3;COUNT=3"},
                     anchor, Ts{0}, Ts{utc_ms(2030, 1, 1)}),
              ::testing::Optional(
                  moments({utc_ms(2024, 1, 1, 9), utc_ms(2024, 1, 2, 9), utc_ms(2024, 1, 8, 9)})));
  // Lower case reads like upper case; the ordinal's leading "+" signs go.
  EXPECT_THAT(expand(Lines{"rrule:freq=monthly;byday=++1mo;count=2"}, anchor, Ts{0},
                     Ts{utc_ms(2030, 1, 1)}),
              ::testing::Optional(moments({utc_ms(2024, 1, 1, 9), utc_ms(2024, 2, 5, 9)})));
  // FREQ and WKST values are upper-cased in Unicode: dotless i gives I, long s gives S.
  EXPECT_THAT(expand(Lines{"RRULE:FREQ=da\u0131ly;WKST=\u017fu;COUNT=2"}, anchor, Ts{0},
                     Ts{utc_ms(2030, 1, 1)}),
              ::testing::Optional(moments({utc_ms(2024, 1, 1, 9), utc_ms(2024, 1, 2, 9)})));
}

TEST(RruleExpand, StartsWindowsAndExclusions) {
  const std::int64_t start = utc_ms(2024, 1, 1, 9);  // a Monday
  const SeriesAnchor anchor = utc_series(start);
  const Ts far{utc_ms(2030, 1, 1)};
  // The excluded start still counts towards COUNT.
  EXPECT_THAT(
      expand(Lines{"RRULE:FREQ=WEEKLY;COUNT=3", "EXDATE:20240101T090000Z"}, anchor, Ts{0}, far),
      ::testing::Optional(moments({start + 7 * kDay, start + 14 * kDay})));
  // A date value excludes the whole day; a TZID value is read in its zone.
  EXPECT_THAT(expand(Lines{"RRULE:FREQ=DAILY;COUNT=4", "EXDATE;VALUE=DATE:20240102,,junk",
                           "EXDATE;TZID=Europe/Berlin:20240103T100000"},
                     anchor, Ts{0}, far),
              ::testing::Optional(moments({start, start + 3 * kDay})));
  // The start is an occurrence even when the rule would not produce it.
  EXPECT_THAT(expand(Lines{"RRULE:FREQ=WEEKLY;BYDAY=WE;COUNT=2"}, anchor, Ts{0}, far),
              ::testing::Optional(moments({start, start + 2 * kDay})));
  // Windows: `to` not after the start gives an empty list; an occurrence touching `from`
  // through its duration is in.
  EXPECT_THAT(expand(Lines{"RRULE:FREQ=DAILY"}, anchor, Ts{0}, Ts{start}),
              ::testing::Optional(IsEmpty()));
  EXPECT_THAT(
      expand(Lines{"RRULE:FREQ=DAILY"}, anchor, Ts{start + kDay + 3599999}, Ts{start + 2 * kDay}),
      ::testing::Optional(moments({start + kDay})));
  EXPECT_THAT(
      expand(Lines{"RRULE:FREQ=DAILY"}, utc_series(start, 0), Ts{start + 1}, Ts{start + kDay + 1}),
      ::testing::Optional(moments({start + kDay})));
  // An UNTIL before the start ends the series before it begins.
  EXPECT_THAT(expand(Lines{"RRULE:FREQ=DAILY;UNTIL=20231231T000000Z"}, anchor, Ts{0}, far),
              ::testing::Optional(IsEmpty()));
  // An occurrence exactly at UNTIL belongs to the series.
  EXPECT_THAT(expand(Lines{"RRULE:FREQ=DAILY;UNTIL=20240102T090000Z"}, anchor, Ts{0}, far),
              ::testing::Optional(moments({start, start + kDay})));
}

TEST(RruleExpand, ExclusionValuesReadInTheirLinesZone) {
  // 10:00 in Berlin (09:00 UTC) each day; every line below names 2 January or not.
  const SeriesAnchor berlin{"Europe/Berlin", Ts{utc_ms(2024, 1, 1, 9)}, 3600000, false};
  const Ts far{utc_ms(2030, 1, 1)};
  struct Case {
    const char* exdate;
    bool excludes_second;
  };
  const Case cases[] = {
      {"EXDATE;TZID=America/New_York:20240102T040000", true},
      {"EXDATE;TZID=America/New_York:20240102T100000", false},
      // Only "TZID=" in that case names a zone; otherwise the series zone applies.
      {"EXDATE;tzid=America/New_York:20240102T100000", true},
      {"EXDATE;TZID=Mars/Olympus:20240102T100000", true},
      {"EXDATE;VALUE=DATE-TIME;TZID=America/New_York:20240102T040000", true},
      {"EXDATE;TZID=America/New_York:20240102T090000Z", true},
      {"EXDATE:20240102T100000", true},
      {"exdate:20240102", true},
      {"EXDATE;TZID=America/New_York", false},
  };
  for (const Case& c : cases) {
    const auto got = expand(Lines{"RRULE:FREQ=DAILY;COUNT=3", c.exdate}, berlin, Ts{0}, far);
    const std::int64_t first = utc_ms(2024, 1, 1, 9);
    EXPECT_THAT(got, ::testing::Optional(c.excludes_second
                                             ? moments({first, first + 2 * kDay})
                                             : moments({first, first + kDay, first + 2 * kDay})))
        << c.exdate;
  }
}

TEST(RruleExpand, MonthEndsLeapDaysAndAllDay) {
  const Ts far{utc_ms(2030, 1, 1)};
  EXPECT_THAT(
      expand(Lines{"RRULE:FREQ=MONTHLY;COUNT=4"}, utc_series(utc_ms(2024, 1, 31, 8)), Ts{0}, far),
      ::testing::Optional(moments({utc_ms(2024, 1, 31, 8), utc_ms(2024, 3, 31, 8),
                                   utc_ms(2024, 5, 31, 8), utc_ms(2024, 7, 31, 8)})));
  EXPECT_THAT(expand(Lines{"RRULE:FREQ=YEARLY;COUNT=3"}, utc_series(utc_ms(2024, 2, 29, 8)), Ts{0},
                     Ts{utc_ms(2040, 1, 1)}),
              ::testing::Optional(moments(
                  {utc_ms(2024, 2, 29, 8), utc_ms(2028, 2, 29, 8), utc_ms(2032, 2, 29, 8)})));
  EXPECT_THAT(expand(Lines{"RRULE:FREQ=MONTHLY;BYDAY=-1FR;COUNT=3"},
                     utc_series(utc_ms(2024, 1, 26, 8)), Ts{0}, far),
              ::testing::Optional(moments(
                  {utc_ms(2024, 1, 26, 8), utc_ms(2024, 2, 23, 8), utc_ms(2024, 3, 29, 8)})));
  // A yearly step that jumps past the last supported year ends the series there, timed or
  // all-day, rather than losing the occurrences already found.
  const Ts end_of_range{kMaxMoment};
  EXPECT_THAT(expand(Lines{"RRULE:FREQ=YEARLY;INTERVAL=3"}, utc_series(utc_ms(2020, 1, 1, 9)),
                     Ts{utc_ms(9990, 1, 1)}, end_of_range),
              ::testing::Optional(
                  moments({utc_ms(9991, 1, 1, 9), utc_ms(9994, 1, 1, 9), utc_ms(9997, 1, 1, 9)})));
  EXPECT_THAT(expand(Lines{"RRULE:FREQ=YEARLY;INTERVAL=8000"}, utc_series(utc_ms(2020, 1, 1, 9)),
                     Ts{0}, end_of_range),
              ::testing::Optional(moments({utc_ms(2020, 1, 1, 9)})));
  // All-day: UTC midnights, and an UNTIL date includes its own day.
  const SeriesAnchor all_day{"Pacific/Auckland", Ts{utc_ms(2024, 1, 29)}, kDay, true};
  EXPECT_THAT(expand(Lines{"RRULE:FREQ=DAILY;UNTIL=20240131"}, all_day, Ts{0}, far),
              ::testing::Optional(
                  moments({utc_ms(2024, 1, 29), utc_ms(2024, 1, 30), utc_ms(2024, 1, 31)})));
  // A window that reaches past the supported range meets an occurrence with no moment
  // (31 December 9999 begins after the last one): no answer, timed or all-day.
  const Ts beyond{INT64_MAX};
  EXPECT_EQ(expand(Lines{"RRULE:FREQ=DAILY"}, utc_series(utc_ms(9999, 12, 29, 9)), Ts{0}, beyond),
            std::nullopt);
  EXPECT_EQ(expand(Lines{"RRULE:FREQ=DAILY"},
                   SeriesAnchor{std::nullopt, Ts{utc_ms(9999, 12, 29)}, kDay, true}, Ts{0}, beyond),
            std::nullopt);
}

TEST(RruleExpand, ClockChangesInANamedZone) {
  const auto berlin = [](std::int64_t start) {
    return SeriesAnchor{"Europe/Berlin", Ts{start}, 1800000, false};
  };
  // 02:30 every day: skipped on 31 March (moved forward by the hour to 03:30 CEST), twice
  // on 27 October (the earlier, CEST, moment).
  EXPECT_THAT(expand(Lines{"RRULE:FREQ=DAILY;COUNT=3"}, berlin(utc_ms(2024, 3, 30, 1, 30)), Ts{0},
                     Ts{utc_ms(2025, 1, 1)}),
              ::testing::Optional(moments({utc_ms(2024, 3, 30, 1, 30), utc_ms(2024, 3, 31, 1, 30),
                                           utc_ms(2024, 4, 1, 0, 30)})));
  EXPECT_THAT(expand(Lines{"RRULE:FREQ=DAILY;COUNT=3"}, berlin(utc_ms(2024, 10, 26, 0, 30)), Ts{0},
                     Ts{utc_ms(2025, 1, 1)}),
              ::testing::Optional(moments({utc_ms(2024, 10, 26, 0, 30), utc_ms(2024, 10, 27, 0, 30),
                                           utc_ms(2024, 10, 28, 1, 30)})));
  // An unknown zone name falls back to UTC.
  const SeriesAnchor unknown{"Mars/Olympus", Ts{utc_ms(2024, 3, 30, 1, 30)}, 1, false};
  EXPECT_THAT(
      expand(Lines{"RRULE:FREQ=DAILY;COUNT=2"}, unknown, Ts{0}, Ts{utc_ms(2025, 1, 1)}),
      ::testing::Optional(moments({utc_ms(2024, 3, 30, 1, 30), utc_ms(2024, 3, 31, 1, 30)})));
}

TEST(RruleExpand, BoundedAndSkippingAhead) {
  const std::int64_t start = utc_ms(2000, 1, 1, 9);
  // At most 1000 occurrences.
  const auto daily =
      expand(Lines{"RRULE:FREQ=DAILY"}, utc_series(start), Ts{0}, Ts{utc_ms(2010, 1, 1)});
  ASSERT_TRUE(daily.has_value());
  EXPECT_EQ(daily->size(), 1000U);
  // A window decades later gives what a walk from the start gives.
  const Lines weekly = {"RRULE:FREQ=WEEKLY;BYDAY=MO,TH"};
  const Ts from{utc_ms(2060, 3, 1)};
  const Ts to{utc_ms(2060, 4, 1)};
  const auto skipped = expand(weekly, utc_series(start), from, to);
  ASSERT_TRUE(skipped.has_value());
  EXPECT_EQ(skipped->size(), 9U);  // March 2060: Mondays 1..29 and Thursdays 4..25
  EXPECT_EQ(skipped->front(), Ts{utc_ms(2060, 3, 1, 9)});
  const auto walked = expand(Lines{"RRULE:FREQ=WEEKLY;BYDAY=MO,TH;UNTIL=20600401T000000Z"},
                             utc_series(start), from, to);
  EXPECT_EQ(skipped, walked);
  // With COUNT every occurrence is walked from the start; a window years later gives the
  // same moments as the full walk, across clock changes.
  const Lines counted = {"RRULE:FREQ=WEEKLY;BYDAY=SU,MO;COUNT=500",
                         "EXDATE;TZID=Europe/Berlin:20240401T023000"};
  const SeriesAnchor berlin{"Europe/Berlin", Ts{utc_ms(2020, 1, 5, 1, 30)}, 3600000, false};
  const Ts window_from{utc_ms(2024, 3, 20)};
  const Ts window_to{utc_ms(2024, 4, 10)};
  const auto full = expand(counted, berlin, berlin.starts_at, window_to);
  const auto window = expand(counted, berlin, window_from, window_to);
  ASSERT_TRUE(full.has_value() && window.has_value());
  std::vector<Ts> expected;
  for (Ts t : *full) {
    if (t.value() + 3600000 > window_from.value()) expected.push_back(t);
  }
  EXPECT_EQ(*window, expected);
  EXPECT_THAT(*window, ElementsAre(Ts{utc_ms(2024, 3, 24, 1, 30)}, Ts{utc_ms(2024, 3, 25, 1, 30)},
                                   Ts{utc_ms(2024, 3, 31, 1, 30)}, Ts{utc_ms(2024, 4, 7, 0, 30)},
                                   Ts{utc_ms(2024, 4, 8, 0, 30)}));
  // Hostile rules stay bounded: a huge COUNT with a far window, the smallest interval to
  // year 9999, an interval that overflows every product.
  const Lines hostile[] = {
      {"RRULE:FREQ=DAILY;COUNT=4294967295"},
      {"RRULE:FREQ=YEARLY;BYMONTH=1,2,3,4,5,6,7,8,9,10,11,12;BYDAY=MO,TU,WE,TH,FR,SA,SU;"
       "COUNT=4294967295"},
      {"RRULE:FREQ=MONTHLY;INTERVAL=9223372036854775807"},
      {"RRULE:FREQ=WEEKLY;INTERVAL=9223372036854775807;BYDAY=MO,TU"},
      {"RRULE:FREQ=DAILY;UNTIL=99991231T235959Z"},
  };
  for (const Lines& lines : hostile) {
    const auto got = expand(lines, utc_series(start), Ts{utc_ms(9000, 1, 1)}, Ts{kMaxMoment});
    ASSERT_TRUE(got.has_value()) << lines[0];
    EXPECT_LE(got->size(), 1000U);
  }
  // Long lists are looked up, not rescanned per candidate: a BYDAY of one weekday given a
  // hundred thousand times, and as many excluded dates, with a COUNT that walks from the start.
  std::string days = "RRULE:FREQ=DAILY;COUNT=4294967295;BYDAY=MO";
  std::string excluded = "EXDATE;VALUE=DATE:19700105";
  for (int i = 0; i < 100000; ++i) {
    days += ",MO";
    excluded += ",19700105";
  }
  const auto mondays =
      expand(Lines{days, excluded}, utc_series(start), Ts{utc_ms(9000, 1, 1)}, Ts{kMaxMoment});
  ASSERT_TRUE(mondays.has_value());
  EXPECT_LE(mondays->size(), 1000U);
  // A line of very many distinct parts is read in one pass, by both readers.
  std::string many = "RRULE:FREQ=DAILY";
  for (int i = 0; i < 1000000; ++i) many += ";X" + std::to_string(i) + "=1";
  EXPECT_EQ(expand(Lines{many}, utc_series(start), Ts{start}, Ts{kMaxMoment}), std::nullopt);
  const auto read = parse(Lines{many});
  ASSERT_TRUE(read.has_value());
  EXPECT_TRUE(read->unsupported);
}

TEST(RruleWrite, ToLines) {
  Recurrence r;
  r.freq = RecurrenceFreq::kWeekly;
  EXPECT_THAT(to_lines(r, false), IsOkAndHolds(ElementsAre("RRULE:FREQ=WEEKLY")));
  r.by_day = {{W::kTh, 2}};
  EXPECT_THAT(to_lines(r, false), ErrorIs(RuleError::kWeekdayPosition));

  Recurrence m;
  m.freq = RecurrenceFreq::kMonthly;
  m.interval = 2;
  m.by_day = {{W::kMo, -5}, {W::kFr, std::nullopt}};
  m.by_month_day = {1, -1};
  m.count = 10;
  EXPECT_THAT(to_lines(m, false),
              IsOkAndHolds(ElementsAre("RRULE:FREQ=MONTHLY;INTERVAL=2;BYDAY=-5MO,FR;"
                                       "BYMONTHDAY=1,-1;COUNT=10")));
  m.by_day = {{W::kMo, 6}};
  EXPECT_THAT(to_lines(m, false), ErrorIs(RuleError::kWeekdayPosition));

  struct Case {
    void (*change)(Recurrence&);
    RuleError error;
  };
  const Case errors[] = {
      {[](Recurrence& x) { x.interval = 1000; }, RuleError::kIntervalRange},
      {[](Recurrence& x) { x.interval = 0; }, RuleError::kIntervalRange},
      {[](Recurrence& x) { x.count = 1001; }, RuleError::kCountRange},
      {[](Recurrence& x) { x.count = 0; }, RuleError::kCountRange},
      {[](Recurrence& x) { x.count = 2, x.until = Ts{0}; }, RuleError::kCountAndUntil},
      {[](Recurrence& x) {
         x.by_day = {{W::kMo, 0}}, x.freq = RecurrenceFreq::kYearly;
       },
       RuleError::kWeekdayPosition},
      {[](Recurrence& x) { x.by_month_day = {5}; }, RuleError::kMonthDay},
      {[](Recurrence& x) { x.freq = RecurrenceFreq::kMonthly, x.by_month_day = {32}; },
       RuleError::kMonthDay},
      {[](Recurrence& x) { x.until = Ts{kMaxMoment + 1}; }, RuleError::kUntilRange},
      {[](Recurrence& x) { x.interval = 1000, x.count = 0; }, RuleError::kIntervalRange},
  };
  for (const Case& c : errors) {
    Recurrence x;
    x.freq = RecurrenceFreq::kDaily;
    c.change(x);
    EXPECT_THAT(to_lines(x, false), ErrorIs(c.error));
  }

  Recurrence until;
  until.freq = RecurrenceFreq::kDaily;
  until.until = Ts{utc_ms(2024, 5, 6, 7, 8, 9, 500)};
  EXPECT_THAT(to_lines(until, false),
              IsOkAndHolds(ElementsAre("RRULE:FREQ=DAILY;UNTIL=20240506T070809Z")));
  EXPECT_THAT(to_lines(until, true), IsOkAndHolds(ElementsAre("RRULE:FREQ=DAILY;UNTIL=20240506")));

  // A yearly record with a weekday position is written without BYMONTH: expand declines it.
  Recurrence yearly;
  yearly.freq = RecurrenceFreq::kYearly;
  yearly.by_day = {{W::kMo, 1}};
  const auto lines = to_lines(yearly, false);
  ASSERT_TRUE(lines.has_value());
  EXPECT_EQ(expand(*lines, utc_series(0), Ts{0}, Ts{kDay * 400}), std::nullopt);
}

// The calendar actions show these texts as they are; the ranges are written with an en dash.
TEST(RruleWrite, RefusalMessages) {
  const std::pair<RuleError, std::string_view> texts[] = {
      {RuleError::kIntervalRange, "the repeat interval must be between 1 and 999"},
      {RuleError::kCountRange, "the number of occurrences must be between 1 and 1000"},
      {RuleError::kCountAndUntil, "a repeat ends on a date or after a number of times, not both"},
      {RuleError::kWeekdayPosition,
       "a weekday position must be 1\xE2\x80\x93"
       "5 or -1 (last), and only for monthly or yearly "
       "repeats"},
      {RuleError::kMonthDay,
       "a day of the month must be 1\xE2\x80\x93"
       "31 or -1 (last), and only for monthly repeats"},
      {RuleError::kUntilRange, "the repeat end is out of range"},
  };
  for (const auto& [error, text] : texts) EXPECT_EQ(message(error), text);
}

TEST(RruleWrite, EndBeforeAndUntilValues) {
  EXPECT_EQ(until_value(Ts{0}, false), "19700101T000000Z");
  EXPECT_EQ(until_value(Ts{0}, true), "19700101");
  EXPECT_EQ(until_value(Ts{kMaxMoment + 1}, false), std::nullopt);
  EXPECT_EQ(until_value(Ts{kMaxMoment}, false), "99991230T220000Z");
  // The milliseconds are dropped toward the past: a moment before the epoch keeps its second.
  EXPECT_EQ(until_value(Ts{-1}, false), "19691231T235959Z");
  EXPECT_EQ(until_value(Ts{-1}, true), "19691231");

  const Lines lines = {"EXDATE:20240105T090000Z", "rrule:FREQ=DAILY; count=10;INTERVAL=2;;UNTIL=x",
                       "RRULE:FREQ=WEEKLY", "EXDATE:20240107T090000Z"};
  EXPECT_THAT(end_before(lines, Ts{utc_ms(2024, 1, 9, 9)}, false),
              ::testing::Optional(ElementsAre("EXDATE:20240105T090000Z",
                                              "RRULE:FREQ=DAILY;INTERVAL=2;UNTIL=20240109T085959Z",
                                              "RRULE:FREQ=WEEKLY", "EXDATE:20240107T090000Z")));
  EXPECT_THAT(end_before(Lines{"RRULE:FREQ=DAILY;COUNT=10"}, Ts{utc_ms(2024, 1, 9)}, true),
              ::testing::Optional(ElementsAre("RRULE:FREQ=DAILY;UNTIL=20240108")));
  EXPECT_EQ(end_before(Lines{"EXDATE:20240101"}, Ts{0}, false), std::nullopt);
  EXPECT_EQ(end_before(Lines{"RRULE:FREQ=DAILY"}, Ts{INT64_MIN}, false), std::nullopt);
}

}  // namespace
