// Invitations in the shapes several calendar programs write them, resolved against the
// system time-zone database.
#include <date/tz.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixture.h"
#include "orvel/mail/ics.h"
#include "orvel/testing/expected.h"

namespace orvel::mail::ics {
namespace {

using orvel::testing::IsOk;
using ::testing::Optional;

const date::time_zone* system_zone(std::string_view name) {
  try {
    return date::locate_zone(name);
  } catch (const std::exception&) {
    return nullptr;
  }
}

const ZoneLookup kLookup = system_zone;
const date::time_zone& berlin() { return *system_zone("Europe/Berlin"); }
const std::vector<std::string> kMine = {"me@example.com"};

std::int64_t utc_ms(const char* iso) {
  std::istringstream in(iso);
  date::sys_seconds tp;
  in >> date::parse("%Y-%m-%dT%H:%M:%SZ", tp);
  return tp.time_since_epoch().count() * 1000;
}

Calendar read(std::string_view text) {
  auto cal = parse(mail::testing::crlf(text));
  EXPECT_THAT(cal, IsOk());
  return cal.value_or(Calendar{});
}

// A request as an office suite writes it: Windows zone names with a VTIMEZONE.
constexpr std::string_view kOfficeRequest = R"(BEGIN:VCALENDAR
METHOD:REQUEST
PRODID:Microsoft Exchange Server 2010
VERSION:2.0
BEGIN:VTIMEZONE
TZID:W. Europe Standard Time
BEGIN:STANDARD
DTSTART:16010101T030000
TZOFFSETFROM:+0200
TZOFFSETTO:+0100
RRULE:FREQ=YEARLY;INTERVAL=1;BYDAY=-1SU;BYMONTH=10
END:STANDARD
BEGIN:DAYLIGHT
DTSTART:16010101T020000
TZOFFSETFROM:+0100
TZOFFSETTO:+0200
RRULE:FREQ=YEARLY;INTERVAL=1;BYDAY=-1SU;BYMONTH=3
END:DAYLIGHT
END:VTIMEZONE
BEGIN:VEVENT
ORGANIZER;CN=Petra Organizer:mailto:petra@corp.example
ATTENDEE;ROLE=REQ-PARTICIPANT;PARTSTAT=NEEDS-ACTION;RSVP=TRUE;CN=Me:mailto:ME@example.com
DESCRIPTION;LANGUAGE=en-US:Agenda\n1. Numbers\n
UID:040000008200E00074C5B7101A82E00800000000
SUMMARY;LANGUAGE=en-US:Budget review
DTSTART;TZID=W. Europe Standard Time:20240702T140000
DTEND;TZID=W. Europe Standard Time:20240702T150000
LOCATION;LANGUAGE=en-US:Room 4
SEQUENCE:0
STATUS:CONFIRMED
END:VEVENT
END:VCALENDAR
)";

TEST(InviteExtraction, OfficeRequestWithWindowsZone) {
  const Calendar cal = read(kOfficeRequest);
  ASSERT_EQ(cal.events.size(), 1u);
  const InviteExtraction facts = invite_extraction(cal, cal.events[0], kMine, kLookup, berlin());
  EXPECT_EQ(facts.title, "Budget review");
  EXPECT_EQ(facts.starts_at, utc_ms("2024-07-02T12:00:00Z"));
  EXPECT_EQ(facts.ends_at, utc_ms("2024-07-02T13:00:00Z"));
  EXPECT_FALSE(facts.all_day);
  EXPECT_EQ(facts.location, "Room 4");
  ASSERT_TRUE(facts.organizer);
  EXPECT_EQ(facts.organizer->address, "petra@corp.example");
  EXPECT_EQ(facts.organizer->name, "Petra Organizer");
  EXPECT_EQ(facts.my_status, std::nullopt);
  EXPECT_TRUE(facts.rsvp_possible);
  EXPECT_EQ(facts.event_id, std::nullopt);
}

// A web calendar's request: UTC times, a quoted CN, a reply already given.
constexpr std::string_view kWebRequest = R"(BEGIN:VCALENDAR
PRODID:-//Web Calendar//Calendar 70.9054//EN
VERSION:2.0
CALSCALE:GREGORIAN
METHOD:REQUEST
BEGIN:VEVENT
DTSTART:20240910T090000Z
DTEND:20240910T093000Z
DTSTAMP:20240901T080000Z
ORGANIZER;CN="Team Lead":mailto:lead@example.org
UID:abc123@web.example
ATTENDEE;CUTYPE=INDIVIDUAL;ROLE=REQ-PARTICIPANT;PARTSTAT=ACCEPTED;RSVP=TRUE
 ;CN=me@example.com;X-NUM-GUESTS=0:mailto:me@example.com
ATTENDEE;PARTSTAT=DECLINED:mailto:me@example.com
SEQUENCE:0
STATUS:CONFIRMED
SUMMARY:Standup
BEGIN:VALARM
ACTION:DISPLAY
TRIGGER:-P0DT0H10M0S
END:VALARM
END:VEVENT
END:VCALENDAR
)";

TEST(InviteExtraction, WebRequestFirstEntryDecides) {
  const Calendar cal = read(kWebRequest);
  ASSERT_EQ(cal.events.size(), 1u);
  const InviteExtraction facts = invite_extraction(cal, cal.events[0], kMine, kLookup, berlin());
  EXPECT_EQ(facts.starts_at, utc_ms("2024-09-10T09:00:00Z"));
  EXPECT_EQ(facts.ends_at, utc_ms("2024-09-10T09:30:00Z"));
  EXPECT_EQ(facts.my_status, PartStat::kAccepted);
  EXPECT_TRUE(facts.rsvp_possible);
  EXPECT_EQ(facts.organizer->name, "Team Lead");
}

// A desktop calendar's all-day event with floating and date values and no method.
constexpr std::string_view kDesktopAllDay = R"(BEGIN:VCALENDAR
VERSION:2.0
PRODID:-//Desktop Calendar//EN
BEGIN:VEVENT
UID:holiday-1
DTSTART;VALUE=DATE:20240315
SUMMARY:Offsite
ORGANIZER:mailto:boss@example.com
ATTENDEE:mailto:me@example.com
END:VEVENT
END:VCALENDAR
)";

TEST(InviteExtraction, AllDayWithOnlyStartEndsNextMidnight) {
  const Calendar cal = read(kDesktopAllDay);
  const InviteExtraction facts = invite_extraction(cal, cal.events[0], kMine, kLookup, berlin());
  EXPECT_TRUE(facts.all_day);
  EXPECT_EQ(facts.starts_at, utc_ms("2024-03-14T23:00:00Z"));
  EXPECT_EQ(facts.ends_at, utc_ms("2024-03-15T23:00:00Z"));
  EXPECT_TRUE(facts.rsvp_possible);  // no method passes
  EXPECT_FALSE(facts.location);
}

IcsTime zoned(std::string tzid, int h = 12) {
  return IcsTime{ZonedTime{CivilDateTime{CivilDate{2024, 7, 1}, static_cast<std::uint8_t>(h)},
                           std::move(tzid)}};
}

TEST(Resolve, ZoneOrder) {
  // The calendar's "Europe/Paris" claims +05:00; the database wins.
  const Calendar cal = read(R"(BEGIN:VCALENDAR
BEGIN:VTIMEZONE
TZID:Europe/Paris
BEGIN:STANDARD
DTSTART:19700101T000000
TZOFFSETTO:+0500
END:STANDARD
END:VTIMEZONE
BEGIN:VTIMEZONE
TZID:Pacific Standard Time
BEGIN:STANDARD
DTSTART:19700101T000000
TZOFFSETTO:+0300
END:STANDARD
END:VTIMEZONE
BEGIN:VTIMEZONE
TZID:My Zone
BEGIN:STANDARD
DTSTART:19700101T000000
TZOFFSETTO:+0300
END:STANDARD
END:VTIMEZONE
END:VCALENDAR
)");
  ASSERT_EQ(cal.zones.size(), 3u);
  const auto& fb = berlin();
  EXPECT_EQ(cal.resolve(zoned("Europe/Paris"), kLookup, fb), utc_ms("2024-07-01T10:00:00Z"));
  EXPECT_EQ(cal.resolve(zoned("My Zone"), kLookup, fb), utc_ms("2024-07-01T09:00:00Z"));
  EXPECT_EQ(cal.resolve(zoned("\"My Zone\""), kLookup, fb), utc_ms("2024-07-01T09:00:00Z"));
  // Another letter case is not the calendar's zone: the fallback applies.
  EXPECT_EQ(cal.resolve(zoned("my zone"), kLookup, fb), utc_ms("2024-07-01T10:00:00Z"));
  // A VTIMEZONE wins over the table of mail-program names.
  EXPECT_EQ(cal.resolve(zoned("Pacific Standard Time"), kLookup, fb),
            utc_ms("2024-07-01T09:00:00Z"));
  const Calendar empty;
  EXPECT_EQ(empty.resolve(zoned("Pacific Standard Time"), kLookup, fb),
            utc_ms("2024-07-01T19:00:00Z"));
  EXPECT_EQ(empty.resolve(zoned("Nowhere/Unknown"), kLookup, fb), utc_ms("2024-07-01T10:00:00Z"));
  EXPECT_EQ(empty.resolve(zoned("/Asia/Tokyo"), kLookup, fb), utc_ms("2024-07-01T03:00:00Z"));
  EXPECT_EQ(zoned("Tokyo Standard Time").resolve(kLookup, fb), utc_ms("2024-07-01T03:00:00Z"));
}

TEST(Resolve, CalendarZoneKeepsItsLeadingSlashAndNeverFallsBack) {
  const Calendar cal = read(R"(BEGIN:VCALENDAR
BEGIN:VTIMEZONE
TZID:/Custom Zone
BEGIN:STANDARD
DTSTART:19700101T000000
TZOFFSETTO:+0300
END:STANDARD
END:VTIMEZONE
BEGIN:VTIMEZONE
TZID:Other Zone
BEGIN:STANDARD
DTSTART:19700101T000000
TZOFFSETTO:+0300
END:STANDARD
END:VTIMEZONE
BEGIN:VTIMEZONE
TZID:Far West
BEGIN:STANDARD
DTSTART:19700101T000000
TZOFFSETTO:-1000
END:STANDARD
END:VTIMEZONE
END:VCALENDAR
)");
  const auto& fb = berlin();
  EXPECT_EQ(cal.resolve(zoned("/Custom Zone"), kLookup, fb), utc_ms("2024-07-01T09:00:00Z"));
  EXPECT_EQ(cal.resolve(zoned("\"/Custom Zone\""), kLookup, fb), utc_ms("2024-07-01T09:00:00Z"));
  EXPECT_EQ(cal.resolve(zoned("Custom Zone"), kLookup, fb), utc_ms("2024-07-01T10:00:00Z"));
  EXPECT_EQ(cal.resolve(zoned("/Other Zone"), kLookup, fb), utc_ms("2024-07-01T10:00:00Z"));
  EXPECT_EQ(cal.resolve(zoned("/Europe/Paris"), kLookup, fb), utc_ms("2024-07-01T10:00:00Z"));
  // The calendar's zone puts the last evening of year 9999 past the end of time; the
  // fallback zone, which could place it, is not asked.
  const IcsTime last_evening{
      ZonedTime{CivilDateTime{CivilDate{9999, 12, 31}, 23}, std::string("Far West")}};
  EXPECT_EQ(cal.resolve(last_evening, kLookup, fb), std::nullopt);
  EXPECT_NE(last_evening.resolve(kLookup, fb), std::nullopt);
}

TEST(Resolve, GapsAndFoldsOfTheFallbackZone) {
  const auto floating = [](int mo, int d, int h, int mi) {
    return IcsTime{FloatingTime{
        CivilDateTime{CivilDate{2024, static_cast<std::uint8_t>(mo), static_cast<std::uint8_t>(d)},
                      static_cast<std::uint8_t>(h), static_cast<std::uint8_t>(mi)}}};
  };
  // 02:30 on the spring-forward night is 03:30 summer time.
  EXPECT_EQ(floating(3, 31, 2, 30).resolve(kLookup, berlin()), utc_ms("2024-03-31T01:30:00Z"));
  // 02:30 on the fall-back night is the first one.
  EXPECT_EQ(floating(10, 27, 2, 30).resolve(kLookup, berlin()), utc_ms("2024-10-27T00:30:00Z"));
  // A zone named in the time is read the same way, whatever the fallback.
  const auto& tokyo = *system_zone("Asia/Tokyo");
  const auto in_berlin = [&](int mo, int d) {
    return IcsTime{
        ZonedTime{std::get<FloatingTime>(floating(mo, d, 2, 30).value).local, "Europe/Berlin"}};
  };
  EXPECT_EQ(in_berlin(3, 31).resolve(kLookup, tokyo), utc_ms("2024-03-31T01:30:00Z"));
  EXPECT_EQ(in_berlin(10, 27).resolve(kLookup, tokyo), utc_ms("2024-10-27T00:30:00Z"));
  // A date whose midnight the fallback zone skips starts when the day does, at 01:00.
  EXPECT_EQ(
      (IcsTime{DateOnly{CivilDate{2024, 9, 8}}}.resolve(kLookup, *system_zone("America/Santiago"))),
      utc_ms("2024-09-08T04:00:00Z"));
}

// The zone files list clock changes only up to 2037; later years follow each zone's rule, so
// their summers, gaps and folds read like those of the listed years.
TEST(Resolve, ClockChangesInYearsPastTheZoneFilesList) {
  struct Case {
    const char* zone;
    CivilDateTime local;
    const char* utc;
  };
  const auto at = [](int y, int mo, int d, int h, int mi) {
    return CivilDateTime{CivilDate{y, static_cast<std::uint8_t>(mo), static_cast<std::uint8_t>(d)},
                         static_cast<std::uint8_t>(h), static_cast<std::uint8_t>(mi)};
  };
  const Case cases[] = {
      // Summer and winter days.
      {"Europe/Berlin", at(2045, 7, 10, 10, 0), "2045-07-10T08:00:00Z"},
      {"Europe/Berlin", at(2045, 1, 10, 10, 0), "2045-01-10T09:00:00Z"},
      {"America/New_York", at(2045, 7, 10, 10, 0), "2045-07-10T14:00:00Z"},
      {"America/New_York", at(2045, 1, 10, 10, 0), "2045-01-10T15:00:00Z"},
      {"Europe/Berlin", at(2024, 7, 10, 10, 0), "2024-07-10T08:00:00Z"},
      {"Europe/Berlin", at(2024, 1, 10, 10, 0), "2024-01-10T09:00:00Z"},
      {"America/New_York", at(2024, 7, 10, 10, 0), "2024-07-10T14:00:00Z"},
      {"America/New_York", at(2024, 1, 10, 10, 0), "2024-01-10T15:00:00Z"},
      {"Australia/Sydney", at(2045, 1, 10, 10, 0), "2045-01-09T23:00:00Z"},
      {"Australia/Sydney", at(2045, 7, 10, 10, 0), "2045-07-10T00:00:00Z"},
      {"Australia/Lord_Howe", at(2045, 1, 10, 10, 0), "2045-01-09T23:00:00Z"},
      {"Australia/Lord_Howe", at(2045, 7, 10, 10, 0), "2045-07-09T23:30:00Z"},
      // Lord Howe's clock goes back half an hour at 02:00 in April: 01:45 comes twice.
      {"Australia/Lord_Howe", at(2045, 4, 2, 1, 45), "2045-04-01T14:45:00Z"},
      // In a gap the offset before it: 02:30 is 03:30 new time.
      {"Europe/Berlin", at(2045, 3, 26, 2, 30), "2045-03-26T01:30:00Z"},
      {"America/New_York", at(2045, 3, 12, 2, 30), "2045-03-12T07:30:00Z"},
      {"Europe/Berlin", at(2024, 3, 31, 2, 30), "2024-03-31T01:30:00Z"},
      {"America/New_York", at(2024, 3, 10, 2, 30), "2024-03-10T07:30:00Z"},
      // In a fold the earlier of the two.
      {"Europe/Berlin", at(2045, 10, 29, 2, 30), "2045-10-29T00:30:00Z"},
      {"America/New_York", at(2045, 11, 5, 1, 30), "2045-11-05T05:30:00Z"},
      {"Europe/Berlin", at(2024, 10, 27, 2, 30), "2024-10-27T00:30:00Z"},
      {"America/New_York", at(2024, 11, 3, 1, 30), "2024-11-03T05:30:00Z"},
      // Just outside each change.
      {"Europe/Berlin", at(2045, 3, 26, 3, 0), "2045-03-26T01:00:00Z"},
      {"Europe/Berlin", at(2045, 10, 29, 3, 0), "2045-10-29T02:00:00Z"},
  };
  const auto& tokyo = *system_zone("Asia/Tokyo");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + c.utc);
    const auto& zone = *system_zone(c.zone);
    // Named in the time, and as the fallback of a floating time.
    EXPECT_EQ((IcsTime{ZonedTime{c.local, c.zone}}.resolve(kLookup, tokyo)), utc_ms(c.utc));
    EXPECT_EQ((IcsTime{FloatingTime{c.local}}.resolve(kLookup, zone)), utc_ms(c.utc));
  }
}

TEST(EffectiveEnd, Forms) {
  Event e;
  EXPECT_EQ(e.effective_end(), std::nullopt);
  e.start = IcsTime{UtcTime{1000}};
  EXPECT_EQ(e.effective_end(), e.start);
  e.duration = IcsDuration{1, 60, true};
  EXPECT_EQ(e.effective_end(), (IcsTime{UtcTime{1000 - 86'460'000}}));
  e.start = IcsTime{DateOnly{CivilDate{2024, 3, 15}}};
  e.duration = IcsDuration{0, 36 * 3600, false};
  EXPECT_EQ(e.effective_end(), (IcsTime{DateOnly{CivilDate{2024, 3, 15}}}));
  e.start = zoned("X", 23);
  e.duration = IcsDuration{0, 7200, false};
  EXPECT_EQ(e.effective_end(), (IcsTime{ZonedTime{CivilDateTime{CivilDate{2024, 7, 2}, 1}, "X"}}));
  e.duration = IcsDuration{7'304'485, 0, false};
  EXPECT_EQ(e.effective_end(), std::nullopt);
  // A duration inside the limits that ends past year 9999 (or before -9999) gives no end in
  // every form, a start in UTC included.
  for (const IcsTime& start : {IcsTime{UtcTime{1'700'000'000'000}}, zoned("X", 23),
                               IcsTime{DateOnly{CivilDate{2024, 3, 15}}}}) {
    e.start = start;
    e.duration = IcsDuration{7'304'484, 0, false};
    EXPECT_EQ(e.effective_end(), std::nullopt);
    e.duration = IcsDuration{7'304'484, 0, true};
    EXPECT_EQ(e.effective_end(), std::nullopt);
  }
  e.start = zoned("X", 23);
  e.end = IcsTime{UtcTime{5}};
  EXPECT_EQ(e.effective_end(), e.end);
}

TEST(Rsvp, WhoMayAnswer) {
  Calendar cal = read(kOfficeRequest);
  Event e = cal.events[0];
  EXPECT_TRUE(cal.rsvp_possible(e, kMine));
  EXPECT_FALSE(cal.rsvp_possible(e, {}));
  EXPECT_FALSE(cal.rsvp_possible(e, {"me.@example.com"}));
  EXPECT_FALSE(cal.rsvp_possible(e, {"me+x@example.com"}));
  EXPECT_FALSE(cal.rsvp_possible(e, {"me@example.com", "PETRA@corp.example"}));
  cal.method = "CANCEL";
  EXPECT_FALSE(cal.rsvp_possible(e, kMine));
  cal.method = std::nullopt;
  e.status = "CANCELLED";
  EXPECT_FALSE(cal.rsvp_possible(e, kMine));
  e.status = std::nullopt;
  e.organizer = std::nullopt;
  EXPECT_FALSE(cal.rsvp_possible(e, kMine));
}

}  // namespace
}  // namespace orvel::mail::ics
