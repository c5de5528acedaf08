// Calendar actions end to end through the fake Google Calendar server: the refusal order of
// each kind, creating, changing and deleting single events and series, a series split with
// its guarded end step and its undo, deletions inside and after the undo window, answers from
// mail, completion of exactly the rows a job names, and the retry of failed creates.
#include <functional>
#include <limits>

#include "../calendar_fixture.h"
#include "orvel/testing/log_capture.h"

namespace orvel::actions::testing {
namespace {

namespace k = contract::actions::kind;
using contract::enums::PartStat;
using nlohmann::json;
using Scope = csync::RecurrenceScope;

json guests_json() {
  return json::parse(R"([{"email":"owner1@example.com","self":true,"organizer":true},
                         {"email":"Bo@Example.org"},{"email":"room@resource.example","resource":true}])");
}

// Builds a one-hour event on calendar 1, four weeks after the series start. It names no guests, no
// repeat rule and no time zone, so a test that needs one of them sets it on the returned value,
// and the zone in the queued job has to come from elsewhere.
k::EventCreate create(const std::string& title) {
  k::EventCreate c;
  c.event.calendar_id = contract::ids::CalendarId(1);
  c.event.title = title;
  c.event.starts_at = contract::wire::Ts(CalendarTest::kSeriesStart + 4 * CalendarTest::kWeek);
  c.event.ends_at = contract::wire::Ts(CalendarTest::kSeriesStart + 4 * CalendarTest::kWeek +
                                       CalendarTest::kHour);
  return c;
}

// Builds a change of the title alone, with nobody notified. Several tests call patch.title.reset()
// on the result and then set another field, or none at all; what is left is a valid event id and
// scope around an otherwise empty patch.
k::EventUpdate retitle(std::int64_t event, Scope scope, const std::string& title) {
  k::EventUpdate u;
  u.event_id = contract::ids::EventId(event);
  u.scope = scope;
  u.patch.title = title;
  u.send_updates = csync::SendUpdates::kNone;
  return u;
}

// Each row of the table expects one error code with its exact message and no new row in
// remote_job. A refusal therefore has to come before anything is queued, and a row that breaks
// more than one rule shows which rule is tested first.
TEST_F(CalendarTest, RefusalsInTheOrderTheyAreTested) {
  const auto own = event({.remote = "own"});
  const auto theirs = event({.remote = "theirs", .organizer_self = false});
  // The user is an attendee here but not the organiser, so an answer to this event is a legitimate
  // request. It is used below with callers that are not the user's window, where the refusal can
  // then be due to the caller alone.
  const auto guest =
      event({.remote = "guest",
             .attendees = json::parse(R"([{"email":"owner1@example.com","self":true}])"),
             .organizer_self = false});
  // The user organises this one and it has one real guest, which makes it fit for two refusals: a
  // removal, which wants no guests, and a cancellation that states the wrong number of them.
  const auto with_guests = event({.remote = "party", .attendees = guests_json()});
  auto occurrences = series();
  // A patch holding nothing but a repeat rule, aimed at a single occurrence. The title has to be
  // cleared, so that the refusal is about the rule and its scope and not about another field of
  // the change.
  k::EventUpdate rule = retitle(occurrences[2], Scope::kThis, "x");
  rule.patch.title.reset();
  rule.patch.recurrence = contract::wire::Patch<csync::Recurrence>::set(csync::Recurrence{});
  // The second member is the number of guests the caller believes the event has. It says 2 while
  // the stored list yields 1, so the request is answered as made from an outdated view of the
  // event.
  k::EventCancel cancel{contract::ids::EventId(with_guests), 2, std::nullopt};
  // This is the user's own window narrowed to account 2, while the calendar and the conversation
  // used with it belong to account 1. It passes the test of who is calling and then finds nothing,
  // so the answer is "not found" and does not reveal that the item exists elsewhere.
  auto limited = kernel::Caller::ui("main");
  limited.accounts = std::vector<contract::ids::AccountId>{contract::ids::AccountId(2)};
  // An empty patch works as a probe. "nothing to change" is answered only after the granted scope
  // and the organiser have been accepted, so a row that uses this request and gets that message
  // proves its odd setup passed the earlier tests. The same request with a scope that is not
  // recognised stops sooner, with kInsufficientScope.
  k::EventUpdate nothing = retitle(own, Scope::kThis, "x");
  nothing.patch.title.reset();
  const auto conversation = mail({}).second;
  auto nowhere = create("x");
  nowhere.event.calendar_id = contract::ids::CalendarId(999);
  // A stored time past the calendar's span (no reader stores one) has no end to snapshot.
  const auto far = event({.remote = "far",
                          .start = std::numeric_limits<std::int64_t>::max() - 1,
                          .end = std::nullopt,
                          .at_google = false});
  // The event starts out with a time and loses it in the setup of a later row. It is kept off the
  // fake server, as the refusals that use it end before any request.
  const auto untimed = event({.remote = "untimed", .at_google = false});
  // Its organiser address is set by each case below.
  const auto led = event({.remote = "led", .organizer_self = false});
  // The same empty-patch probe for an event led by a named organiser: "nothing to change" means
  // the organiser address was taken as the calendar itself, and kPermissionDenied means it was
  // taken as somebody else.
  k::EventUpdate led_nothing = retitle(led, Scope::kThis, "x");
  led_nothing.patch.title.reset();
  // The argument is pasted in as an SQL expression, not as text, so callers supply their own
  // quotes. That lets a row pass NULL or build a character with char(304), the dotted capital I,
  // whose simple lower-case form is a plain i: a comparison folding beyond ASCII could take it for
  // 'primary'.
  const auto led_is = [](const std::string& sql_value) {
    return "UPDATE calendar_event SET organizer_email = " + sql_value + " WHERE remote_id = 'led'";
  };
  // This conversation has a meeting with a readable time, so adding it gets past the conversation
  // and time tests. What stops it in the last row is the missing primary calendar.
  const auto [meeting_mail, meeting] = mail({.thread = "meeting"});
  exec("INSERT INTO extraction(message_id, kind, data_json, trusted) VALUES(" +
       std::to_string(meeting_mail) + ", 'meeting', '{\"meeting\":{\"when\":5}}', 1)");
  // An empty caller stands for the user's main window. The setup text is SQL that runs before the
  // request; several rows change how the granted scopes are separated, which shows that the list
  // is split at Unicode white space (U+0085, U+2028, U+3000) while a zero-width space, U+200B,
  // joins its neighbours into one unknown word.
  const struct {
    const char* name;
    contract::actions::ActionKind kind;
    std::optional<kernel::Caller> caller;
    std::string setup;  // undone after the case
    ErrorCode code;
    std::string message;
  } cases[] = {
      {"no such event",
       retitle(999, Scope::kThis, "x"),
       {},
       "",
       ErrorCode::kNotFound,
       "event not found"},
      {"create on another account's calendar", create("x"), limited, "", ErrorCode::kNotFound,
       "event not found"},
      {"create on a calendar that is not stored",
       nowhere,
       {},
       "",
       ErrorCode::kNotFound,
       "calendar not found"},
      {"scope after an ideographic space",
       nothing,
       {},
       "UPDATE account SET granted_scopes = 'openid' || char(12288) || "
       "'https://www.googleapis.com/auth/calendar'",
       ErrorCode::kValidationFailed,
       "nothing to change"},
      {"calendar without a stored role",
       nothing,
       {},
       "UPDATE calendar SET access_role = NULL",
       ErrorCode::kValidationFailed,
       "nothing to change"},
      {"no calendar scope",
       retitle(own, Scope::kThis, "x"),
       {},
       "UPDATE account SET granted_scopes = 'openid'",
       ErrorCode::kInsufficientScope,
       "this mailbox does not allow calendar changes; reconnect it"},
      {"scope after a tab",
       nothing,
       {},
       "UPDATE account SET granted_scopes = 'openid' || char(9) || "
       "'https://www.googleapis.com/auth/calendar'",
       ErrorCode::kValidationFailed,
       "nothing to change"},
      {"scope after a next-line, a vertical tab and a line separator",
       nothing,
       {},
       "UPDATE account SET granted_scopes = 'openid' || char(133) || 'x' || char(11) || 'y' || "
       "char(8232) || 'https://www.googleapis.com/auth/calendar.events'",
       ErrorCode::kValidationFailed,
       "nothing to change"},
      {"scope glued to a zero-width space (no white space) is no scope",
       nothing,
       {},
       "UPDATE account SET granted_scopes = 'https://www.googleapis.com/auth/calendar' || "
       "char(8203) || 'x'",
       ErrorCode::kInsufficientScope,
       "this mailbox does not allow calendar changes; reconnect it"},
      // The organiser is the calendar itself ('primary') in any ASCII case, or nobody named.
      {"organiser named as the calendar in capitals",
       led_nothing,
       {},
       led_is("'PRIMARY'"),
       ErrorCode::kValidationFailed,
       "nothing to change"},
      {"no organiser named",
       led_nothing,
       {},
       led_is("NULL"),
       ErrorCode::kValidationFailed,
       "nothing to change"},
      {"organiser matching the calendar only beyond ASCII case",
       led_nothing,
       {},
       led_is("'PR' || char(304) || 'MARY'"),
       ErrorCode::kPermissionDenied,
       "only the organizer can change this event"},
      {"read-only calendar",
       retitle(own, Scope::kThis, "x"),
       {},
       "UPDATE calendar SET access_role = 'reader'",
       ErrorCode::kPermissionDenied,
       "this calendar is read-only"},
      {"change by a guest",
       retitle(theirs, Scope::kThis, "x"),
       {},
       "",
       ErrorCode::kPermissionDenied,
       "only the organizer can change this event"},
      {"deletion by a guest",
       k::EventDelete{contract::ids::EventId(theirs)},
       {},
       "",
       ErrorCode::kValidationFailed,
       "only the organizer can delete this event; decline it instead"},
      {"repeat change of one occurrence",
       rule,
       {},
       "",
       ErrorCode::kValidationFailed,
       "a repeat change applies to this and following events or to all"},
      {"answer to my own event",
       k::EventRsvp{contract::ids::EventId(own), PartStat::kAccepted},
       {},
       "",
       ErrorCode::kValidationFailed,
       "not a guest of this event"},
      {"cancel with a changed guest list",
       cancel,
       {},
       "",
       ErrorCode::kValidationFailed,
       "the guest list changed; open the event again"},
      {"remove an event with guests",
       k::EventRemove{contract::ids::EventId(with_guests)},
       {},
       "",
       ErrorCode::kValidationFailed,
       "only my own event without guests can be removed"},
      {"remove an event past the calendar's span",
       k::EventRemove{contract::ids::EventId(far)},
       {},
       "",
       ErrorCode::kValidationFailed,
       "the event time is out of range"},
      {"delete an event past the calendar's span",
       k::EventDelete{contract::ids::EventId(far)},
       {},
       "",
       ErrorCode::kValidationFailed,
       "the event time is out of range"},
      {"add without a meeting",
       k::EventAdd{contract::ids::ThreadId(999)},
       {},
       "",
       ErrorCode::kNotFound,
       "conversation not found"},
      // Another account's conversation is answered as one that does not exist.
      {"add from another account's conversation",
       k::EventAdd{contract::ids::ThreadId(conversation)}, limited, "", ErrorCode::kNotFound,
       "conversation not found"},
      {"cancel by a guest",
       k::EventCancel{contract::ids::EventId(theirs), 0, std::nullopt},
       {},
       "",
       ErrorCode::kValidationFailed,
       "only the organiser can cancel this event"},
      {"remove an event without a time",
       k::EventRemove{contract::ids::EventId(untimed)},
       {},
       "UPDATE calendar_event SET starts_at = NULL WHERE remote_id = 'untimed'",
       ErrorCode::kValidationFailed,
       "event without a time"},
      // The same stored event, with no start, is no event to the Calendar screen.
      {"change an event without a start",
       retitle(untimed, Scope::kThis, "x"),
       {},
       "",
       ErrorCode::kNotFound,
       "event not found"},
      {"delete an event without a start",
       k::EventDelete{contract::ids::EventId(untimed)},
       {},
       "",
       ErrorCode::kNotFound,
       "event not found"},
      {"add in a mailbox without a primary calendar",
       k::EventAdd{contract::ids::ThreadId(meeting)},
       {},
       "UPDATE calendar SET is_primary = 0",
       ErrorCode::kValidationFailed,
       "this mailbox has no calendar"},
  };
  // The order of the rows matters. The cleared start of 'untimed' stays in place and the two rows
  // after it rely on it, each 'led' row overwrites the organiser address of the one before, and
  // the row that takes away the primary calendar comes last because nothing in the loop gives it
  // back.
  for (const auto& c : cases) {
    if (!c.setup.empty()) exec(c.setup);
    // The count is taken after the setup and compared after the request, so a refusal that had
    // already queued a job would show up even though its error looked right.
    const auto before = count("SELECT count(*) FROM remote_job");
    auto applied =
        apply(ActionRequest{c.kind, target::None{}}, c.caller.value_or(kernel::Caller::ui("main")));
    EXPECT_THAT(applied, ErrorIs(ApiErrorIs(c.code, c.message))) << c.name;
    EXPECT_EQ(count("SELECT count(*) FROM remote_job"), before) << c.name;
    // Both columns are written after every row, changed or not, so each row starts with a scope
    // that allows calendar changes and a role that allows writing. Without this the first row that
    // takes the scope away would make the rows after it fail with kInsufficientScope.
    exec("UPDATE account SET granted_scopes = 'https://www.googleapis.com/auth/calendar.events'");
    exec("UPDATE calendar SET access_role = 'owner'");
  }
  // Callers other than the user's own window are refused first, even for events they
  // could read.
  const contract::actions::ActionKind kinds[] = {
      retitle(own, Scope::kThis, "x"),
      k::EventRsvp{contract::ids::EventId(guest), PartStat::kAccepted}};
  // These callers have access to account 1 or are the system itself, so the refusal does not come
  // from a missing account. An MCP client, a workflow and the system get the same answer for a
  // change of the user's own event and for an answer to an invitation.
  for (const auto& caller :
       {kernel::Caller::mcp(1, {}, {contract::ids::AccountId(1)}),
        kernel::Caller::workflow(1, {contract::ids::AccountId(1)}), kernel::Caller::system()}) {
    for (const auto& kind : kinds) {
      // The planner is called directly inside a write transaction, without going through apply.
      // The refusal is thus shown to be the planner's own and not one that a layer above it gives
      // first.
      auto planned = write_job(db(), [&](store::WriteTx& tx) {
        std::vector<contract::ids::AccountId> accounts;
        kernel::EffectLog log;
        return calendar_jobs::plan(tx, caller, kind, accounts, "a", std::nullopt, log);
      });
      EXPECT_THAT(planned, ErrorIs(ApiErrorIs(ErrorCode::kPermissionDenied,
                                              "only the user can change a calendar")));
    }
  }
  // A kind that is no calendar action never reaches a planner.
  auto other = write_job(db(), [&](store::WriteTx& tx) {
    std::vector<contract::ids::AccountId> accounts;
    kernel::EffectLog log;
    return calendar_jobs::plan(tx, kernel::Caller::ui("main"), k::Archive{}, accounts, "a",
                               std::nullopt, log);
  });
  // The code is kInternal because no request of the user leads here: another kind reaching this
  // planner would be a mistake in the dispatch, and it is reported as an error instead of being
  // planned as something else.
  EXPECT_THAT(other, ErrorIs(ApiErrorIs(ErrorCode::kInternal, "not a calendar action")));
}

// Follows a create from the queue to Google, into the local table and back. The event id exists
// only once Google has answered, so it is read out of the job's payload, where the run stores it
// as createdId.
TEST_F(CalendarTest, CreateRunsOnceAndItsUndoDeletesTheEvent) {
  // The padding shows that a title typed in the Calendar screen is trimmed: two spaces on either
  // side go in and "Review" arrives both at Google and in the local row.
  auto c = create("  Review  ");
  c.event.attendees = std::vector<csync::EventAttendeeInput>{{"bo@example.org", "Bo", false}};
  c.event.send_updates = csync::SendUpdates::kAll;
  const auto action = act(c);
  const auto j = last_job();
  EXPECT_EQ(job(j, "kind"), "event_insert");
  EXPECT_EQ(job(j, "json_extract(payload_json, '$.timeZone')"), "UTC");  // the clock's zone
  // A create has no local row while its job waits, so the calendar table stays empty until the run
  // is done. Code that looks for a new event before that has to look at the job.
  EXPECT_EQ(count("SELECT count(*) FROM calendar_event"), 0);  // nothing local before Google
  run_due();
  EXPECT_EQ(job(j, "state"), "done");
  const std::string created = job(j, "json_extract(payload_json, '$.createdId')");
  EXPECT_EQ(fake_event(created)["summary"], "Review");
  EXPECT_EQ(text("SELECT title FROM calendar_event WHERE remote_id = '" + created + "'"), "Review");

  auto undone = undo(action);
  ASSERT_THAT(undone, IsOk());
  // By now the event is at Google, so undo cannot simply cancel the job. It queues a deletion
  // instead, and the message key tells the user that the event is deleted.
  EXPECT_EQ(undone->message_key, "undo.eventDeleted");
  const auto back = last_job();
  EXPECT_EQ(job(back, "kind"), "event_delete");
  // SQLite's json_extract gives a JSON true as 1. The flag is true because the create was sent
  // with updates to all and had a guest; a compensating delete for a create without guests carries
  // false.
  EXPECT_EQ(job(back, "json_extract(payload_json, '$.notify')"), "1");  // the guests were told
  run_due();
  EXPECT_TRUE(fake_event(created).is_null());
  EXPECT_EQ(count("SELECT count(*) FROM calendar_event"), 0);
  // The count covers the whole test, the undo included. One insert in total shows that neither the
  // second run nor the undo sent the create again.
  EXPECT_EQ(google_.count("POST /calendar/v3/calendars/primary/events"), 1);
}

// Covers the three stages of a change: queued with the local row untouched, done with the new
// values at Google and in the named row, and undone with the old values in both. The second event
// is there to catch a completion that writes more rows than the job names.
TEST_F(CalendarTest, ChangeOfOneEventCompletesOnlyItsRowAndUndoPutsItBack) {
  const auto ev = event({.remote = "ev1"});
  const auto other = event({.remote = "ev2", .title = "Other"});
  auto u = retitle(ev, Scope::kAll, "Renamed");  // a single event is always "this"
  // The location is padded like a typed one and is stored trimmed. The event had no location
  // before, which makes this field the one whose undo has to clear something and not write an
  // older text back.
  u.patch.location = contract::wire::Patch<std::string>::set(" Room 4 ");
  const auto action = act(u);
  EXPECT_EQ(job(last_job(), "json_extract(payload_json, '$.scope')"), "this");
  // The local title changes when the job is done, not when it is queued. If the job failed later,
  // there would be no local value to take back.
  EXPECT_EQ(local(ev, "title"), "Plan");
  run_due();
  EXPECT_EQ(fake_event("ev1")["summary"], "Renamed");
  EXPECT_EQ(fake_event("ev1")["location"], "Room 4");
  EXPECT_EQ(local(ev, "title"), "Renamed");
  EXPECT_EQ(local(ev, "location"), "Room 4");
  EXPECT_EQ(local(other, "title"), "Other");
  auto undone = undo(action);
  ASSERT_THAT(undone, IsOk());
  EXPECT_EQ(undone->message_key, "undo.eventChangedBack");
  run_due();
  EXPECT_EQ(fake_event("ev1")["summary"], "Plan");
  // Undo restores the absence of a location. At Google the field is empty or missing, and the
  // local column is NULL, which the helper shows as "-".
  EXPECT_EQ(fake_event("ev1").value("location", ""), "");
  EXPECT_EQ(local(ev, "title"), "Plan");
  EXPECT_EQ(local(ev, "location"), "-");
}

// A change with scope all can be started from any occurrence; here it is the fifth. The request
// goes to the master's id, while the local update goes by the list of row ids in the payload,
// which holds all ten stored occurrences.
TEST_F(CalendarTest, WholeSeriesChangeGoesToTheMasterAndEveryStoredOccurrence) {
  const auto ids = series();
  // This event belongs to no series and serves as the control: it must keep its title when the ten
  // rows of the series change.
  const auto single = event({.remote = "ev1", .title = "Alone"});
  act(retitle(ids[4], Scope::kAll, "Daily sync"));
  const auto j = last_job();
  EXPECT_EQ(job(j, "json_extract(payload_json, '$.event')"), "s1");
  // The rows to update are fixed in the payload at planning time. On completion the job writes
  // these ids, so the list has to hold each stored occurrence and not just the one the user
  // clicked.
  EXPECT_EQ(job(j, "json_array_length(payload_json, '$.eventIds')"), "10");
  run_due();
  EXPECT_EQ(fake_event("s1")["summary"], "Daily sync");
  EXPECT_EQ(count("SELECT count(*) FROM calendar_event WHERE title = 'Daily sync'"), 10);
  EXPECT_EQ(local(single, "title"), "Alone");
}

// Runs the two extremes on the same series: first one occurrence alone, then the deletion of
// everything, which must also take the occurrence that was changed on its own before.
TEST_F(CalendarTest, OneOccurrenceOrTheWholeSeries) {
  const auto ids = series();
  // A change of one occurrence is addressed to the occurrence's own id, s1_2 for the third one.
  // The fake server needs an entry under that id, or the request would have nothing to change; the
  // entry points at the master s1 so that it still belongs to the series.
  google_.mailbox([](::orvel::testing::FakeMailbox& box) {
    box.put_event("primary", {{"id", "s1_2"},
                              {"status", "confirmed"},
                              {"summary", "Standup"},
                              {"recurringEventId", "s1"}});
  });
  // Scope this changes the occurrence alone, here and at Google.
  act(retitle(ids[2], Scope::kThis, "Moved standup"));
  run_due();
  EXPECT_EQ(fake_event("s1_2")["summary"], "Moved standup");
  // The master must keep its title. If the change had gone to s1, the whole series would have been
  // renamed at Google while the local table showed one changed row.
  EXPECT_EQ(fake_event("s1")["summary"], "Standup");
  EXPECT_EQ(count("SELECT count(*) FROM calendar_event WHERE title = 'Moved standup'"), 1);
  // Deleting with scope all removes the master and every stored occurrence.
  act(k::EventDelete{contract::ids::EventId(ids[7]), Scope::kAll, csync::SendUpdates::kNone});
  // The deletion was asked for on the eighth occurrence, yet the job names the master. Deleting
  // the id of the occurrence would remove a single date and leave the series standing.
  EXPECT_EQ(job(last_job(), "json_extract(payload_json, '$.event')"), "s1");
  run_due();
  EXPECT_TRUE(fake_event("s1").is_null());
  EXPECT_EQ(count("SELECT count(*) FROM calendar_event WHERE recurring_event_id = 's1'"), 0);
}

// A change of this and the following occurrences is done in two steps at Google: a new series is
// inserted from the chosen occurrence on, then the old one is ended before it. Undo has to reverse
// both, so the job keeps the new series' id and the old rule in its payload.
TEST_F(CalendarTest, SplitStartsASecondSeriesEndsTheFirstAndUndoJoinsThem) {
  const auto ids = series();
  // ids[3] is the fourth of ten weekly occurrences, so three stay with the old series and seven
  // move to the new one.
  const auto action = act(retitle(ids[3], Scope::kFollowing, "Standup v2"));
  const auto j = last_job();
  EXPECT_EQ(job(j, "json_extract(payload_json, '$.op')"), "split");
  run_due();
  ASSERT_EQ(job(j, "state"), "done");
  const std::string created = job(j, "json_extract(payload_json, '$.createdId')");
  const json second = fake_event(created);
  EXPECT_EQ(second["summary"], "Standup v2");
  // The count is divided, not copied: 10 occurrences minus the 3 before the split leaves COUNT=7.
  // Copying COUNT=10 would let the new series run three weeks past the old end.
  EXPECT_EQ(second["recurrence"], json::array({"RRULE:FREQ=WEEKLY;COUNT=7"}));
  EXPECT_EQ(second["start"]["dateTime"], at(kSeriesStart + 3 * kWeek)["dateTime"]);
  // The old series gets an UNTIL in place of its COUNT. UNTIL includes the moment it names, so it
  // has to lie before the start of the fourth occurrence; otherwise that date would appear in both
  // series.
  EXPECT_EQ(fake_event("s1")["recurrence"],
            json::array({"RRULE:FREQ=WEEKLY;UNTIL=20270208T085959Z"}));
  // The original rule is kept in the payload because COUNT=10 cannot be worked out from the UNTIL
  // that replaced it. Without this copy an undo would have no rule to put back.
  EXPECT_EQ(job(j, "json_extract(payload_json, '$.oldRecurrence[0]')"),
            "RRULE:FREQ=WEEKLY;COUNT=10");

  auto undone = undo(action);
  ASSERT_THAT(undone, IsOk());
  EXPECT_EQ(job(last_job(), "json_extract(payload_json, '$.op')"), "unsplit");
  run_due();
  // Both halves of the undo are checked: the second series is gone, the first has its COUNT again,
  // and no event other than s1 is left. If only the rule came back, the seven later dates would
  // stand twice.
  EXPECT_TRUE(fake_event(created).is_null());
  EXPECT_EQ(fake_event("s1")["recurrence"], json::array({"RRULE:FREQ=WEEKLY;COUNT=10"}));
  EXPECT_EQ(fake_others({"s1"}).size(), 0u);
}

// A 412 says that the event changed since it was read. The two kinds of end step react differently
// to it: the split tries again with a fresh read of the master, the deletion of the following
// occurrences ends as a conflict.
TEST_F(CalendarTest, EndStepAfterTheEventChangedMeanwhile) {
  const auto ids = series();
  // A split reads the master again and retries; its new series is made only once.
  act(retitle(ids[3], Scope::kFollowing, "Later"));
  const auto split = last_job();
  // The failure is set on the PATCH of the master, which comes after the insert of the new series.
  // The first run therefore stops halfway, with the new series made and the old one not yet ended.
  google_.fail("PATCH /calendar/v3/calendars/primary/events/s1", {.status = 412});
  run_due();
  EXPECT_EQ(job(split, "state"), "pending");
  // The id of the new series is already in the payload when the job goes back to pending. That
  // saved id is what tells the next run to skip the insert.
  EXPECT_NE(job(split, "json_extract(payload_json, '$.createdId')"), "-");
  run_due();
  EXPECT_EQ(job(split, "state"), "done");
  // Two runs made a single insert. A second one would leave two new series covering the same
  // dates, with one of them unknown to the job and out of reach of its undo.
  EXPECT_EQ(google_.count("POST /calendar/v3/calendars/primary/events"), 1);
  EXPECT_EQ(fake_others({"s1"}).size(), 1u);

  // Deleting from an occurrence on gives up at once: it ends the series as the owner saw it.
  k::EventDelete d{contract::ids::EventId(ids[6]), Scope::kFollowing, csync::SendUpdates::kNone};
  act(d);
  const auto end = last_job();
  // Deleting from an occurrence on is a change of the master's rule, so its kind is event_patch
  // with the op "end". The occurrences before the chosen one stay, and the master must not be
  // deleted.
  EXPECT_EQ(job(end, "kind"), "event_patch");
  EXPECT_EQ(job(end, "json_extract(payload_json, '$.op')"), "end");
  google_.fail("PATCH /calendar/v3/calendars/primary/events/s1", {.status = 412});
  run_due();
  // The job is over after one run and not put back to pending. A new attempt would read a rule the
  // user had not seen when asking for the deletion, and end that one.
  EXPECT_EQ(job(end, "state") + "/" + job(end, "result_code"), "failed/conflict");
}

// The new series of a split is made at most once: an answer that may hide it, or a new
// series whose id could not be kept, ends the job unknown before the master is touched.
TEST_F(CalendarTest, ASplitWhoseNewSeriesMayExistUnrecordedEndsUnknown) {
  const auto ids = series();
  // The two rows fail on either side of the insert. With the 503 the fake server makes no series,
  // but the job cannot tell that from a lost answer; with the refused save there is one series at
  // Google whose id the job could not keep.
  const struct {
    const char* name;
    std::size_t occurrence;
    bool insert_lost;     // Google answers the insert 503
    bool save_refused;    // the payload refuses the new series' id
    std::size_t created;  // new series at Google afterwards
  } cases[] = {
      {"insert answered 503", 3, true, false, 0},
      {"new series' id not kept", 5, false, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts from another occurrence of the same series. This works because neither job
    // touches the master, so the series still has its full rule when the second row begins.
    act(retitle(ids[c.occurrence], Scope::kFollowing, "Later"));
    const auto j = last_job();
    ASSERT_EQ(job(j, "json_extract(payload_json, '$.op')"), "split");
    if (c.insert_lost) google_.fail("POST /calendar/v3/calendars/primary/events", {.status = 503});
    // The trigger refuses an update of the payload only when the new text holds a createdId.
    // Queueing the job and saving other members go through, so the failure hits exactly the moment
    // after the insert.
    if (c.save_refused) {
      exec(
          "CREATE TRIGGER refuse_created BEFORE UPDATE OF payload_json ON remote_job WHEN "
          "json_extract(NEW.payload_json, '$.createdId') IS NOT NULL BEGIN "
          "SELECT RAISE(ABORT, 'refused'); END");
    }
    run_due();
    // The state is unknown and not failed or pending: the job may not be sent again, as that could
    // make a second series, and it may not claim that nothing happened.
    EXPECT_EQ(job(j, "state"), "unknown");
    EXPECT_EQ(job(j, "attempts"), "1");
    EXPECT_EQ(fake_others({"s1"}).size(), c.created);
    // The counter runs over both rows and stays at 0. The old series is not ended as long as the
    // new one is not on record; ending it first could leave the later dates in no series at all.
    EXPECT_EQ(google_.count("PATCH /calendar/v3/calendars/primary/events/s1"), 0);
    EXPECT_EQ(fake_event("s1")["recurrence"], json::array({"RRULE:FREQ=WEEKLY;COUNT=10"}));
    // The database outlives the row, so the trigger has to go before another job saves an id. IF
    // EXISTS covers the row that never made one.
    exec("DROP TRIGGER IF EXISTS refuse_created");
  }
}

// A split or an end at the series' first occurrence covers the whole series; ending a master
// needs a rule, and one that already ends there is left as it is.
TEST_F(CalendarTest, SplitsAndEndsByWhereTheOccurrenceLies) {
  const std::string weekly = "RRULE:FREQ=WEEKLY;COUNT=10";
  const std::string ended = "RRULE:FREQ=WEEKLY;UNTIL=20270208T085959Z";  // before the 4th
  // The table varies two things, the rule of the master and where the occurrence lies. At the
  // first occurrence nothing would be left of the old series, so a split becomes a change of the
  // whole series and an end becomes a deletion of the master; at the fourth, the result depends on
  // the rule.
  const struct {
    const char* name;
    std::vector<std::string> rule;  // the master's at Google
    std::string op;
    std::int64_t instance;
    std::string want;  // state/result code
    int inserts, patches, deletes;
    bool whole;  // the payload now names a change of the whole series
  } cases[] = {
      {"split at the first", {weekly}, "split", kSeriesStart, "done/-", 0, 1, 0, true},
      {"end at the first", {weekly}, "end", kSeriesStart, "done/-", 0, 0, 1, false},
      {"end without a rule",
       {},
       "end",
       kSeriesStart + 3 * kWeek,
       "failed/validationFailed",
       0,
       0,
       0,
       false},
      {"end where it already ends",
       {ended},
       "end",
       kSeriesStart + 3 * kWeek,
       "done/-",
       0,
       0,
       0,
       false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row has a master of its own, m1 to m4, so that the checks after the loop can look at
    // them one by one. The order of the rows therefore fixes which master belongs to which case.
    const std::string master = "m" + std::to_string(++n);
    event({.remote = master,
           .title = "Standup",
           .start = kSeriesStart,
           .end = kSeriesStart + kHour,
           .recurrence = c.rule});
    // The job is put into the queue by hand, which gives control over op and instanceStart without
    // a planner in between. The title in the patch matters to the split; an end changes the rule
    // or deletes.
    const auto j = queue_job("event_patch",
                             {{"calendar", "primary"},
                              {"op", c.op},
                              {"master", master},
                              {"instanceStart", c.instance},
                              {"patch", {{"title", "All"}}}},
                             ActionId::generate().to_string());
    // The fake server counts requests over the whole test, so the numbers before the run are kept
    // and subtracted. The insert counter in particular is shared by all rows.
    const int inserts = google_.count("POST /calendar/v3/calendars/primary/events");
    const int patches = google_.count("PATCH /calendar/v3/calendars/primary/events/" + master);
    const int deletes = google_.count("DELETE /calendar/v3/calendars/primary/events/" + master);
    ASSERT_THAT(pass(), IsOk());
    EXPECT_EQ(job(j, "state") + "/" + job(j, "result_code"), c.want);
    EXPECT_EQ(google_.count("POST /calendar/v3/calendars/primary/events") - inserts, c.inserts);
    EXPECT_EQ(google_.count("PATCH /calendar/v3/calendars/primary/events/" + master) - patches,
              c.patches);
    EXPECT_EQ(google_.count("DELETE /calendar/v3/calendars/primary/events/" + master) - deletes,
              c.deletes);
    // A split at the first occurrence rewrites its own payload to op "patch", scope "all" and the
    // master as the event. What follows on completion and undo then sees an ordinary change of a
    // whole series. The other rows keep their op and gain neither scope nor event.
    EXPECT_EQ(job(j, "json_extract(payload_json, '$.op')") + "/" +
                  job(j, "json_extract(payload_json, '$.scope')") + "/" +
                  job(j, "json_extract(payload_json, '$.event')"),
              c.whole ? "patch/all/" + master : c.op + "/-/-");
    exec("DELETE FROM remote_job WHERE id = " + std::to_string(j));
  }
  // m1 was changed in place, m2 was deleted because its end fell on the first occurrence, and m4
  // kept the rule it had, without a request to set the same end again.
  EXPECT_EQ(fake_event("m1")["summary"], "All");
  EXPECT_TRUE(fake_event("m2").is_null());
  EXPECT_EQ(fake_event("m4")["recurrence"], json::array({ended}));
}

// Joining a split series again: the new series goes (one already gone counts as gone), then
// the master's rule is put back when one was kept.
TEST_F(CalendarTest, UnsplitRemovesTheNewSeriesAndPutsTheRuleBack) {
  const std::string weekly = "RRULE:FREQ=WEEKLY;COUNT=10";
  const std::string ended = "RRULE:FREQ=WEEKLY;UNTIL=20270208T085959Z";
  // The payload of the undo has two optional parts, the id of the new series and the old rule, and
  // the rows go through which of them are there. The columns for deletes and patches count the
  // requests made, not the ones that succeeded.
  const struct {
    const char* name;
    bool created_exists;      // the new series is still at Google
    json created;             // payload "createdId"
    json recurrence;          // payload "recurrence"; null: left out
    int deletes, patches;     // calls made
    std::string master_rule;  // the master's rule afterwards
  } cases[] = {
      {"both", true, "new1", json::array({weekly}), 1, 1, weekly},
      {"new series already gone", false, "new2", json::array({weekly}), 1, 1, weekly},
      {"no rule kept", true, "new3", nullptr, 1, 0, ended},
      {"nothing recorded", false, nullptr, nullptr, 0, 0, ended},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string master = "u" + std::to_string(++n);
    // The master starts with the shortened rule, as a split would have left it. When no old rule
    // is in the payload, this shortened rule must still be there at the end.
    event({.remote = master, .start = kSeriesStart, .recurrence = {ended}});
    // In the row "new series already gone" the payload names an id the server does not have. The
    // delete request is still made, its answer that nothing is there counts as success, and the
    // rule is put back all the same.
    if (c.created_exists) event({.remote = c.created.get<std::string>(), .start = kSeriesStart});
    json payload = {{"calendar", "primary"}, {"op", "unsplit"}, {"master", master}};
    if (!c.created.is_null()) payload["createdId"] = c.created;
    // A null in the table means that the key is missing from the payload altogether. The unsplit
    // then sends no PATCH, as an empty rule would turn the series into a single event.
    if (!c.recurrence.is_null()) payload["recurrence"] = c.recurrence;
    const auto j = queue_job("event_patch", payload, ActionId::generate().to_string());
    // The path ends with a slash and names no event, so requests for the new series and for the
    // master both count. One delete and one patch are the most an unsplit makes here.
    const int deletes = google_.count("DELETE /calendar/v3/calendars/primary/events/");
    const int patches = google_.count("PATCH /calendar/v3/calendars/primary/events/");
    ASSERT_THAT(pass(), IsOk());
    EXPECT_EQ(job(j, "state") + "/" + job(j, "result_code"), "done/-");
    EXPECT_EQ(google_.count("DELETE /calendar/v3/calendars/primary/events/") - deletes, c.deletes);
    EXPECT_EQ(google_.count("PATCH /calendar/v3/calendars/primary/events/") - patches, c.patches);
    EXPECT_EQ(fake_event(master)["recurrence"], json::array({c.master_rule}));
    if (c.created.is_string()) {
      EXPECT_TRUE(fake_event(c.created.get<std::string>()).is_null());
    }
  }
}

// A deletion cannot be taken back from guests who were told of it, so the job is queued with a due
// time at the end of the undo window. The test goes through undo inside the window and then
// through the undo of that undo.
TEST_F(CalendarTest, DeletionWaitsOutTheUndoWindow) {
  // The window is set to 5 seconds, which differs from the 10 seconds used without a setting. The
  // expected times below thus show that the stored value is read.
  exec(
      "INSERT INTO setting(scope, key, value_json, updated_at) VALUES "
      "('global', 'compose.undoSendSeconds', '5', 0)");
  const auto ev = event({.remote = "party", .attendees = guests_json()});
  const auto start = clock_->now();
  auto applied = apply(ActionRequest{
      k::EventDelete{contract::ids::EventId(ev), Scope::kThis, csync::SendUpdates::kAll},
      target::None{}});
  ASSERT_THAT(applied, IsOk());
  ASSERT_TRUE(applied->undo.has_value());
  // The time shown to the user for the undo is the planning time plus the same 5000 ms. If the job
  // became due before it, the user could be offered an undo for a deletion already sent.
  EXPECT_EQ(applied->undo->expires_at.value(), start + 5000);
  const auto j = last_job();
  EXPECT_EQ(job(j, "json_extract(payload_json, '$.notify')"), "1");
  // Undone inside the window: Google and the guests never hear of it.
  auto undone = undo(applied->action_id);
  ASSERT_THAT(undone, IsOk());
  // A job that has not run is cancelled where it stands, with no second job to compensate it. The
  // run after this must find nothing to send.
  EXPECT_EQ(job(j, "state"), "cancelled");
  run_due();
  EXPECT_EQ(google_.count("DELETE /calendar/v3/"), 0);
  EXPECT_FALSE(fake_event("party").is_null());
  EXPECT_EQ(local(ev, "remote_id"), "party");
  // Undoing the undo queues the deletion again, and it waits out the window once more.
  const auto again_at = clock_->now();
  // The undo is an action with its own id and can be undone itself. Here that brings back the wish
  // to delete the event.
  ASSERT_THAT(undo(undone->undo_action_id), IsOk());
  const auto again = last_job();
  // The deletion gets a new job; the cancelled one is not revived. Its due time counts from the
  // moment of this second undo, so the user has a full window again and not the rest of the first
  // one.
  EXPECT_NE(again, j);
  EXPECT_EQ(job(again, "state"), "pending");
  EXPECT_EQ(job(again, "next_at"), std::to_string(again_at + 5000));
  run_due();
  EXPECT_TRUE(fake_event("party").is_null());
}

// Near the end of time a deletion, and the deletion an undone undo queues again, wait until
// the last moment instead of a moment long past, which would delete before the window closed.
TEST_F(CalendarTest, DeletionsNearTheEndOfTimeWaitUntilTheLastMoment) {
  constexpr std::int64_t kLast = std::numeric_limits<std::int64_t>::max();
  const auto ev = event({.remote = "late"});
  const auto mine = event({.remote = "late-mine"});
  // One second is left before the largest 64-bit time, while the window without a setting is 10
  // seconds. The plain sum would overflow by 9000 ms, so each due time below is held at the
  // largest value.
  clock_->set(kLast - 1000);
  ASSERT_THAT(apply(ActionRequest{k::EventRemove{contract::ids::EventId(mine)}, target::None{}}),
              IsOk());
  EXPECT_EQ(job(last_job(), "next_at"), std::to_string(kLast)) << "a removal";
  auto applied = apply(ActionRequest{k::EventDelete{contract::ids::EventId(ev)}, target::None{}});
  ASSERT_THAT(applied, IsOk());
  EXPECT_EQ(job(last_job(), "next_at"), std::to_string(kLast));
  // The undo cancels the waiting deletion and the undo of the undo queues it again. That second
  // path works out a due time of its own, so it needs the same limit as the first.
  auto undone = undo(applied->action_id);
  ASSERT_THAT(undone, IsOk());
  ASSERT_THAT(undo(undone->undo_action_id), IsOk());
  EXPECT_EQ(job(last_job(), "next_at"), std::to_string(kLast));
  // A cancellation with one guest goes through a kind of its own, and it must be held to the limit
  // in the same way as the removal and the deletion above.
  const auto party = event({.remote = "late-party", .attendees = guests_json()});
  ASSERT_THAT(apply(ActionRequest{k::EventCancel{contract::ids::EventId(party), 1, std::nullopt},
                                  target::None{}}),
              IsOk());
  EXPECT_EQ(job(last_job(), "next_at"), std::to_string(kLast)) << "a cancellation";
}

// A stored title whose bytes are not UTF-8 (a row from an older version) goes into the undo
// snapshot replaced; it must not fail the change, removal or deletion in its transaction.
TEST_F(CalendarTest, AnEventWhoseStoredTitleIsNotUtf8CanStillBeChangedOrRemoved) {
  const auto removed = event({.remote = "odd-remove"});
  const auto deleted = event({.remote = "odd-delete"});
  const auto changed = event({.remote = "odd-change"});
  // Casting a blob to TEXT makes SQLite store the bytes as they are, without checking them. It is
  // the way to get a title into the table that a JSON library refuses to write; the byte FF does
  // not occur in valid UTF-8.
  exec(
      "UPDATE calendar_event SET title = CAST(X'5374616EFF' AS TEXT) WHERE remote_id LIKE "
      "'odd-%'");
  const std::pair<const char*, contract::actions::ActionKind> cases[] = {
      {"remove", k::EventRemove{contract::ids::EventId(removed)}},
      {"delete", k::EventDelete{contract::ids::EventId(deleted)}},
      {"retitle", retitle(changed, Scope::kThis, "x")},
  };
  // Planning alone is tested and the jobs are not run, as the snapshot for undo is written into
  // the action's effects in that same transaction. An exception there would make it impossible to
  // change or remove the event at all.
  for (const auto& [name, kind] : cases) {
    SCOPED_TRACE(name);
    ASSERT_THAT(apply(ActionRequest{kind, target::None{}}), IsOk());
  }
}

// Stored text that is not UTF-8 (a place read out of mail, a zone kept by an older version)
// goes into the queued job replaced; it must not fail the action in its transaction.
TEST_F(CalendarTest, StoredTextThatIsNotUtf8ReachesTheQueuedJobReplaced) {
  auto [m, c] = mail({.thread = "odd-meet"});
  const std::int64_t when = kSeriesStart + 6 * kWeek;
  exec("INSERT INTO extraction(message_id, kind, data_json, trusted) VALUES(" + std::to_string(m) +
       ", 'meeting', '" + json{{"meeting", {{"when", when}, {"what", "Lunch"}}}}.dump() + "', 1)");
  // The proposed event is tied to the meeting by its conversation and the same start time. Its
  // place and notes go into the job that adds the meeting, and here both hold bytes that are not
  // UTF-8.
  exec(
      "INSERT INTO calendar_ai_event(account_id, thread_id, title, starts_at, location, notes, "
      "created_at, updated_at) VALUES(1, " +
      std::to_string(c) + ", 'Lunch', " + std::to_string(when) +
      ", CAST(X'436166E9' AS TEXT), CAST(X'C328' AS TEXT), 0, 0)");
  const auto zoned = event({.remote = "odd-zone"});
  exec("UPDATE calendar_event SET start_tz = CAST(X'4575726F70652FFF' AS TEXT) WHERE id = " +
       std::to_string(zoned));
  // The change moves the start by one hour and names no zone. The zone stored with the event is
  // then copied into the times of the patch, which is how the damaged text reaches the payload.
  k::EventUpdate later = retitle(zoned, Scope::kThis, "x");
  later.patch.title.reset();
  later.patch.starts_at = contract::wire::Ts(kSeriesStart + 2 * kWeek + kHour);
  const struct {
    const char* name;
    contract::actions::ActionKind kind;
    const char* path;
    std::string want;
  } cases[] = {
      {"a place from mail", k::EventAdd{contract::ids::ThreadId(c)}, "$.location", "Caf\uFFFD"},
      {"notes from mail", k::EventAdd{contract::ids::ThreadId(c)}, "$.description",
       "\uFFFD(\n\nAdded from mail by orvel"},
      {"a stored zone", later, "$.patch.times.timeZone", "Europe/\uFFFD"},
  };
  for (const auto& [name, kind, path, want] : cases) {
    SCOPED_TRACE(name);
    // Two rows add the same conversation, and a meeting whose job is still there is refused as
    // already added. Emptying the queue lets each row start afresh, and it makes last_job() the
    // one just queued.
    exec("DELETE FROM remote_job");
    ASSERT_THAT(apply(ActionRequest{kind, target::None{}}), IsOk());
    // Just the broken bytes are replaced. In the notes the parenthesis after the damaged byte
    // survives, and in the zone the part before it does, so the text stays recognisable.
    EXPECT_EQ(job(last_job(), "json_extract(payload_json, '" + std::string(path) + "')"), want);
  }
}

// Both deletions ask for updates to all although the events have no guests. The planner lowers the
// request to none, and this matters for undo: a deletion that told guests cannot be compensated,
// one that told nobody can.
TEST_F(CalendarTest, DeletionWithoutGuestsTellsNobodyWhateverItAsks) {
  const auto ids = series();
  const auto lone = event({.remote = "lone"});
  // The payload is read anew at each call from the newest job, so it has to be called right after
  // the action it is meant to check.
  const auto payload = [&] { return json::parse(job(last_job(), "payload_json")); };
  // The end of a series from an occurrence on: the choice sent is none, as nobody is told.
  act(k::EventDelete{contract::ids::EventId(ids[6]), Scope::kFollowing, csync::SendUpdates::kAll});
  auto end = payload();
  EXPECT_EQ(job(last_job(), "kind"), "event_patch");
  EXPECT_EQ(end["op"], "end");
  EXPECT_EQ(end["sendUpdates"], "none");
  // This flag marks an end that came from a deletion, so that completion removes the listed rows
  // instead of updating them. Its presence also gives the job the undo delay when it is queued
  // again.
  EXPECT_EQ(end["delete"], true);
  // ids[6] is the seventh occurrence, so the rows to go are the seventh to the tenth. The six
  // before it are not listed and keep their local rows.
  EXPECT_EQ(end["eventIds"], json({ids[6], ids[7], ids[8], ids[9]}));
  // A single event asked to go with its whole series is deleted alone.
  act(k::EventDelete{contract::ids::EventId(lone), Scope::kAll, csync::SendUpdates::kAll});
  auto single = payload();
  EXPECT_EQ(job(last_job(), "kind"), "event_delete");
  // For an event outside any series the scope all falls back to this, with series false and the
  // event's own id. The undo can then create the event again from its snapshot, which it does not
  // do for a deleted series.
  EXPECT_EQ(single["notify"], false);
  EXPECT_EQ(single["scope"], "this");
  EXPECT_EQ(single["series"], false);
  EXPECT_EQ(single["event"], "lone");
  EXPECT_EQ(single["eventIds"], json({lone}));
}

// Pins down the whole payload that the later steps read. A scope of following has no meaning for a
// single event, so it is stored as "this" with no master, and the chosen kind of notification is
// passed on unchanged.
TEST_F(CalendarTest, UpdatePayloadOfASingleEventAskedForFollowing) {
  const auto party = event({.remote = "party", .attendees = guests_json()});
  auto u = retitle(party, Scope::kFollowing, "Party");
  u.send_updates = csync::SendUpdates::kExternalOnly;
  act(u);
  auto p = json::parse(job(last_job(), "payload_json"));
  // The patch and its preview are taken out so that the rest can be compared as a whole. A key
  // that is added, renamed or dropped makes the comparison fail.
  p.erase("patch");
  p.erase("preview");
  // The event's own start appears as instanceStart and its row id is listed alone in eventIds. The
  // guest list holds one lower-cased address: the user and the room from the attendee list are not
  // in it.
  EXPECT_EQ(p, json::parse(R"({"op":"patch","calendar":"primary","event":"party","master":null,)"
                           R"("scope":"this","instanceStart":)" +
                           std::to_string(kSeriesStart + 2 * kWeek) +
                           R"(,"sendUpdates":"externalOnly","eventId":)" + std::to_string(party) +
                           R"(,"eventIds":[)" + std::to_string(party) +
                           R"(],"guests":["bo@example.org"]})"));
}

// Each planned calendar action leaves two effects: what undo needs, then the job it queued.
TEST_F(CalendarTest, EffectsNameTheChangeThenItsJob) {
  const auto ids = series();
  const auto lone = event({.remote = "lone", .title = "Lone"});
  // Reads the effects back in their stored order and joins each into one line, with "-" for a
  // missing value. The order is part of what is tested, as the change has to stand before the job
  // that carries it out.
  const auto effects = [&](const ActionId& action) {
    std::vector<std::string> out;
    const std::string where = "FROM action_effect WHERE action_id = '" + action.to_string() + "'";
    const auto n = count("SELECT count(*) " + where);
    for (std::int64_t ord = 0; ord < n; ++ord) {
      out.push_back(
          text("SELECT entity || ' ' || entity_key || ' ' || field || ' ' || "
               "ifnull(before_json, '-') || ' ' || ifnull(after_json, '-') " +
               where + " AND ord = " + std::to_string(ord)));
    }
    return out;
  };
  // The id comes from the newest job at the time of the call. The lambda therefore has to be used
  // before the next action queues another one.
  const auto job_effect = [&] {
    return "remote_job " + std::to_string(last_job()) + " state null \"pending\"";
  };
  const auto created = act(create("New"));
  // No event exists yet for a create, so the key is made from the action's own id. The value
  // before is null and the value after is the title.
  EXPECT_EQ(
      effects(created),
      (std::vector<std::string>{
          "calendar_write create:" + created.to_string() + " create null \"New\"", job_effect()}));
  // The scope asked for is all, but the event stands alone, so the effect is filed under the event
  // and not under a series. Only the changed field appears, with its old and new value.
  const auto changed = act(retitle(lone, Scope::kAll, "Renamed"));
  EXPECT_EQ(effects(changed),
            (std::vector<std::string>{"calendar_write event:" + std::to_string(lone) +
                                          R"( update {"title":"Lone"} {"title":"Renamed"})",
                                      job_effect()}));
  const auto series_change = act(retitle(ids[4], Scope::kFollowing, "Later"));
  // A change that reaches beyond one occurrence is filed under the series, named by calendar row
  // 1, the calendar's address "primary" and the master s1. Actions started from different
  // occurrences of one series thus share a key.
  EXPECT_EQ(effects(series_change)[0],
            R"(calendar_write series:1:primary:s1 update {"title":"Standup"} {"title":"Later"})");
  // A change of one occurrence is filed under that occurrence's row, even though it belongs to a
  // series. This keeps it apart from changes of the whole series.
  const auto occurrence = act(retitle(ids[5], Scope::kThis, "Once"));
  EXPECT_EQ(effects(occurrence)[0], "calendar_write event:" + std::to_string(ids[5]) +
                                        R"( update {"title":"Standup"} {"title":"Once"})");
  const auto deleted =
      act(k::EventDelete{contract::ids::EventId(lone), Scope::kThis, csync::SendUpdates::kAll});
  const auto deletion = effects(deleted);
  ASSERT_EQ(deletion.size(), 2u);
  EXPECT_EQ(deletion[1], job_effect());
  const std::string snapshot_prefix = "calendar_write event:" + std::to_string(lone) + " delete ";
  ASSERT_TRUE(deletion[0].starts_with(snapshot_prefix)) << deletion[0];
  ASSERT_TRUE(deletion[0].ends_with(" false")) << deletion[0];
  // The snapshot is what lies between the known prefix and the ending " false", which is 6
  // characters long. Both ends are asserted first, so the length cannot go below zero.
  const auto snapshot = json::parse(
      deletion[0].substr(snapshot_prefix.size(), deletion[0].size() - snapshot_prefix.size() - 6));
  // The snapshot holds what is needed to create the event again: calendar, title, both times and
  // the details. Fields the event did not have are written as null instead of being left out.
  EXPECT_EQ(snapshot, json::parse(R"({"calendar":"primary","title":"Lone","startsAt":)" +
                                  std::to_string(kSeriesStart + 2 * kWeek) + R"(,"endsAt":)" +
                                  std::to_string(kSeriesStart + 2 * kWeek + kHour) +
                                  R"(,"allDay":false,"location":null,"description":null,)"
                                  R"("timeZone":null,"reminders":null,"transparent":false})"));
}

// The stored number is in seconds and the result in milliseconds, held between 1 and 60 seconds. A
// value that is not a number counts as not set and gives 10 seconds.
TEST_F(CalendarTest, UndoDelayOfDeletions) {
  // The rows sit on and beside the limits: 0 and -3 give 1 second, 60 stays, 61 gives 60. A
  // fraction is cut, so 2.7 becomes 2 seconds. The two longest numbers do not fit 64 bits and must
  // end at the nearer limit instead of wrapping round.
  const struct {
    const char* stored;  // JSON text, or none for the catalogue's value
    std::int64_t ms;
  } cases[] = {{nullptr, 10'000},
               {"0", 1'000},
               {"-3", 1'000},
               {"90", 60'000},
               {"2.7", 2'000},
               {"\"30\"", 10'000},
               {"1", 1'000},
               {"60", 60'000},
               {"61", 60'000},
               {"600", 60'000},
               {"18446744073709551616", 60'000},
               {"-9223372036854775809", 1'000}};
  for (const auto& c : cases) {
    // Each row starts without the setting. A null in the table leaves it that way, which is the
    // case for the value used when the user has chosen nothing.
    exec("DELETE FROM setting WHERE key = 'compose.undoSendSeconds'");
    if (c.stored) {
      exec(std::string("INSERT INTO setting(scope, key, value_json, updated_at) VALUES "
                       "('global', 'compose.undoSendSeconds', '") +
           c.stored + "', 0)");
    }
    auto delay = db().read(
        [](const store::Connection& conn) -> std::expected<std::int64_t, store::StoreError> {
          return calendar_jobs::undo_delay(conn);
        });
    ASSERT_TRUE(delay.has_value());
    EXPECT_EQ(*delay, c.ms) << (c.stored ? c.stored : "unset");
  }
}

// Once the cancellation has run, the time left in the undo window no longer counts. The refusal
// depends on the job having gone out, and its message explains that the guests already know.
TEST_F(CalendarTest, CancellationWhoseGuestsWereToldCannotBeUndone) {
  const auto ev = event({.remote = "party", .attendees = guests_json()});
  // The list names one guest twice, once with a leading space and capitals. Trimmed and
  // lower-cased the two are the same address, so the list agrees with the stated count of 1 and
  // with the stored attendees.
  k::EventCancel c{contract::ids::EventId(ev), 1,
                   std::vector<std::string>{" BO@example.org", "bo@example.org"}};
  const auto action = act(c);
  // Only the job's due time is changed and the clock stays where it is. The window is therefore
  // still open for the undo below, which shows that the refusal is not about lateness.
  exec("UPDATE remote_job SET next_at = 0");  // the worker ran it before the window closed
  ASSERT_THAT(pass(), IsOk());
  EXPECT_TRUE(fake_event("party").is_null());
  EXPECT_EQ(local(ev, "remote_id"), "-");
  EXPECT_THAT(undo(action),
              ErrorIs(ApiErrorIs(ErrorCode::kUndoUnavailable,
                                 "the guests were already told the event is cancelled; it cannot "
                                 "be undone")));
}

// Guests are told apart by their addresses in any letter case, accented letters included,
// as the provider tells them apart when the cancellation runs.
TEST_F(CalendarTest, CancellationMatchesGuestsBeyondAsciiInAnyCase) {
  // The stored list has four entries but two guests: the user is left out and the two spellings of
  // the accented address are one person. The count given below is therefore 2.
  const auto guests = json::parse(R"([{"email":"owner1@example.com","self":true,"organizer":true},
      {"email":"Åsa@Example.org"},{"email":"åsa@example.org"},{"email":"Bo@Example.org"}])");
  const auto ev = event({.remote = "party", .attendees = guests});
  k::EventCancel c{contract::ids::EventId(ev), 2,
                   std::vector<std::string>{"ÅSA@example.org", "bo@example.org"}};
  act(c);
  // The payload keeps the folded addresses, without doubles and in sorted order. The run compares
  // guests again before it cancels, so a spelling that differed only in case must not look like a
  // changed list.
  EXPECT_EQ(job(last_job(), "json_extract(payload_json, '$.guests')"),
            R"(["bo@example.org","åsa@example.org"])");
  exec("UPDATE remote_job SET next_at = 0");
  ASSERT_THAT(pass(), IsOk());
  EXPECT_EQ(job(last_job(), "state"), "done");
  EXPECT_TRUE(fake_event("party").is_null());
}

// An answer sent through Google's interface can be replaced by another answer. Undo therefore
// sends the earlier one, tentative, as a new job, and both sides have to show it afterwards.
TEST_F(CalendarTest, AnswerFromMailByApiIsCompensatedOnUndo) {
  const auto ev =
      event({.remote = "inv",
             .attendees = json::parse(
                 R"([{"email":"owner1@example.com","self":true,"status":"tentative"}])"),
             .organizer_self = false});
  // The stored status is the one that undo goes back to. It is set by hand here, in agreement with
  // the status inside the attendee list.
  exec("UPDATE calendar_event SET my_partstat = 'tentative' WHERE id = " + std::to_string(ev));
  // The event at the fake server needs the user's entry in Google's own spelling, responseStatus,
  // because the local list uses a different key. The answer is written to that entry and read back
  // from it.
  google_.mailbox([](::orvel::testing::FakeMailbox& box) {
    box.events["primary"]["inv"]["attendees"] =
        json::parse(R"([{"email":"owner1@example.com","self":true,"responseStatus":"tentative"}])");
  });
  auto answer = [&] { return fake_event("inv")["attendees"][0].value("responseStatus", ""); };
  const auto action = act(k::EventRsvp{contract::ids::EventId(ev), PartStat::kAccepted});
  run_due();
  EXPECT_EQ(answer(), "accepted");
  EXPECT_EQ(local(ev, "my_partstat"), "accepted");
  auto undone = undo(action);
  ASSERT_THAT(undone, IsOk());
  // The message speaks of a compensated answer, as the first one did reach Google. A job that had
  // not yet run would be taken back locally and queue nothing.
  EXPECT_EQ(undone->message_key, "undo.rsvpCompensated");
  run_due();
  EXPECT_EQ(answer(), "tentative");
  EXPECT_EQ(local(ev, "my_partstat"), "tentative");
}

// A job row whose payload does not read (left by an older version or a damaged page) is no
// calendar job, and it never stops later answers or meetings from being queued.
TEST_F(CalendarTest, JobsWhosePayloadDoesNotReadNeverStopCalendarActions) {
  // The due time lies so far ahead that none of these rows is picked up by a run. They stay
  // pending, which is the state in which the searches for an earlier answer or an earlier add come
  // across them.
  for (const char* kind : {"rsvp_api", "event_insert", "event_delete"}) {
    exec(std::string("INSERT INTO remote_job(account_id, kind, payload_json, action_id, state, "
                     "next_at) VALUES(1, '") +
         kind + "', '{not json', 'a', 'pending', 9000000000000000000)");
  }
  const auto bad_rsvp = count("SELECT min(id) FROM remote_job");
  // An unreadable payload is answered with false and not with an error. An error here would stop
  // the caller, though the row merely cannot be recognised as a calendar job.
  auto is_calendar = write_job(db(), [&](store::WriteTx& tx) {
    return calendar_jobs::is_calendar_job(tx.conn(), bad_rsvp);
  });
  ASSERT_THAT(is_calendar, IsOk());
  EXPECT_FALSE(*is_calendar);

  const auto ev =
      event({.remote = "inv",
             .attendees = json::parse(R"([{"email":"owner1@example.com","self":true}])"),
             .organizer_self = false});
  // Planning an answer looks for one still queued for the same event, to record it as the previous
  // answer. That search meets the damaged rsvp_api row and has to go past it.
  EXPECT_THAT(apply(ActionRequest{k::EventRsvp{contract::ids::EventId(ev), PartStat::kAccepted},
                                  target::None{}}),
              IsOk());
  auto [m, c] = mail({.thread = "meet"});
  exec("INSERT INTO extraction(message_id, kind, data_json, trusted) VALUES(" + std::to_string(m) +
       ", 'meeting', '" + json{{"meeting", {{"when", kSeriesStart + 5 * kWeek}}}}.dump() + "', 1)");
  // Adding a meeting first looks for a job that already added the same conversation. The damaged
  // event_insert row is among the candidates and must count as no match.
  EXPECT_THAT(apply(ActionRequest{k::EventAdd{contract::ids::ThreadId(c)}, target::None{}}),
              IsOk());
}

// Jobs whose payload does not read hold no keys: the local calendar still follows a create
// and a delete that went out, and the retry and the undo's cancellation test pass over them.
TEST_F(CalendarTest, JobsWhosePayloadDoesNotReadArePassedOverByTheirLookups) {
  // Each row inserted here has a payload that is not JSON, under the action "a" and already done.
  // The returned id lets a case name the damaged job, while the others just need it to lie in the
  // way of a search.
  const auto unreadable = [&](const std::string& kind) {
    exec(
        "INSERT INTO remote_job(account_id, kind, payload_json, action_id, state, next_at) "
        "VALUES(1, '" +
        kind + "', '{not json', 'a', 'done', 0)");
    return count("SELECT max(id) FROM remote_job");
  };
  const auto shown = [](const auto& r, auto&& then) -> std::string {
    if (!r) return "error " + r.error().message;
    return then(*r);
  };
  // Each case boils its result down to one text, errors included. Calls with different result
  // types can then share a table, and an unexpected error shows its message in the comparison.
  const struct {
    const char* name;
    std::function<std::string()> run;
    std::string want;
  } cases[] = {
      {"a create that went out",
       [&] {
         unreadable("event_insert");
         act(create("Review"));
         const auto j = last_job();
         run_due();
         return job(j, "state") + " " +
                std::to_string(count("SELECT count(*) FROM calendar_event WHERE title = 'Review'"));
       },
       "done 1"},
      {"a delete naming a create that does not read",
       [&] {
         // The payload names both an event and a create job. The create job would give the event's
         // id from its own payload, which does not read here, so the id in the delete's payload
         // has to be enough to remove the local row.
         const auto made = unreadable("event_insert");
         const auto ev = event({.remote = "gone"});
         auto done = write_job(db(), [&](store::WriteTx& tx) {
           return calendar_jobs::after_done(
               tx, 1, RemoteJobKind::kEventDelete,
               json{{"calendar", "primary"}, {"event", "gone"}, {"createJob", made}}, std::nullopt);
         });
         if (!done) return "error " + done.error().message;
         return std::to_string(
             count("SELECT count(*) FROM calendar_event WHERE id = " + std::to_string(ev)));
       },
       "0"},
      {"a retry of a job that does not read",
       [&] {
         // A damaged job is treated as if it were not there, so the retry answers "event not
         // found". It is not put back into the queue, where its payload could not be carried out.
         const auto j = unreadable("event_insert");
         auto r = write_job(db(), [&](store::WriteTx& tx) {
           return calendar_jobs::retry_create(tx, kernel::Caller::ui("main"), j);
         });
         return r ? std::string("retried") : "error " + r.error().message;
       },
       "error event not found"},
      {"the undo's test for a cancellation already sent",
       [&] {
         // The deletion is done and belongs to the action asked about, but without a readable
         // payload nothing shows that it told guests. It counts as not sent, and the undo is not
         // refused on its account.
         unreadable("event_delete");
         return shown(read_job(db(),
                               [&](const store::Connection& conn) {
                                 return calendar_jobs::cancel_sent(conn, "a");
                               }),
                      [](bool yes) { return std::string(yes ? "sent" : "not sent"); });
       },
       "not sent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.run(), c.want);
  }
}

// A stored series whose master does not read (an older version's, a damaged page) counts as
// one without a stored start: a change of the whole series puts its master at the first
// occurrence.
TEST_F(CalendarTest, ASeriesMasterThatDoesNotReadStartsAtTheFirstOccurrence) {
  // A start that is no time (text, a fraction, an array) is read no more than a page that
  // does not parse: the master is not moved to the start of 1970 or to a moment near it.
  for (const std::string stored :
       {"{not json", R"({"startsAt":"soon"})", R"({"startsAt":1.5})", R"({"startsAt":[5]})"}) {
    SCOPED_TRACE(stored);
    // The series is made anew in each round under the same ids, so the rows of the round before
    // have to go first.
    exec("DELETE FROM calendar_event");
    exec("DELETE FROM calendar_series");
    const auto ids = series();
    exec("UPDATE calendar_series SET master_json = '" + stored + "' WHERE remote_id = 's1'");
    // The change names ids[3], the fourth occurrence, as the edited event. The fourth date is thus
    // a possible wrong answer next to 1970, and the check below tells both apart from the right
    // one.
    auto changed = write_job(db(), [&](store::WriteTx& tx) {
      return calendar_screen::apply_series_change(
          tx, 1,
          json{{"calendar", "primary"}, {"master", "s1"}, {"scope", "all"}, {"eventId", ids[3]}},
          {"RRULE:FREQ=WEEKLY;COUNT=5"});
    });
    ASSERT_THAT(changed, IsOk());
    EXPECT_EQ(text("SELECT recurrence_json FROM calendar_series WHERE remote_id = 's1'"),
              "[\"RRULE:FREQ=WEEKLY;COUNT=5\"]");
    // The row for the master starts at the first stored occurrence. A start read as 0, or as 1
    // from the fraction, would move the whole series out of sight into 1970.
    EXPECT_EQ(count("SELECT starts_at FROM calendar_event WHERE remote_id = 's1'"), kSeriesStart);
  }
}

// After Google took a new repeat rule, the local rows change only for a whole series of a
// calendar the account has: an ended repetition drops the series row, a change of this or
// the following occurrences waits for the next read, and without the edited event nothing
// is written.
TEST_F(CalendarTest, ARepeatRuleChangeRewritesOnlyAWholeSeriesOfAKnownCalendar) {
  // This is the rule that series() stores for s1. A row that expects it back expects that nothing
  // was written.
  const std::string rule = "[\"RRULE:FREQ=WEEKLY;COUNT=10\"]";
  // One thing differs from a complete change of the whole series in each row: the lines, the
  // scope, the calendar or the event. The scope is compared exactly, so "All" is not "all", and an
  // empty list of lines under scope this does not drop the series.
  const struct {
    const char* name;
    json payload;
    std::vector<std::string> lines;
    std::string series;  // the stored rule of s1, "-" when the row is gone
  } cases[] = {
      {"the repetition ended",
       {{"calendar", "primary"}, {"master", "s1"}, {"scope", "all"}},
       {},
       "-"},
      {"this and following",
       {{"calendar", "primary"}, {"master", "s1"}, {"scope", "following"}},
       {"RRULE:FREQ=DAILY"},
       rule},
      {"this one, ended", {{"calendar", "primary"}, {"master", "s1"}, {"scope", "this"}}, {}, rule},
      {"a scope in another case",
       {{"calendar", "primary"}, {"master", "s1"}, {"scope", "All"}},
       {},
       rule},
      {"a calendar the account does not have",
       {{"calendar", "other"}, {"master", "s1"}, {"scope", "all"}},
       {},
       rule},
      {"no edited event",
       {{"calendar", "primary"}, {"master", "s1"}, {"scope", "all"}, {"eventId", 999999}},
       {"RRULE:FREQ=DAILY"},
       rule},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM calendar_event");
    exec("DELETE FROM calendar_series");
    series();
    auto changed = write_job(db(), [&](store::WriteTx& tx) {
      return calendar_screen::apply_series_change(tx, 1, c.payload, c.lines);
    });
    ASSERT_THAT(changed, IsOk());
    EXPECT_EQ(text("SELECT recurrence_json FROM calendar_series WHERE remote_id = 's1'"), c.series);
    // The ten occurrences stay in each row, even where the repetition ended and the series row is
    // gone. These payloads do not name an event that could take their place.
    EXPECT_EQ(count("SELECT count(*) FROM calendar_event WHERE recurring_event_id = 's1'"), 10);
  }
}

// Google does not bring a deleted event back here; undo inserts a new one from the snapshot taken
// when the removal was planned. It therefore comes back with its title and a new id.
TEST_F(CalendarTest, RemovedEventIsCreatedAgainOnUndo) {
  const auto ev = event({.remote = "mine"});
  const auto action = act(k::EventRemove{contract::ids::EventId(ev)});
  run_due();
  EXPECT_TRUE(fake_event("mine").is_null());
  auto undone = undo(action);
  ASSERT_THAT(undone, IsOk());
  EXPECT_EQ(undone->message_key, "undo.eventRestored");
  run_due();
  // The id of the restored event is not known in advance, so all events at the server are listed.
  // Exactly one must be there: none would mean that nothing was restored, two that the removal had
  // not gone out.
  const auto again = fake_others({});
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0]["summary"], "Plan");
}

// What decides about a retry is whether Google may have made the event. After a clear refusal the
// same job can be sent again, after a lost answer it cannot, as that might put the event into the
// calendar twice.
TEST_F(CalendarTest, FailedCreateIsRetriedAndAnUnknownOneIsNot) {
  const auto action = act(create("Review"));
  const auto j = last_job();
  // A 400 is a definite answer that nothing was created. The job ends as failed and the action as
  // partially failed, which is the state the retry starts from.
  google_.fail("POST /calendar/v3/calendars/primary/events", {.status = 400});
  run_due();
  EXPECT_EQ(job(j, "state") + "/" + job(j, "result_code"), "failed/providerUnavailable");
  EXPECT_EQ(action_status(action), "partially_failed/providerUnavailable");
  auto retry = [&](std::int64_t id, const kernel::Caller& caller = kernel::Caller::ui("main")) {
    return write_job(
        db(), [&](store::WriteTx& tx) { return calendar_jobs::retry_create(tx, caller, id); });
  };
  EXPECT_THAT(
      retry(j, kernel::Caller::system()),
      ErrorIs(ApiErrorIs(ErrorCode::kPermissionDenied, "only the user can change a calendar")));
  // The retry puts the same job back into the queue and sets the action back to applied with no
  // result code. No new job is made, so j still names it in the checks that follow.
  ASSERT_THAT(retry(j), IsOk());
  EXPECT_EQ(action_status(action), "applied/");
  // The job is pending again, so a second click is refused. Only a job in the failed state can be
  // retried, which keeps one create from being queued twice.
  EXPECT_THAT(retry(j),
              ErrorIs(ApiErrorIs(ErrorCode::kValidationFailed, "this event is not a failed save")));
  run_due();
  EXPECT_EQ(job(j, "state"), "done");
  EXPECT_EQ(fake_others({}).size(), 1u);

  // The answer to a second create is lost after Google made the event: never sent again.
  act(create("Second"));
  const auto lost = last_job();
  // The fake server makes the event and then answers 500. From the outside this looks like any
  // server error, so the job has to end as unknown.
  google_.fail("POST /calendar/v3/calendars/primary/events",
               {.status = 500, .apply_then_hang = true});
  run_due();
  EXPECT_EQ(job(lost, "state"), "unknown");
  EXPECT_THAT(retry(lost), ErrorIs(ApiErrorIs(ErrorCode::kConflict,
                                              "Google may have created this event already: check "
                                              "the calendar before saving it again")));
  // The two events are the retried "Review" and the "Second" whose answer was lost. A third would
  // mean that the unknown create had been sent again.
  EXPECT_EQ(fake_others({}).size(), 2u);
  // Only a create of the Calendar screen can be retried.
  act(k::EventRemove{contract::ids::EventId(event({.remote = "mine"}))});
  // The newest job is a deletion. The retry looks for creates only, so it answers as if no such
  // event existed and does not mention the state of the job.
  EXPECT_THAT(retry(last_job()), ErrorIs(ApiErrorIs(ErrorCode::kNotFound, "event not found")));
}

// A meeting time read out of mail at the far end of time keeps its end at that end, not past
// it into the distant past.
TEST_F(CalendarTest, MeetingAtTheEndOfTimeEndsThere) {
  auto [m, c] = mail({.thread = "late"});
  // One millisecond is left before the largest time, and the meeting names no end. Adding the
  // usual hour would overflow, so the end is held at the largest value, 1 ms after the start.
  const std::int64_t when = std::numeric_limits<std::int64_t>::max() - 1;
  exec("INSERT INTO extraction(message_id, kind, data_json, trusted) VALUES(" + std::to_string(m) +
       ", 'meeting', '" + json{{"meeting", {{"when", when}}}}.dump() + "', 1)");
  act(k::EventAdd{contract::ids::ThreadId(c)});
  EXPECT_EQ(job(last_job(), "json_extract(payload_json, '$.endsAt')"),
            std::to_string(std::numeric_limits<std::int64_t>::max()));
}

// Only a whole number that fits a time is a meeting time; the title is the meeting's own text
// as written unless it is blank in any white space.
TEST_F(CalendarTest, MeetingTimesAndTitlesReadOutOfMail) {
  // Times are judged by their JSON type: text, a fraction and a boolean are refused even where a
  // number could be made of them, and 9223372036854775808 is one more than a signed 64-bit value
  // can hold. A negative number is a time before 1970 and is accepted.
  const struct {
    const char* name;
    std::string data;                  // the extraction's data_json
    std::optional<std::string> title;  // none: refused for want of a time
  } cases[] = {
      {"no meeting member", R"({"other":{"when":5}})", std::nullopt},
      {"data that does not read", "{", std::nullopt},
      {"no time", R"({"meeting":{"what":"Lunch"}})", std::nullopt},
      {"time as text", R"({"meeting":{"when":"1700000000000"}})", std::nullopt},
      {"a fraction", R"({"meeting":{"when":1700000000000.5}})", std::nullopt},
      {"past the signed range", R"({"meeting":{"when":9223372036854775808}})", std::nullopt},
      {"a boolean", R"({"meeting":{"when":true}})", std::nullopt},
      {"before 1970", R"({"meeting":{"when":-5,"what":" Lunch "}})", " Lunch "},
      {"blank title in ideographic space", R"({"meeting":{"when":5,"what":"\u3000\u2028"}})",
       "Meeting"},
      {"title not a text", R"({"meeting":{"when":5,"what":7}})", "Meeting"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each row has its own conversation. With a shared one, the rows that succeed would make the
    // later ones fail as already added.
    auto [m, conv] = mail({.thread = "times" + std::to_string(n++)});
    exec("INSERT INTO extraction(message_id, kind, data_json, trusted) VALUES(" +
         std::to_string(m) + ", 'meeting', '" + c.data + "', 1)");
    const auto before = count("SELECT count(*) FROM remote_job");
    auto applied = apply(ActionRequest{k::EventAdd{contract::ids::ThreadId(conv)}, target::None{}});
    if (!c.title) {
      EXPECT_THAT(applied, ErrorIs(ApiErrorIs(ErrorCode::kValidationFailed,
                                              "no meeting time in this conversation")))
          << c.name;
      // A refusal for want of a time leaves the queue as it was. An event without a start could
      // not be created, so there is nothing to keep for later.
      EXPECT_EQ(count("SELECT count(*) FROM remote_job"), before) << c.name;
    } else {
      ASSERT_THAT(applied, IsOk()) << c.name;
      // The title " Lunch " keeps its spaces, as it is the text of the meeting. A title of Unicode
      // spaces alone, or one that is a number, is replaced by "Meeting", so the event never goes
      // out without a name.
      EXPECT_EQ(job(last_job(), "json_extract(payload_json, '$.title')"), *c.title) << c.name;
    }
  }
}

// Goes from a meeting found in mail to an event at Google and back. The conversation's Gmail id
// ties the two together: it appears in the source link of the job and later in the local event
// row.
TEST_F(CalendarTest, MeetingFromMailIsAddedOnceAndItsUndoDeletesIt) {
  auto [m, c] = mail({.thread = "meet"});
  exec("UPDATE conversation SET remote_id = 'thr1' WHERE id = " + std::to_string(c));
  const std::int64_t when = kSeriesStart + 5 * kWeek;
  exec("INSERT INTO extraction(message_id, kind, data_json, trusted) VALUES(" + std::to_string(m) +
       ", 'meeting', '" + json{{"meeting", {{"when", when}, {"what", "  "}}}}.dump() + "', 1)");
  const auto action = act(k::EventAdd{contract::ids::ThreadId(c)});
  const auto j = last_job();
  EXPECT_EQ(job(j, "json_extract(payload_json, '$.title')"), "Meeting");
  // No proposed event exists for this meeting and the mail gives no end, so the event lasts one
  // hour from its start.
  EXPECT_EQ(job(j, "json_extract(payload_json, '$.endsAt')"), std::to_string(when + kHour));
  EXPECT_EQ(job(j, "json_extract(payload_json, '$.sourceUrl')"),
            "https://mail.google.com/mail/u/owner1@example.com/#all/thr1");
  // The second add is refused while the first job is still waiting. At this point there is no
  // event in the table yet, so the test for a repeated add has to look at the queue.
  EXPECT_THAT(apply(ActionRequest{k::EventAdd{contract::ids::ThreadId(c)}, target::None{}}),
              ErrorIs(ApiErrorIs(ErrorCode::kValidationFailed,
                                 "this meeting was already added to the calendar")));
  run_due();
  const std::string created = job(j, "json_extract(payload_json, '$.createdId')");
  EXPECT_EQ(fake_event(created)["summary"], "Meeting");
  // The thread id is kept with the new local row. It is what connects the event to the
  // conversation once the job is done.
  EXPECT_EQ(text("SELECT orvel_thread FROM calendar_event WHERE remote_id = '" + created + "'"),
            "thr1");
  auto undone = undo(action);
  ASSERT_THAT(undone, IsOk());
  EXPECT_EQ(undone->message_key, "undo.eventDeleted");
  run_due();
  EXPECT_TRUE(fake_event(created).is_null());
  EXPECT_EQ(count("SELECT count(*) FROM calendar_event"), 0);
}

// A second answer is recorded against the first one still queued, not the stored status.
TEST_F(CalendarTest, SecondAnswerRecordsTheQueuedAnswerAsThePreviousOne) {
  const auto ev =
      event({.remote = "inv2",
             .attendees = json::parse(R"([{"email":"owner1@example.com","self":true}])"),
             .organizer_self = false});
  // The status is stored in mixed case, while the recorded value below is in capitals. The earlier
  // answer is thus brought to one spelling before it is kept for undo.
  exec("UPDATE calendar_event SET my_partstat = 'Tentative' WHERE id = " + std::to_string(ev));
  const auto before = [&](const ActionId& action) {
    return text("SELECT before_json FROM action_effect WHERE action_id = '" + action.to_string() +
                "' AND entity = 'calendar_write'");
  };
  EXPECT_EQ(before(act(k::EventRsvp{contract::ids::EventId(ev), PartStat::kAccepted})),
            "\"TENTATIVE\"");
  // The first answer is still in the queue and the stored status is unchanged. Recording the
  // stored "Tentative" here would make an undo skip the accepted answer given in between.
  EXPECT_EQ(before(act(k::EventRsvp{contract::ids::EventId(ev), PartStat::kDeclined})),
            "\"ACCEPTED\"");
  // A failed answer never reached Google; a queued answer of no known status, or an event
  // whose stored status is none, gives no previous answer.
  exec("UPDATE remote_job SET state = 'failed' WHERE id = " + std::to_string(last_job()));
  // The declined answer has failed, but the accepted one before it is still queued. The search
  // therefore goes back past the failed job and finds "ACCEPTED", not the stored status.
  EXPECT_EQ(before(act(k::EventRsvp{contract::ids::EventId(ev), PartStat::kTentative})),
            "\"ACCEPTED\"");
  exec("UPDATE remote_job SET state = 'failed'");
  // With each earlier answer failed, none of them will have reached Google, and the stored status
  // is the previous answer again.
  EXPECT_EQ(before(act(k::EventRsvp{contract::ids::EventId(ev), PartStat::kAccepted})),
            "\"TENTATIVE\"");
  exec(
      "UPDATE remote_job SET payload_json = json_set(payload_json, '$.partstat', 'maybe') "
      "WHERE id = " +
      std::to_string(last_job()));
  // A queued answer with an unknown status gives null, without falling back to the stored one. The
  // true previous answer cannot be told, and undo does nothing for a null.
  EXPECT_EQ(before(act(k::EventRsvp{contract::ids::EventId(ev), PartStat::kDeclined})), "null");
  exec("UPDATE remote_job SET state = 'failed'");
  exec("UPDATE calendar_event SET my_partstat = NULL WHERE id = " + std::to_string(ev));
  EXPECT_EQ(before(act(k::EventRsvp{contract::ids::EventId(ev), PartStat::kAccepted})), "null");
}

// The proposed event of the same meeting gives its place, end and notes where they say
// something: an end not after the start, or blank texts, give the defaults.
TEST_F(CalendarTest, MeetingFromMailTakesTheDetailsOfItsProposedEvent) {
  // The first row has usable details, the second has none: its end equals the start and its texts
  // are blank in ordinary and in ideographic white space. Both ends are given as a distance from
  // the start of the meeting.
  struct Case {
    const char* name;
    std::int64_t end_after;  // the proposed end, from the meeting's start
    const char* location;
    const char* notes;
    std::int64_t ends_after;
    json want_location;
    const char* want_description;
  };
  const Case cases[] = {
      {"details", 2 * kHour, "Room 5", "Bring slides", 2 * kHour, "Room 5",
       "Bring slides\n\nAdded from mail by orvel"},
      {"end at the start, blank texts", 0, " \t", "\u3000", kHour, nullptr,
       "Added from mail by orvel"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [m, conversation] = mail({.thread = "ai-meet-" + std::to_string(++n)});
    // Each row gets another week as well as another conversation. The proposed event below is
    // stored with the same start, since a proposal counts for the meeting at that time.
    const std::int64_t when = kSeriesStart + (5 + n) * kWeek;
    exec("INSERT INTO extraction(message_id, kind, data_json, trusted) VALUES(" +
         std::to_string(m) + ", 'meeting', '" +
         json{{"meeting", {{"when", when}, {"what", "Sync"}}}}.dump() + "', 1)");
    exec(
        "INSERT INTO calendar_ai_event(account_id, thread_id, title, starts_at, ends_at, "
        "location, notes, created_at, updated_at) VALUES(1, " +
        std::to_string(conversation) + ", 'Sync', " + std::to_string(when) + ", " +
        std::to_string(when + c.end_after) + ", '" + c.location + "', '" + c.notes + "', 1, 1)");
    act(k::EventAdd{contract::ids::ThreadId(conversation)});
    const auto payload = json::parse(
        text("SELECT payload_json FROM remote_job WHERE id = " + std::to_string(last_job())));
    // The proposed end of two hours is taken over. An end 0 ms after the start is not after it, so
    // the second event gets the usual hour.
    EXPECT_EQ(payload["endsAt"], when + c.ends_after);
    EXPECT_EQ(payload["location"], c.want_location);
    // Notes that say something are followed by an empty line and the remark that the event came
    // from mail. With blank notes the remark stands alone, without an empty line before it.
    EXPECT_EQ(payload["description"], c.want_description);
  }
}

// The old rule that undo puts back: the series' stored rule only when it reads as a non-empty
// list of texts, the empty list for a single event.
TEST_F(CalendarTest, ReverseOfARepeatChangeTakesOnlyAStoredRuleThatReads) {
  csync::Recurrence weekly;
  weekly.freq = csync::RecurrenceFreq::kWeekly;
  const auto ids = series();
  // Plans a change of the repeat rule alone and returns what was recorded as the rule before it.
  // "-" means that no old rule was recorded, which is different from "[]", an explicit wish to
  // have no rule.
  const auto reverse_rule = [&](std::int64_t event) {
    k::EventUpdate u = retitle(event, Scope::kAll, "x");
    u.patch.title.reset();
    u.patch.recurrence = contract::wire::Patch<csync::Recurrence>::set(weekly);
    const auto action = act(u);
    const auto before =
        json::parse(text("SELECT before_json FROM action_effect WHERE action_id = '" +
                         action.to_string() + "' AND entity = 'calendar_write'"));
    return before.contains("recurrence") ? before["recurrence"].dump() : std::string("-");
  };
  // The rows after the first hold text that does not parse, an empty list, a list with a number in
  // it, a bare text and no series row at all. A rule taken from any of them could send Google
  // something that is no rule, or end the repetition on undo.
  const struct {
    std::string stored;  // SQL value of the series row's rule; empty: no series row
    std::string want;
  } cases[] = {
      {"'[\"RRULE:FREQ=WEEKLY;COUNT=10\"]'", R"(["RRULE:FREQ=WEEKLY;COUNT=10"])"},
      {"'{'", "-"},
      {"'[]'", "-"},
      {"'[\"RRULE:FREQ=DAILY\", 1]'", "-"},
      {"'\"RRULE:FREQ=DAILY\"'", "-"},
      {"", "-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    exec("DELETE FROM calendar_series");
    if (!c.stored.empty()) {
      exec(
          "INSERT INTO calendar_series(calendar_id, remote_id, recurrence_json, fetched_at) "
          "VALUES(1, 's1', " +
          c.stored + ", 0)");
    }
    // The change queued in the round before is removed, so each round plans on an empty queue with
    // nothing but the stored rule to read.
    exec("DELETE FROM remote_job");
    EXPECT_EQ(reverse_rule(ids[3]), c.want);
  }
  // A single event had no rule, and that is known for certain. The empty list lets an undo take
  // the new repetition away again.
  EXPECT_EQ(reverse_rule(event({.remote = "lone", .at_google = false})), "[]");
}

// A new repeat rule changes which occurrences exist, and the local table cannot hold the right
// ones until the next read. After the job the series row has the new rule and a single row stands
// for the master.
TEST_F(CalendarTest, RepeatRuleChangesRewriteTheStoredSeries) {
  csync::Recurrence weekly;
  weekly.freq = csync::RecurrenceFreq::kWeekly;
  // A single event that gets a rule becomes its own series master.
  const auto single = event({.remote = "ev1"});
  k::EventUpdate u = retitle(single, Scope::kThis, "x");
  u.patch.title.reset();
  u.patch.recurrence = contract::wire::Patch<csync::Recurrence>::set(weekly);
  act(u);
  run_due();
  EXPECT_EQ(fake_event("ev1")["recurrence"], json::array({"RRULE:FREQ=WEEKLY"}));
  // The event becomes the master of itself: its row names its own id as the series it belongs to,
  // and a series row with the rule is written under that id.
  EXPECT_EQ(local(single, "recurring_event_id"), "ev1");
  EXPECT_EQ(text("SELECT recurrence_json FROM calendar_series WHERE remote_id = 'ev1'"),
            "[\"RRULE:FREQ=WEEKLY\"]");
  // A new rule for a whole series leaves one row for the master until the next read.
  const auto ids = series();
  // The same request is used again for the fifth occurrence of a stored series, now with scope
  // all. What is sent has to go to s1, not to the occurrence.
  u.event_id = contract::ids::EventId(ids[4]);
  u.scope = Scope::kAll;
  weekly.interval = 2;
  u.patch.recurrence = contract::wire::Patch<csync::Recurrence>::set(weekly);
  act(u);
  run_due();
  EXPECT_EQ(fake_event("s1")["recurrence"], json::array({"RRULE:FREQ=WEEKLY;INTERVAL=2"}));
  // The ten old occurrences are gone, as they follow the old weekly rhythm. With an interval of
  // two weeks half of those dates would be wrong.
  EXPECT_EQ(count("SELECT count(*) FROM calendar_event WHERE recurring_event_id = 's1'"), 1);
  // The row left starts with the series, at the first occurrence, although the change was made on
  // the fifth.
  EXPECT_EQ(count("SELECT starts_at FROM calendar_event WHERE remote_id = 's1'"), kSeriesStart);
}

TEST_F(CalendarTest, SplitPastTheLastCountedOccurrenceFailsBeforeAnyWrite) {
  // The stored occurrences outlive the rule Google has now: the series ends after three.
  const auto ids = series("RRULE:FREQ=WEEKLY;COUNT=3");
  // ids[5] is the sixth occurrence, while the rule at Google allows three. Dividing the count
  // would leave the new series with fewer than one occurrence.
  act(retitle(ids[5], Scope::kFollowing, "Later"));
  const auto j = last_job();
  run_due();
  EXPECT_EQ(job(j, "state") + "/" + job(j, "result_code"), "failed/validationFailed");
  // The refusal comes before the insert and the change of the master. An insert that came first
  // would have left a second series behind a job marked as failed.
  EXPECT_EQ(google_.count("POST /calendar/v3/"), 0);
  EXPECT_EQ(google_.count("PATCH /calendar/v3/"), 0);
  EXPECT_EQ(fake_event("s1")["recurrence"], json::array({"RRULE:FREQ=WEEKLY;COUNT=3"}));
}

// Two small writers work outside the completion of a job. The first adds one member to a job's
// payload while it runs, the second stores the answer about a call with the events that the
// payload lists.
TEST_F(CalendarTest, ProgressKeysAndCallAnswersAreWrittenOnTheirOwn) {
  const auto j = queue_job("event_patch", {{"op", "split"}, {"eventIds", {1, 2}}}, "a");
  EXPECT_TRUE(calendar_screen::save(db(), j, "createdId", 42));
  EXPECT_EQ(job(j, "json_extract(payload_json, '$.createdId')"), "42");
  // Saving a progress key must leave the rest of the payload alone. A split that lost its op on
  // saving createdId could not be continued by the next run.
  EXPECT_EQ(job(j, "json_extract(payload_json, '$.op')"), "split");
  const auto a = event({.remote = "a", .at_google = false});
  const auto b = event({.remote = "b", .at_google = false});
  const auto other = event({.remote = "c", .at_google = false});
  exec(
      "UPDATE calendar_event SET conference_json = '{\"url\":\"https://x.example\"}', "
      "meet_url = 'https://x.example'");
  const json payload = {{"eventIds", {a, b}}};
  // The patch has no "conference" member, so the change was not about the call and the stored
  // links stay. A missing member and a null are two different things here.
  calendar_screen::store_call(db(), payload, {{"title", "t"}}, std::nullopt, std::nullopt);
  EXPECT_EQ(local(a, "meet_url"), "https://x.example");  // the change left the call alone
  // An explicit null means that the call was taken away. Both columns are cleared in the two
  // listed events, and the third event, which is not listed, keeps its link.
  calendar_screen::store_call(db(), payload, {{"conference", nullptr}}, std::nullopt, std::nullopt);
  EXPECT_EQ(local(a, "conference_json") + local(b, "meet_url"), "--");
  EXPECT_EQ(local(other, "meet_url"), "https://x.example");
  calendar_screen::store_call(db(), payload, {{"conference", "meet"}},
                              "https://meet.google.com/abc-defg-hij", std::nullopt);
  // A link without a name is stored with the name as null, so the JSON text has the same two
  // members whether or not the name is known.
  EXPECT_EQ(local(b, "conference_json"),
            R"({"name":null,"url":"https://meet.google.com/abc-defg-hij"})");
}

// Only the integer elements of "eventIds" name events; a payload of another shape names none.
TEST_F(CalendarTest, CallAnswersGoOnlyToTheIntegerEventIdsOfThePayload) {
  const auto a = event({.remote = "a", .at_google = false});
  const auto b = event({.remote = "b", .at_google = false});
  // In the first row only the first element is an integer that fits a row id; the text, the
  // fraction, the null and the largest unsigned value are passed over. A whole number written as a
  // floating-point value does not count either. Where nothing is named, both links stay.
  const struct {
    json payload;
    std::string want;  // meet_url of a, then of b
  } cases[] = {
      {json{{"eventIds", json::array({a, std::to_string(b), 1.5, nullptr,
                                      json(std::numeric_limits<std::uint64_t>::max())})}},
       "-https://x.example"},
      {json{{"eventIds", json::array({static_cast<double>(b)})}},
       "https://x.examplehttps://x.example"},
      {json{{"eventIds", a}}, "https://x.examplehttps://x.example"},
      {json::array({a, b}), "https://x.examplehttps://x.example"},
      {json{{"eventIds", json::array({a, b})}}, "--"},
  };
  for (const auto& c : cases) {
    // The links are put back before each row, as a row that works clears them for good.
    exec("UPDATE calendar_event SET conference_json = NULL, meet_url = 'https://x.example'");
    calendar_screen::store_call(db(), c.payload, {{"conference", nullptr}}, std::nullopt,
                                std::nullopt);
    EXPECT_EQ(local(a, "meet_url") + local(b, "meet_url"), c.want) << c.payload.dump();
  }
}

// A write that fails is logged and leaves the payload or every listed event as it was.
TEST_F(CalendarTest, ProgressAndCallAnswersThatCannotBeWrittenChangeNothing) {
  const auto j = queue_job("event_patch", {{"op", "split"}}, "a");
  // The payload is damaged after the job was queued, so the member cannot be set in it. The write
  // must fail as a whole and leave the text as it is, with the return value telling the caller
  // that the progress is not on record.
  exec("UPDATE remote_job SET payload_json = '{' WHERE id = " + std::to_string(j));
  {
    ::orvel::testing::LogCapture logs;
    EXPECT_FALSE(calendar_screen::save(db(), j, "createdId", 42));
    EXPECT_EQ(logs.line("calendar job progress not saved"),
              "warning orvel_actions::calendar_screen calendar job progress not saved job=" +
                  std::to_string(j));
    EXPECT_EQ(job(j, "payload_json"), "{");
  }
  const auto a = event({.remote = "a", .at_google = false});
  const auto b = event({.remote = "b", .at_google = false});
  exec("UPDATE calendar_event SET meet_url = 'https://x.example'");
  // The second event refuses the write: the first keeps its link too.
  exec(
      "CREATE TRIGGER refuse_b BEFORE UPDATE OF conference_json ON calendar_event WHEN "
      "NEW.id = " +
      std::to_string(b) + " BEGIN SELECT RAISE(ABORT, 'refused'); END");
  ::orvel::testing::LogCapture logs;
  // a is listed before b, so its update comes first and succeeds; the trigger then refuses the one
  // for b. The two belong to one transaction, and the change of a is rolled back with it.
  calendar_screen::store_call(db(), json{{"eventIds", {a, b}}}, {{"conference", nullptr}},
                              std::nullopt, std::nullopt);
  // The function returns nothing, so this warning is the one sign of the failure. The line carries
  // no link and no event text.
  EXPECT_EQ(logs.line("calendar call answer not stored"),
            "warning orvel_actions::calendar_screen calendar call answer not stored");
  EXPECT_EQ(local(a, "meet_url") + local(b, "meet_url"), "https://x.examplehttps://x.example");
  exec("DROP TRIGGER refuse_b");
}

// Text that is not UTF-8 (a provider's answer, a payload member) is written with the
// replacement character: the progress and the call answer are kept, nothing throws.
TEST_F(CalendarTest, ProgressAndCallAnswersOfTextThatIsNotUtf8AreStillWritten) {
  const std::string bad = "id\xff";
  // EF BF BD is U+FFFD, the replacement character, in UTF-8. It takes the place of the single byte
  // FF, and the letters before it stay.
  const std::string shown = "id\xef\xbf\xbd";
  const auto j = queue_job("event_patch", {{"op", "split"}}, "a");
  const struct {
    std::string key;
    json value;
    std::string want;
  } saves[] = {
      {"createdId", json(bad), shown},
      {"oldRecurrence", json::array({bad}), "[\"" + shown + "\"]"},
  };
  for (const auto& c : saves) {
    bool saved = false;
    // The JSON library's usual dump throws on text that is not UTF-8. An exception while saving
    // createdId would come after the series was made, and its id would be lost, so the text is
    // replaced and saved.
    EXPECT_NO_THROW(saved = calendar_screen::save(db(), j, c.key, c.value)) << c.key;
    EXPECT_TRUE(saved) << c.key;
    EXPECT_EQ(job(j, "json_extract(payload_json, '$." + c.key + "')"), c.want) << c.key;
  }
  EXPECT_EQ(job(j, "json_extract(payload_json, '$.op')"), "split");

  const auto a = event({.remote = "a", .at_google = false});
  const json payload = {{"eventIds", {a}}};
  // The damaged byte is once in the link and once in the name. Both go into the same JSON text,
  // and either one could otherwise stop it from being written.
  const struct {
    std::optional<std::string> url;
    std::optional<std::string> name;
    std::string want;
  } calls[] = {
      {"https://x.example/" + bad, std::nullopt,
       R"({"name":null,"url":"https://x.example/)" + shown + "\"}"},
      {"https://x.example/", bad, R"({"name":")" + shown + R"(","url":"https://x.example/"})"},
  };
  for (const auto& c : calls) {
    EXPECT_NO_THROW(
        calendar_screen::store_call(db(), payload, {{"conference", "meet"}}, c.url, c.name));
    EXPECT_EQ(local(a, "conference_json"), c.want);
  }
}

// calendars_synced_at holds the time of the last calendar read, and clearing it asks for a new
// one. The job clears it when it is done and not when it is queued, since a read before that would
// still show the old state at Google.
TEST_F(CalendarTest, DoneJobsMarkTheMailboxesTheEventInvolvesForANewRead) {
  // The account may already have its cursor row, and then the insert does nothing. The update
  // after it gives the row a recognisable time of 5 in both cases.
  exec("INSERT OR IGNORE INTO sync_cursor(account_id, phase, engine_version) VALUES(1, 'idle', 1)");
  exec("UPDATE sync_cursor SET calendars_synced_at = 5");
  const auto ev = event({.remote = "mine"});
  act(k::EventDelete{contract::ids::EventId(ev)});
  EXPECT_EQ(text("SELECT CAST(calendars_synced_at AS TEXT) FROM sync_cursor"), "5");
  run_due();
  EXPECT_EQ(text("SELECT CAST(calendars_synced_at AS TEXT) FROM sync_cursor"), "-");
}

// A guest who is one of the user's mailboxes is found whatever the case of the address as
// written; stored addresses are lower-cased beyond ASCII.
TEST_F(CalendarTest, GuestMailboxesAreMatchedIgnoringCaseBeyondAscii) {
  // The stored addresses are in lower case, the guests are written with capitals in the name or
  // the domain. SQLite's own lower() folds ASCII letters alone, so the two addresses with accented
  // capitals need a folding that knows more.
  const struct {
    std::int64_t account;
    const char* stored;
    const char* guest;
  } cases[] = {
      {2, "bo@example.org", "Bo@Example.ORG"},
      {3, "émile@exemple.fr", "Émile@Exemple.FR"},
      {4, "øystein@eksempel.no", "ØYSTEIN@eksempel.no"},
  };
  std::vector<csync::EventAttendeeInput> guests;
  for (const auto& c : cases) {
    seed_account(c.account);
    exec("UPDATE account SET address = '" + std::string(c.stored) +
         "' WHERE id = " + std::to_string(c.account));
    // Each mailbox starts with a known read time. Only a cleared value afterwards shows that the
    // mailbox was found among the guests.
    exec(
        "INSERT INTO sync_cursor(account_id, phase, engine_version, calendars_synced_at) "
        "VALUES(" +
        std::to_string(c.account) + ", 'idle', 1, 5)");
    guests.push_back({c.guest, std::nullopt, false});
  }
  k::EventUpdate u = retitle(event({.remote = "shared"}), Scope::kThis, "Shared");
  // The guests are in the patch of a change made by account 1. The mailboxes of the three guests
  // have to be read again too, as the event appears in their calendars as well.
  u.patch.attendees = guests;
  act(u);
  run_due();
  for (const auto& c : cases) {
    EXPECT_EQ(text("SELECT CAST(calendars_synced_at AS TEXT) FROM sync_cursor WHERE account_id = " +
                   std::to_string(c.account)),
              "-")
        << c.guest;
  }
}

// A guest entry that is not an object with a text address is passed over: the others are
// still found and the done job is recorded.
TEST_F(CalendarTest, GuestEntriesThatAreNotObjectsArePassedOver) {
  seed_account(2);
  exec("UPDATE account SET address = 'bo@example.org' WHERE id = 2");
  exec(
      "INSERT INTO sync_cursor(account_id, phase, engine_version, calendars_synced_at) "
      "VALUES(2, 'idle', 1, 5)");
  const json bo = {{"email", "Bo@Example.ORG"}};
  // The first row holds the right address as a bare text, not as an object, and it is not taken.
  // In the others a proper entry follows the odd ones, so it is found only if the walk goes on
  // after them.
  const struct {
    json attendees;
    const char* marked;
  } cases[] = {
      {json::array({"bo@example.org"}), "5"},
      {json::array({"x@y", bo}), "-"},
      {json::array({5, nullptr, json::array(), bo}), "-"},
      {json::array({{{"email", 3}}, bo}), "-"},
  };
  for (const auto& c : cases) {
    exec("UPDATE sync_cursor SET calendars_synced_at = 5 WHERE account_id = 2");
    // The calendar "none" is not stored, so the deletion has no local event to remove. What is
    // left to see is the search through the guests.
    const json payload = {{"calendar", "none"}, {"attendees", c.attendees}};
    auto done = write_job(db(), [&](store::WriteTx& tx) {
      return calendar_screen::after_done(tx, 1, RemoteJobKind::kEventDelete, payload);
    });
    ASSERT_TRUE(done.has_value()) << c.attendees.dump() << ": " << done.error().message;
    EXPECT_EQ(
        text("SELECT CAST(calendars_synced_at AS TEXT) FROM sync_cursor WHERE account_id = 2"),
        c.marked)
        << c.attendees.dump();
  }
}

// A done change writes each preview field it can read and leaves the rest as stored: times
// only as a pair, a call only from an object with a link, a field of another type not at all.
TEST_F(CalendarTest, DoneChangeAppliesOnlyThePreviewFieldsItCanRead) {
  const auto a = event({.remote = "a", .at_google = false});
  exec(
      "UPDATE calendar_event SET conference_json = '{\"url\":\"u\"}', meet_url = 'm', "
      "location = 'L', description = 'D'");
  // The three time columns are read as one text, such as "10/20/0". A partial write, with a new
  // start and an old end, would show at once.
  const std::string times = "starts_at || '/' || ends_at || '/' || all_day";
  const std::string before = local(a, times);
  // The rows work on the same event one after the other, so the expected value often comes from an
  // earlier row: "T2" survives a title that is a number, and 10/20/0 survives an end too large for
  // a signed 64-bit value. A changed order would need other expectations.
  const struct {
    json preview;
    std::string column;
    std::string expected;
  } cases[] = {
      {{{"startsAt", 5}, {"title", "T2"}}, times, before},
      {{{"startsAt", 5}, {"title", "T2"}}, "title", "T2"},
      {{{"title", 7}}, "title", "T2"},
      {{{"conference", {{"name", "x"}}}}, "conference_json || meet_url", R"({"url":"u"}m)"},
      {{{"conference", {{"url", nullptr}}}},
       "conference_json || ifnull(meet_url, '-')",
       R"({"url":null}-)"},
      {{{"location", nullptr}, {"description", 3}}, "ifnull(location, '-') || description", "-D"},
      {{{"busy", false}}, "transparency", "transparent"},
      {{{"busy", "no"}}, "transparency", "transparent"},
      {{{"busy", true}}, "ifnull(transparency, '-')", "-"},
      {{{"startsAt", 10}, {"endsAt", 20}, {"allDay", "yes"}}, times, "10/20/0"},
      {{{"startsAt", 11}, {"endsAt", 18446744073709551615ULL}, {"allDay", true}}, times, "10/20/0"},
      {{{"startsAt", 11}, {"endsAt", 21}, {"allDay", true}}, times, "11/21/1"},
  };
  for (const auto& c : cases) {
    // The list of events mixes the row id with a fraction and a text. They are passed over, and
    // the change still reaches the one event that is properly named.
    const json payload = {{"eventIds", {a, 1.5, "x"}}, {"op", "patch"}, {"preview", c.preview}};
    ASSERT_THAT(write_job(db(),
                          [&](store::WriteTx& tx) {
                            return calendar_screen::after_done(tx, 1, RemoteJobKind::kEventPatch,
                                                               payload);
                          }),
                IsOk());
    EXPECT_EQ(local(a, c.column), c.expected) << c.preview.dump();
  }
}

// A done change that deleted its rows still brings the local series up to date when its op is
// "patch" and its patch names a repeat rule; any other op leaves the series as stored.
TEST_F(CalendarTest, DoneDeletingChangeStillUpdatesTheSeriesOfAPatch) {
  // The rows differ in the op alone. The empty rule in the patch means that the repetition ended,
  // so for "patch" the series row goes; "split" and "end" carry the same patch and leave it.
  const struct {
    const char* op;
    bool series_kept;
  } cases[] = {{"patch", false}, {"split", true}, {"end", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    exec("DELETE FROM calendar_series");
    exec("DELETE FROM calendar_event");
    // The loop empties both tables before this and builds the series again, since each row deletes
    // two of the occurrences and one of them the series row.
    const auto ids = series();
    const json payload = {{"eventIds", {ids[2], ids[3]}},
                          {"op", c.op},
                          {"delete", true},
                          {"scope", "all"},
                          {"master", "s1"},
                          {"calendar", "primary"},
                          {"patch", {{"recurrence", json::array()}}}};
    ASSERT_THAT(write_job(db(),
                          [&](store::WriteTx& tx) {
                            return calendar_screen::after_done(tx, 1, RemoteJobKind::kEventPatch,
                                                               payload);
                          }),
                IsOk());
    // The delete flag takes the two listed rows away for each op, so the difference in the series
    // row cannot come from the rows not having been deleted.
    EXPECT_EQ(count("SELECT count(*) FROM calendar_event WHERE id IN (" + std::to_string(ids[2]) +
                    ", " + std::to_string(ids[3]) + ")"),
              0);
    EXPECT_EQ(count("SELECT count(*) FROM calendar_series WHERE remote_id = 's1'"),
              c.series_kept ? 1 : 0);
  }
}

// The guests whose mailboxes read again: the payload's own list when it is an array, else the
// list in its patch; a payload list of another kind does not hide the patch's.
TEST_F(CalendarTest, GuestsForTheNewReadComeFromThePayloadElseItsPatch) {
  seed_account(2);
  exec("UPDATE account SET address = 'bo@example.org' WHERE id = 2");
  exec(
      "INSERT INTO sync_cursor(account_id, phase, engine_version, calendars_synced_at) "
      "VALUES(2, 'idle', 1, 5)");
  const json bo = json::array({{{"email", "bo@example.org"}}});
  const json other = json::array({{{"email", "x@example.org"}}});
  // The second row is the one that sets the order: a proper list in the payload wins, even though
  // only the patch names the mailbox. A null or a text in that place is no list, and the patch is
  // used. A patch that is itself a text names nobody.
  const struct {
    json attendees;  // the payload's, written only when `has`
    bool has;
    json patch;
    const char* marked;
  } cases[] = {
      {bo, true, {{"attendees", other}}, "-"},
      {other, true, {{"attendees", bo}}, "5"},
      {nullptr, true, {{"attendees", bo}}, "-"},
      {"bo@example.org", true, {{"attendees", bo}}, "-"},
      {nullptr, false, {{"attendees", bo}}, "-"},
      {nullptr, false, "x", "5"},
  };
  for (const auto& c : cases) {
    exec("UPDATE sync_cursor SET calendars_synced_at = 5 WHERE account_id = 2");
    json payload = {{"calendar", "none"}, {"op", "patch"}, {"patch", c.patch}};
    // A null list and a missing one are both tested, so the key is written only when the row asks
    // for it.
    if (c.has) payload["attendees"] = c.attendees;
    ASSERT_THAT(write_job(db(),
                          [&](store::WriteTx& tx) {
                            return calendar_screen::after_done(tx, 1, RemoteJobKind::kEventPatch,
                                                               payload);
                          }),
                IsOk());
    EXPECT_EQ(
        text("SELECT CAST(calendars_synced_at AS TEXT) FROM sync_cursor WHERE account_id = 2"),
        c.marked)
        << payload.dump();
  }
}

// What each undone job queues to take its change back, by field and kind.
TEST_F(CalendarTest, CompensatingJobsByFieldAndKind) {
  // The field says what the user did, the kind says how it was sent, and the two together choose
  // the way back. A create is answered with a delete, a patch with the old values, a split or an
  // end with an unsplit, and a delete with an insert of the snapshot. "none" stands for a change
  // that cannot be taken back.
  const struct {
    const char* field;
    const char* kind;
    json payload;
    json before;
    std::string expected;  // kind and payload of the queued job, or "none"
  } cases[] = {
      {"create",
       "event_insert",
       {{"calendar", "c"}, {"sendUpdates", "all"}, {"attendees", {{{"email", "x"}}}}},
       nullptr,
       R"(event_delete {"calendar":"c","createJob":77,"notify":true})"},
      {"create",
       "event_insert",
       {{"sendUpdates", "all"}, {"attendees", json::array()}},
       nullptr,
       R"(event_delete {"calendar":null,"createJob":77,"notify":false})"},
      {"update",
       "event_patch",
       {{"op", "patch"}, {"scope", "all"}, {"patch", {{"title", "new"}}}},
       {{"title", "old"}, {"transparent", true}, {"times", {{"startsAt", 1}, {"endsAt", 2}}}},
       R"(event_patch {"op":"patch","patch":{"times":{"endsAt":2,"startsAt":1},"title":"old","transparent":true},"preview":{"busy":false,"title":"old"},"scope":"all"})"},
      {"update",
       "event_patch",
       {{"op", "patch"}, {"scope", 5}},
       {{"times", {{"startsAt", 1}, {"endsAt", 2}}}},
       R"(event_patch {"op":"patch","patch":{"times":{"endsAt":2,"startsAt":1}},"preview":{"endsAt":2,"startsAt":1},"scope":5})"},
      {"update",
       "event_patch",
       {{"op", "split"}, {"createdId", "n"}},
       nullptr,
       R"(event_patch {"calendar":null,"createdId":"n","master":null,"op":"unsplit","recurrence":null,"sendUpdates":null})"},
      {"update", "event_patch", {{"op", "split"}, {"createdId", ""}}, nullptr, "none"},
      {"update",
       "event_patch",
       {{"op", "split"}, {"oldRecurrence", {"R"}}, {"master", "m"}},
       nullptr,
       R"(event_patch {"calendar":null,"createdId":null,"master":"m","op":"unsplit","recurrence":["R"],"sendUpdates":null})"},
      {"create",
       "event_insert",
       {{"sendUpdates", "externalOnly"}, {"attendees", {{"email", "x"}}}},
       nullptr,
       R"(event_delete {"calendar":null,"createJob":77,"notify":false})"},
      {"create",
       "event_insert",
       {{"sendUpdates", "none"}, {"attendees", {{{"email", "x"}}}}},
       nullptr,
       R"(event_delete {"calendar":null,"createJob":77,"notify":false})"},
      {"delete", "event_delete", {{"notify", true}}, {{"title", "x"}}, "none"},
      {"delete", "event_patch", {{"oldRecurrence", nullptr}}, nullptr, "none"},
      {"delete",
       "event_delete",
       {{"notify", false}},
       {{"title", "x"}},
       R"(event_insert {"screen":false,"title":"x"})"},
      {"delete", "event_delete", {{"series", true}}, {{"title", "x"}}, "none"},
      {"delete", "event_delete", json::object(), "x", "none"},
      {"delete",
       "event_patch",
       {{"oldRecurrence", {"R"}}, {"sendUpdates", "externalOnly"}},
       nullptr,
       "none"},
      {"delete",
       "event_patch",
       {{"oldRecurrence", {"R"}}, {"sendUpdates", "bogus"}, {"calendar", "c"}},
       nullptr,
       R"(event_patch {"calendar":"c","master":null,"op":"unsplit","recurrence":["R"],"sendUpdates":"none"})"},
      {"create", "event_patch", json::object(), nullptr, "none"},
  };
  for (const auto& c : cases) {
    // The job is handed over as already loaded and has no row in the table. The id 77 appears in
    // the compensating delete as createJob, because the event is found through the create that
    // made it.
    const calendar_screen::LoadedJob job{
        .id = 77, .account = 1, .kind = c.kind, .payload = std::make_shared<const json>(c.payload)};
    // The preview of a reversed change is worked out from the old values: transparent true becomes
    // busy false. For a whole series the times are left out of it, as one pair of times cannot
    // stand for each occurrence; with another scope they are included.
    auto queued = write_job(db(), [&](store::WriteTx& tx) {
      return calendar_screen::compensate(tx.conn(), c.field, c.before, job, "u1", 1000);
    });
    ASSERT_THAT(queued, IsOk());
    // State, due time and action are conditions of the query. If one of them were wrong, no row
    // would be found and the comparison would fail, even with the right payload.
    const std::string got =
        *queued ? text("SELECT kind || ' ' || payload_json FROM remote_job WHERE id = " +
                       std::to_string(**queued) +
                       " AND state = 'pending' AND next_at = 1000 "
                       "AND action_id = 'u1'")
                : "none";
    EXPECT_EQ(got, c.expected) << c.field << " " << c.kind << " " << c.payload.dump();
  }
}

// The retry's refusals, each in the order they are tested: caller, row, state, action.
TEST_F(CalendarTest, RetryRefusalsInTheOrderTheyAreTested) {
  const auto action = act(create("Review"));
  const auto j = last_job();
  // A caller that is wrong in kind and in account at once. It gets the refusal for its kind, so it
  // does not learn whether the job exists.
  const auto other_account = kernel::Caller::mcp(7, {}, {contract::ids::AccountId(2)});
  auto own_window_of = [](std::vector<contract::ids::AccountId> accounts) {
    auto c = kernel::Caller::ui("main");
    c.accounts = std::move(accounts);
    return c;
  };
  // Most rows break several rules together, and the message shows which one is tested first. The
  // second row has a wrong kind and an unknown state and gets "not found"; the fourth is unknown
  // and undone and gets the conflict. The last row breaks none and is queued again.
  const struct {
    const char* state;
    const char* kind;
    std::optional<const char*> status;  // none: the action is gone
    kernel::Caller caller;
    std::string want;
  } cases[] = {
      {"unknown", "event_delete", "undone", other_account,
       "PERMISSION_DENIED only the user can change a calendar"},
      {"unknown", "event_delete", "undone", kernel::Caller::ui("main"),
       "NOT_FOUND event not found"},
      {"failed", "event_insert", "applied", own_window_of({contract::ids::AccountId(2)}),
       "NOT_FOUND event not found"},
      {"unknown", "event_insert", "undone", kernel::Caller::ui("main"),
       "CONFLICT Google may have created this event already: check the calendar before saving "
       "it again"},
      {"running", "event_insert", "undone", kernel::Caller::ui("main"),
       "VALIDATION_FAILED this event is not a failed save"},
      {"failed", "event_insert", "undone", kernel::Caller::ui("main"),
       "VALIDATION_FAILED this event was undone"},
      {"failed", "event_insert", "partially_undone", kernel::Caller::ui("main"),
       "VALIDATION_FAILED this event was undone"},
      {"failed", "event_insert", std::nullopt, kernel::Caller::ui("main"),
       "VALIDATION_FAILED this event was undone"},
      {"failed", "event_insert", "failed", own_window_of({contract::ids::AccountId(1)}),
       "retried pending applied/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.state) + " " + c.kind + " " + c.status.value_or("gone"));
    // One job is rewritten for each row instead of queueing new ones. An action id that matches
    // nothing stands for an action that no longer exists, which counts as undone.
    exec("UPDATE remote_job SET state = '" + std::string(c.state) + "', kind = '" + c.kind +
         "', action_id = '" + (c.status ? action.to_string() : std::string("gone")) +
         "' WHERE id = " + std::to_string(j));
    exec("UPDATE action SET status = '" + std::string(c.status.value_or("applied")) +
         "' WHERE id = '" + action.to_string() + "'");
    auto r = write_job(
        db(), [&](store::WriteTx& tx) { return calendar_jobs::retry_create(tx, c.caller, j); });
    // A success is written with the states it leaves behind, a refusal with its wire name and
    // message. Both then compare as plain text with the same column of the table.
    const std::string got =
        r ? "retried " + job(j, "state") + " " + action_status(action)
          : std::string(contract::error::wire_name(r.error().code)) + " " + r.error().message;
    EXPECT_EQ(got, c.want);
  }
}

// A create that went out is written into the local calendar at once: the meeting address its
// payload names wins over the one Google returned; a row sync already stored stays as it is
// while the series is written all the same.
TEST_F(CalendarTest, DoneCreateWritesItsEventAndSeries) {
  // This row plays the part of an event that a sync stored between the insert at Google and the
  // completion of the job. Its title differs from the payload's, so an overwrite would be visible.
  event({.remote = "synced", .title = "From sync", .at_google = false});
  // A conference that is the number 5 is no object with an address, so Google's own link is used.
  // The rule list keeps its text and drops the 7. A calendar that the account does not have gets
  // no row at all, and the completion still succeeds.
  const struct {
    const char* name;
    json payload;
    std::string created;
    std::string want;  // title, conference, series id and series rules of the row
  } cases[] = {
      {"named address",
       {{"calendar", "primary"},
        {"title", "Named"},
        {"startsAt", 1000},
        {"endsAt", 2000},
        {"conference", {{"url", "https://named.example"}}}},
       "c1",
       R"(Named|{"url":"https://named.example"}|-|-)"},
      {"address from Google",
       {{"calendar", "primary"}, {"startsAt", 1000}, {"endsAt", 2000}, {"conference", 5}},
       "c2",
       R"(|{"url":"https://meet.example/c2"}|-|-)"},
      {"already synced",
       {{"calendar", "primary"},
        {"title", "Mine"},
        {"startsAt", 1000},
        {"recurrence", {"RRULE:FREQ=DAILY", 7}}},
       "synced",
       R"(From sync|-|-|["RRULE:FREQ=DAILY"])"},
      {"another account's calendar",
       {{"calendar", "theirs"}, {"title", "Lost"}, {"startsAt", 1000}},
       "c3",
       "-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The created id and Google's link are added to the stored job alone, while after_done below
    // is given the payload without them. The link in the second row can therefore only have been
    // read from the job in the table.
    json stored = c.payload;
    stored["createdId"] = c.created;
    stored["meetUrl"] = "https://meet.example/" + c.created;
    const auto id = queue_job("event_insert", stored, "a");
    exec("UPDATE remote_job SET state = 'done' WHERE id = " + std::to_string(id));
    auto done = write_job(db(), [&](store::WriteTx& tx) {
      return calendar_jobs::after_done(tx, 1, RemoteJobKind::kEventInsert, c.payload, c.created);
    });
    ASSERT_THAT(done, IsOk());
    // The series rule is looked up by the event's own id, as a new repeating event is its own
    // master. "-" alone means that no event row was found.
    EXPECT_EQ(text("SELECT e.title || '|' || ifnull(e.conference_json, '-') || '|' || "
                   "ifnull(e.recurring_event_id, '-') || '|' || ifnull((SELECT recurrence_json "
                   "FROM calendar_series s WHERE s.remote_id = e.remote_id), '-') FROM "
                   "calendar_event e WHERE e.remote_id = '" +
                   c.created + "'"),
              c.want);
  }
}

// What an undone undo queues again, by kind: a new job with the same payload under the given
// action, due at once or after the undo delay; kinds that cannot be sent again queue nothing.
TEST_F(CalendarTest, RequeueByKindAndPayload) {
  exec(
      "INSERT INTO setting(scope, key, value_json, updated_at) VALUES "
      "('global', 'compose.undoSendSeconds', '7', 0)");
  // The delay depends on whether the user could still want to stop it. A deletion, or a patch that
  // has a "delete" member, waits 7 seconds, whatever the member's value. A delete that names a
  // create job takes back the user's own create and goes out at once. An answer is sent again only
  // with its event and status.
  const struct {
    const char* kind;
    json payload;
    std::optional<std::int64_t> delay;  // none: nothing queued
  } cases[] = {
      {"event_patch", {{"delete", false}, {"calendar", "c"}}, 7'000},
      {"event_patch", {{"calendar", "c"}}, 0},
      {"event_insert", {{"title", "x"}}, 0},
      {"event_delete", {{"event", "e"}}, 7'000},
      {"event_delete", {{"createJob", "5"}}, 0},
      {"rsvp_api", {{"eventId", "e"}, {"partstat", "ACCEPTED"}}, 0},
      {"rsvp_api", {{"event", "e"}}, std::nullopt},
      {"rsvp_mail", {{"eventId", "e"}}, std::nullopt},
  };
  constexpr std::int64_t kNow = 50'000;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + c.payload.dump());
    // The old job belongs to account 2. The new one has to take the account over from it, which
    // the expected text checks with its first word.
    const auto old = queue_job(c.kind, c.payload, "a1", 2);
    std::vector<kernel::FieldEffect> effects;
    auto queued = write_job(db(), [&](store::WriteTx& tx) {
      return calendar_jobs::requeue(tx.conn(), old, "u9", kNow, effects);
    });
    ASSERT_THAT(queued, IsOk());
    // When nothing is queued, no effect may be recorded either. An effect would name a job that
    // does not exist, and a later undo would look for it.
    if (!c.delay) {
      EXPECT_FALSE(queued->has_value());
      EXPECT_TRUE(effects.empty());
      continue;
    }
    ASSERT_TRUE(queued->has_value());
    EXPECT_EQ(text("SELECT account_id || ' ' || kind || ' ' || payload_json || ' ' || state || "
                   "' ' || action_id || ' ' || next_at FROM remote_job WHERE id = " +
                   std::to_string(**queued)),
              "2 " + std::string(c.kind) + " " + c.payload.dump() + " pending u9 " +
                  std::to_string(kNow + *c.delay));
    // The new job is recorded as an effect of the action, from no state to pending. It is through
    // this record that a later undo finds the job it may have to cancel.
    EXPECT_EQ(effects, (std::vector<kernel::FieldEffect>{{"remote_job", std::to_string(**queued),
                                                          "state", "null", "\"pending\""}}));
  }
  std::vector<kernel::FieldEffect> effects;
  // The old job may be gone by the time the undo is undone. That gives an empty result and no
  // error, so the rest of the undo can go on.
  auto gone = write_job(db(), [&](store::WriteTx& tx) {
    return calendar_jobs::requeue(tx.conn(), 999'999, "u9", kNow, effects);
  });
  ASSERT_THAT(gone, IsOk());
  EXPECT_FALSE(gone->has_value());
}

// The undo of one calendar effect: taken back locally when its job never ran, else
// compensated by the job each field and kind calls for, due at once under the undo action.
TEST_F(CalendarTest, RevertByFieldAndKind) {
  // These two jobs are what the deletions in the table refer to as createJob. One is a create,
  // whose payload can be sent again; the other is itself a deletion, from which no event can be
  // made.
  const auto made = queue_job("event_insert", {{"calendar", "c"}, {"title", "Made"}}, "a0");
  const auto removed = queue_job("event_delete", {{"calendar", "c"}, {"event", "e"}}, "a0");
  // The expected payload may contain "@", which stands for the id of the job queued in the same
  // round, as that id is not known when the table is built. A missing kind means that the job is
  // gone, and a value before of "null" is an answer that was not known.
  const struct {
    const char* name;
    const char* field;
    const char* kind;  // of the job the action queued; none: the job is gone
    json payload;
    std::optional<std::string> before;
    bool ran;
    calendar_jobs::RevertOutcome outcome;
    std::string queued;  // kind and payload of the compensating job, or "none"
  } cases[] = {
      {"never ran",
       "rsvp",
       "rsvp_api",
       {{"partstat", "ACCEPTED"}},
       "\"declined\"",
       false,
       calendar_jobs::RevertOutcome::kRevertedLocally,
       "none"},
      {"answer again",
       "rsvp",
       "rsvp_api",
       {{"eventId", "e"}, {"partstat", "ACCEPTED"}},
       "\"declined\"",
       true,
       calendar_jobs::RevertOutcome::kCompensated,
       R"(rsvp_api {"eventId":"e","partstat":"DECLINED"})"},
      {"answer again, the stored payload no object", "rsvp", "rsvp_api", json::array({"e"}),
       "\"declined\"", true, calendar_jobs::RevertOutcome::kCompensated,
       R"(rsvp_api {"partstat":"DECLINED"})"},
      {"no answer before",
       "rsvp",
       "rsvp_api",
       {{"partstat", "ACCEPTED"}},
       "null",
       true,
       calendar_jobs::RevertOutcome::kNothingToDo,
       "none"},
      {"answer of a mail job",
       "rsvp",
       "rsvp_mail",
       {{"partstat", "ACCEPTED"}},
       "\"declined\"",
       true,
       calendar_jobs::RevertOutcome::kNothingToDo,
       "none"},
      {"created event",
       "add",
       "event_insert",
       {{"calendar", "c"}, {"title", "x"}},
       std::nullopt,
       true,
       calendar_jobs::RevertOutcome::kCompensated,
       R"(event_delete {"calendar":"c","createJob":@,"notify":false})"},
      {"deleted a created event",
       "remove",
       "event_delete",
       {{"createJob", made}},
       std::nullopt,
       true,
       calendar_jobs::RevertOutcome::kCompensated,
       R"(event_insert {"calendar":"c","title":"Made"})"},
      {"deleted by a delete job",
       "remove",
       "event_delete",
       {{"createJob", removed}},
       R"({"title":"Snap"})",
       true,
       calendar_jobs::RevertOutcome::kNothingToDo,
       "none"},
      {"deleted with a snapshot",
       "remove",
       "event_delete",
       {{"event", "e"}},
       R"({"title":"Snap"})",
       true,
       calendar_jobs::RevertOutcome::kCompensated,
       R"(event_insert {"title":"Snap"})"},
      {"deleted without a snapshot",
       "remove",
       "event_delete",
       {{"event", "e"}},
       "\"Snap\"",
       true,
       calendar_jobs::RevertOutcome::kNothingToDo,
       "none"},
      {"cancellation",
       "cancel",
       "event_delete",
       {{"event", "e"}},
       R"({"title":"Snap"})",
       true,
       calendar_jobs::RevertOutcome::kNothingToDo,
       "none"},
      {"job gone", "add", nullptr, json::object(), std::nullopt, true,
       calendar_jobs::RevertOutcome::kNothingToDo, "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The id 999'999 belongs to no job. It stands for an action whose job has been cleared away,
    // where nothing is left that could say what to reverse.
    const std::int64_t job = c.kind ? queue_job(c.kind, c.payload, "a1", 2) : 999'999;
    const calendar_jobs::Effect effect{"event:7", c.field, c.before, "\"after\""};
    std::vector<kernel::FieldEffect> effects;
    auto outcome = write_job(db(), [&](store::WriteTx& tx) {
      // When the job never ran, the outcome is a local revert with nothing queued, whatever the
      // kind. Only when it ran does the outcome depend on the field, the payload and the snapshot.
      return calendar_jobs::revert(tx.conn(), effect, job, c.ran, "u1", 4'000, effects);
    });
    ASSERT_THAT(outcome, IsOk());
    EXPECT_EQ(*outcome, c.outcome);
    const auto newest = last_job();
    // The newest job is a compensating one only if it is neither the round's own job nor one of
    // the two made at the start. Without the second comparison the row whose job is gone would
    // take the job `removed` for a new one.
    const bool queued = newest != job && newest > removed;
    std::string got = "none";
    if (queued) {
      got = text("SELECT kind || ' ' || payload_json FROM remote_job WHERE id = " +
                 std::to_string(newest) +
                 " AND account_id = 2 AND state = 'pending' AND next_at = 4000 "
                 "AND action_id = 'u1'");
    }
    std::string want = c.queued;
    if (const auto at = want.find('@'); at != std::string::npos) {
      want.replace(at, 1, std::to_string(job));
    }
    EXPECT_EQ(got, want);
    // The effect of the undo is the original with before and after exchanged, so undoing the undo
    // can work from it in the same way.
    const kernel::FieldEffect inverse{"calendar_write", "event:7", c.field, "\"after\"", c.before};
    std::vector<kernel::FieldEffect> expected;
    // An undo that found nothing to do records nothing. Otherwise the inverse comes first and the
    // new job second, the same order as for the original action.
    if (c.outcome != calendar_jobs::RevertOutcome::kNothingToDo) expected.push_back(inverse);
    if (queued) {
      expected.push_back({"remote_job", std::to_string(newest), "state", "null", "\"pending\""});
    }
    EXPECT_EQ(effects, expected);
    // Both jobs of the round are deleted, while the two from the start stay for the rows that
    // refer to them and for the comparison of ids above.
    if (queued) exec("DELETE FROM remote_job WHERE id = " + std::to_string(newest));
    if (c.kind) exec("DELETE FROM remote_job WHERE id = " + std::to_string(job));
  }
}

// Payload members read by their JSON type: an "op" that is not text runs as a plain change;
// an unknown op, a create job that left no event id, or no target at all end the job before
// any call reaches Google.
TEST_F(CalendarTest, JobPayloadsThatEndBeforeAnyCall) {
  event({.remote = "e1"});
  // A create that is done but has no created id. A deletion that relies on it has no event to
  // delete, and it ends as not found instead of sending a request with an empty id.
  const auto no_created = queue_job("event_insert", {{"calendar", "primary"}}, "a");
  exec("UPDATE remote_job SET state = 'done' WHERE id = " + std::to_string(no_created));
  // A created id of another type names no event of ours.
  const auto number_created =
      queue_job("event_insert", {{"calendar", "primary"}, {"createdId", 42}}, "a");
  exec("UPDATE remote_job SET state = 'done' WHERE id = " + std::to_string(number_created));
  // The calls column counts the requests of the whole run. Only the first row, whose op is a
  // number and is read as a plain change, makes one; for an op that is a text but unknown the job
  // fails as internal.
  struct Case {
    std::string kind;
    json payload;
    std::string want;  // state/result code
    std::size_t calls;
  };
  const std::vector<Case> cases = {
      {"event_patch",
       {{"calendar", "primary"}, {"event", "e1"}, {"op", 5}, {"patch", {{"title", "New"}}}},
       "done/-",
       1},
      {"event_patch",
       {{"calendar", "primary"}, {"event", "e1"}, {"op", "merge"}, {"patch", {{"title", "x"}}}},
       "failed/internal",
       0},
      {"event_delete", {{"calendar", "primary"}, {"createJob", no_created}}, "failed/notFound", 0},
      {"event_delete", {{"calendar", "primary"}, {"createJob", 99999}}, "failed/notFound", 0},
      {"event_delete",
       {{"calendar", "primary"}, {"createJob", number_created}},
       "failed/notFound",
       0},
      {"event_delete", {{"calendar", "primary"}, {"event", ""}}, "failed/notFound", 0},
      {"event_delete", {{"calendar", "primary"}}, "failed/notFound", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind + " " + c.payload.dump());
    // The requests are counted before the job runs, so what is compared is this row's share alone.
    const auto before = google_.requests().size();
    const auto id = queue_job(c.kind, c.payload, ActionId::generate().to_string());
    ASSERT_THAT(pass(), IsOk());
    EXPECT_EQ(job(id, "state") + "/" + job(id, "result_code"), c.want);
    EXPECT_EQ(google_.requests().size() - before, c.calls);
    exec("DELETE FROM remote_job WHERE id = " + std::to_string(id));
  }
  // The title comes from the first row. The row with the op "merge" names the same event with the
  // title "x", which must not have arrived.
  EXPECT_EQ(fake_event("e1").at("summary"), "New");
}

// An account whose calendar cannot be reached now is tried again later, however many runs
// the job has had: the bound of eight counts answers of the provider, and there was none.
TEST_F(CalendarTest, JobsWithoutACalendarProviderWaitHoweverOftenTheyRan) {
  event({.remote = "e1"});
  // From here on no calendar provider is available, as for an account that cannot be reached at
  // the moment. The event was set up before, so the jobs name something that exists.
  hub_->set_calendar(nullptr);
  const std::vector<std::pair<std::string, json>> jobs = {
      {"event_insert", {{"calendar", "primary"}, {"title", "New"}}},
      {"event_delete", {{"calendar", "primary"}, {"event", "e1"}}},
      {"event_patch", {{"calendar", "primary"}, {"event", "e1"}, {"patch", {{"title", "x"}}}}},
  };
  for (const auto& [kind, payload] : jobs) {
    SCOPED_TRACE(kind);
    const auto id = queue_job(kind, payload, ActionId::generate().to_string());
    // With 11 runs the job is past the bound of eight. If these runs counted towards it, the next
    // one would end the job as failed, and a change made by the user would be lost to a long
    // outage.
    exec("UPDATE remote_job SET attempts = 11 WHERE id = " + std::to_string(id));
    ASSERT_THAT(pass(), IsOk());
    EXPECT_EQ(job(id, "state"), "pending");
    // The run is still counted, from 11 to 12. The job stays pending because of the reason for the
    // failure and not because its counter stood still.
    EXPECT_EQ(job(id, "attempts"), "12");
    exec("DELETE FROM remote_job WHERE id = " + std::to_string(id));
  }
  EXPECT_EQ(google_.requests().size(), 0u);
}

// A create with a new Meet call reads the created event back once and keeps its link when
// Google already gave one; other creates read nothing back.
TEST_F(CalendarTest, MeetLinkOfACreateIsKeptOnlyWhenTheEventReadBackHasOne) {
  // The column reads says how often the created event is fetched again. Google may hand out a Meet
  // link only after the insert, so one look is taken for a new Meet call; an own link or no call
  // leaves nothing to wait for.
  const struct {
    const char* name;
    json conference;  // the payload's "conference"
    bool link;        // Google has given the link by the time the event is read back
    int reads;
    std::string meet_url;
  } cases[] = {
      {"meet, link given", "meet", true, 1, "https://meet.google.com/abc-defg-hij"},
      {"meet, no link yet", "meet", false, 1, ""},
      {"no call", nullptr, false, 0, ""},
      {"own link", {{"url", "https://video.example/r"}}, false, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json payload = {{"calendar", "primary"},
                    {"title", "Call"},
                    {"startsAt", kSeriesStart},
                    {"endsAt", kSeriesStart + kHour}};
    if (!c.conference.is_null()) payload["conference"] = c.conference;
    const auto id = queue_job("event_insert", payload, ActionId::generate().to_string());
    const int reads_before = google_.count("GET /calendar/v3/calendars/primary/events/");
    if (c.link) {
      // The callback runs when the fetch arrives, after the insert. It adds the link to all events
      // of the calendar, since the id of the new one is not known here, and so imitates a link
      // that appears between the two requests.
      google_.hold("GET /calendar/v3/calendars/primary/events/", [&] {
        google_.mailbox([](::orvel::testing::FakeMailbox& box) {
          for (auto& [eid, e] : box.events["primary"]) {
            e["hangoutLink"] = "https://meet.google.com/abc-defg-hij";
          }
        });
      });
    }
    ASSERT_THAT(pass(), IsOk());
    EXPECT_EQ(job(id, "state"), "done");
    EXPECT_EQ(google_.count("GET /calendar/v3/calendars/primary/events/") - reads_before, c.reads);
    // Without a link the job is done all the same and its payload simply has no meetUrl. The
    // missing link is not a reason to run the job again, which would create the event a second
    // time.
    EXPECT_EQ(job(id, "ifnull(json_extract(payload_json, '$.meetUrl'), '')"), c.meet_url);
  }
}

// A whole-series shift is kept as absolute times before it goes out, whatever its "times"
// holds: one of another type reads as none given and never stops the job.
TEST_F(CalendarTest, AShiftOfTheWholeSeriesIsSentOnceAsAbsoluteTimes) {
  // The shift is one hour, and "times" holds something different in each row. The first row has
  // proper but unrelated times, 1 and 2, the others have no object at all; the result must be the
  // same in all of them.
  const struct {
    const char* name;
    json times;
  } cases[] = {
      {"object", {{"startsAt", 1}, {"endsAt", 2}}},
      {"null", nullptr},
      {"number", 5},
      {"text", "9:00"},
      {"array", {1, 2}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string remote = "e" + std::to_string(++n);
    const Ev e{.remote = remote};
    event(e);
    const auto id = queue_job("event_patch",
                              {{"calendar", "primary"},
                               {"event", remote},
                               {"scope", "all"},
                               {"patch", {{"times", c.times}, {"shift", {{"start", kHour}}}}}},
                              ActionId::generate().to_string());
    ASSERT_THAT(pass(), IsOk());
    EXPECT_EQ(job(id, "state") + "/" + job(id, "result_code"), "done/-");
    // The new start is the event's own start plus one hour, and not the 1 from the first row. It
    // is in the payload, so a repeated run sends the same moment.
    EXPECT_EQ(job(id, "json_extract(payload_json, '$.patch.times.startsAt')"),
              std::to_string(e.start + kHour));
    // The shift is taken out once the absolute times are stored. If it stayed, a second run would
    // read the start already moved and add another hour.
    EXPECT_EQ(job(id, "json_type(payload_json, '$.patch.shift')"), "-");
    EXPECT_EQ(fake_event(remote)["start"], at(e.start + kHour));
  }
}

// Undo asks whether a split already made its new series: only a split job of kind
// event_patch whose "createdId" is not empty has.
TEST_F(CalendarTest, ASplitHasMadeItsSeriesOnlyWithACreatedId) {
  // The number 0 counts as an id that is there: the test asks whether the member is empty, not
  // whether it is a proper id. Missing, null and the empty text mean that no series was made. The
  // last two rows have an id but are no split.
  const struct {
    const char* name;
    std::string kind;
    json payload;
    bool want;
  } cases[] = {
      {"made", "event_patch", {{"op", "split"}, {"createdId", "e1"}}, true},
      {"empty id", "event_patch", {{"op", "split"}, {"createdId", ""}}, false},
      {"no id", "event_patch", {{"op", "split"}}, false},
      {"null id", "event_patch", {{"op", "split"}, {"createdId", nullptr}}, false},
      {"a number", "event_patch", {{"op", "split"}, {"createdId", 0}}, true},
      {"a patch", "event_patch", {{"op", "patch"}, {"createdId", "e1"}}, false},
      {"a delete", "event_delete", {{"op", "split"}, {"createdId", "e1"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto j = queue_job(c.kind, c.payload, ActionId::generate().to_string());
    auto made = read_job(db(), [&](const store::Connection& conn) {
      return calendar_screen::split_inserted(conn, j);
    });
    ASSERT_THAT(made, IsOk());
    EXPECT_EQ(*made, c.want);
  }
  // A job that does not exist has made no series. The answer is false and no error, so an undo can
  // ask without first looking for the job.
  auto none = read_job(db(), [&](const store::Connection& conn) {
    return calendar_screen::split_inserted(conn, 999'999);
  });
  ASSERT_THAT(none, IsOk());
  EXPECT_FALSE(*none);
}

}  // namespace
}  // namespace orvel::actions::testing
