/*
 * Fixes how calendar JSON from Google is read, turned into the program's own events and written
 * back, and how the provider behaves against a fake server. The first tests call the parsing,
 * conversion and body-building functions directly, without any request. The provider tests drive
 * GoogleCalendar through an account fixture whose server keeps a mailbox, records requests and
 * gives queued answers before its own. Its request counts add up over a whole test, so later
 * expected counts include earlier calls. Times are milliseconds since the Unix epoch, in UTC.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <limits>

#include "fixture.h"
#include "orvel/google/calendar.h"
#include "orvel/testing/expected.h"

namespace orvel::google {
namespace {

using orvel::testing::ErrorIs;
using orvel::testing::FakeMailbox;
using orvel::testing::IsOk;
using orvel::testing::IsOkAndHolds;
using test::run;
using json = nlohmann::json;
namespace kp = kernel::provider;
namespace cs = kernel::provider::csync;

// A UTC midnight, so all-day dates match it exactly and times of day are plain additions.
constexpr std::int64_t kMarch5 = 1709596800000;  // 2024-03-05T00:00:00Z

TEST(CalendarRecords, StrictReadingRules) {
  // Each body is a whole page, so these checks also show that one unreadable event fails the page
  // it is in.
  auto page = [](std::string_view body) { return client::parse_json<calendar::EventsPage>(body); };
  EXPECT_FALSE(page(R"({"items":[{"summary":"x"}]})"));
  EXPECT_FALSE(page(R"({"items":[{"id":null}]})"));
  EXPECT_FALSE(page(R"({"items":[{"id":"a","attendees":null}]})"));
  EXPECT_FALSE(page(R"({"items":[{"id":"a","attendeesOmitted":null}]})"));
  // A key the record knows may appear once; a key it does not know may repeat, as "z" does in the
  // next line, and a null summary reads as absent.
  EXPECT_FALSE(page(R"({"items":[{"id":"a","summary":"x","summary":"y"}]})"));
  EXPECT_TRUE(page(R"({"items":[{"id":"a","z":1,"z":2,"summary":null}]})"));
  // Minutes must be written as an integer. 10.0 and 1e1 both equal ten, but a fraction or an
  // exponent is refused whatever its value.
  EXPECT_FALSE(page(R"({"items":[{"id":"a","reminders":{"overrides":[{"minutes":10.0}]}}]})"));
  EXPECT_FALSE(page(R"({"items":[{"id":"a","reminders":{"overrides":[{"minutes":1e1}]}}]})"));
  EXPECT_FALSE(page(R"({"items":[{"id":"a","extendedProperties":{"private":{"a":1}}}]})"));
  // The private properties are a map and not a record, so a repeated key is allowed and the later
  // value "2" wins. The number under "shared" does no harm, although the same number under
  // "private" fails above. Negative minutes also read here; leaving them out is the conversion's
  // work.
  auto ok = client::parse_json<calendar::Event>(
      R"({"id":"a","start":{},"reminders":{"overrides":[{"minutes":-5}]},
          "extendedProperties":{"private":{"a":"1","a":"2"},"shared":{"b":3}}})");
  ASSERT_THAT(ok, IsOk());
  EXPECT_EQ(ok->extended_properties->private_properties.at("a"), "2");
  EXPECT_EQ(ok->reminders->overrides[0].minutes, -5);
  // "primary" has a default and may be left out, but an explicit null is refused. The same holds
  // for "items" and "defaultReminders" below.
  EXPECT_FALSE(
      client::parse_json<calendar::CalendarListPage>(R"({"items":[{"primary":null,"id":"c"}]})"));
  EXPECT_TRUE(client::parse_json<calendar::CalendarListPage>("{} \n"));
  EXPECT_FALSE(client::parse_json<calendar::CalendarListPage>(R"({"items":null})"));
  EXPECT_FALSE(client::parse_json<calendar::CalendarListPage>(
      R"({"items":[{"id":"c","defaultReminders":null}]})"));
  // One entry without an id fails the whole list.
  EXPECT_FALSE(
      client::parse_json<calendar::CalendarListPage>(R"({"items":[{"id":"c"},{"summary":"x"}]})"));
  auto last = client::parse_json<calendar::CalendarListPage>(
      R"({"nextPageToken":null,"items":[{"id":"c","summary":"Caf\u00e9 \"A\""}]})");
  ASSERT_THAT(last, IsOk());
  EXPECT_FALSE(last->next_page_token.has_value());
  EXPECT_EQ(last->items.at(0).summary, "Caf\xc3\xa9 \"A\"");
}

TEST(CalendarRecords, ValueTypesTable) {
  struct Case {
    const char* body;
    bool reads;
  };
  // The minutes rows sit on both edges of a signed 64-bit integer: 9223372036854775807 and
  // -9223372036854775808 read, one step beyond either fails. Key names are case-sensitive, so
  // "Summary" is an unknown key and its number is skipped. After the closing brace, tab, CR, LF
  // and space are allowed, while a form feed or a no-break space is not.
  const Case cases[] = {
      {R"({"id":"a","reminders":{"overrides":[{"minutes":9223372036854775807}]}})", true},
      {R"({"id":"a","reminders":{"overrides":[{"minutes":9223372036854775808}]}})", false},
      {R"({"id":"a","reminders":{"overrides":[{"minutes":-9223372036854775808}]}})", true},
      {R"({"id":"a","reminders":{"overrides":[{"minutes":-9223372036854775809}]}})", false},
      {R"({"id":"a","reminders":{"overrides":[{"minutes":null}]}})", true},
      {R"({"id":"a","reminders":{"overrides":[{"minutes":"10"}]}})", false},
      {R"({"id":"a","recurrence":[null]})", false},
      {R"({"id":"a","recurrence":null})", false},
      {R"({"id":"a","start":null,"organizer":null,"conferenceData":null})", true},
      {R"({"id":"a","start":"2024-03-05"})", false},
      {R"({"id":"a","extendedProperties":{"private":null}})", false},
      {R"({"id":"a","reminders":{"useDefault":null}})", false},
      {R"({"id":"a","Summary":1})", true},
      {R"({"id":7})", false},
      {"{\"id\":\"a\"} \t\r\n", true},
      {"{\"id\":\"a\"}\f", false},
      {"{\"id\":\"a\"}\xc2\xa0", false},
      {R"({"id":"a"} {})", false},
      // Keys are compared after unescaping.
      {R"({"\u0069d":"a"})", true},
      {R"({"id":"a","summ\u0061ry":"x","summary":"y"})", false},
      {R"({"id":"a","attendees":[{"self":1}]})", false},
      {R"({"id":"a","attendees":[{"optional":"true"}]})", false},
      {R"({"id":"a","etag":"\"3\"","htmlLink":null,"eventType":5})", false},
      // A list, a map and a record each need their own JSON kind; the body must be an object.
      {R"({"id":"a","attendees":{}})", false},
      {R"({"id":"a","extendedProperties":{"private":[]}})", false},
      {R"({"id":"a","reminders":{"overrides":[{"minutes":18446744073709551616}]}})", false},
      {R"({"id":"a","reminders":{"overrides":[{"minutes":-0}]}})", true},
      {"null", false},
      {"[]", false},
      {" \n{\"id\":\"\"}", true},
      // Defaulted keys of nested records refuse null; optional ones read it as absent.
      {R"({"id":"a","reminders":{"overrides":null}})", false},
      {R"({"id":"a","conferenceData":{"entryPoints":null}})", false},
      {R"({"id":"a","conferenceData":{"conferenceSolution":null,"entryPoints":[{"uri":null}]}})",
       true},
      {R"({"id":"a","organizer":{"self":null}})", false},
      {R"({"id":"a","attendees":[{"email":null,"responseStatus":null}]})", true},
      {R"({"id":"a","extendedProperties":{"private":{"k":null}}})", false},
      // A skipped key's value must still be JSON; an own key twice fails in every record.
      {R"({"id":"a","x":[1,}})", false},
      {R"({"id":"a","x":{"id":1,"id":2},"shared":null})", true},
      {R"({"id":"a","attendees":[{"email":"a","email":"b"}]})", false},
      {R"({"id":"a","start":{"date":"x","date":"y"}})", false},
      {R"({"id":"a","extendedProperties":{"private":{},"private":{}}})", false},
      {R"({"id":"a","extendedProperties":{"shared":{"a":1},"shared":2}})", true},
      {R"({"id":"a","id":"b"})", false},
      {R"({"id":"a","summary":null,"summary":"x"})", false},
      {R"({"id":"a","reminders":{"overrides":[{"minutes":1E1}]}})", false},
      {R"({"id":"a","reminders":{"overrides":[{"minutes":-0.0}]}})", false},
      {R"({"id":"a","recurrence":["RRULE:FREQ=DAILY",1]})", false},
      // Only JSON white space may follow; a line separator is not.
      {"{\"id\":\"a\"}\n\u2028", false},
  };
  for (const auto& c : cases) {
    // Rows are told apart by their printed body, and EXPECT lets the rest of the table run after a
    // mismatch.
    EXPECT_EQ(client::parse_json<calendar::Event>(c.body).has_value(), c.reads) << c.body;
  }
}

TEST(CalendarConversion, EventsAndCalendars) {
  // Parses and converts in one step. The parse result is dereferenced unchecked, so a body given
  // to this helper must be one that reads.
  auto event = [](std::string_view body) {
    return calendar::into_remote(*client::parse_json<calendar::Event>(body), "cal");
  };
  // The end date is exclusive: a one-day event on the 5th ends at midnight of the 6th, 86,400,000
  // ms after its start.
  auto all_day = event(R"({"id":"a","start":{"date":"2024-03-05"},"end":{"date":"2024-03-06"}})");
  EXPECT_EQ(all_day.starts_at, kMarch5);
  EXPECT_EQ(all_day.ends_at, kMarch5 + 86'400'000);
  EXPECT_TRUE(all_day.all_day);
  // A dateTime is used in preference to a date, even an unreadable one like "x" here. 11:30:00.5
  // at +02:00 is 09:30:00.5 in UTC, and the event is not all-day.
  auto offset =
      event(R"({"id":"a","start":{"dateTime":"2024-03-05T11:30:00.5+02:00","date":"x"}})");
  EXPECT_EQ(offset.starts_at, kMarch5 + 9 * 3600'000 + 30 * 60'000 + 500);
  EXPECT_FALSE(offset.all_day);
  // A cancelled event may come without times. The start then falls back to 0 and the end stays
  // absent, so cancelled must be looked at before the start is believed.
  auto cancelled = event(R"({"id":"a","status":"cancelled"})");
  EXPECT_TRUE(cancelled.cancelled);
  EXPECT_EQ(cancelled.starts_at, 0);
  EXPECT_FALSE(cancelled.ends_at);

  // The hangout link comes before the link stored in the private properties, and the phone entry
  // point is no video link. An empty stored thread reads as none.
  auto video = event(R"({"id":"a","hangoutLink":"https://meet.google.com/x",
      "conferenceData":{"entryPoints":[{"entryPointType":"phone","uri":"tel:1"}],
                        "conferenceSolution":{"name":"Meet"}},
      "extendedProperties":{"private":{"orvelVideoUrl":"https://zoom.example/j","orvelThread":""}}})");
  EXPECT_EQ(video.video_link, "https://meet.google.com/x");
  EXPECT_EQ(video.conference_name, "Meet");
  EXPECT_FALSE(video.thread);
  // The blank makes the hangout link unusable, so the stored link takes its place.
  auto fallback = event(R"({"id":"a","hangoutLink":"https://a b",
      "extendedProperties":{"private":{"orvelVideoUrl":"https://zoom.example/j"}}})");
  EXPECT_EQ(fallback.video_link, "https://zoom.example/j");

  // reminder_minutes is a sorted set: 10, 10, 10 and 5 become 5 and 10. The full reminders list
  // keeps its repeats and loses just the entry with negative minutes, so four of five remain.
  auto reminders = event(R"({"id":"a","reminders":{"overrides":[
      {"method":"popup","minutes":10},{"method":"email","minutes":10},{"method":"popup","minutes":10},
      {"method":"popup","minutes":5},{"minutes":-1}]}})");
  EXPECT_THAT(*reminders.reminder_minutes, ::testing::ElementsAre(5u, 10u));
  EXPECT_EQ(reminders.reminders->size(), 4u);
  // With the calendar's defaults in use, the overrides give the event no minutes of its own.
  EXPECT_FALSE(event(R"({"id":"a","reminders":{"useDefault":true,"overrides":[{"minutes":1}]}})")
                   .reminder_minutes);

  json many = {{"id", "a"}, {"attendees", json::array()}};
  // 201 guests are one more than is kept: the list stops at 200 and guests_incomplete tells that
  // some are missing.
  for (int k = 0; k < 201; ++k)
    many["attendees"].push_back({{"email", "g" + std::to_string(k) + "@x"}});
  auto crowded = event(many.dump());
  EXPECT_EQ(crowded.attendees.size(), 200u);
  EXPECT_TRUE(crowded.guests_incomplete);
  // Removing index 200 leaves exactly 200, within the limit. The entry that loses its address is
  // then dropped, giving 199, and that does not mark the list incomplete. The entry flagged self
  // supplies my_answer.
  many["attendees"].erase(200);
  many["attendees"][0].erase("email");
  many["attendees"][1]["self"] = true;
  many["attendees"][1]["responseStatus"] = "tentative";
  auto exact = event(many.dump());
  EXPECT_EQ(exact.attendees.size(), 199u);
  EXPECT_FALSE(exact.guests_incomplete);
  EXPECT_EQ(exact.my_answer, kp::PartStat::kTentative);

  // The limit on a description is in bytes, not characters: 10,000 two-byte letters are 20,000
  // bytes, cut to 16,384, which is 8,192 whole letters.
  std::string long_text;
  for (int k = 0; k < 10000; ++k) long_text += "\xc3\xa9";
  auto described = event(json{{"id", "a"}, {"description", long_text}}.dump());
  EXPECT_EQ(described.description->size(), 16384u);
  EXPECT_FALSE(event(R"({"id":"a","description":" "})").description);

  // An override that is present wins even when empty, so the name is "" and not "Work". An empty
  // time zone, by contrast, becomes none.
  auto cal = calendar::into_remote(*client::parse_json<calendar::CalendarEntry>(
      R"({"id":"c","summary":"Work","summaryOverride":"","timeZone":""})"));
  EXPECT_EQ(cal.name, "");
  EXPECT_FALSE(cal.time_zone);

  // A video entry point without a link falls to the next usable one; a candidate that is
  // not https gives way to the hangout link. Links hold no Unicode white space at all.
  EXPECT_EQ(
      event(
          R"({"id":"a","conferenceData":{"entryPoints":[{"entryPointType":"video"},{"entryPointType":"more","uri":"https://b"}]}})")
          .video_link,
      "https://b");
  EXPECT_EQ(
      event(
          R"({"id":"a","hangoutLink":"https://h","conferenceData":{"entryPoints":[{"entryPointType":"video","uri":"http://a"},{"uri":"https://b"}]}})")
          .video_link,
      "https://h");
  EXPECT_FALSE(event("{\"id\":\"a\",\"hangoutLink\":\"https://x\u2028y\"}").video_link);
  EXPECT_FALSE(event("{\"id\":\"a\",\"hangoutLink\":\"https://x\u00a0y\"}").video_link);
  // The scheme prefix alone is enough for a link to pass; no host is required.
  EXPECT_EQ(event(R"({"id":"a","hangoutLink":"https://"})").video_link, "https://");
  EXPECT_FALSE(
      event(
          R"({"id":"a","conferenceData":{"entryPoints":[{"entryPointType":"sip","uri":"https://s"},{"entryPointType":"phone","uri":"https://p"}]}})")
          .video_link);
  // The prefix is compared case-sensitively, so an upper-case scheme gives no link.
  EXPECT_EQ(event(R"({"id":"a","htmlLink":"HTTPS://x"})").web_link, std::nullopt);
  EXPECT_FALSE(event("{\"id\":\"a\",\"description\":\"\u3000\u0085\"}").description);
  // Half a second before the epoch comes out as -500, so fractions still count forward from the
  // whole second in negative times.
  EXPECT_EQ(event(R"({"id":"a","start":{"dateTime":"1969-12-31T23:59:59.5Z"}})").starts_at, -500);
  // February 30 does not exist, and 2023 has no February 29. A bad start date gives 0 but the
  // event stays all-day, since the "date" key was there; a bad end date gives no end. The real
  // leap day of 2024 reads below.
  auto bad_date = event(R"({"id":"a","start":{"date":"2024-02-30"},"end":{"date":"2023-02-29"}})");
  EXPECT_EQ(bad_date.starts_at, 0);
  EXPECT_TRUE(bad_date.all_day);
  EXPECT_FALSE(bad_date.ends_at);
  EXPECT_EQ(event(R"({"id":"a","start":{"date":"2024-02-29"}})").starts_at, 1709164800000);
  // Two entries are flagged self and the first one decides. Its "needsAction" is no answer, so
  // my_answer stays empty although the second accepted. A display name of white space alone
  // becomes none, and an organiser without an address is left out.
  auto self = event(
      R"({"id":"a","attendees":[{"email":"x","self":true,"responseStatus":"needsAction","displayName":"\u00a0"},{"email":"y","self":true,"responseStatus":"accepted"}],"organizer":{"email":"","self":true}})");
  EXPECT_FALSE(self.my_answer);
  EXPECT_FALSE(self.attendees[0].name);
  EXPECT_FALSE(self.organizer);
  // The organiser keeps its name untrimmed and its "self"; it carries no answer and is
  // neither optional nor a resource.
  auto org = event(
      R"({"id":"a","organizer":{"email":"o@x","displayName":" O ","self":true,"responseStatus":"accepted","optional":true,"resource":true}})");
  ASSERT_TRUE(org.organizer);
  EXPECT_EQ(org.organizer->name, " O ");
  EXPECT_TRUE(org.organizer->organizer && org.organizer->self);
  EXPECT_FALSE(org.organizer->response_status);
  EXPECT_FALSE(org.organizer->optional || org.organizer->resource);
  // The end has an unreadable dateTime and a good date, but there is no falling back from one to
  // the other, so the end stays absent.
  auto ends = event(
      R"({"id":"a","start":{"dateTime":"2024-03-05T00:00:00Z","timeZone":""},"end":{"dateTime":"x","date":"2024-03-06"}})");
  EXPECT_FALSE(ends.ends_at);
  EXPECT_FALSE(ends.time_zone);
  // 4294967295 is the largest unsigned 32-bit value and is kept; one more does not fit and is left
  // out, as is the entry without minutes. An unknown method such as "sms" does not drop its entry.
  auto rem = event(
      R"({"id":"a","reminders":{"overrides":[{"method":"sms","minutes":4294967295},{"minutes":4294967296},{"method":"email"}]}})");
  EXPECT_THAT(*rem.reminder_minutes, ::testing::ElementsAre(4294967295u));
  EXPECT_EQ(rem.reminders->size(), 1u);

  // A date counts only while its midnight lies inside the range event times may take; a
  // fraction's digits past the milliseconds are cut, not rounded.
  struct Start {
    const char* start;
    std::int64_t starts_at;
    bool all_day;
  };
  // Midnight of 9999-12-31 lies past the latest time allowed, so it gives 0, while the day before
  // still reads. 01:00 at -01:30 is 02:30 in UTC, 9,000,000 ms after midnight. A month with one
  // digit or a dateTime without an offset does not read.
  const Start starts[] = {
      {R"({"date":"9999-12-30"})", 253402128000000, true},
      {R"({"date":"9999-12-31"})", 0, true},
      {R"({"date":"0000-01-01"})", -62167219200000, true},
      {R"({"date":"2024-3-05"})", 0, true},
      {R"({"dateTime":"2024-03-05T00:00:00.9999Z"})", kMarch5 + 999, false},
      {R"({"dateTime":"2024-03-05T01:00:00-01:30"})", kMarch5 + 9'000'000, false},
      {R"({"dateTime":"2024-03-05T00:00:00"})", 0, false},
  };
  // all_day follows the key that was given and not whether its value could be read.
  for (const auto& c : starts) {
    auto read = event(std::string(R"({"id":"a","start":)") + c.start + "}");
    EXPECT_EQ(read.starts_at, c.starts_at) << c.start;
    EXPECT_EQ(read.all_day, c.all_day) << c.start;
  }
}

TEST(CalendarBodies, TimesRemindersGuestsAndMeet) {
  // Fractions are written without trailing zeros and dropped when zero: 500 ms gives ".5", while 7
  // ms keeps its leading zeros as ".007".
  EXPECT_EQ(*calendar::format_rfc3339(kMarch5 + 34'200'000), "2024-03-05T09:30:00Z");
  EXPECT_EQ(*calendar::format_rfc3339(kMarch5 + 34'200'500), "2024-03-05T09:30:00.5Z");
  EXPECT_EQ(*calendar::format_rfc3339(7), "1970-01-01T00:00:00.007Z");
  // 253402207200000 is 9999-12-30T22:00:00Z, the last millisecond that can be written.
  EXPECT_THAT(calendar::format_rfc3339(253402207200000), IsOk());
  EXPECT_THAT(calendar::format_rfc3339(253402207200001),
              ErrorIs(PError::permanent("time out of range")));
  // An all-day value carries the date alone, and a given time zone is ignored.
  EXPECT_EQ(*calendar::time_json(kMarch5, true, "Europe/Paris"), json({{"date", "2024-03-05"}}));
  // One millisecond before the epoch belongs to the day before, so the day is found by rounding
  // down and not towards zero.
  EXPECT_EQ(*calendar::time_json(-1, true, std::nullopt), json({{"date", "1969-12-31"}}));
  EXPECT_EQ(*calendar::time_json(kMarch5, false, ""), json({{"dateTime", "2024-03-05T00:00:00Z"}}));
  // The limit is inclusive: five reminders pass and a sixth turns the whole list into an error.
  std::vector<cs::EventReminder> five(5, {cs::ReminderMethod::kPopup, 10});
  EXPECT_THAT(calendar::reminders_json(five), IsOk());
  five.push_back({cs::ReminderMethod::kEmail, 1});
  EXPECT_THAT(calendar::reminders_json(five), ErrorIs(PError::permanent("at most 5 reminders")));
  // An empty list still says useDefault false, so "no reminders" stays distinct from "the
  // calendar's defaults".
  EXPECT_EQ(*calendar::reminders_json(std::vector<cs::EventReminder>{}),
            json({{"useDefault", false}, {"overrides", json::array()}}));
  // The address is trimmed, while a blank name and a false "optional" are left out for a new
  // guest.
  EXPECT_EQ(calendar::attendee_json({" a@b.c ", "  ", false}), json({{"email", "a@b.c"}}));
  // The identifier depends on the operation and its parts alone, so repeating the same insert
  // repeats the identifier, and another start gives another one. The literal catches a changed
  // scheme that a comparison of two calls would miss.
  const auto id = calendar::meet_request_id("insert", {"T", "5"});
  EXPECT_EQ(id, "orvel-d902b83c07946333b0aabb91891923be");
  EXPECT_EQ(id, calendar::meet_request_id("insert", {"T", "5"}));
  EXPECT_NE(id, calendar::meet_request_id("insert", {"T", "6"}));

  kp::NewEvent e{.title = "T",
                 .thread = "thread-1",
                 .source_link = "http://x",
                 .conference = cs::ConferenceMeet{},
                 .starts_at = kMarch5,
                 .ends_at = kMarch5 + 1000};
  auto body = calendar::insert_body(e);
  ASSERT_THAT(body, IsOk());
  // The thread is the only private property, since a Meet call is asked for through conferenceData
  // and stores no link. The http source is dropped because the link is not https, and unset
  // reminders write no key.
  EXPECT_EQ((*body)["extendedProperties"]["private"], json({{"orvelThread", "thread-1"}}));
  EXPECT_FALSE(body->contains("source"));
  EXPECT_FALSE(body->contains("reminders"));
  EXPECT_EQ((*body)["conferenceData"]["createRequest"]["requestId"],
            calendar::meet_request_id("insert", {"T", std::to_string(kMarch5)}));
}

// The Meet request identifier hashes the start as signed decimal text and, for a change, the
// etag only when Google gave it as text.
TEST(CalendarBodies, MeetRequestIdsTakeTheirPartsAsText) {
  kp::NewEvent before_1970{.title = "\u00d6",
                           .conference = cs::ConferenceMeet{},
                           .starts_at = -5,
                           .ends_at = -5,
                           .all_day = true};
  // Equal start and end are accepted. -5 ms falls on the last day of 1969, which is the date
  // written.
  auto inserted = calendar::insert_body(before_1970);
  ASSERT_THAT(inserted, IsOk());
  EXPECT_EQ((*inserted)["conferenceData"]["createRequest"]["requestId"],
            "orvel-f9946f1f2f4065f7e1409a0bafa73c4e");
  EXPECT_EQ((*inserted)["start"], json({{"date", "1969-12-31"}}));

  kp::EventPatch meet;
  meet.conference = {kp::ConferenceChange::Op::kMeet, ""};
  const json numeric_etag = {{"etag", 7}};
  const json no_etag = {{"id", "ev"}};
  // A numeric etag, a missing etag and no current event at all give the same identifier. A text
  // etag changes it, as the meet patch on an event with etag "7" shows further down.
  for (const json* current : {&numeric_etag, &no_etag, static_cast<const json*>(nullptr)}) {
    auto body = calendar::patch_body("ev", meet, current);
    ASSERT_THAT(body, IsOk());
    EXPECT_EQ((*body)["conferenceData"]["createRequest"]["requestId"],
              "orvel-507f61a625221ed6d6f8af7611ca3e11")
        << (current ? current->dump() : "no current event");
  }
}

TEST(CalendarBodies, PatchMergesGuests) {
  // The organiser and the user both stand on the current list, and neither is asked for in the
  // first patch.
  json current = {{"etag", "\"7\""},
                  {"attendees",
                   {{{"email", "Org@x"}, {"organizer", true}},
                    {{"email", "me@x"}, {"self", true}},
                    {{"email", "old@x"}, {"responseStatus", "accepted"}}}}};
  kp::EventPatch patch;
  patch.attendees = std::vector<cs::EventAttendeeInput>{
      {"OLD@x", {}, true}, {"old@x", {}, false}, {"new@x", {}, {}}};
  auto body = calendar::patch_body("ev", patch, &current);
  ASSERT_THAT(body, IsOk());
  // Both are kept all the same, the user first. The two spellings of old@x share one key, so the
  // first decides: its "optional" is true, and the answer Google holds is kept. The new guest gets
  // nothing but an address.
  EXPECT_EQ((*body)["attendees"],
            json::parse(R"([{"email":"me@x","self":true},{"email":"Org@x","organizer":true},
                            {"email":"old@x","responseStatus":"accepted","optional":true},
                            {"email":"new@x"}])"));
  // An empty list is a request to clear the guests, and then the organiser and the user go too.
  patch.attendees = std::vector<cs::EventAttendeeInput>{};
  EXPECT_EQ((*calendar::patch_body("ev", patch, &current))["attendees"], json::array());
  // The user's own entry asked for again is copied as Google gave it (no "optional"), once.
  patch.attendees = std::vector<cs::EventAttendeeInput>{{"ME@x", {}, true}};
  EXPECT_EQ((*calendar::patch_body("ev", patch, &current))["attendees"],
            json::parse(R"([{"email":"Org@x","organizer":true},{"email":"me@x","self":true}])"));
  // Keys are Unicode-trimmed and Unicode-lowered on both sides.
  json unicode = {{"attendees", {{{"email", "\u00f6le@x"}, {"responseStatus", "declined"}}}}};
  patch.attendees = std::vector<cs::EventAttendeeInput>{{"\u00a0\u00d6LE@x\u3000", {}, {}},
                                                        {"\u00f6le@x", {}, {}}};
  // The entry Google already holds keeps its own address text and answer and gets "optional"
  // written even when false, unlike a new guest, where false is left out.
  EXPECT_EQ(
      (*calendar::patch_body("ev", patch, &unicode))["attendees"],
      json::parse(R"([{"email":"\u00f6le@x","responseStatus":"declined","optional":false}])"));
  // Only blank addresses wanted: the list is still not empty, so the organiser's entry stays;
  // current entries that are not objects are passed over.
  json odd = {{"attendees", {5, "x", {{"email", "Org@x"}, {"organizer", true}}}}};
  patch.attendees = std::vector<cs::EventAttendeeInput>{{" \u0085\u2028 ", {}, true}};
  EXPECT_EQ((*calendar::patch_body("ev", patch, &odd))["attendees"],
            json::parse(R"([{"email":"Org@x","organizer":true}])"));
  kp::EventPatch meet;
  meet.conference = {kp::ConferenceChange::Op::kMeet, ""};
  // The etag of the current event is text here, so it is part of the hash.
  EXPECT_EQ(
      (*calendar::patch_body("ev", meet, &current))["conferenceData"]["createRequest"]["requestId"],
      "orvel-519f751866d84e29cc967a91835e9e96");

  // A link call clears any Google conference with a null and stores the link in a private property
  // instead. An event may end when it starts, 5 and 5, but an end of 4 is refused.
  kp::EventPatch link;
  link.conference = {kp::ConferenceChange::Op::kLink, "https://z"};
  link.times = kp::EventTimes{std::nullopt, 5, 5, false};
  auto linked = calendar::patch_body("ev", link, nullptr);
  ASSERT_THAT(linked, IsOk());
  EXPECT_TRUE((*linked)["conferenceData"].is_null());
  EXPECT_EQ((*linked)["extendedProperties"]["private"]["orvelVideoUrl"], "https://z");
  link.times->ends_at = 4;
  EXPECT_THAT(calendar::patch_body("ev", link, nullptr),
              ErrorIs(PError::permanent("the event ends before it starts")));
  // Intervals come out sorted. Those that touch are joined, 10-20 and 20-30 into 10-30, and the
  // empty 40-40 disappears.
  EXPECT_EQ(calendar::merge_busy({{10, 20}, {20, 30}, {5, 8}, {40, 40}}),
            (std::vector<kp::Busy>{{5, 8}, {10, 30}}));
}

// A guest's key is trimmed of any Unicode white space and lowered in full Unicode (İ gives
// i and a combining dot), both for a new guest and for finding the entry Google holds.
TEST(CalendarBodies, GuestKeysTrimAndLowerBeyondAscii) {
  // The form feed and the line separator are trimmed like a space, and a name made of white space
  // alone is left out.
  EXPECT_EQ(calendar::attendee_json({"\u2028a@b.c\f", "\u2007\u3000", true}),
            json({{"email", "a@b.c"}, {"optional", true}}));
  // The display name is sent as given, no-break spaces included; just the address is trimmed.
  EXPECT_EQ(calendar::attendee_json({"\ta@b.c", "\u00a0Al\u00a0", false}),
            json({{"email", "a@b.c"}, {"displayName", "\u00a0Al\u00a0"}}));
  json current = {{"attendees", {{{"email", "i\u0307le@x"}, {"responseStatus", "tentative"}}}}};
  kp::EventPatch patch;
  // Both wanted addresses lower to the key of the entry Google holds, so they give one guest, and
  // the first one's "optional" counts.
  patch.attendees = std::vector<cs::EventAttendeeInput>{{"\u2007\u0130LE@x\u0085", {}, true},
                                                        {"i\u0307LE@X", {}, false}};
  EXPECT_EQ(
      (*calendar::patch_body("ev", patch, &current))["attendees"],
      json::parse(R"([{"email":"i\u0307le@x","responseStatus":"tentative","optional":true}])"));
}

TEST(CalendarBodies, RangeEdgesAndOptionalKeysTable) {
  // The earliest time is itself allowed and one millisecond less is not. time_json applies the
  // same range to all-day values.
  EXPECT_THAT(calendar::format_rfc3339(calendar::kEarliestMs), IsOk());
  EXPECT_THAT(calendar::format_rfc3339(calendar::kEarliestMs - 1),
              ErrorIs(PError::permanent("time out of range")));
  EXPECT_THAT(calendar::time_json(calendar::kEarliestMs - 1, true, std::nullopt),
              ErrorIs(PError::permanent("time out of range")));
  EXPECT_THAT(calendar::time_json(calendar::kLatestMs + 1, true, std::nullopt),
              ErrorIs(PError::permanent("time out of range")));
  EXPECT_EQ(*calendar::format_rfc3339(kMarch5 + 120), "2024-03-05T00:00:00.12Z");
  EXPECT_EQ(*calendar::format_rfc3339(-1), "1969-12-31T23:59:59.999Z");
  // The time is still written in UTC; the zone goes beside it as a separate key and does not shift
  // the clock time.
  EXPECT_EQ(*calendar::time_json(kMarch5 + 1, false, "Europe/Paris"),
            json({{"dateTime", "2024-03-05T00:00:00.001Z"}, {"timeZone", "Europe/Paris"}}));

  // Each row: one insert, the keys it must carry and the keys it must not.
  struct Row {
    const char* what;
    kp::NewEvent event;
    json carries;
    std::vector<const char*> lacks;
  };
  // The smallest event that can be written, with an empty title and no length. Each row changes a
  // few fields of it, so a key found in the body comes from those fields.
  const auto base = [] {
    return kp::NewEvent{.title = "", .starts_at = kMarch5, .ends_at = kMarch5};
  };
  std::vector<Row> rows;
  {
    // A place or description of nothing but Unicode white space is left out, while an empty title
    // is still written.
    auto e = base();
    e.location = "\u3000\u00a0";
    e.description = "\t\u2028";
    rows.push_back({"blank place and notes",
                    e,
                    {{"summary", ""}},
                    {"location", "description", "extendedProperties", "transparency", "reminders",
                     "attendees", "recurrence", "conferenceData", "source"}});
  }
  {
    // A place with real text keeps its outer blanks. Empty thread and AI event values are written
    // because they are set; it is being unset that leaves them out.
    auto e = base();
    e.location = " Room 1 ";
    e.thread = "";
    e.ai_event = "";
    e.free = true;
    rows.push_back(
        {"kept texts and empty links",
         e,
         {{"location", " Room 1 "},
          {"transparency", "transparent"},
          {"extendedProperties", {{"private", {{"orvelThread", ""}, {"orvelAiEvent", ""}}}}}},
         {"description"}});
  }
  {
    // The call link is stored as given, even without a scheme. The source link does need the https
    // prefix, and it takes the event's title as its own.
    auto e = base();
    e.title = "T";
    e.source_link = "https://";
    e.conference = cs::ConferenceUrl{"zoom.example/j/1"};
    e.reminders = std::vector<cs::EventReminder>{{cs::ReminderMethod::kEmail, 30}};
    rows.push_back(
        {"link call, https source, reminders",
         e,
         {{"source", {{"title", "T"}, {"url", "https://"}}},
          {"extendedProperties", {{"private", {{"orvelVideoUrl", "zoom.example/j/1"}}}}},
          {"reminders",
           {{"useDefault", false}, {"overrides", {{{"method", "email"}, {"minutes", 30}}}}}}},
         {"conferenceData"}});
  }
  {
    auto e = base();
    e.source_link = "HTTPS://x.example";
    rows.push_back({"non-https source dropped", e, json::object(), {"source"}});
  }
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto body = calendar::insert_body(row.event);
    ASSERT_THAT(body, IsOk());
    for (const auto& [key, value] : row.carries.items()) {
      // A key that is absent yields null here, so a missing key fails as a plain mismatch instead
      // of throwing.
      EXPECT_EQ(body->value(key, json()), value) << key;
    }
    for (const char* key : row.lacks) {
      EXPECT_FALSE(body->contains(key)) << key;
    }
  }

  // Patch: clears write empty texts and defaults, and only the call change touches properties.
  kp::EventPatch patch;
  patch.location = kp::Change<std::string>{kp::Change<std::string>::Op::kClear, {}};
  // A description set to blanks is written as given in a patch, whereas an insert leaves a blank
  // description out.
  patch.description = kp::Change<std::string>{kp::Change<std::string>::Op::kSet, "  "};
  patch.reminders = {kp::Change<std::vector<cs::EventReminder>>::Op::kClear, {}};
  patch.recurrence = std::vector<std::string>{};
  // Removing the call must undo both forms it can have: conferenceData becomes null and the stored
  // link becomes an empty text, which reads back as no link.
  patch.conference = {kp::ConferenceChange::Op::kRemove, ""};
  patch.free = false;
  auto body = calendar::patch_body("ev", patch, nullptr);
  ASSERT_THAT(body, IsOk());
  EXPECT_EQ(*body, json::parse(R"({"location":"","description":"  ","recurrence":[],
      "reminders":{"useDefault":true},"conferenceData":null,
      "extendedProperties":{"private":{"orvelVideoUrl":""}},"transparency":"opaque"})"));
  // Without changes the body is empty, so a field that is not patched is not mentioned and cannot
  // be overwritten by accident.
  EXPECT_EQ(*calendar::patch_body("ev", kp::EventPatch{}, nullptr), json::object());

  // Two faults at once: the earlier step's error is the answer.
  const std::vector<cs::EventReminder> six(6, {cs::ReminderMethod::kPopup, 1});
  // The end is one millisecond too late and there is one reminder too many; the times are written
  // first, so theirs is the error.
  kp::NewEvent late{.reminders = six, .starts_at = kMarch5, .ends_at = calendar::kLatestMs + 1};
  EXPECT_THAT(calendar::insert_body(late), ErrorIs(PError::permanent("time out of range")));
  kp::EventPatch both;
  // The end, 0, lies before the start, and the start is out of range as well. The order of the two
  // is tested before their range. Moving the end behind the start below lets the range error
  // through, and dropping the times leaves the reminders' error.
  both.times = kp::EventTimes{std::nullopt, calendar::kLatestMs + 1, 0, false};
  both.reminders = {kp::Change<std::vector<cs::EventReminder>>::Op::kSet, six};
  EXPECT_THAT(calendar::patch_body("ev", both, nullptr),
              ErrorIs(PError::permanent("the event ends before it starts")));
  both.times->ends_at = calendar::kLatestMs + 2;
  EXPECT_THAT(calendar::patch_body("ev", both, nullptr),
              ErrorIs(PError::permanent("time out of range")));
  both.times.reset();
  EXPECT_THAT(calendar::patch_body("ev", both, nullptr),
              ErrorIs(PError::permanent("at most 5 reminders")));
}

// An account with one calendar and one event, e1, whose guests are the user, one other person and
// a room. The base class is built first, so client exists when calendar takes it. "stale" is a
// sync token the fake server treats as expired.
struct CalendarAccount : test::FakeAccount {
  GoogleCalendar calendar{client};
  CalendarAccount() {
    google.mailbox([](FakeMailbox& m) {
      m.calendars.push_back({{"id", "primary"}, {"summary", "Me"}, {"primary", true}});
      m.events["primary"]["e1"] = {
          {"id", "e1"},
          {"etag", "\"1\""},
          {"summary", "Standup"},
          {"start", {{"dateTime", "2024-03-05T09:00:00Z"}}},
          {"end", {{"dateTime", "2024-03-05T09:30:00Z"}}},
          {"attendees",
           {{{"email", "me@example.com"}, {"self", true}, {"responseStatus", "needsAction"}},
            {{"email", "Bob@x.org"}},
            {{"email", "room@x.org"}, {"resource", true}}}}};
      m.expired_sync_tokens.emplace_back("stale");
    });
  }
};

TEST(CalendarProvider, ReadsPagesAndSyncTokens) {
  CalendarAccount account;
  auto calendars = run(account.calendar.calendars());
  ASSERT_THAT(calendars, IsOk());
  EXPECT_TRUE((*calendars)[0].primary);
  auto page = run(account.calendar.events("primary", kMarch5, kMarch5 + 86'400'000, std::nullopt));
  ASSERT_THAT(page, IsOk());
  ASSERT_EQ(page->events.size(), 1u);
  EXPECT_EQ(page->events[0].title, "Standup");
  ASSERT_TRUE(page->next_sync_token);
  // The last recorded request is the events read, because the call above has just finished.
  auto sent = account.google.requests().back();
  EXPECT_EQ(sent.query.at("timeMin"), "2024-03-05T00:00:00Z");
  EXPECT_EQ(sent.query.at("showDeleted"), "false");
  // With a sync token the window arguments, 0 and 0 here, are not used, and no timeMin goes out.
  auto delta = run(account.calendar.events("primary", 0, 0, page->next_sync_token));
  ASSERT_THAT(delta, IsOk());
  sent = account.google.requests().back();
  EXPECT_FALSE(sent.query.contains("timeMin"));
  EXPECT_EQ(sent.query.at("syncToken"), *page->next_sync_token);
  // An expired token has its own error, which tells the caller to start over without it. The same
  // 410 status without a token, queued below, means not found, since no cursor can have expired.
  EXPECT_THAT(run(account.calendar.events("primary", 0, 0, "stale")),
              ErrorIs(PError::cursor_expired()));
  account.google.fail("GET /calendar/v3/calendars/primary/events", {.status = 410});
  EXPECT_THAT(run(account.calendar.events("primary", 0, 1, std::nullopt)),
              ErrorIs(PError::not_found()));
}

TEST(CalendarProvider, WritesWithGuardsAndSingleAttempts) {
  CalendarAccount account;
  kp::NewEvent e{.title = "Lunch", .starts_at = kMarch5, .ends_at = kMarch5 + 3600'000};
  auto id = run(account.calendar.insert("primary", e));
  ASSERT_THAT(id, IsOk());
  EXPECT_EQ(account.google.requests().back().query.at("sendUpdates"), "none");
  // Three failures are queued, but the total of two requests shows that the failing insert was
  // sent once: the first request is the successful insert above. Sending it again could create the
  // event twice if the first attempt had gone through.
  account.google.fail("POST /calendar/v3/calendars/primary/events", {.status = 503}, 3);
  EXPECT_THAT(run(account.calendar.insert("primary", e)),
              ErrorIs(PError::transient("server error")));
  EXPECT_EQ(account.google.count("POST /calendar/v3/calendars/primary/events"), 2);

  kp::EventPatch rename;
  rename.title = "Retro";
  // e1 carries the etag "1", so the patch is refused and the caller hears that the event changed.
  // Without an expected etag the same change goes through.
  rename.expected_etag = "\"old\"";
  EXPECT_THAT(run(account.calendar.patch_event("primary", "e1", rename, cs::SendUpdates::kNone)),
              ErrorIs(PError::permanent("the event changed meanwhile")));
  rename.expected_etag.reset();
  auto renamed = run(account.calendar.patch_event("primary", "e1", rename, cs::SendUpdates::kAll));
  ASSERT_THAT(renamed, IsOk());
  EXPECT_EQ(renamed->title, "Retro");
  // A patch that leaves guests and call alone needs nothing from the current event, so no read
  // comes before it.
  EXPECT_EQ(account.google.count("GET /calendar/v3/calendars/primary/events/e1"), 0);

  EXPECT_THAT(run(account.calendar.respond("primary", "e1", kp::PartStat::kAccepted)), IsOk());
  // The answer sends a partial guest list together with attendeesOmitted, which tells Google that
  // the other guests are left out and not removed.
  auto reply = json::parse(account.google.requests().back().body);
  EXPECT_EQ(reply["attendees"][0]["responseStatus"], "accepted");
  EXPECT_EQ(reply["attendeesOmitted"], true);

  EXPECT_THAT(run(account.calendar.cancel_for_guests("primary", "e1", {"carol@x.org"})),
              ErrorIs(PError::permanent("the guest list changed")));
  EXPECT_THAT(run(account.calendar.cancel_for_guests("primary", "e1", {"bob@x.org"})), IsOk());
  EXPECT_THAT(run(account.calendar.get_event("primary", "e1")), ErrorIs(PError::not_found()));
}

// Deletes say whom Google tells, and the guarded one names the etag it read; an event
// already cancelled is gone and is not deleted again.
TEST(CalendarProvider, DeletesTellGuestsAsAskedAndGuardTheReadEtag) {
  CalendarAccount account;
  // "gone" is already cancelled, "bare" has an empty etag, and the last two have no guests, for
  // plain removal.
  account.google.mailbox([](FakeMailbox& m) {
    const json guests = {{{"email", "bob@x.org"}}};
    m.events["primary"]["gone"] = {{"id", "gone"}, {"status", "cancelled"}, {"attendees", guests}};
    m.events["primary"]["bare"] = {{"id", "bare"}, {"etag", ""}, {"attendees", guests}};
    m.events["primary"]["n1"] = {{"id", "n1"}};
    m.events["primary"]["n2"] = {{"id", "n2"}};
  });
  const std::string del = "DELETE /calendar/v3/calendars/primary/events/";
  EXPECT_THAT(run(account.calendar.cancel_for_guests("primary", "gone", {"bob@x.org"})),
              ErrorIs(PError::not_found()));
  EXPECT_EQ(account.google.count(del + "gone"), 0);

  struct Case {
    const char* id;
    bool guarded;  // cancel_for_guests, else remove
    bool notify;
    const char* send_updates;
    std::optional<std::string> if_match;
  };
  // The guarded delete sends the etag it read as If-Match; an empty etag sends no header, and
  // neither does a plain remove.
  const Case cases[] = {
      {"e1", true, true, "all", "\"1\""},
      {"bare", true, true, "all", std::nullopt},
      {"n1", false, true, "all", std::nullopt},
      {"n2", false, false, "none", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const auto done = c.guarded
                          ? run(account.calendar.cancel_for_guests("primary", c.id, {"bob@x.org"}))
                          : run(account.calendar.remove("primary", c.id, c.notify));
    ASSERT_THAT(done, IsOk());
    // One delete per event is expected, so each row needs an event of its own.
    const auto sent = account.google.requests_of(del + c.id);
    ASSERT_EQ(sent.size(), 1U);
    EXPECT_EQ(sent[0].query_pairs,
              (std::vector<std::pair<std::string, std::string>>{{"sendUpdates", c.send_updates}}));
    if (c.if_match) {
      EXPECT_EQ(sent[0].headers.at("if-match"), *c.if_match);
    } else {
      EXPECT_FALSE(sent[0].headers.contains("if-match"));
    }
  }
}

// The events read sends its query pairs in one fixed order, with the window or the token.
TEST(CalendarProvider, EventsQueryPairsComeInOrder) {
  CalendarAccount account;
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  auto first = run(account.calendar.events("primary", kMarch5, kMarch5 + 1000, std::nullopt));
  ASSERT_THAT(first, IsOk());
  EXPECT_EQ(account.google.requests().back().query_pairs,
            (Pairs{{"singleEvents", "true"},
                   {"maxResults", "2500"},
                   {"timeMin", "2024-03-05T00:00:00Z"},
                   {"timeMax", "2024-03-05T00:00:01Z"},
                   {"showDeleted", "false"}}));
  // The token takes the place of the window and of showDeleted; the first two pairs stay the same
  // and in the same place.
  ASSERT_THAT(run(account.calendar.events("primary", 0, 0, first->next_sync_token)), IsOk());
  EXPECT_EQ(account.google.requests().back().query_pairs,
            (Pairs{{"singleEvents", "true"},
                   {"maxResults", "2500"},
                   {"syncToken", *first->next_sync_token}}));
}

TEST(CalendarProvider, GuestListComparesTrimmedUnicodeLowered) {
  CalendarAccount account;
  account.google.mailbox([](FakeMailbox& m) {
    // What remains to compare is bob once, from two spellings, and östen. The blank address, the
    // number, the entry that is no object, the organiser and the user are all passed over.
    m.events["primary"]["e2"] = {{"id", "e2"},
                                 {"status", "confirmed"},
                                 {"attendees",
                                  {{{"email", "\u00a0\u00d6STEN@x.org\u3000"}},
                                   {{"email", "Bob@x.org"}},
                                   {{"email", "bob@X.ORG\t"}},
                                   {{"email", "\u2007"}},
                                   {{"email", 7}},
                                   "not an entry",
                                   {{"email", "boss@x.org"}, {"organizer", true}},
                                   {{"email", "me@example.com"}, {"self", true}}}}};
  });
  // The guests read from the event are put in sorted order and the caller's list is compared as it
  // comes, so the same two names in the other order are refused. A caller must pass the list
  // lowered, sorted and without repeats.
  EXPECT_THAT(
      run(account.calendar.cancel_for_guests("primary", "e2", {"\u00f6sten@x.org", "bob@x.org"})),
      ErrorIs(PError::permanent("the guest list changed")));
  EXPECT_THAT(
      run(account.calendar.cancel_for_guests("primary", "e2", {"bob@x.org", "\u00f6sten@x.org"})),
      IsOk());
}

TEST(CalendarProvider, FreeBusyChunksAndMerges) {
  CalendarAccount account;
  // 120 calendars do not fit one request and take three. The 119 unknown ones do not fail the
  // call; the single interval comes from the event in "primary", 09:00 to 09:30.
  std::vector<std::string> ids(120, "missing");
  ids[0] = "primary";
  auto busy = run(account.calendar.free_busy(ids, kMarch5, kMarch5 + 86'400'000));
  ASSERT_THAT(busy, IsOk());
  EXPECT_EQ(*busy,
            (std::vector<kp::Busy>{{kMarch5 + 9 * 3600'000, kMarch5 + 9 * 3600'000 + 1800'000}}));
  EXPECT_EQ(account.google.count("POST /calendar/v3/freeBusy"), 3);
  EXPECT_THAT(run(account.calendar.free_busy({}, 0, 1)), IsOkAndHolds(std::vector<kp::Busy>{}));
  // An answer that does not mention a calendar that was asked for is an error, because leaving it
  // out would look like free time.
  account.google.fail("POST /calendar/v3/freeBusy", {.status = 200, .body = R"({"calendars":{}})"});
  EXPECT_THAT(run(account.calendar.free_busy({"primary"}, 0, 1)),
              ErrorIs(PError::transient("freeBusy answer incomplete")));
  // Date-times with a lower-case "t" and "z" are date-times too.
  account.google.fail(
      "POST /calendar/v3/freeBusy",
      {.status = 200,
       .body = R"({"calendars":{"primary":{"busy":[)"
               R"({"start":"2024-03-05t09:00:00z","end":"2024-03-05T10:30:00.5+01:00"}]}}})"});
  // 10:30:00.5 at +01:00 is 09:30:00.5 in UTC, hence the extra 500 ms.
  EXPECT_THAT(run(account.calendar.free_busy({"primary"}, 0, 1)),
              IsOkAndHolds(std::vector<kp::Busy>{
                  {kMarch5 + 9 * 3600'000, kMarch5 + 9 * 3600'000 + 1800'000 + 500}}));
}

TEST(CalendarProvider, PagingEndsAndItsLimits) {
  CalendarAccount account;
  const std::string events = "GET /calendar/v3/calendars/primary/events";
  // A queued fault with status 200 serves as a scripted answer, so paging can be tested without
  // filling the mailbox.
  auto page = [](const char* body) { return testing::Fault{.status = 200, .body = body}; };
  // Only the last page's sync token counts, and an empty one is none.
  account.google.fail(events,
                      page(R"({"items":[{"id":"a"}],"nextPageToken":"p2","nextSyncToken":"x"})"));
  account.google.fail(events, page(R"({"items":[{"id":"b"}],"nextPageToken":"p3"})"));
  account.google.fail(events,
                      page(R"({"items":[{"id":"c"}],"nextPageToken":"","nextSyncToken":""})"));
  auto three = run(account.calendar.events("primary", 0, 1, "tok"));
  ASSERT_THAT(three, IsOk());
  ASSERT_EQ(three->events.size(), 3u);
  EXPECT_EQ(three->events[2].id, "c");
  EXPECT_EQ(three->next_sync_token, std::nullopt);
  const auto sent = account.google.requests_of(events);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_FALSE(sent[0].query.contains("pageToken"));
  EXPECT_EQ(sent[2].query.at("pageToken"), "p3");
  // Every page repeats the sync token, and the window stays out of the later pages as well.
  for (const auto& r : sent) {
    EXPECT_EQ(r.query.at("syncToken"), "tok");
    EXPECT_FALSE(r.query.contains("timeMin"));
    EXPECT_FALSE(r.query.contains("showDeleted"));
  }

  // Forty pages that each point to another one end in an error, so a server that never finishes
  // cannot hold the call for ever. The total of 43 is these 40 and the three pages above.
  account.google.fail(events, page(R"({"items":[{"id":"a"}],"nextPageToken":"more"})"), 40);
  EXPECT_THAT(run(account.calendar.events("primary", 0, 1, std::nullopt)),
              ErrorIs(PError::transient("event pagination did not end")));
  EXPECT_EQ(account.google.count(events), 43);
  // The 40th page comes from the server's own listing, past its end.
  account.google.fail(events, page(R"({"items":[],"nextPageToken":"2500"})"), 39);
  // 39 scripted pages and one closing page make 40, which shows that the limit itself is still
  // allowed.
  EXPECT_THAT(run(account.calendar.events("primary", 0, 1, std::nullopt)), IsOk());

  const std::string list = "GET /calendar/v3/users/me/calendarList";
  // The calendar list has a limit of its own, ten pages. Ten that all point onward fail; nine and
  // a closing one pass, and the nine entries show that the last page was empty.
  account.google.fail(list, page(R"({"items":[{"id":"c"}],"nextPageToken":"more"})"), 10);
  EXPECT_THAT(run(account.calendar.calendars()),
              ErrorIs(PError::transient("calendar list pagination did not end")));
  account.google.fail(list, page(R"({"items":[{"id":"c"}],"nextPageToken":"250"})"), 9);
  auto ten = run(account.calendar.calendars());
  ASSERT_THAT(ten, IsOk());
  EXPECT_EQ(ten->size(), 9u);
  EXPECT_EQ(account.google.requests_of(list).back().query.at("pageToken"), "250");
  EXPECT_EQ(account.google.requests_of(list).back().query.at("maxResults"), "250");
}

TEST(CalendarProvider, UnwritableTimesFailBeforeAnyCall) {
  CalendarAccount account;
  // The largest 64-bit value lies far past the range of times that can be written, and its error
  // is what the calls below must hand on unchanged.
  constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();
  const auto unwritable = calendar::format_rfc3339(kNever);
  ASSERT_FALSE(unwritable.has_value());
  // With no calendars to ask about, the call returns before it writes the times, so even these
  // give an empty result and no error.
  EXPECT_THAT(run(account.calendar.free_busy({}, kNever, kNever)),
              IsOkAndHolds(std::vector<kp::Busy>{}));
  EXPECT_THAT(run(account.calendar.free_busy({"primary"}, 0, kNever)), ErrorIs(unwritable.error()));
  // The times are written before the request is sent, so a bad one costs no call.
  EXPECT_EQ(account.google.count("POST /calendar/v3/freeBusy"), 0);
  const std::string events = "GET /calendar/v3/calendars/primary/events";
  EXPECT_THAT(run(account.calendar.events("primary", 0, kNever, std::nullopt)),
              ErrorIs(unwritable.error()));
  EXPECT_EQ(account.google.count(events), 0);
  // With a sync token the window is not sent, so it need not be writable.
  auto first = run(account.calendar.events("primary", 0, 1, std::nullopt));
  ASSERT_THAT(first, IsOk());
  EXPECT_THAT(run(account.calendar.events("primary", kNever, kNever, first->next_sync_token)),
              IsOk());
}

TEST(CalendarProvider, FreeBusyAnswersTable) {
  struct Case {
    std::string calendars;  // the answer's "calendars" value for the ids "a" and "b"
    // Unset means that the call must succeed with the intervals in busy.
    std::optional<PError> error;
    std::vector<kp::Busy> busy;
  };
  // One second long, 1000 to 2000 ms, the interval behind the two successful rows.
  const std::string b1 = R"({"start":"1970-01-01T00:00:01Z","end":"1970-01-01T00:00:02Z"})";
  const std::string nf = R"({"errors":[{"reason":"notFound"}],"busy":[)" + b1 + "]}";
  // An error of notFound alone is tolerated, but any other reason beside it fails the call, and so
  // does an error that is a bare text instead of an object. An entry that is no object, or a
  // "busy" that is no list, adds no intervals. Interval ends need a time and an offset.
  // Identifiers are matched by case, so "A" does not answer for "a".
  const std::vector<Case> cases = {
      {R"({"a":{"busy":[]},"b":{"errors":[],"busy":[)" + b1 + "]}}", {}, {{1000, 2000}}},
      {(R"({"a":)" + nf + R"(,"b":{"busy":[)" + b1 + "]}}"), {}, {{1000, 2000}}},
      {R"({"a":{"errors":[{"reason":"notFound"},{"reason":"backendError"}]},"b":{}})",
       PError::transient("freeBusy calendar reported an error"),
       {}},
      {R"({"a":{"errors":["notFound"]},"b":{}})",
       PError::transient("freeBusy calendar reported an error"),
       {}},
      {R"({"a":[],"b":{"busy":{}}})", {}, {}},
      {R"({"a":{"busy":[{"start":"1970-01-01","end":"1970-01-02"}]},"b":{}})",
       PError::permanent("freeBusy interval unparsable"),
       {}},
      {R"({"a":{"busy":[{"start":"1970-01-01T00:00:01","end":"1970-01-01T00:00:02Z"}]},"b":{}})",
       PError::permanent("freeBusy interval unparsable"),
       {}},
      {R"({"a":{"busy":[7]},"b":{}})", PError::permanent("freeBusy interval unparsable"), {}},
      {R"({"A":{},"b":{}})", PError::transient("freeBusy answer incomplete"), {}},
      {R"([])", PError::transient("freeBusy answer without calendars"), {}},
  };
  CalendarAccount account;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.calendars);
    // The queued answer is used up by the one call in this turn, so rows do not affect each other.
    account.google.fail("POST /calendar/v3/freeBusy",
                        {.status = 200, .body = R"({"calendars":)" + c.calendars + "}"});
    auto busy = run(account.calendar.free_busy({"a", "b"}, 0, 86'400'000));
    if (c.error) {
      EXPECT_THAT(busy, ErrorIs(*c.error));
    } else {
      EXPECT_THAT(busy, IsOkAndHolds(c.busy));
    }
  }
}

TEST(CalendarProvider, RespondAndPatchReadTheRightEntry) {
  CalendarAccount account;
  account.google.mailbox([](FakeMailbox& m) {
    // The first entry has "self" as text and the other two as a real true, so the second is the
    // user's entry and the third is not used.
    m.events["primary"]["e3"] = {{"id", "e3"},
                                 {"etag", "\"3\""},
                                 {"attendees",
                                  {{{"email", "x@x.org"}, {"self", "true"}},
                                   {{"email", "me@example.com"}, {"self", true}, {"comment", "hi"}},
                                   {{"email", "me2@example.com"}, {"self", true}}}}};
    m.events["primary"]["e4"] = {{"id", "e4"}, {"attendees", {{{"email", ""}, {"self", true}}}}};
    // These braces hold two key-value pairs and thus make one object instead of a list of guests,
    // which is the point of this event.
    m.events["primary"]["e5"] = {{"id", "e5"},
                                 {"attendees", {{"email", "me@example.com"}, {"self", true}}}};
    m.events["primary"]["e6"] = {{"id", "e6"},
                                 {"attendees", {{{"email", "me@example.com"}, {"self", 1}}}}};
  });
  // Guests that are no list, or no entry flagged self with true: not an attendee, no change.
  for (const char* id : {"e5", "e6"}) {
    SCOPED_TRACE(id);
    const std::string path = std::string("PATCH /calendar/v3/calendars/primary/events/") + id;
    EXPECT_THAT(run(account.calendar.respond("primary", id, kp::PartStat::kAccepted)),
                ErrorIs(PError::permanent("not an attendee of this event")));
    EXPECT_EQ(account.google.count(path), 0);
  }
  // An answer whose id is empty or not a text is no new event.
  for (const char* body : {R"({"id":""})", R"({"id":7})", R"([])"}) {
    SCOPED_TRACE(body);
    account.google.fail("POST /calendar/v3/calendars/primary/events",
                        {.status = 200, .body = body});
    kp::NewEvent e{.title = "Lunch", .starts_at = kMarch5, .ends_at = kMarch5 + 3600'000};
    EXPECT_THAT(run(account.calendar.insert("primary", e)),
                ErrorIs(PError::transient("insert answer without an id")));
  }
  EXPECT_THAT(run(account.calendar.respond("primary", "e3", kp::PartStat::kTentative)), IsOk());
  auto reply = json::parse(account.google.requests().back().body);
  // The user's entry goes back with its comment kept and the answer added, and no other entry is
  // sent.
  EXPECT_EQ(reply["attendees"], json::parse(R"([{"email":"me@example.com","self":true,
                                                "comment":"hi","responseStatus":"tentative"}])"));
  // The event has an etag, but an answer is sent without a guard, so a change made elsewhere in
  // the meantime does not block it.
  EXPECT_FALSE(account.google.requests().back().headers.contains("if-match"));
  const int patches = account.google.count("PATCH /calendar/v3/calendars/primary/events/e4");
  // An entry flagged self but without an address cannot be named in the reply, so the call stops
  // before the patch. The unchanged count proves it.
  EXPECT_THAT(run(account.calendar.respond("primary", "e4", kp::PartStat::kDeclined)),
              ErrorIs(PError::permanent("self attendee without an address")));
  EXPECT_EQ(account.google.count("PATCH /calendar/v3/calendars/primary/events/e4"), patches);

  // A patch of the guests reads the event; an empty expected etag still sends no If-Match.
  kp::EventPatch guests;
  guests.attendees = std::vector<cs::EventAttendeeInput>{{"new@x.org", {}, {}}};
  guests.expected_etag = "";
  ASSERT_THAT(
      run(account.calendar.patch_event("primary", "e3", guests, cs::SendUpdates::kExternalOnly)),
      IsOk());
  auto sent = account.google.requests().back();
  EXPECT_EQ(sent.query.at("sendUpdates"), "externalOnly");
  EXPECT_FALSE(sent.headers.contains("if-match"));
  guests.expected_etag.reset();
  // Read just before the patch, because the writes above may already have moved the etag on from
  // "3". With no expected etag given, the patch guards itself with the one from its own read.
  const auto etag = account.google.read_mailbox<std::string>(
      [](const FakeMailbox& m) { return m.events.at("primary").at("e3").value("etag", ""); });
  ASSERT_FALSE(etag.empty());
  ASSERT_THAT(run(account.calendar.patch_event("primary", "e3", guests, cs::SendUpdates::kNone)),
              IsOk());
  EXPECT_EQ(account.google.requests().back().headers.at("if-match"), etag);
  // One read comes from the answer and one from each of the two guest patches.
  EXPECT_EQ(account.google.count("GET /calendar/v3/calendars/primary/events/e3"), 3);
}

}  // namespace
}  // namespace orvel::google
