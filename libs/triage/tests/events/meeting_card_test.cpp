// The Home meeting card on a real encrypted database: the card of a calendar event as golden
// JSON, roles and the actions they allow, the answer channel, conflicts, the card of a meeting
// found in mail, and the facts of one event for the Home list.
#include <functional>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "../ai_fixture.h"
#include "orvel/contract/codec.h"
#include "orvel/testing/stored_json.h"
#include "orvel/triage/ai_events.h"
#include "orvel/triage/extraction.h"
#include "orvel/triage/meeting.h"

namespace orvel::triage::testing {
namespace {

using contract::types::extraction::InviteVariant;
using contract::types::extraction::MeetingRole;
using contract::types::extraction::MeetingVariant;
using core::time::TimeZone;
using meeting::MeetingGetInput;
using ::orvel::testing::ErrorIs;

// The scopes form one string that is split at white space. The calendar scope at its end is the
// one meeting::calendar_write() needs, so a test that wants an account without calendar rights
// stores plain "openid" instead.
constexpr const char* kWriteScopes =
    "openid https://www.googleapis.com/auth/gmail.modify https://www.googleapis.com/auth/calendar";

// A test seeds rows through the base class helpers and plain SQL, then reads the card back through
// one of the helpers here. Since the card is built from the stored rows at each call, a test may
// change a row and ask again to see the effect.
class MeetingCardTest : public AiTest {
 protected:
  // There is no WHERE clause, so the accounts present at this point all start with the calendar
  // write scope. Tests about missing rights overwrite the column afterwards, and the golden card
  // depends on this start for its "event" answer channel.
  MeetingCardTest() { exec("UPDATE account SET granted_scopes = ?1", kWriteScopes); }

  // The zone is fixed to Berlin so that the local city and the offset to the organizer's zone do
  // not depend on the machine running the test. The scope defaults to all accounts; a narrower
  // filter makes events of other accounts come back as not found.
  Result<meeting::MeetingDetail> card(
      MeetingGetInput input, const store::AccountFilter& scope = store::AccountFilter::all()) {
    return reading([&](const store::Connection& c) {
      return meeting::detail(c, scope, input, *TimeZone::named("Europe/Berlin"));
    });
  }
  // Fills the event id alone, so the card is looked up from the calendar side and the
  // conversation, if any, has to be found by the code under test.
  Result<meeting::MeetingDetail> event_card(std::int64_t id) {
    return card({.event_id = contract::ids::EventId(id)});
  }
  // Takes the id of a conversation, not of a message. Extractions and mailed answers are keyed by
  // message, so tests use m.conversation here and m.message for those rows.
  Result<meeting::MeetingDetail> mail_card(std::int64_t conversation) {
    return card({.thread_id = contract::ids::ThreadId(conversation)});
  }
  // Queues a job for account 1. The key inside the payload ties it to its subject: eventId for
  // rsvp_api and event_delete, threadId for event_insert, messageId for rsvp_mail. Jobs inserted
  // later count as newer, so the order of calls matters when one event has several.
  void remote_job(std::string_view kind, std::string_view state, const nlohmann::json& payload) {
    exec(
        "INSERT INTO remote_job(account_id, kind, payload_json, action_id, state, next_at) "
        "VALUES (1, ?1, ?2, 'a', ?3, 0)",
        kind, payload.dump(), state);
  }
};

TEST_F(MeetingCardTest, TheCardOfACalendarEventAsJson) {
  // The attendee list mixes real guests with entries that must not become guests: the room serves
  // as the place, while the entry with an empty address and the bare 7 are dropped. That leaves
  // three guests. The organizer's name is two blanks and so reads as null.
  const std::int64_t id = event({.title = "Quarterly review",
                                 .at = kTwo,
                                 .ends_at = kTwo + kHour,
                                 .attendees = R"([
      {"email": "ann@example.com", "name": "Ann", "status": "accepted"},
      {"email": "owner1@example.com", "self": true, "status": "needsAction"},
      {"email": "boss@example.com", "name": "  ", "organizer": true, "status": "tentative"},
      {"email": "room@resource.example", "name": "Room 4", "resource": true},
      {"email": "", "name": "nobody"}, 7])",
                                 .organizer = "Boss@Example.com"});
  // The location holds the same link as the conference data, so it is not taken as a place and
  // Room 4 stands in. The description has one line of real notes before the block fenced by the
  // dashed lines; the card must split the two into notes and boilerplate.
  exec(
      "UPDATE calendar_event SET location = 'Meet: https://meet.google.com/abc-defg-hij', "
      "conference_json = '{\"url\":\"https://meet.google.com/abc-defg-hij\",\"name\":\"Google "
      "Meet\"}', start_tz = 'America/New_York', description = ?2, reminders_json = '[10, 30]', "
      "html_link = 'https://calendar.example/e', ical_uid = 'uid-1' WHERE id = ?1",
      id,
      std::string("Numbers first\n-::~:~::~:~::-\nJoin with Google Meet: "
                  "https://meet.google.com/abc-defg-hij\n-::~:~::~:~::-"));
  // With a reader's role on the calendar the card still offers the "event" answer channel, because
  // that depends on the account's scope and the owner's place among the guests. Cancelling and
  // removing stay off.
  exec("UPDATE calendar SET name = 'Work', color = '#0b8043', access_role = 'reader'");
  // Another event at that time is the clash; the event's own UID never clashes.
  event({.title = "Dentist", .at = kTwo + 30 * kMin, .ends_at = kTwo + kHour});
  // The copy starts 30 minutes before "Dentist". As the earliest clash is the one named, it would
  // take the hint's title if the shared UID did not exclude it.
  const std::int64_t twin = event({.title = "Copy", .at = kTwo});
  exec("UPDATE calendar_event SET ical_uid = 'uid-1' WHERE id = ?1", twin);

  const auto detail = event_card(id);
  ASSERT_TRUE(detail.has_value()) << detail.error().message;
  // Comparing parsed documents makes the order of keys irrelevant but still tells a missing key
  // from one that is null. A field added to the card's JSON fails this test until it is added
  // below.
  const auto json = nlohmann::json::parse(*contract::to_text(*detail));
  // The end is 3,600,000 ms after the start, one hour, and conflictAt is 1,800,000 ms after it,
  // the 30 minutes of "Dentist". The start is 14:00 UTC, which is 09:00 in New York and 15:00 in
  // Berlin, hence the difference of -360 minutes. The tally counts the three guests and not the
  // room.
  const auto want = nlohmann::json::parse(R"({
    "title": "Quarterly review", "startsAt": 1800021600000, "endsAt": 1800025200000,
    "allDay": false, "accountId": 1, "eventId": )" +
                                          std::to_string(id) + R"(, "threadId": null,
    "localCity": "Berlin",
    "organizerTz": {"iana": "America/New_York", "short": "ET", "city": "New York",
                    "diffMinutes": -360},
    "organizerName": null, "recurring": false,
    "calendar": {"name": "Work", "color": "#0b8043", "accountAddress": "owner1@example.com",
                 "reminders": [10, 30]},
    "video": {"kind": "meet", "url": "https://meet.google.com/abc-defg-hij", "name": "Google Meet"},
    "place": {"text": "Room 4", "googleUrl": "https://www.google.com/maps/search/?api=1&query=Room%204",
              "appleUrl": "https://maps.apple.com/?q=Room%204"},
    "guests": [
      {"name": null, "email": "boss@example.com", "status": "tentative", "organizer": true,
       "optional": false, "isSelf": false},
      {"name": null, "email": "owner1@example.com", "status": "awaiting", "organizer": false,
       "optional": false, "isSelf": true},
      {"name": "Ann", "email": "ann@example.com", "status": "accepted", "organizer": false,
       "optional": false, "isSelf": false}],
    "guestsOmitted": false,
    "tally": {"accepted": 1, "tentative": 1, "declined": 0, "awaiting": 1},
    "notes": "Numbers first",
    "boilerplate": {"text": "-::~:~::~:~::-\nJoin with Google Meet: https://meet.google.com/abc-defg-hij\n-::~:~::~:~::-",
                    "kind": "meet"},
    "source": "calendar", "mail": null, "role": "guest", "myStatus": null, "needsAnswer": true,
    "hint": {"free": false, "conflictTitle": "Dentist", "conflictAt": 1800023400000},
    "actions": {"rsvp": "event", "emailGuests": true, "cancel": false, "remove": false,
                "addToCalendar": false, "replyToSender": false, "edit": false},
    "reconnect": false, "htmlLink": "https://calendar.example/e", "pendingRemoval": false})");
  // The dump prints the whole actual card on failure, so it can be compared with the expected text
  // at once.
  EXPECT_EQ(json, want) << json.dump(2);

  // A calendar answer on its way wins over the stored one and ends the question.
  remote_job("rsvp_api", "running", {{"eventId", id}, {"partstat", "ACCEPTED"}});
  // The job holds "ACCEPTED" in capitals, while the attendee row still says needsAction. The card
  // must match the value without regard to case and prefer the job over the row.
  const auto answered = event_card(id);
  EXPECT_EQ(answered->my_status, contract::enums::PartStat::kAccepted);
  EXPECT_FALSE(answered->needs_answer);
  // The clash is still in the calendar, but the hint goes together with the question it was meant
  // to help answer.
  EXPECT_EQ(answered->hint, std::nullopt);
  // Index 1 is the owner, since the organizer is sorted to the front and the owner comes next. The
  // queued answer must show in the guest list too, or the card would contradict its own my_status.
  EXPECT_EQ(answered->guests[1].status, contract::types::extraction::GuestStatus::kAccepted);
}

TEST_F(MeetingCardTest, RolesAndTheActionsTheyAllow) {
  // One row is one event. An absent attendees, organizer or access_role leaves that fact unknown,
  // and the two flags at the end are the expected actions: cancel is for an event with other
  // people, remove for one of the owner's own.
  struct Case {
    const char* name;
    std::string event_type;
    bool organizer_self;
    std::optional<std::string> attendees;
    std::optional<std::string> organizer;
    std::optional<std::string> access_role;
    MeetingRole role;
    bool cancel;
    bool remove;
  };
  // Neither list has an entry marked as self, so the owner is not a guest in any case below and no
  // answer channel may appear.
  const std::string other = R"([{"email":"ann@example.com"}])";
  const std::string rooms_only = R"([{"email":"r@res.example","resource":true}])";
  // The rows show which fact wins. A birthday is read-only even when organizer_self is set. An
  // organizer whose attendees are all rooms has nobody to notify, so the event is removed and not
  // cancelled. With no people at all, the calendar's access role decides: "owner" makes the event
  // the user's own, "reader" makes it read-only.
  const std::vector<Case> cases = {
      {"birthday", "birthday", true, other, std::nullopt, std::nullopt, MeetingRole::kReadonly,
       false, false},
      {"organizer with a guest", "default", true, other, std::nullopt, std::nullopt,
       MeetingRole::kOrganizer, true, false},
      {"organizer with rooms only", "default", true, rooms_only, std::nullopt, std::nullopt,
       MeetingRole::kOwn, false, true},
      {"someone else's event", "default", false, other, "x@example.com", std::nullopt,
       MeetingRole::kReadonly, false, false},
      {"no people, writable calendar", "default", false, std::nullopt, std::nullopt, "owner",
       MeetingRole::kOwn, false, true},
      {"no people, read-only calendar", "default", false, std::nullopt, std::nullopt, "reader",
       MeetingRole::kReadonly, false, false},
  };
  for (const auto& c : cases) {
    // Starting each case from an empty table leaves a single event at the end of the loop, which
    // the lookup by max(id) below relies on.
    exec("DELETE FROM calendar_event");
    const std::int64_t id =
        event({.title = c.name, .attendees = c.attendees, .organizer = c.organizer});
    // The type and the organizer flag are set by a second statement after the insert, so the card
    // must not be read before this line.
    exec("UPDATE calendar_event SET event_type = ?2, organizer_self = ?3 WHERE id = ?1", id,
         c.event_type, c.organizer_self ? 1 : 0);
    exec("UPDATE calendar SET access_role = ?1", c.access_role);
    const auto d = event_card(id);
    ASSERT_TRUE(d.has_value()) << c.name;
    EXPECT_EQ(d->role, c.role) << c.name;
    EXPECT_EQ(d->actions.cancel, c.cancel) << c.name;
    EXPECT_EQ(d->actions.remove, c.remove) << c.name;
    EXPECT_EQ(d->actions.rsvp, std::nullopt) << c.name;
  }
  // A pending removal and a missing write scope take removal away; the latter asks to reconnect.
  const std::int64_t own = exec_id("SELECT max(id) FROM calendar_event");
  // An unknown role counts as writable, so the event becomes the user's own and would be
  // removable. Without this step the checks below would pass for the wrong reason, because a
  // reader's event offers no removal anyway.
  exec("UPDATE calendar SET access_role = NULL");
  remote_job("event_delete", "pending", {{"eventId", own}});
  EXPECT_TRUE(event_card(own)->pending_removal);
  EXPECT_FALSE(event_card(own)->actions.remove);
  // The queued removal has to go first, so that the missing scope is the one thing left that can
  // take the action away.
  exec("DELETE FROM remote_job");
  exec("UPDATE account SET granted_scopes = 'openid'");
  EXPECT_FALSE(event_card(own)->actions.remove);
  EXPECT_TRUE(event_card(own)->reconnect);
  // A read-only event asks for no reconnect, whatever the scopes.
  const std::int64_t readonly = event({.attendees = other, .organizer = "x@example.com"});
  EXPECT_EQ(event_card(readonly)->role, MeetingRole::kReadonly);
  EXPECT_FALSE(event_card(readonly)->reconnect);
}

TEST_F(MeetingCardTest, OnlyTheNewestLiveCalendarAnswerWithAKnownValueCounts) {
  using contract::enums::PartStat;
  // The calendar row always stores "declined" and the attendee entry always says needsAction, so a
  // case differs from the others only through its jobs.
  struct Case {
    std::vector<std::pair<std::string, std::string>> jobs;  // (state, partstat), oldest first
    std::optional<PartStat> status;
    bool needs_answer;
  };
  // A failed or cancelled job is passed over: the status falls back to the stored "declined", and
  // the question stays open because the attendee entry still says needsAction. A job in state
  // "unknown" does count. The last row has the same status as the first two, but there it comes
  // from the older pending job behind the failed one, which is why needs_answer is false.
  const std::vector<Case> cases = {
      {{{"failed", "accepted"}}, PartStat::kDeclined, true},
      {{{"cancelled", "accepted"}}, PartStat::kDeclined, true},
      {{{"done", "Tentative"}}, PartStat::kTentative, false},
      {{{"unknown", "accepted"}}, PartStat::kAccepted, false},
      // The newest job decides even when its value is unknown: no pending answer then.
      {{{"done", "accepted"}, {"pending", "needsAction"}}, PartStat::kDeclined, true},
      {{{"pending", "declined"}, {"failed", "accepted"}}, PartStat::kDeclined, false},
  };
  // Events and jobs of earlier rounds stay in the database. They do not mix, because the payload
  // of each job names the event of its own round.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::int64_t id = event({.attendees = R"([{"email":"owner1@example.com","self":true,
                                     "status":"needsAction"}, {"email":"ann@example.com"}])",
                                   .organizer = "ann@example.com"});
    // The stored answer differs from the accepted and tentative values in the jobs, so the status
    // tells which source the card used.
    exec("UPDATE calendar_event SET my_partstat = 'declined' WHERE id = ?1", id);
    // The jobs go in oldest first, as listed, so that the last pair becomes the newest one.
    for (const auto& [state, partstat] : cases[i].jobs) {
      remote_job("rsvp_api", state, {{"eventId", id}, {"partstat", partstat}});
    }
    const auto d = event_card(id);
    ASSERT_TRUE(d.has_value()) << i;
    EXPECT_EQ(d->my_status, cases[i].status) << i;
    EXPECT_EQ(d->needs_answer, cases[i].needs_answer) << i;
  }
}

TEST_F(MeetingCardTest, AGuestWithoutCalendarRightsAnswersByMailWhenTheInvitationCameByMail) {
  // With plain "openid" the answer cannot go through the calendar, which leaves mail as the only
  // possible channel.
  exec("UPDATE account SET granted_scopes = 'openid'");
  const std::int64_t id = event({.attendees = R"([{"email":"owner1@example.com","self":true,
                                   "status":"needsAction"}, {"email":"ann@example.com"}])",
                                 .organizer = "ann@example.com"});
  // The UID is the link between the calendar event and the invitation stored for the mail further
  // down; both must read "uid-9" for the card to join them.
  exec("UPDATE calendar_event SET ical_uid = 'uid-9' WHERE id = ?1", id);
  // Without a mail: no answer channel, and a reconnect.
  EXPECT_EQ(event_card(id)->actions.rsvp, std::nullopt);
  // An answer is wanted but there is no way to send it, so the card asks for the missing rights.
  EXPECT_TRUE(event_card(id)->reconnect);
  const auto m = mail({.thread = "inv", .at = kNow, .subject = "Invitation"});
  // The UID goes into the extra data next to the invitation and not into the invitation itself.
  // The conversation is linked to the event through that UID, not through the title or the time.
  ASSERT_THAT(writing([&](store::WriteTx& tx) {
                contract::types::extraction::InviteExtraction invite;
                invite.title = "Review";
                invite.starts_at = kTwo;
                return extraction::upsert(
                    tx, m.message, extraction::Kind::kInvite, InviteVariant{invite},
                    {{"uid", "uid-9"}, {"method", "REQUEST"}}, true, std::nullopt);
              }),
              IsOk());
  // The same event is read again. The invitation found by UID changes the source and the
  // conversation, and it opens the mail channel.
  auto d = event_card(id);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->source, meeting::MeetingSource::kInvite);
  EXPECT_EQ(d->thread_id, contract::ids::ThreadId(m.conversation));
  EXPECT_EQ(d->actions.rsvp, contract::types::extraction::RsvpChannel::kMail);
  // Calendar rights are still missing, but as the answer can go by mail there is no reason to
  // reconnect.
  EXPECT_FALSE(d->reconnect);
  // Losing the right to write closes the mail channel as well, so the card is back to no channel
  // and a request to reconnect.
  exec("UPDATE account SET can_write = 0");
  d = event_card(id);
  EXPECT_EQ(d->actions.rsvp, std::nullopt);
  EXPECT_TRUE(d->reconnect);
}

TEST_F(MeetingCardTest, ConflictsLeaveOutWhatCannotClash) {
  // Calls the conflict search directly for account 1. The exclusion names the id 999 and no UID,
  // so the events seeded here have to be left out for their own properties and not as the meeting
  // being asked about.
  const auto hint = [&](std::int64_t start, std::optional<std::int64_t> end) {
    return reading([&](const store::Connection& c) {
      return meeting::conflict_hint(c, 1, start, end, meeting::Exclusion{999, std::nullopt});
    });
  };
  // Each of these would clash but may not.
  const std::int64_t declined = event({.title = "declined", .at = kTwo});
  exec("UPDATE calendar_event SET my_partstat = 'declined' WHERE id = ?1", declined);
  event({.title = "cancelled", .at = kTwo, .status = "cancelled"});
  event({.title = "all day", .at = kTwo, .all_day = true});
  const std::int64_t free = event({.title = "free", .at = kTwo});
  exec("UPDATE calendar_event SET transparency = 'transparent' WHERE id = ?1", free);
  const std::int64_t wl = event({.title = "office", .at = kTwo});
  exec("UPDATE calendar_event SET event_type = 'workingLocation' WHERE id = ?1", wl);
  // Same time but another account: the search covers the calendar of the account it is given.
  event({.account = 2, .title = "other account", .at = kTwo});
  // Without an end the window runs for an hour from the start, which still finds nothing among the
  // events so far.
  EXPECT_TRUE(hint(kTwo, std::nullopt)->free);
  // The window is an hour when the end is missing or not after the start.
  event({.title = "later", .at = kTwo + 59 * kMin});
  // Inserted after "later" but starting nine minutes before it. The hint must therefore pick by
  // start time and not by the order of the rows.
  event({.title = "earliest", .at = kTwo + 50 * kMin});
  // An end equal to the start counts as missing, so the window is 60 minutes long and holds the
  // events at minutes 50 and 59.
  EXPECT_EQ(hint(kTwo, kTwo)->conflict_title, "earliest");
  // A real end is respected: the window closes at minute 10, before either event begins.
  EXPECT_TRUE(hint(kTwo, kTwo + 10 * kMin)->free);
  // At the top of the time range the hour's window ends at the largest moment.
  constexpr std::int64_t kTop = std::numeric_limits<std::int64_t>::max();
  // The hour's window from kTop - 1000 would need 3,600,000 more milliseconds than the type can
  // hold. Adding them would overflow a signed integer, so the end is capped at kTop, and this
  // event at kTop - 10 still lies inside.
  event({.title = "last", .at = kTop - 10, .ends_at = kTop});
  EXPECT_EQ(hint(kTop - 1000, std::nullopt)->conflict_title, "last");
  // The events stay where they are. With the calendars no longer selected for availability, the
  // same question that would now find "earliest" reports free time.
  exec("UPDATE calendar SET selected_availability = 0");
  EXPECT_TRUE(hint(kTwo, std::nullopt)->free);
}

TEST_F(MeetingCardTest, TheCardOfAMeetingFoundInMail) {
  // A meeting the model read, with its AI event's place, end and notes.
  const auto m =
      mail({.thread = "lunch", .at = kNow, .from = "bob@example.com", .subject = "Lunch?"});
  // The order inside the transaction matters: absorb() works from the meeting stored just before
  // it, and the update needs the id absorb() gives back. The place and the notes exist only on the
  // AI event, so they reach the card from there.
  ASSERT_THAT(writing([&](store::WriteTx& tx) -> Result<void> {
                ORVEL_TRY_VOID(extraction::upsert(tx, m.message, extraction::Kind::kMeeting,
                                                  MeetingVariant{{kTwo, "Lunch"}}, nullptr, true,
                                                  std::nullopt));
                ORVEL_TRY(auto id, ai_events::absorb(tx, m.message, TimeZone::utc()));
                return sqlx::run(tx.conn(),
                                 "UPDATE calendar_ai_event SET location = 'Cafe Roma', ends_at = "
                                 "?2, notes = 'Bring ID' WHERE id = ?1",
                                 *id, kTwo - 1);
              }),
              IsOk());
  // Offering to add the meeting takes a primary calendar with a writable role as well as the
  // scope. Without this row add_to_calendar would be false below.
  exec(
      "INSERT INTO calendar(account_id, remote_id, is_primary, access_role) VALUES (1, 'p', 1, "
      "'owner')");
  // The card is asked for by conversation, so the code has to find the meeting of the message in
  // it and the AI event that belongs to that meeting.
  auto d = mail_card(m.conversation);
  ASSERT_TRUE(d.has_value()) << d.error().message;
  EXPECT_EQ(d->title, "Lunch");
  EXPECT_EQ(d->starts_at.value(), kTwo);
  EXPECT_EQ(d->ends_at, std::nullopt);  // the AI event ends before it starts
  ASSERT_TRUE(d->place.has_value());
  EXPECT_EQ(d->place->text, "Cafe Roma");
  EXPECT_EQ(d->notes, "Bring ID");
  EXPECT_EQ(d->role, MeetingRole::kProposed);
  EXPECT_EQ(d->source, meeting::MeetingSource::kProposed);
  EXPECT_TRUE(d->actions.add_to_calendar);
  EXPECT_TRUE(d->actions.reply_to_sender);
  ASSERT_TRUE(d->mail.has_value());
  EXPECT_EQ(d->mail->subject, "Lunch?");

  // Once it is being added to the calendar it is not offered again.
  remote_job("event_insert", "pending", {{"threadId", m.conversation}});
  // The queued job names the conversation, which is enough to turn the source from proposed to
  // added, even though no calendar event exists yet.
  d = mail_card(m.conversation);
  EXPECT_EQ(d->source, meeting::MeetingSource::kAddedFromMail);
  EXPECT_FALSE(d->actions.add_to_calendar);
  // The action is gone because it is already under way and not for want of rights.
  EXPECT_FALSE(d->reconnect);

  // An invitation with a negative start keeps it and asks about no clash.
  const auto inv = mail({.thread = "inv", .at = kNow, .subject = "Invite"});
  // The invitation is built to test several fallbacks at once: a start five milliseconds before
  // the epoch, a location that is nothing but a video link, and an organizer with an address whose
  // name is left unset.
  ASSERT_THAT(writing([&](store::WriteTx& tx) {
                contract::types::extraction::InviteExtraction invite;
                invite.title = "Old";
                invite.starts_at = -5;
                invite.rsvp_possible = true;
                invite.location = "https://zoom.us/j/1";
                invite.organizer = contract::types::common::AddressRef{};
                invite.organizer->address = "org@example.com";
                return extraction::upsert(tx, inv.message, extraction::Kind::kInvite,
                                          InviteVariant{invite}, nullptr, true, std::nullopt);
              }),
              IsOk());
  d = mail_card(inv.conversation);
  ASSERT_TRUE(d.has_value());
  // The negative start is kept and not replaced by 0 or treated as missing.
  EXPECT_EQ(d->starts_at.value(), -5);
  EXPECT_TRUE(d->needs_answer);
  // The question is open, yet there is no hint: a missing hint means that the clash was not looked
  // up, which differs from a hint that says the time is free.
  EXPECT_EQ(d->hint, std::nullopt);
  EXPECT_EQ(d->role, MeetingRole::kInviteOnly);
  // The location is the video link itself, so it appears as the video and leaves the place empty.
  EXPECT_EQ(d->place, std::nullopt);
  ASSERT_TRUE(d->video.has_value());
  EXPECT_EQ(d->video->url, "https://zoom.us/j/1");
  EXPECT_EQ(d->organizer_name, "org@example.com");
  // The account does have the calendar scope here. The channel is mail because the invitation has
  // no calendar event through which it could be answered.
  EXPECT_EQ(d->actions.rsvp, contract::types::extraction::RsvpChannel::kMail);
  // Answered by mail already: no question.
  remote_job("rsvp_mail", "done", {{"messageId", inv.message}, {"partstat", "declined"}});
  // A finished mail job still counts as the answer. It is found by the id of the invitation's
  // message, and its value is also the status checked next.
  EXPECT_FALSE(mail_card(inv.conversation)->needs_answer);
  EXPECT_EQ(mail_card(inv.conversation)->my_status, contract::enums::PartStat::kDeclined);
}

// A meeting read from mail may be added to the primary calendar only with a calendar write
// scope and a writable role there; without the scope, but with a primary calendar, the card
// asks to reconnect.
TEST_F(MeetingCardTest, AddingAMailMeetingNeedsTheScopeAndAWritablePrimaryCalendar) {
  // The role "none" is a marker of this table and is stored as NULL, which counts as writable. It
  // is kept apart from an absent value, which means that there is no primary calendar at all. The
  // reader's row asks for no reconnect, since more scopes would not make that calendar writable.
  const struct {
    const char* name;
    const char* scopes;
    std::optional<std::string> primary_role;  // absent: no primary calendar; "none": no role
    bool add;
    bool reconnect;
  } cases[] = {
      {"scope and own calendar", kWriteScopes, "owner", true, false},
      {"scope and no primary calendar", kWriteScopes, std::nullopt, false, false},
      {"scope and a calendar without a role", kWriteScopes, "none", true, false},
      {"scope and a reader's calendar", kWriteScopes, "reader", false, false},
      {"no scope", "openid", "writer", false, true},
  };
  // Numbers the threads, so each round gets a conversation of its own with a single meeting in it.
  int n = 0;
  for (const auto& c : cases) {
    // Drops the primary calendar of the round before, which would otherwise still be there in the
    // case that wants none.
    exec("DELETE FROM calendar");
    if (c.primary_role) {
      exec(
          "INSERT INTO calendar(account_id, remote_id, is_primary, access_role) VALUES (1, 'p', "
          "1, ?1)",
          *c.primary_role == "none" ? std::optional<std::string>() : c.primary_role);
    }
    exec("UPDATE account SET granted_scopes = ?1", std::string(c.scopes));
    const auto m = mail({.thread = "m" + std::to_string(n++), .at = kNow, .subject = "Call?"});
    // Only the meeting is stored, without an AI event: the offer to add it does not depend on one.
    ASSERT_THAT(writing([&](store::WriteTx& tx) {
                  return extraction::upsert(tx, m.message, extraction::Kind::kMeeting,
                                            MeetingVariant{{kTwo, "Call"}}, nullptr, true,
                                            std::nullopt);
                }),
                IsOk());
    const auto d = mail_card(m.conversation);
    ASSERT_TRUE(d.has_value()) << c.name;
    EXPECT_EQ(d->actions.add_to_calendar, c.add) << c.name;
    EXPECT_EQ(d->reconnect, c.reconnect) << c.name;
  }
}

// Rows whose JSON does not read (an older version's, a damaged page) hold no keys: the card's
// lookups of invitations and of queued calendar jobs pass over them and still find the rows
// that read, instead of failing the whole card.
TEST_F(MeetingCardTest, RowsWhoseJsonDoesNotReadArePassedOver) {
  // The owner still has to answer, so the first two cases can show an invitation being found and
  // an answer being applied.
  const std::int64_t id = event({.attendees = R"([{"email":"owner1@example.com","self":true,
                                   "status":"needsAction"}, {"email":"ann@example.com"}])",
                                 .organizer = "ann@example.com"});
  exec("UPDATE calendar_event SET ical_uid = 'uid-9' WHERE id = ?1", id);
  const auto inv = mail({.thread = "inv", .at = kNow, .subject = "Invitation"});
  const auto lunch = mail({.thread = "lunch", .at = kNow, .subject = "Lunch?"});
  const auto broken = mail({.thread = "broken", .at = kNow, .subject = "Broken"});
  // Both readable rows are stored before the cases run, the invitation under the event's UID. The
  // third message gets no extraction here; its unreadable one is inserted by the first case.
  ASSERT_THAT(writing([&](store::WriteTx& tx) -> Result<void> {
                contract::types::extraction::InviteExtraction invite;
                invite.title = "Review";
                invite.starts_at = kTwo;
                ORVEL_TRY_VOID(extraction::upsert(
                    tx, inv.message, extraction::Kind::kInvite, InviteVariant{invite},
                    {{"uid", "uid-9"}, {"method", "REQUEST"}}, true, std::nullopt));
                ORVEL_TRY_VOID(extraction::upsert(tx, lunch.message, extraction::Kind::kMeeting,
                                                  MeetingVariant{{kTwo, "Lunch"}}, nullptr, true,
                                                  std::nullopt));
                return Result<void>{};
              }),
              IsOk());
  // The payload is a lone opening brace, which no JSON parser accepts. This needs its own insert
  // because remote_job() takes a parsed value and could not write broken text.
  const auto unreadable_job = [&](const char* kind, const char* state) {
    exec(
        "INSERT INTO remote_job(account_id, kind, payload_json, action_id, state, next_at) "
        "VALUES (1, ?1, '{', 'a', ?2, 0)",
        std::string(kind), std::string(state));
  };
  // Turns a failed card into a text beginning with "error". A lookup that breaks then shows up as
  // an ordinary mismatch with its message, and an absent value is not dereferenced.
  const auto shown = [](const Result<meeting::MeetingDetail>& d,
                        const std::function<std::string(const meeting::MeetingDetail&)>& then) {
    return d ? then(*d) : "error " + d.error().message;
  };
  // Gives the wire name of the answer, or "none", so the cases can compare plain text.
  const auto status = [](const meeting::MeetingDetail& d) {
    return d.my_status ? std::string(contract::enums::wire_name(*d.my_status)) : "none";
  };
  // Each case is a function because its rows must be inserted when its turn comes and not while
  // the table is built. The unreadable row goes in first and the good one after it, and the good
  // one must be found. The functions capture the ids above by reference, so they may not outlive
  // this test.
  const struct {
    const char* name;
    std::function<std::string()> run;
    std::string want;
  } cases[] = {
      {"an invitation in mail beside one whose data does not read",
       [&] {
         // The unreadable invitation belongs to a different message from the good one, so the
         // search by UID meets both rows.
         exec(
             "INSERT INTO extraction(message_id, kind, data_json, trusted) VALUES (?1, "
             "'invite', 'not json', 1)",
             broken.message);
         // The conversation is part of the expected text, which proves that the good invitation
         // was matched and not just any invitation. A missing conversation would print as 0.
         return shown(event_card(id), [](const auto& d) {
           return std::string(d.source == meeting::MeetingSource::kInvite ? "invite" : "other") +
                  " " + std::to_string(d.thread_id ? d.thread_id->value() : 0);
         });
       },
       "invite " + std::to_string(inv.conversation)},
      {"a calendar answer beside one that does not read",
       [&] {
         unreadable_job("rsvp_api", "running");
         remote_job("rsvp_api", "running", {{"eventId", id}, {"partstat", "ACCEPTED"}});
         return shown(event_card(id), status);
       },
       "accepted"},
      {"a removal beside one that does not read",
       [&] {
         unreadable_job("event_delete", "pending");
         remote_job("event_delete", "pending", {{"eventId", id}});
         return shown(event_card(id),
                      [](const auto& d) { return d.pending_removal ? "removing" : "kept"; });
       },
       "removing"},
      {"an answer by mail beside one that does not read",
       [&] {
         unreadable_job("rsvp_mail", "done");
         remote_job("rsvp_mail", "done", {{"messageId", inv.message}, {"partstat", "declined"}});
         return shown(mail_card(inv.conversation), status);
       },
       "declined"},
      {"a creation from mail beside one that does not read",
       [&] {
         unreadable_job("event_insert", "pending");
         remote_job("event_insert", "pending", {{"threadId", lunch.conversation}});
         return shown(mail_card(lunch.conversation), [](const auto& d) {
           return d.source == meeting::MeetingSource::kAddedFromMail ? "added" : "not added";
         });
       },
       "added"},
  };
  // The cases share one database and run in table order, so unreadable rows pile up and later
  // lookups must also get past those of earlier cases.
  for (const auto& c : cases) EXPECT_EQ(c.run(), c.want) << c.name;
}

// Times in stored invitation data: whole numbers within the signed 64-bit range are taken as
// they are; fractions, larger numbers and other types give a start of 0 and no end.
TEST_F(MeetingCardTest, InvitationTimesAreWholeSigned64BitNumbers) {
  // The data is kept as raw text because several of the rows could not be produced by writing out
  // a typed invitation.
  struct Case {
    std::string data;
    std::int64_t starts;
    std::optional<std::int64_t> ends;
  };
  // The first row has both ends of the signed 64-bit range, and the second pair of large numbers
  // is one past the top. 2.0 and 1e3 are whole in value but written as floating-point numbers, so
  // they are refused like 1.5. A bad start becomes 0, while a bad end is dropped.
  std::vector<Case> cases = {
      {R"({"invite":{"startsAt":-9223372036854775808,"endsAt":9223372036854775807}})",
       std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()},
      {R"({"invite":{"startsAt":1.5,"endsAt":2.0}})", 0, std::nullopt},
      {R"({"invite":{"startsAt":9223372036854775808,"endsAt":9223372036854775808}})", 0,
       std::nullopt},
      {R"({"invite":{"startsAt":"5","endsAt":true}})", 0, std::nullopt},
      {R"({"invite":{"startsAt":1e3}})", 0, std::nullopt},
      {R"({"invite":{}})", 0, std::nullopt},
      {"not json", 0, std::nullopt},
  };
  // Nor are times stored in a text a document parser would take but that is no JSON text.
  for (const auto& d :
       ::orvel::testing::not_json_copies(R"({"invite":{"startsAt":5,"endsAt":7}})")) {
    // The source text holds the times 5 and 7, so a parser that was too lenient would show exactly
    // these in place of 0 and no end.
    cases.push_back({d.text, 0, std::nullopt});
  }
  int n = 0;
  for (const auto& c : cases) {
    const auto m = mail({.thread = "t" + std::to_string(n++), .at = kNow});
    // The data is written into the statement as an SQL literal, and only the message id is bound.
    // Going past upsert() is what allows text that is not valid invitation data.
    exec("INSERT INTO extraction(message_id, kind, data_json, trusted) VALUES (?1, 'invite', " +
             ::orvel::testing::sql_text(c.data) + ", 1)",
         m.message);
    const auto d = mail_card(m.conversation);
    // Even data that does not read leaves a card: the row itself says that the conversation has an
    // invitation, and its members simply count as absent.
    ASSERT_TRUE(d.has_value()) << c.data;
    EXPECT_EQ(d->starts_at.value(), c.starts) << c.data;
    // Unwraps the moment into a plain number, so that an absent end and a wrong one both fail with
    // a readable message.
    EXPECT_EQ(d->ends_at ? std::optional(d->ends_at->value()) : std::nullopt, c.ends) << c.data;
  }
}

// The place is the location unless it holds the video link; the rooms stand in only for a
// missing location or one holding the link, never for a blank one.
TEST_F(MeetingCardTest, ThePlaceIsTheLocationElseTheRooms) {
  // The first room goes by its name and the second, whose name is blank, by its address; they are
  // joined with a comma. The last attendee is a person and must not appear in the place.
  const std::string rooms =
      R"([{"email":"r4@res.example","name":"Room 4","resource":true},)"
      R"({"email":"r5@res.example","name":"  ","resource":true},{"email":"ann@example.com"}])";
  const std::string link = "https://meet.google.com/abc-defg-hij";
  // The blank location is the case to watch: it is present, so the rooms do not replace it, and
  // being blank it gives no place either.
  const struct {
    const char* name;
    std::optional<std::string> location;
    std::optional<std::string> place;
  } cases[] = {
      {"no location", std::nullopt, "Room 4, r5@res.example"},
      {"the link as location", "Join at " + link, "Room 4, r5@res.example"},
      {"a blank location", "   ", std::nullopt},
      {"an address", "Main St 5", "Main St 5"},
  };
  for (const auto& c : cases) {
    exec("DELETE FROM calendar_event");
    const std::int64_t id = event({.attendees = rooms});
    // The conference link is the same in each case, so whether the location contains it is what
    // decides. An absent location is stored as NULL, which is not the same as the blank text.
    exec("UPDATE calendar_event SET location = ?2, conference_json = ?3 WHERE id = ?1", id,
         c.location, nlohmann::json{{"url", link}}.dump());
    const auto d = event_card(id);
    ASSERT_TRUE(d.has_value()) << c.name;
    EXPECT_EQ(d->place ? std::optional(d->place->text) : std::nullopt, c.place) << c.name;
  }
}

// Every guest flagged organizer comes first, in attendee order; the owner follows them.
TEST_F(MeetingCardTest, OrganizersComeFirstThenTheOwner) {
  // The list starts with a plain guest and has the organizers in the third and fifth places.
  // Sorting gives o1, o2, the owner, then Ann and Bob, so within each group the stored order
  // holds. The second organizer has a name, which must not be borrowed for the first.
  const std::int64_t id = event({.attendees = R"([{"email":"ann@example.com","name":"Ann"},
      {"email":"owner1@example.com","self":true},
      {"email":"o1@example.com","organizer":true},
      {"email":"bob@example.com"},
      {"email":"o2@example.com","name":"Second","organizer":true}])"});
  const auto d = event_card(id);
  ASSERT_TRUE(d.has_value());
  std::vector<std::string> order;
  for (const auto& g : d->guests) order.push_back(g.email);
  EXPECT_EQ(order,
            (std::vector<std::string>{"o1@example.com", "o2@example.com", "owner1@example.com",
                                      "ann@example.com", "bob@example.com"}));
  // The first organizer after sorting has no name: no organizer name at all.
  EXPECT_EQ(d->organizer_name, std::nullopt);
  // A list a document parser would take but that is no JSON text names no guest.
  for (const auto& damaged : ::orvel::testing::not_json_copies(
           R"([{"email":"ann@example.com","name":"Ann","organizer":true}])")) {
    // The damaged copies are of a list with a named organizer, so a lenient parser would show both
    // her entry and an organizer name.
    exec("UPDATE calendar_event SET attendees_json = " + ::orvel::testing::sql_text(damaged.text) +
             " WHERE id = ?1",
         id);
    const auto card = event_card(id);
    ASSERT_TRUE(card.has_value()) << damaged.what;
    // Checks for the one address and not for an empty list, so it makes no demand on other guests
    // the card may show.
    for (const auto& g : card->guests) EXPECT_NE(g.email, "ann@example.com") << damaged.what;
    EXPECT_EQ(card->organizer_name, std::nullopt) << damaged.what;
  }
}

TEST(MeetingRights, ScopesSplitAtAnyWhiteSpaceAndRolesAreExact) {
  // The escapes U+00A0, U+3000, U+0085 and U+2028 are white space in Unicode and split the string
  // as tab and form feed do. U+200B, the zero-width space, is not, so both scopes stay one unknown
  // word. A scope must match as a whole and in exact case, which rules out "calendar.readonly" and
  // "Calendar".
  const struct {
    const char* scopes;
    bool write;
  } scopes[] = {
      {"openid https://www.googleapis.com/auth/calendar", true},
      {"openid\u00a0https://www.googleapis.com/auth/calendar.events", true},
      {"https://www.googleapis.com/auth/calendar\u3000openid", true},
      {"openid\u0085https://www.googleapis.com/auth/calendar", true},
      {"openid\u2028https://www.googleapis.com/auth/calendar.events", true},
      {"openid\thttps://www.googleapis.com/auth/calendar\fx", true},
      {"openid\u200bhttps://www.googleapis.com/auth/calendar", false},
      {"https://www.googleapis.com/auth/calendar.readonly", false},
      {"https://www.googleapis.com/auth/Calendar", false},
      {"", false},
  };
  for (const auto& c : scopes) EXPECT_EQ(meeting::calendar_write(c.scopes), c.write) << c.scopes;
  // No stored role counts as writable, which the cards above rely on when access_role is NULL. A
  // role that is present must match exactly.
  EXPECT_TRUE(meeting::writable_role(std::nullopt));
  EXPECT_TRUE(meeting::writable_role("writer"));
  EXPECT_FALSE(meeting::writable_role("Owner"));
  EXPECT_FALSE(meeting::writable_role("reader"));
  // Unlike roles, answers are matched without regard to case. needsAction is no answer and gives
  // no value, and trailing blanks are not trimmed off.
  EXPECT_EQ(meeting::partstat_of("TENTATIVE"), contract::enums::PartStat::kTentative);
  EXPECT_EQ(meeting::partstat_of("needsAction"), std::nullopt);
  EXPECT_EQ(meeting::partstat_of("accepted "), std::nullopt);
}

TEST_F(MeetingCardTest, MissingAndOutOfScopeMeetings) {
  // With neither id there is nothing to look up, so the input is rejected as invalid and not
  // reported as not found.
  EXPECT_THAT(card({}), ErrorIs(ApiErrorIs(ErrorCode::kValidationFailed,
                                           "an event or a conversation is needed")));
  EXPECT_THAT(event_card(12345), ErrorIs(ApiErrorIs(ErrorCode::kNotFound, "event not found")));
  const std::int64_t id = event({});
  // The event exists, but the filter admits account 2 alone. The error is the same as for an
  // unknown id, so the reply does not reveal that there is such an event.
  EXPECT_THAT(card({.event_id = contract::ids::EventId(id)}, store::AccountFilter::only({2})),
              ErrorIs(ApiErrorIs(ErrorCode::kNotFound, "event not found")));
  // A conversation without any extraction. It is found, but it holds no meeting, hence a different
  // message from the one for events.
  const auto plain = mail({.thread = "plain", .at = kNow});
  EXPECT_THAT(mail_card(plain.conversation),
              ErrorIs(ApiErrorIs(ErrorCode::kNotFound, "no meeting in this conversation")));
  // The event wins when both are given.
  EXPECT_EQ(card({.event_id = contract::ids::EventId(id),
                  .thread_id = contract::ids::ThreadId(plain.conversation)})
                ->event_id,
            contract::ids::EventId(id));
}

TEST_F(MeetingCardTest, EventFactsForTheHomeList) {
  // Of the three attendees the owner and the room do not count, which leaves a guest count of 1.
  const std::int64_t id = event({.attendees = R"([{"email":"owner1@example.com","self":true,
      "status":"needsAction"},{"email":"a@x.example"},{"email":"r@res.example","resource":true}])",
                                 .organizer = "a@x.example"});
  // The link is stored in the location with no conference data, so the video kind has to be
  // recognised from there. A set orvel_thread marks the event as added from mail.
  exec(
      "UPDATE calendar_event SET location = 'https://teams.live.com/meet/1', orvel_thread = 't' "
      "WHERE id = ?1",
      id);
  // The answer has two layers: the outer one tells whether the read worked, the inner one whether
  // the event exists.
  const auto facts = [&](std::int64_t e) {
    return reading(
        [&](const store::Connection& c) { return meeting::event_facts(c, e, TimeZone::utc()); });
  };
  const auto f = facts(id);
  // The outer layer is tested first, because the inner one may be looked at only when the read has
  // succeeded.
  ASSERT_TRUE(f.has_value() && f->has_value());
  EXPECT_EQ((*f)->guest_count, 1U);
  EXPECT_TRUE((*f)->needs_answer);
  EXPECT_EQ((*f)->source, meeting::MeetingSource::kAddedFromMail);
  EXPECT_EQ((*f)->video, meeting::VideoKind::kTeams);
  EXPECT_EQ((*f)->organizer_tz, std::nullopt);
  exec("DELETE FROM calendar_event WHERE id = ?1", id);
  // For a list a vanished event is no failure: the read succeeds with no facts, whereas the card
  // of the same id would report not found.
  EXPECT_THAT(facts(id), ::orvel::testing::IsOkAndHolds(std::nullopt));
}

// A name blank in Unicode white space is no name: a room goes by its address, a guest has none.
// The organizer's address matches an attendee's ignoring ASCII case only.
TEST_F(MeetingCardTest, BlankNamesAreBlankInUnicodeAndOrganizersMatchInAsciiCase) {
  // Each name consists only of characters that Unicode calls white space. Most of them lie outside
  // ASCII, so a test for plain blanks would take them for real names.
  for (const char* blank : {"\u0085", "\u2028", "\u3000", "\u2007", "\u00a0", "\t\f"}) {
    exec("DELETE FROM calendar_event");
    const auto attendees =
        nlohmann::json::array({{{"email", "r@res.example"}, {"name", blank}, {"resource", true}},
                               {{"email", "ann@example.com"}, {"name", blank}}});
    const auto d = event_card(event({.attendees = attendees.dump()}));
    ASSERT_TRUE(d.has_value()) << blank;
    ASSERT_TRUE(d->place.has_value()) << blank;
    EXPECT_EQ(d->place->text, "r@res.example") << blank;
    // The room is used for the place and not counted as a guest, so index 0 below is Ann.
    ASSERT_EQ(d->guests.size(), 1u) << blank;
    EXPECT_EQ(d->guests[0].name, std::nullopt) << blank;
  }
  // Only A to Z are folded. The O with umlaut differs between its two cases outside ASCII, and
  // U+212A, the Kelvin sign, would become "k" under full Unicode folding; neither may make a guest
  // the organizer.
  const struct {
    const char* organizer;
    const char* email;
    bool organizes;
  } cases[] = {{"OWNER@X.example", "owner@x.example", true},
               {"\u00d6wner@x.example", "\u00f6wner@x.example", false},
               {"K@x.example", "\u212a@x.example", false}};
  for (const auto& c : cases) {
    exec("DELETE FROM calendar_event");
    // The second attendee matches none of the organizers, so the tested address stays first
    // whether or not it is recognised.
    const auto attendees =
        nlohmann::json::array({{{"email", c.email}}, {{"email", "b@y.example"}}});
    const auto d = event_card(event({.attendees = attendees.dump(), .organizer = c.organizer}));
    ASSERT_TRUE(d.has_value()) << c.organizer;
    EXPECT_EQ(d->guests[0].organizer, c.organizes) << c.organizer;
  }
}

// The event's reminders when every one is an unsigned 32-bit minute count, else the calendar's
// defaults likewise, else none; an empty list of the event's own is its list.
TEST_F(MeetingCardTest, RemindersAreUnsigned32BitCountsElseTheCalendarDefaults) {
  // 4294967295 is the largest unsigned 32-bit number and is kept; one more than that, a negative
  // number or a fraction form such as 10.0 rejects the event's list and brings in the defaults.
  // The empty list is valid and must show no reminders in place of the default of 1.
  const struct {
    const char* own;
    const char* defaults;
    std::vector<std::uint32_t> shown;
  } cases[] = {{"[10,4294967295]", "[1]", {10, 4294967295u}},
               {"[4294967296]", "[1]", {1}},
               {"[-1]", "[1]", {1}},
               {"[10.0]", "[2]", {2}},
               {"[]", "[1]", {}},
               {"x", "y", {}}};
  for (const auto& c : cases) {
    exec("DELETE FROM calendar_event");
    const std::int64_t id = event({});
    exec("UPDATE calendar_event SET reminders_json = ?2 WHERE id = ?1", id, std::string(c.own));
    exec("UPDATE calendar SET default_reminders_json = ?1", std::string(c.defaults));
    const auto d = event_card(id);
    ASSERT_TRUE(d.has_value()) << c.own;
    ASSERT_TRUE(d->calendar.has_value()) << c.own;
    EXPECT_EQ(d->calendar->reminders, c.shown) << c.own;
  }
}

// Members of a stored invitation of the wrong type count as absent: a non-text organizer name
// gives way to the address, a non-boolean all-day or answer flag is false.
TEST_F(MeetingCardTest, InvitationMembersOfTheWrongTypeCountAsAbsent) {
  int n = 0;
  // In the first row the name is a number, so the address stands in. In the second it is an empty
  // text, which is of the right type and is kept as it is. The third has a stored answer, which
  // ends the question although an answer is possible. In the last the whole invitation is a text,
  // so all its members are absent.
  const struct {
    const char* data;
    std::optional<std::string> organizer;
    bool needs_answer;
    std::optional<contract::enums::PartStat> mine;
  } cases[] = {
      {R"({"invite":{"title":"A","startsAt":5,"organizer":{"name":5,"address":"a@x"},)"
       R"("allDay":"true","rsvpPossible":true}})",
       "a@x", true, std::nullopt},
      {R"({"invite":{"title":"A","startsAt":5,"organizer":{"name":"","address":"a@x"},)"
       R"("rsvpPossible":"true"}})",
       "", false, std::nullopt},
      {R"({"invite":{"title":"A","startsAt":5,"myStatus":"TENTATIVE","rsvpPossible":true}})",
       std::nullopt, false, contract::enums::PartStat::kTentative},
      {R"({"invite":"x"})", std::nullopt, false, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto m = mail({.thread = "w" + std::to_string(n++), .at = kNow});
    exec("INSERT INTO extraction(message_id, kind, data_json, trusted) VALUES (?1, 'invite', " +
             ::orvel::testing::sql_text(c.data) + ", 1)",
         m.message);
    const auto d = mail_card(m.conversation);
    ASSERT_TRUE(d.has_value()) << c.data;
    EXPECT_EQ(d->organizer_name, c.organizer) << c.data;
    // Holds for all rows: the first has the text "true" and the others have no such member, and
    // neither may read as an all-day meeting.
    EXPECT_FALSE(d->all_day) << c.data;
    EXPECT_EQ(d->needs_answer, c.needs_answer) << c.data;
    EXPECT_EQ(d->my_status, c.mine) << c.data;
  }
}

}  // namespace
}  // namespace orvel::triage::testing
