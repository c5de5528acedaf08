// Time claims read from text in English, German, Russian and Serbian, weekday words that
// contradict their date, and local descriptions of moments.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "orvel/assist/availability.h"
#include "orvel/base/civil.h"

namespace orvel::assist::availability {
namespace {

constexpr std::int64_t kMin = 60'000;
constexpr std::int64_t kDay = 86'400'000;
constexpr std::int64_t kMonday = 20892;  // 2027-03-15, a Monday

// A local day and minute in a zone, as an instant.
std::int64_t at(std::int64_t day, std::int64_t minutes, std::int32_t zone) {
  return day * kDay + minutes * kMin - zone * kMin;
}

TEST(TimeClaims, ClaimTable) {
  struct Case {
    std::string text;
    std::int64_t written;  // local minute of Monday 2027-03-15 (may exceed a day)
    std::int32_t offset;
    std::optional<std::int64_t> from;  // none: no claim
    bool whole_text = false;           // the claim spans the whole text
  };
  const Case cases[] = {
      // A weekday: today when still ahead, else next week.
      {"Can we meet Monday at 10am?", 11 * 60, 60, at(kMonday + 7, 600, 60)},
      {"Can we meet Monday at 10am?", 9 * 60, 60, at(kMonday, 600, 60)},
      {"Can we meet Monday at 10am?", 10 * 60, 60, at(kMonday + 7, 600, 60)},
      // Named zones and explicit offsets win over the owner's.
      {"tomorrow 15:00 CET", 600, 180, at(kMonday + 1, 900, 60), true},
      {"tomorrow 15:00 UTC+5:30", 600, 60, at(kMonday + 1, 900, 330), true},
      {"tomorrow 9:00 (PST)", 600, 60, at(kMonday + 1, 540, -480), true},
      // Numeric dates.
      {"14.03. um 10 Uhr", 600, 60, at(kMonday - 1, 600, 60), true},
      {"14/03/2027 09:30", 600, 60, at(kMonday - 1, 570, 60), true},
      {"14.03", 600, 60, std::nullopt},
      {"2027-03-14 9:30", 600, 60, at(kMonday - 1, 570, 60), true},
      {"2027-3-4 10:00", 600, 60, at(kMonday - 11, 600, 60), true},
      {"31.04. 10:00", 600, 60, at(kMonday + 47, 600, 60), true},  // 1 May, not held to April
      // Word dates: a day and month more than a week past move to next year.
      {"5 March 1985 at 10:00", 600, 60, at(kMonday + 356, 600, 60), true},
      {"00005 March at 10:00", 600, 60, at(kMonday + 356, 600, 60), true},  // zeros add nothing
      {"Jan. 5 at 9am", 600, 60, at(kMonday + 296, 540, 60), true},
      // The '.' after a month's word is no break even with other marks between them.
      {"Jan .. 5 at 9am", 600, 60, at(kMonday + 296, 540, 60), true},
      {"March 16th at 9:00", 600, 60, at(kMonday + 1, 540, 60), true},
      {"31 April at 10:00", 600, 60, std::nullopt},
      // Day words in several languages.
      {"heute um 14:00", 600, 60, at(kMonday, 840, 60)},
      {"завтра в 10:00", 600, 60, at(kMonday + 1, 600, 60)},
      {"sutra u 9:30", 600, 60, at(kMonday + 1, 570, 60)},
      {"Guten Morgen, 8:00", 600, 60, at(kMonday + 1, 480, 60)},
      {"Sonntagmorgen um 8 Uhr", 600, 60, std::nullopt},
      {"\xc4\xb0 morgen 10:00", 600, 60, std::nullopt},  // 'İ' changes the lower case's length
      // "tomorrow" just before and just after the owner's midnight.
      {"tomorrow 10:00", 23 * 60 + 30, 60, at(kMonday + 1, 600, 60)},
      {"tomorrow 10:00", 24 * 60 + 30, 60, at(kMonday + 2, 600, 60)},
  };
  for (const auto& c : cases) {
    const auto now = at(kMonday, c.written, c.offset);
    const auto found = claims(c.text, now, c.offset);
    if (!c.from) {
      EXPECT_TRUE(found.empty()) << c.text;
      continue;
    }
    ASSERT_EQ(found.size(), 1u) << c.text;
    EXPECT_EQ(found[0].from, *c.from) << c.text;
    EXPECT_EQ(found[0].to, *c.from + 60 * kMin) << c.text;
    if (c.whole_text) {
      EXPECT_EQ(found[0].start, 0u) << c.text;
      EXPECT_EQ(found[0].end, c.text.size()) << c.text;
    }
  }
}

// A moment outside the calendar's range has no today to read a text against: it reads no
// claims and no mismatches, where the sum of the moment and the offset would wrap.
TEST(TimeClaims, AMomentOutsideTheCalendarsRangeReadsNothing) {
  struct Case {
    const char* name;
    std::int64_t now;
    std::int32_t offset;
    bool read;
  };
  const Case cases[] = {
      {"the calendar's last moment", base::kLatestCalendarMs, 0, true},
      {"just past it", base::kLatestCalendarMs + 1, 0, false},
      {"near the clock's end", std::numeric_limits<std::int64_t>::max() - 1000, 60, false},
      {"the calendar's first moment", base::kEarliestCalendarMs, 0, true},
      {"just before it", base::kEarliestCalendarMs - 1, 0, false},
      {"near the clock's start", std::numeric_limits<std::int64_t>::min() + 1000, -60, false},
  };
  const std::string text = "Tomorrow 10:00 or Monday 19 March at 9:00?";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(claims(text, c.now, c.offset).empty(), !c.read);
    if (!c.read) {
      EXPECT_TRUE(weekday_mismatches(text, c.now, c.offset).empty());
    }
  }
}

TEST(TimeClaims, WeekdayBesideItsDateMakesOneClaim) {
  const auto now = at(kMonday, 600, 60);
  const std::string text = "Montag, 14.03. um 10 Uhr";
  const auto found = claims(text, now, 60);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].start, text.find("14"));
  EXPECT_EQ(found[0].from, at(kMonday - 1, 600, 60));
  // 14 March 2027 is a Sunday.
  EXPECT_THAT(weekday_mismatches(text, now, 60), ::testing::ElementsAre(WeekdayMismatch{0, 13, 6}));
}

// A long text full of dates: every one is read once, a weekday beside its date still makes
// no claim of its own, and a day word inside a claim makes none either.
TEST(TimeClaims, ALongTextOfDatesGivesEachClaimOnce) {
  const auto now = at(kMonday, 600, 60);
  const std::string one = "Montag, 14.03. um 10 Uhr; heute 9:00. 16 March at 11:00\n";
  std::string text;
  constexpr std::size_t kCopies = 3000;
  for (std::size_t i = 0; i < kCopies; ++i) text += one;
  const auto found = claims(text, now, 60);
  ASSERT_EQ(found.size(), 3 * kCopies);
  for (std::size_t i = 0; i < kCopies; ++i) {
    const std::size_t base = i * one.size();
    EXPECT_EQ(found[3 * i].start, base + one.find("14")) << i;
    EXPECT_EQ(found[3 * i].from, at(kMonday - 1, 600, 60)) << i;
    EXPECT_EQ(found[3 * i + 1].start, base + one.find("heute")) << i;
    EXPECT_EQ(found[3 * i + 2].start, base + one.find("16 March")) << i;
    EXPECT_EQ(found[3 * i + 2].from, at(kMonday + 1, 660, 60)) << i;
  }
}

TEST(TimeClaims, WeekdayMismatches) {
  const auto now = at(kMonday, 600, 60);
  struct Case {
    std::string text;
    std::vector<WeekdayMismatch> expected;
  };
  const Case cases[] = {
      {"Monday 19 March", {{0, 15, 4}}},  // 19 March 2027 is a Friday
      {"Monday. 19 March", {}},           // a break between them
      {"Friday 19 March", {}},
      {"on 19 March, Monday", {{3, 19, 4}}},
      // Without a year, a date more than a week past is next year's: 3 March 2028, a Friday.
      {"Friday 3 March", {}},
      {"Wednesday 3 March", {{0, 17, 4}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(weekday_mismatches(c.text, now, 60), c.expected) << c.text;
  }
}

TEST(TimeClaims, ClockTimes) {
  struct Case {
    std::string text;
    std::optional<std::int32_t> minutes;
  };
  const Case cases[] = {
      {"at 10:7", std::nullopt},   {"at 25:00", std::nullopt},
      {"at 12 pm", 720},           {"at 12 am", 0},
      {"um 9 Uhr", 540},           {"um 25 Uhr", std::nullopt},
      {"at 9:30pm", 21 * 60 + 30},
  };
  for (const auto& c : cases) {
    const auto time = time_after(c.text, 0);
    EXPECT_EQ(time ? std::optional(time->first) : std::nullopt, c.minutes) << c.text;
  }
}

TEST(TimeClaims, WordsAndMonths) {
  EXPECT_EQ(month_of("марта"), 3u);
  EXPECT_EQ(month_of("июнь"), 6u);
  EXPECT_EQ(month_of("мая"), 5u);
  EXPECT_EQ(month_of("мартовский"), std::nullopt);
  EXPECT_EQ(month_of("jan."), 1u);
  EXPECT_EQ(weekday_of("пятницу"), 4);
  EXPECT_EQ(weekday_of("četvrtak"), 3);
  const auto words = tokenize("See you Jan. 5. Then 3.4 and x");
  ASSERT_GE(words.size(), 6u);
  EXPECT_FALSE(words[3].break_before);  // "5" after "Jan."
  EXPECT_TRUE(words[4].break_before);   // "then"
  EXPECT_FALSE(words[6].break_before);  // "4" after "3."
}

// Instants at the ends of the clock stay on their own side at any offset.
TEST(TimeClaims, DescribedPointsAtTheEndsOfTime) {
  constexpr auto kLow = std::numeric_limits<std::int64_t>::min();
  constexpr auto kHigh = std::numeric_limits<std::int64_t>::max();
  const struct {
    std::int64_t instant;
    std::int32_t offset;
    const char* text;
  } cases[] = {
      {kHigh, 60, "Sun 292278994-08-17 07:12"},  {kHigh, 0, "Sun 292278994-08-17 07:12"},
      {kHigh, -60, "Sun 292278994-08-17 06:12"}, {kLow, -60, "Sun -292275055-05-16 16:47"},
      {kLow, 0, "Sun -292275055-05-16 16:47"},   {kLow, 60, "Sun -292275055-05-16 17:47"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe_point(c.instant, c.offset), c.text) << c.instant << " " << c.offset;
  }
}

TEST(TimeClaims, DescribedPointsAndZoneOffsets) {
  EXPECT_EQ(describe_point(0, 0), "Thu 1970-01-01 00:00");
  EXPECT_EQ(describe_point(0, -60), "Wed 1969-12-31 23:00");
  EXPECT_EQ(describe_point(at(kMonday - 3, 9 * 60 + 5, 60), 60), "Fri 2027-03-12 09:05");
  // Berlin changes to summer time on 28 March 2027 at 01:00 UTC.
  const auto berlin = core::time::TimeZone::named("Europe/Berlin");
  ASSERT_TRUE(berlin.has_value());
  const std::int64_t change = (kMonday + 13) * kDay + 60 * kMin;
  EXPECT_EQ(offset_minutes(*berlin, change - 1), 60);
  EXPECT_EQ(offset_minutes(*berlin, change), 120);
  EXPECT_EQ(offset_minutes(core::time::TimeZone::fixed(-210 * 60), 0), -210);
  EXPECT_EQ(offset_minutes(*berlin, 253'402'207'200'001), 0);
}

// Unicode white space around times and zones, and upper-case month, weekday and day words.
TEST(TimeClaims, UnicodeSpaceAndCase) {
  struct Case {
    std::string text;
    std::int64_t from;
  };
  const Case cases[] = {
      {"14.03.\u00a0um 10\u00a0Uhr", at(kMonday - 1, 600, 60)},
      {"M\u00c4RZ 16 at 9:00", at(kMonday + 1, 540, 60)},
      {"16 M\u00c4RZ\u3000at 9\u2007pm", at(kMonday + 1, 21 * 60, 60)},
      {"MORGEN 10:00", at(kMonday + 1, 600, 60)},
      {"tomorrow 10:00\u00a0(EET)", at(kMonday + 1, 600, 120)},
      {"tomorrow 10:00 utc-3", at(kMonday + 1, 600, -180)},
      {"tomorrow 10:00 ESTx", at(kMonday + 1, 600, 60)},
      {"tomorrow 10:00 EST\u00e9", at(kMonday + 1, 600, 60)},
      {"16 \u041c\u0410\u0420\u0422\u0410 \u0432 10:00", at(kMonday + 1, 600, 60)},
  };
  for (const auto& c : cases) {
    const auto found = claims(c.text, at(kMonday, 600, 60), 60);
    ASSERT_EQ(found.size(), 1u) << c.text;
    EXPECT_EQ(found[0].from, c.from) << c.text;
  }
  auto m = weekday_mismatches("FREITAG 16 M\u00c4RZ", at(kMonday, 600, 60), 60);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].weekday, 1);
}

// Zone suffixes after a time: an offset past 14 hours, a minute part of one digit, a lone or
// unclosed parenthesis, and letters that run on into a digit.
TEST(TimeClaims, ZoneSuffixEdges) {
  struct Case {
    std::string text;
    std::optional<std::int32_t> offset;  // none: no zone
    std::size_t end;
  };
  const Case cases[] = {
      {" UTC+15", 0, 4},          {" GMT+5:7", 300, 6},
      {" GMT-14", -840, 7},       {" (", std::nullopt, 0},
      {" (CET", 60, 5},           {" (CET)", 60, 6},
      {" UTC5", std::nullopt, 0}, {" CESTX", std::nullopt, 0},
      {" utc+05:30", 330, 10},    {"\u3000PST", -480, 6},
  };
  for (const auto& c : cases) {
    const auto zone = zone_after(c.text, 0);
    ASSERT_EQ(zone.has_value(), c.offset.has_value()) << c.text;
    if (!zone) continue;
    EXPECT_EQ(zone->first, *c.offset) << c.text;
    EXPECT_EQ(zone->second, c.end) << c.text;
  }
}

// Clock times: a lone letter or a word that only begins with "uhr" is no time, "pm" is
// taken after any hour, and a time must begin within 16 bytes of where the search starts.
TEST(TimeClaims, ClockTimeEdges) {
  struct Case {
    std::string text;
    std::optional<std::int32_t> minutes;
  };
  const Case cases[] = {
      {"at 9 x", std::nullopt},
      {"um 9uhr", 540},
      {"um 9 Uhrzeit", std::nullopt},
      {"at 13pm", 13 * 60},
      {"at 10:00pm", 22 * 60},
      {"at 24:00", std::nullopt},
      {"at 23:59", 1439},
      {"at 12:00 am", 0},
      {"at 12345678901 9:00", 540},
      {"at 123456789012 9:00", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto time = time_after(c.text, 0);
    EXPECT_EQ(time ? std::optional(time->first) : std::nullopt, c.minutes) << c.text;
  }
}

// A weekday takes today only while its time is still ahead; a day word right after a letter
// or digit is none; a weekday word two words away or after the date still belongs to it.
TEST(TimeClaims, WeekdayAndDayWordEdges) {
  const auto now = at(kMonday, 600, 60);
  struct Case {
    std::string text;
    std::optional<std::int64_t> from;
  };
  const Case cases[] = {
      {"3rd March at 10:00", std::nullopt},
      {"Friday at 10:00", at(kMonday + 4, 600, 60)},
      {"xheute 10:00", std::nullopt},
      {"1heute 10:00", std::nullopt},
      {"(heute) 10:00", at(kMonday, 600, 60)},
      {"Monday at 9:59", at(kMonday + 7, 599, 60)},
      {"Monday at 10:01", at(kMonday, 601, 60)},
  };
  for (const auto& c : cases) {
    const auto found = claims(c.text, now, 60);
    if (!c.from) {
      EXPECT_TRUE(found.empty()) << c.text;
      continue;
    }
    ASSERT_EQ(found.size(), 1u) << c.text;
    EXPECT_EQ(found[0].from, *c.from) << c.text;
  }
  EXPECT_TRUE(weekday_mismatches("Monday; 19 March", now, 60).empty());
  EXPECT_EQ(weekday_mismatches("Monday the 19 March", now, 60),
            (std::vector<WeekdayMismatch>{{0, 19, 4}}));
  EXPECT_TRUE(weekday_mismatches("19 March; Monday", now, 60).empty());
  // A full stop after a month name is no break.
  EXPECT_EQ(weekday_mismatches("19 March. Monday", now, 60),
            (std::vector<WeekdayMismatch>{{0, 16, 4}}));
  EXPECT_EQ(weekday_mismatches("19 March the Monday", now, 60),
            (std::vector<WeekdayMismatch>{{0, 19, 4}}));
}

}  // namespace
}  // namespace orvel::assist::availability
