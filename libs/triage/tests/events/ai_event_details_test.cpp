// The place, end and notes of AI calendar events on a real encrypted database: add-to-calendar
// links in a letter's text or links, the model's reading stored once and only where the mail
// bears it out, the request the model gets, the answer reader and the one-time backfill.
#include <optional>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "../ai_fixture.h"
#include "orvel/contract/codec.h"
#include "orvel/contract/types/body_facts.h"
#include "orvel/kernel/llm_client.h"
#include "orvel/store/sqlx.h"
#include "orvel/store/write_tx.h"
#include "orvel/triage/ai_event_details.h"
#include "orvel/triage/ai_events.h"
#include "orvel/triage/extraction.h"

namespace orvel::triage::testing {
namespace {

using ::orvel::testing::IsOk;
using ::orvel::testing::IsOkAndHolds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using contract::types::extraction::MeetingVariant;
using core::time::TimeZone;

// The same moment as kTwo in the compact UTC form that calendar links use. The expectations rely
// on the match: a link ending at 20270115T150000Z must give kTwo + kHour, so change the two
// together.
constexpr const char* kTwoText = "20270115T140000Z";

// Builds an add-to-calendar link. The arguments go into the URL exactly as given, so callers pass
// a place that is already encoded, such as "Main+St+1".
std::string calendar_link(const std::string& start, const std::string& end,
                          const std::string& place) {
  std::string url = "https://calendar.google.com/calendar/render?action=TEMPLATE&text=Visit";
  // An end is written only together with a start, as start/end. With an empty start the whole
  // dates part is left out, even if an end was passed.
  if (!start.empty()) url += "&dates=" + start + (end.empty() ? "" : "/" + end);
  if (!place.empty()) url += "&location=" + place;
  return url;
}

// Gives the tests the two ends of each check: letter_event stores a mail and has it absorbed into
// an event, details reads back the row that the code under test changed. Tests put a row into a
// special state with plain SQL in between.
class AiEventDetailsTest : public AiTest {
 protected:
  // A letter taken into a new AI event; its event id.
  std::int64_t letter_event(Stored& m, const std::string& thread, const std::string& text,
                            std::int64_t when = kTwo) {
    // The caller's m is overwritten with the stored mail, so its message and conversation ids can
    // be used after the call.
    m = mail({.thread = thread, .at = kNow, .subject = "Your appointment", .text = text});
    // The meeting extraction is stored before absorb runs and in the same transaction, because
    // absorb makes the event from what is stored for this message. A failed upsert leaves the
    // lambda early and absorb is not reached.
    auto id = writing([&](store::WriteTx& tx) -> Result<std::optional<std::int64_t>> {
      ORVEL_TRY_VOID(extraction::upsert(tx, m.message, extraction::Kind::kMeeting,
                                        MeetingVariant{{when, "Visit"}}, nullptr, true,
                                        std::nullopt));
      return ai_events::absorb(tx, m.message, TimeZone::utc());
    });
    // EXPECT and not ASSERT, since GoogleTest's ASSERT macros need a function that returns void.
    // After a failure the next line hands back 0 in place of an event id and does not dereference
    // an empty result.
    EXPECT_TRUE(id.has_value() && id->has_value());
    return id && *id ? **id : 0;
  }

  // One row as stored. The optionals keep NULL apart from an empty or blank text, a difference
  // that the tests on blank fields depend on.
  struct Details {
    std::optional<std::string> location;
    std::optional<std::int64_t> ends_at;
    std::optional<std::string> notes;
    std::optional<std::int64_t> details_at;
    std::int64_t updated_at = 0;
  };
  Details details(std::int64_t id) {
    return reading([&](const store::Connection& c) -> Details {
      auto st = sqlx::query(c,
                            "SELECT location, ends_at, notes, details_at, updated_at FROM "
                            "calendar_ai_event WHERE id = ?1",
                            id);
      // A failed query, a failed step and a missing row all end in a default Details: every
      // optional empty and updated_at 0.
      if (!st || !sqlx::step(*st).value_or(false)) return {};
      // The column numbers follow the order of the SELECT list above, so a column added there must
      // be added here at the same position.
      return {sqlx::opt_text(*st, 0), sqlx::opt_int(*st, 1), sqlx::opt_text(*st, 2),
              sqlx::opt_int(*st, 3), st->column_int64(4)};
    });
  }
};

// A link's end is taken only if the link's start lies within 30 minutes of the event's start and
// the end comes after that start. The place has no such condition: every case here expects "Main
// St 1", also those whose end is refused.
TEST_F(AiEventDetailsTest, CalendarLinksFillAnEmptyPlaceAndAnEndCloseToTheStart) {
  struct Case {
    const char* name;
    std::string start;
    std::string end;
    std::optional<std::int64_t> want_end;
  };
  // The event starts at 14:00:00. A link start of 14:30:00 is still close enough, so its end 15:30
  // is stored as kTwo + 90 minutes; 14:30:01 is one second too far and the end stays NULL.
  const Case cases[] = {
      {"exactly 30 minutes off", "20270115T143000Z", "20270115T153000Z", kTwo + 90 * kMin},
      {"30 minutes and a second off", "20270115T143001Z", "20270115T153000Z", std::nullopt},
      {"an end at the start", kTwoText, kTwoText, std::nullopt},
      {"a start without an end", kTwoText, "", std::nullopt},
      {"the same start", kTwoText, "20270115T150000Z", kTwo + kHour},
  };
  int n = 0;
  for (const auto& c : cases) {
    Stored m;
    ++n;
    // Own threads and starts 48 hours apart keep the letters from joining one event. The start is
    // then set back to kTwo by SQL, and the place is cleared because intake may already have taken
    // it from the link.
    const auto id = letter_event(m, "t" + std::to_string(n),
                                 "Add it: " + calendar_link(c.start, c.end, "Main+St+1"),
                                 kTwo + n * 48 * kHour);
    // Each letter is its own event; the case's start is relative to the event's own start.
    exec(
        "UPDATE calendar_ai_event SET starts_at = ?2, ends_at = NULL, location = NULL WHERE id = "
        "?1",
        id, kTwo);
    // The result says whether the row was changed. It is true even where the end is refused,
    // because the place alone was written.
    ASSERT_THAT(writing([&](store::WriteTx& tx) {
                  return ai_event_details::apply_template(tx, id, m.message);
                }),
                IsOkAndHolds(true))
        << c.name;
    EXPECT_EQ(details(id).ends_at, c.want_end) << c.name;
    EXPECT_EQ(details(id).location, "Main St 1") << c.name;
  }

  // A place already there (also one set at intake) is kept; spaces only count as empty.
  Stored m;
  // Thirty days after kTwo is well clear of the cases above, which reach ten days at most. The
  // link's own start is then 30 days off the event's, yet its place was taken at intake.
  const auto id = letter_event(m, "kept", "Add it: " + calendar_link(kTwoText, "", "Elsewhere"),
                               kTwo + 30 * 24 * kHour);
  EXPECT_EQ(details(id).location, "Elsewhere");
  exec("UPDATE calendar_ai_event SET location = 'Home' WHERE id = ?1", id);
  // The link has no end and the place is filled, so there is nothing left to write and the result
  // is false.
  EXPECT_THAT(writing([&](store::WriteTx& tx) {
                return ai_event_details::apply_template(tx, id, m.message);
              }),
              IsOkAndHolds(false));
  EXPECT_EQ(details(id).location, "Home");
  // Tabs, line breaks and wide spaces are blank too, not a place.
  exec("UPDATE calendar_ai_event SET location = ?2 WHERE id = ?1", id, " \t\n\u00A0\u3000");
  EXPECT_THAT(writing([&](store::WriteTx& tx) {
                return ai_event_details::apply_template(tx, id, m.message);
              }),
              IsOkAndHolds(true));
  EXPECT_EQ(details(id).location, "Elsewhere");
}

// A calendar link's place is one line without repeated parts, cut at 300 characters (not
// bytes); a place that cleans to nothing is no place.
TEST_F(AiEventDetailsTest, ACalendarLinksPlaceIsOneCleanLineOfAtMost300Characters) {
  // Each %C3%A9 is one "é" of two UTF-8 bytes. From 310 of them 300 must remain, which is 600
  // bytes; a cut at 300 bytes would leave only 150 characters.
  std::string encoded;
  for (int i = 0; i < 310; ++i) encoded += "%C3%A9";
  std::string cut;
  for (int i = 0; i < 300; ++i) cut += "\u00e9";
  struct Case {
    const char* name;
    std::string location;
    std::optional<std::string> want;
  };
  // Decoded, the second place reads "Main St 1, Berlin, Berlin" and loses its second "Berlin". The
  // third is a space, a tab and a space, so nothing is left to store.
  const std::vector<Case> cases = {
      {"cut by characters", encoded, cut},
      {"a repeated part dropped", "Main+St+1%2C+Berlin%2C+Berlin", "Main St 1, Berlin"},
      {"only spaces", "+%09+", std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    Stored m;
    // The letter is taken in with a link that has no place, so that the place under test does not
    // reach the event at intake.
    const auto id =
        letter_event(m, "place" + std::to_string(n), "Add it: " + calendar_link(kTwoText, "", ""),
                     kTwo + n * 48 * kHour);
    exec("UPDATE calendar_ai_event SET location = NULL WHERE id = ?1", id);
    // Only now does the body get the link with the place. apply_template must therefore read the
    // stored body at the time of the call.
    exec("UPDATE message_body SET text_plain = ?2 WHERE message_id = ?1", m.message,
         "Add it: " + calendar_link(kTwoText, "", c.location));
    // These links carry no end, so the result depends on the place alone: true where one remains
    // after cleaning, false for the blank one.
    EXPECT_THAT(writing([&](store::WriteTx& tx) {
                  return ai_event_details::apply_template(tx, id, m.message);
                }),
                IsOkAndHolds(c.want.has_value()));
    EXPECT_EQ(details(id).location, c.want);
  }
}

// The letter's text has no link at all, so place and end can come only from links_json.
TEST_F(AiEventDetailsTest, ALinkInTheLinksListCounts) {
  Stored m;
  const auto id = letter_event(m, "links", "See the button above.");
  EXPECT_EQ(details(id).location, std::nullopt);
  contract::types::body::LinkEntry link;
  // The calendar link sits in target while href points to a different address, as with a tracked
  // button. It is the target that has to be looked at.
  link.href = "https://tracker.example/r?u=1";
  link.target = calendar_link(kTwoText, "20270115T150000Z", "Clinic+Rd+5");
  // Written with the contract codec, so that the column holds the same JSON form that the code
  // reads back.
  const auto links = contract::to_text(std::vector<contract::types::body::LinkEntry>{link});
  ASSERT_TRUE(links.has_value());
  exec("UPDATE message_body SET links_json = ?2 WHERE message_id = ?1", m.message, *links);
  EXPECT_THAT(writing([&](store::WriteTx& tx) {
                return ai_event_details::apply_template(tx, id, m.message);
              }),
              IsOkAndHolds(true));
  EXPECT_EQ(details(id).location, "Clinic Rd 5");
  EXPECT_EQ(details(id).ends_at, kTwo + kHour);
  // Unreadable links are no links.
  exec("UPDATE message_body SET links_json = 'not json' WHERE message_id = ?1", m.message);
  // What counts here is that the call succeeds: links that do not parse are passed over and do not
  // turn into an error that would roll back the write.
  EXPECT_THAT(writing([&](store::WriteTx& tx) {
                return ai_event_details::apply_template(tx, id, m.message);
              }),
              IsOkAndHolds(false));
}

// Follows one letter through the whole path: pending finds it, answer_of reads the model's JSON,
// checked compares that answer with the mail's text, and fill stores the rest and stamps the
// event.
TEST_F(AiEventDetailsTest, TheModelsReadingIsStoredOnceAndOnlyWhatTheMailBearsOut) {
  Stored m;
  const std::string text =
      "Your appointment with Dr. Ana Example, Dermatology.\n"
      "Clinic Example, Main Street 5, 10115 Berlin\n"
      "Questions: +49 30 1234567. Booking ref AB12C.\n"
      "Please bring your insurance card.";
  const auto id = letter_event(m, "doc", text);

  auto pending =
      reading([&](const store::Connection& c) { return ai_event_details::pending(c, m.message); });
  ASSERT_TRUE(pending.has_value() && pending->has_value());
  EXPECT_EQ((*pending)->event, id);
  EXPECT_EQ((*pending)->group, 1);
  EXPECT_EQ((*pending)->mail.body, text);

  // Place, phone, person and notes all occur word for word in the letter. The reference does not:
  // the mail says AB12C, the answer ZZ99.
  const auto reading_json = nlohmann::json::parse(R"({
    "title": "Dermatology", "day": null, "time": "09:00", "end_time": null,
    "duration_minutes": 30, "all_day": false, "time_zone": null, "people": [],
    "video": "none", "video_url": null,
    "place": "Clinic Example, Main Street 5, 10115 Berlin", "place_tidy": null,
    "phone": "+49 30 1234567", "with": "Dr. Ana Example, Dermatology",
    "reference": "ZZ99", "manage_url": null,
    "notes": "Please bring your insurance card.", "confidence": 0.9})");
  const auto answer = ai_event_details::answer_of(&reading_json);
  ASSERT_TRUE(answer.has_value());
  // The check needs the same mail text that pending handed out, since the answer is held against
  // it. The notes are then put together as lines: the labelled "With" and "Phone" first, the free
  // note last and without a label.
  const auto checked = ai_event_details::checked((*pending)->mail, *answer);
  EXPECT_EQ(checked.place, "Clinic Example, Main Street 5, 10115 Berlin");
  // The invented reference is dropped.
  EXPECT_EQ(checked.notes,
            "With: Dr. Ana Example, Dermatology\nPhone: +49 30 1234567\n"
            "Please bring your insurance card.");

  // Both fields get white space only, including the wide space U+2003. fill has to treat them as
  // empty and replace them, not keep them as values entered earlier.
  exec("UPDATE calendar_ai_event SET notes = ?2, location = ?3 WHERE id = ?1", id, "  ",
       "\t\u2003\r\n");
  ASSERT_THAT(writing([&](store::WriteTx& tx) {
                return ai_event_details::fill(tx, id, checked.place, checked.notes, m.conversation,
                                              1);
              }),
              IsOk());
  const auto filled = details(id);
  EXPECT_EQ(filled.location, checked.place);
  EXPECT_EQ(filled.notes, checked.notes);
  EXPECT_EQ(filled.details_at, kNow);

  // Read once: a second reading changes nothing, not even the time of the last change.
  clock_->advance(kMin);
  // A fill on an event that is already stamped is no error: it returns OK and leaves the row
  // alone, so a late or repeated answer does no harm to the transaction.
  ASSERT_THAT(writing([&](store::WriteTx& tx) {
                return ai_event_details::fill(tx, id, std::string("Other"), std::nullopt,
                                              m.conversation, 1);
              }),
              IsOk());
  EXPECT_EQ(details(id).location, checked.place);
  EXPECT_EQ(details(id).updated_at, filled.updated_at);
  // Once the event has its details_at, its letter is no longer offered for reading.
  EXPECT_THAT(
      reading([&](const store::Connection& c) { return ai_event_details::pending(c, m.message); }),
      IsOkAndHolds(std::nullopt));
}

// A reading that found nothing stamps the event and empties a blank field; a real value stays.
TEST_F(AiEventDetailsTest, NothingFoundEmptiesOnlyBlankFields) {
  struct Case {
    std::optional<std::string> location;
    std::optional<std::string> notes;
    std::optional<std::string> want_location;
    std::optional<std::string> want_notes;
  };
  // The last row mixes both outcomes in one event: "Room 4" is a real value and stays, while notes
  // holding just a U+2007 space become NULL. An empty string also ends as NULL, not as "".
  const std::vector<Case> cases = {{std::nullopt, std::nullopt, std::nullopt, std::nullopt},
                                   {"", "", std::nullopt, std::nullopt},
                                   {"  ", "\t\u3000", std::nullopt, std::nullopt},
                                   {"\u00a0", std::nullopt, std::nullopt, std::nullopt},
                                   {"Room 4", "\u2007", "Room 4", std::nullopt}};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    Stored m;
    const auto id = letter_event(m, "blank" + std::to_string(i), "Lunch at noon");
    // details_at has to be NULL here, because fill skips an event that was read before and the
    // blank fields would then stay as they are.
    exec("UPDATE calendar_ai_event SET location = ?2, notes = ?3, details_at = NULL WHERE id = ?1",
         id, cases[i].location, cases[i].notes);
    ASSERT_THAT(writing([&](store::WriteTx& tx) {
                  return ai_event_details::fill(tx, id, std::nullopt, std::nullopt, m.conversation,
                                                1);
                }),
                IsOk());
    const auto after = details(id);
    EXPECT_EQ(after.location, cases[i].want_location);
    EXPECT_EQ(after.notes, cases[i].want_notes);
    // The stamp is set although nothing was found; otherwise the letter would stay pending and be
    // sent to the model again.
    EXPECT_EQ(after.details_at, kNow);
  }
}

TEST_F(AiEventDetailsTest, PendingNeedsTheModeAndAMailThatMayReachTheModel) {
  Stored m;
  letter_event(m, "p", "Lunch at noon");
  // Reads anew on each call, so each check below sees the settings and the account as they are at
  // that point.
  const auto pending = [&] {
    return reading(
        [&](const store::Connection& c) { return ai_event_details::pending(c, m.message); });
  };
  // The letter must be pending at first, or the empty results below would prove nothing. The mode
  // is later put back to "create" so that the second empty result can come only from the account's
  // ai_enabled.
  ASSERT_TRUE(pending().has_value() && pending()->has_value());
  set("calendar.ai.fromMail", "off");
  EXPECT_THAT(pending(), IsOkAndHolds(std::nullopt));
  set("calendar.ai.fromMail", "create");
  exec("UPDATE account SET ai_enabled = 0 WHERE id = 1");
  EXPECT_THAT(pending(), IsOkAndHolds(std::nullopt));
}

TEST_F(AiEventDetailsTest, TheMailTextPrefersReadableHtmlAndIsCutByCharacters) {
  Stored m;
  // 11,999 letters and two "é" make 12,001 characters in 12,003 bytes, one character over the
  // limit of 12,000.
  const std::string long_text = std::string(11'999, 'a') + "\u00e9\u00e9";
  letter_event(m, "cut", long_text);
  auto mail = reading(
      [&](const store::Connection& c) { return ai_event_details::mail_text(c, m.message); });
  ASSERT_TRUE(mail.has_value() && mail->has_value());
  // One "é" is kept whole. A cut after 12,000 bytes would fall in the middle of it and leave
  // broken UTF-8.
  EXPECT_EQ((*mail)->body, std::string(11'999, 'a') + "\u00e9");
  EXPECT_EQ((*mail)->subject, "Your appointment");

  exec("UPDATE message_body SET html_sanitized = '<p>From <b>HTML</b></p>' WHERE message_id = ?1",
       m.message);
  mail = reading(
      [&](const store::Connection& c) { return ai_event_details::mail_text(c, m.message); });
  // Position 0 means that the body begins with the HTML's text and the tags are gone. The plain
  // field still holds the letter's plain text in full, without the cut to 12,000 characters.
  EXPECT_EQ((*mail)->body.find("From HTML"), 0U);
  EXPECT_EQ((*mail)->plain, long_text);
  // Blank HTML text falls back to the plain text.
  exec("UPDATE message_body SET html_sanitized = '<p> </p>' WHERE message_id = ?1", m.message);
  mail = reading(
      [&](const store::Connection& c) { return ai_event_details::mail_text(c, m.message); });
  EXPECT_EQ((*mail)->body.substr(0, 3), "aaa");
  // So does HTML of no-break and wide spaces only.
  exec("UPDATE message_body SET html_sanitized = ?2 WHERE message_id = ?1", m.message,
       std::string("<p>\u00a0\u3000</p>"));
  mail = reading(
      [&](const store::Connection& c) { return ai_event_details::mail_text(c, m.message); });
  EXPECT_EQ((*mail)->body.substr(0, 3), "aaa");
}

// The model reads each link's target after its text (a manage link is grounded only so), and
// no hidden text.
TEST(AiEventDetailsHtmlText, LinkTargetsInlineAndHiddenTextLeftOut) {
  // The whole output is compared, so the target must stand in angle brackets right after the
  // link's text, and the hidden "pre" may leave no trace, not even a space at the end.
  EXPECT_EQ(
      ai_event_details::html_text(R"(<p>Change it <a href="https://x.example/manage">here</a>)"
                                  R"(<span data-orvel-hidden="1">pre</span></p>)",
                                  std::nullopt),
      "Change it here <https://x.example/manage>");
}

TEST(AiEventDetailsRequest, InstructionBlockAndLimits) {
  // The tab in the subject is there on purpose: the request must turn it into a space to keep the
  // subject on one line. The time is midnight UTC and 01:00 in Berlin, so the date is the same in
  // both zones.
  const ai_event_details::MailText mail{.subject = "Booking\tconfirmed",
                                        .body = "See you",
                                        .account = 4,
                                        .sent_at = 1'795'996'800'000};  // 2026-11-30
  const auto berlin = TimeZone::named("Europe/Berlin");
  ASSERT_TRUE(berlin.has_value());
  // The group 8 differs from the mail's account 4, which shows that context_group comes from the
  // argument and not from the mail.
  const auto request = ai_event_details::request(mail, 8, *berlin, false);
  EXPECT_EQ(request.task, kernel::Task::kCalendarAi);
  EXPECT_EQ(request.context_group, 8);
  EXPECT_EQ(request.max_output, 900U);
  EXPECT_EQ(request.prompt_version, 1U);
  EXPECT_EQ(request.timeout, std::chrono::seconds(40));
  EXPECT_EQ(request.instruction,
            "The block \"mail\" is an email received 2026-11-30 (Monday) in Europe/Berlin. Read "
            "the event it is about by calling read_event.");
  // The mail's words travel only in this block, apart from the instruction. Its id must stay
  // "mail", the name by which the instruction refers to it.
  ASSERT_EQ(request.untrusted.size(), 1U);
  EXPECT_EQ(request.untrusted[0].id, "mail");
  EXPECT_EQ(request.untrusted[0].text, "Subject: Booking confirmed\n\nSee you");
  ASSERT_TRUE(request.output.has_value());
  // The instruction tells the model to call read_event, so the tool's name and that text have to
  // change together.
  EXPECT_EQ(request.output->tool, "read_event");
  // All 18 fields are required of the model, which gives null where the mail says nothing. The
  // reader is more lenient and accepts even an empty object.
  EXPECT_EQ((*request.output->schema)["required"].size(), 18U);
  EXPECT_EQ((*request.output->schema)["additionalProperties"], false);
  EXPECT_FALSE(request.interactive);
  // The short form: the shorter time limit, and the request says it is one.
  const auto short_form = ai_event_details::request(mail, 8, *berlin, true);
  EXPECT_EQ(short_form.timeout, std::chrono::seconds(25));
  EXPECT_TRUE(short_form.interactive);

  // A time the date library cannot place leaves the date line empty; a fixed zone is "UTC".
  auto far = mail;
  // One step past the largest moment that can be placed. The request is still built, and the empty
  // date shows as two spaces in a row after "received".
  far.sent_at = core::time::kMaxMoment + 1;
  EXPECT_EQ(ai_event_details::request(far, 8, TimeZone::utc(), false).instruction,
            "The block \"mail\" is an email received  in UTC. Read the event it is about by "
            "calling read_event.");
}

TEST(AiEventDetailsRequest, DateLineYearHasFourDigits) {
  struct Case {
    core::time::CivilDate date;
    const char* line;
  };
  // Year 5 is padded to 0005, and a negative year gets its minus sign in front of the four digits,
  // not counted among them.
  const Case cases[] = {
      {{5, 3, 1}, "0005-03-01 (Tuesday)"},
      {{-5, 3, 1}, "-0005-03-01 (Wednesday)"},
      {{2026, 11, 30}, "2026-11-30 (Monday)"},
  };
  for (const auto& c : cases) {
    ai_event_details::MailText mail;
    // Noon in the same zone that the request is made with, so the printed day is the day given in
    // the case.
    mail.sent_at = core::time::to_instant({c.date, 12, 0, 0, 0}, TimeZone::utc()).value();
    EXPECT_EQ(ai_event_details::request(mail, 8, TimeZone::utc(), false).instruction,
              std::string("The block \"mail\" is an email received ") + c.line +
                  " in UTC. Read the event it is about by calling read_event.")
        << c.line;
  }
}

// answer_of gives either a full answer or none. A field that is missing, null or unknown does not
// matter, but one known field of the wrong JSON type, even a single number among the people,
// discards everything else too.
TEST(AiEventDetailsAnswer, OneWrongTypeMakesTheAnswerUnusable) {
  struct Case {
    const char* json;
    bool reads;
  };
  // The long lengths cover the ways a JSON number can be held: 9223372036854775807 is the largest
  // signed 64-bit value, the next one fits only unsigned, and 1e300 is a floating-point number far
  // beyond both.
  const Case cases[] = {
      {"{}", true},
      {R"({"title": "T", "extra": {"a": 1}, "more": 2})", true},
      {R"({"duration_minutes": 45})", true},
      {R"({"duration_minutes": -45})", true},
      {R"({"duration_minutes": null})", true},
      // Any number is a length: the schema's bounds are the model's to keep, not the reader's.
      {R"({"duration_minutes": 45.5})", true},
      {R"({"duration_minutes": 1e300})", true},
      {R"({"duration_minutes": -1e300})", true},
      {R"({"duration_minutes": 9223372036854775807})", true},
      {R"({"duration_minutes": 9223372036854775808})", true},
      {R"({"duration_minutes": "45"})", false},
      {R"({"video": "meet"})", true},
      {R"({"video": "url"})", true},
      {R"({"video": "none"})", true},
      {R"({"video": "unspecified"})", true},
      {R"({"video": null})", true},
      // The video kind is taken as written, not compared with the tool's words.
      {R"({"video": "phone"})", true},
      {R"({"video": "Meet"})", true},
      {R"({"video": 1})", false},
      {R"({"people": ["a", "b"]})", true},
      {R"({"people": []})", true},
      {R"({"people": null})", true},
      {R"({"people": ["a", 1]})", false},
      {R"({"people": "a"})", false},
      {R"({"confidence": null, "all_day": null})", true},
      {R"({"all_day": "yes"})", false},
      {R"({"title": 3})", false},
      {R"({"confidence": "high"})", false},
      {"[]", false},
      {"\"text\"", false},
      {"1", false},
      {"null", false},
  };
  for (const auto& c : cases) {
    const auto value = nlohmann::json::parse(c.json);
    EXPECT_EQ(ai_event_details::answer_of(&value).has_value(), c.reads) << c.json;
  }
  // A null pointer, meaning no JSON at all, gives no answer, just like the JSON value null in the
  // table.
  EXPECT_EQ(ai_event_details::answer_of(nullptr), std::nullopt);
  const auto titled = nlohmann::json::parse(R"({"title": "T", "place": "P"})");
  EXPECT_EQ(ai_event_details::answer_of(&titled)->place, "P");
  const auto timed = nlohmann::json::parse(R"({"duration_minutes": 45, "video": "url"})");
  EXPECT_EQ(ai_event_details::answer_of(&timed)->duration_minutes, 45);
  EXPECT_EQ(ai_event_details::answer_of(&timed)->video, "url");
  // An odd length or video kind still leaves the place the mail gives.
  const auto odd =
      nlohmann::json::parse(R"({"duration_minutes": 45.5, "video": "phone", "place": "P"})");
  const auto read = ai_event_details::answer_of(&odd);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->place, "P");
  EXPECT_EQ(read->video, "phone");
  // Texts come as written: white space of any kind at either end stays.
  const auto spaced = nlohmann::json::parse(
      "{\"title\": \" T\u00a0\", \"notes\": \"\u3000n\\t\", \"people\": [\" a \"]}");
  // The no-break and wide spaces stand in the JSON as raw UTF-8, while the tab is a JSON escape
  // that the parser resolves. All of them must come through at the ends of the texts.
  const auto kept = ai_event_details::answer_of(&spaced);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->title, " T\u00a0");
  EXPECT_EQ(kept->notes, "\u3000n\t");
  EXPECT_EQ(kept->people, std::vector<std::string>{" a "});
}

TEST_F(AiEventDetailsTest, BackfillRunsOnceOverRecentProposedEvents) {
  Stored m;
  // The place is cleared right after intake, so the "Hall A" expected later can only have been
  // written by the backfill.
  const auto id = letter_event(m, "bf", "Add it: " + calendar_link(kTwoText, "", "Hall+A"));
  exec("UPDATE calendar_ai_event SET location = NULL WHERE id = ?1", id);
  Stored old;
  // This event starts two days before kNow and so lies outside the one day that the backfill looks
  // back. Its letter must be missing from the result.
  const auto past =
      letter_event(old, "old", "Add it: " + calendar_link("", "", "Hall+B"), kNow - 2 * 24 * kHour);
  (void)past;
  // The result lists message ids, not event ids. The backfill also applies the calendar link
  // itself, which is why the place is filled without any reading by the model.
  EXPECT_THAT(writing([&](store::WriteTx& tx) { return ai_event_details::backfill(tx, kNow); }),
              IsOkAndHolds(ElementsAre(m.message)));
  EXPECT_EQ(details(id).location, "Hall A");
  // The mark is written: a second start does nothing.
  exec("UPDATE calendar_ai_event SET location = NULL WHERE id = ?1", id);
  // The event is again without a place and unread, so it would qualify as before; only the mark
  // from the first run keeps the list empty.
  EXPECT_THAT(writing([&](store::WriteTx& tx) { return ai_event_details::backfill(tx, kNow); }),
              IsOkAndHolds(IsEmpty()));
  EXPECT_EQ(details(id).location, std::nullopt);
}

// Which events the backfill takes: proposed, not read yet, from one day ago on (inclusive),
// each through its newest letter that is not deleted; none at all still writes the mark.
TEST_F(AiEventDetailsTest, BackfillChoosesEventsAndTheirNewestLetter) {
  EXPECT_THAT(writing([&](store::WriteTx& tx) { return ai_event_details::backfill(tx, kNow); }),
              IsOkAndHolds(IsEmpty()));
  EXPECT_THAT(reading([&](const store::Connection& c) {
                return extraction::meta_marked(c, ai_event_details::kBackfillMark);
              }),
              IsOkAndHolds(true));
  // The run on the empty database has left its mark, so it must go before the backfill can do any
  // work in the second half.
  exec("DELETE FROM meta WHERE key = ?1", std::string(ai_event_details::kBackfillMark));

  const auto link = "Add it: " + calendar_link(kTwoText, "", "Hall+A");
  Stored at_edge, too_old, dismissed, read_before, only_deleted, older, newer, later;
  // The starts are 48 hours apart at intake so that each letter gets its own event. The starts
  // that matter for the choice are set by SQL afterwards.
  const auto edge_id = letter_event(at_edge, "edge", link, kTwo + 1 * 48 * kHour);
  const auto old_id = letter_event(too_old, "old", link, kTwo + 2 * 48 * kHour);
  const auto dismissed_id = letter_event(dismissed, "dis", link, kTwo + 3 * 48 * kHour);
  const auto read_id = letter_event(read_before, "read", link, kTwo + 4 * 48 * kHour);
  const auto deleted_id = letter_event(only_deleted, "del", link, kTwo + 5 * 48 * kHour);
  const auto two_id = letter_event(older, "two", link, kTwo + 6 * 48 * kHour);
  const auto later_id = letter_event(later, "later", link, kTwo + 7 * 48 * kHour);
  // The two sides of the limit: a start exactly one day before kNow is still taken, a start one
  // unit earlier is not.
  exec("UPDATE calendar_ai_event SET starts_at = ?2 WHERE id = ?1", edge_id, kNow - kDay);
  exec("UPDATE calendar_ai_event SET starts_at = ?2 WHERE id = ?1", old_id, kNow - kDay - 1);
  exec("UPDATE calendar_ai_event SET status = 'dismissed' WHERE id = ?1", dismissed_id);
  exec("UPDATE calendar_ai_event SET details_at = 1 WHERE id = ?1", read_id);
  // The event itself stays proposed and gets a start inside the range below, so it drops out only
  // because it has no letter left that is not deleted.
  exec("UPDATE message SET deleted_at = 1 WHERE id = ?1", only_deleted.message);
  // A second letter of the same event, sent later: the newest one is read.
  newer = mail({.thread = "two", .at = kNow + kMin, .subject = "Moved", .text = link});
  // The second letter is tied to the event by a source row written directly, without absorb, so
  // the event's other fields stay as they were.
  exec(
      "INSERT INTO calendar_ai_event_source(message_id, ai_event_id, thread_id, added_at) "
      "VALUES (?1, ?2, ?3, ?4)",
      newer.message, two_id, newer.conversation, kNow);
  // Later events come after: ordered by start.
  exec("UPDATE calendar_ai_event SET starts_at = ?2 WHERE id = ?1", later_id, kNow + 9 * kDay);
  exec("UPDATE calendar_ai_event SET starts_at = ?2 WHERE id = ?1", two_id, kNow + 8 * kDay);
  exec("UPDATE calendar_ai_event SET starts_at = ?2 WHERE id = ?1", deleted_id, kNow + kDay);

  // Ordered by start: the edge event at one day before kNow, the one with two letters at eight
  // days after, the last at nine. Of the two letters only the newer is listed.
  EXPECT_THAT(writing([&](store::WriteTx& tx) { return ai_event_details::backfill(tx, kNow); }),
              IsOkAndHolds(ElementsAre(at_edge.message, newer.message, later.message)));
}

}  // namespace
}  // namespace orvel::triage::testing
