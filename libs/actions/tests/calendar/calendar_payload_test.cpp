// The checks and translations of calendar jobs that need no database: the payload of a new
// event at its boundaries, the update patch with its reverse and preview, the provider patch
// and the new series of a split, and the provider error tables.
#include <gtest/gtest.h>

#include <limits>

#include <nlohmann/json.hpp>

#include "orvel/actions/calendar_screen.h"
#include "orvel/base/civil.h"
#include "orvel/testing/expected.h"
#include "orvel/testing/stored_json.h"
#include "orvel/testing/strings.h"

namespace orvel::actions::testing {
namespace {

namespace cs = calendar_screen;
namespace csync = contract::types::sync;
namespace kp = kernel::provider;
using contract::error::ErrorCode;
using kernel::PError;
using nlohmann::json;

// All times here are milliseconds since 1970 in UTC, so sums stay plain integers: kMonday + 9 *
// kHour is 1,798,416,000,000 + 32,400,000 = 1,798,448,400,000, the number the JSON texts below
// spell out. Changing a constant means changing those texts too.
constexpr std::int64_t kDay = 86'400'000;
constexpr std::int64_t kHour = 3'600'000;
// It must stay a multiple of kDay (it is 20,815 days): the all-day cases use it directly as a
// midnight, and an all-day time off midnight is refused.
constexpr std::int64_t kMonday = 1'798'416'000'000;  // 2026-12-28T00:00Z, a Monday

// A timed, one-hour draft that passes the checks as it stands. The cases edit a fresh copy, so a
// refusal comes from the edit and not from the base.
csync::CalendarEventDraft draft() {
  csync::CalendarEventDraft d;
  d.calendar_id = contract::ids::CalendarId(1);
  d.title = "Plan";
  d.starts_at = contract::wire::Ts(kMonday + 9 * kHour);
  d.ends_at = contract::wire::Ts(kMonday + 10 * kHour);
  return d;
}

// Folds success and refusal into one text, so a table needs a single answer column. The error code
// is lost on the way and has to be checked separately.
std::string message_of(const Result<json>& r) { return r ? "ok" : r.error().message; }

using orvel::testing::repeated;

// Limits are tested in pairs where they have two sides: the last accepted value (1024 characters,
// 5 reminders, 200 guests, 2048 bytes) beside the first refused one. Moving a limit in the code
// under test should break just one row of its pair.
TEST(CalendarPayload, CreateChecksAtTheirBoundaries) {
  using Edit = std::function<void(csync::CalendarEventDraft&)>;
  // Repeats one reminder n times. With 6 reminders of 99,999 minutes both the count and the
  // minutes are wrong, which shows that the count is looked at before the single entries.
  auto reminders = [](std::size_t n, std::uint32_t minutes) {
    return std::vector<csync::EventReminder>(n, {csync::ReminderMethod::kPopup, minutes});
  };
  // Repeats one address n times. Two hundred equal addresses are accepted, so duplicates are not
  // refused, and 201 invalid ones answer with the count and not with the address.
  auto guests = [](std::size_t n, const std::string& email) {
    return std::vector<csync::EventAttendeeInput>(n, {email, std::nullopt, std::nullopt});
  };
  // The edit turns a valid draft into the case, and the answer is the exact refusal text or "ok".
  // The texts are part of what is tested, so rewording a message fails its rows.
  const struct {
    const char* name;
    Edit edit;
    std::string answer;
  } cases[] = {
      {"ends before it starts",
       [](auto& d) { d.ends_at = contract::wire::Ts(d.starts_at.value() - 1); },
       "the event ends before it starts"},
      {"timed, equal times", [](auto& d) { d.ends_at = d.starts_at; }, "ok"},
      {"all-day, equal midnights",
       [](auto& d) {
         // Equal times are fine for a timed event, but an all-day event has to cover at least one
         // day, so two equal midnights are refused even though both are aligned.
         d.all_day = true;
         d.starts_at = d.ends_at = contract::wire::Ts(kMonday);
       },
       "an all-day event spans whole days"},
      {"all-day before 1970",
       [](auto& d) {
         // The midnight test has to hold for negative times as well: -86,400,000 is a whole number
         // of days, and the event runs from 1969-12-31 to 1970-01-01.
         d.all_day = true;
         d.starts_at = contract::wire::Ts(-kDay);
         d.ends_at = contract::wire::Ts(0);
       },
       "ok"},
      {"all-day not at midnight", [](auto& d) { d.all_day = true; },
       "an all-day event spans whole days"},
      {"title of 1024 three-byte characters", [](auto& d) { d.title = repeated("\u20ac", 1024); },
       "ok"},
      {"title of 1025 characters", [](auto& d) { d.title = repeated("\u20ac", 1025); },
       "the title is too long"},
      {"title of 1024 characters inside Unicode white space",
       [](auto& d) { d.title = "\u3000\u00a0" + repeated("x", 1024) + "\u2028\u0085"; }, "ok"},
      {"guest inside Unicode white space",
       [&](auto& d) { d.attendees = guests(1, "\u3000a@b.c\u00a0"); }, "ok"},
      {"guest with a no-break space inside",
       [&](auto& d) { d.attendees = guests(1, "a\u00a0b@c.d"); }, "a guest needs an email address"},
      {"video link with an ideographic space inside",
       [](auto& d) { d.conference = csync::ConferenceUrl{"https://x\u3000y"}; },
       "a video link starts with https://"},
      {"video link inside Unicode white space",
       [](auto& d) { d.conference = csync::ConferenceUrl{"\u2007https://x.example\u2028"}; }, "ok"},
      {"five reminders of four weeks", [&](auto& d) { d.reminders = reminders(5, 40320); }, "ok"},
      {"six reminders, the count first", [&](auto& d) { d.reminders = reminders(6, 99999); },
       "at most 5 reminders"},
      {"a reminder past four weeks", [&](auto& d) { d.reminders = reminders(1, 40321); },
       "a reminder is at most 4 weeks before"},
      {"200 guests", [&](auto& d) { d.attendees = guests(200, "a@b.c"); }, "ok"},
      {"201 invalid guests", [&](auto& d) { d.attendees = guests(201, "nobody"); },
       "at most 200 guests"},
      {"guest starting with @", [&](auto& d) { d.attendees = guests(1, "@b.c"); },
       "a guest needs an email address"},
      {"guest without a dot after @", [&](auto& d) { d.attendees = guests(1, "a.b@c"); },
       "a guest needs an email address"},
      {"guest with a space inside", [&](auto& d) { d.attendees = guests(1, "a b@c.d"); },
       "a guest needs an email address"},
      {"video link in capitals",
       [](auto& d) { d.conference = csync::ConferenceUrl{"HTTPS://x.example/a"}; },
       "a video link starts with https://"},
      {"video link with a space",
       [](auto& d) { d.conference = csync::ConferenceUrl{"https://x y"}; },
       "a video link starts with https://"},
      {"video link of 2048 bytes",
       [](auto& d) { d.conference = csync::ConferenceUrl{"https://" + std::string(2040, 'a')}; },
       "ok"},
      {"video link of 2049 bytes",
       [](auto& d) { d.conference = csync::ConferenceUrl{"https://" + std::string(2041, 'a')}; },
       "a video link starts with https://"},
      {"repeat count past 1000",
       [](auto& d) {
         // The optional is filled with a default rule first, so that the count is the only field
         // out of its range.
         d.recurrence = csync::Recurrence{};
         d.recurrence->count = 1001;
       },
       "the number of occurrences must be between 1 and 1000"},
  };
  // Each case starts from its own draft; an edit left over from an earlier row would otherwise
  // decide the answer. The name is printed on failure because the answers repeat between rows.
  for (const auto& c : cases) {
    auto d = draft();
    c.edit(d);
    EXPECT_EQ(message_of(cs::create_payload(d, "primary", "UTC")), c.answer) << c.name;
  }
  // The table compares messages only. This one refusal is kept whole, to check that it carries the
  // validation code as well as the text.
  auto refused = cs::create_payload(
      [] {
        auto d = draft();
        d.title = repeated("x", 1025);
        return d;
      }(),
      "primary", "UTC");
  // An assertion that stops the test, since reading the error of a successful result on the next
  // line would not be valid.
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, ErrorCode::kValidationFailed);
}

// Two wrong fields at once: the refusal is the one of the check that runs first. Any white
// space inside an address or a link refuses it, not only the space.
TEST(CalendarPayload, CreateAnswersTheFirstFailingCheck) {
  using Edit = std::function<void(csync::CalendarEventDraft&)>;
  // A list of exactly one guest, so the answer can only come from that address and not from the
  // guest count.
  auto guest = [](const std::string& email) {
    return std::vector<csync::EventAttendeeInput>{{email, std::nullopt, std::nullopt}};
  };
  // The paired rows form a chain: times, title, repeat rule, reminders, video link, guests. Each
  // row breaks two neighbours, so together they fix the whole order. A new check needs a row
  // against the one before it and the one after it.
  const struct {
    const char* name;
    Edit edit;
    std::string answer;
  } cases[] = {
      {"ends before it starts and a long title",
       [](auto& d) {
         d.ends_at = contract::wire::Ts(d.starts_at.value() - 1);
         d.title = repeated("x", 1025);
       },
       "the event ends before it starts"},
      {"all-day off midnight and a long title",
       [](auto& d) {
         // The draft runs from 09:00 to 10:00, so setting the flag alone already puts both ends
         // off midnight.
         d.all_day = true;
         d.title = repeated("x", 1025);
       },
       "an all-day event spans whole days"},
      {"a long title and a bad rule",
       [](auto& d) {
         d.title = repeated("x", 1025);
         d.recurrence = csync::Recurrence{};
         d.recurrence->interval = 0;
       },
       "the title is too long"},
      {"a bad rule and six reminders",
       [](auto& d) {
         // The rule is wrong only by its interval of 0, below the lowest allowed 1.
         d.recurrence = csync::Recurrence{};
         d.recurrence->interval = 0;
         // Six default reminders are enough here: the count is over the limit of 5, whatever the
         // entries hold.
         d.reminders = std::vector<csync::EventReminder>(6);
       },
       "the repeat interval must be between 1 and 999"},
      {"six reminders and a bad link",
       [](auto& d) {
         d.reminders = std::vector<csync::EventReminder>(6);
         // The link has the wrong scheme and is otherwise well formed, so it stands for the link
         // check alone.
         d.conference = csync::ConferenceUrl{"http://x.example"};
       },
       "at most 5 reminders"},
      {"a bad link and a bad guest",
       [&](auto& d) {
         d.conference = csync::ConferenceUrl{"http://x.example"};
         d.attendees = guest("nobody");
       },
       "a video link starts with https://"},
      {"guest with a tab inside", [&](auto& d) { d.attendees = guest("a\tb@c.d"); },
       "a guest needs an email address"},
      {"guest with a form feed inside", [&](auto& d) { d.attendees = guest("a\fb@c.d"); },
       "a guest needs an email address"},
      {"guest with a line separator inside", [&](auto& d) { d.attendees = guest("a\u2028b@c.d"); },
       "a guest needs an email address"},
      {"guest with a next line inside", [&](auto& d) { d.attendees = guest("a\u0085b@c.d"); },
       "a guest needs an email address"},
      {"guest of white space only", [&](auto& d) { d.attendees = guest("\u3000"); },
       "a guest needs an email address"},
      {"guest with a second @", [&](auto& d) { d.attendees = guest("a@b@c.d"); }, "ok"},
      {"video link with a vertical tab inside",
       [](auto& d) { d.conference = csync::ConferenceUrl{"https://a\vb"}; },
       "a video link starts with https://"},
      {"video link of 2048 bytes inside white space",
       [](auto& d) {
         d.conference = csync::ConferenceUrl{" https://" + std::string(2040, 'a') + "\u3000"};
       },
       "ok"},
  };
  // Runs like the boundary table: a fresh draft for every row, then one edit that may break
  // several fields.
  for (const auto& c : cases) {
    auto d = draft();
    c.edit(d);
    EXPECT_EQ(message_of(cs::create_payload(d, "primary", "UTC")), c.answer) << c.name;
  }
}

// Follows one draft through both directions: create_payload writes the JSON that a job carries,
// and new_event_of turns that JSON into what the provider is given. A key renamed on one side only
// would be caught here.
TEST(CalendarPayload, CreateWritesTrimmedValuesAndReadsBackExactly) {
  auto d = draft();
  // A title and a description of blanks end differently: the title is still written, as an empty
  // text, while the description gets no key and reads back as absent.
  d.title = "   ";
  d.location = "  Room 4 ";
  d.description = " \t ";
  // A list that is present but empty is a choice of no reminders. It has to survive as [] and must
  // not be mixed up with a missing list, which is tested further down.
  d.reminders = std::vector<csync::EventReminder>{};
  // The address is trimmed but keeps its capitals, and a name of blanks becomes null, not an empty
  // text.
  d.attendees = std::vector<csync::EventAttendeeInput>{{"  Ann@Example.org ", "  ", true}};
  d.conference = csync::ConferenceUrl{"  https://call.example/x  "};
  // The payload stores the opposite flag: busy = false is written as "transparent": true and read
  // back as free = true.
  d.busy = false;
  d.send_updates = csync::SendUpdates::kExternalOnly;
  // The id changes its type on the way: a number 7 in the payload, the decimal text "7" in the
  // provider's event.
  d.ai_event_id = contract::ids::AiEventId(7);
  auto p = cs::create_payload(d, "primary", "Europe/Berlin");
  ASSERT_THAT(p, ::orvel::testing::IsOk());
  // Compares the whole object, so a key too many fails as well as a missing or wrong one. That is
  // how the absent "description" is checked.
  EXPECT_EQ(*p, json::parse(R"({"calendar":"primary","title":"","startsAt":1798448400000,
    "endsAt":1798452000000,"allDay":false,"screen":true,"sendUpdates":"externalOnly",
    "transparent":true,"timeZone":"Europe/Berlin","location":"Room 4","reminders":[],
    "conference":{"url":"https://call.example/x"},
    "attendees":[{"email":"Ann@Example.org","name":null,"optional":true}],"aiEventId":7})"));
  // Reads the payload just written, not a hand-made one, so the checks below cover the round trip.
  const kp::NewEvent e = cs::new_event_of(*p);
  EXPECT_EQ(e.title, "");
  EXPECT_EQ(e.starts_at, kMonday + 9 * kHour);
  EXPECT_EQ(e.location, "Room 4");
  EXPECT_EQ(e.description, std::nullopt);
  EXPECT_EQ(e.time_zone, "Europe/Berlin");
  // Presence and emptiness are checked one after the other: a missing list and an empty one mean
  // different things, and the next line reads through the optional.
  ASSERT_TRUE(e.reminders.has_value());
  EXPECT_TRUE(e.reminders->empty());
  EXPECT_EQ(std::get<csync::ConferenceUrl>(e.conference).url, "https://call.example/x");
  ASSERT_EQ(e.attendees.size(), 1u);
  EXPECT_EQ(e.attendees[0].email, "Ann@Example.org");
  EXPECT_TRUE(e.free);
  EXPECT_EQ(e.send_updates, csync::SendUpdates::kExternalOnly);
  EXPECT_EQ(e.ai_event, "7");

  // Absent reminders mean the calendar's defaults; an all-day event names no zone.
  auto all_day = draft();
  // The zone is set on purpose, so that its absence from the payload shows that the all-day flag
  // drops it. The clock's zone "UTC" is not put in its place either.
  all_day.all_day = true;
  all_day.time_zone = "Europe/Berlin";
  all_day.starts_at = contract::wire::Ts(kMonday);
  all_day.ends_at = contract::wire::Ts(kMonday + kDay);
  auto q = cs::create_payload(all_day, "primary", "UTC");
  ASSERT_THAT(q, ::orvel::testing::IsOk());
  EXPECT_FALSE(q->contains("timeZone"));
  EXPECT_FALSE(q->contains("reminders"));
  // The missing key stays missing on reading back. Turning it into an empty list would switch off
  // the default reminders.
  EXPECT_FALSE(cs::new_event_of(*q).reminders.has_value());
  // A timed event without a zone takes the clock's, and none when the clock has no name.
  EXPECT_EQ((*cs::create_payload(draft(), "primary", "UTC"))["timeZone"], "UTC");
  // The zone argument is optional. Without it and without a zone in the draft the key is left out,
  // not written as null.
  EXPECT_FALSE(cs::create_payload(draft(), "primary", std::nullopt)->contains("timeZone"));
}

// The readers accept any JSON and never refuse: a value of the wrong type gives the default of its
// field. So a strange payload still yields an event, and the checks have to happen when the
// payload is written.
TEST(CalendarPayload, LenientReadersFallBackToDefaults) {
  // The spelling has to match exactly. The writer uses "externalOnly", so this near miss counts as
  // unknown and notifies nobody.
  EXPECT_EQ(cs::send_of(json{{"sendUpdates", "external_only"}}), csync::SendUpdates::kNone);
  EXPECT_EQ(cs::send_of(json{{"sendUpdates", "all"}}), csync::SendUpdates::kAll);
  EXPECT_EQ(cs::send_of(json::array()), csync::SendUpdates::kNone);
  // One text with a wrong value in almost every field: a fraction and a number above the signed
  // 64-bit range as times, a text as a flag, a negative minute count, a number as a link, and
  // lists that mix good and bad entries.
  const auto e = cs::new_event_of(json::parse(
      R"({"startsAt":1.5,"endsAt":18446744073709551615,"allDay":"yes","attendees":[3,{"email":"a@b.c"}],
          "reminders":[{"minutes":-4,"email":true},"x"],"conference":{"url":7},"recurrence":["RRULE:FREQ=DAILY",2]})"));
  EXPECT_EQ(e.starts_at, 0);
  EXPECT_EQ(e.ends_at, 0);
  EXPECT_FALSE(e.all_day);
  // The entry 3 is no object and is dropped, so one of the two guests is left.
  ASSERT_EQ(e.attendees.size(), 1u);
  ASSERT_TRUE(e.reminders.has_value());
  // Reminders treat a bad entry differently from guests: the text "x" is kept as a reminder with
  // default values, so the list keeps its length of 2.
  ASSERT_EQ(e.reminders->size(), 2u);
  // The negative count falls back to 0 alone; the email flag of the same entry is still read.
  EXPECT_EQ((*e.reminders)[0].minutes, 0u);
  EXPECT_EQ((*e.reminders)[0].method, csync::ReminderMethod::kEmail);
  EXPECT_TRUE(std::holds_alternative<csync::ConferenceNone>(e.conference));
  EXPECT_EQ(e.recurrence, std::vector<std::string>{"RRULE:FREQ=DAILY"});
  EXPECT_EQ(cs::new_event_of(json("not an object")).title, "");
  // The AI event is any JSON integer as decimal text; other types give none.
  const struct {
    // The value is kept as raw JSON text, because 7, 7.0 and "7" must reach the parser as three
    // different types. The row with 18446744073709551615 is the highest unsigned 64-bit number and
    // must not turn negative.
    const char* value;
    std::optional<std::string> want;
  } ai_events[] = {
      {"7", "7"},
      {"-3", "-3"},
      {"18446744073709551615", "18446744073709551615"},
      {"7.0", std::nullopt},
      {"\"7\"", std::nullopt},
  };
  for (const auto& c : ai_events) {
    const auto ai = cs::new_event_of(json::parse(std::string(R"({"aiEventId":)") + c.value + "}"));
    EXPECT_EQ(ai.ai_event, c.want) << c.value;
  }
}

TEST(CalendarPayload, ReminderMinutesAndZonesAtTheirEdges) {
  // Holds the minutes as JSON text, so that numbers beyond 32 and 64 bits and fractions can be
  // written without a C++ type changing them first.
  struct Case {
    const char* minutes;
    std::uint32_t want;
  };
  // 4,294,967,295 is the highest value of 32 bits and is read as it is. One more, a value past
  // signed 64 bits and a fraction all give 0; 30.5 is not cut to 30.
  for (const auto& c : {Case{"4294967295", 4294967295u}, Case{"4294967296", 0},
                        Case{"9223372036854775808", 0}, Case{"30.5", 0}}) {
    const auto e = cs::new_event_of(
        json::parse(std::string(R"({"reminders":[{"minutes":)") + c.minutes + "}]}"));
    // The reminder itself stays even when its minutes cannot be read, so the list has to be
    // present in all four cases.
    ASSERT_TRUE(e.reminders.has_value()) << c.minutes;
    EXPECT_EQ((*e.reminders)[0].minutes, c.want) << c.minutes;
  }
  // A draft's empty zone is the chosen text: nothing is written, not the clock's zone.
  auto d = draft();
  d.time_zone = "";
  EXPECT_FALSE(cs::create_payload(d, "primary", "UTC")->contains("timeZone"));
}

// ---- the update patch ----

cs::EventRow stored(std::optional<std::int64_t> end = kMonday + 10 * kHour) {
  // The stored event that the patch tests change: the same hour as the draft, with guests, a call
  // and reminders in place so that the reverse patch has old values to bring back. Passing nullopt
  // gives an event without an end.
  cs::EventRow r;
  r.id = 5;
  r.account = 1;
  r.calendar = "primary";
  r.remote_id = "ev5";
  r.title = "Plan";
  r.starts_at = kMonday + 9 * kHour;
  r.ends_at = end;
  r.start_tz = "Europe/Berlin";
  // The first guest is the user's own entry, marked by "self". Stored JSON is shared and constant,
  // so a test that needs other guests replaces the pointer and does not edit the value.
  r.attendees = std::make_shared<const json>(json::parse(
      R"([{"email":"me@example.com","self":true},{"email":"bo@example.org","name":"Bo","optional":true}])"));
  r.conference = std::make_shared<const json>(json{{"url", "https://zoom.us/j/123"}});
  // Reminders are stored as JSON text with bare minute counts. The patches use objects, so 10
  // comes back as {"email":false,"minutes":10}.
  r.reminders = "[10,30]";
  return r;
}

// update_patch gives three documents from one change: forward for the provider, reverse to undo it
// from the stored row, and preview with the new values for display.
TEST(CalendarPatch, ForwardReverseAndPreview) {
  csync::CalendarEventPatch p;
  // Only the start is patched. The end has to follow by the same day so that the event keeps its
  // hour, which the next checks see as an equal shift of 86,400,000 at both ends.
  p.starts_at = contract::wire::Ts(kMonday + kDay + 9 * kHour);
  // Clearing is not the same as setting an empty list: it is written as null, where an empty list
  // is written as [].
  p.reminders = contract::wire::Patch<std::vector<csync::EventReminder>>::clear();
  auto made = cs::update_patch(stored(), p, csync::RecurrenceScope::kThis);
  ASSERT_THAT(made, ::orvel::testing::IsOk());
  // Besides the absolute times, the patch carries the distance of each end. event_patch_of adds
  // these to the times an event has at that moment.
  EXPECT_EQ((*made->forward)["shift"], json({{"start", kDay}, {"end", kDay}}));
  EXPECT_EQ((*made->forward)["times"]["endsAt"], kMonday + kDay + 10 * kHour);
  EXPECT_EQ((*made->forward)["times"]["timeZone"], "Europe/Berlin");
  // The undo is the same distance with the sign turned, so forward and reverse together come to
  // zero.
  EXPECT_EQ((*made->reverse)["shift"], json({{"start", -kDay}, {"end", -kDay}}));
  EXPECT_TRUE((*made->forward)["reminders"].is_null());
  EXPECT_EQ((*made->reverse)["reminders"],
            json::parse(R"([{"email":false,"minutes":10},{"email":false,"minutes":30}])"));
  EXPECT_EQ((*made->preview)["startsAt"], kMonday + kDay + 9 * kHour);
  // A change of a whole series previews no times: each occurrence keeps its own.
  auto series = stored();
  // Being in a series is what the id marks. The patch p is the one used above, so the missing
  // times come from the wider scope on a series and not from another change.
  series.series = "s1";
  auto all = cs::update_patch(series, p, csync::RecurrenceScope::kAll);
  ASSERT_THAT(all, ::orvel::testing::IsOk());
  EXPECT_FALSE(all->preview->contains("startsAt"));
}

// Each row applies one edit to the stored event and expects either a refusal or the complete
// forward patch, which also proves that untouched fields put no key into it.
TEST(CalendarPatch, FieldRulesAndRefusals) {
  using Edit = std::function<void(csync::CalendarEventPatch&)>;
  const struct {
    const char* name;
    // Variable because some rules depend on the stored end: one row has none, and one has an end
    // at the limit of 64 bits.
    std::optional<std::int64_t> stored_end;
    Edit edit;
    std::string answer;  // the refusal, or the forward patch as JSON text
  } cases[] = {
      {"nothing", kMonday + 10 * kHour, [](auto&) {}, "nothing to change"},
      {"all-day from a timed event without an end", std::nullopt, [](auto& p) { p.all_day = true; },
       "an all-day event spans whole days"},
      {"only the zone", kMonday + 10 * kHour,
       [](auto& p) { p.time_zone = contract::wire::Patch<std::string>::set("UTC"); },
       R"({"shift":{"end":0,"start":0},"times":{"allDay":false,"endsAt":1798452000000,"startsAt":1798448400000,"timeZone":"UTC"}})"},
      {"location of spaces", kMonday + 10 * kHour,
       [](auto& p) { p.location = contract::wire::Patch<std::string>::set("   "); },
       R"({"location":null})"},
      {"empty guest list", kMonday + 10 * kHour,
       [](auto& p) { p.attendees = std::vector<csync::EventAttendeeInput>{}; },
       R"({"attendees":[]})"},
      {"ends before it starts", kMonday + 10 * kHour,
       [](auto& p) { p.ends_at = contract::wire::Ts(kMonday); }, "the event ends before it starts"},
      {"six reminders", kMonday + 10 * kHour,
       [](auto& p) {
         // The reminder rules are those of a new event, with the same texts, since a patch could
         // otherwise bring in what a new event refuses.
         p.reminders = contract::wire::Patch<std::vector<csync::EventReminder>>::set(
             std::vector<csync::EventReminder>(6));
       },
       "at most 5 reminders"},
      {"an empty reminder list", kMonday + 10 * kHour,
       [](auto& p) {
         // An empty list switches reminders off and is written as []. Clearing the field would
         // give null instead.
         p.reminders = contract::wire::Patch<std::vector<csync::EventReminder>>::set({});
       },
       R"({"reminders":[]})"},
      {"a reminder four weeks before", kMonday + 10 * kHour,
       [](auto& p) {
         // 4 weeks are 4 * 7 * 24 * 60 = 40,320 minutes, the last accepted value; the next row has
         // one more.
         p.reminders = contract::wire::Patch<std::vector<csync::EventReminder>>::set(
             {csync::EventReminder{csync::ReminderMethod::kEmail, 40320}});
       },
       R"({"reminders":[{"email":true,"minutes":40320}]})"},
      {"a reminder a minute more", kMonday + 10 * kHour,
       [](auto& p) {
         p.reminders = contract::wire::Patch<std::vector<csync::EventReminder>>::set(
             {csync::EventReminder{csync::ReminderMethod::kPopup, 40321}});
       },
       "a reminder is at most 4 weeks before"},
      {"the repetition ends", kMonday + 10 * kHour,
       [](auto& p) { p.recurrence = contract::wire::Patch<csync::Recurrence>::clear(); },
       R"({"recurrence":[]})"},
      {"an all-day timing drops the zone it is given", kMonday + 10 * kHour,
       [](auto& p) {
         // The two ends move by different amounts: the start goes back from 09:00 to 00:00,
         // -32,400,000, and the end goes on from 10:00 to the next midnight, 14 hours or
         // 50,400,000. The zone is written as null although the patch sets one.
         p.all_day = true;
         p.starts_at = contract::wire::Ts(kMonday);
         p.ends_at = contract::wire::Ts(kMonday + kDay);
         p.time_zone = contract::wire::Patch<std::string>::set("UTC");
       },
       R"({"shift":{"end":50400000,"start":-32400000},"times":{"allDay":true,"endsAt":1798502400000,"startsAt":1798416000000,"timeZone":null}})"},
      {"a cleared zone", kMonday + 10 * kHour,
       [](auto& p) { p.time_zone = contract::wire::Patch<std::string>::clear(); },
       R"({"shift":{"end":0,"start":0},"times":{"allDay":false,"endsAt":1798452000000,"startsAt":1798448400000,"timeZone":null}})"},
      {"a plain http call", kMonday + 10 * kHour,
       [](auto& p) {
         // Apart from the scheme the link is a normal one, so the refusal is about "http" alone.
         p.conference = contract::wire::Patch<csync::ConferenceInput>::set(
             csync::ConferenceUrl{"http://zoom.us/j/1"});
       },
       "a video link starts with https://"},
      {"201 guests", kMonday + 10 * kHour,
       [](auto& p) {
         // The 201 addresses are valid; only their number is over the limit.
         p.attendees = std::vector<csync::EventAttendeeInput>(201, {.email = "a@b.org"});
       },
       "at most 200 guests"},
      {"a guest without an address", kMonday + 10 * kHour,
       [](auto& p) { p.attendees = std::vector<csync::EventAttendeeInput>{{.email = " "}}; },
       "a guest needs an email address"},
      // Times past the span a date can hold are refused before any difference of them wraps.
      {"a start at the end of 64 bits", kMonday + 10 * kHour,
       [](auto& p) { p.starts_at = contract::wire::Ts(std::numeric_limits<std::int64_t>::max()); },
       "the event time is out of range"},
      {"an end at the start of 64 bits", kMonday + 10 * kHour,
       [](auto& p) { p.ends_at = contract::wire::Ts(std::numeric_limits<std::int64_t>::min()); },
       "the event time is out of range"},
      {"a start at the calendar's last moment pushes the end past it", kMonday + 10 * kHour,
       [](auto& p) { p.starts_at = contract::wire::Ts(base::kLatestCalendarMs); },
       "the event time is out of range"},
      {"a stored end past the calendar's span", std::numeric_limits<std::int64_t>::max(),
       [](auto& p) { p.starts_at = contract::wire::Ts(kMonday + kDay + 9 * kHour); },
       "the event time is out of range"},
  };
  // The comparison uses the dumped text. The JSON type keeps its object keys sorted, so the text
  // does not depend on the order in which the keys were written, and "end" stands before "start"
  // in the expected values.
  for (const auto& c : cases) {
    csync::CalendarEventPatch p;
    c.edit(p);
    auto made = cs::update_patch(stored(c.stored_end), p, csync::RecurrenceScope::kThis);
    EXPECT_EQ(made ? made->forward->dump() : made.error().message, c.answer) << c.name;
  }
}

// A stored all-day event without an end lasts one day: a moved start takes the day along, and
// turning it timed keeps the stored zone. The reverse holds the computed old end.
TEST(CalendarPatch, AStoredAllDayEventWithoutAnEndLastsADay) {
  // Built from the timed event: the end is missing, the start is moved to midnight and the zone is
  // taken off, since an all-day event has none.
  auto row = stored(std::nullopt);
  row.starts_at = kMonday;
  row.all_day = true;
  row.start_tz.reset();
  const struct {
    const char* name;
    std::function<void(csync::CalendarEventPatch&)> edit;
    // The expected values are JSON objects and not texts, so the sums in kDay can be written out
    // and a failure shows which key differs.
    json times, shift;
  } cases[] = {
      {"the start moves a day",
       [](auto& p) { p.starts_at = contract::wire::Ts(kMonday + kDay); },
       {{"startsAt", kMonday + kDay},
        {"endsAt", kMonday + 2 * kDay},
        {"allDay", true},
        {"timeZone", nullptr}},
       {{"start", kDay}, {"end", kDay}}},
      {"turned timed with a zone",
       [](auto& p) {
         // No time is patched. The computed end of one day is kept as a real end, so the timed
         // event runs 24 hours from midnight and both shifts are 0.
         p.all_day = false;
         p.time_zone = contract::wire::Patch<std::string>::set("Europe/Berlin");
       },
       {{"startsAt", kMonday},
        {"endsAt", kMonday + kDay},
        {"allDay", false},
        {"timeZone", "Europe/Berlin"}},
       {{"start", 0}, {"end", 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    csync::CalendarEventPatch p;
    c.edit(p);
    auto made = cs::update_patch(row, p, csync::RecurrenceScope::kThis);
    ASSERT_THAT(made, ::orvel::testing::IsOk());
    EXPECT_EQ((*made->forward)["times"], c.times);
    EXPECT_EQ((*made->forward)["shift"], c.shift);
    // The same for both rows, since the reverse depends on the stored row and not on the edit. It
    // names an end that the row itself does not have.
    EXPECT_EQ((*made->reverse)["times"], json({{"startsAt", kMonday},
                                               {"endsAt", kMonday + kDay},
                                               {"allDay", true},
                                               {"timeZone", nullptr}}));
    // The preview must show the computed end too, not the missing one of the row.
    EXPECT_EQ((*made->preview)["endsAt"], c.times["endsAt"]);
  }
}

// Two wrong fields at once: the one checked first answers.
TEST(CalendarPatch, TheFirstRefusalInFieldOrderAnswers) {
  using Edit = std::function<void(csync::CalendarEventPatch&)>;
  // One character over the limit of 1024. These edits each touch another field, so any two can be
  // combined without one hiding the other.
  const Edit long_title = [](auto& p) { p.title = std::string(1025, 'a'); };
  // Midnight lies before the stored start of 09:00, so the event ends before it starts although
  // the patch itself holds only an end.
  const Edit backwards = [](auto& p) { p.ends_at = contract::wire::Ts(kMonday); };
  const Edit bad_rule = [](auto& p) {
    csync::Recurrence rule;
    rule.interval = 0;
    p.recurrence = contract::wire::Patch<csync::Recurrence>::set(rule);
  };
  const Edit six_reminders = [](auto& p) {
    p.reminders = contract::wire::Patch<std::vector<csync::EventReminder>>::set(
        std::vector<csync::EventReminder>(6));
  };
  const Edit plain_call = [](auto& p) {
    p.conference =
        contract::wire::Patch<csync::ConferenceInput>::set(csync::ConferenceUrl{"http://x.org/j"});
  };
  const Edit many_guests = [](auto& p) {
    p.attendees = std::vector<csync::EventAttendeeInput>(201, {.email = "a@b.org"});
  };
  // The first column is the edit whose refusal is expected. Read downwards, the rows fix the order
  // title, times, repeat rule, reminders, call, guests; for a new event the times come before the
  // title.
  const struct {
    Edit first, second;
    const char* answer;
  } cases[] = {
      {long_title, backwards, "the title is too long"},
      {backwards, bad_rule, "the event ends before it starts"},
      {bad_rule, six_reminders, "the repeat interval must be between 1 and 999"},
      {six_reminders, plain_call, "at most 5 reminders"},
      {plain_call, many_guests, "a video link starts with https://"},
  };
  for (const auto& c : cases) {
    csync::CalendarEventPatch p;
    // The second edit is applied before the first on purpose: the answer has to follow the order
    // of the checks and not the order in which the fields were set.
    c.second(p);
    c.first(p);
    auto made = cs::update_patch(stored(), p, csync::RecurrenceScope::kThis);
    EXPECT_EQ(made ? "ok" : made.error().message, c.answer);
  }
}

// When the call changes, the old link is taken out of the event's texts together with the
// separators and the label mark around it. "Join: " plus the link becomes "Join", and a line that
// held only the link disappears.
TEST(CalendarPatch, ChangingTheCallScrubsTheOldLink) {
  // Must equal the link in stored(): with a stored call, only that link is searched for, and
  // another service's link stays.
  const std::string old = "https://zoom.us/j/123";
  const struct {
    const char* name;
    std::string description;
    csync::ConferenceInput to;
    json expected;  // the forward "description"; null text when unchanged
  } cases[] = {
      {"a line of the link alone, with separators", "Agenda\n - " + old + " |\nBring notes",
       csync::ConferenceMeet{}, "Agenda\nBring notes"},
      {"a word, a colon and the link", "Join: " + old, csync::ConferenceMeet{}, "Join"},
      {"an en dash and white space beyond ASCII around the link",
       "Call\u00a0\u2013\u3000" + old + "\u2007|\nNotes", csync::ConferenceMeet{}, "Call\nNotes"},
      {"another service's link stays while the call changes",
       "Join: " + old + "\nAlso https://teams.microsoft.com/l/meetup-join/abc",
       csync::ConferenceMeet{}, "Join\nAlso https://teams.microsoft.com/l/meetup-join/abc"},
      {"the new link equal to one in the text", "See https://meet.google.com/aaa-bbbb-ccc",
       csync::ConferenceUrl{"https://meet.google.com/aaa-bbbb-ccc"}, nullptr},
      // A hostile line: a long run of spaces after a long text, beside the old link.
      {"a long run of spaces shrinks to one",
       old + " " + repeated("a ", 200'000) + std::string(400'000, ' ') + "end",
       csync::ConferenceMeet{}, repeated("a ", 200'000) + "end"},
  };
  for (const auto& c : cases) {
    auto row = stored();
    row.description = c.description;
    csync::CalendarEventPatch p;
    p.conference = contract::wire::Patch<csync::ConferenceInput>::set(c.to);
    auto made = cs::update_patch(row, p, csync::RecurrenceScope::kThis);
    ASSERT_THAT(made, ::orvel::testing::IsOk()) << c.name;
    // An unchanged text must leave no key in the forward patch; writing the same text again would
    // be sent as a change.
    if (c.expected.is_null()) {
      EXPECT_FALSE(made->forward->contains("description")) << c.name;
    } else {
      EXPECT_EQ((*made->forward)["description"], c.expected) << c.name;
      // The reverse holds the full old text, link and separators included, because the scrubbed
      // text does not show where they stood.
      EXPECT_EQ((*made->reverse)["description"], c.description) << c.name;
    }
  }
  // The stored link in 20 lines goes in one pass; 20 foreign links when the call is removed
  // lose at most 16.
  auto row = stored();
  // Twenty lines with the same link and a last word. All of them go, so the limit on foreign links
  // does not apply to the stored one.
  row.description = repeated(old + "\n", 20) + "end";
  csync::CalendarEventPatch clear;
  clear.conference = contract::wire::Patch<csync::ConferenceInput>::clear();
  EXPECT_EQ((*cs::update_patch(row, clear, csync::RecurrenceScope::kThis)->forward)["description"],
            "end");
  // JSON null means that no call is stored, so there is no link to look for by name and links of
  // known services are removed instead.
  row.conference = std::make_shared<const json>(nullptr);
  row.description = std::string();
  for (int i = 0; i < 20; ++i) {
    *row.description += (i ? "\n" : "") + ("https://zoom.us/j/" + std::to_string(1000 + i));
  }
  // Copied into a text because the lines are counted next.
  const std::string left =
      (*cs::update_patch(row, clear, csync::RecurrenceScope::kThis)->forward)["description"];
  // 20 links less the 16 that may go leave 4 lines, which are separated by 3 line breaks.
  EXPECT_EQ(std::count(left.begin(), left.end(), '\n'), 3);
  // A stored call whose link is empty text names no link: the texts stay as they are.
  row.conference = std::make_shared<const json>(json{{"url", ""}});
  row.description = "Agenda\nBring notes";
  auto emptied = cs::update_patch(row, clear, csync::RecurrenceScope::kThis);
  ASSERT_THAT(emptied, ::orvel::testing::IsOk());
  EXPECT_FALSE(emptied->forward->contains("description"));
  // The call is still removed; only the texts are left alone.
  EXPECT_EQ((*emptied->forward)["conference"], nullptr);
}

// ---- provider patches and splits ----

kp::RemoteEvent master(std::vector<std::string> rule) {
  // The series that the split tests start from: 15 minutes (900,000 ms) from 09:00 on Monday. The
  // rule lines are given by each test, as they are what the split rewrites.
  kp::RemoteEvent m;
  m.id = "s1";
  m.title = "Standup";
  m.starts_at = kMonday + 9 * kHour;
  m.ends_at = kMonday + 9 * kHour + 900'000;
  m.recurrence = std::move(rule);
  m.video_link = "https://meet.google.com/abc-defg-hij";
  // One entry of each kind that matters to a split: the user's own, a plain guest and a room. A
  // split leaves out the first, so 2 of the 3 are carried over.
  m.attendees = {{.email = "me@example.com", .organizer = true, .self = true},
                 {.email = "bo@example.org"},
                 {.email = "room@resource.calendar.google.com", .resource = true}};
  return m;
}

// Given the current event, event_patch_of adds the shift to the times found there, so a move also
// works on an event that has been moved since the patch was made.
TEST(CalendarSeries, ShiftMovesTheCurrentTimes) {
  kp::RemoteEvent current;
  current.starts_at = kMonday + 9 * kHour;
  current.ends_at = kMonday + 10 * kHour;
  // Zeros stand in for the absolute times: if the code used them in place of the shift, the
  // results would land in 1970 and not on Monday.
  const json times = {{"startsAt", 0}, {"endsAt", 0}, {"allDay", false}, {"timeZone", "UTC"}};
  auto moved = cs::event_patch_of({{"times", times}, {"shift", {{"start", kHour}, {"end", kHour}}}},
                                  &current);
  ASSERT_TRUE(moved.times.has_value());
  EXPECT_EQ(moved.times->starts_at, kMonday + 10 * kHour);
  EXPECT_EQ(moved.times->ends_at, kMonday + 11 * kHour);
  // The start moves to 10:00 and the end back to 08:00, which would turn the event around. The end
  // is held at the start instead, leaving a length of zero.
  auto squeezed = cs::event_patch_of(
      {{"times", times}, {"shift", {{"start", kHour}, {"end", -2 * kHour}}}}, &current);
  EXPECT_EQ(squeezed.times->ends_at, kMonday + 10 * kHour);
  // A shift read from a payload past 64 bits stops at the end instead of wrapping back into
  // the calendar's span; the provider refuses a time out there.
  for (const std::int64_t far :
       {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min()}) {
    // The sign is chosen so that the sum really overflows: a time after 1970 plus the highest
    // value, and a time before it plus the lowest. With the other signs the sum would fit and
    // prove nothing.
    kp::RemoteEvent at = current;  // after 1970 for a push forward, before it for one back
    at.starts_at = far > 0 ? current.starts_at : -current.starts_at;
    at.ends_at = at.starts_at + kHour;
    auto flung =
        cs::event_patch_of({{"times", times}, {"shift", {{"start", far}, {"end", far}}}}, &at);
    EXPECT_EQ(flung.times->starts_at, far);
    EXPECT_EQ(flung.times->ends_at, far);
  }
  // Without a current event there are no times to move, so only the other fields are set, and no
  // etag is expected of the event.
  auto cleared = cs::event_patch_of({{"location", ""}, {"conference", nullptr}}, nullptr);
  EXPECT_EQ(cleared.location.op, kp::Change<std::string>::Op::kClear);
  EXPECT_EQ(cleared.conference.op, kp::ConferenceChange::Op::kRemove);
  EXPECT_FALSE(cleared.expected_etag.has_value());
}

// Each field of the provider patch from the forward patch: an absent key keeps the field, a
// value of the wrong type takes the field's fallback.
TEST(CalendarSeries, ProviderPatchFieldsByTheirType) {
  // Writes a whole provider patch as one line, so each row checks every field shown, including
  // those that must stay untouched.
  auto shown = [](const kp::EventPatch& p) {
    // Works for any field that knows keep, clear and set; the caller passes how to write the
    // value, which is used for set only.
    auto change = [](const auto& c, auto value_text) -> std::string {
      using Op = std::remove_cvref_t<decltype(c.op)>;
      if (c.op == Op::kKeep) return "keep";
      if (c.op == Op::kClear) return "clear";
      return "set " + value_text(c.value);
    };
    std::string out;
    // "-" marks an absent value, so an empty title, shown as nothing, can be told from a title
    // that is not patched.
    out += "title=" + p.title.value_or("-");
    out += " times=";
    if (p.times) {
      out += std::to_string(p.times->starts_at) + ".." + std::to_string(p.times->ends_at) +
             (p.times->all_day ? " day" : " timed") + " " + p.times->time_zone.value_or("-");
    } else {
      out += "-";
    }
    out += " location=" + change(p.location, [](const std::string& s) { return s; });
    out += " recurrence=";
    if (p.recurrence) {
      out += json(*p.recurrence).dump();
    } else {
      out += "-";
    }
    out +=
        " reminders=" + change(p.reminders, [](const auto& v) { return std::to_string(v.size()); });
    // Indexed by the number of the operation, so the order here has to match the order of the
    // enumerators. A new operation needs a word at its place, or the lookup gives the wrong one or
    // reads past the end.
    static const char* kConference[] = {"keep", "meet", "link", "remove"};
    out += " conference=" + std::string(kConference[static_cast<int>(p.conference.op)]) +
           p.conference.link;
    out += " guests=" + (p.attendees ? std::to_string(p.attendees->size()) : std::string("-"));
    out += " free=" + (p.free ? std::string(*p.free ? "yes" : "no") : std::string("-"));
    return out;
  };
  // The answer for a patch that changes nothing, shared by a value that is no object and by an
  // empty object.
  const std::string kept =
      "title=- times=- location=keep recurrence=- reminders=keep conference=keep guests=- free=-";
  // The fallbacks differ by field. A number as title or transparent flag keeps the field, a number
  // as location clears it, and a text as reminders sets an empty list where null clears them to
  // the defaults.
  const struct {
    const char* name;
    json patch;
    std::string want;
  } cases[] = {
      {"not an object", json::array({1}), kept},
      {"empty", json::object(), kept},
      {"wrong types",
       {{"title", 5},
        {"times",
         {{"startsAt", "9"},
          {"endsAt", 18446744073709551615u},
          {"allDay", "true"},
          {"timeZone", 1}}},
        {"location", 7},
        {"recurrence", "RRULE:FREQ=DAILY"},
        {"reminders", "none"},
        {"conference", {{"url", 5}}},
        {"attendees", "bo@example.org"},
        {"transparent", 1}},
       "title=- times=0..0 timed - location=clear recurrence=[] reminders=set 0 "
       "conference=remove guests=0 free=-"},
      {"nulls",
       {{"title", nullptr},
        {"location", nullptr},
        {"recurrence", nullptr},
        {"reminders", nullptr},
        {"conference", nullptr},
        {"attendees", nullptr},
        {"transparent", nullptr}},
       "title=- times=- location=clear recurrence=[] reminders=clear conference=remove "
       "guests=0 free=-"},
      {"good values",
       {{"title", ""},
        {"times", {{"startsAt", 5}, {"endsAt", 9}, {"allDay", true}, {"timeZone", "UTC"}}},
        {"location", "Room"},
        {"recurrence", json::array({"RRULE:FREQ=DAILY", 3})},
        {"reminders", json::array({json{{"minutes", 10}}, 4})},
        {"conference", "meet"},
        {"attendees", json::array({json{{"email", "bo@example.org"}}, 5})},
        {"transparent", true}},
       "title= times=5..9 day UTC location=set Room recurrence=[\"RRULE:FREQ=DAILY\"] "
       "reminders=set 2 conference=meet guests=1 free=yes"},
      {"a link",
       {{"conference", {{"url", "https://x.example/a"}}}},
       "title=- times=- location=keep recurrence=- reminders=keep "
       "conference=linkhttps://x.example/a guests=- free=-"},
      {"a shift without the current event reads the times",
       {{"times", {{"startsAt", 5}, {"endsAt", 9}}}, {"shift", {{"start", 100}, {"end", 100}}}},
       "title=- times=5..9 timed - location=keep recurrence=- reminders=keep conference=keep "
       "guests=- free=-"},
  };
  for (const auto& c : cases) {
    // There is no current event, so a shift has nothing to be added to and the absolute times are
    // used: 5..9 stays 5..9 despite a shift of 100.
    EXPECT_EQ(shown(cs::event_patch_of(c.patch, nullptr)), c.want) << c.name;
  }
}

// Splitting at an occurrence starts a new series there, which may only run for what is left of the
// old count. The fourth of 10 weekly events has 3 before it, so the new rule says COUNT=7.
TEST(CalendarSeries, SplitCarriesTheRestOfTheRule) {
  const std::int64_t week = 7 * kDay;
  const struct {
    const char* name;
    std::vector<std::string> rule;
    // The distance of the split from the first occurrence, not a time of its own. For the yearly
    // rule it is 200 * 365 + 48 leap days = 73,048 days, so 200 of 300 occurrences are past and
    // 100 remain.
    std::int64_t instance;
    json patch;
    // All recurrence lines in order, EXDATE included, so a line that should have been dropped or
    // kept shows up.
    std::vector<std::string> expected;
  } cases[] = {
      {"COUNT=10 at the fourth",
       {"RRULE:FREQ=WEEKLY;COUNT=10"},
       3 * week,
       json::object(),
       {"RRULE:FREQ=WEEKLY;COUNT=7"}},
      // Past the expansion's 1,000 moments the count must not stop growing.
      {"COUNT=1200 at the 1101st",
       {"RRULE:FREQ=DAILY;COUNT=1200"},
       1100 * kDay,
       json::object(),
       {"RRULE:FREQ=DAILY;COUNT=100"}},
      // Past the expansion's 50,000 periods per call (137 years of days) as well.
      {"COUNT=60000 at the 55001st",
       {"RRULE:FREQ=DAILY;COUNT=60000"},
       55000 * kDay,
       json::object(),
       {"RRULE:FREQ=DAILY;COUNT=5000"}},
      // And a rare rule whose occurrences lie further apart than that bound walks.
      {"a yearly day of a daily rule, 200 years on",
       {"RRULE:FREQ=DAILY;BYMONTH=12;BYMONTHDAY=28;COUNT=300"},
       73048 * kDay,
       json::object(),
       {"RRULE:FREQ=DAILY;BYMONTH=12;BYMONTHDAY=28;COUNT=100"}},
      {"an occurrence past the year 9999 has the whole count behind it",
       {"RRULE:FREQ=DAILY;COUNT=10"},
       std::numeric_limits<std::int64_t>::max() - kMonday - 9 * kHour,
       json::object(),
       {"RRULE:FREQ=DAILY"}},
      {"COUNT beside UNTIL cannot be counted: dropped",
       {"RRULE:FREQ=DAILY;COUNT=10;UNTIL=20991231T000000Z"},
       3 * kDay,
       json::object(),
       {"RRULE:FREQ=DAILY;UNTIL=20991231T000000Z"}},
      {"prefix and COUNT in any case, a leading plus",
       {"rrule:FREQ=WEEKLY;count=+10"},
       3 * week,
       json::object(),
       {"RRULE:FREQ=WEEKLY;COUNT=7"}},
      {"a COUNT past 32 bits is no count, yet dropped",
       {"RRULE:FREQ=WEEKLY;COUNT=4294967296"},
       3 * week,
       json::object(),
       {"RRULE:FREQ=WEEKLY"}},
      {"a rename keeps EXDATE",
       {"RRULE:FREQ=WEEKLY;UNTIL=20271231T000000Z", "EXDATE:20270104T090000Z"},
       2 * week,
       {{"title", "New"}},
       {"RRULE:FREQ=WEEKLY;UNTIL=20271231T000000Z", "EXDATE:20270104T090000Z"}},
      {"a moved first time drops EXDATE",
       {"RRULE:FREQ=WEEKLY", "EXDATE:20270104T090000Z"},
       2 * week,
       {{"times",
         {{"startsAt", kMonday + 2 * week + 10 * kHour},
          {"endsAt", kMonday + 2 * week + 11 * kHour}}}},
       {"RRULE:FREQ=WEEKLY"}},
  };
  for (const auto& c : cases) {
    // The payload names the occurrence by its original start. The offset is added to 09:00 on
    // Monday, the start of the master, so that it meets an occurrence of the rule.
    const json payload = {{"instanceStart", kMonday + 9 * kHour + c.instance},
                          {"patch", c.patch},
                          {"sendUpdates", "all"}};
    const auto e = cs::split_series(master(c.rule), payload);
    EXPECT_EQ(e.recurrence, c.expected) << c.name;
  }
  // Has neither a patch nor a "sendUpdates" key: the fields all come from the master, and nobody
  // is notified. The checks after the blocks below use this event again.
  const auto e = cs::split_series(master({"RRULE:FREQ=DAILY"}),
                                  {{"instanceStart", kMonday + 9 * kHour + 2 * kDay}});
  EXPECT_EQ(e.starts_at, kMonday + 9 * kHour + 2 * kDay);
  // The new event keeps the master's length of 15 minutes, counted from the split and not from the
  // master's own end.
  EXPECT_EQ(e.ends_at, e.starts_at + 900'000);
  // A series that starts past the year 9999 cannot be counted: the new one has no COUNT.
  {
    auto late = master({"RRULE:FREQ=DAILY;COUNT=10"});
    // 253,402,300,800,000 is the first moment of the year 10000, so the start lies one day past
    // it.
    late.starts_at = 253'402'300'800'000 + kDay;
    late.ends_at = late.starts_at + 900'000;
    const auto e = cs::split_series(late, {{"instanceStart", late.starts_at + 3 * kDay}});
    EXPECT_EQ(e.recurrence, std::vector<std::string>{"RRULE:FREQ=DAILY"});
  }
  // An occurrence at the end of 64 bits: its end stops there rather than wrapping to the past.
  const auto far =
      cs::split_series(master({"RRULE:FREQ=DAILY"}),
                       {{"instanceStart", std::numeric_limits<std::int64_t>::max() - 1},
                        {"patch", {{"times", {{"startsAt", kMonday}}}}}});
  // The patch names only a start, so the end comes from the occurrence: one below the highest
  // value plus 900,000 would not fit into 64 bits.
  EXPECT_EQ(far.ends_at, std::numeric_limits<std::int64_t>::max());
  // A server's master at the two ends of 64 bits: its length stops there rather than
  // wrapping, so the split's end is the last moment (or its own start when it ran backwards).
  {
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    // Start and end of the master, and the end expected of a split at a normal time.
    struct Far {
      std::int64_t starts_at;
      std::int64_t ends_at;
      std::int64_t expected_end;
    };
    // The third day of the series, far from both limits, so an extreme result can only come from
    // the master's length.
    const std::int64_t at = kMonday + 9 * kHour + 2 * kDay;
    // In the first two rows the length itself is too large for 64 bits, and adding it to the split
    // must not wrap either. In the last the length is negative and counts as zero, so the event
    // ends where it starts.
    const Far fars[] = {
        {kMin, kMax, kMax},
        {kMin + 1, kMax, kMax},
        {kMax, kMin, at},
    };
    for (const auto& f : fars) {
      auto m = master({"RRULE:FREQ=DAILY"});
      m.starts_at = f.starts_at;
      m.ends_at = f.ends_at;
      const auto split = cs::split_series(m, {{"instanceStart", at}});
      EXPECT_EQ(split.ends_at, f.expected_end) << f.starts_at << ".." << f.ends_at;
    }
  }
  EXPECT_EQ(e.title, "Standup");
  // The master has a Meet link. The new series asks for a Meet call of its own and does not take
  // over the old address.
  EXPECT_TRUE(std::holds_alternative<csync::ConferenceMeet>(e.conference));
  ASSERT_EQ(e.attendees.size(), 2u);  // the resource is copied, the user's own entry is not
  EXPECT_EQ(e.send_updates, csync::SendUpdates::kNone);
  // A split at or past the last counted occurrence has nothing left to carry.
  EXPECT_TRUE(
      cs::remaining_count(master({"RRULE:FREQ=DAILY;COUNT=3"}), kMonday + 9 * kHour + 3 * kDay)
          .exhausted);
  // The split at the third of 3 occurrences has 2 before it and 1 left, that one included. One day
  // later, as checked above, nothing is left.
  EXPECT_EQ(
      cs::remaining_count(master({"RRULE:FREQ=DAILY;COUNT=3"}), kMonday + 9 * kHour + 2 * kDay)
          .remaining,
      1u);
}

// The new series of a split takes each field from the patch when the key is there (a wrong
// type gives the field's fallback) and from the series master when it is not.
TEST(CalendarSeries, SplitFieldsFromThePatchOrTheMaster) {
  // Fills the fields that master() leaves open with values unlike any default, so a copied value
  // can be told from a fallback.
  auto m = master({"RRULE:FREQ=DAILY"});
  m.location = "Hall";
  m.description = "Notes";
  m.time_zone = "Europe/Berlin";
  m.reminders = std::vector<csync::EventReminder>{{.minutes = 5}};
  // Set to true, because false could not be told from a default. The row with "transparent": "no"
  // then shows that a wrong type keeps the master's value.
  m.free = true;
  // The line form of a new event. Reminders print "-" when absent and 0 when the list is empty,
  // since the first means the calendar's defaults.
  auto shown = [](const kp::NewEvent& e) {
    std::string conference = "none";
    if (std::holds_alternative<csync::ConferenceMeet>(e.conference)) conference = "meet";
    // A link is printed as its address, which shows that a foreign link is carried over unchanged.
    if (const auto* u = std::get_if<csync::ConferenceUrl>(&e.conference)) conference = u->url;
    return "title=" + e.title + " location=" + e.location.value_or("-") +
           " description=" + e.description.value_or("-") + " zone=" + e.time_zone.value_or("-") +
           (e.all_day ? " day" : " timed") +
           " reminders=" + (e.reminders ? std::to_string(e.reminders->size()) : std::string("-")) +
           " conference=" + conference + " guests=" + std::to_string(e.attendees.size()) +
           " free=" + (e.free ? "yes" : "no");
  };
  // An all-day patch drops the zone even though it names one, while a zone of the wrong type
  // leaves the master's in place.
  const struct {
    const char* name;
    json patch;
    // Only an address on the Meet host itself becomes a new Meet call. A host that merely begins
    // with the same letters is kept as an ordinary link.
    std::optional<std::string> link;  // the master's video link
    std::string want;
  } cases[] = {
      {"no keys", json::object(), "https://meet.google.com/abc",
       "title=Standup location=Hall description=Notes zone=Europe/Berlin timed reminders=1 "
       "conference=meet guests=2 free=yes"},
      {"a link of another host", json::object(), "https://meet.google.com.evil/x",
       "title=Standup location=Hall description=Notes zone=Europe/Berlin timed reminders=1 "
       "conference=https://meet.google.com.evil/x guests=2 free=yes"},
      {"no link, a patch that is no object", 5, std::nullopt,
       "title=Standup location=Hall description=Notes zone=Europe/Berlin timed reminders=1 "
       "conference=none guests=2 free=yes"},
      {"wrong types",
       {{"title", 5},
        {"location", 5},
        {"description", ""},
        {"times", {{"timeZone", 3}}},
        {"reminders", "x"},
        {"conference", {{"url", 5}}},
        {"attendees", "bo@example.org"},
        {"transparent", "no"}},
       "https://meet.google.com/abc",
       "title=Standup location=- description=- zone=Europe/Berlin timed reminders=- "
       "conference=none guests=0 free=yes"},
      {"good values",
       {{"title", ""},
        {"location", "Room"},
        {"times", {{"allDay", true}, {"timeZone", "UTC"}}},
        {"reminders", json::array()},
        {"conference", "meet"},
        {"transparent", false}},
       std::nullopt,
       "title= location=Room description=Notes zone=- day reminders=0 conference=meet guests=2 "
       "free=no"},
  };
  for (const auto& c : cases) {
    // The one field of the master that changes between rows, and it is set anew in each of them,
    // so nothing carries over.
    m.video_link = c.link;
    const json payload = {{"instanceStart", m.starts_at + kDay}, {"patch", c.patch}};
    EXPECT_EQ(shown(cs::split_series(m, payload)), c.want) << c.name;
  }
}

// ---- provider errors ----

TEST(CalendarOutcome, ProviderErrorsByTable) {
  using remote_jobs::JobOutcome;
  // Reduces an outcome to one word; a failure gives its code, as that is what tells the failures
  // apart. "?" appears in no row, so any other kind of outcome fails the comparison.
  auto name = [](const JobOutcome& o) -> std::string {
    if (std::holds_alternative<remote_jobs::outcome::Done>(o)) return "done";
    if (std::holds_alternative<remote_jobs::outcome::Retry>(o)) return "retry";
    if (std::holds_alternative<remote_jobs::outcome::Unknown>(o)) return "unknown";
    if (const auto* f = std::get_if<remote_jobs::outcome::Failed>(&o)) return f->code;
    return "?";
  };
  // One error is judged three ways, because its meaning depends on the job: a missing event fails
  // a change with notFound, but for a delete it means that the work is already done.
  const struct {
    const char* name;
    PError error;
    // The edge lies at the eighth attempt: offline at 7 is tried again, and at 8 it fails with
    // providerUnavailable.
    std::int64_t attempts;
    // Passed to the general and the delete table only. With it set, a transient error at the first
    // attempt becomes unknown and is not tried again; an insert answers unknown in either case.
    bool tells;
    std::string general, insert, remove;
  } cases[] = {
      {"offline", PError::offline(), 7, false, "retry", "retry", "retry"},
      {"offline, eighth", PError::offline(), 8, false, "providerUnavailable", "providerUnavailable",
       "providerUnavailable"},
      {"scope", PError::insufficient_scope(), 1, false, "insufficientScope", "insufficientScope",
       "insufficientScope"},
      {"transient", PError::transient("503"), 1, false, "retry", "unknown", "retry"},
      {"transient, telling", PError::transient("503"), 1, true, "unknown", "unknown", "unknown"},
      {"transient, eighth", PError::transient("503"), 8, false, "unknown", "unknown",
       "providerUnavailable"},
      {"not found", PError::not_found(), 1, false, "notFound", "providerUnavailable", "done"},
      {"changed meanwhile", PError::permanent("the event changed meanwhile"), 1, false, "conflict",
       "providerUnavailable", "providerUnavailable"},
      {"guest list changed", PError::permanent("the guest list changed"), 1, true,
       "providerUnavailable", "providerUnavailable", "conflict"},
  };
  // Every row goes through all three functions, so a change to the general table that leaks into
  // inserts or deletes is noticed.
  for (const auto& c : cases) {
    EXPECT_EQ(name(cs::outcome_of(c.error, c.attempts, c.tells)), c.general) << c.name;
    EXPECT_EQ(name(cs::insert_outcome(c.error, c.attempts)), c.insert) << c.name;
    EXPECT_EQ(name(cs::delete_outcome(c.error, c.attempts, c.tells)), c.remove) << c.name;
  }
}

}  // namespace
}  // namespace orvel::actions::testing

namespace orvel::actions::testing {
namespace {

// The stored reminders and video call as the reverse patch carries them: the overrides when
// they read as a list, else the minute counts when every one is a whole number of 32 bits,
// else null; a Meet call only by its https address with the host's "/".
TEST(CalendarPatch, StoredRemindersAndCallAsTheReverseReadsThem) {
  // The two stored texts in the order in which they are tried, both optional as a row may have
  // neither.
  struct Reminders {
    std::optional<std::string> overrides, minutes;
    json want;
  };
  // A readable list of overrides wins over the minutes, so [1] is ignored in the first row. In the
  // minute list one bad entry spoils the whole: [1,-1] gives null and not a list with only 1.
  std::vector<Reminders> reminders = {
      {R"([{"method":"email","minutes":5},{"method":"popup","minutes":7}])", "[1]",
       json::parse(R"([{"email":true,"minutes":5},{"email":false,"minutes":7}])")},
      {"{", "[1,2]", json::parse(R"([{"email":false,"minutes":1},{"email":false,"minutes":2}])")},
      {R"({"a":1})", "7", nullptr},
      {std::nullopt, "[4294967295]", json::parse(R"([{"email":false,"minutes":4294967295}])")},
      {std::nullopt, "[4294967296]", nullptr},
      {std::nullopt, "[1,-1]", nullptr},
      {std::nullopt, R"([1,"2"])", nullptr},
      {std::nullopt, "[1.5]", nullptr},
      {std::nullopt, "[true]", nullptr},
      {std::nullopt, "[]", json::array()},
      {std::nullopt, std::nullopt, nullptr},
      {" \t\r\n[{\"method\":\"email\",\"minutes\":5}]\r\n", std::nullopt,
       json::parse(R"([{"email":true,"minutes":5}])")},
  };
  // Texts that are no JSON text do not read, however a document parser would take them.
  for (auto& d : ::orvel::testing::not_json_copies(R"([{"method":"email","minutes":5}])")) {
    // The minutes are readable on purpose: getting the 1 back shows that the override text was
    // turned down and the second source was used.
    reminders.push_back({d.text, "[1]", json::parse(R"([{"email":false,"minutes":1}])")});
  }
  for (auto& d : ::orvel::testing::not_json_copies("[1]")) {
    // Here nothing is left to fall back on, so a text that does not read gives null.
    reminders.push_back({std::nullopt, d.text, nullptr});
  }
  for (const auto& r : reminders) {
    EXPECT_EQ(cs::stored_reminders_json(r.overrides, r.minutes), r.want)
        << r.overrides.value_or("-") << " " << r.minutes.value_or("-");
  }
  const struct {
    json stored;
    json want;
  } calls[] = {
      {json{{"url", "https://meet.google.com/abc"}}, "meet"},
      {json{{"url", "https://meet.google.com"}}, json{{"url", "https://meet.google.com"}}},
      {json{{"url", "http://meet.google.com/abc"}}, json{{"url", "http://meet.google.com/abc"}}},
      {json{{"url", 3}}, nullptr},
      {json::array(), nullptr},
      {nullptr, nullptr},
  };
  for (const auto& c : calls) EXPECT_EQ(cs::stored_conference_json(c.stored), c.want) << c.stored;
}

// A title counts characters, not bytes, after trimming white space beyond ASCII; the stored
// guests skip only a "self" that is true; a set zone is taken as written.
TEST(CalendarPatch, TitleGuestsBusyAndZoneAsWritten) {
  std::string accented;
  // The letter takes two bytes in UTF-8, so 1024 of them are 2048 bytes. A limit counted in bytes
  // would refuse this title.
  for (int i = 0; i < 1024; ++i) accented += "\u00e9";
  csync::CalendarEventPatch p;
  p.title = "\u3000" + accented + "\u2028";
  auto ok = cs::update_patch(stored(), p, csync::RecurrenceScope::kThis);
  ASSERT_THAT(ok, ::orvel::testing::IsOk());
  // The forward patch and the preview carry the trimmed title, and so without the two outer spaces
  // that would have made it 1026 characters.
  EXPECT_EQ((*ok->forward)["title"], accented);
  EXPECT_EQ((*ok->reverse)["title"], "Plan");
  EXPECT_EQ((*ok->preview)["title"], accented);
  // One more letter makes 1025 characters, the first length that is refused.
  p.title = accented + "\u00e9";
  auto long_one = cs::update_patch(stored(), p, csync::RecurrenceScope::kThis);
  EXPECT_EQ(long_one ? "ok" : long_one.error().message, "the title is too long");

  auto row = stored();
  // Four odd entries: "self" as a text is not true, so that guest stays and its name 7 is copied
  // as it is; "optional" as a text reads as false; the number 3 and the entry without an address
  // are dropped.
  row.attendees = std::make_shared<const json>(json::parse(
      R"([{"email":"a@x.org","self":"true","name":7},{"email":"b@x.org","optional":"yes"},3,{"name":"n"}])"));
  row.transparency = "transparent";
  csync::CalendarEventPatch g;
  g.attendees = std::vector<csync::EventAttendeeInput>{};
  g.busy = true;
  g.time_zone = contract::wire::Patch<std::string>::set("  UTC ");
  auto made = cs::update_patch(row, g, csync::RecurrenceScope::kThis);
  ASSERT_THAT(made, ::orvel::testing::IsOk());
  EXPECT_EQ((*made->reverse)["attendees"],
            json::parse(R"([{"email":"a@x.org","name":7,"optional":false},)"
                        R"({"email":"b@x.org","name":null,"optional":false}])"));
  // The stored event was free, so undoing has to set transparent again, while busy = true is
  // written forward as transparent = false.
  EXPECT_EQ((*made->reverse)["transparent"], true);
  EXPECT_EQ((*made->forward)["transparent"], false);
  EXPECT_EQ((*made->preview)["busy"], true);
  // Unlike a title or a location, the zone keeps its outer spaces.
  EXPECT_EQ((*made->forward)["times"]["timeZone"], "  UTC ");
}

// Which text the scrub reads and which links it takes: the patch's own location, another
// service's link when the event had no call, the new link passed over, a cleared text left.
TEST(CalendarPatch, TheScrubReadsThePatchedTextAndPassesOverTheNewLink) {
  const std::string old = "https://zoom.us/j/123";
  // A link of a service other than the stored one. Whether it is removed depends on the row: only
  // an event without a stored call loses it.
  const std::string foreign = "https://teams.microsoft.com/l/meetup-join/abc";
  using Edit = std::function<void(csync::CalendarEventPatch&, cs::EventRow&)>;
  // Two of the three changes a patch can make to the call; the third, a given link, is built by
  // url below. In each case the old link has to leave the texts.
  const auto meet = contract::wire::Patch<csync::ConferenceInput>::set(csync::ConferenceMeet{});
  const auto clear = contract::wire::Patch<csync::ConferenceInput>::clear();
  const auto url = [](std::string link) {
    return contract::wire::Patch<csync::ConferenceInput>::set(csync::ConferenceUrl{link});
  };
  const struct {
    const char* name;
    Edit edit;
    const char* field;
    // Both directions are checked, since the forward text may be scrubbed from the patch's value
    // while the reverse has to come from the stored row.
    json forward, reverse;
  } cases[] = {
      {"the location set in the same patch",
       [&](auto& p, auto& r) {
         // The scrub works on the new location, giving "Room 1", and not on the stored one. The
         // reverse still brings back "Old room", which never held a link.
         p.location = contract::wire::Patch<std::string>::set("Room 1 " + old);
         p.conference = meet;
         r.location = "Old room";
       },
       "location", "Room 1", "Old room"},
      {"no stored call: another service's link goes",
       [&](auto& p, auto& r) {
         p.conference = meet;
         r.conference = std::make_shared<const json>(nullptr);
         r.description = "Join " + foreign;
       },
       "description", "Join", "Join " + foreign},
      {"a stored call and a new link: another service's link stays",
       [&](auto& p, auto& r) {
         // The link is given with spaces around it, as it may be typed. There is a stored call, so
         // only its own link goes and the one of the other service stays.
         p.conference = url(" https://zoom.us/j/999 ");
         r.description = "A " + foreign + "\nB " + old;
       },
       "description", "A " + foreign + "\nB", "A " + foreign + "\nB " + old},
      {"no stored call: the new link is passed over, the next one goes",
       [&](auto& p, auto& r) {
         p.conference = url("https://zoom.us/j/999");
         // An object without a url counts as no stored call, just like null in the row above.
         r.conference = std::make_shared<const json>(json::object());
         r.description = "New https://zoom.us/j/999\nOld " + foreign;
       },
       "description", "New https://zoom.us/j/999\nOld",
       "New https://zoom.us/j/999\nOld " + foreign},
      {"a location cleared by the patch is no text",
       [&](auto& p, auto& r) {
         // The stored location holds the old link, but the patch has already removed the text, so
         // the scrub has nothing to read and the field stays null.
         p.location = contract::wire::Patch<std::string>::clear();
         p.conference = clear;
         r.location = old;
       },
       "location", nullptr, old},
      {"a text that was only the link becomes null",
       [&](auto& p, auto& r) {
         p.conference = clear;
         // What is left after the link is taken out is only white space. It is written as null, as
         // for a cleared location, while the reverse keeps the outer spaces.
         r.location = " " + old + " ";
       },
       "location", nullptr, " " + old + " "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    csync::CalendarEventPatch p;
    auto row = stored();
    // The edit gets the row as well as the patch, because what the scrub takes depends on both. It
    // has to run before update_patch reads them.
    c.edit(p, row);
    auto made = cs::update_patch(row, p, csync::RecurrenceScope::kThis);
    ASSERT_THAT(made, ::orvel::testing::IsOk());
    EXPECT_EQ((*made->forward)[c.field], c.forward);
    EXPECT_EQ((*made->reverse)[c.field], c.reverse);
  }
}

}  // namespace
}  // namespace orvel::actions::testing
