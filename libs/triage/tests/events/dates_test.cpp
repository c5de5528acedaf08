// Dates the model writes and dates named in to-do and mail text, read against a reference
// day; the one-line summaries that rewrite them. Pure functions, tables of cases.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "orvel/triage/dates.h"
#include "orvel/triage/extraction.h"
#include "orvel/triage/one_liner.h"

namespace orvel::triage {
namespace {

using core::time::TimeZone;

Day d(int y, int m, int dd) {
  return Day{y, static_cast<std::uint8_t>(m), static_cast<std::uint8_t>(dd)};
}

const TimeZone& berlin() {
  static const TimeZone zone = *TimeZone::named("Europe/Berlin");
  return zone;
}

struct WhenCase {
  const char* text;
  std::optional<std::int64_t> want;
};

TEST(ParseWhen, ReadsOffsetsCivilTimesAndDatePrefixesInTheOwnersZone) {
  const std::int64_t kUtc0930 = 1741944600000;     // 2025-03-14T09:30Z
  const std::int64_t kBerlin0930 = 1741941000000;  // 09:30 in Berlin (CET)
  const std::int64_t kBerlinMidnight = 1741906800000;
  const WhenCase cases[] = {
      {"2025-03-14T09:30:00Z", kUtc0930},
      {"2025-03-14t09:30:00z", kUtc0930},
      {"20250314T093000Z", kUtc0930},
      {"2025-03-14T09:30:00.123Z", kUtc0930 + 123},
      {"2025-03-14T09:30:00,9999Z", kUtc0930 + 999},
      {"2025-03-14T09:30:60Z", kUtc0930 + 59'000},
      {"2025-03-14T09:30:00+02:00[Europe/Paris]", 1741937400000},
      {"2025-03-14T11:30+0200", kUtc0930},
      {"2025-03-14T09:30:00Z[!u-ca=iso8601]", kUtc0930},
      {"2025-03-14T09:30", kBerlin0930},
      {"2025-03-14T09:30[Asia/Tokyo]", kBerlin0930},
      {"2025-03-14 09", kBerlin0930 - 30 * 60'000},
      {"2025-03-14", kBerlinMidnight},
      {"  2025-03-14\n", kBerlinMidnight},
      {"\u00a02025-03-14\u3000", kBerlinMidnight},
      {"+002025-03-14T09:30:00Z", kUtc0930},
      {"2025-03-14T09:30:00-00:00", kUtc0930},
      {"2025-03-14 09:30 CET", kBerlinMidnight},
      {"2025-03-14Z", kBerlinMidnight},
      {"2025-03-14T09:30:00.1234567891Z", kBerlinMidnight},
      {"2025-03-14T24:00Z", kBerlinMidnight},
      // A fraction belongs to the seconds; after the hour or the minute it is no time at all.
      {"2025-03-14T09.5Z", kBerlinMidnight},
      {"2025-03-14T09:30.5Z", kBerlinMidnight},
      {"2025-03-14T0930,5", kBerlinMidnight},
      {"2025-03-14T093000.5Z", kUtc0930 + 500},
      {"2025-03-14T09:30:00Z[", kBerlinMidnight},
      {"2024-02-29", 1709161200000},
      {"2025-02-29", std::nullopt},
      {"2025-13-01", std::nullopt},
      {"14 March 2025", std::nullopt},
      {"tomorrow", std::nullopt},
      {"", std::nullopt},
      {"2025-3-14", std::nullopt},
      // Clocks put forward at 02:00: 02:30 moves on by the gap's hour.
      {"2025-03-30T02:30", 1743298200000},
      // Clocks put back at 03:00: 02:30 happens twice, the first counts.
      {"2025-10-26T02:30", 1761438600000},
      // At the end of the range: a civil time that cannot be placed gives nothing, not the
      // day of its date; an offset that carries it past the end is read without the offset.
      {"9999-12-30T23:00", 253402207200000},
      {"9999-12-30T23:30", std::nullopt},
      {"9999-12-30T20:00-05:00", 253402196400000},
      {"2025-03-14T09:30:00.123456789Z", kUtc0930 + 123},
      {"2025-03-14T11:30:00+02:00:00", kUtc0930},
      {"2025-03-14T11:30:00+020000", kUtc0930},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extraction::parse_when(c.text, berlin()), c.want) << c.text;
  }
}

// Bracketed annotations after a time: a well-formed suffix keeps the time (and changes
// nothing), a malformed one loses it and only the date of the first 10 characters is left.
TEST(ParseWhen, AnnotationsMustBeWellFormed) {
  const std::int64_t kUtc0930 = 1741944600000;
  const std::int64_t kBerlin0930 = 1741941000000;
  const std::int64_t kBerlinMidnight = 1741906800000;
  const struct {
    const char* suffix;
    bool valid;
  } cases[] = {
      {"[Europe/Paris]", true},
      {"[!Europe/Paris]", true},
      {"[America/Argentina/Buenos_Aires]", true},
      {"[Etc/GMT+1]", true},
      {"[EST5EDT]", true},
      {"[.hidden/_x]", true},
      {"[+01:00]", true},
      {"[!-05:30]", true},
      {"[u-ca=hebrew]", true},
      {"[!u-ca=iso8601]", true},
      {"[_x=a-b-c1]", true},
      {"[Europe/Paris][u-ca=gregory][x-y=Z9]", true},
      {"[+01:00][!k=v]", true},
      {"[=]", false},
      {"[u-ca=]", false},
      {"[=hebrew]", false},
      {"[U-ca=hebrew]", false},  // a key starts with a lower-case letter or "_"
      {"[9x=1]", false},
      {"[u-ca=heb_rew]", false},  // values are letters and digits in "-"-joined parts
      {"[u-ca=a--b]", false},
      {"[u-ca=a-]", false},
      {"[u-ca=-a]", false},
      {"[k=v=w]", false},
      {"[Europe//Paris]", false},
      {"[Europe/]", false},
      {"[/Paris]", false},
      {"[9abc]", false},
      {"[Europe/9Paris]", false},
      {"[.]", false},
      {"[..]", false},
      {"[Europe/..]", false},
      {"[Europe Paris]", false},
      {"[+01]", false},
      {"[+0100]", false},
      {"[+24:00]", false},
      {"[+01:60]", false},
      {"[!!Europe/Paris]", false},
      {"[]", false},
      {"[!]", false},
      {"[Europe/Paris][Asia/Tokyo]", false},  // one zone at most
      {"[k=v][Europe/Paris]", false},         // and before the key-value tags
      {"[Europe/Paris", false},
      {"[Europe/Paris]x", false},
  };
  for (const auto& c : cases) {
    const std::string offset = std::string("2025-03-14T09:30:00Z") + c.suffix;
    EXPECT_EQ(extraction::parse_when(offset, berlin()), c.valid ? kUtc0930 : kBerlinMidnight)
        << offset;
    const std::string civil = std::string("2025-03-14T09:30") + c.suffix;
    EXPECT_EQ(extraction::parse_when(civil, berlin()), c.valid ? kBerlin0930 : kBerlinMidnight)
        << civil;
  }
}

// A gap moves a time on by that gap's own length, not by an hour: half an hour on Lord Howe
// Island, a whole day where Samoa skipped 30 December 2011 (its midnight is the next one).
// White space of any kind around the text goes, line and paragraph separators included; a
// date whose 11th byte is inside a character is no date at all; a date alone (here in its
// basic form, too short for the 10-byte prefix) may carry annotations. Past the zone's listed
// changes (2100) its yearly rule moves and doubles the hour alike, and the first instant of a
// gap or of a doubled hour counts as inside it.
TEST(ParseWhen, GapsOfAnyLengthAndUnicodeSpaceAroundTheText) {
  const auto lord_howe = *TimeZone::named("Australia/Lord_Howe");
  const auto apia = *TimeZone::named("Pacific/Apia");
  EXPECT_EQ(extraction::parse_when("2025-10-05T02:15", lord_howe), 1759592700000);
  EXPECT_EQ(extraction::parse_when("2011-12-30", apia), 1325239200000);
  const std::int64_t kUtc0930 = 1741944600000;
  const WhenCase cases[] = {
      {"\u2028\u0085\t\f2025-03-14T09:30:00Z\u2029\v\u2007", kUtc0930},
      {"2025-03-14\u00e9", 1741906800000},
      {"2025-03-1\u00e9", std::nullopt},
      {"20250314[Europe/Paris]", 1741906800000},
      {"2100-03-28T02:30", 4109880600000},
      {"2100-10-31T02:30", 4128625800000},
      {"2025-03-30T02:00", 1743296400000},
      {"2025-10-26T02:00", 1761436800000},
      {"2025-10-26T03:00", 1761444000000},
      {"20250314[u-ca=iso8601]", 1741906800000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extraction::parse_when(c.text, berlin()), c.want) << c.text;
  }
}

TEST(ParseWhen, YearsBeyondTheSupportedRangeHaveNoMoment) {
  EXPECT_TRUE(extraction::parse_when("+009999-12-30", TimeZone::utc()).has_value());
  EXPECT_FALSE(extraction::parse_when("+009999-12-31T23:00Z", TimeZone::utc()).has_value());
  EXPECT_FALSE(extraction::parse_when("+010000-01-01", TimeZone::utc()).has_value());
  EXPECT_TRUE(extraction::parse_when("-009990-01-01", TimeZone::utc()).has_value());
}

struct DueCase {
  const char* text;
  Day reference;
  std::optional<Day> want;
};

// Wednesday 12 March 2025 unless a case says otherwise.
TEST(StatedDue, ReadsOffsetsMonthNamesDeadlinesAndIsoDates) {
  const Day wed = d(2025, 3, 12);
  const DueCase cases[] = {
      {"in 5 business days", wed, d(2025, 3, 19)},
      {"in 3 working days", wed, d(2025, 3, 15)},
      {"within 2 weeks", wed, d(2025, 3, 26)},
      {"через 2 недели", wed, d(2025, 3, 26)},
      {"в течение пяти дней", wed, d(2025, 3, 17)},
      {"in 400 days", wed, std::nullopt},
      {"next week", wed, d(2025, 3, 19)},
      {"next weekend", wed, d(2025, 3, 19)},
      {"через неделю", wed, d(2025, 3, 19)},
      {"next monday", wed, std::nullopt},
      {"in 2 hours", wed, std::nullopt},
      {"in a day", wed, d(2025, 3, 13)},
      {"3 May", wed, d(2025, 5, 3)},
      {"May 3rd", wed, d(2025, 5, 3)},
      {"3rd of May", wed, d(2025, 5, 3)},
      {"3-го мая", wed, d(2025, 5, 3)},
      {"3 May", d(2025, 5, 20), d(2026, 5, 3)},
      {"3 May", d(2025, 5, 9), d(2025, 5, 3)},
      {"March 3 2026", d(2025, 3, 1), d(2026, 3, 3)},
      {"March 3 1999", d(2025, 3, 1), d(2025, 3, 3)},
      {"31 April", wed, std::nullopt},
      {"29 Feb", wed, std::nullopt},
      {"29 Feb", d(2024, 2, 1), d(2024, 2, 29)},
      {"by 15/03", wed, d(2025, 3, 15)},
      {"до 15.03", wed, d(2025, 3, 15)},
      {"не позднее 15.03.2025", wed, d(2025, 3, 15)},
      {"by 15.03.25", wed, d(2025, 3, 15)},
      {"by 15.03.-5", wed, d(1995, 3, 15)},
      {"by the end of Friday", wed, d(2025, 3, 14)},
      {"by Friday, please", d(2025, 3, 14), d(2025, 3, 14)},
      {"до пятницы", wed, d(2025, 3, 14)},
      {"deadline 2025-06-01.", wed, d(2025, 6, 1)},
      {"Pay by 05.06.2025, please!", wed, d(2025, 6, 5)},
      {"20250601", wed, std::nullopt},
      {"decide on the market stall", wed, std::nullopt},
      {"mart", wed, std::nullopt},
      {"Sept 5", wed, d(2025, 9, 5)},
      {"sep 5th", wed, d(2025, 9, 5)},
      {"5 марта", wed, d(2025, 3, 5)},
      {"до 5 декабря", wed, d(2025, 12, 5)},
      {"3 march 2026", wed, d(2026, 3, 3)},
      {"3rd of march 2027", wed, d(2027, 3, 3)},
      {"3 май", wed, d(2025, 5, 3)},
      {"3 мае", wed, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(todos::stated_due(c.text, c.reference), c.want) << c.text;
  }
}

TEST(DateAt, TakesEachWordAsGiven) {
  const Day wed = d(2025, 3, 12);
  const std::vector<std::string> minus = {"in", "-3", "days"};
  EXPECT_EQ(todos::date_at(minus, minus.size(), 0, wed), std::nullopt);
  const std::vector<std::string> comma = {"3", "may,"};
  EXPECT_EQ(todos::date_at(comma, comma.size(), 1, wed), std::nullopt);
  const std::vector<std::string> weekday = {"by", "friday,"};
  EXPECT_EQ(todos::date_at(weekday, weekday.size(), 0, wed), d(2025, 3, 14));
  // The end limits the look-ahead.
  const std::vector<std::string> unit = {"in", "5", "days"};
  EXPECT_EQ(todos::date_at(unit, 2, 0, wed), std::nullopt);
  EXPECT_EQ(todos::date_at(unit, 3, 0, wed), d(2025, 3, 17));
  // The year follows the month when the day stands before it, "of" between them or not; a
  // year outside 2000 to 2100 is no year.
  const std::vector<std::string> of = {"3rd", "of", "march", "2026"};
  EXPECT_EQ(todos::date_at(of, of.size(), 2, d(2025, 1, 1)), d(2026, 3, 3));
  const std::vector<std::string> old = {"3", "march", "1999"};
  EXPECT_EQ(todos::date_at(old, old.size(), 1, d(2025, 1, 1)), d(2025, 3, 3));
  const std::vector<std::string> cut = {"3", "march", "2026"};
  EXPECT_EQ(todos::date_at(cut, 2, 1, d(2025, 1, 1)), d(2025, 3, 3));
}

// Edges of each family, read at the first word; the words as the caller splits them.
TEST(DateAt, EdgesOfEachFamily) {
  const Day wed = d(2025, 3, 12);
  struct Case {
    const char* words;
    Day reference;
    std::optional<Day> want;
  };
  const Case cases[] = {
      // A numeric date's month takes one leading "+", no more.
      {"by 15.+3", wed, d(2025, 3, 15)},
      {"by 15.++3", wed, std::nullopt},
      {"by 15.+-3", wed, std::nullopt},
      // Month and weekday names are lower-cased in full, not only in ASCII.
      {"МАРТА 3", d(2025, 3, 1), d(2025, 3, 3)},
      {"до ПЯТНИЦЫ", wed, d(2025, 3, 14)},
      // The year beside a month: 2000 to 2100, and the day must exist in it.
      {"feb 29 2100", wed, std::nullopt},
      {"feb 29 2101", d(2024, 2, 1), d(2024, 2, 29)},
      {"march 3 2100", wed, d(2100, 3, 3)},
      // Past the last year there is nothing.
      {"in 1 day", d(9999, 12, 31), std::nullopt},
      {"march 3", d(9999, 12, 31), std::nullopt},
      // A number too large for 64 bits is no number; 366 days is the last count.
      {"in 99999999999999999999 days", wed, std::nullopt},
      {"in 366 days", wed, d(2026, 3, 13)},
      {"in 367 days", wed, std::nullopt},
      // "ден" counts only in words of six bytes or more.
      {"через 2 ден", wed, d(2025, 3, 14)},
      // Only fillers after a deadline word: nothing.
      {"by the end", wed, std::nullopt},
      // A day of the month counts in the reference year back to a week before the reference
      // day; earlier, the next year's, when it exists there.
      {"march 5", wed, d(2025, 3, 5)},
      {"march 4", wed, d(2026, 3, 4)},
      {"by 05.03", wed, d(2025, 3, 5)},
      {"by 04.03", wed, d(2026, 3, 4)},
      {"feb 29", d(2024, 3, 10), std::nullopt},
      // A bare "week" after a lead word is a week on.
      {"in week", wed, d(2025, 3, 19)},
      // Counts: zero days, a signed number, number words, working days past one week.
      {"in 0 days", wed, wed},
      {"in +5 days", wed, d(2025, 3, 17)},
      {"in + days", wed, std::nullopt},
      {"in 2 day", wed, d(2025, 3, 14)},
      {"in 2 wk", wed, std::nullopt},
      {"within a week", wed, d(2025, 3, 19)},
      {"in five working days", wed, d(2025, 3, 19)},
      {"in 10 business days", wed, d(2025, 3, 26)},
      {"течение недели", wed, d(2025, 3, 19)},
      // A third part that is no 16-bit number is no year; parts after the third are ignored.
      {"by 15.03.99999", wed, d(2025, 3, 15)},
      {"by 15.03.2026.7", wed, d(2026, 3, 15)},
      {"till sunday", wed, d(2025, 3, 16)},
      {"2025-06-01t10:00", wed, d(2025, 6, 1)},
      {"2025-02-30", wed, std::nullopt},
      // Russian stems: a word the stem begins with counts from three letters; "ма" only as
      // "мая" or "май".
      {"янв 5", wed, d(2026, 1, 5)},
      {"мар 5", wed, d(2025, 3, 5)},
      {"ию 5", wed, std::nullopt},
      {"маяк 5", wed, std::nullopt},
      {"ma 5", wed, std::nullopt},
      {"in -9223372036854775808 days", wed, std::nullopt},
      // Units are read by their beginnings: "день" is long enough for "ден", "дней" has "дн".
      {"in 1 день", wed, d(2025, 3, 13)},
      {"in 5 дней", wed, d(2025, 3, 17)},
      {"in 2 рабочих", wed, d(2025, 3, 14)},
      // A numeric date's year is any year the date exists in, not only 2000 to 2100.
      {"by 3.3.2101", wed, d(2101, 3, 3)},
      {"by 29.2.2025", wed, std::nullopt},
      {"by 3.13", wed, std::nullopt},
      {"ноя 5", wed, d(2025, 11, 5)},
      // A numeric date's two-digit or negative year counts from 2000; a year the calendar
      // cannot hold gives nothing.
      {"by 15.03.25", wed, d(2025, 3, 15)},
      {"by 15.03.-5", wed, d(1995, 3, 15)},
      {"by 15.03.10000", wed, std::nullopt},
      // Working days and weeks at the 366-day edge.
      {"in 262 working days", wed, d(2026, 3, 13)},
      {"in 263 working days", wed, std::nullopt},
      {"in 53 weeks", wed, std::nullopt},
      // A unit of two bytes is no unit: the lead word then needs a week word.
      {"in 2 dy", wed, std::nullopt},
      {"next weekend", wed, d(2025, 3, 19)},
      {"next monday", wed, std::nullopt},
      // Fillers are skipped before the weekday; Russian stems and upper case.
      {"не позднее среды", wed, wed},
      {"by no later than friday", wed, d(2025, 3, 14)},
      {"SEPT 3", wed, d(2025, 9, 3)},
      {"decide 3", wed, std::nullopt},
      {"market 3", wed, std::nullopt},
      {"mar\u00a0 3", wed, std::nullopt},
      {"2025-03-15.", wed, d(2025, 3, 15)},
      {"20250315", wed, std::nullopt},
  };
  for (const auto& c : cases) {
    std::vector<std::string> words;
    std::string text = c.words;
    for (std::size_t at = 0; at <= text.size();) {
      const std::size_t space = std::min(text.find(' ', at), text.size());
      words.push_back(text.substr(at, space - at));
      at = space + 1;
    }
    EXPECT_EQ(todos::date_at(words, words.size(), 0, c.reference), c.want) << c.words;
  }
}

TEST(DayNumber, AcceptsDigitsWithAnOrdinalEnding) {
  for (const char* yes : {"3", "03", "21st", "3rd", "5-го", "15го", "21th", "31"}) {
    EXPECT_TRUE(todos::day_number(yes).has_value()) << yes;
  }
  for (const char* no : {"0", "32", "128", "3x", "st", "-3", "3.", ""}) {
    EXPECT_FALSE(todos::day_number(no).has_value()) << no;
  }
}

TEST(MarkedDues, TakeTheDayWithinSixWordsOfADeadlineWord) {
  const Day ref = d(2025, 5, 20);
  EXPECT_EQ(todos::marked_dues("Send the slides by Friday", ref), std::vector<Day>{d(2025, 5, 23)});
  EXPECT_EQ(todos::stated_dues("Meeting on 3 June, report due 5 June", ref),
            (std::vector<Day>{d(2025, 6, 3), d(2025, 6, 5)}));
  EXPECT_EQ(todos::marked_dues("Meeting on 3 June, report due 5 June", ref),
            std::vector<Day>{d(2025, 6, 5)});
  EXPECT_TRUE(todos::marked_dues("deadline for the big quarterly report is 5 June", ref).empty());
  EXPECT_TRUE(todos::marked_dues("later 5 June", ref).empty());
  EXPECT_EQ(todos::marked_dues("не позднее 5 июня", ref), std::vector<Day>{d(2025, 6, 5)});
  EXPECT_EQ(todos::marked_dues("by 5 June, no later than 5 June", ref),
            std::vector<Day>{d(2025, 6, 5)});
}

// Tokens are cut at anything but letters, digits and "-./" of any script, after full
// lower-casing; the window of a marker holds the marker and the five tokens after it.
TEST(MarkedDues, TokensAndTheEdgesOfTheWindow) {
  using Tokens = std::vector<std::string>;
  struct TokenCase {
    const char* text;
    Tokens want;
  };
  const TokenCase tokens[] = {
      {"Pay by 05.06.2025, please!", {"pay", "by", "05.06.2025", "please"}},
      {"BY\u00a0FRIDAY\u2028ДО\u30005 МАРТА", {"by", "friday", "до", "5", "марта"}},
      {"--by-- ./x/. \u0661\u0662\u00b2", {"by", "x", "\u0661\u0662\u00b2"}},
      {"\t\f-./", {}},
  };
  for (const auto& c : tokens) EXPECT_EQ(todos::date_tokens(c.text), c.want) << c.text;

  const Day ref = d(2025, 5, 20);
  struct Case {
    const char* text;
    std::vector<Day> want;
  };
  const Case cases[] = {
      {"by a b c 5 june", {d(2025, 6, 5)}},
      {"by a b c d 5 june", {}},
      {"a b c d e f 5 june", {}},
      {"DEADLINE\u00a05 JUNE", {d(2025, 6, 5)}},
      {"BEFORE\u3000friday", {d(2025, 5, 23)}},
      {"no later\u2028than 5 june", {d(2025, 6, 5)}},
      {"later, than 5 june", {d(2025, 6, 5)}},
      {"не\tпозднее 5 июня", {d(2025, 6, 5)}},
      {"не 5 июня", {}},
      {"till 3 june until 5 june", {d(2025, 6, 3), d(2025, 6, 5)}},
      {"due 5 june 3 june", {d(2025, 6, 5)}},
      {"by", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(todos::marked_dues(c.text, ref), c.want) << c.text;
}

// ---- date reasoning in mail text ----------------------------------------------------------

TEST(RelativeOffsets, LongerPhrasesWinAndCapitalMorgenIsAMorning) {
  EXPECT_EQ(dates::relative_offsets("see you day after tomorrow"), std::vector<std::int64_t>{2});
  EXPECT_EQ(dates::relative_offsets("today or tomorrow"), (std::vector<std::int64_t>{0, 1}));
  EXPECT_EQ(dates::relative_offsets("today, tonight"), std::vector<std::int64_t>{0});
  EXPECT_EQ(dates::relative_offsets("bis morgen"), std::vector<std::int64_t>{1});
  EXPECT_TRUE(dates::relative_offsets("Guten Morgen").empty());
  EXPECT_EQ(dates::relative_offsets("übermorgen"), std::vector<std::int64_t>{2});
  EXPECT_EQ(dates::relative_offsets("послезавтра"), std::vector<std::int64_t>{2});
  EXPECT_EQ(dates::relative_offsets("vidimo se sutra"), std::vector<std::int64_t>{1});
  EXPECT_EQ(dates::relative_offsets("видимо се сутра"), std::vector<std::int64_t>{1});
}

TEST(StatesDay, NumericFormsAndDayNumbersBesideMonthWords) {
  const Day day = d(2025, 6, 14);
  for (const char* yes :
       {"2025-06-14", "on 14.06", "14.06.25", "14/06/2025", "06/14", "14 июня", "june 14",
        "14th of june", "14 juni", "14. јуна", "tomorrow, 14.06", "06/14/25",
        // A part is read as a number however many leading zeros it has.
        "2025-0000000006-14", "14.06.00000002025"}) {
    EXPECT_TRUE(dates::states_day(yes, day)) << yes;
  }
  for (const char* no : {"06-14", "14.06.24", "15 june", "14 decorations", "2025-06-15",
                         // Four parts are no date at all.
                         "14.06.2025.1"}) {
    EXPECT_FALSE(dates::states_day(no, day)) << no;
  }
  EXPECT_TRUE(dates::states_day("14 maybe", d(2025, 5, 14)));
}

TEST(FixDay, CountsRelativeWordsAndWeekdaysFromTheMailsDay) {
  const Day monday = d(2025, 6, 9);
  const Day thursday = d(2025, 6, 12);
  // "tomorrow" read on Thursday gave Friday; the mail meant Tuesday.
  EXPECT_EQ(dates::fix_day(d(2025, 6, 13), "see you tomorrow", monday, thursday), d(2025, 6, 10));
  // The text also writes the proposed day out: it stays.
  EXPECT_EQ(dates::fix_day(d(2025, 6, 13), "tomorrow, 13.06", monday, thursday), d(2025, 6, 13));
  // Mail of today or later: nothing to fix.
  EXPECT_EQ(dates::fix_day(d(2025, 6, 13), "see you tomorrow", thursday, thursday), d(2025, 6, 13));
  // Two relative words: no relative correction.
  EXPECT_EQ(dates::fix_day(d(2025, 6, 13), "today or tomorrow", monday, thursday), d(2025, 6, 13));
  // A weekday counted from today moves to the same weekday after the mail's day.
  EXPECT_EQ(dates::fix_day(d(2025, 6, 18), "let's talk on Wednesday", monday, thursday),
            d(2025, 6, 11));
  // ... unless the day number stands in the text.
  EXPECT_EQ(dates::fix_day(d(2025, 6, 20), "Friday 20", monday, thursday), d(2025, 6, 20));
}

TEST(DayArithmetic, WeekdaysAfterADayAndTheCalendarsEnd) {
  const Day monday = d(2025, 6, 9);
  EXPECT_EQ(dates::weekday_after(monday, 1), d(2025, 6, 16));  // the same weekday: a week on
  EXPECT_EQ(dates::weekday_after(monday, 2), d(2025, 6, 10));
  EXPECT_EQ(dates::weekday_after(monday, 7), d(2025, 6, 15));
  // 9999-12-31 is a Friday; the Monday after it lies past the calendar.
  EXPECT_EQ(dates::weekday_after(d(9999, 12, 30), 5), d(9999, 12, 31));
  EXPECT_EQ(dates::weekday_after(d(9999, 12, 30), 1), std::nullopt);
  EXPECT_EQ(dates::add_days(d(9999, 12, 31), 1), std::nullopt);
  EXPECT_EQ(dates::add_days(d(-9999, 1, 1), -1), std::nullopt);
}

TEST(TiedEvent, FindsTheEventAfterALinkingWord) {
  EXPECT_EQ(dates::tied_event("prepare the slides before the meeting"), "meeting");
  EXPECT_EQ(dates::tied_event("leave before lunch"), "lunch");
  EXPECT_EQ(dates::tied_event("подготовить слайды перед встречей"), "встреч");
  EXPECT_EQ(dates::tied_event("prepare the meeting notes"), std::nullopt);
  EXPECT_EQ(dates::tied_event("before we go somewhere else for the meeting"), std::nullopt);
  EXPECT_FALSE(dates::names_other_event("meetings all week", "meeting"));
  EXPECT_TRUE(dates::names_other_event("meeting, then lunch", "meeting"));
}

TEST(EventPassed, AllEventDaysBetweenTheMailsDayAndToday) {
  const Day mail = d(2025, 6, 9);
  const Day today = d(2025, 6, 12);
  const std::vector<contract::types::triage::VerdictTodo> none;
  EXPECT_TRUE(dates::event_passed("meeting", "The meeting is tomorrow.", std::nullopt, none, mail,
                                  today, berlin()));
  EXPECT_FALSE(dates::event_passed("meeting", "The meeting is on 20 June.", std::nullopt, none,
                                   mail, today, berlin()));
  const contract::types::triage::VerdictMeeting meeting{"2025-06-10T10:00", std::nullopt};
  EXPECT_TRUE(
      dates::event_passed("meeting", "Prepare for it.", meeting, none, mail, today, berlin()));
  EXPECT_FALSE(dates::event_passed("meeting", "Nothing dated here.", std::nullopt, none, mail,
                                   today, berlin()));
}

// Without a day in the mail text, the meeting stands for the event only when its title names
// the event (or, untitled, when the text names no other event); then the explicit dues of
// to-dos about the event count, each of them.
TEST(EventPassed, TheMeetingThenTheExplicitDuesStandInForTheEventsDays) {
  using contract::types::triage::TodoOwner;
  using contract::types::triage::VerdictMeeting;
  using contract::types::triage::VerdictTodo;
  const Day mail = d(2025, 6, 9);
  const Day today = d(2025, 6, 12);
  const VerdictTodo other{"book a room", "2025-06-20", TodoOwner::kMe, true};
  struct Case {
    const char* name;
    const char* text;
    std::optional<VerdictMeeting> meeting;
    std::vector<VerdictTodo> todos;
    bool passed;
  };
  const Case cases[] = {
      {"titled after the event",
       "Prepare.",
       VerdictMeeting{"2025-06-10T10:00", " Meeting "},
       {},
       true},
      {"titled after another event",
       "Prepare.",
       VerdictMeeting{"2025-06-10T10:00", "Lunch"},
       {},
       false},
      {"a blank title, no other event",
       "Prepare.",
       VerdictMeeting{"2025-06-10T10:00", "\u00A0\u3000"},
       {},
       true},
      {"a blank title, another event named",
       "Prepare for lunch.",
       VerdictMeeting{"2025-06-10T10:00", std::nullopt},
       {},
       false},
      {"a meeting on today",
       "Prepare.",
       VerdictMeeting{"2025-06-12T10:00", std::nullopt},
       {},
       false},
      {"a meeting before the mail",
       "Prepare.",
       VerdictMeeting{"2025-06-08T10:00", std::nullopt},
       {},
       false},
      {"an explicit due about the event",
       "Prepare.",
       std::nullopt,
       {{"prep the meeting", "2025-06-10", TodoOwner::kMe, true}, other},
       true},
      {"every due about the event counts",
       "Prepare.",
       std::nullopt,
       {{"prep the meeting", "2025-06-10", TodoOwner::kMe, true},
        {"chair the meeting", "2025-06-20", TodoOwner::kMe, true}},
       false},
      {"a due not marked explicit",
       "Prepare.",
       std::nullopt,
       {{"prep the meeting", "2025-06-10", TodoOwner::kMe, std::nullopt}},
       false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dates::event_passed("meeting", c.text, c.meeting, c.todos, mail, today, berlin()),
              c.passed)
        << c.name;
  }
}

TEST(Sentences, CutAtLineEndsMarksAndFullStopsBeforeCapitals) {
  EXPECT_EQ(dates::sentences("Please confirm. Thanks").size(), 2U);
  EXPECT_EQ(dates::sentences("version 2.0 is out").size(), 1U);
  EXPECT_EQ(dates::sentences("e.g. monday").size(), 1U);
  EXPECT_EQ(dates::sentences("a!b?c\n\n  \nd").size(), 4U);
}

TEST(MailDeadline, OneDistinctDayLaterThanTheAnchor) {
  const Day anchor = d(2025, 6, 2);
  const std::string mail = "Hi. Please send the report by 6 June. Lunch is on Friday.";
  EXPECT_EQ(dates::mail_deadline(mail, "Send the report", anchor), d(2025, 6, 6));
  EXPECT_EQ(dates::mail_deadline("Reports due 5 June. The report is due 6 June.", "report", anchor),
            std::nullopt);
  EXPECT_EQ(dates::mail_deadline("The report is due 1 June.", "report", anchor), std::nullopt);
  const std::vector<contract::types::triage::VerdictTodo> todos = {
      {"Send the report", std::nullopt, contract::types::triage::TodoOwner::kMe, std::nullopt},
      {"Call Anna", "2025-06-03", contract::types::triage::TodoOwner::kMe, false}};
  const auto filled = classify::fill_due_from_mail(todos, mail, anchor, std::nullopt);
  ASSERT_EQ(filled.size(), 2U);
  EXPECT_TRUE(filled[0].from_mail);
  EXPECT_EQ(filled[0].todo.due, "2025-06-06");
  EXPECT_EQ(filled[0].todo.due_explicit, true);
  EXPECT_FALSE(filled[1].from_mail);
  EXPECT_EQ(filled[1].todo, todos[1]);
}

TEST(MeetingSignal, StemsPhrasesAndTheNeedForOne) {
  EXPECT_TRUE(dates::meeting_signal("Quick sync", ""));
  EXPECT_TRUE(dates::meeting_signal("", "let's catch upon it"));
  EXPECT_TRUE(dates::meeting_signal("callback please", ""));
  EXPECT_FALSE(dates::meeting_signal("calligraphy class", ""));
  EXPECT_TRUE(dates::meeting_signal("", "созвонимся завтра"));
  EXPECT_TRUE(dates::meeting_needs_signal("Invoice", "due tomorrow"));
  EXPECT_TRUE(dates::meeting_needs_signal("Plan", "Freitag"));
  EXPECT_FALSE(dates::meeting_needs_signal("Invoice", "attached"));
}

TEST(DateWords, FullUnicodeCaseWhiteSpaceAndByteLengths) {
  // Relative words and weekdays are read after full lower-casing; the German "morgen" only
  // as written.
  EXPECT_EQ(dates::relative_offsets("SEE YOU TOMORROW"), std::vector<std::int64_t>{1});
  EXPECT_EQ(dates::relative_offsets("ДО ЗАВТРА"), std::vector<std::int64_t>{1});
  EXPECT_EQ(dates::relative_offsets("ÜBERMORGEN"), std::vector<std::int64_t>{2});
  EXPECT_TRUE(dates::relative_offsets("MORGEN").empty());
  EXPECT_EQ(dates::relative_offsets("Morgen,morgen"), std::vector<std::int64_t>{1});
  EXPECT_EQ(dates::named_weekdays("ČETVRTAK ili FREITAGS"), (std::vector<std::uint8_t>{4, 5}));
  EXPECT_TRUE(dates::states_day("14 JUNE", d(2025, 6, 14)));
  EXPECT_TRUE(dates::states_day("14 MÄRZ", d(2025, 3, 14)));
  // A full stop cuts before any white space and any upper-case letter.
  EXPECT_EQ(dates::sentences("Done.\u00A0Öffnen").size(), 2U);
  EXPECT_EQ(dates::sentences("Done.\u3000Next").size(), 2U);
  EXPECT_EQ(dates::sentences("Done.\u00A0öffnen").size(), 1U);
  EXPECT_EQ(dates::sentences("Done.\u2028\u0130stanbul").size(), 2U);
  // One white-space character, then the capital: two blanks do not cut.
  EXPECT_EQ(dates::sentences("Done.  Next").size(), 1U);
  // Any white space ends a word: of phrases, of day numbers beside month words, of linking
  // words.
  EXPECT_EQ(dates::relative_offsets("tomorrow\u00A0today"), (std::vector<std::int64_t>{0, 1}));
  EXPECT_TRUE(dates::states_day("14\u00A0ИЮНЯ", d(2025, 6, 14)));
  EXPECT_EQ(dates::tied_event("before\u3000the\u3000meeting"), "meeting");
  // An ASCII stem allows four more bytes, not four more characters.
  EXPECT_TRUE(dates::meeting_signal("callöö", ""));
  EXPECT_FALSE(dates::meeting_signal("callööx", ""));
}

TEST(MailDeadline, ADueOfOnlyWhiteSpaceIsFilledAnyOtherIsKept) {
  const Day anchor = d(2025, 6, 2);
  const std::string mail = "Please send the report by 6 June.";
  struct Case {
    const char* due;
    bool filled;
  };
  const Case cases[] = {
      {"", true},
      {" \t", true},
      {"\u00A0\u3000\u2028", true},
      // Not white space: the due stands as the model wrote it.
      {"\u200B", false},
      {"next week", false},
  };
  for (const auto& c : cases) {
    const std::vector<contract::types::triage::VerdictTodo> todos = {
        {"Send the report", c.due, contract::types::triage::TodoOwner::kMe, std::nullopt}};
    const auto filled = classify::fill_due_from_mail(todos, mail, anchor, std::nullopt);
    ASSERT_EQ(filled.size(), 1U);
    EXPECT_EQ(filled[0].from_mail, c.filled) << c.due;
    EXPECT_EQ(filled[0].todo.due, c.filled ? std::optional<std::string>("2025-06-06")
                                           : std::optional<std::string>(c.due))
        << c.due;
  }
}

// ---- one-line summaries -------------------------------------------------------------------

TEST(Glanceable, DropsTheReportingLeadInAndCutsAtAClauseBreak) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"The bank assistant says you need to sign the form by Friday",
       "Need to sign the form by Friday"},
      {"Accounts: says the invoice is ready", "Accounts: says the invoice is ready"},
      {"Says hello", "Says hello"},
      {"The system notifies the user", "The system notifies the user"},
      {"one two three four five six seven eight says that the form is due",
       "one two three four five six seven eight says that the form is due"},
      {"Банк сообщает что карта готова к выдаче", "Карта готова к выдаче"},
      {"  spaced   out  ", "spaced out"},
      {"The bank says \u00DFig news today here", "SSig news today here"},
      {"Bank\u0085says\u2028you must pay now", "Must pay now"},
      {"Bank says \u2014 pay the bill now", "Pay the bill now"},
      {"- note this", "note this"},
      {"Really? Bank says you must pay now", "Really? Bank says you must pay now"},
  };
  for (const auto& c : cases) EXPECT_EQ(one_liner::glanceable(c.in), c.out) << c.in;

  const std::string hundred(100, 'a');
  EXPECT_EQ(one_liner::glanceable(hundred), hundred);
  // Lengths count characters, not bytes.
  std::string cyrillic;
  for (int i = 0; i < 100; ++i) cyrillic += "\u0434";
  EXPECT_EQ(one_liner::glanceable(cyrillic), cyrillic);
  EXPECT_EQ(one_liner::glanceable(cyrillic + "\u0434"), cyrillic + "\u2026");
  EXPECT_EQ(one_liner::glanceable("The bank SAYS:\u00A0you\u3000must pay the bill"),
            "Must pay the bill");
  EXPECT_EQ(one_liner::absolute_days("call this\u00A0morning", d(2025, 6, 14)), "call on 14 Jun");
  EXPECT_EQ(one_liner::absolute_days("TOMORROW", d(2025, 12, 31)), "On 1 Jan");
  const std::string long_words =
      std::string(60, 'x') + "; " + std::string(17, 'y') + ", " + std::string(40, 'z');
  EXPECT_EQ(one_liner::glanceable(long_words),
            std::string(60, 'x') + "; " + std::string(17, 'y') + "\u2026");
  const std::string full_stop = std::string(60, 'x') + ". " + std::string(50, 'z');
  EXPECT_EQ(one_liner::glanceable(full_stop), std::string(60, 'x') + ".");
  // A break is found whole in the first 100 characters: a full stop whose space is the 101st
  // is no break, so the cut ends in "…".
  EXPECT_EQ(one_liner::glanceable(std::string(99, 'x') + ". yyy"),
            std::string(99, 'x') + ".\u2026");
  const std::string early = std::string(10, 'x') + ", " + std::string(30, 'y') + " " +
                            std::string(30, 'z') + " " + std::string(40, 'w');
  EXPECT_EQ(one_liner::glanceable(early), std::string(10, 'x') + ", " + std::string(30, 'y') + " " +
                                              std::string(30, 'z') + "\u2026");
  // A break counts with more than 49 characters (not bytes) before it.
  const auto repeat = [](std::string_view unit, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += unit;
    return out;
  };
  const std::string tail = repeat("y", 20) + " " + repeat("z", 40);
  for (const std::string_view unit : {"x", "\u0434"}) {
    EXPECT_EQ(one_liner::glanceable(repeat(unit, 49) + ", " + tail),
              repeat(unit, 49) + ", " + repeat("y", 20) + "\u2026")
        << unit;
    EXPECT_EQ(one_liner::glanceable(repeat(unit, 50) + ", " + tail), repeat(unit, 50) + "\u2026")
        << unit;
  }
}

// The edges of the lead-in cut and of the clause breaks that the table above leaves open.
TEST(Glanceable, CutNeedsThreeWordsAfterTheVerbAndADashBreakEndsInAnEllipsis) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      // Three words after the stepped-over addressees are enough; two are not.
      {"Bank says you pay this now", "Pay this now"},
      {"Bank says you pay now", "Bank says you pay now"},
      // The verb as the eighth word still counts.
      {"a b c d e f g says pay this now", "Pay this now"},
      // The dash and colon breaks keep their punctuation only to strip it again.
      {std::string(60, 'x') + " \u2014 " + std::string(50, 'z'), std::string(60, 'x') + "\u2026"},
      {std::string(60, 'x') + ": " + std::string(50, 'z'), std::string(60, 'x') + "\u2026"},
  };
  for (const auto& c : cases) EXPECT_EQ(one_liner::glanceable(c.in), c.out) << c.in;
}

TEST(AbsoluteDays, WritesRelativeDaysAsTheDayOfTheMail) {
  const Day june14 = d(2025, 6, 14);
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"Meeting tomorrow at 10", "Meeting on 15 Jun at 10"},
      {"Due tomorrow", "Due 15 Jun"},
      {"Tomorrow: call the bank", "On 15 Jun: call the bank"},
      {"call this afternoon", "call on 14 Jun"},
      {"встреча завтра в 10", "встреча 15 июня в 10"},
      {"tomorrow's plan", "on 15 Jun's plan"},
      {"paid yesterday", "paid on 13 Jun"},
      {"since yesterday", "since 13 Jun"},
      {"позавчера", "12 июня"},
      {"this week", "this week"},
      {"\u0417\u0410\u0412\u0422\u0420\u0410", "15 \u0438\u044e\u043d\u044f"},
      {"Due\u3000tomorrow", "Due\u300015 Jun"},
      {"This\u2007evening", "On 14 Jun"},
      {"by this  morning", "by 14 Jun"},
      {"this, morning", "this, morning"},
      // Other characters between do not change the previous word.
      {"due: today", "due: 14 Jun"},
      {"Tonight, tomorrow", "On 14 Jun, on 15 Jun"},
      {"BY tomorrow", "BY 15 Jun"},
      {"due (tomorrow)", "due (15 Jun)"},
      {"2tomorrow", "2tomorrow"},
      {"\u00c9t\u00e9 today", "\u00c9t\u00e9 on 14 Jun"},
      {"due \u0437\u0430\u0432\u0442\u0440\u0430 today",
       "due 15 \u0438\u044e\u043d\u044f on 14 Jun"},
  };
  for (const auto& c : cases) EXPECT_EQ(one_liner::absolute_days(c.in, june14), c.out) << c.in;
  // Past the calendar's ends the mail's own day stands.
  EXPECT_EQ(one_liner::absolute_days("due tomorrow", d(9999, 12, 31)), "due 31 Dec");
  EXPECT_EQ(one_liner::absolute_days("\u043f\u043e\u0437\u0430\u0432\u0447\u0435\u0440\u0430",
                                     d(-9999, 1, 2)),
            "2 \u044f\u043d\u0432\u0430\u0440\u044f");
}

}  // namespace
}  // namespace orvel::triage
