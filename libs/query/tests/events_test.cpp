// Calendar event queries on real databases: the text, conference and people helpers, the
// range listing (stored events, recurring series beyond the synchronised span, queued
// changes and creations, AI proposals), one event's detail, the search of event texts, and
// the two calendar operations through the kernel's dispatcher.
#include <nlohmann/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include <asio/io_context.hpp>

#include "events_fixture.h"
#include "orvel/kernel/clock.h"
#include "orvel/kernel/dispatcher.h"
#include "orvel/query/ops.h"
#include "orvel/testing/coroutine.h"
#include "orvel/testing/stored_json.h"

namespace orvel::query::testing {
namespace {

namespace csync = contract::types::sync;
using csync::AttendeeStatus;
using csync::CalendarEventKind;
using csync::ConferenceStatus;
using csync::EventOrigin;
using csync::ReminderMethod;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ErrorCode = contract::error::ErrorCode;

// Times here are milliseconds since the epoch, and most tests place their events as offsets from
// this moment. It falls at 08:00 UTC, so taking off eight hours gives that day's midnight, which
// the all-day cases rely on.
constexpr std::int64_t kEventT0 = 1'800'000'000'000;  // 2027-01-15T08:00:00Z, the fixture's now

// Matches an error by both its code and its exact text, so a test fails when the wording changes
// even though the code stays the same. It is passed to ErrorIs wherever a call has to be refused.
auto CodeAndMessageIs(ErrorCode code, const std::string& message) {
  return ::testing::AllOf(::testing::Field(&ApiError::code, code),
                          ::testing::Field(&ApiError::message, message));
}

// ---- helpers without storage ---------------------------------------------------------------

TEST(EventText, DescriptionsBecomePlainText) {
  // An expected value of nullopt differs from an empty string: input that leaves no visible text
  // has to give no description at all, so callers can test for presence alone.
  struct Case {
    const char* name;
    std::string in;
    std::optional<std::string> out;
  };
  // Entities are decoded only where the text also holds a tag: "<p>Q&amp;A</p>" gives "Q&A", but
  // "a < b &amp; c" has no tag and stays untouched. Opening and closing block tags each give a
  // line break, so "a</li><li>b" yields two and therefore one blank line. Longer runs of breaks
  // shrink to a single blank line, as between the last list item and the heading. In "</ br>" the
  // blank follows the slash, so it counts as some other tag and adds nothing.
  const Case cases[] = {
      {"line-break tag", "Agenda<br>Budget", "Agenda\nBudget"},
      {"entity inside markup", "<p>Q&amp;A</p>", "Q&A"},
      {"entity in plain text stays", "Q&amp;A", "Q&amp;A"},
      {"lone angle bracket is text", "a < b &amp; c", "a < b &amp; c"},
      {"tag without end is kept", "x > y <b", "x > y <b"},
      {"closing and attributed tags", "x<DIV class='a'>y</Div >z", "x\ny\nz"},
      {"other tags add nothing", "x<span>y</span>z", "xyz"},
      {"tag text trimmed, then its slashes", "x< //BR >y<\u00A0/P\u3000>z", "x\ny\nz"},
      {"white space between the slash and the name", "x</ br>y", "xy"},
      {"tag name ends at any white space", "x<br\u3000/>y<p\u00A0class='a'>z<span\u2003id=1>w",
       "x\ny\nzw"},
      {"blank runs collapse, indentation stays", "\n\nfirst  \n\n \n\n  second\n\n",
       "first\n\n  second"},
      {"carriage returns and controls",
       "a\r\nb\x01"
       "c\xE2\x80\xAE"
       "d",
       "a\nbcd"},
      {"list and heading tags", "<ul><li>a</li><li>b</li></ul><h2>T</h2>", "a\n\nb\n\nT"},
      {"line ends trimmed of any white space", "a\u3000\u00A0\nb\u2028", "a\nb"},
      {"wider controls dropped, other format characters kept", "a\u0085b\u2066c\u200Bd\re",
       "abc\u200Bde"},
      {"controls decoded from entities are dropped", "<b>x&#x202E;y&#1;z</b>", "xyz"},
      {"only tags and white space", "<div> </div><br/>\n", std::nullopt},
      {"empty", "", std::nullopt},
  };
  // The case name is printed on failure because several inputs differ only in characters that do
  // not show.
  for (const auto& c : cases) EXPECT_EQ(events::plain_text(c.in), c.out) << c.name;

  // The text is 10,000 characters in 20,000 bytes. The expected 16,000 bytes are 8,000 whole
  // two-byte characters, so the cut must not split a character and must leave more than 8,000
  // bytes.
  std::string long_text;
  for (int i = 0; i < 10000; ++i) long_text += "\xC3\xA9";  // two bytes a character
  const auto cut = events::plain_text(long_text);
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(cut->size(), 16000u);
}

TEST(EventText, VideoServicesByHost) {
  const std::pair<const char*, csync::VideoKind> cases[] = {
      {"https://acme.zoom.us/j/123", csync::VideoKind::kZoom},
      {"https://zoom.com/j/1", csync::VideoKind::kZoom},
      {"https://MEET.GOOGLE.COM/abc-defg-hij", csync::VideoKind::kMeet},
      {"https://x.meet.google.com/abc", csync::VideoKind::kOther},
      {"http://zoom.us/j/1", csync::VideoKind::kOther},
      {"https://user@corp.webex.com:443/meet/x", csync::VideoKind::kWebex},
      {"https://teams.microsoft.com/l/meetup-join/1", csync::VideoKind::kTeams},
      {"https://teams.live.com/meet/1", csync::VideoKind::kTeams},
      {"https://eu.teams.microsoft.com/l/1", csync::VideoKind::kOther},
      {"https://notzoom.us/j/1", csync::VideoKind::kOther},
      {"https://zoom.us.example.com/j/1", csync::VideoKind::kOther},
      {"https://example.com/@zoom.us", csync::VideoKind::kOther},
      {"https://a@b@meet.google.com:443/x", csync::VideoKind::kMeet},
      {"https://example.com?@zoom.us", csync::VideoKind::kOther},
      // A browser ends the authority at a backslash: this link opens evil.example.
      {"https://evil.example\\@meet.google.com/abc", csync::VideoKind::kOther},
      {"https://zoom.us\\j/1", csync::VideoKind::kZoom},  // opened as zoom.us/j/1
      {"", csync::VideoKind::kOther},
  };
  // The address itself is the failure message, since the cases carry no names.
  for (const auto& [url, kind] : cases) EXPECT_EQ(events::video_kind(url), kind) << url;
}

TEST(EventText, ConferenceFromGivenLinkThenLocationThenDescription) {
  // A given link wins over the location and description, here "x" and "y". Without a name of its
  // own the conference takes the service's name, hence "Google Meet".
  const auto given = events::conference_of(
      events::GivenConference{"https://meet.google.com/abc-defg-hij", std::nullopt}, "x", "y");
  ASSERT_TRUE(given.has_value());
  EXPECT_EQ(given->kind, csync::VideoKind::kMeet);
  EXPECT_EQ(given->name, "Google Meet");

  // A name that came with the link is kept, even though the host alone would already identify the
  // service.
  const auto named = events::conference_of(
      events::GivenConference{"https://acme.zoom.us/j/1", std::string("Zoom Pro")}, std::nullopt,
      std::nullopt);
  ASSERT_TRUE(named.has_value());
  EXPECT_EQ(named->name, "Zoom Pro");

  // With nothing given, the location is searched before the description. Both hold a usable link
  // here, so getting the Zoom one proves the order, and its exact address proves that the words
  // around it are left out.
  const auto found = events::conference_of(std::nullopt, "Join https://acme.zoom.us/j/123 now",
                                           "or https://meet.google.com/abc-defg-hij");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->url, "https://acme.zoom.us/j/123");
  EXPECT_EQ(found->kind, csync::VideoKind::kZoom);

  // Text without a link gives no conference instead of an empty one.
  EXPECT_EQ(events::conference_of(std::nullopt, "Room 4", std::nullopt), std::nullopt);
}

TEST(EventText, RemindersSkipWhatIsNotACount) {
  // Five of these fourteen entries survive. A count has to be a non-negative whole number that
  // fits 32 bits, so 4294967295 is kept and 4294967296 is skipped. Text, booleans, null, fractions
  // and missing counts are skipped one by one without spoiling the rest of the list. The method
  // falls back to a popup unless it is exactly "email": "sms" and "EMAIL" both become popups.
  const auto values = nlohmann::json::parse(
      R"([{"minutes":10},{"method":"email","minutes":30},{"minutes":-5},{"minutes":1.5},)"
      R"({"minutes":4294967296},"x",{"method":"sms","minutes":0},{"method":"email"},)"
      R"({"minutes":4294967295,"method":"EMAIL"},{"minutes":18446744073709551615},)"
      R"({"minutes":"10"},{"minutes":true},{"minutes":null},{"method":"email","minutes":7}])");
  EXPECT_THAT(events::reminders_of(values),
              ElementsAre(csync::EventReminder{ReminderMethod::kPopup, 10},
                          csync::EventReminder{ReminderMethod::kEmail, 30},
                          csync::EventReminder{ReminderMethod::kPopup, 0},
                          csync::EventReminder{ReminderMethod::kPopup, 4294967295u},
                          csync::EventReminder{ReminderMethod::kEmail, 7}));
  // A value that is not an array gives an empty list, not an error.
  EXPECT_TRUE(events::reminders_of(nlohmann::json::object()).empty());
}

// Two conditions have to hold together: the calendar role must permit writing, and the account's
// granted scopes must include one for calendar writing. Either of them alone leaves the calendar
// read-only.
TEST(EventText, WritableNeedsAWritingRoleAndACalendarScope) {
  const std::string events_scope = "https://www.googleapis.com/auth/calendar.events";
  const std::string read_only = "https://www.googleapis.com/auth/calendar.readonly";
  struct Case {
    std::optional<std::string> role;
    std::string scopes;
    bool writable;
  };
  // A missing role does not block writing, since the first case passes on its scope alone, but
  // "reader" and "freeBusyReader" do, whatever the scope. An owner without scopes cannot write
  // either. The last case separates the scopes with a no-break space and an ideographic space, so
  // splitting at ASCII blanks alone would miss the one that matters.
  const Case cases[] = {
      {std::nullopt, std::string(kWriteScope), true},
      {"owner", "openid " + events_scope + " email", true},
      {"writer", events_scope, true},
      {"reader", std::string(kWriteScope), false},
      {"freeBusyReader", std::string(kWriteScope), false},
      {std::nullopt, read_only, false},
      {"owner", "", false},
      {"owner", "openid\u00A0" + events_scope + "\u3000email", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(events::writable(c.role, c.scopes), c.writable)
        << c.role.value_or("(none)") << " / " << c.scopes;
  }
}

// ---- helpers over storage --------------------------------------------------------------------

TEST_F(EventsTest, SyncedWindowFollowsTheMonthSettings) {
  struct Case {
    const char* key;
    const char* value;
    std::int64_t back_days;
    std::int64_t ahead_days;
  };
  // The day counts fit a month of about 30.44 days, rounded up: 2.5 months are 76.1 days and give
  // 77, and 1.5 months give 46. Both directions stop at 60 months, which is 1827 days. Looking
  // back may shrink to 0, but looking ahead keeps at least one month, so 0 and 0.5 both give 31.
  // The quoted "12" is text, not a number, and leaves the default of 366.
  const Case cases[] = {
      {nullptr, nullptr, 183, 366},
      {"calendar.syncMonthsAhead", "0", 183, 31},
      {"calendar.syncMonthsAhead", "100", 183, 1827},
      {"calendar.syncMonthsBack", "\"x\"", 183, 366},
      {"calendar.syncMonthsBack", "2.5", 77, 366},
      {"calendar.syncMonthsBack", "0", 0, 366},
      {"calendar.syncMonthsBack", "-3", 0, 366},
      {"calendar.syncMonthsBack", "1e300", 1827, 366},
      {"calendar.syncMonthsAhead", "\"12\"", 183, 366},
      {"calendar.syncMonthsAhead", "0.5", 183, 31},
      {"calendar.syncMonthsAhead", "1.5", 183, 46},
      {"calendar.syncMonthsAhead", "{", 183, 366},
  };
  for (const auto& c : cases) {
    // Each case starts from an empty table; otherwise a value of the case before would still shape
    // the other side of the window.
    exec("DELETE FROM setting");
    // The first case has no key and leaves the table empty, which is how the defaults of 183 and
    // 366 days are reached.
    if (c.key != nullptr) setting(c.key, c.value);
    const auto window = query([](const store::Connection& conn) {
      return std::expected<std::pair<std::int64_t, std::int64_t>, ApiError>(
          events::synced_window(conn, kEventT0));
    });
    ASSERT_THAT(window, IsOk());
    EXPECT_EQ(window->first, kEventT0 - c.back_days * kDay) << (c.key ? c.key : "defaults");
    EXPECT_EQ(window->second, kEventT0 + c.ahead_days * kDay) << (c.key ? c.key : "defaults");
  }
  // At the ends of time the window stops at the clock's first and last moments instead of
  // wrapping round, where no event would be inside it.
  exec("DELETE FROM setting");
  // Adding 366 days to a moment one second before the last would overflow, and so would taking 183
  // days from a moment one second after the first.
  constexpr std::int64_t kLast = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kFirst = std::numeric_limits<std::int64_t>::min();
  for (const std::int64_t now : {kLast - 1000, kFirst + 1000}) {
    const auto window = query([now](const store::Connection& conn) {
      return std::expected<std::pair<std::int64_t, std::int64_t>, ApiError>(
          events::synced_window(conn, now));
    });
    ASSERT_THAT(window, IsOk());
    // At either extreme just one side is clamped. Near the end of time the start is still an
    // ordinary 183 days back, and near the beginning the end is an ordinary 366 days ahead.
    EXPECT_EQ(window->first, now > 0 ? now - 183 * kDay : kFirst) << now;
    EXPECT_EQ(window->second, now > 0 ? kLast : now + 366 * kDay) << now;
  }
}

// Looking up an address gives the participant and, if there is one, the contact to show for it.
// The test covers which contact wins when several hold the address, how a merged contact is
// followed, and what the per-call cache remembers.
TEST_F(EventsTest, KnownPeopleFollowConfirmedContactsAndMerges) {
  std::int64_t ann = 0;
  std::int64_t bob = 0;
  std::int64_t carl = 0;
  // The ids are copied out of the transaction because the SQL below has to name the participants
  // by number.
  auto r = write([&](sync::SyncTx& tx) -> sync::Result<void> {
    ORVEL_TRY(auto a, tx.participant("ann@example.com", std::nullopt));
    ORVEL_TRY(auto b, tx.participant("bob@example.com", std::nullopt));
    ORVEL_TRY(auto c, tx.participant("carl@example.com", std::nullopt));
    ann = a.value();
    bob = b.value();
    carl = c.value();
    return {};
  });
  ASSERT_TRUE(r.has_value());
  // Contact 7 has been merged into 9, so a lookup that lands on 7 must answer 9.
  exec(
      "INSERT INTO contact(id, source, merged_into, device_id, updated_at) VALUES "
      "(2, 'manual', NULL, 'd', 0), (3, 'manual', NULL, 'd', 0), (5, 'manual', NULL, 'd', 0), "
      "(7, 'manual', 9, 'd', 0), (9, 'manual', NULL, 'd', 0)");
  // Ann's address is on contact 5 unconfirmed and on 7 confirmed: the confirmed one wins despite
  // its higher id, and the merge then leads to 9. Bob's is unconfirmed on both 3 and 2, so the
  // lower id wins even though 3 was inserted first.
  exec(
      "INSERT INTO contact_address(contact_id, participant_id, confirmed) VALUES "
      "(5, " +
      std::to_string(ann) + ", 0), (7, " + std::to_string(ann) +
      ", 1), "
      "(3, " +
      std::to_string(bob) + ", 0), (2, " + std::to_string(bob) + ", 0)");

  using Person = std::optional<events::KnownPerson>;
  // Looks the address up afresh on each call, without a cache, for comparison with the cached form
  // below.
  const auto known = [&](const std::string& email) {
    return query([&](const store::Connection& c) { return events::known_person(c, email); });
  };
  const auto id = [](std::int64_t v) { return contract::ids::ParticipantId(v); };
  const auto contact = [](std::int64_t v) { return contract::ids::ContactId(v); };
  EXPECT_THAT(known("  ANN@Example.com "),
              IsOkAndHolds(Person(events::KnownPerson{id(ann), contact(9)})));
  EXPECT_THAT(known("bob@example.com"),
              IsOkAndHolds(Person(events::KnownPerson{id(bob), contact(2)})));
  // A participant without any contact is still a known person, just one with no contact id.
  EXPECT_THAT(known("carl@example.com"),
              IsOkAndHolds(Person(events::KnownPerson{id(carl), std::nullopt})));
  // An unknown address, and below it one of white space alone, is an ordinary empty answer and not
  // an error.
  EXPECT_THAT(known("nobody@example.com"), IsOkAndHolds(Person()));
  EXPECT_THAT(known(" \t"), IsOkAndHolds(Person()));

  // An unknown address is remembered as unknown for the rest of the call.
  events::PersonCache cache;
  // Shares one cache between its calls, as one listing would for the many guests of its events.
  const auto cached = [&](const std::string& email) {
    return query(
        [&](const store::Connection& c) { return events::cached_person(cache, c, email); });
  };
  // This first miss is what fills the cache; the participant is added only afterwards.
  EXPECT_THAT(cached("dan@example.com"), IsOkAndHolds(Person()));
  auto added = write([&](sync::SyncTx& tx) -> sync::Result<void> {
    return sync::testing::done(tx.participant("dan@example.com", std::nullopt));
  });
  ASSERT_TRUE(added.has_value());
  // The answer is still "unknown", and in a different letter case, so the cache key must be the
  // normalised address. The uncached lookup that follows does find the new participant, which
  // shows that the row really was written.
  EXPECT_THAT(cached("DAN@example.com"), IsOkAndHolds(Person()));
  EXPECT_TRUE(known("dan@example.com").value().has_value());

  // Trimmed at any white space and lower-cased beyond ASCII, as the ingest stores addresses.
  std::int64_t osten = 0;
  auto unicode = write([&](sync::SyncTx& tx) -> sync::Result<void> {
    // The stored form is already lower case, so the lookup below matches only if it lower-cases
    // "Ö" as well and trims the no-break and ideographic spaces.
    ORVEL_TRY(auto o, tx.participant("östen@example.com", std::nullopt));
    osten = o.value();
    return {};
  });
  ASSERT_TRUE(unicode.has_value());
  EXPECT_THAT(known("\u00a0ÖSTEN@EXAMPLE.COM\u3000"),
              IsOkAndHolds(Person(events::KnownPerson{id(osten), std::nullopt})));
}

// ---- listing ----------------------------------------------------------------------------------

TEST_F(EventsTest, RangeEdgesOfTimedAndAllDayEvents) {
  const auto cal = add_calendar({});
  // All-day events lie on UTC midnights, so their ranges are counted from here and not from 08:00.
  const std::int64_t midnight = kEventT0 - 8 * kHour;  // 2027-01-15T00:00Z
  // Covers exactly one day, from midnight + 1 day to midnight + 2 days. Its end is the edge that
  // the two all-day ranges below probe.
  RemoteEvent all_day = timed("allday", "Holiday", midnight + kDay, kDay);
  all_day.all_day = true;
  // Has no end, so the listing has to supply one. It begins at the very moment the other all-day
  // event ends.
  RemoteEvent all_day_open = timed("allday_open", "Trip", midnight + 2 * kDay, std::nullopt);
  all_day_open.all_day = true;
  import(cal,
         {timed("before", "Before", kEventT0 - 2 * kHour),
          timed("touch", "Touching", kEventT0 - kHour),
          timed("across", "Across", kEventT0 - kHour / 2), timed("at", "At", kEventT0),
          timed("open_before", "Open before", kEventT0 - kHour, std::nullopt),
          timed("open_in", "Open inside", kEventT0 + kHour, std::nullopt), all_day, all_day_open},
         kEventT0 - 30 * kDay, kEventT0 + 30 * kDay);
  // A stored event's key is "e" and its row id. The id is looked up by the provider's name for the
  // event, because the database assigns it during the import.
  const auto e = [&](const char* remote) { return "e" + std::to_string(event_id(remote)); };

  // One instant: only what starts before it and ends after it.
  EXPECT_THAT(keys(kEventT0, kEventT0), ElementsAre(e("across")));
  // A start equal to the beginning of the range is inside, an end equal to it is not. "touch" is
  // over by then, and "open_before" has no end and so takes no time at 07:00.
  EXPECT_THAT(keys(kEventT0, kEventT0 + 4 * kHour),
              ElementsAre(e("across"), e("at"), e("open_in")));
  // An all-day event ending at the range's start is outside it; one day later it is inside.
  EXPECT_THAT(keys(midnight + 2 * kDay, midnight + 3 * kDay), ElementsAre(e("allday_open")));
  // Moving the start back by one millisecond lets the last moment of "allday" into the range.
  // "allday_open" begins exactly at the range's end and stays out, because the end is exclusive.
  EXPECT_THAT(keys(midnight + 2 * kDay - 1, midnight + 2 * kDay), ElementsAre(e("allday")));

  // A timed event without an end is shown as ending when it starts, so callers always receive an
  // end.
  const auto open = entry(kEventT0, kEventT0 + 4 * kHour, e("open_in"));
  ASSERT_TRUE(open.has_value());
  EXPECT_EQ(open->ends_at, open->starts_at);
  // An all-day event without an end lasts one day instead: from midnight + 2 days to midnight + 3
  // days.
  const auto trip = entry(midnight, midnight + 3 * kDay, e("allday_open"));
  ASSERT_TRUE(trip.has_value());
  EXPECT_EQ(trip->ends_at.value(), midnight + 3 * kDay);
  EXPECT_TRUE(trip->all_day);
  EXPECT_FALSE(trip->time_zone.has_value()) << "all-day events keep only their own zone";

  // The start here is one millisecond past the end. An equal start and end is allowed and was used
  // above for the single instant.
  EXPECT_THAT(
      listed(kEventT0 + 1, kEventT0),
      ErrorIs(CodeAndMessageIs(ErrorCode::kValidationFailed, "the range ends before it starts")));
}

TEST_F(EventsTest, SeriesOccurrencesFillOnlyWhatTheProviderDidNotSynchronise) {
  const auto cal = add_calendar({});
  // The series starts 30 days back and lasts half an hour a time, so its occurrences fall on
  // kEventT0 plus or minus whole days. That makes each expected key easy to derive.
  RemoteEvent master = timed("standup", "Standup", kEventT0 - 30 * kDay, kHour / 2);
  master.recurrence = {"RRULE:FREQ=DAILY",
                       "EXDATE:" + std::string("20270123T080000Z")};  // kEventT0 + 8 days
  // Builds one provider instance of the series. The recurring_event_id ties it to the master,
  // whose own row is not stored in this test.
  const auto instance = [&](const std::string& id, std::int64_t start) {
    RemoteEvent e = timed(id, "Standup", start, kHour / 2);
    e.recurring_event_id = "standup";
    return e;
  };
  // The provider cancelled today's occurrence. It must not come back as a locally computed one,
  // which is why nothing may be filled in inside the synchronised span.
  RemoteEvent cancelled = instance("standup_0", kEventT0);
  cancelled.cancelled = true;
  // The provider synchronised [kEventT0 - 7 days + 10 minutes, kEventT0 + 7 days).
  import(cal,
         {instance("standup_m2", kEventT0 - 2 * kDay),
          instance("standup_m1", kEventT0 - kDay + 2 * kHour), cancelled,
          instance("standup_p1", kEventT0 + kDay)},
         kEventT0 - 7 * kDay + 10 * 60'000, kEventT0 + 7 * kDay);
  // Stores the rule without a row for the master, so local occurrences need a stored instance as
  // their template.
  series(cal, master);

  // The latest stored instance serves as template, and its row id is part of the local
  // occurrences' keys.
  const std::string latest = std::to_string(event_id("standup_p1"));
  // A local occurrence's key is "r", the template's id and the start time. Days -10 to -8 lie
  // before the span and are computed. Day -7 starts ten minutes before the span but ends inside
  // it, so it counts as the provider's and is absent. Day +7 starts exactly at the span's
  // exclusive end and is computed; day +8 is excluded by the rule's EXDATE, and day +10 is the end
  // of the asked range.
  const auto r = [&](std::int64_t start) { return "r" + latest + "-" + std::to_string(start); };
  const auto e = [&](const char* remote) { return "e" + std::to_string(event_id(remote)); };
  // Outside the span: local occurrences (the one straddling its start is a stored instance,
  // the excluded date stays away); inside: only what is stored, the moved instance and no
  // cancelled one.
  EXPECT_THAT(keys(kEventT0 - 10 * kDay, kEventT0 + 10 * kDay),
              ElementsAre(r(kEventT0 - 10 * kDay), r(kEventT0 - 9 * kDay), r(kEventT0 - 8 * kDay),
                          e("standup_m2"), e("standup_m1"), e("standup_p1"), r(kEventT0 + 7 * kDay),
                          r(kEventT0 + 9 * kDay)));

  // A computed occurrence borrows the template's title and length but has no row of its own. It
  // therefore carries no event id and cannot be edited, and since nothing is queued for it, it is
  // not pending either.
  const auto local = entry(kEventT0 - 10 * kDay, kEventT0 + 10 * kDay, r(kEventT0 + 9 * kDay));
  ASSERT_TRUE(local.has_value());
  EXPECT_FALSE(local->event_id.has_value());
  EXPECT_EQ(local->ends_at.value(), kEventT0 + 9 * kDay + kHour / 2);
  EXPECT_TRUE(local->recurring);
  ASSERT_TRUE(local->recurrence.has_value());
  EXPECT_EQ(local->recurrence->freq, csync::RecurrenceFreq::kDaily);
  EXPECT_FALSE(local->editable);
  EXPECT_FALSE(local->pending);
  EXPECT_EQ(local->title, "Standup");

  // Deleting the template event takes the local occurrences with it.
  job("event_delete", nlohmann::json{{"eventId", event_id("standup_p1")}}, "pending");
  // "standup_m1" is still stored but does not take over as template: the local occurrences are
  // gone altogether, along with the deleted instance.
  EXPECT_THAT(keys(kEventT0 - 10 * kDay, kEventT0 + 10 * kDay),
              ElementsAre(e("standup_m2"), e("standup_m1")));
}

TEST_F(EventsTest, StoredMasterIsExpandedOverTheWholeRangeInItsZone) {
  const auto cal = add_calendar({});
  // 2027-03-10T09:00 in New York (14:00Z); the clocks move forward on 2027-03-14.
  constexpr std::int64_t kFirst = 1'804'687'200'000;
  // The series has its own zone because its occurrences must keep 09:00 local time, which is
  // 14:00Z before the clock change and 13:00Z after it.
  RemoteEvent master = timed("yoga", "Yoga", kFirst, kHour);
  master.time_zone = "America/New_York";
  master.recurrence = {"RRULE:FREQ=DAILY"};
  import(cal, {}, kEventT0 - kDay, kEventT0 + kDay);
  // With store_master the master itself is a row in the calendar, unlike in the test before. It
  // then stands for a series whose instances have not arrived, so it is expanded over the whole
  // range, whatever the synchronised span, and its occurrences show as pending.
  series(cal, master, /*store_master=*/true);
  const std::string id = std::to_string(event_id("yoga"));

  // kFirst is at 14:00Z, so taking off 14 hours gives midnight: the range runs from 12 March to 17
  // March, 00:00Z, and holds five occurrences.
  const auto out = listed(kFirst + 2 * kDay - 14 * kHour, kFirst + 7 * kDay - 14 * kHour);
  ASSERT_THAT(out, IsOk());
  std::vector<std::string> got;
  for (const auto& e : out->events) {
    got.push_back(e.key);
    EXPECT_TRUE(e.pending) << e.key;
    EXPECT_EQ(e.time_zone, "America/New_York");
  }
  // The first two starts, on 12 and 13 March, are whole days after kFirst. From 14 March on each
  // comes an hour earlier in UTC, because New York has moved from UTC-5 to UTC-4.
  const auto r = [&](std::int64_t start) { return "r" + id + "-" + std::to_string(start); };
  EXPECT_THAT(got,
              ElementsAre(r(kFirst + 2 * kDay), r(kFirst + 3 * kDay), r(kFirst + 4 * kDay - kHour),
                          r(kFirst + 5 * kDay - kHour), r(kFirst + 6 * kDay - kHour)));
}

TEST_F(EventsTest, EntriesOfOneStartAreOrderedByKeyAndKeysAreUnique) {
  // Settings hold JSON, so a text value needs its own quotes. Without this row the proposals from
  // mail are off and the "a" entry would be missing.
  setting("calendar.ai.fromMail", "\"suggest\"");
  const auto cal = add_calendar({});
  // One entry of each of the four sources is placed at this same start, so their order depends on
  // the keys alone.
  const std::int64_t start = kEventT0 + kDay;
  RemoteEvent master = timed("daily", "Daily", start, kHour);
  master.recurrence = {"RRULE:FREQ=DAILY;COUNT=2"};
  import(cal, {timed("one", "One", start)}, kEventT0 - kDay, kEventT0 + 2 * kDay);
  series(cal, master, /*store_master=*/true);
  const auto ai = ai_event({.title = "Proposed", .starts_at = start});
  const auto created = job("event_insert",
                           nlohmann::json{{"calendar", "owner1@example.com"},
                                          {"screen", 1},
                                          {"title", "New"},
                                          {"startsAt", start},
                                          {"endsAt", start + kHour}},
                           "pending");

  // The keys sort as text, and the first letter already decides: "a" for a proposal, "e" for a
  // stored event, "p" for a queued creation, "r" for a local occurrence. The count of two in the
  // rule does not matter here, as the second occurrence is a day later.
  const auto got = keys(start, start + kHour, /*include_ai=*/true);
  EXPECT_THAT(got,
              ElementsAre("a" + std::to_string(ai), "e" + std::to_string(event_id("one")),
                          "p" + std::to_string(created),
                          "r" + std::to_string(event_id("daily")) + "-" + std::to_string(start)));
  // The set drops repeated keys, so equal sizes mean that no two entries share one.
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).size(), got.size());
}

TEST_F(EventsTest, CalendarAndAccountRestrictions) {
  setting("calendar.ai.fromMail", "\"create\"");
  const auto cal = add_calendar({});
  // Weekly steps from 60 days back meet the range on days -18, -11, -4, +3, +10 and +17. These are
  // the three "r" entries on either side of the synchronised day.
  RemoteEvent master = timed("weekly", "Weekly", kEventT0 - 60 * kDay, kHour);
  master.recurrence = {"RRULE:FREQ=WEEKLY"};
  // Serves as the stored instance that the local occurrences take as their template. It also
  // counts as one of the two "e" entries.
  RemoteEvent inst = timed("weekly_1", "Weekly", kEventT0 + kHour, kHour);
  inst.recurring_event_id = "weekly";
  import(cal, {timed("one", "One", kEventT0 + kHour), inst}, kEventT0, kEventT0 + kDay);
  series(cal, master);
  ai_event({.title = "Proposed", .starts_at = kEventT0 + kHour});
  job("event_insert",
      nlohmann::json{
          {"calendar", "owner1@example.com"}, {"screen", 1}, {"startsAt", kEventT0 + kHour}},
      "pending");
  const std::int64_t from = kEventT0 - 20 * kDay;
  const std::int64_t to = kEventT0 + 20 * kDay;

  // Reduces a listing to the first letters of its keys in order, so a whole expected result fits
  // in one short word.
  const auto kinds = [](const ApiResult<events::CalendarEventsOutput>& out) {
    std::string k;
    if (out) {
      for (const auto& e : out->events) k += e.key.front();
    }
    return k;
  };
  // Without restrictions all sources show. The four middle entries share one start and so stand in
  // key order: the proposal, two stored events, the queued creation.
  EXPECT_EQ(kinds(listed(from, to, true)), "rrraeeprrr");
  // Naming the calendar drops the queued creation, even though its payload names that calendar's
  // address. The proposal stays, since it belongs to no calendar yet.
  EXPECT_EQ(kinds(listed(from, to, true, std::vector<std::int64_t>{cal})), "rrraeerrr");
  // An empty calendar list means no calendar, unlike a missing list, which means every calendar.
  // Only the proposal is left.
  EXPECT_EQ(kinds(listed(from, to, true, std::vector<std::int64_t>{})), "a");
  // An account filter also applies to proposals: with no account, or with account 2 alone, nothing
  // of account 1 remains.
  EXPECT_EQ(kinds(listed(from, to, true, std::nullopt, store::AccountFilter::only({}))), "");
  EXPECT_EQ(kinds(listed(from, to, true, std::nullopt, store::AccountFilter::only({2}))), "");
}

TEST_F(EventsTest, BusyRangeKeepsItsEarliestThreeThousand) {
  const auto cal = add_calendar({});
  import(cal, {}, kEventT0, kEventT0 + kDay);
  // One transaction writes one event more than the limit, each starting a second after the one
  // before, so it is clear which event has to fall out.
  auto r = write([&](sync::SyncTx& tx) -> sync::Result<void> {
    for (int i = 0; i < 3001; ++i) {
      ORVEL_TRY_VOID(tx.put_event(sync::calendar::event_row_of(
          sync::CalendarId(cal), timed("busy" + std::to_string(i), "Busy", kEventT0 + i * 1000))));
    }
    return {};
  });
  ASSERT_TRUE(r.has_value());
  const auto out = listed(kEventT0, kEventT0 + kDay);
  ASSERT_THAT(out, IsOk());
  ASSERT_EQ(out->events.size(), 3000u);
  // The events are numbered from 0, so the last of the 3000 kept starts 2999 seconds after the
  // first. The one dropped is the latest, not an arbitrary one.
  EXPECT_EQ(out->events.back().starts_at.value(), kEventT0 + 2999 * 1000);
  // The answer also reports the synchronised window, here with the default 183 and 366 days. It
  // comes from the settings and not from the one-day span of the import.
  EXPECT_EQ(out->synced_from.value(), kEventT0 - 183 * kDay);
  EXPECT_EQ(out->synced_to.value(), kEventT0 + 366 * kDay);
}

TEST_F(EventsTest, StoredEventFieldsPeopleAnswersAndEditability) {
  const auto cal = add_calendar({});
  // Only the organizer is made a known participant with a confirmed contact, so the person ids in
  // the result can be told apart from plain addresses.
  auto b = write([&](sync::SyncTx& tx) -> sync::Result<void> {
    return sync::testing::done(tx.participant("boss@example.com", std::nullopt));
  });
  ASSERT_TRUE(b.has_value());
  exec("INSERT INTO contact(id, source, device_id, updated_at) VALUES (4, 'manual', 'd', 0)");
  exec(
      "INSERT INTO contact_address(contact_id, participant_id, confirmed) SELECT 4, id, 1 FROM "
      "participant WHERE value_norm = 'boss@example.com'");
  // Builds a guest. The status stays unset unless given, which is the case that has to read as
  // awaiting.
  const auto person = [](const std::string& email, bool organizer, bool self,
                         std::optional<std::string> status = std::nullopt) {
    RemoteAttendee a;
    a.email = email;
    a.organizer = organizer;
    a.self = self;
    a.response_status = std::move(status);
    return a;
  };
  RemoteEvent invited = timed("invited", "Review", kEventT0 + kHour);
  RemoteAttendee room = person("room@resource.example.com", false, false, "accepted");
  room.resource = true;
  // The guests are stored in an order that differs from the expected one, with the organizer last
  // and a blank address among them. The owner carries no status, so an answer is still due.
  invited.attendees = {person("ann@example.com", false, false, "tentative"), room,
                       person("owner1@example.com", false, true), person("   ", false, false),
                       person("boss@example.com", true, false, "accepted")};
  invited.organizer = person("boss@example.com", true, false);
  invited.description = "<p>Agenda</p><p>Q&amp;A</p>";
  invited.video_link = "https://meet.google.com/abc-defg-hij";
  // Both kinds of reminder are set on purpose. The event's own list, an email 30 minutes ahead,
  // must win over the plain minutes, so the 10 does not appear in the result.
  invited.reminder_minutes = std::vector<std::uint32_t>{10};
  invited.reminders = std::vector<csync::EventReminder>{{ReminderMethod::kEmail, 30}};
  // Differs from the invitation in its id and kind alone, so any difference in the result comes
  // from the kind.
  RemoteEvent focus = invited;
  focus.id = "focus";
  focus.kind = kernel::provider::EventKind::kFocusTime;
  RemoteEvent mine = timed("mine", "Planning", kEventT0 + 2 * kHour);
  // The address differs from the calendar's in letter case and is not flagged as self. The event
  // can count as the owner's own only if the addresses are compared without regard to case.
  mine.organizer = person("OWNER1@Example.com", true, false);
  mine.attendees = {person("ann@example.com", false, false)};
  mine.reminder_minutes = std::vector<std::uint32_t>{5, 15};
  mine.free = true;
  // A location of blanks alone must read as none.
  mine.location = "  ";
  import(cal, {invited, focus, mine}, kEventT0, kEventT0 + kDay);

  // Fetches one event from a fresh listing each time, so the last check sees the role that was
  // changed in between.
  const auto got = [&](const char* remote) {
    return entry(kEventT0, kEventT0 + kDay, "e" + std::to_string(event_id(remote))).value();
  };
  const auto review = got("invited");
  // The closing and the opening paragraph tags give one line break each, hence the blank line. The
  // entity is decoded because the text holds markup.
  EXPECT_EQ(review.description, "Agenda\n\nQ&A");
  ASSERT_TRUE(review.conference.has_value());
  EXPECT_EQ(review.conference->kind, csync::VideoKind::kMeet);
  EXPECT_EQ(review.reminders,
            std::optional(std::vector<csync::EventReminder>{{ReminderMethod::kEmail, 30}}));
  // Organizer first, then the owner, then the stored order; the blank address is dropped.
  std::vector<std::string> order;
  order.reserve(review.attendees.size());
  for (const auto& p : review.attendees) order.push_back(p.email);
  EXPECT_THAT(order, ElementsAre("boss@example.com", "owner1@example.com", "ann@example.com",
                                 "room@resource.example.com"));
  EXPECT_EQ(review.attendees[0].contact_id, contract::ids::ContactId(4));
  EXPECT_TRUE(review.attendees[0].participant_id.has_value());
  EXPECT_FALSE(review.attendees[3].participant_id.has_value()) << "resources are not people";
  ASSERT_TRUE(review.organizer.has_value());
  EXPECT_EQ(review.organizer->email, "boss@example.com");
  // The owner is a guest without a stored status, so both the event's answer and the guest entry
  // read as awaiting, and the event asks for an answer.
  EXPECT_EQ(review.my_response, AttendeeStatus::kAwaiting);
  EXPECT_EQ(review.attendees[1].status, AttendeeStatus::kAwaiting);
  EXPECT_TRUE(review.needs_answer);
  EXPECT_FALSE(review.editable) << "organised by someone else";
  EXPECT_TRUE(review.busy);

  const auto focus_time = got("focus");
  // A focus time never asks for an answer, although its guests and organizer are the same as the
  // invitation's.
  EXPECT_EQ(focus_time.kind, CalendarEventKind::kFocusTime);
  EXPECT_FALSE(focus_time.needs_answer);

  const auto planning = got("mine");
  EXPECT_EQ(planning.my_response, std::nullopt) << "the organizer does not answer";
  EXPECT_TRUE(planning.editable) << "organised by the calendar's own address";
  EXPECT_FALSE(planning.busy);
  EXPECT_FALSE(planning.location.has_value());
  // Without a list of its own, the plain minutes become popup reminders in the same order.
  EXPECT_EQ(planning.reminders, std::optional(std::vector<csync::EventReminder>{
                                    {ReminderMethod::kPopup, 5}, {ReminderMethod::kPopup, 15}}));
  ASSERT_TRUE(planning.organizer.has_value());
  // No status was given for the organizer; organising the event counts as accepting it.
  EXPECT_EQ(planning.organizer->status, AttendeeStatus::kAccepted);
  EXPECT_EQ(planning.time_zone, "Europe/Berlin");
  EXPECT_EQ(planning.origin, EventOrigin::kProvider);

  // A reader's calendar is never editable.
  exec("UPDATE calendar SET access_role = 'reader'");
  // The same event was editable a moment ago. Organising it is not enough once the calendar's role
  // is "reader".
  EXPECT_FALSE(got("mine").editable);
}

TEST_F(EventsTest, QueuedEditsDeletionsAndAnswersAreLaidOver) {
  const auto cal = add_calendar({});
  // Already has a video link, so a queued request for a Meet link has something to replace.
  RemoteEvent zoom = timed("zoom", "Call", kEventT0 + 5 * kHour);
  zoom.video_link = "https://acme.zoom.us/j/1";
  RemoteEvent guest = invitation("guest", "Invite", kEventT0 + 6 * kHour);
  // A copy of the invitation in which the owner is both guest and organizer. The same queued
  // answer must then have no effect.
  RemoteEvent mine = guest;
  mine.id = "mine";
  mine.attendees[0].self = true;
  mine.organizer->self = true;
  std::vector<RemoteEvent> listed_events = {zoom, guest, mine};
  // One event per queued change, so the edits cannot influence each other. Each has a location, so
  // clearing it can be told from leaving it alone.
  for (const char* id : {"twice", "half", "loc_empty", "loc_null", "loc_num", "conf_url", "recur",
                         "del_unknown", "del_failed", "del_cancelled"}) {
    RemoteEvent e = timed(id, id, kEventT0 + kHour);
    e.location = "Room 1";
    listed_events.push_back(e);
  }
  import(cal, listed_events, kEventT0, kEventT0 + kDay);
  const auto id = [&](const char* remote) { return event_id(remote); };
  // Queues an edit the way a waiting job carries it: the event ids in an array, and under
  // "preview" the values to show before the provider confirms them.
  const auto patch = [&](const char* remote, nlohmann::json preview,
                         const std::string& state = "pending") {
    job("event_patch", nlohmann::json{{"eventIds", {id(remote)}}, {"preview", preview}}, state);
  };
  // Two edits of one event are laid over in the order they were queued, so the title ends as
  // "Second".
  patch("twice", {{"title", "First"}});
  patch("twice", {{"title", "Second"}});
  // The times move only as a pair. The event keeps its start but is still marked as pending.
  patch("half", {{"startsAt", kEventT0}});
  // An empty text and null both clear the location, while the number 5 is no location and leaves
  // "Room 1" in place.
  patch("loc_empty", {{"location", ""}});
  patch("loc_null", {{"location", nullptr}});
  patch("loc_num", {{"location", 5}});
  // Asking for a Meet link hides the old Zoom link at once and shows the conference as being
  // created.
  patch("zoom", {{"conference", "meet"}});
  // Each of these members shows before the save, except the time zone. The description goes
  // through the same conversion to plain text as a stored one.
  patch("conf_url", {{"conference", {{"url", "https://acme.zoom.us/j/9"}}},
                     {"description", "<p>Notes</p>"},
                     {"recurrence", {"RRULE:FREQ=WEEKLY"}},
                     {"busy", false},
                     {"timeZone", "Asia/Tokyo"}});
  patch("recur", {{"recurrence", {"RRULE:FREQ=WEEKLY;BYDAY=MO"}},
                  {"startsAt", kEventT0},
                  {"endsAt", kEventT0 + 60'000}});
  // A deletion in the state "unknown" may have reached the provider, so the event is hidden. One
  // that failed or was cancelled leaves it visible.
  job("event_delete", nlohmann::json{{"eventIds", {id("del_unknown")}}}, "unknown");
  job("event_delete", nlohmann::json{{"eventId", id("del_failed")}}, "failed");
  job("event_delete", nlohmann::json{{"eventId", id("del_cancelled")}}, "cancelled");
  // A payload that is not JSON must be passed over without failing the listing or affecting the
  // other jobs.
  job("event_patch", std::string("not json"), "pending");
  // Answers count while the job is pending or running. The first one changes the guest's event;
  // the second concerns an event the owner organises and changes nothing, not even the pending
  // mark.
  job("rsvp_api", nlohmann::json{{"eventId", id("guest")}, {"partstat", "declined"}}, "pending");
  job("rsvp_api", nlohmann::json{{"eventId", id("mine")}, {"partstat", "declined"}}, "running");

  const auto out = listed(kEventT0, kEventT0 + kDay);
  ASSERT_THAT(out, IsOk());
  // Reading event_id without a check is fine here because no creation or series is queued, so each
  // listed entry has a row.
  std::map<std::int64_t, events::CalendarEvent> by_id;
  for (const auto& e : out->events) by_id[e.event_id->value()] = e;
  const auto at = [&](const char* remote) { return by_id.at(id(remote)); };

  EXPECT_EQ(at("twice").title, "Second");
  EXPECT_TRUE(at("twice").pending);
  EXPECT_EQ(at("half").starts_at.value(), kEventT0 + kHour)
      << "a start without an end moves nothing";
  EXPECT_TRUE(at("half").pending);
  EXPECT_FALSE(at("loc_empty").location.has_value());
  EXPECT_FALSE(at("loc_null").location.has_value());
  EXPECT_EQ(at("loc_num").location, "Room 1");
  EXPECT_FALSE(at("zoom").conference.has_value());
  EXPECT_EQ(at("zoom").conference_status, ConferenceStatus::kCreating);
  const auto edited = at("conf_url");
  ASSERT_TRUE(edited.conference.has_value());
  EXPECT_EQ(edited.conference->url, "https://acme.zoom.us/j/9");
  EXPECT_EQ(edited.description, "Notes");
  EXPECT_TRUE(edited.recurring);
  EXPECT_FALSE(edited.busy);
  EXPECT_EQ(edited.time_zone, "Europe/Berlin") << "the zone is not previewed";
  const auto weekly = at("recur");
  EXPECT_EQ(weekly.starts_at.value(), kEventT0);
  EXPECT_EQ(weekly.ends_at.value(), kEventT0 + 60'000);
  ASSERT_TRUE(weekly.recurrence.has_value());
  EXPECT_EQ(weekly.recurrence->freq, csync::RecurrenceFreq::kWeekly);
  EXPECT_FALSE(by_id.contains(id("del_unknown")));
  EXPECT_TRUE(by_id.contains(id("del_failed")));
  EXPECT_TRUE(by_id.contains(id("del_cancelled")));
  EXPECT_EQ(at("guest").my_response, AttendeeStatus::kDeclined);
  EXPECT_FALSE(at("guest").needs_answer);
  // The organizer comes first in the list, so index 1 is the owner. The queued answer has to show
  // there as well as in my_response.
  EXPECT_EQ(at("guest").attendees[1].status, AttendeeStatus::kDeclined);
  EXPECT_EQ(at("mine").my_response, std::nullopt) << "the organizer's answer changes nothing";
  EXPECT_FALSE(at("mine").pending);
}

// The Calendar screen queues its answers in the upper case it sends ("DECLINED"); the
// guest's answer shows while the job waits, in whatever case it was queued.
TEST_F(EventsTest, QueuedAnswersShowInTheCaseTheyWereQueued) {
  const auto cal = add_calendar({});
  RemoteEvent guest = invitation("guest", "Invite", kEventT0 + kHour);
  import(cal, {guest}, kEventT0, kEventT0 + kDay);
  const std::int64_t id = event_id("guest");
  const std::string key = "e" + std::to_string(id);
  struct Case {
    const char* partstat;
    AttendeeStatus shown;
  };
  // "MAYBE" is no known answer and reads as awaiting, so the event goes on asking for one.
  const std::vector<Case> cases = {
      {"DECLINED", AttendeeStatus::kDeclined},   {"ACCEPTED", AttendeeStatus::kAccepted},
      {"Tentative", AttendeeStatus::kTentative}, {"declined", AttendeeStatus::kDeclined},
      {"MAYBE", AttendeeStatus::kAwaiting},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.partstat);
    // Removes the previous answer, so that each case is judged by its own job alone.
    exec("DELETE FROM remote_job");
    job("rsvp_api", nlohmann::json{{"eventId", id}, {"partstat", c.partstat}}, "pending");
    const auto got = entry(kEventT0, kEventT0 + kDay, key);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->my_response, c.shown);
    EXPECT_EQ(got->needs_answer, c.shown == AttendeeStatus::kAwaiting);
    // The organizer and the owner; the check stops the test before index 1 is read from a shorter
    // list.
    ASSERT_EQ(got->attendees.size(), 2U);
    EXPECT_EQ(got->attendees[1].status, c.shown);
  }
}

// Preview values of the wrong type change nothing; a rule that does not read drops the
// recurrence, and an event id past the signed range is passed over.
TEST_F(EventsTest, QueuedPreviewValuesOfOtherTypesChangeNothing) {
  const auto cal = add_calendar({});
  // Each row names a stored event, the preview queued for it and what the listing must then show.
  struct Row {
    const char* remote;
    nlohmann::json preview;
    const char* title;
    std::int64_t start;
    bool has_description;
    bool recurring;
    bool has_recurrence;
  };
  // The wrong member is ignored and the stored value stays: a fractional start keeps the event in
  // place even beside a valid end. Null is different from a wrong type, as it clears the
  // description while the number 5 leaves it. A rule list counts only as a whole, so
  // "RRULE:FREQ=DAILY" next to the number 5 gives no recurrence at all.
  const std::vector<Row> rows = {
      {"title_num", {{"title", 5}}, "title_num", kEventT0 + kHour, true, false, false},
      {"frac",
       {{"startsAt", 1.5}, {"endsAt", kEventT0 + 2 * kHour}},
       "frac",
       kEventT0 + kHour,
       true,
       false,
       false},
      {"desc_null", {{"description", nullptr}}, "desc_null", kEventT0 + kHour, false, false, false},
      {"desc_num", {{"description", 5}}, "desc_num", kEventT0 + kHour, true, false, false},
      {"bad_rule",
       {{"recurrence", {"NOT A RULE"}}},
       "bad_rule",
       kEventT0 + kHour,
       true,
       false,
       false},
      {"mixed_rule",
       {{"recurrence", {"RRULE:FREQ=DAILY", 5}}},
       "mixed_rule",
       kEventT0 + kHour,
       true,
       false,
       false},
      {"empty_rule",
       {{"recurrence", nlohmann::json::array()}},
       "empty_rule",
       kEventT0 + kHour,
       true,
       false,
       false},
  };
  std::vector<RemoteEvent> stored;
  for (const auto& row : rows) {
    RemoteEvent e = timed(row.remote, row.remote, kEventT0 + kHour);
    // Gives every event a description, so that a cleared one can be told from one that was never
    // there.
    e.description = "Agenda";
    stored.push_back(e);
  }
  import(cal, stored, kEventT0, kEventT0 + kDay);
  // The first id is the largest unsigned value and fits no signed row id. It must be skipped
  // without taking the valid second id with it.
  for (const auto& row : rows) {
    job("event_patch",
        nlohmann::json{
            {"eventIds", {std::numeric_limits<std::uint64_t>::max(), event_id(row.remote)}},
            {"preview", row.preview}},
        "pending");
  }
  for (const auto& row : rows) {
    const auto got = entry(kEventT0, kEventT0 + kDay, "e" + std::to_string(event_id(row.remote)));
    ASSERT_TRUE(got.has_value()) << row.remote;
    // The edit is marked as pending even when its preview changes nothing, because the job itself
    // is still waiting.
    EXPECT_TRUE(got->pending) << row.remote;
    EXPECT_EQ(got->title, row.title) << row.remote;
    EXPECT_EQ(got->starts_at.value(), row.start) << row.remote;
    EXPECT_EQ(got->description.has_value(), row.has_description) << row.remote;
    EXPECT_EQ(got->recurring, row.recurring) << row.remote;
    EXPECT_EQ(got->recurrence.has_value(), row.has_recurrence) << row.remote;
  }
}

// Which events a queued job names: the "eventIds" array whenever it is one (an empty one
// names none), else an integer "eventId"; a preview that is no object still marks the edit.
TEST_F(EventsTest, QueuedJobsNameTheirEventsByTheArrayElseTheOneId) {
  const auto cal = add_calendar({});
  struct Row {
    const char* remote;
    const char* kind;
    const char* ids;  // the payload's id members, as JSON text with $ for the event id
    bool pending;
    bool hidden;
  };
  // "arr" shows that the array wins over the single id, which is 0 here. An empty array names no
  // event and does not fall back to "eventId", whereas an object or a text under "eventIds" does.
  // The single id must be a whole number: "$" in quotes and a value ending in .5 name nothing.
  // Deletions follow the same rule, where being named means being hidden.
  const Row rows[] = {
      {"arr", "event_patch", R"("eventIds":[$],"eventId":0)", true, false},
      {"empty_arr", "event_patch", R"("eventIds":[],"eventId":$)", false, false},
      {"obj_arr", "event_patch", R"("eventIds":{"a":$},"eventId":$)", true, false},
      {"text_id", "event_patch", R"("eventId":"$")", false, false},
      {"frac_id", "event_patch", R"("eventId":$.5)", false, false},
      {"null_preview", "event_patch", R"("eventId":$,"preview":null)", true, false},
      {"del_text_arr", "event_delete", R"("eventIds":"$","eventId":$)", false, true},
      {"del_empty_arr", "event_delete", R"("eventIds":[],"eventId":$)", false, false},
  };
  std::vector<RemoteEvent> stored;
  for (const auto& row : rows) stored.push_back(timed(row.remote, row.remote, kEventT0 + kHour));
  import(cal, stored, kEventT0, kEventT0 + kDay);
  for (const auto& row : rows) {
    std::string ids = row.ids;
    // Puts the event's id in place of each "$". The loop ends because an id holds only digits, so
    // no new "$" can appear.
    for (auto at = ids.find('$'); at != std::string::npos; at = ids.find('$')) {
      ids.replace(at, 1, std::to_string(event_id(row.remote)));
    }
    // Adds an empty preview unless the row brings its own, as "null_preview" does to show that a
    // preview of null still marks the event.
    const std::string preview =
        std::string(row.ids).find("preview") == std::string::npos ? R"(,"preview":{})" : "";
    job(row.kind, "{" + ids + preview + "}", "pending");
  }
  for (const auto& row : rows) {
    SCOPED_TRACE(row.remote);
    const auto got = entry(kEventT0, kEventT0 + kDay, "e" + std::to_string(event_id(row.remote)));
    // A deleted event is missing from the listing, so its pending mark can be checked only for
    // those that are still there.
    EXPECT_EQ(!got.has_value(), row.hidden);
    if (got) {
      EXPECT_EQ(got->pending, row.pending);
    }
  }
}

TEST_F(EventsTest, MeetRequestsOfFinishedJobsShowCreatingThenFailed) {
  const auto cal = add_calendar({});
  // The link has already arrived, so a finished request for this event has nothing left to report.
  RemoteEvent has_link = timed("has_link", "Linked", kEventT0 + kHour);
  has_link.video_link = "https://meet.google.com/abc-defg-hij";
  // The event that a finished creation made. The job below refers to it by this provider id.
  RemoteEvent created = timed("created_remote", "Created", kEventT0 + 2 * kHour);
  import(cal,
         {timed("fresh", "Fresh", kEventT0 + kHour), timed("late", "Late", kEventT0 + kHour),
          timed("old", "Old", kEventT0 + kHour), timed("ended", "Ended", kEventT0 + kHour),
          has_link, created},
         kEventT0, kEventT0 + kDay);
  // The account's calendars were last read at kEventT0.
  auto read_mark = write([&](sync::SyncTx& tx) -> sync::Result<void> {
    sync::CursorRow cursor;
    cursor.account_id = sync::AccountId(1);
    cursor.phase = sync::SyncPhase::kSteady;
    ORVEL_TRY_VOID(tx.put_cursor(cursor));
    ORVEL_TRY(const auto mark, sync::calendar::mark_first_import(tx, sync::AccountId(1)));
    return sync::calendar::finish_read_mark(tx, sync::AccountId(1), false, mark, kEventT0);
  });
  ASSERT_TRUE(read_mark.has_value()) << sync::to_text(read_mark.error());
  // Makes sure the read mark was really stored. The expected states below are measured from it and
  // would mean nothing without it.
  ASSERT_EQ(count("SELECT calendars_synced_at FROM sync_cursor"), kEventT0);
  // Queues a finished edit that asked for a Meet link. A finished job is judged by its "patch",
  // what was sent, rather than by a preview.
  const auto meet = [&](const char* remote, std::int64_t finished) {
    job("event_patch",
        nlohmann::json{{"eventIds", {event_id(remote)}}, {"patch", {{"conference", "meet"}}}},
        "done", finished);
  };
  // What counts is how long after the job the calendars were last read. At 30 seconds the link may
  // still be on its way, so the state is creating; at 90 seconds the read should have shown it, so
  // it is failed. A job finished more than a day ago is no longer considered.
  meet("fresh", kEventT0 - 30'000);
  meet("late", kEventT0 - 90'000);
  meet("old", kEventT0 - kDay - 1);
  meet("has_link", kEventT0 - 30'000);
  meet("ended", kEventT0 - 30'000);
  // Finished ten seconds after the Meet request for the same event and set another conference, so
  // the request no longer applies.
  job("event_patch",
      nlohmann::json{{"eventIds", {event_id("ended")}},
                     {"patch", {{"conference", {{"url", "https://acme.zoom.us/j/1"}}}}}},
      "done", kEventT0 - 20'000);
  // A creation counts like an edit. Its event is found by the calendar's address together with the
  // id the provider gave it.
  job("event_insert",
      nlohmann::json{{"calendar", "owner1@example.com"},
                     {"createdId", "created_remote"},
                     {"conference", "meet"}},
      "done", kEventT0 - 10'000);

  const auto status = [&](const char* remote) {
    return entry(kEventT0, kEventT0 + kDay, "e" + std::to_string(event_id(remote)))
        ->conference_status;
  };
  EXPECT_EQ(status("fresh"), ConferenceStatus::kCreating);
  EXPECT_EQ(status("late"), ConferenceStatus::kFailed);
  EXPECT_EQ(status("old"), std::nullopt);
  EXPECT_EQ(status("has_link"), std::nullopt);
  EXPECT_EQ(status("ended"), std::nullopt) << "a later conference ends the request";
  EXPECT_EQ(status("created_remote"), ConferenceStatus::kCreating);
}

// A created series marks its stored instances too; a creation naming no calendar marks none.
TEST_F(EventsTest, MeetRequestOfACreatedSeriesMarksItsInstances) {
  const auto cal = add_calendar({});
  // The stored event is an instance; no row has the id "series_1" itself. The request can
  // therefore reach it only through recurring_event_id.
  RemoteEvent instance = timed("series_1_i", "Weekly", kEventT0 + kHour);
  instance.recurring_event_id = "series_1";
  RemoteEvent other = timed("solo_made", "Solo", kEventT0 + 2 * kHour);
  import(cal, {instance, other}, kEventT0, kEventT0 + kDay);
  auto read_mark = write([&](sync::SyncTx& tx) -> sync::Result<void> {
    sync::CursorRow cursor;
    cursor.account_id = sync::AccountId(1);
    cursor.phase = sync::SyncPhase::kSteady;
    ORVEL_TRY_VOID(tx.put_cursor(cursor));
    ORVEL_TRY(const auto mark, sync::calendar::mark_first_import(tx, sync::AccountId(1)));
    return sync::calendar::finish_read_mark(tx, sync::AccountId(1), false, mark, kEventT0);
  });
  ASSERT_TRUE(read_mark.has_value()) << sync::to_text(read_mark.error());
  job("event_insert",
      nlohmann::json{
          {"calendar", "owner1@example.com"}, {"createdId", "series_1"}, {"conference", "meet"}},
      "done", kEventT0 - 10'000);
  // Provider ids are looked up within a calendar, so without one the matching stored event must
  // stay unmarked.
  job("event_insert", nlohmann::json{{"createdId", "solo_made"}, {"conference", "meet"}}, "done",
      kEventT0 - 10'000);
  const auto status = [&](const char* remote) {
    return entry(kEventT0, kEventT0 + kDay, "e" + std::to_string(event_id(remote)))
        ->conference_status;
  };
  EXPECT_EQ(status("series_1_i"), ConferenceStatus::kCreating);
  EXPECT_EQ(status("solo_made"), std::nullopt) << "no calendar named, no event found";
}

TEST_F(EventsTest, QueuedTimesAtTheEndsOfTimeDoNotWrap) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const auto cal = add_calendar({});
  import(cal, {timed("asked", "Asked", kEventT0 + kHour)}, kEventT0, kEventT0 + kDay);
  // Creates the sync row with no read mark. The mark is set by SQL below, since it has to hold a
  // moment near the start of time.
  auto read_mark = write([&](sync::SyncTx& tx) -> sync::Result<void> {
    sync::CursorRow cursor;
    cursor.account_id = sync::AccountId(1);
    cursor.phase = sync::SyncPhase::kSteady;
    return tx.put_cursor(cursor);
  });
  ASSERT_TRUE(read_mark.has_value()) << sync::to_text(read_mark.error());
  // Calendars read at the start of time, the Meet job finished at its end: the read came
  // long before the job, so the request is still being made, not failed.
  exec("UPDATE sync_cursor SET calendars_synced_at = " + std::to_string(kMin + 100'000));
  // Finished at the last possible moment. The plain difference between this and the read mark does
  // not fit 64 bits, and a wrapped result would have the wrong sign.
  job("event_patch",
      nlohmann::json{{"eventIds", {event_id("asked")}}, {"patch", {{"conference", "meet"}}}},
      "done", kMax);
  EXPECT_EQ(
      entry(kEventT0, kEventT0 + kDay, "e" + std::to_string(event_id("asked")))->conference_status,
      ConferenceStatus::kCreating);

  // A failed creation is listed for a day after its last attempt, also at the start of time.
  const auto failed = job("event_insert",
                          nlohmann::json{{"calendar", "owner1@example.com"},
                                         {"screen", 1},
                                         {"title", "Early"},
                                         {"startsAt", kMin + 10},
                                         {"endsAt", kMin + 20}},
                          "failed", kMin + 5);
  // The list function is called directly because it needs its own current time, kMin + 5. One day
  // before that lies below the smallest value, so the check for a recent failure would wrap
  // without a limit.
  events::CalendarEventsInput input;
  input.from = contract::wire::Ts(kMin);
  input.to = contract::wire::Ts(kMin + kDay);
  auto early = query([&](const store::Connection& c) {
    return events::list(c, store::AccountFilter::all(), input, kMin + 5);
  });
  ASSERT_THAT(early, IsOk());
  std::vector<std::string> got;
  for (const auto& e : early->events) got.push_back(e.key);
  EXPECT_THAT(got, Contains("p" + std::to_string(failed)));
}

TEST_F(EventsTest, QueuedCreationsWhileTheyWaitOrFailedRecently) {
  const auto cal = add_calendar({});
  import(cal, {timed("arrived", "Arrived", kEventT0 + 3 * kHour)}, kEventT0, kEventT0 + kDay);
  // The smallest payload that is listed with a title and times. It names the calendar by its
  // address and carries the "screen" mark.
  const auto creation = [&](std::int64_t start, const std::string& title) {
    return nlohmann::json{{"calendar", "owner1@example.com"},
                          {"screen", 1},
                          {"title", title},
                          {"startsAt", start},
                          {"endsAt", start + kHour}};
  };
  // Carries the optional members as well, so one entry shows how each of them is carried over.
  auto waiting_payload = creation(kEventT0 + kHour, "Waiting");
  waiting_payload["conference"] = "meet";
  waiting_payload["transparent"] = true;
  waiting_payload["location"] = "Room 2";
  waiting_payload["recurrence"] = {"RRULE:FREQ=DAILY"};
  waiting_payload["aiEventId"] = 77;
  const auto waiting = job("event_insert", waiting_payload, "pending");
  // Failed 23 hours ago, within the day for which failures stay visible, and brings its own error
  // text.
  const auto recent = job("event_insert", creation(kEventT0 + kHour, "Recent").dump(), "failed",
                          kEventT0 - 23 * kHour, 1, "00000000-0000-7000-8000-000000000002",
                          std::string("rateLimited"));
  // At 25 hours the same failure is too old and has to disappear.
  job("event_insert", creation(kEventT0 + kHour, "Stale"), "failed", kEventT0 - 25 * kHour);
  // The three jobs below refer to these actions by id. A creation whose action was undone, wholly
  // or in part, must not be listed, whereas one whose action is still applied must be.
  action("00000000-0000-7000-8000-000000000003", "undone");
  action("00000000-0000-7000-8000-000000000004", "partially_undone");
  action("00000000-0000-7000-8000-000000000005", "applied");
  job("event_insert", creation(kEventT0 + kHour, "Undone").dump(), "failed", kEventT0, 1,
      "00000000-0000-7000-8000-000000000003");
  job("event_insert", creation(kEventT0 + kHour, "Half undone").dump(), "unknown", kEventT0, 1,
      "00000000-0000-7000-8000-000000000004");
  const auto kept = job("event_insert", creation(kEventT0 + kHour, "Applied").dump(), "unknown",
                        kEventT0, 1, "00000000-0000-7000-8000-000000000005");
  // An "unknown" creation may have reached the provider. The stored event of the same start and
  // title shows that it did, so listing the job too would show the event twice.
  job("event_insert", creation(kEventT0 + 3 * kHour, "Arrived").dump(), "unknown", kEventT0);
  // No stored calendar has this address, so the creation has no place to be shown.
  auto elsewhere = creation(kEventT0 + kHour, "Elsewhere");
  elsewhere["calendar"] = "unknown@example.com";
  job("event_insert", elsewhere, "pending");
  auto not_screen = creation(kEventT0 + kHour, "Not from the screen");
  // Without this mark the job was not queued from the Calendar screen and is left out.
  not_screen.erase("screen");
  job("event_insert", not_screen, "pending");
  // Queued without times or a title. It is not in the day listed next, but has to turn up around
  // the epoch in the last check.
  const auto timeless = job(
      "event_insert", nlohmann::json{{"calendar", "owner1@example.com"}, {"screen", 1}}, "pending");
  // Is not JSON in any form, so no calendar can be read from it and it is passed over.
  job("event_insert", std::string("{not json"), "pending");

  const auto got = keys(kEventT0, kEventT0 + kDay);
  const auto p = [](std::int64_t id) { return "p" + std::to_string(id); };
  // Three of the queued jobs remain in this range, at the same start and so in key order. The
  // stored event follows because it starts two hours later.
  EXPECT_THAT(
      got, ElementsAre(p(waiting), p(recent), p(kept), "e" + std::to_string(event_id("arrived"))));

  const auto shown = entry(kEventT0, kEventT0 + kDay, p(waiting)).value();
  EXPECT_EQ(shown.title, "Waiting");
  EXPECT_TRUE(shown.pending);
  EXPECT_EQ(shown.conference_status, ConferenceStatus::kCreating);
  EXPECT_FALSE(shown.busy);
  EXPECT_EQ(shown.location, "Room 2");
  EXPECT_TRUE(shown.recurring);
  EXPECT_EQ(shown.ai_event_id, contract::ids::AiEventId(77));
  EXPECT_EQ(shown.calendar_id, contract::ids::CalendarId(cal));
  EXPECT_EQ(shown.color, "#3366ff");
  // The list of reminders is present but empty, which is not the same as no list.
  EXPECT_EQ(shown.reminders, std::optional(std::vector<csync::EventReminder>{}));
  EXPECT_FALSE(shown.editable);
  EXPECT_FALSE(shown.event_id.has_value());
  // The job's own error is passed on. The "unknown" job below has none and gets
  // "providerUnavailable", so an entry that was not saved always says why.
  EXPECT_EQ(entry(kEventT0, kEventT0 + kDay, p(recent))->save_error, "rateLimited");
  EXPECT_EQ(entry(kEventT0, kEventT0 + kDay, p(kept))->save_error, "providerUnavailable");

  // Without times a creation sits at the epoch.
  EXPECT_THAT(keys(-1, 1), ElementsAre(p(timeless)));
}

TEST_F(EventsTest, AiProposalsFollowTheSettingsAndHideOnceTheyStandInTheCalendar) {
  const auto cal = add_calendar({});
  // Yields the letter's id and its conversation's id. Both letters go to the thread "meeting", the
  // name that a provider event uses later to refer to the same conversation.
  const auto [letter, thread] =
      mail({.thread = "meeting", .at = kEventT0 - kDay, .subject = "Lunch?"});
  const auto [newer, newer_thread] = mail({.thread = "meeting", .at = kEventT0 - kHour});
  body(letter, "Join https://meet.google.com/abc-defg-hij");
  body(newer, "Now at https://acme.zoom.us/j/42 instead");
  // Starts half an hour before the range and has no end. The default of one hour carries it half
  // an hour into the range.
  const auto soon =
      ai_event({.thread = thread.value(), .title = "Lunch", .starts_at = kEventT0 - kHour / 2});
  ai_source(soon, letter.value(), thread.value());
  ai_source(soon, newer.value(), thread.value());
  // One hour from 90 minutes before the range ends 30 minutes before it, so this proposal stays
  // outside.
  ai_event({.title = "Too early", .starts_at = kEventT0 - 90 * 60'000});
  // An all-day proposal without an end lasts one day. Its link stands in the location and it has
  // no source letter, so its conference must come from its own text.
  const auto holiday = ai_event({.title = "Holiday",
                                 .starts_at = kEventT0 + kHour,
                                 .all_day = true,
                                 .location = "https://meet.google.com/abc-defg-hij",
                                 .notes = "  "});
  // These four share a start and differ in what exists beside them: a stored event, a cancelled
  // one, a running creation and a failed one. Only the first and the third hide the proposal.
  const auto confirmed = ai_event({.title = "Confirmed", .starts_at = kEventT0 + kHour});
  const auto cancelled = ai_event({.title = "Cancelled link", .starts_at = kEventT0 + kHour});
  const auto creating = ai_event({.title = "Creating", .starts_at = kEventT0 + kHour});
  const auto retry = ai_event({.title = "Failed create", .starts_at = kEventT0 + kHour});
  ai_event({.title = "Dismissed", .starts_at = kEventT0 + kHour, .status = "dismissed"});
  RemoteEvent done = timed("done", "Done", kEventT0 + 5 * kHour);
  // The provider event carries the proposal's id as text, which is how the calendar shows that a
  // proposal has already been entered.
  done.ai_event = std::to_string(confirmed);
  RemoteEvent gone = timed("gone", "Gone", kEventT0 + 5 * kHour);
  gone.ai_event = std::to_string(cancelled);
  import(cal, {done, gone}, kEventT0 - kDay, kEventT0 + kDay);
  // Cancelled after the import, so the row still exists with its link. A cancelled event does not
  // stand for the meeting, and its proposal shows again.
  exec("UPDATE calendar_event SET status = 'cancelled' WHERE remote_id = 'gone'");
  // While the creation runs, its own entry stands for the event. Once it has failed the proposal
  // has to return, so that it can be confirmed again.
  job("event_insert", nlohmann::json{{"aiEventId", creating}, {"calendar", "x"}}, "running");
  job("event_insert", nlohmann::json{{"aiEventId", retry}, {"calendar", "x"}}, "failed");
  job("event_insert", std::string("{"), "pending");  // does not read: hides none, fails nothing

  // Keeps the proposals and drops stored events, so the checks do not depend on what else lies in
  // the range.
  const auto ai_keys = [&] {
    std::vector<std::string> out;
    for (const auto& k : keys(kEventT0, kEventT0 + kDay, true)) {
      if (k.front() == 'a') out.push_back(k);
    }
    return out;
  };
  const auto a = [](std::int64_t id) { return "a" + std::to_string(id); };
  EXPECT_THAT(ai_keys(), ElementsAre()) << "calendar AI from mail is off by default";
  setting("calendar.ai.fromMail", "\"suggest\"");
  // "soon" comes first by its start; the other three share one and are ordered by key. The
  // confirmed, the running and the dismissed proposals are missing.
  EXPECT_THAT(ai_keys(), ElementsAre(a(soon), a(holiday), a(cancelled), a(retry)));
  setting("ai.enabled", "false");
  EXPECT_THAT(ai_keys(), ElementsAre());
  // The settings restrict the listing alone; opening a proposal by its id still works with AI
  // switched off.
  EXPECT_THAT(detail({.ai_event_id = contract::ids::AiEventId(soon)}), IsOk())
      << "one event is shown whatever the settings";
  setting("ai.enabled", "true");

  const auto lunch = entry(kEventT0, kEventT0 + kDay, a(soon), true).value();
  EXPECT_EQ(lunch.origin, EventOrigin::kAi);
  EXPECT_EQ(lunch.ends_at.value(), kEventT0 + kHour / 2);
  EXPECT_EQ(lunch.source_thread_id, thread);
  // The source letters are listed from oldest to newest, whereas the conference is taken from the
  // newest one that has a link.
  EXPECT_THAT(lunch.source_message_ids, ElementsAre(letter, newer));
  ASSERT_TRUE(lunch.conference.has_value());
  EXPECT_EQ(lunch.conference->kind, csync::VideoKind::kZoom) << "the newest letter's link";
  EXPECT_TRUE(lunch.editable);
  EXPECT_FALSE(lunch.calendar_id.has_value());
  const auto day_off = entry(kEventT0, kEventT0 + kDay, a(holiday), true).value();
  EXPECT_EQ(day_off.ends_at.value(), kEventT0 + kHour + kDay);
  EXPECT_EQ(day_off.conference->kind, csync::VideoKind::kMeet);
  EXPECT_FALSE(day_off.description.has_value());
  EXPECT_FALSE(day_off.source_thread_id.has_value());

  // Deleted letters take the conversation link away; a provider event linked to the
  // conversation stands for the meeting.
  exec("UPDATE message SET deleted_at = 1 WHERE conversation_id = " +
       std::to_string(thread.value()));
  // The proposal itself remains; just the way back to a conversation that no longer has any
  // letters is gone.
  EXPECT_FALSE(entry(kEventT0, kEventT0 + kDay, a(soon), true)->source_thread_id.has_value());
  // Carries no proposal id, only the name of the thread, so it can hide the proposal through the
  // conversation alone.
  RemoteEvent linked = timed("linked", "Lunch", kEventT0 + 6 * kHour);
  linked.thread = "meeting";
  // The earlier two events are given again so that they are still in the calendar after the second
  // import. As "gone" is passed as an ordinary event, its cancelled state has to be set again
  // afterwards.
  RemoteEvent keep_done = done;
  RemoteEvent keep_gone = gone;
  import(cal, {keep_done, keep_gone, linked}, kEventT0 - kDay, kEventT0 + kDay);
  exec("UPDATE calendar_event SET status = 'cancelled' WHERE remote_id = 'gone'");
  EXPECT_THAT(ai_keys(), ElementsAre(a(holiday), a(cancelled), a(retry)));
}

// A provider event linked to the conversation of any source letter stands for the meeting
// too, not only one linked to the conversation the proposal was read from; a link names a
// conversation of the calendar's own account, so another account's event with the same
// thread id hides nothing.
TEST_F(EventsTest, AiProposalHiddenByAnEventLinkedToASourceLettersConversation) {
  setting("calendar.ai.fromMail", "\"suggest\"");
  calendar_account(2, std::string(kWriteScope));
  const auto own = add_calendar({});
  // A calendar of a second account, needed to show that equal thread ids in different accounts are
  // not the same conversation.
  const auto other = add_calendar({.account = 2, .remote_id = "owner2@example.com"});
  const auto [first, origin] = mail({.thread = "origin", .at = kEventT0 - kDay});
  const auto [reply, reply_thread] = mail({.thread = "reply", .at = kEventT0 - kHour});
  const auto [elsewhere, elsewhere_thread] = mail({.thread = "elsewhere", .at = kEventT0 - kHour});
  // Read from "origin", but with a second source letter in the thread "reply". The event that will
  // hide it is linked to the latter.
  const auto by_reply =
      ai_event({.thread = origin.value(), .title = "Lunch", .starts_at = kEventT0 + kHour});
  ai_source(by_reply, first.value(), origin.value());
  ai_source(by_reply, reply.value(), reply_thread.value());
  const auto foreign = ai_event(
      {.thread = elsewhere_thread.value(), .title = "Call", .starts_at = kEventT0 + kHour});
  ai_source(foreign, elsewhere.value(), elsewhere_thread.value());
  const auto a = [](std::int64_t id) { return "a" + std::to_string(id); };
  const auto ai_keys = [&] {
    std::vector<std::string> out;
    for (const auto& k : keys(kEventT0, kEventT0 + kDay, true)) {
      if (k.front() == 'a') out.push_back(k);
    }
    return out;
  };
  // Both proposals show before any event is imported, so a later absence is due to the import.
  EXPECT_THAT(ai_keys(), ElementsAre(a(by_reply), a(foreign)));

  RemoteEvent in_reply = timed("in-reply", "Lunch", kEventT0 + 3 * kHour);
  in_reply.thread = "reply";
  import(own, {in_reply}, kEventT0 - kDay, kEventT0 + kDay);
  // Names the same thread as the second proposal's letter, but sits in account 2's calendar while
  // the letters belong to account 1.
  RemoteEvent not_ours = timed("not-ours", "Call", kEventT0 + 3 * kHour);
  not_ours.thread = "elsewhere";
  import(other, {not_ours}, kEventT0 - kDay, kEventT0 + kDay, 2);
  // The linked reply hides the first proposal, and the foreign event leaves the second one alone.
  EXPECT_THAT(ai_keys(), ElementsAre(a(foreign)));
}

// Only the JSON value false for "ai.enabled" and the text "off" for "calendar.ai.fromMail"
// turn the proposals off; a value of another type, or another text, leaves them on.
// A waiting creation hides the AI proposal it names as SQLite reads its payload, also one the
// JSON parser refuses.
TEST_F(EventsTest, AiProposalIsHiddenByACreationWhosePayloadTheParserRefuses) {
  const auto proposal = ai_event({.title = "Lunch", .starts_at = kEventT0 + kHour});
  setting("calendar.ai.fromMail", "\"suggest\"");
  const auto a = "a" + std::to_string(proposal);
  const auto shown = [&] {
    const auto got = keys(kEventT0, kEventT0 + kDay, true);
    return std::find(got.begin(), got.end(), a) != got.end();
  };
  // Checked before the job is queued, so that the absence afterwards can come only from the job.
  EXPECT_TRUE(shown());
  // A trailing comma: JSON5, which SQLite reads and the JSON parser refuses.
  job("event_insert", "{\"aiEventId\":" + std::to_string(proposal) + ",\"calendar\":\"x\",}",
      "pending");
  EXPECT_FALSE(shown());
}

TEST_F(EventsTest, AiProposalsAreOffOnlyForFalseOrOff) {
  ai_event({.title = "Lunch", .starts_at = kEventT0 + kHour});
  struct Case {
    const char* enabled;    // JSON text; none: no row
    const char* from_mail;  // JSON text; none: no row
    // Reading case by case: with no rows the proposals are off, because the mail setting defaults
    // to off. "Off" with a capital is a different text and leaves them on, as do false and 0 in
    // the mail setting. For "ai.enabled" the text "false", the number 0 and null are not the value
    // false either.
    bool listed;
  } cases[] = {
      {nullptr, nullptr, false},
      {nullptr, "\"off\"", false},
      {"false", "\"suggest\"", false},
      {nullptr, "\"create\"", true},
      {nullptr, "\"Off\"", true},
      {nullptr, "false", true},
      {nullptr, "0", true},
      {"\"false\"", "\"suggest\"", true},
      {"0", "\"suggest\"", true},
      {"null", "\"suggest\"", true},
  };
  for (const auto& c : cases) {
    // Both rows are removed first because a missing row is a case of its own, with a different
    // result from some stored values.
    exec("DELETE FROM setting WHERE key IN ('ai.enabled', 'calendar.ai.fromMail')");
    if (c.enabled) setting("ai.enabled", c.enabled);
    if (c.from_mail) setting("calendar.ai.fromMail", c.from_mail);
    // There is a single proposal and no calendar, so the number of entries tells directly whether
    // proposals are listed.
    EXPECT_EQ(keys(kEventT0, kEventT0 + kDay, true).size(), c.listed ? 1u : 0u)
        << (c.enabled ? c.enabled : "-") << " " << (c.from_mail ? c.from_mail : "-");
  }
}

// The conference of a source letter is looked for in its first 65536 characters only, and a
// letter without a body is passed over for an older one.
TEST_F(EventsTest, AiProposalConferenceFromTheLettersFirstCharacters) {
  setting("calendar.ai.fromMail", "\"suggest\"");
  const auto [older, thread] = mail({.thread = "t", .at = kEventT0 - kDay});
  const auto [late, late_thread] = mail({.thread = "t", .at = kEventT0 - kHour});
  const auto [bare, bare_thread] = mail({.thread = "t", .at = kEventT0 - kHour / 2});
  std::string wide;  // two bytes a character: the link stands past byte 65536
  // This gives 65,496 characters. With the blank and the 36 characters of the link the text ends
  // at 65,533, just inside the limit, though it takes about twice as many bytes. A limit counted
  // in bytes would miss the link.
  for (int i = 0; i < 65536 - 40; ++i) wide += "\u00e9";
  body(older, wide + " https://meet.google.com/abc-defg-hij");
  const auto ai =
      ai_event({.thread = thread.value(), .title = "Call", .starts_at = kEventT0 + kHour});
  ai_source(ai, older.value(), thread.value());
  ai_source(ai, late.value(), thread.value());
  ai_source(ai, bare.value(), thread.value());
  // The blank follows 65,526 characters, so just nine characters of the link fall inside the
  // limit. That is not a conference, and the search has to go on to the older letter.
  body(late, std::string(65536 - 10, 'x') + " https://acme.zoom.us/j/42");
  const auto shown = entry(kEventT0, kEventT0 + kDay, "a" + std::to_string(ai), true);
  ASSERT_TRUE(shown.has_value());
  ASSERT_TRUE(shown->conference.has_value());
  // Meet can come from the oldest letter alone: the newest has no body and the next one's Zoom
  // link is cut off.
  EXPECT_EQ(shown->conference->kind, csync::VideoKind::kMeet);
}

// The same for a stored all-day event without an end: listed, opened and found by a search,
// it ends at the end of time instead of a day before its start.
TEST_F(EventsTest, StoredAllDayEventAtTheEndOfTimeEndsThere) {
  constexpr std::int64_t kLast = std::numeric_limits<std::int64_t>::max();
  const auto cal = add_calendar({});
  // The usual one-day length of an all-day event without an end does not fit into the ten
  // milliseconds left.
  RemoteEvent far = timed("far", "Far", kLast - 10, std::nullopt);
  far.all_day = true;
  import(cal, {far}, kEventT0 - kDay, kEventT0 + kDay);
  const auto id = event_id("far");
  // The three ways to reach the event, by listing, by id and by search, are checked separately,
  // since each has to give the same limited end.
  const auto listed_far = entry(kLast - 100, kLast, "e" + std::to_string(id));
  ASSERT_TRUE(listed_far.has_value());
  EXPECT_EQ(listed_far->ends_at.value(), kLast);
  const auto shown = detail({.event_id = contract::ids::EventId(id)});
  ASSERT_THAT(shown, IsOk());
  EXPECT_EQ(shown->ends_at.value(), kLast);
  const auto hits = found("far");
  ASSERT_THAT(hits, IsOk());
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].ends_at.value(), kLast);
}

// A series whose stored master runs from before 1970 to the end of time: its length stops
// there instead of wrapping round to nothing, so no occurrence is shown ending at its start
// (the expansion refuses a length that long).
TEST_F(EventsTest, SeriesRunningToTheEndOfTimeDoNotWrap) {
  constexpr std::int64_t kLast = std::numeric_limits<std::int64_t>::max();
  const auto cal = add_calendar({});
  // Starting one day before the epoch makes the length one day longer than the largest value, so
  // computing it plainly would overflow.
  RemoteEvent master = timed("long", "Long", -kDay, std::nullopt);
  master.ends_at = kLast;
  master.recurrence = {"RRULE:FREQ=DAILY"};
  import(cal, {}, kEventT0 - 2 * kDay, kEventT0 + 2 * kDay);
  series(cal, master, /*store_master=*/true);
  const auto out = listed(kEventT0 - 4 * kDay, kEventT0 + 4 * kDay);
  ASSERT_THAT(out, IsOk());
  // The loop also holds when there are no occurrences at all, which is the result when the
  // expansion refuses the length. What it rules out is an occurrence with a wrapped end.
  for (const auto& e : out->events) {
    if (e.key.starts_with("r")) {
      EXPECT_EQ(e.ends_at.value(), kLast) << e.key;
    }
  }
}

// Stored texts that do not read as JSON never fail the listing: each falls back to the next
// source, or to none.
TEST_F(EventsTest, UnreadableStoredTextsFallBackOrGiveNone) {
  const auto cal = add_calendar({});
  RemoteEvent plain = timed("plain", "Plain", kEventT0 + kHour);
  RemoteAttendee ann;
  ann.email = "ann@example.com";
  plain.attendees = {ann};
  import(cal, {plain}, kEventT0 - kDay, kEventT0 + kDay);
  const std::string key = "e" + std::to_string(event_id("plain"));
  // The first member is the SET part of an UPDATE. The cases build on each other: a column that
  // one case does not name keeps its value from the case before.
  struct Case {
    std::string set;
    std::optional<std::vector<csync::EventReminder>> reminders;
    bool meet;
  };
  // Unreadable overrides give way to the plain minutes [5]. In [5, "x"] a single wrong element
  // makes the whole list unusable. The last case stores a conference with a name but no address,
  // so the meet_url left by the case before supplies the link.
  const std::vector<Case> cases = {
      {"attendees_json = '{', reminder_overrides_json = '{', reminders_json = '[5]'",
       std::vector<csync::EventReminder>{{ReminderMethod::kPopup, 5}}, false},
      {"reminder_overrides_json = NULL, reminders_json = '{'", std::nullopt, false},
      {"reminders_json = '[5, \"x\"]'", std::nullopt, false},
      {"conference_json = '{', meet_url = 'https://meet.google.com/abc-defg-hij'", std::nullopt,
       true},
      {"conference_json = '{\"name\":\"Room\"}'", std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.set);
    exec("UPDATE calendar_event SET " + c.set + " WHERE remote_id = 'plain'");
    const auto got = entry(kEventT0, kEventT0 + kDay, key);
    ASSERT_TRUE(got.has_value());
    // The first case broke the guest list and no later one repairs it, so it reads as empty
    // throughout.
    EXPECT_TRUE(got->attendees.empty());
    EXPECT_EQ(got->reminders, c.reminders);
    EXPECT_EQ(got->conference.has_value(), c.meet);
  }

  // A master summary that does not read leaves the stored master's own times.
  RemoteEvent master = timed("daily", "Daily", kEventT0 + 2 * kHour, kHour);
  master.recurrence = {"RRULE:FREQ=DAILY;COUNT=3"};
  series(cal, master, /*store_master=*/true);
  const std::string r = "r" + std::to_string(event_id("daily")) + "-";
  // One is not JSON, one has a fractional start and one is an array instead of an object. None of
  // them can time the series, so the stored master's start and length have to be used.
  for (const std::string summary : {"{", "{\"startsAt\": 1.5}", "[]"}) {
    SCOPED_TRACE(summary);
    exec("UPDATE calendar_series SET master_json = '" + summary + "'");
    // Asks for the second occurrence, one day after the master. With the master's one hour it ends
    // at kEventT0 + 3 hours + 1 day.
    const auto got =
        entry(kEventT0, kEventT0 + 4 * kDay, r + std::to_string(kEventT0 + 2 * kHour + kDay));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->ends_at.value(), kEventT0 + 3 * kHour + kDay);
  }
  // Rules that do not read give no occurrences and no recurrence.
  exec("UPDATE calendar_series SET recurrence_json = '{'");
  // The master's own row does not appear as an ordinary event either, so the unrelated event is
  // all that is left.
  EXPECT_THAT(keys(kEventT0, kEventT0 + 4 * kDay), ElementsAre(key));
}

// A damaged copy of a stored text (a byte-order mark, a NUL, nesting past the budget) is
// unreadable like any other text that is not JSON: the reader falls back as it does for one.
TEST_F(EventsTest, DamagedStoredTextsReadAsUnreadable) {
  const auto cal = add_calendar({});
  import(cal, {timed("plain", "Plain", kEventT0 + kHour)}, kEventT0 - kDay, kEventT0 + kDay);
  const std::string key = "e" + std::to_string(event_id("plain"));
  // Ties a column to a sound value and to a test that tells from the listed event whether that
  // value was used.
  struct Column {
    const char* column;
    std::string sound;
    std::function<bool(const events::CalendarEvent&)> read;  // whether the stored value was taken
  };
  const std::vector<Column> columns = {
      {"attendees_json", R"([{"email":"ann@example.com"}])",
       [](const events::CalendarEvent& e) { return e.attendees.size() == 1; }},
      {"conference_json", R"({"url":"https://meet.example/room"})",
       [](const events::CalendarEvent& e) { return e.conference.has_value(); }},
      {"reminder_overrides_json", R"([{"method":"popup","minutes":10}])",
       [](const events::CalendarEvent& e) {
         return e.reminders == std::vector<csync::EventReminder>{{ReminderMethod::kPopup, 10}};
       }},
      {"reminders_json", "[7]",
       [](const events::CalendarEvent& e) {
         return e.reminders == std::vector<csync::EventReminder>{{ReminderMethod::kPopup, 7}};
       }},
  };
  for (const Column& c : columns) {
    // All sources are emptied, including meet_url and the other reminder column. Otherwise a
    // fallback could supply a value and hide the fact that the damaged one was refused.
    exec(
        "UPDATE calendar_event SET attendees_json = NULL, conference_json = NULL, meet_url = "
        "NULL, reminder_overrides_json = NULL, reminders_json = NULL WHERE remote_id = 'plain'");
    // The undamaged text goes first. It proves that the column is read at all, without which the
    // refusals after it would prove nothing.
    std::vector<orvel::testing::DamagedJson> copies = {{"sound", c.sound}};
    for (auto& d : orvel::testing::not_json_copies(c.sound)) copies.push_back(std::move(d));
    for (const auto& d : copies) {
      SCOPED_TRACE(std::string(c.column) + ": " + d.what);
      exec(std::string("UPDATE calendar_event SET ") + c.column + " = " +
           orvel::testing::sql_text(d.text) + " WHERE remote_id = 'plain'");
      const auto got = entry(kEventT0, kEventT0 + kDay, key);
      ASSERT_TRUE(got.has_value());
      // Both directions are checked at once: the sound copy has to be taken and each damaged one
      // has to be refused.
      EXPECT_EQ(c.read(*got), std::string_view(d.what) == "sound");
    }
  }
}

// Guests as stored: blank addresses in any script are dropped, unknown answers await, and
// the owner answers only as a guest of someone else's event.
TEST_F(EventsTest, StoredGuestsSelfAndTheOwnersAnswer) {
  const auto cal = add_calendar({});
  import(cal, {timed("meet", "Meet", kEventT0 + kHour)}, kEventT0 - kDay, kEventT0 + kDay);
  const std::string key = "e" + std::to_string(event_id("meet"));
  // The organizer flag and the owner's answer are columns of their own beside the guest list, so a
  // case can make them disagree with what the list says.
  struct Case {
    std::string attendees;
    bool organizer_self;
    std::string partstat;
    std::vector<std::string> order;  // email:status:self
    std::optional<AttendeeStatus> mine;
  };
  // In the first case the list says "accepted" for the owner but the column says "declined", and
  // the column wins. In the second the organizer becomes self through the flag alone. In the third
  // the owner organises, so the column's "tentative" is ignored and the list's status stays. In
  // the last one, a numeric address and a bare text are dropped, and "maybe" reads as awaiting.
  const std::vector<Case> cases = {
      {R"([{"email":"\u3000\u2028"},{"email":"a@x","status":"needsAction"},)"
       R"({"email":"me@x","self":true,"status":"accepted"},{"email":"o@x","organizer":true}])",
       false,
       "declined",
       {"o@x:awaiting:0", "me@x:declined:1", "a@x:awaiting:0"},
       AttendeeStatus::kDeclined},
      // The owner organises: the organizer is self, and nobody answers.
      {R"([{"email":"a@x","status":"tentative"},{"email":"me@x","organizer":true}])",
       true,
       "declined",
       {"me@x:awaiting:1", "a@x:tentative:0"},
       std::nullopt},
      // A self guest while the owner organises is no guest.
      {R"([{"email":"me@x","self":true,"status":"accepted"}])",
       true,
       "tentative",
       {"me@x:accepted:1"},
       std::nullopt},
      {R"([{"email":"me@x","self":true},{"email":3},"x"])",
       false,
       "maybe",
       {"me@x:awaiting:1"},
       AttendeeStatus::kAwaiting},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attendees);
    exec("UPDATE calendar_event SET attendees_json = '" + c.attendees +
         "', organizer_self = " + (c.organizer_self ? "1" : "0") + ", my_partstat = '" +
         c.partstat + "' WHERE remote_id = 'meet'");
    const auto got = entry(kEventT0, kEventT0 + kDay, key);
    ASSERT_TRUE(got.has_value());
    std::vector<std::string> order;
    for (const auto& p : got->attendees) {
      // Indexed by the numeric value of the status, so the names must stand in the same order as
      // the enumerators. Reordering either one would make the expected texts wrong.
      static constexpr const char* kNames[] = {"accepted", "tentative", "declined", "awaiting"};
      order.push_back(p.email + ":" + kNames[static_cast<int>(p.status)] + ":" +
                      (p.is_self ? "1" : "0"));
    }
    EXPECT_THAT(order, ElementsAreArray(c.order));
    EXPECT_EQ(got->my_response, c.mine);
    EXPECT_EQ(got->needs_answer, c.mine == AttendeeStatus::kAwaiting);
  }
}

// Without a stored master the summary alone times the series: members of other types fall
// back one by one, and a summary without a usable start leaves the series out.
TEST_F(EventsTest, SeriesSummaryWithoutAStoredMaster) {
  const auto cal = add_calendar({});
  const std::int64_t first = kEventT0 - 10 * kDay;
  // The one stored instance. It is needed as the template, while the series' start and length must
  // come from the summary.
  RemoteEvent inst = timed("weekly_0", "Weekly", kEventT0, kHour);
  inst.recurring_event_id = "weekly";
  import(cal, {inst}, kEventT0 - kDay, kEventT0 + kDay);
  RemoteEvent master = timed("weekly", "Weekly", first, kHour);
  master.recurrence = {"RRULE:FREQ=DAILY"};
  series(cal, master);
  const std::string r = "r" + std::to_string(event_id("weekly_0")) + "-";
  const std::string s = std::to_string(first);
  // A length of 0 is a real result, an occurrence ending as it starts, whereas no length means
  // that the series must not appear.
  struct Case {
    std::string summary;
    std::optional<std::int64_t> length;  // none: the series is left out
  };
  // A fractional end, an end before the start and a missing end all give length 0, and the wrong
  // types for "allDay" and "timeZone" are ignored. The start is stricter: 1.5e12 is a whole amount
  // but written as a floating-point number, and 9223372036854775808 is one more than a signed
  // 64-bit value holds. Both leave the series out.
  const std::vector<Case> cases = {
      {"{\"startsAt\":" + s + ",\"endsAt\":" + std::to_string(first + kHour) + "}", kHour},
      {"{\"startsAt\":" + s + ",\"endsAt\":1.5,\"allDay\":\"yes\",\"timeZone\":7}", 0},
      {"{\"startsAt\":" + s + ",\"endsAt\":" + std::to_string(first - 5) + "}", 0},
      {"{\"startsAt\":" + s + "}", 0},
      {"{\"startsAt\":1.5e12}", std::nullopt},
      {"{\"startsAt\":9223372036854775808}", std::nullopt},
      {"{\"endsAt\":" + s + "}", std::nullopt},
      {"{", std::nullopt},
  };
  // Begins a day after the end of the synchronised span, so the entries found are computed ones.
  // Two days hold two daily occurrences, as the end is exclusive.
  const std::int64_t from = kEventT0 + 2 * kDay;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.summary);
    exec("UPDATE calendar_series SET master_json = '" + c.summary + "'");
    const auto out = listed(from, from + 2 * kDay);
    ASSERT_THAT(out, IsOk());
    std::vector<std::string> got;
    for (const auto& e : out->events) {
      got.push_back(e.key);
      // Stops on any entry that should not be there before its missing length is read.
      ASSERT_TRUE(c.length.has_value());
      EXPECT_EQ(e.ends_at.value() - e.starts_at.value(), *c.length);
      EXPECT_FALSE(e.all_day);
    }
    if (c.length) {
      EXPECT_THAT(got, ElementsAre(r + std::to_string(from), r + std::to_string(from + kDay)));
    } else {
      EXPECT_TRUE(got.empty());
    }
  }
}

// A calendar without its synchronised bounds stands for the whole synchronised window: local
// occurrences appear only outside it, on either side.
TEST_F(EventsTest, SeriesOfACalendarWithoutSyncBoundsFillOnlyBeyondTheWindow) {
  const auto cal = add_calendar({});
  RemoteEvent inst = timed("weekly_0", "Weekly", kEventT0, kHour);
  inst.recurring_event_id = "weekly";
  import(cal, {inst}, kEventT0 - kDay, kEventT0 + kDay);
  // Starts well before the window's beginning at 183 days back, so there are occurrences to
  // compute on both sides of it.
  RemoteEvent master = timed("weekly", "Weekly", kEventT0 - 400 * kDay, kHour);
  master.recurrence = {"RRULE:FREQ=DAILY"};
  master.time_zone = "UTC";  // no clock change between the window's ends
  series(cal, master);
  exec("UPDATE calendar SET sync_from = NULL, sync_to = NULL");
  // This range lies outside the imported span but inside the window. With the bounds removed the
  // window counts, and nothing may be filled in.
  const auto inside = listed(kEventT0 + 2 * kDay, kEventT0 + 4 * kDay);
  ASSERT_THAT(inside, IsOk());
  EXPECT_TRUE(inside->events.empty());
  // The default window ends 366 days ahead, and its end is exclusive. Of the four daily
  // occurrences in the next range, the two before this edge are missing, and the one exactly on it
  // is the first to show.
  const std::int64_t edge = kEventT0 + 366 * kDay;
  const auto beyond = listed(edge - 2 * kDay, edge + 2 * kDay);
  ASSERT_THAT(beyond, IsOk());
  std::vector<std::int64_t> starts;
  for (const auto& e : beyond->events) starts.push_back(e.starts_at.value());
  EXPECT_THAT(starts, ElementsAre(edge, edge + kDay));
  // The window begins 183 days back. Days -185 and -184 are therefore computed, while day -183
  // falls on its inclusive start and is left to the provider.
  const auto before = listed(kEventT0 - 185 * kDay, kEventT0 - 182 * kDay);
  ASSERT_THAT(before, IsOk());
  starts.clear();
  for (const auto& e : before->events) starts.push_back(e.starts_at.value());
  EXPECT_THAT(starts, ElementsAre(kEventT0 - 185 * kDay, kEventT0 - 184 * kDay));
}

// ---- detail -----------------------------------------------------------------------------------

// A proposal without an end, read from mail or a backup, that starts at the end of time
// ends there rather than wrapping round to before its start.
// A place or a note of white space alone, in any script, is none; any other is kept as written.
TEST_F(EventsTest, AiProposalPlacesAndNotesOfWhiteSpaceAloneAreNone) {
  setting("calendar.ai.fromMail", "\"suggest\"");
  // Mixes white space beyond ASCII, such as the ideographic space and the line separator, which a
  // check for ASCII blanks would take for content.
  const auto blank = ai_event({.title = "Blank",
                               .starts_at = kEventT0 + kHour,
                               .location = "\u3000\u2028\t",
                               .notes = "\u00a0\u0085"});
  // The blanks at the ends must survive: the test for emptiness looks at a trimmed text, but the
  // value shown is the original.
  const auto kept = ai_event({.title = "Kept",
                              .starts_at = kEventT0 + 2 * kHour,
                              .location = "\u00a0Room 5 ",
                              .notes = " see\u3000you "});
  const auto a = [](std::int64_t id) { return "a" + std::to_string(id); };
  const auto none = entry(kEventT0, kEventT0 + kDay, a(blank), true).value();
  EXPECT_FALSE(none.location.has_value());
  EXPECT_FALSE(none.description.has_value());
  const auto some = entry(kEventT0, kEventT0 + kDay, a(kept), true).value();
  EXPECT_EQ(some.location, "\u00a0Room 5 ");
  EXPECT_EQ(some.description, " see\u3000you ");
}

TEST_F(EventsTest, AiProposalAtTheEndOfTimeEndsThere) {
  constexpr std::int64_t kLast = std::numeric_limits<std::int64_t>::max();
  // The two kinds have different default lengths, an hour and a day, and both exceed the ten
  // milliseconds that remain.
  for (const bool all_day : {false, true}) {
    const auto ai = ai_event({.title = "Far", .starts_at = kLast - 10, .all_day = all_day});
    const auto shown = detail({.ai_event_id = contract::ids::AiEventId(ai)});
    ASSERT_THAT(shown, IsOk());
    EXPECT_EQ(shown->ends_at.value(), kLast) << all_day;
  }
}

TEST_F(EventsTest, DetailByStoredEventAiEventOrQueuedJob) {
  const auto cal = add_calendar({});
  calendar_account(2, std::string(kWriteScope));
  import(
      cal,
      {timed("stored", "Stored", kEventT0 + kHour), timed("removed", "Removed", kEventT0 + kHour),
       timed("made", "Made", kEventT0 + 2 * kHour)},
      kEventT0, kEventT0 + kDay);
  const auto stored = event_id("stored");
  // In the state "unknown" the deletion may have happened, so opening the event by id must fail as
  // if it were gone, in line with the listing.
  job("event_delete", nlohmann::json{{"eventId", event_id("removed")}}, "unknown");
  // Asks for a Meet link too, so that the conference state can be compared between a waiting and a
  // failed job.
  const auto creation = [&](const std::string& title) {
    return nlohmann::json{{"calendar", "owner1@example.com"},
                          {"screen", 1},
                          {"title", title},
                          {"startsAt", kEventT0},
                          {"endsAt", kEventT0 + kHour},
                          {"conference", "meet"}};
  };
  const auto waiting = job("event_insert", creation("Waiting"), "pending");
  const auto failed = job("event_insert", creation("Failed").dump(), "failed", kEventT0, 1,
                          "00000000-0000-7000-8000-000000000001", std::string("forbidden"));
  const auto failed_null = job("event_insert", creation("Failed").dump(), "failed", kEventT0);
  // An action undone in part is enough to make its creation impossible to open, as in the listing.
  action("00000000-0000-7000-8000-000000000009", "partially_undone");
  const auto undone = job("event_insert", creation("Undone").dump(), "unknown", kEventT0, 1,
                          "00000000-0000-7000-8000-000000000009");
  // The job is done and the event it made is already stored, so opening the job has to lead to
  // that event.
  auto made = creation("Made");
  made["createdId"] = "made";
  const auto done_stored = job("event_insert", made, "done");
  // Done at the provider but not synchronised yet: no stored event has this id. The job itself has
  // to stand in until it arrives, or the event would vanish for a while.
  auto pending_sync = creation("Not yet");
  pending_sync["createdId"] = "not_yet";
  const auto done_waiting = job("event_insert", pending_sync, "done");
  const auto done_no_id = job("event_insert", creation("No id"), "done");
  const auto cancelled = job("event_insert", creation("Cancelled"), "cancelled");
  // An edit is also a job, but only creations can be opened by job id.
  const auto patch_job =
      job("event_patch", nlohmann::json{{"eventId", stored}, {"preview", {{"title", "Stored"}}}},
          "pending");
  const auto ai = ai_event({.title = "Proposed", .starts_at = kEventT0});
  const auto other = ai_event({.account = 2, .title = "Other account", .starts_at = kEventT0});

  using In = events::CalendarEventGetInput;
  const auto job_in = [](std::int64_t id) { return In{.job_id = id}; };
  const auto not_found = ErrorIs(CodeAndMessageIs(ErrorCode::kNotFound, "event not found"));

  // Both ids are given and refer to different things. The stored event's id takes precedence over
  // the job's.
  const auto first = detail({.event_id = contract::ids::EventId(stored), .job_id = waiting});
  ASSERT_THAT(first, IsOk());
  EXPECT_EQ(first->key, "e" + std::to_string(stored));
  EXPECT_TRUE(first->pending) << "the queued patch shows";
  EXPECT_EQ(first->key, entry(kEventT0, kEventT0 + kDay, first->key)->key);
  EXPECT_THAT(detail({.event_id = contract::ids::EventId(event_id("removed"))}), not_found);
  // An event of an account outside the filter gives the same answer as one that does not exist, so
  // its presence is not revealed.
  EXPECT_THAT(detail({.event_id = contract::ids::EventId(stored)}, store::AccountFilter::only({2})),
              not_found);
  EXPECT_THAT(detail({.event_id = contract::ids::EventId(999999)}), not_found);

  const auto proposed = detail({.ai_event_id = contract::ids::AiEventId(ai)});
  ASSERT_THAT(proposed, IsOk());
  EXPECT_EQ(proposed->key, "a" + std::to_string(ai));
  EXPECT_THAT(
      detail({.ai_event_id = contract::ids::AiEventId(other)}, store::AccountFilter::only({1})),
      not_found);

  const auto queued = detail(job_in(waiting));
  ASSERT_THAT(queued, IsOk());
  EXPECT_EQ(queued->key, "p" + std::to_string(waiting));
  EXPECT_EQ(queued->conference_status, ConferenceStatus::kCreating);
  const auto broken = detail(job_in(failed));
  ASSERT_THAT(broken, IsOk());
  EXPECT_EQ(broken->save_error, "forbidden");
  // The payload asks for a Meet link, but after a failure nothing is being created any more.
  EXPECT_EQ(broken->conference_status, std::nullopt);
  EXPECT_EQ(detail(job_in(failed_null))->save_error, "providerUnavailable");
  EXPECT_THAT(detail(job_in(undone)), not_found);

  const auto arrived = detail(job_in(done_stored));
  ASSERT_THAT(arrived, IsOk());
  EXPECT_EQ(arrived->key, "e" + std::to_string(event_id("made")));
  EXPECT_TRUE(arrived->editable);
  // Without a stored event, whether its id is not there yet or was never noted, the job is shown
  // as pending and without an error.
  for (const auto id : {done_waiting, done_no_id}) {
    const auto shown = detail(job_in(id));
    ASSERT_THAT(shown, IsOk());
    EXPECT_EQ(shown->key, "p" + std::to_string(id));
    EXPECT_TRUE(shown->pending);
    EXPECT_FALSE(shown->save_error.has_value());
  }
  EXPECT_THAT(detail(job_in(cancelled)), not_found);
  EXPECT_THAT(detail(job_in(patch_job)), not_found);
  EXPECT_THAT(detail(job_in(waiting), store::AccountFilter::only({2})), not_found);
  // An input without any id is a fault of the request, so it is answered with a validation error
  // and not with "not found".
  EXPECT_THAT(detail({}),
              ErrorIs(CodeAndMessageIs(ErrorCode::kValidationFailed, "an event id is required")));
}

// A creation's payload that the JSON reader refuses gives the defaults, whatever its form;
// the job is still found by its calendar.
TEST_F(EventsTest, QueuedCreationPayloadsTheReaderRefusesTakeTheDefaults) {
  add_calendar({});
  const std::string cases[] = {
      // Not UTF-8 inside a text.
      "{\"calendar\":\"owner1@example.com\",\"screen\":1,\"title\":\"\xff\",\"startsAt\":5}",
      // Unquoted names and single quotes.
      "{calendar:'owner1@example.com',screen:1,title:'T',startsAt:5}",
      // A trailing comma.
      "{\"calendar\":\"owner1@example.com\",\"screen\":1,\"title\":\"T\",\"startsAt\":5,}",
  };
  // Earlier jobs may stay in the table because each one is opened by its own id.
  for (const std::string& payload : cases) {
    const auto id = job("event_insert", payload, "pending");
    const auto shown = detail({.job_id = id});
    ASSERT_THAT(shown, IsOk()) << payload;
    EXPECT_EQ(shown->key, "p" + std::to_string(id));
    // The title and the start are present in the payload, yet both take their defaults. A payload
    // that is refused is not used in part.
    EXPECT_EQ(shown->title, "");
    EXPECT_EQ(shown->starts_at.value(), 0);
    EXPECT_EQ(shown->ends_at.value(), 0);
    EXPECT_TRUE(shown->busy);
    EXPECT_TRUE(shown->pending);
  }
}

// A creation whose payload SQLite reads but the JSON parser refuses is matched against the
// stored events as it is found by its calendar: in the state "unknown" it has reached the
// provider once its calendar holds an event of the same start and title, and is not listed.
TEST_F(EventsTest, UnknownCreationThePayloadReaderRefusesIsMatchedToItsStoredEvent) {
  const auto cal = add_calendar({});
  const std::int64_t start = kEventT0 + 3 * kHour;
  import(cal, {timed("arrived", "Arrived", start)}, kEventT0, kEventT0 + kDay);
  // A trailing comma: JSON5, which SQLite reads and the JSON parser refuses.
  const std::string payload =
      "{\"calendar\":\"owner1@example.com\",\"screen\":1,\"title\":"
      "\"Arrived\",\"startsAt\":" +
      std::to_string(start) + ",}";
  struct Case {
    const char* state;
    bool listed;
  };
  // The same payload in two states. A pending creation has not been sent, so an equal stored event
  // is a coincidence; an unknown one may have created exactly that event.
  const Case cases[] = {{"pending", true}, {"unknown", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    // Leaves the job of the current case as the only one queued.
    exec("DELETE FROM remote_job");
    const auto id = job("event_insert", payload, c.state);
    // The parser's defaults put the creation at the epoch.
    const auto got = keys(-1, kEventT0 + kDay);
    // The pending job appears at 0, which is why the range starts at -1. The unknown one is hidden
    // although its shown start and title would not match: the comparison uses the values that
    // SQLite reads from the payload.
    EXPECT_EQ(std::find(got.begin(), got.end(), "p" + std::to_string(id)) != got.end(), c.listed);
  }
}

// ---- search -----------------------------------------------------------------------------------

TEST(EventSearchTerms, OperatorsAndExclusionsAreNotSearched) {
  // Quotes are removed and words lower-cased, and an empty pair of quotes adds no word. Words with
  // an operator, such as "from:ann", and those with a leading minus are dropped.
  EXPECT_THAT(events::search_terms("\"Team\" sync from:ann -lunch in:inbox \"\" "),
              ElementsAre("team", "sync"));
  // Lower-casing also covers accented letters, and a hyphen inside a word neither splits it nor
  // marks an exclusion.
  EXPECT_THAT(events::search_terms("ÉTÉ\u3000Kick-Off"), ElementsAre("été", "kick-off"));
  // Can leave no words at all, in which case a search has to find nothing instead of everything.
  EXPECT_TRUE(events::search_terms("from:ann -x").empty());
  // Words end at any Unicode white space; a minus inside quotes starts no exclusion.
  EXPECT_THAT(events::search_terms("a\u0085b\u2028c\td\fe\u00a0f\u2007g"),
              ElementsAre("a", "b", "c", "d", "e", "f", "g"));
  // In quotes the minus is part of the word. The second part is an empty pair of quotes directly
  // followed by a quoted "A", which gives just "a".
  EXPECT_THAT(events::search_terms("\"-x\" \"\"\"A\""), ElementsAre("-x", "a"));
}

// The description is cut at 4000 characters, not bytes.
TEST_F(EventsTest, SearchReadsTheFirst4000CharactersOfADescription) {
  const auto cal = add_calendar({});
  std::string within;
  // These are 3,995 characters in 7,990 bytes. Adding " sync" reaches exactly 4,000 characters, so
  // the word just fits; one more character in front cuts it to " syn". A limit in bytes would lose
  // both.
  for (int i = 0; i < 3995; ++i) within += "\u00e9";
  RemoteEvent fits = timed("fits", "Fits", kEventT0 + kDay);
  fits.description = within + " sync";
  RemoteEvent cut = timed("cut", "Cut", kEventT0 + 2 * kDay);
  cut.description = within + "\u00e9 sync";
  import(cal, {fits, cut}, kEventT0 - kDay, kEventT0 + 30 * kDay);
  const auto hits = found("sync");
  ASSERT_THAT(hits, IsOk());
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ(hits->front().key, "e" + std::to_string(event_id("fits")));
}

// A guest list adds its names and addresses only when it reads as stored JSON: no byte-order
// mark, nothing after the value, nesting within the budget.
TEST_F(EventsTest, SearchReadsGuestsOnlyFromAListThatReads) {
  const auto cal = add_calendar({});
  import(cal, {timed("guests", "Budget", kEventT0 + kDay)}, kEventT0 - kDay, kEventT0 + 30 * kDay);
  const std::string id = std::to_string(event_id("guests"));
  // Brackets nested 130 deep, more than the reader accepts. They sit in a member nobody asks for,
  // and still make the whole list unreadable.
  const std::string deep = std::string(130, '[') + std::string(130, ']');
  struct Case {
    std::string attendees;
    bool found;
  };
  // Blanks around the list are allowed and wrong elements are skipped, so the third case matches
  // through its one object. The last two are valid JSON that holds the address in the wrong shape:
  // an object instead of a list, and a bare text instead of a guest.
  const std::vector<Case> cases = {
      {R"([{"email": "ann@example.com"}])", true},
      {" \n[{\"name\": 1, \"email\": \"ann@example.com\"}]\t", true},
      {R"([1, "ann@example.com", {"email": "ann@example.com"}])", true},
      {"\xEF\xBB\xBF[{\"email\": \"ann@example.com\"}]", false},
      {R"([{"email": "ann@example.com"}] [])", false},
      {R"([{"email": "ann@example.com", "more": )" + deep + "}]", false},
      {R"({"email": "ann@example.com"})", false},
      {R"(["ann@example.com"])", false},
  };
  for (const auto& c : cases) {
    exec("UPDATE calendar_event SET attendees_json = '" + c.attendees + "' WHERE id = " + id);
    // The address occurs nowhere else in the event, so a hit can come only from the guest list.
    const auto hits = found("ann@example.com");
    ASSERT_THAT(hits, IsOk()) << c.attendees;
    EXPECT_EQ(hits->size(), c.found ? 1u : 0u) << c.attendees;
  }
}

TEST_F(EventsTest, SearchMatchesEveryWordAndPrefersWhatIsToCome) {
  setting("calendar.ai.fromMail", "\"suggest\"");
  const auto cal = add_calendar({});
  RemoteEvent weekly = timed("weekly", "team weekly SYNC", kEventT0 + 2 * kDay);
  // Its title matches neither word: "team" is in the description and "sync" in a guest's address.
  // It is found only if the words may be spread over different texts.
  RemoteEvent guests = timed("guests", "Budget", kEventT0 + 3 * kDay);
  RemoteAttendee ann;
  ann.email = "ann.sync@example.com";
  guests.attendees = {ann};
  guests.description = "team";
  // Its "sync" lies behind 4,000 other characters and so beyond the part that is searched. With
  // "team" alone it must not match.
  RemoteEvent deep = timed("deep", "team", kEventT0 + kDay);
  deep.description = std::string(4000, 'x') + " sync";
  RemoteEvent ended = timed("ended", "Team sync retro", kEventT0 - 2 * kHour);
  RemoteEvent older = timed("older", "Team sync kickoff", kEventT0 - 5 * kDay);
  RemoteEvent removed = timed("removed", "Team sync removed", kEventT0 + kDay);
  // Started 20 hours ago without an end. The one-day default takes it four hours past the current
  // time, so it is still running and counts as one to come.
  RemoteEvent allday = timed("allday", "Team sync offsite", kEventT0 - 20 * kHour, std::nullopt);
  allday.all_day = true;
  RemoteEvent hyphen = timed("hyphen", "Kick off team sync", kEventT0 + 4 * kDay);
  std::vector<RemoteEvent> all = {weekly, guests, deep, ended, older, removed, allday, hyphen};
  // Three instances of one series, yesterday, today and tomorrow, each an hour after the current
  // time of day. A search must show the series once, by the next one to come.
  for (int day = -1; day <= 1; ++day) {
    RemoteEvent occurrence =
        timed("daily_" + std::to_string(day + 1), "Daily team sync", kEventT0 + day * kDay + kHour);
    occurrence.recurring_event_id = "daily";
    all.push_back(occurrence);
  }
  import(cal, all, kEventT0 - 30 * kDay, kEventT0 + 30 * kDay);
  job("event_delete", nlohmann::json{{"eventId", event_id("removed")}}, "pending");
  const auto ai = ai_event({.title = "Team sync with the AI", .starts_at = kEventT0 + 5 * kDay});

  // The excluded word and the sender operator are dropped from the query, which leaves "team" and
  // "sync".
  const auto hits = found("\"Team\" sync -x from:ann");
  ASSERT_THAT(hits, IsOk());
  std::vector<std::string> got;
  for (const auto& h : *hits) got.push_back(h.key);
  const auto e = [&](const char* remote) { return "e" + std::to_string(event_id(remote)); };
  // To come (soonest first): the all-day event still runs, the daily series once (today's
  // occurrence), then the rest; ended events after them, latest first; six at most.
  EXPECT_THAT(got, ElementsAre(e("allday"), e("daily_1"), e("weekly"), e("guests"), e("hyphen"),
                               "a" + std::to_string(ai)));
  const auto& first = hits->front();
  EXPECT_EQ(first.ends_at.value(), kEventT0 - 20 * kHour + kDay);
  EXPECT_EQ(first.calendar_id, contract::ids::CalendarId(cal));
  // Index 1 is the daily series' occurrence. It has to be marked as recurring, since it stands for
  // the others that were left out.
  EXPECT_EQ(hits->at(1).recurring, true);
  EXPECT_FALSE(hits->back().calendar_id.has_value());

  const auto narrow = found("kick-off");
  ASSERT_THAT(narrow, IsOk());
  EXPECT_TRUE(narrow->empty()) << "a hyphenated word matches only hyphenated text";
  // "ended" did not make the first list, where six entries to come used up the places. A narrower
  // search shows that it can be found.
  const auto retro = found("retro");
  ASSERT_THAT(retro, IsOk());
  ASSERT_EQ(retro->size(), 1u);
  EXPECT_EQ(retro->front().key, e("ended"));
  // No word is left to search for, so the result is empty although several events contain "sync".
  EXPECT_THAT(found("from:ann -sync"), IsOkAndHolds(::testing::IsEmpty()));
  EXPECT_THAT(found("sync", store::AccountFilter::only({2})), IsOkAndHolds(::testing::IsEmpty()));

  // What ended follows what has not, most recent first.
  exec("DELETE FROM calendar_event WHERE starts_at > " + std::to_string(kEventT0 - kHour));
  const auto past = found("sync");
  ASSERT_THAT(past, IsOk());
  std::vector<std::string> past_keys;
  for (const auto& h : *past) past_keys.push_back(h.key);
  // The running all-day event and the proposal are still ahead. Behind them the ended ones go back
  // in time: two hours, 23 hours, five days. With its later occurrences deleted, the series is now
  // represented by yesterday's.
  EXPECT_THAT(past_keys, ElementsAre(e("allday"), "a" + std::to_string(ai), e("ended"),
                                     e("daily_0"), e("older")));
}

// ---- the operations through the dispatcher ---------------------------------------------------

class CalendarOpsTest : public EventsTest {
 protected:
  // Runs one operation through a newly built kernel on the test's database, so that access checks,
  // the input schema and the JSON form are covered as well. Nothing but the stored data carries
  // over between calls.
  kernel::OpResult call(const std::string& op, const kernel::Caller& caller, nlohmann::json input) {
    auto builder = kernel::Ctx::builder();
    // A fixed clock, because the synchronised window in the answer is computed from the current
    // time.
    builder.clock(std::make_shared<kernel::ManualClock>(kEventT0));
    builder.provide<QueryService>(std::make_shared<QueryService>(db()));
    kernel::Registry registry;
    ops::register_operations(registry);
    // Declared before the dispatcher so that it outlives it, as the dispatcher holds its executor.
    asio::io_context io;
    kernel::Dispatcher dispatcher(std::move(registry), builder.build(), io.get_executor());
    // Drives the io_context until the dispatcher's coroutine has finished, which turns the
    // asynchronous call into a plain result for the checks.
    return orvel::testing::run(io, dispatcher.call(op, caller, std::move(input)));
  }
};

TEST_F(CalendarOpsTest, DesktopWindowsListAndOpenEventsOthersAreRefused) {
  calendar_account(2, std::string(kWriteScope));
  const auto cal = add_calendar({});
  // Gives each of two accounts one event, so that narrowing by account has something to leave out.
  const auto other = add_calendar({.account = 2, .remote_id = "owner2@example.com"});
  import(cal, {timed("mine", "Mine", kEventT0 + kHour)}, kEventT0, kEventT0 + kDay);
  import(other, {timed("theirs", "Theirs", kEventT0 + 2 * kHour)}, kEventT0, kEventT0 + kDay, 2);
  const auto mine = event_id("mine");
  const nlohmann::json range = {{"from", kEventT0}, {"to", kEventT0 + kDay}};

  const auto listed_ok = call("calendar.events", kernel::Caller::ui("main"), range);
  ASSERT_THAT(listed_ok, IsOk());
  ASSERT_EQ((*listed_ok)["events"].size(), 2u);
  const auto& first = (*listed_ok)["events"][0];
  EXPECT_EQ(first["key"], "e" + std::to_string(mine));
  // Absent values take two forms in the JSON: "saveError" is left out altogether, while
  // "myResponse" is present as null. Readers of the answer depend on this difference.
  EXPECT_FALSE(first.contains("saveError"));
  EXPECT_TRUE(first["myResponse"].is_null());
  EXPECT_EQ((*listed_ok)["syncedFrom"], kEventT0 - 183 * kDay);
  // Account ids in the input narrow the listing further. The call also comes from the "print"
  // window, which may list events just as "main" may.
  nlohmann::json narrowed = range;
  narrowed["accountIds"] = {2};
  const auto only_theirs = call("calendar.events", kernel::Caller::ui("print"), narrowed);
  ASSERT_THAT(only_theirs, IsOk());
  ASSERT_EQ((*only_theirs)["events"].size(), 1u);
  EXPECT_EQ((*only_theirs)["events"][0]["title"], "Theirs");

  // The job id refers to nothing here, and the call still succeeds because the event id is looked
  // at first.
  const auto opened =
      call("calendar.event", kernel::Caller::ui("main"), {{"eventId", mine}, {"jobId", 9}});
  ASSERT_THAT(opened, IsOk());
  EXPECT_EQ((*opened)["key"], first["key"]);

  const auto error = [](ErrorCode code, const std::string& message) {
    return ErrorIs(CodeAndMessageIs(code, message));
  };
  // The same message as from the direct call: the dispatcher passes the query's own errors on
  // unchanged.
  nlohmann::json backwards = {{"from", kEventT0 + 1}, {"to", kEventT0}};
  EXPECT_THAT(call("calendar.events", kernel::Caller::ui("main"), backwards),
              error(ErrorCode::kValidationFailed, "the range ends before it starts"));
  EXPECT_THAT(call("calendar.event", kernel::Caller::ui("main"), nlohmann::json::object()),
              error(ErrorCode::kValidationFailed, "an event id is required"));
  EXPECT_THAT(call("calendar.event", kernel::Caller::ui("main"), {{"eventId", 999999}}),
              error(ErrorCode::kNotFound, "event not found"));
  // An unknown member makes the whole input invalid, even though the event id in it would be
  // enough.
  EXPECT_THAT(call("calendar.event", kernel::Caller::ui("main"), {{"eventId", mine}, {"x", 1}}),
              error(ErrorCode::kValidationFailed, "input does not match the operation schema"));
  // Has the read scope and access to the very account that owns the event, so the refusal below is
  // due to the kind of caller and not to a missing right.
  const auto mcp = kernel::Caller::mcp(7, {kernel::Scope::kRead}, {contract::ids::AccountId(1)});
  for (const char* op : {"calendar.events", "calendar.event"}) {
    // Compares against a std::string because comparing two char pointers would compare addresses,
    // not text. Each operation gets an input that is valid for it, so a refusal cannot come from
    // the schema.
    const nlohmann::json input =
        op == std::string("calendar.event") ? nlohmann::json{{"eventId", mine}} : range;
    EXPECT_THAT(call(op, mcp, input),
                error(ErrorCode::kPermissionDenied, "caller may not invoke this operation"))
        << op;
    EXPECT_THAT(call(op, kernel::Caller::system(), input),
                error(ErrorCode::kPermissionDenied, "caller may not invoke this operation"))
        << op;
    // A window of the right kind of caller but without access to the calendar. It is refused with
    // a message of its own, which tells it from a caller that may not use the operation at all.
    EXPECT_THAT(call(op, kernel::Caller::ui("meeting"), input),
                error(ErrorCode::kPermissionDenied, "operation not available in this window"))
        << op;
  }
}

}  // namespace
}  // namespace orvel::query::testing
