// The recurrence examples of RFC 5545 (section 3.8.5.3) that the expander supports, with
// the occurrences written out from the RFC's text. The series start at 09:00 in
// America/New_York; the expected moments come from the US clock rules of those years (first
// Sunday of April to last Sunday of October), independently of the code under test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>

#include "fixture.h"
#include "orvel/core/rrule.h"

namespace {

using namespace orvel::core::rrule;
using orvel::core::time::testing::utc_ms;
using ::testing::ElementsAreArray;

// The zone for the series anchors; the expected moments do not use it, because at_nine works out
// the offset by itself.
constexpr const char* kNewYork = "America/New_York";

// Daylight time in the US from 1987 to 2006: 02:00 on the first Sunday of April to 02:00 on
// the last Sunday of October. Only 09:00 is asked for, so the switch hour does not matter.
bool us_daylight(int y, unsigned m, unsigned d) {
  using namespace std::chrono;
  // The type is written std::chrono::day because the variable being declared is also called day
  // and already hides the type inside its own initializer.
  const sys_days day{year{y} / month{m} / std::chrono::day{d}};
  // Sunday[1] is the first Sunday of the month, 6 April in 1997. Converting to sys_days turns it
  // into a plain day that can be compared.
  const sys_days april{year{y} / April / Sunday[1]};
  const sys_days october{year{y} / October / Sunday[last]};
  // The range includes the April day and leaves out the October one, since by 09:00 the 02:00
  // switch has already happened on both. In 1997 the 25th of October is still daylight time and
  // the 26th is not.
  return day >= april && day < october;
}

// 09:00 New York time of each "YYYYMMDD" in the text, as epoch milliseconds.
std::vector<Ts> at_nine(const std::string& dates) {
  // Also used for a single start date, where callers take element 0, so such a text must hold at
  // least one date.
  std::vector<Ts> out;
  std::istringstream in(dates);
  std::string token;
  // Extraction skips runs of white space, so the trailing space of a generated list adds no empty
  // token.
  while (in >> token) {
    // The fields are cut at fixed positions, and std::stoi reads base 10 by default, so "09" is
    // nine and not a bad octal number.
    const int y = std::stoi(token.substr(0, 4));
    const auto m = static_cast<unsigned>(std::stoi(token.substr(4, 2)));
    const auto d = static_cast<unsigned>(std::stoi(token.substr(6, 2)));
    // New York is four hours behind UTC in daylight time and five in standard time: 09:00 is 13:00
    // UTC on 19970902 and 14:00 UTC on 19971104.
    out.emplace_back(utc_ms(y, m, d, us_daylight(y, m, d) ? 13 : 14));
  }
  return out;
}

// One example: the rule lines go to expand as they stand, and the dates it must give are listed in
// order.
struct RfcCase {
  const char* what;
  const char* start;  // YYYYMMDD, 09:00 New York
  // May hold more than the rule: the Friday the 13th case puts an EXDATE line before its RRULE.
  std::vector<std::string> lines;
  // Not the rule's own UNTIL. Endless rules are cut here: with 19970912 the every-other-day series
  // stops at the 10th, because 09:00 on the 12th is after midnight UTC. Rules with COUNT or UNTIL
  // get a later date, so that their own limit ends them.
  const char* until;  // window end, YYYYMMDD at 00:00 UTC
  std::string expected;
};

TEST(RruleRfc, Examples) {
  // The two week-start cases differ in WKST alone. From Tuesday 5 August 1997, a Monday week start
  // puts Sunday the 10th in the same week, so it is kept. With a Sunday week start the 10th opens
  // the next week, which INTERVAL=2 skips, and the following dates are the 17th and 19th.
  const RfcCase cases[] = {
      {"daily for 10 occurrences",
       "19970902",
       {"RRULE:FREQ=DAILY;COUNT=10"},
       "20000101",
       "19970902 19970903 19970904 19970905 19970906 19970907 19970908 19970909 19970910 "
       "19970911"},
      {"every 10 days, 5 occurrences",
       "19970902",
       {"RRULE:FREQ=DAILY;INTERVAL=10;COUNT=5"},
       "20000101",
       "19970902 19970912 19970922 19971002 19971012"},
      {"every other day, forever",
       "19970902",
       {"RRULE:FREQ=DAILY;INTERVAL=2"},
       "19970912",
       "19970902 19970904 19970906 19970908 19970910"},
      {"weekly for 10 occurrences, across the fall change",
       "19970902",
       {"RRULE:FREQ=WEEKLY;COUNT=10"},
       "20000101",
       "19970902 19970909 19970916 19970923 19970930 19971007 19971014 19971021 19971028 "
       "19971104"},
      {"weekly until December 24",
       "19970902",
       {"RRULE:FREQ=WEEKLY;UNTIL=19971224T000000Z"},
       "20000101",
       "19970902 19970909 19970916 19970923 19970930 19971007 19971014 19971021 19971028 "
       "19971104 19971111 19971118 19971125 19971202 19971209 19971216 19971223"},
      {"every other week on Monday, Wednesday, Friday",
       "19970901",
       {"RRULE:FREQ=WEEKLY;INTERVAL=2;UNTIL=19971224T000000Z;WKST=SU;BYDAY=MO,WE,FR"},
       "20000101",
       "19970901 19970903 19970905 19970915 19970917 19970919 19970929 19971001 19971003 "
       "19971013 19971015 19971017 19971027 19971029 19971031 19971110 19971112 19971114 "
       "19971124 19971126 19971128 19971208 19971210 19971212 19971222"},
      {"weekly on Tuesday and Thursday for five weeks",
       "19970902",
       {"RRULE:FREQ=WEEKLY;COUNT=10;WKST=SU;BYDAY=TU,TH"},
       "20000101",
       "19970902 19970904 19970909 19970911 19970916 19970918 19970923 19970925 19970930 "
       "19971002"},
      {"every other week on Tuesday and Thursday, 8 occurrences",
       "19970902",
       {"RRULE:FREQ=WEEKLY;INTERVAL=2;COUNT=8;WKST=SU;BYDAY=TU,TH"},
       "20000101",
       "19970902 19970904 19970916 19970918 19970930 19971002 19971014 19971016"},
      {"week start Monday",
       "19970805",
       {"RRULE:FREQ=WEEKLY;INTERVAL=2;COUNT=4;BYDAY=TU,SU;WKST=MO"},
       "20000101",
       "19970805 19970810 19970819 19970824"},
      {"week start Sunday",
       "19970805",
       {"RRULE:FREQ=WEEKLY;INTERVAL=2;COUNT=4;BYDAY=TU,SU;WKST=SU"},
       "20000101",
       "19970805 19970817 19970819 19970831"},
      {"monthly on the first Friday, 10 occurrences",
       "19970905",
       {"RRULE:FREQ=MONTHLY;COUNT=10;BYDAY=1FR"},
       "20000101",
       "19970905 19971003 19971107 19971205 19980102 19980206 19980306 19980403 19980501 "
       "19980605"},
      {"monthly on the first Friday until December 24",
       "19970905",
       {"RRULE:FREQ=MONTHLY;UNTIL=19971224T000000Z;BYDAY=1FR"},
       "20000101",
       "19970905 19971003 19971107 19971205"},
      {"every other month on the first and last Sunday",
       "19970907",
       {"RRULE:FREQ=MONTHLY;INTERVAL=2;COUNT=10;BYDAY=1SU,-1SU"},
       "20000101",
       "19970907 19970928 19971102 19971130 19980104 19980125 19980301 19980329 19980503 "
       "19980531"},
      {"monthly on the second-to-last Monday for 6 months",
       "19970922",
       {"RRULE:FREQ=MONTHLY;COUNT=6;BYDAY=-2MO"},
       "20000101",
       "19970922 19971020 19971117 19971222 19980119 19980216"},
      {"monthly on the third-to-last day",
       "19970928",
       {"RRULE:FREQ=MONTHLY;BYMONTHDAY=-3"},
       "19980301",
       "19970928 19971029 19971128 19971229 19980129 19980226"},
      {"monthly on the 2nd and 15th",
       "19970902",
       {"RRULE:FREQ=MONTHLY;COUNT=10;BYMONTHDAY=2,15"},
       "20000101",
       "19970902 19970915 19971002 19971015 19971102 19971115 19971202 19971215 19980102 "
       "19980115"},
      {"monthly on the first and last day",
       "19970930",
       {"RRULE:FREQ=MONTHLY;COUNT=10;BYMONTHDAY=1,-1"},
       "20000101",
       "19970930 19971001 19971031 19971101 19971130 19971201 19971231 19980101 19980131 "
       "19980201"},
      {"every 18 months on the 10th to 15th",
       "19970910",
       {"RRULE:FREQ=MONTHLY;INTERVAL=18;COUNT=10;BYMONTHDAY=10,11,12,13,14,15"},
       "20000101",
       "19970910 19970911 19970912 19970913 19970914 19970915 19990310 19990311 19990312 "
       "19990313"},
      {"every Tuesday, every other month",
       "19970902",
       {"RRULE:FREQ=MONTHLY;INTERVAL=2;BYDAY=TU"},
       "19980401",
       "19970902 19970909 19970916 19970923 19970930 19971104 19971111 19971118 19971125 "
       "19980106 19980113 19980120 19980127 19980303 19980310 19980317 19980324 19980331"},
      {"yearly in June and July",
       "19970610",
       {"RRULE:FREQ=YEARLY;COUNT=10;BYMONTH=6,7"},
       "20100101",
       "19970610 19970710 19980610 19980710 19990610 19990710 20000610 20000710 20010610 "
       "20010710"},
      {"every other year in January to March",
       "19970310",
       {"RRULE:FREQ=YEARLY;INTERVAL=2;COUNT=10;BYMONTH=1,2,3"},
       "20100101",
       "19970310 19990110 19990210 19990310 20010110 20010210 20010310 20030110 20030210 "
       "20030310"},
      {"every Thursday in March",
       "19970313",
       {"RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=TH"},
       "19990401",
       "19970313 19970320 19970327 19980305 19980312 19980319 19980326 19990304 19990311 "
       "19990318 19990325"},
      {"every Thursday in June, July and August",
       "19970605",
       {"RRULE:FREQ=YEARLY;BYDAY=TH;BYMONTH=6,7,8"},
       "19980101",
       "19970605 19970612 19970619 19970626 19970703 19970710 19970717 19970724 19970731 "
       "19970807 19970814 19970821 19970828"},
      {"every Friday the 13th, start excluded",
       "19970902",
       {"EXDATE;TZID=America/New_York:19970902T090000",
        "RRULE:FREQ=MONTHLY;BYDAY=FR;BYMONTHDAY=13"},
       "20001101",
       "19980213 19980313 19981113 19990813 20001013"},
      {"the first Saturday after the first Sunday",
       "19970913",
       {"RRULE:FREQ=MONTHLY;BYDAY=SA;BYMONTHDAY=7,8,9,10,11,12,13"},
       "19980701",
       "19970913 19971011 19971108 19971213 19980110 19980207 19980307 19980411 19980509 "
       "19980613"},
      {"US presidential election day",
       "19961105",
       {"RRULE:FREQ=YEARLY;INTERVAL=4;BYMONTH=11;BYDAY=TU;BYMONTHDAY=2,3,4,5,6,7,8"},
       "20050101",
       "19961105 20001107 20041102"},
      {"every day in January, for 3 years",
       "19980101",
       {"RRULE:FREQ=DAILY;UNTIL=20000131T140000Z;BYMONTH=1"},
       "20010101",
       [] {
         // Builds 93 dates, 31 for each of three Januaries. The rule's UNTIL, 14:00 UTC on 31
         // January 2000, is exactly 09:00 in New York that day, so the last date is in the list
         // only because UNTIL is inclusive.
         std::string all;
         for (int y : {1998, 1999, 2000}) {
           for (int d = 1; d <= 31; ++d) {
             // Pads the day to two digits, so 5 January 1998 becomes "19980105", and ends with the
             // space that separates the dates.
             all += std::to_string(y) + "01" + (d < 10 ? "0" : "") + std::to_string(d) + " ";
           }
         }
         return all;
       }()},
  };
  for (const RfcCase& c : cases) {
    SCOPED_TRACE(c.what);
    // The occurrences last one hour, given in milliseconds.
    const SeriesAnchor anchor{kNewYork, at_nine(c.start)[0], 3600000, false};
    const std::string end(c.until);
    // With no hour given, the moment is midnight UTC, which is the evening before in New York.
    const Ts to{utc_ms(std::stoi(end.substr(0, 4)), std::stoi(end.substr(4, 2)),
                       std::stoi(end.substr(6, 2)))};
    // The window opens at the series start, so the first occurrence is part of the result.
    const auto got = expand(c.lines, anchor, anchor.starts_at, to);
    // ASSERT is needed because the next line dereferences the optional. A declined rule therefore
    // ends the whole test, and the cases after it do not run.
    ASSERT_TRUE(got.has_value());
    // Compares order and length as well as values, so an extra or repeated occurrence fails too.
    EXPECT_THAT(*got, ElementsAreArray(at_nine(c.expected)));
  }
}

// Daily until December 24: 09:00 of the wall clock before and after the fall change.
TEST(RruleRfc, DailyUntilAcrossTheClockChange) {
  const SeriesAnchor anchor{kNewYork, at_nine("19970902")[0], 3600000, false};
  // UNTIL is midnight UTC on 24 December, before that day's 14:00 UTC occurrence, so the series
  // ends on the 23rd.
  const auto got = expand(std::vector<std::string>{"RRULE:FREQ=DAILY;UNTIL=19971224T000000Z"},
                          anchor, anchor.starts_at, Ts{utc_ms(2000, 1, 1)});
  ASSERT_TRUE(got.has_value());
  // 29 days in September, 31 in October, 30 in November and 23 in December make 113. ASSERT guards
  // the fixed indexes below.
  ASSERT_EQ(got->size(), 113U);
  EXPECT_EQ(got->front(), Ts{utc_ms(1997, 9, 2, 13)});
  // Indexes 0 to 28 are 2 to 30 September, so 25 October is 28 + 25 = 53.
  EXPECT_EQ((*got)[53], Ts{utc_ms(1997, 10, 25, 13)});  // the last day of daylight time
  // 25 hours after the one before: the wall clock stays at 09:00 while the UTC hour moves from 13
  // to 14.
  EXPECT_EQ((*got)[54], Ts{utc_ms(1997, 10, 26, 14)});
  EXPECT_EQ(got->back(), Ts{utc_ms(1997, 12, 23, 14)});
}

// Rules the RFC shows that the expander declines rather than guessing.
TEST(RruleRfc, UnsupportedExamplesAreDeclined) {
  // 19 May 1997 is a Monday, so the start itself fits the two rules that ask for Mondays.
  const SeriesAnchor anchor{kNewYork, at_nine("19970519")[0], 3600000, false};
  // Each row is a complete rule with a part or frequency that the expander does not take: a
  // numbered weekday in a yearly rule without a month, BYWEEKNO, BYYEARDAY, BYSETPOS, an hourly
  // frequency, or BYHOUR with BYMINUTE.
  const std::vector<std::string> declined[] = {
      {"RRULE:FREQ=YEARLY;BYDAY=20MO"},
      {"RRULE:FREQ=YEARLY;BYWEEKNO=20;BYDAY=MO"},
      {"RRULE:FREQ=YEARLY;COUNT=10;INTERVAL=3;BYYEARDAY=1,100,200"},
      {"RRULE:FREQ=MONTHLY;COUNT=3;BYDAY=TU,WE,TH;BYSETPOS=3"},
      {"RRULE:FREQ=HOURLY;INTERVAL=3;UNTIL=19970902T170000Z"},
      {"RRULE:FREQ=DAILY;BYHOUR=9,10,11,12,13,14,15,16;BYMINUTE=0,20,40"},
  };
  for (const auto& lines : declined) {
    // A declined rule gives nullopt, not an empty list, which would mean that the rule was
    // understood but has no occurrence in the window.
    EXPECT_EQ(expand(lines, anchor, anchor.starts_at, Ts{utc_ms(2000, 1, 1)}), std::nullopt)
        << lines[0];
  }
}

}  // namespace
