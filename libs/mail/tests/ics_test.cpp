/*
 * Pins down how calendar text becomes events, times, durations and embedded zones, and which bad
 * input is dropped quietly and which fails the whole parse. Small builders wrap a test's own
 * lines: only_event() calls event(), which calls calendar(), which turns LF into CRLF, and parse()
 * then reads the result. Tests that depend on exact line ends pass their text to parse() directly.
 * Time, duration and text readers are also run alone through tables of input and expected value.
 * Zone tests either read VTIMEZONE text or build an EmbeddedZone by hand, which reaches offsets
 * and years at the edge of the range. The tests share constants and builders but no changing
 * state, so they can run in any order.
 */
#include "orvel/mail/ics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixture.h"
#include "orvel/testing/expected.h"

namespace orvel::mail::ics {
namespace {

using orvel::testing::ErrorIs;
using orvel::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Optional;
using ::testing::SizeIs;

// Takes plain ints so that tests can pass literals; all but the year are narrowed to eight bits,
// so those must stay within 0 to 255. The year is passed on as it is, which lets the range tests
// use -9999.
CivilDateTime at(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  return CivilDateTime{CivilDate{y, static_cast<std::uint8_t>(mo), static_cast<std::uint8_t>(d)},
                       static_cast<std::uint8_t>(h), static_cast<std::uint8_t>(mi),
                       static_cast<std::uint8_t>(s), 0};
}

// The body must be empty or end in LF, because END:VCALENDAR is appended straight after it and
// would otherwise join the body's last line.
std::string calendar(std::string_view body) {
  return mail::testing::crlf("BEGIN:VCALENDAR\nVERSION:2.0\n" + std::string(body) +
                             "END:VCALENDAR\n");
}

// UID:e1 comes first, so a body may carry a UID of its own: the later line replaces this one, as
// the test with UID "x" shows.
std::string event(std::string_view body) {
  return calendar("BEGIN:VEVENT\nUID:e1\n" + std::string(body) + "END:VEVENT\n");
}

// Uses EXPECT because the ASSERT macros return without a value and so cannot stand in a function
// that returns an Event. The event is returned by value, since the parsed calendar ends with this
// call.
Event only_event(std::string_view body) {
  auto cal = parse(event(body));
  EXPECT_THAT(cal, IsOk());
  EXPECT_THAT(cal->events, SizeIs(1));
  return cal->events.at(0);
}

TEST(IcsParse, UnfoldsCrlfSpaceAndLfTab) {
  // A line end followed by one white space character is a fold, and both go: "plan", CRLF, space,
  // "ning" joins to "planning". The space before "review" is inside the line and stays.
  EXPECT_EQ(only_event("SUMMARY:Quarterly plan\n ning review\n").summary,
            "Quarterly planning review");
  // Passed to parse() without the builders, which would turn LF into CRLF. It also shows that the
  // last END line needs no line end.
  const auto cal =
      parse("BEGIN:VCALENDAR\nBEGIN:VEVENT\nUID:x\nSUMMARY:Bud\n\tget\nEND:VEVENT\nEND:VCALENDAR");
  ASSERT_THAT(cal, IsOk());
  EXPECT_EQ(cal->events.at(0).summary, "Budget");
}

TEST(IcsParse, SizeAndNestingCaps) {
  std::string big = event("");
  // The padding alone is as long as the cap, so the text around it pushes the total over.
  big.insert(big.find("END:VEVENT"), "X-PAD:" + std::string(kMaxCalendarBytes, 'a') + "\r\n");
  EXPECT_THAT(parse(big), ErrorIs(MailError::kTooLarge));
  std::string exact = event("DESCRIPTION:");
  // Fills the text to one byte past the cap: 12 is the length of "DESCRIPTION:", and the padding
  // is the cap plus one less what is already there. The size check below guards this sum if the
  // builders change.
  exact.insert(exact.find("DESCRIPTION:") + 12,
               std::string(kMaxCalendarBytes + 1 - exact.size(), 'a'));
  ASSERT_EQ(exact.size(), kMaxCalendarBytes + 1);
  EXPECT_THAT(parse(exact), ErrorIs(MailError::kTooLarge));

  // The calendar itself is level 1, so depth 8 adds X1 to X7, closed in reverse order. The BEGIN
  // prefix is a parameter so that the same shape can be tried in lower case and with parameters.
  const auto nested = [](int depth, const std::string& begin) {
    std::string text = "BEGIN:VCALENDAR\n";
    for (int i = 1; i < depth; ++i) text += begin + "X" + std::to_string(i) + "\n";
    for (int i = depth - 1; i >= 1; --i) text += "END:X" + std::to_string(i) + "\n";
    return text + "END:VCALENDAR\n";
  };
  // 2000 events and the calendar's own line make 2001 BEGIN lines, one more than is read; the test
  // with 1999 events covers the accepted side.
  const auto many = [](const std::string& begin) {
    std::string text = "BEGIN:VCALENDAR\n";
    for (int i = 0; i < 2000; ++i) text += begin + "VEVENT\nEND:VEVENT\n";
    return text + "END:VCALENDAR\n";
  };
  // Eight levels read and nine do not. The lower-case "begin:" also shows that the depth count
  // does not depend on the case of the name.
  EXPECT_THAT(parse(nested(8, "begin:")), IsOk());
  EXPECT_THAT(parse(nested(9, "begin:")), ErrorIs(MailError::kInvalidCalendar));
  EXPECT_THAT(parse(many("BEGIN:")), ErrorIs(MailError::kInvalidCalendar));
  // BEGIN and END take no parameters: lines with them would slip past both caps.
  for (const std::string& text :
       {nested(9, "BEGIN;X=1:"), many("BEGIN;X=1:"), nested(2, "BEGIN;X=1:"),
        event("").replace(event("").find("END:VEVENT"), 10, "END;X=1:VEVENT")}) {
    // The two-level text is far below both caps and the last one only alters an END line, so their
    // failure comes from the parameter and not from a count.
    EXPECT_THAT(parse(text), ErrorIs(MailError::kInvalidCalendar)) << text.substr(0, 60);
  }
}

TEST(IcsParse, RejectsUnreadableText) {
  // In order: no text, no component, a line without a colon, an event still open when the calendar
  // ends, and an event with no calendar around it. None of them gives a partial result.
  for (const char* text :
       {"", "hello", "BEGIN:VCALENDAR\nSUMMARY x\nEND:VCALENDAR",
        "BEGIN:VCALENDAR\nBEGIN:VEVENT\nEND:VCALENDAR", "BEGIN:VEVENT\nEND:VEVENT"}) {
    EXPECT_THAT(parse(text), ErrorIs(MailError::kInvalidCalendar)) << text;
  }
}

TEST(IcsParse, EventsNeedUid) {
  // An event with no UID, or one that is blank after trimming, is left out, yet the calendar still
  // reads. Callers must therefore expect a good result with an empty event list.
  const auto cal = parse(calendar(
      "METHOD: request \nBEGIN:VEVENT\nSUMMARY:a\nEND:VEVENT\nBEGIN:VEVENT\nUID:  \nEND:VEVENT\n"));
  ASSERT_THAT(cal, IsOk());
  EXPECT_THAT(cal->events, IsEmpty());
  EXPECT_EQ(cal->method, "REQUEST");
}

TEST(IcsParse, AttendeesAndOrganizer) {
  // The quotes around "Boss, The" keep the comma inside the name and are not part of it. The
  // "mailto:" prefix matches in any case and may be missing, as in the last line.
  const Event e = only_event(
      "ORGANIZER;CN=\"Boss, The\":MAILTO:Boss@Example.COM\n"
      "ATTENDEE;CN=Ann;PARTSTAT=accepted;RSVP=TRUE;ROLE=req-participant:MAILTO:Ann.Lee@Example."
      "com\n"
      "ATTENDEE;PARTSTAT=declined;RSVP=yes:mailto:bob@example.com\n"
      "ATTENDEE:mailto:no-at-sign\n"
      "ATTENDEE;CN= :carol@example.com\n");
  ASSERT_TRUE(e.organizer);
  EXPECT_EQ(e.organizer->address, "boss@example.com");
  EXPECT_EQ(e.organizer->name, "Boss, The");
  // Four ATTENDEE lines give three attendees: the one without an at sign is dropped and does not
  // fail the event, so the indexes below skip it.
  ASSERT_THAT(e.attendees, SizeIs(3));
  EXPECT_EQ(e.attendees[0],
            (Attendee{"ann.lee@example.com", "Ann", "ACCEPTED", true, "REQ-PARTICIPANT"}));
  EXPECT_EQ(e.attendees[1].partstat, "DECLINED");
  // RSVP=yes does not count as a request for an answer, while RSVP=TRUE above does.
  EXPECT_FALSE(e.attendees[1].rsvp);
  // An attendee without PARTSTAT gets NEEDS-ACTION, so readers of partstat need no case for an
  // absent value. A blank CN, in contrast, gives no name at all.
  EXPECT_EQ(e.attendees[2].partstat, "NEEDS-ACTION");
  EXPECT_EQ(e.attendees[2].name, std::nullopt);
}

// STATUS and ROLE are upper-cased as Unicode text, PARTSTAT only in its ASCII letters.
TEST(IcsParse, UpperCasingOfStatusRoleAndPartstat) {
  const Event e = only_event(
      "STATUS:conf\u0131rmed\n"
      "ATTENDEE;ROLE=cha\u0131r;PARTSTAT=decl\u0131ned:mailto:a@example.com\n"
      "ATTENDEE;ROLE=stra\u00dfe:mailto:b@example.com\n");
  EXPECT_EQ(e.status, "CONFIRMED");
  ASSERT_THAT(e.attendees, SizeIs(2));
  EXPECT_EQ(e.attendees[0].role, "CHAIR");
  EXPECT_EQ(e.attendees[0].partstat, "DECL\u0131NED");
  EXPECT_EQ(e.attendees[1].role, "STRASSE");
}

TEST(IcsParse, AttendeeCap) {
  std::string body;
  // Writes p0 to p1000, one more than is kept. The first 1000 stay in order, so the last is p999,
  // and the extra line is dropped without failing the event.
  for (int i = 0; i < 1001; ++i) body += "ATTENDEE:mailto:p" + std::to_string(i) + "@example.com\n";
  const Event e = only_event(body);
  ASSERT_THAT(e.attendees, SizeIs(1000));
  EXPECT_EQ(e.attendees.back().address, "p999@example.com");
}

TEST(IcsParse, TimesTextAndSequence) {
  // DTEND has no VALUE parameter and is still a date, because its eight digits decide. An end and
  // a duration may both be present and are both kept. Of the two SUMMARY lines the later one wins.
  const Event e = only_event(
      "DTSTART;VALUE=DATE:20240315\nDTEND:20240316\nDURATION:P1W\nSEQUENCE:+7\n"
      "SUMMARY:Lunch\\, then talk\\nsecond line\\\\\nSUMMARY:Review\nRRULE:FREQ=WEEKLY\n"
      "STATUS: cancelled\nLOCATION:   \nRECURRENCE-ID;TZID=Europe/Paris:20240315T100000\n");
  EXPECT_EQ(e.start, (IcsTime{DateOnly{CivilDate{2024, 3, 15}}}));
  EXPECT_EQ(e.end, (IcsTime{DateOnly{CivilDate{2024, 3, 16}}}));
  EXPECT_EQ(e.duration, (IcsDuration{7, 0, false}));
  EXPECT_EQ(e.sequence, 7u);
  EXPECT_EQ(e.summary, "Review");
  EXPECT_EQ(e.status, "CANCELLED");
  EXPECT_EQ(e.location, std::nullopt);
  EXPECT_TRUE(e.recurring);
  // The recurrence id is kept as a raw property with its parameters, so its zone is looked up by
  // name here and not through a parsed time.
  ASSERT_TRUE(e.recurrence_id);
  EXPECT_EQ(*e.recurrence_id->parameter("TZID"), "Europe/Paris");
  ASSERT_TRUE(e.start_property);
  EXPECT_EQ(e.start_property->value, "20240315");

  // With the C++ escapes removed, the value is "Lunch\, then talk\Nsecond\\x\". Upper-case \N is a
  // line break like \n, a doubled backslash gives one, and the lone one at the end is dropped.
  EXPECT_EQ(only_event("SUMMARY:Lunch\\, then talk\\Nsecond\\\\x\\\n").summary,
            "Lunch, then talk\nsecond\\x");
  // A later blank SUMMARY clears the earlier one, so the last line decides even when it carries
  // nothing.
  EXPECT_EQ(only_event("SUMMARY:first\nSUMMARY: \n").summary, std::nullopt);
  // A later single-valued property that does not read still replaces the earlier one.
  const Event later = only_event(
      "ORGANIZER:mailto:a@example.com\nORGANIZER:mailto:nobody\n"
      "DTSTART:20240315T100000Z\nDTSTART:2024031\nDURATION:PT1H\nDURATION:P1.5D\n");
  EXPECT_EQ(later.organizer, std::nullopt);
  EXPECT_EQ(later.start, std::nullopt);
  // start is empty but start_property still holds the raw "2024031", so code can tell an
  // unreadable DTSTART from an absent one.
  ASSERT_TRUE(later.start_property);
  EXPECT_EQ(later.start_property->value, "2024031");
  EXPECT_EQ(later.duration, std::nullopt);
  // A negative, non-numeric or too large sequence reads as 0 and does not fail the event.
  // 4294967296 is one past the largest 32-bit value, which the line after the loop accepts.
  for (const char* seq : {"-1", "4294967296", "x"}) {
    EXPECT_EQ(only_event("SEQUENCE:" + std::string(seq) + "\n").sequence, 0u) << seq;
  }
  EXPECT_EQ(only_event("SEQUENCE:4294967295\n").sequence, 4294967295u);
}

// Trimming is Unicode white space in every field and addresses lower-case as Unicode text;
// 2000 BEGIN lines are still read.
TEST(IcsParse, UnicodeWhiteSpaceAndCaseAcrossFields) {
  std::string many = "BEGIN:VCALENDAR\n";
  // 1999 events and the calendar's own line make exactly 2000 BEGIN lines.
  for (int i = 0; i < 1999; ++i) many += "BEGIN:VEVENT\nUID:u\nEND:VEVENT\n";
  many += "END:VCALENDAR\n";
  EXPECT_THAT(parse(many), IsOk());
  const Event e = only_event(
      "UID:\u3000x\u00a0\n"
      "SUMMARY:\u00a0\u2007\n"
      "ATTENDEE:MAILTO:\u00d6MER@EXAMPLE.COM\n"
      "ORGANIZER;CN=\u3000:mailto:a@b\n"
      "DTSTART;TZID=\"Custom Berlin\";VALUE=Date-Time:20240701T120000z\n"
      "DTEND;VALUE=Date:20240701\n"
      "STATUS:tentative\u2028\n"
      "SEQUENCE:\u00a012\u00a0\n"
      "DURATION:\u3000-P2W\n");
  EXPECT_EQ(e.uid, "x");
  EXPECT_EQ(e.summary, std::nullopt);
  ASSERT_THAT(e.attendees, SizeIs(1));
  EXPECT_EQ(e.attendees[0].address, "\u00f6mer@example.com");
  ASSERT_TRUE(e.organizer);
  EXPECT_EQ(e.organizer->name, std::nullopt);
  // The lower-case z at the end makes this a UTC time, so the TZID beside it has no effect: 12:00
  // UTC on 1 July 2024 is 1719835200000 ms.
  EXPECT_EQ(e.start, (IcsTime{UtcTime{1719835200000}}));
  EXPECT_EQ(e.end, (IcsTime{DateOnly{CivilDate{2024, 7, 1}}}));
  EXPECT_EQ(e.status, "TENTATIVE");
  EXPECT_EQ(e.sequence, 12u);
  // Weeks are folded into days, so -P2W is 14 days with the sign kept in its own flag.
  EXPECT_EQ(e.duration, (IcsDuration{14, 0, true}));
  // The zone id is trimmed before it is matched, so the padded TZID still fits the quoted "Z1".
  // The zone has no observances, yet the event keeps its raw component.
  const auto cal = parse(
      calendar("METHOD:\u00a0publish\u00a0\nBEGIN:VTIMEZONE\nTZID:\u00a0Z1\u00a0\nEND:VTIMEZONE\n"
               "BEGIN:VEVENT\nUID:a\nDTSTART;TZID=\"Z1\":20240701T120000\nEND:VEVENT\n"));
  ASSERT_THAT(cal, IsOk());
  EXPECT_EQ(cal->method, "PUBLISH");
  EXPECT_THAT(cal->events.at(0).timezones, SizeIs(1));
  EXPECT_EQ(cal->events.at(0).start, (IcsTime{ZonedTime{at(2024, 7, 1, 12), "Z1"}}));
}

// Text values are unescaped as they stand: only the identifying fields are trimmed, so the
// white space around a title, a place or a description stays.
TEST(IcsParse, TextValuesKeepTheirWhiteSpace) {
  // Each row sets one field and leaves the others empty, so a value that lands in the wrong field
  // fails too.
  struct Case {
    const char* line;
    std::optional<std::string> summary, location, description;
  };
  const Case cases[] = {
      {"SUMMARY:  Lunch\\, soon  \n", "  Lunch, soon  ", {}, {}},
      {"LOCATION:\u00a0Room 4\n", {}, "\u00a0Room 4", {}},
      {"DESCRIPTION:Agenda\\n  \n", {}, {}, "Agenda\n  "},
      {"SUMMARY:a\\ \n", "a ", {}, {}},
      {"SUMMARY: \\n \n", {}, {}, {}},
  };
  for (const auto& c : cases) {
    const Event e = only_event(c.line);
    // The last SUMMARY row unescapes to a space, a line break and a space, and counts as absent:
    // blankness is judged on white space of every kind, though text that has other characters is
    // not trimmed.
    EXPECT_EQ(e.summary, c.summary) << c.line;
    EXPECT_EQ(e.location, c.location) << c.line;
    EXPECT_EQ(e.description, c.description) << c.line;
  }
}

// Carriage returns never reach a text, also where one follows a backslash.
TEST(IcsUnescapeText, Table) {
  // The results match removing the carriage returns first and unescaping afterwards: backslash,
  // CR, "b" becomes "b", and backslash, CR, LF becomes a line break. A backslash therefore applies
  // to the next character that is not a CR.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"a\\,b\\;c", "a,b;c"}, {"x\\ny\\N", "x\ny\n"}, {"two\\\\one", "two\\one"},
      {"end\\", "end"},       {"a\r\nb\r", "a\nb"},   {"a\\\rb", "ab"},
      {"x\\\r\nz", "x\nz"},   {"end\\\r", "end"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(unescape_text(text), expected) << text;
  }
  // A lone CR does not end a line, so "B" still belongs to SUMMARY. The text goes to parse()
  // directly to keep its mixed line ends.
  const auto cal = parse(
      "BEGIN:VCALENDAR\nBEGIN:VEVENT\nUID:x\nSUMMARY:Plan\\\rB\nEND:VEVENT\n"
      "END:VCALENDAR\n");
  ASSERT_THAT(cal, IsOk());
  EXPECT_EQ(cal->events.at(0).summary, "PlanB");
}

TEST(IcsParseTime, Forms) {
  using P = std::vector<RawParameter>;
  EXPECT_EQ(parse_time("20240315", {}), (IcsTime{DateOnly{CivilDate{2024, 3, 15}}}));
  EXPECT_EQ(parse_time("20240315", P{{"VALUE", "date"}}),
            (IcsTime{DateOnly{CivilDate{2024, 3, 15}}}));
  // Asking for a date does not cut the time off a longer value; the value is refused.
  EXPECT_EQ(parse_time("20240315T120000", P{{"VALUE", "DATE"}}), std::nullopt);
  // Any VALUE parameter of "date" asks for a date, not only the first one written.
  EXPECT_EQ(parse_time("20240315T120000", P{{"VALUE", "DATE-TIME"}, {"VALUE", "Date"}}),
            std::nullopt);
  EXPECT_EQ(parse_time("20240315", P{{"VALUE", "DATE-TIME"}, {"VALUE", "date"}}),
            (IcsTime{DateOnly{CivilDate{2024, 3, 15}}}));
  EXPECT_EQ(parse_time("20240701T100000Z", {}), (IcsTime{UtcTime{1719828000000}}));
  // Outer spaces are trimmed and the first TZID wins, unlike VALUE above, where any "date" counts.
  // The zone name is stored as written, without a check that such a zone exists.
  EXPECT_EQ(parse_time(" 20240701T100000 ", P{{"TZID", "W. Europe Standard Time"}, {"TZID", "x"}}),
            (IcsTime{ZonedTime{at(2024, 7, 1, 10), "W. Europe Standard Time"}}));
  // Second 60, a leap second, is lowered to 59, whereas hour 24 on the next line is refused and
  // not carried into the next day.
  EXPECT_EQ(parse_time("20240701t100060", {}), (IcsTime{FloatingTime{at(2024, 7, 1, 10, 0, 59)}}));
  EXPECT_EQ(parse_time("20240701T240000", {}), std::nullopt);
  EXPECT_EQ(parse_time("20240230", {}), std::nullopt);
  EXPECT_EQ(parse_time("2024070", {}), std::nullopt);
  EXPECT_TRUE(is_valid_date("20240229"));
  EXPECT_FALSE(is_valid_date("20230229"));
  // This text is eight characters long, so the length check alone would let it through; the
  // hyphens are what fail it.
  EXPECT_FALSE(is_valid_date("2023-2-1"));
}

TEST(IcsParseTime, Edges) {
  // Only seconds are forgiving: 99 becomes 59, but minute 60 gives no time. A final Z still means
  // UTC after ignored characters, as ".5Z" shows. 1900 is not a leap year and 2000 is, and a
  // full-width zero is not a digit.
  const std::pair<const char*, std::optional<IcsTime>> cases[] = {
      // Unicode white space around the value is trimmed.
      {"\u00a020240701T100000Z\u3000", IcsTime{UtcTime{1719828000000}}},
      {"\u202820240315\u0085", IcsTime{DateOnly{CivilDate{2024, 3, 15}}}},
      {"20240701T100000z", IcsTime{UtcTime{1719828000000}}},
      // Eight characters with a lower-case "t" are read as a date, and are none.
      {"2024t701", std::nullopt},
      {"2024T701", std::nullopt},
      // Characters after the seconds are ignored; fewer than six after "T" are not a time.
      {"20240701T100000.5", IcsTime{FloatingTime{at(2024, 7, 1, 10)}}},
      {"20240701T10000", std::nullopt},
      {"20240701T100000.5Z", IcsTime{UtcTime{1719828000000}}},
      {"20240701T106000", std::nullopt},
      {"20240701T100099", IcsTime{FloatingTime{at(2024, 7, 1, 10, 0, 59)}}},
      {"20240701T10+000", std::nullopt},
      {"00000101", IcsTime{DateOnly{CivilDate{0, 1, 1}}}},
      {"99991231T235959Z", IcsTime{UtcTime{253402300799000}}},
      {"19000229", std::nullopt},
      {"20000229", IcsTime{DateOnly{CivilDate{2000, 2, 29}}}},
      {"2024\uff10701", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_time(text, {}), expected) << text;
}

TEST(IcsDurationParse, Table) {
  // Days and seconds are counted apart: PT1H30M is 0 days and 3600 + 1800 = 5400 seconds. Hours
  // need the "T" before them and days must not follow it. "P1DT" reads because a day was given,
  // while "PT" has no amount at all. One million days is the largest count accepted.
  const std::pair<const char*, std::optional<IcsDuration>> cases[] = {
      {"P1W", IcsDuration{7, 0, false}},
      {"PT1H30M", IcsDuration{0, 5400, false}},
      {"-PT15M", IcsDuration{0, 900, true}},
      {"+p1dt2h", IcsDuration{1, 7200, false}},
      {"P1DT", IcsDuration{1, 0, false}},
      {"P1000000D", IcsDuration{1000000, 0, false}},
      {"P1000001D", std::nullopt},
      {"P1H", std::nullopt},
      {"PT", std::nullopt},
      {"P", std::nullopt},
      {"-", std::nullopt},
      {"", std::nullopt},
      {"PT1.5H", std::nullopt},
      {"PT1M2", std::nullopt},
      {"PT1HT2M", std::nullopt},
      {"PT1D", std::nullopt},
      {"1D", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(IcsDuration::parse(text), expected) << text;
}

// Clocks change on the last Sunday of March and of October, which in 2024 are 31 March and 27
// October. STANDARD is listed first though DAYLIGHT starts earlier, so the tests can tell list
// order from time order.
constexpr std::string_view kBerlinZone =
    "BEGIN:VTIMEZONE\n"
    "TZID:Custom Berlin\n"
    "BEGIN:STANDARD\n"
    "DTSTART:19701025T030000\n"
    "TZOFFSETFROM:+0200\n"
    "TZOFFSETTO:+0100\n"
    "RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\n"
    "END:STANDARD\n"
    "BEGIN:DAYLIGHT\n"
    "DTSTART:19700329T020000\n"
    "TZOFFSETFROM:+0100\n"
    "TZOFFSETTO:+0200\n"
    "RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU\n"
    "END:DAYLIGHT\n"
    "END:VTIMEZONE\n";

TEST(EmbeddedZoneTest, EuropeanRulesGapsAndOverlaps) {
  const auto cal =
      parse(calendar(std::string(kBerlinZone) +
                     "BEGIN:VEVENT\nUID:a\nDTSTART;TZID=Custom Berlin:20240701T120000\n"
                     "END:VEVENT\nBEGIN:VEVENT\nUID:b\nDTSTART:20240701T120000\nEND:VEVENT\n"));
  ASSERT_THAT(cal, IsOk());
  ASSERT_THAT(cal->zones, SizeIs(1));
  ASSERT_THAT(cal->events.at(0).timezones, SizeIs(1));
  // The event carries the whole raw zone with both of its children, and only because its DTSTART
  // names the zone; the second event names none and carries none.
  EXPECT_EQ(cal->events.at(0).timezones[0]->children.size(), 2u);
  EXPECT_THAT(cal->events.at(1).timezones, IsEmpty());
  const EmbeddedZone& zone = cal->zones[0];
  EXPECT_EQ(zone.tzid, "Custom Berlin");
  EXPECT_EQ(zone.offset_at(at(2024, 7, 1, 12)), 7200);
  EXPECT_EQ(zone.offset_at(at(2024, 12, 1, 12)), 3600);
  // Onsets are compared in wall time. The March onset is at 02:00, so 02:30 already has the new
  // offset although clocks skip it; the October onset is at 03:00, so 02:30 still has the old one.
  EXPECT_EQ(zone.offset_at(at(2024, 3, 31, 2, 30)), 7200);   // in the gap
  EXPECT_EQ(zone.offset_at(at(2024, 10, 27, 2, 30)), 7200);  // in the overlap, before 03:00
  // The earliest start is the DAYLIGHT one of March 1970, whose "from" is +0100, or 3600 seconds.
  EXPECT_EQ(zone.offset_at(at(1960, 1, 1)), 3600);  // before all: the earliest start's "from"
  EXPECT_EQ(zone.to_utc_ms(at(2024, 7, 1, 12)), 1719828000000);
}

// A hostile invitation names one large zone from every event: the zone must be held once,
// or a text under the size cap grows into gigabytes of copies.
TEST(EmbeddedZoneTest, EventsNamingOneZoneShareOneCopy) {
  std::string body = std::string(kBerlinZone);
  // The padding makes a copy for each event costly: 500 copies of 100,000 bytes would be about 50
  // MB from a text of well under 1 MB.
  body.insert(body.find("BEGIN:STANDARD"), "X-PAD:" + std::string(100'000, 'a') + "\n");
  for (int i = 0; i < 500; ++i) {
    body += "BEGIN:VEVENT\nUID:" + std::to_string(i) +
            "\nDTSTART;TZID=Custom Berlin:20240701T120000\n"
            "DTEND;TZID=Custom Berlin:20240701T130000\nEND:VEVENT\n";
  }
  const auto cal = parse(calendar(body));
  ASSERT_THAT(cal, IsOk());
  ASSERT_THAT(cal->events, SizeIs(500));
  // The address of the first event's zone is what the others are compared with. Equal contents
  // would not be enough, since separate copies would pass such a check.
  const RawComponent* first = cal->events.front().timezones.at(0).get();
  EXPECT_EQ(first->property("X-PAD")->value.size(), 100'000u);
  for (const Event& event : cal->events) {
    // Each event names the zone in both DTSTART and DTEND but lists it once.
    ASSERT_THAT(event.timezones, SizeIs(1));
    EXPECT_EQ(event.timezones[0].get(), first);
  }
}

// Equal onsets go to the earlier observance; before every onset the earliest start's
// "from" holds (the first of equal starts); offsets past 25:59:59 and instants past the
// years the calendar supports give no instant.
TEST(EmbeddedZoneTest, TiesLimitsAndRange) {
  // Sets no rule and no extra dates, so each observance has a single onset, its start.
  const auto observance = [](CivilDateTime start, std::int32_t from, std::int32_t to) {
    tzrule::Observance obs;
    obs.start = start;
    obs.offset_from = from;
    obs.offset_to = to;
    return obs;
  };
  // The first two start together, so every answer shows which of them was used: 3600 and 600 both
  // belong to the first. The third takes over from 2005.
  const EmbeddedZone tie{
      "Tie",
      {observance(at(2000, 1, 1), 600, 3600), observance(at(2000, 1, 1), 1200, 7200),
       observance(at(2005, 1, 1), 1800, 5400)}};
  EXPECT_EQ(tie.offset_at(at(2001, 1, 1)), 3600);
  EXPECT_EQ(tie.offset_at(at(1999, 1, 1)), 600);
  EXPECT_EQ(tie.offset_at(at(2006, 1, 1)), 5400);
  const EmbeddedZone one{"One", {observance(at(2000, 1, 1), 600, 3600)}};
  EXPECT_EQ(one.offset_at(at(1999, 1, 1)), 600);

  struct Case {
    std::int32_t offset;
    CivilDateTime wall;
    std::optional<std::int64_t> ms;
  };
  // 93,599 seconds is 25:59:59. UTC is the wall time less the offset, so an offset of -3600 moves
  // 22:59:59 on the last day of 9999 to the last second of that year, and a wall time one second
  // later leaves the range. The rows for year -9999 do the same at the lower end.
  const Case cases[] = {
      {93'599, at(2000, 1, 2), 946'771'200'000 - 93'599'000},
      {-93'599, at(2000, 1, 2), 946'771'200'000 + 93'599'000},
      {93'600, at(2000, 1, 2), std::nullopt},
      {-93'600, at(2000, 1, 2), std::nullopt},
      {-3600, at(9999, 12, 31, 22, 59, 59), 253'402'300'799'000},
      {-3600, at(9999, 12, 31, 23), std::nullopt},
      {3600, at(-9999, 1, 1, 1), -377'705'116'800'000},
      {3600, at(-9999, 1, 1, 0, 59, 59), std::nullopt},
  };
  for (const Case& c : cases) {
    // "From" and "to" are equal, so the offset under test applies whether the wall time is before
    // or after the onset.
    const EmbeddedZone zone{"Z", {observance(at(-9999, 1, 1), c.offset, c.offset)}};
    EXPECT_EQ(zone.to_utc_ms(c.wall), c.ms) << c.offset;
  }
}

TEST(EmbeddedZoneTest, ObservancesReadDefensively) {
  std::string zone = "BEGIN:VTIMEZONE\nTZID: Odd \n";
  zone += "BEGIN:STANDARD\nDTSTART:bad\nTZOFFSETTO:+0100\nEND:STANDARD\n";          // skipped
  zone += "BEGIN:STANDARD\nDTSTART:20000101T000000\nTZOFFSETTO:x\nEND:STANDARD\n";  // skipped
  // Only the start and the target offset are essential. An unreadable TZOFFSETFROM takes the value
  // of TZOFFSETTO, 10800, and an hourly RRULE is left out while the observance stays. A period in
  // RDATE counts by its start, and its Z does not shift the wall time.
  zone +=
      "BEGIN:DAYLIGHT\nDTSTART:20000101T000000Z\nTZOFFSETTO:+0300\nTZOFFSETFROM:bad\n"
      "RRULE:FREQ=HOURLY\nRDATE;VALUE=PERIOD:20100301T020000Z/PT1H,bad,20120301T020000\n"
      "EXDATE:20120301T020000\nEND:DAYLIGHT\n";
  zone += "END:VTIMEZONE\n";
  const auto cal = parse(calendar(zone));
  ASSERT_THAT(cal, IsOk());
  ASSERT_THAT(cal->zones, SizeIs(1));
  const auto& obs = cal->zones[0].observances;
  ASSERT_THAT(obs, SizeIs(1));
  EXPECT_EQ(cal->zones[0].tzid, "Odd");
  EXPECT_EQ(obs[0].offset_from, 10800);
  EXPECT_FALSE(obs[0].rule);
  EXPECT_THAT(obs[0].extra_onsets, ElementsAre(at(2010, 3, 1, 2), at(2012, 3, 1, 2)));
  // The 2012 date stays in both lists: reading only records the exclusion and does not remove the
  // onset from the extra ones.
  EXPECT_THAT(obs[0].excluded_onsets, ElementsAre(at(2012, 3, 1, 2)));

  std::string many = "BEGIN:VTIMEZONE\nTZID:Many\n";
  // One more than the 64 observances a zone may hold; the extra one is dropped and the zone still
  // reads.
  for (int i = 0; i < 65; ++i) {
    many += "BEGIN:STANDARD\nDTSTART:" + std::to_string(1900 + i) +
            "0101T000000\nTZOFFSETTO:+0100\nEND:STANDARD\n";
  }
  // The second zone has no TZID and is left out without an error, so only "Many" remains.
  const auto big = parse(calendar(many + "END:VTIMEZONE\nBEGIN:VTIMEZONE\nEND:VTIMEZONE\n"));
  ASSERT_THAT(big, IsOk());
  ASSERT_THAT(big->zones, SizeIs(1));
  EXPECT_THAT(big->zones[0].observances, SizeIs(64));

  // The first 1000 readable onsets count, over every RDATE of the child; unreadable ones
  // take no place among them.
  std::string dates =
      "BEGIN:VTIMEZONE\nTZID:Dates\nBEGIN:STANDARD\nDTSTART:20000101T000000\n"
      "TZOFFSETTO:+0100\nRDATE:bad";
  // These 600 entries hold just two different dates, 300 of each, so repeated onsets take places
  // too.
  for (int i = 0; i < 600; ++i) dates += ",2001" + std::string(i < 300 ? "01" : "02") + "01T000000";
  dates += "\nRDATE:x";
  for (int i = 0; i < 401; ++i) dates += "," + std::to_string(3000 + i) + "0101T000000";
  const auto capped = parse(calendar(dates + "\nEND:STANDARD\nEND:VTIMEZONE\n"));
  ASSERT_THAT(capped, IsOk());
  ASSERT_THAT(capped->zones, SizeIs(1));
  const auto& extra = capped->zones[0].observances.at(0).extra_onsets;
  ASSERT_THAT(extra, SizeIs(1000));
  // 600 places are used by the first RDATE, which leaves 400 for the second: the years 3000 to
  // 3399. The entry for 3400 is the one cut off.
  EXPECT_EQ(extra.back(), at(3399, 1, 1));
}

}  // namespace
}  // namespace orvel::mail::ics
