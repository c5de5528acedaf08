// Calendar steps end to end: the engine's calendar polls read the fake Google Calendar and
// fill the calendar tables: the window, recurring series, cancellations, sync tokens and
// their expiry, vanished calendars, and a provider list that comes back empty.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "../fixture.h"
#include "orvel/sync/calendar.h"
#include "orvel/sync/calendar_import.h"
#include "orvel/sync/phase_machine.h"
#include "orvel/testing/coroutine.h"
#include "orvel/testing/log_capture.h"

namespace orvel::sync::testing {
namespace {

using ::orvel::testing::FakeMailbox;
using ::orvel::testing::LogCapture;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

// Each test starts with the provider filled and nothing imported: the constructor takes no step,
// so the first step() of a test is the account's first import. Later reads need ask() first, since
// the clock stands still unless a test advances it and the cadence would hold the step back.
class CalendarSteps : public CalendarSyncTest {
 protected:
  CalendarSteps() {
    add_calendar("primary", true, {10, 30});
    add_calendar("team", false);
    put_event("primary", timed("soon", "Standup", kCalendarNow + kDayMs));
    // 400 days lies outside the window on both sides, which reaches 183 days back and 366 ahead,
    // so neither this event nor the next is imported.
    put_event("primary", timed("old", "Long ago", kCalendarNow - 400 * kDayMs));
    put_event("primary", timed("far", "Far ahead", kCalendarNow + 400 * kDayMs));
    auto master = timed("weekly", "Weekly sync", kCalendarNow - 30 * kDayMs);
    // The rule makes this a series master, which fills a calendar_series row and not an event row.
    // The occurrence below points back to it through recurringEventId and is the one stored as an
    // event.
    master["recurrence"] = {"RRULE:FREQ=WEEKLY"};
    put_event("primary", master);
    auto occurrence = timed("weekly_1", "Weekly sync", kCalendarNow + 2 * kDayMs);
    occurrence["recurringEventId"] = "weekly";
    put_event("primary", occurrence);
    auto office = timed("office", "Office", kCalendarNow + 3 * kDayMs);
    // An event of this type is left out by the import, though its time is inside the window.
    office["eventType"] = "workingLocation";
    put_event("primary", office);
    put_event("team", timed("review", "Review", kCalendarNow + 5 * kDayMs));
    google_.mailbox([](FakeMailbox& box) { box.cancel_event("team", "dropped"); });
  }

  int event_lists(const std::string& calendar) {
    // Longer paths match too, so reads of single events such as /events/weekly are counted along
    // with the listings. A test that needs the listings alone takes those reads off.
    return google_.count("GET /calendar/v3/calendars/" + calendar + "/events");
  }
  ::orvel::testing::RecordedRequest last_list(const std::string& calendar) {
    // At least one matching request must have been made, since back() on an empty vector is
    // undefined.
    return google_.requests_of("GET /calendar/v3/calendars/" + calendar + "/events").back();
  }
  void ask(bool force_full = false) {
    // An age of zero is not held back by an earlier read, so a ticket is expected. The ASSERT
    // returns from this helper alone, and the calling test goes on after a failure.
    ASSERT_TRUE(polls_->ask(kAccount, 0s, force_full).has_value());
  }
};

TEST_F(CalendarSteps, FirstStepListsCalendarsAndImportsTheWindowWithItsSeries) {
  ASSERT_TRUE(step());

  const auto rows = calendars();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].remote_id, "primary");
  EXPECT_TRUE(rows[0].selected_home && rows[0].selected_availability);
  EXPECT_EQ(rows[0].default_reminders_json, "[10,30]");
  EXPECT_EQ(rows[0].position, 0);
  EXPECT_FALSE(rows[1].selected_home || rows[1].selected_availability);
  EXPECT_EQ(rows[1].default_reminders_json, "[]");
  EXPECT_EQ(rows[1].position, 1);

  // Left out are the two events 400 days away, the working location and the weekly master, which
  // is kept as a series.
  EXPECT_THAT(event_ids("primary"), ElementsAre("soon", "weekly_1"));
  EXPECT_THAT(event_ids("team"), ElementsAre("review"));
  const calendar::EventWindow window = calendar::event_window(kCalendarNow, 183, 366);
  EXPECT_TRUE(rows[0].sync_token.has_value());
  EXPECT_EQ(rows[0].sync_from, window.start);
  EXPECT_EQ(rows[0].sync_to, window.end);
  // Both JSON columns are compared as text, so key order and spacing count. The master began 30
  // days ago and ends kHourMs after its start.
  EXPECT_EQ(count("SELECT COUNT(*) FROM calendar_series WHERE remote_id = 'weekly' AND "
                  "recurrence_json = '[\"RRULE:FREQ=WEEKLY\"]' AND master_json = "
                  "'{\"allDay\":false,\"endsAt\":" +
                  std::to_string(kCalendarNow - 30 * kDayMs + kHourMs) + ",\"startsAt\":" +
                  std::to_string(kCalendarNow - 30 * kDayMs) + ",\"timeZone\":null}'"),
            1);
  EXPECT_EQ(cursor()->calendars_synced_at, kCalendarNow);
  const auto poll = polls_->poll_of(kAccount);
  ASSERT_TRUE(poll);
  EXPECT_EQ(poll->finished, 1u);
  EXPECT_FALSE(poll->failed);
  EXPECT_FALSE(step()) << "not due again before the cadence";
}

TEST_F(CalendarSteps, LaterStepsFollowTokensChangesAndCancellations) {
  ASSERT_TRUE(step());
  const std::size_t hooks_before = changes_->seen.size();
  google_.mailbox([&](FakeMailbox& box) {
    box.cancel_event("primary", "soon");
    box.put_event("primary", timed("lunch", "Lunch", kCalendarNow + 4 * kDayMs));
  });
  ask();
  ASSERT_TRUE(step());

  // The token stored by the first import takes the place of the time window in the request.
  EXPECT_TRUE(last_list("primary").query.contains("syncToken"));
  EXPECT_FALSE(last_list("primary").query.contains("timeMin"));
  EXPECT_THAT(event_ids("primary"), ElementsAre("lunch", "weekly_1"));
  ASSERT_GT(changes_->seen.size(), hooks_before);
  const auto& change = changes_->seen.back();
  EXPECT_EQ(change.event_ids.size(), 2u) << "the cancelled event and the new one";
  // The busy events ahead as they stood before, the cancelled one among them.
  EXPECT_TRUE(std::ranges::any_of(change.priors, [](const kernel::PriorEvent& p) {
    return p.starts_at == kCalendarNow + kDayMs && p.busy;
  }));

  // Nothing new: no event row changes and no hook runs.
  const std::size_t hooks_now = changes_->seen.size();
  ask();
  ASSERT_TRUE(step());
  EXPECT_EQ(changes_->seen.size(), hooks_now);
}

TEST_F(CalendarSteps, AnExpiredTokenListsTheWindowAgainOnce) {
  ASSERT_TRUE(step());
  const auto token = calendar_named("primary")->sync_token;
  ASSERT_TRUE(token);
  google_.mailbox([&](FakeMailbox& box) {
    // The fake treats this token as expired from now on, so the read has to fall back to listing
    // the window.
    box.expired_sync_tokens.push_back(*token);
    box.events["primary"].erase("soon");  // gone without a trace: only a full read sees it
  });
  const int lists_before = event_lists("primary");
  ask();
  ASSERT_TRUE(step());
  // Two listings: the one refused for its token and the full one after it. The weekly rule is
  // already stored, so no read of a single event adds to the count.
  EXPECT_EQ(event_lists("primary"), lists_before + 2);
  EXPECT_TRUE(last_list("primary").query.contains("timeMin"));
  EXPECT_THAT(event_ids("primary"), ElementsAre("weekly_1"));
  EXPECT_NE(calendar_named("primary")->sync_token, token);
  // The refused token is dealt with inside the step and does not make the poll a failed one.
  EXPECT_FALSE(polls_->poll_of(kAccount)->failed);
}

TEST_F(CalendarSteps, AWindowThatMovedMoreThanAWeekDropsTheToken) {
  ASSERT_TRUE(step());
  struct Move {
    Ts days;
    bool token_used;
  };
  for (const Move move : {Move{6, true}, Move{8, false}}) {
    auto row = *calendar_named("primary");
    const calendar::EventWindow now = calendar::event_window(kCalendarNow, 183, 366);
    // Moving the stored start back by 6 or 8 days makes today's window look that much later than
    // the one the token belongs to. Six days stay within the week and keep the token; eight drop
    // it, and the window is listed again.
    row.sync_from = now.start - move.days * kDayMs;
    row.sync_to = now.end;
    ASSERT_THAT(access().write([&](SyncTx& tx) { return tx.put_calendar(row); }), IsOk());
    ask();
    ASSERT_TRUE(step());
    EXPECT_EQ(last_list("primary").query.contains("syncToken"), move.token_used) << move.days;
  }
}

TEST_F(CalendarSteps, VanishedCalendarsGoWithTheirEventsAndKeptOnesKeepSelections) {
  ASSERT_TRUE(step());
  auto primary = *calendar_named("primary");
  // Primary is selected by default, so turning it off shows whether the next read overwrites a
  // stored choice.
  primary.selected_home = false;
  ASSERT_THAT(access().write([&](SyncTx& tx) { return tx.put_calendar(primary); }), IsOk());
  google_.mailbox([](FakeMailbox& box) {
    box.calendars = {{{"id", "primary"}, {"summary", "Me"}, {"primary", true}}};
  });
  // Cleared so that front() below is a change made by this step.
  changes_->seen.clear();
  ask(/*force_full=*/true);
  ASSERT_TRUE(step());

  ASSERT_EQ(calendars().size(), 1u);
  EXPECT_FALSE(calendar_named("primary")->selected_home);
  EXPECT_EQ(calendar_named("primary")->position, 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM calendar_event WHERE remote_id = 'review'"), 0);
  ASSERT_FALSE(changes_->seen.empty());
  // Team held a single event, review, and its removal is reported to the hooks like other changes.
  EXPECT_EQ(changes_->seen.front().event_ids.size(), 1u);
}

TEST_F(CalendarSteps, AnEmptyCalendarListKeepsTheStoredCalendars) {
  ASSERT_TRUE(step());
  LogCapture logs;
  // A list that names some calendars removes the rest, but one with no entries removes nothing.
  google_.mailbox([](FakeMailbox& box) { box.calendars.clear(); });
  ask(/*force_full=*/true);
  ASSERT_TRUE(step());
  EXPECT_EQ(calendars().size(), 2u);
  EXPECT_THAT(event_ids("primary"), ElementsAre("soon", "weekly_1"));
  EXPECT_TRUE(logs.find("empty calendar list; stored calendars kept").has_value());
}

TEST_F(CalendarSteps, FailuresWaitByKindAndAreLogged) {
  struct Case {
    ErrorCode code;
    bool needs_user;
    std::chrono::seconds next;
  };
  // The clock stands still here, so due_in gives the whole wait: 120 s, the least after a plain
  // failure, or 900 s when the user must act.
  for (const Case c : {Case{ErrorCode::kRateLimited, false, 120s},
                       Case{ErrorCode::kAuthReauthRequired, true, 900s}}) {
    LogCapture logs;
    ApiError refusal;
    refusal.code = c.code;
    hub_->refuse = refusal;
    ask();
    ASSERT_TRUE(step());
    const auto poll = polls_->poll_of(kAccount);
    EXPECT_TRUE(poll->failed);
    EXPECT_EQ(poll->needs_user, c.needs_user);
    // A failed read is also a finished one, so a ticket for it is settled and not left waiting.
    EXPECT_EQ(poll->finished, poll->started);
    EXPECT_EQ(polls_->due_in(kAccount), std::chrono::milliseconds(c.next));
    const auto skipped = logs.find("calendar refresh skipped");
    ASSERT_TRUE(skipped.has_value());
    EXPECT_EQ(skipped->field("code"), contract::error::wire_name(c.code));
    // A request that may wait is refused while the user must act; a zero-age one never is.
    EXPECT_EQ(polls_->ask(kAccount, 30s, false).has_value(), !c.needs_user);
    // When the user must act, this request is what makes the next step due, the one before having
    // been refused. In the other round even the 30 s request is granted, although the poll began
    // at the same clock time: a plain failure does not hold a request to its age.
    EXPECT_TRUE(polls_->ask(kAccount, 0s, true).has_value());
    hub_->refuse.reset();
    ASSERT_TRUE(step());
    EXPECT_FALSE(polls_->poll_of(kAccount)->failed);
  }
}

// Provider answers only the user can mend (scope, a permanent refusal) wait the quarter hour;
// the others wait the cadence, at least two minutes.
TEST_F(CalendarSteps, ProviderFailuresThatNeedTheUserAreToldFromTheRest) {
  const std::string list = "GET /calendar/v3/users/me/calendarList";
  struct Case {
    int status;
    std::string body;
    bool needs_user;
  };
  const Case cases[] = {
      {403, R"({"error":{"code":403,"errors":[{"reason":"insufficientPermissions"}]}})", true},
      {400, R"({"error":{"code":400,"message":"bad"}})", true},
      {404, R"({"error":{"code":404}})", false},
      {503, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // The fault is set for 100 requests so that the client's retries within the step fail too and
    // the read as a whole fails. It has to be cleared below before the read that is meant to
    // succeed.
    google_.fail(list, {.status = c.status, .body = c.body}, 100);
    ask(/*force_full=*/true);
    ASSERT_TRUE(step());
    const auto poll = polls_->poll_of(kAccount);
    EXPECT_TRUE(poll->failed);
    EXPECT_EQ(poll->needs_user, c.needs_user);
    EXPECT_EQ(polls_->due_in(kAccount), std::chrono::milliseconds(c.needs_user ? 900s : 120s));
    google_.clear_faults(list);
    ask(/*force_full=*/true);
    ASSERT_TRUE(step());
    EXPECT_FALSE(polls_->poll_of(kAccount)->needs_user);
  }
}

// Requests with a minimum age against the last poll's start: after a success the age holds
// them back; after a failure the user must fix, 900 whole seconds do.
TEST_F(CalendarSteps, RequestsWaitForTheirAgeOrTheQuarterHour) {
  ask();
  ASSERT_TRUE(step());
  const std::uint64_t started = polls_->poll_of(kAccount)->started;
  // One millisecond short of the 30 s age the request is refused; the next millisecond makes it
  // exactly 30,000 ms and it is granted. Its ticket is the number of the read to come, started +
  // 1.
  clock_->advance(29'999);
  EXPECT_FALSE(polls_->ask(kAccount, 30s, false).has_value());
  clock_->advance(1);
  EXPECT_EQ(polls_->ask(kAccount, 30s, false), started + 1);
  ASSERT_TRUE(step());

  ApiError refusal;
  refusal.code = ErrorCode::kAuthReauthRequired;
  hub_->refuse = refusal;
  ask();
  ASSERT_TRUE(step());
  ASSERT_TRUE(polls_->poll_of(kAccount)->needs_user);
  struct Case {
    std::int64_t advance_ms;
    bool asked;
  };
  // 899.999 s is 899 whole seconds; 900.0 s is the quarter hour.
  for (const Case c : {Case{899'999, false}, Case{1, true}}) {
    // The advances add up: 899,999 ms in the first round, 900,000 ms in the second. The 30 s asked
    // for has passed in both, so it is the failure's quarter hour that refuses the first.
    clock_->advance(c.advance_ms);
    EXPECT_EQ(polls_->ask(kAccount, 30s, false).has_value(), c.asked) << c.advance_ms;
  }
}

// The first import a new account's profile step asks for is logged as that import when it
// fails, under the phases' target; a later refresh keeps its own message.
TEST_F(CalendarSteps, AFailedFirstImportIsLoggedAsTheProfileStepsImport) {
  // This row puts the account in the profile phase, so that the tick below runs that phase's step.
  CursorRow row;
  row.account_id = kAccount;
  row.phase = SyncPhase::kProfile;
  put_cursor(row);
  ApiError refusal;
  refusal.code = ErrorCode::kRateLimited;
  hub_->refuse = refusal;
  // The tick asks for the import and does not perform it: the read happens in the first step() of
  // the loop, which needs no ask() before it.
  auto profiled = phases::tick(*engine_, kAccount, {}, stop_);
  ASSERT_TRUE(profiled.has_value());
  struct Case {
    std::string_view message;
    std::string_view target;
  };
  // The order matters: the first round serves the request of the profile step, the second the
  // plain request made at the end of the first. The hub keeps refusing throughout, so both fail
  // for the same reason and differ in message and target.
  for (const Case c : {Case{"calendar import skipped", "orvel_sync::phases"},
                       Case{"calendar refresh skipped", "orvel_diag::sync"}}) {
    LogCapture logs;
    ASSERT_TRUE(step()) << c.message;
    const auto skipped = logs.find(c.message);
    ASSERT_TRUE(skipped.has_value()) << c.message;
    EXPECT_EQ(skipped->level, log::Level::kInfo);
    EXPECT_EQ(skipped->target, c.target);
    EXPECT_EQ(skipped->field("code"), contract::error::wire_name(ErrorCode::kRateLimited));
    EXPECT_EQ(skipped->field("account"), std::to_string(kAccount.value()));
    const std::string_view other = c.message == "calendar import skipped"
                                       ? "calendar refresh skipped"
                                       : "calendar import skipped";
    EXPECT_FALSE(logs.find(other).has_value()) << c.message;
    ask(/*force_full=*/true);
  }
}

TEST_F(CalendarSteps, AccountsThatMustNotBeReadWaitAMinute) {
  for (const std::string status : {"paused", "reauth_required", "removing"}) {
    exec("UPDATE account SET status = '" + status + "' WHERE id = 1");
    ask();
    // The pending request would otherwise make the read due at once, so the minute shows that the
    // account's state outweighs it.
    EXPECT_EQ(polls_->due_in(kAccount), std::chrono::milliseconds(60s)) << status;
    EXPECT_FALSE(step()) << status;
  }
  // Pausing is a column apart from status: even with status ok the account is not read while
  // paused is 1.
  exec("UPDATE account SET status = 'ok', paused = 1 WHERE id = 1");
  EXPECT_FALSE(step());
  exec("UPDATE account SET paused = 0 WHERE id = 1");
  EXPECT_TRUE(step()) << "the request made while paused stays pending";
}

// The Calendar screen and the app's visibility set the wait after a read 5 s ago; showing the
// screen asks for the listed accounts' calendars, which a read younger than 30 s refuses,
// and hiding it asks for nothing.
TEST_F(CalendarSteps, TheScreenAndTheAppsVisibilitySetTheCadence) {
  ask();
  ASSERT_TRUE(step());
  clock_->advance(5'000);
  const std::vector<AccountId> listed = {kAccount};
  struct Case {
    const char* what;
    bool shown;
    engine::Visibility visibility;
    std::chrono::milliseconds due;
  };
  // Each wait is the cadence less the 5 s since the read: 20 - 5 = 15, 60 - 5 = 55 and 120 - 5 =
  // 115.
  const Case cases[] = {
      {"screen shown, app focused", true, engine::Visibility::kFocused, 15s},
      {"screen shown, app on screen", true, engine::Visibility::kOnScreen, 15s},
      {"screen not shown, app on screen", false, engine::Visibility::kOnScreen, 55s},
      {"screen shown, app hidden", true, engine::Visibility::kHidden, 115s},
      {"screen not shown, app focused", false, engine::Visibility::kFocused, 55s},
  };
  for (const auto& c : cases) {
    engine_->set_visibility(c.visibility);
    polls_->set_calendar_shown(c.shown, listed);
    EXPECT_EQ(polls_->due_in(kAccount), c.due) << c.what;
    EXPECT_FALSE(polls_->poll_of(kAccount)->requested) << c.what;
  }
  // 5 s and 25 s make the read exactly 30 s old, old enough for a request to be granted. Hiding
  // the screen at this age still leaves no request, so it asks for nothing and is not merely
  // refused.
  clock_->advance(25'000);
  polls_->set_calendar_shown(false, listed);
  EXPECT_FALSE(polls_->poll_of(kAccount)->requested);
  polls_->set_calendar_shown(true, listed);
  EXPECT_TRUE(polls_->poll_of(kAccount)->requested);
  EXPECT_EQ(polls_->due_in(kAccount), 0ms);
}

TEST_F(CalendarSteps, TicketsAreServedByTheStepThatFollows) {
  ASSERT_TRUE(step());
  const auto ticket = polls_->ask(kAccount, 0s, true);
  // The first step was read 1, so the ticket names read 2.
  ASSERT_EQ(ticket, 2u);
  const calendar_poll::Tickets tickets = {{kAccount, *ticket}};
  // A tally holds refreshed, then failed. A ticket whose read has not finished counts as failed.
  EXPECT_EQ(polls_->tally(tickets), (calendar_poll::RefreshTally{0, 1}));
  ASSERT_TRUE(step());
  ::orvel::testing::run(polls_->served_within(tickets, 1s));
  EXPECT_EQ(polls_->tally(tickets), (calendar_poll::RefreshTally{1, 0}));
  EXPECT_FALSE(polls_->ask(kAccount, 30s, false).has_value())
      << "the last read is younger than 30 s";
}

// The read a ticket names failing makes it failed; a later read, failed as well, is past the
// ticket and counts it refreshed whatever its own outcome.
TEST_F(CalendarSteps, OnlyTheTicketsOwnReadFailingCountsItFailed) {
  const std::string list = "GET /calendar/v3/users/me/calendarList";
  google_.fail(list, {.status = 503}, 100);
  const auto ticket = polls_->ask(kAccount, 0s, true);
  ASSERT_TRUE(ticket.has_value());
  const calendar_poll::Tickets tickets = {{kAccount, *ticket}};
  ASSERT_TRUE(step());
  ASSERT_EQ(polls_->poll_of(kAccount)->finished, *ticket);
  ASSERT_TRUE(polls_->poll_of(kAccount)->failed);
  EXPECT_EQ(polls_->tally(tickets), (calendar_poll::RefreshTally{0, 1}));
  ask(/*force_full=*/true);
  ASSERT_TRUE(step());
  // finished has passed the ticket, and the failed flag now speaks of the later read, so it no
  // longer counts against this ticket.
  ASSERT_GT(polls_->poll_of(kAccount)->finished, *ticket);
  ASSERT_TRUE(polls_->poll_of(kAccount)->failed);
  EXPECT_EQ(polls_->tally(tickets), (calendar_poll::RefreshTally{1, 0}));
}

// An import's write moves the token past a changed occurrence, and its series' rule is read
// after that write. When the read is cut short (its request gives up and the run ends there),
// a later import that lists nothing new still reads the rule.
TEST_F(CalendarSteps, AChangedSeriesWhoseRuleReadWasCutShortIsReadByALaterImport) {
  ASSERT_TRUE(step());
  const auto rule_is = [&](const std::string& rule) {
    return count(
               "SELECT COUNT(*) FROM calendar_series WHERE remote_id = 'weekly' AND "
               "recurrence_json = '[\"" +
               rule + "\"]'") == 1;
  };
  ASSERT_TRUE(rule_is("RRULE:FREQ=WEEKLY"));
  put_series("primary", "weekly", "Daily sync", "RRULE:FREQ=DAILY", kCalendarNow - 30 * kDayMs,
             kCalendarNow + 2 * kDayMs);
  const std::string master_get = "GET /calendar/v3/calendars/primary/events/weekly";
  // As many faults as the client makes attempts: the one read of the rule uses them all up, and
  // the next import's read goes through without clear_faults.
  google_.fail(master_get, {.status = 503}, static_cast<int>(client_->max_attempts));
  ask();
  ASSERT_TRUE(step());
  EXPECT_TRUE(rule_is("RRULE:FREQ=WEEKLY"));
  const int gets = google_.count(master_get);

  // event_lists() also counts the reads of the master, so they are taken off to leave the
  // listings.
  const int lists = event_lists("primary") - gets;
  ask();
  ASSERT_TRUE(step());
  // One listing more, which names no change, and the rule read again.
  EXPECT_EQ(event_lists("primary") - google_.count(master_get), lists + 1);
  EXPECT_TRUE(rule_is("RRULE:FREQ=DAILY"));
  EXPECT_EQ(google_.count(master_get), gets + 1);
  ask();
  ASSERT_TRUE(step());
  EXPECT_EQ(google_.count(master_get), gets + 1) << "a rule read is not asked for again";
}

// Thirty series whose occurrences all changed: one import reads 25 of their rules, and the
// next reads the other five though it lists no change.
TEST_F(CalendarSteps, ChangedSeriesBeyondOneImportsShareAreReadByTheNext) {
  const auto put_all = [&](const std::string& title, const std::string& rule) {
    for (int i = 0; i < 30; ++i) {
      put_series("team", "s" + std::to_string(100 + i), title, rule, kCalendarNow - kDayMs,
                 kCalendarNow + kDayMs);
    }
  };
  const auto with_rule = [&](const std::string& rule) {
    // The id pattern, which fits s100 to s129, keeps out the series weekly of the primary
    // calendar; its rule is FREQ=WEEKLY as well and would add one to the count.
    return count(
        "SELECT COUNT(*) FROM calendar_series WHERE remote_id LIKE 's1%' AND "
        "recurrence_json = '[\"" +
        rule + "\"]'");
  };
  // Thirty new series need two imports, 25 rules and then 5, before the change that is under test.
  put_all("Daily", "RRULE:FREQ=DAILY");
  ASSERT_TRUE(step());
  ask();
  ASSERT_TRUE(step());
  ASSERT_EQ(with_rule("RRULE:FREQ=DAILY"), 30);

  put_all("Weekly", "RRULE:FREQ=WEEKLY");
  ask();
  ASSERT_TRUE(step());
  EXPECT_EQ(with_rule("RRULE:FREQ=WEEKLY"), 25);
  ask();
  ASSERT_TRUE(step());
  EXPECT_EQ(with_rule("RRULE:FREQ=WEEKLY"), 30);
}

// A series rule the provider will not give (other than a missing master) is logged with the
// provider's error and stops that calendar's series until the next import; other calendars
// and the import itself go on.
TEST_F(CalendarSteps, AnUnreadSeriesRuleStopsThatCalendarsSeriesForThisImport) {
  // A second series in primary, beside weekly, leaves the import something to skip once the first
  // rule read fails.
  google_.mailbox([](FakeMailbox& box) {
    auto master = timed("daily", "Daily", kCalendarNow - kDayMs);
    master["recurrence"] = {"RRULE:FREQ=DAILY"};
    box.put_event("primary", master);
    auto occurrence = timed("daily_1", "Daily", kCalendarNow + kDayMs);
    occurrence["recurringEventId"] = "daily";
    box.put_event("primary", occurrence);
  });
  // With its closing slash this matches reads of single events and not the listing, which
  // therefore still succeeds.
  const std::string gets = "GET /calendar/v3/calendars/primary/events/";
  google_.fail(gets, {.status = 429, .headers = {{"Retry-After", "0"}}}, 100);
  LogCapture logs;
  ASSERT_TRUE(step());
  EXPECT_FALSE(polls_->poll_of(kAccount)->failed);
  const auto unread = logs.find("calendar import: series rule not read");
  ASSERT_TRUE(unread.has_value());
  EXPECT_EQ(unread->level, log::Level::kDebug);
  EXPECT_EQ(unread->target, "orvel_sync::calendar");
  // The zero is the one from the Retry-After header set on the fault.
  EXPECT_EQ(unread->field("error"), kernel::to_text(kernel::PError::rate_limited(0)));
  const int first_series = google_.count(gets);
  EXPECT_EQ(google_.count(gets + "daily") + google_.count(gets + "weekly"), first_series)
      << "only one series was asked for";
  EXPECT_TRUE(google_.count(gets + "daily") == 0 || google_.count(gets + "weekly") == 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM calendar_series WHERE master_json <> '{}'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM calendar_event WHERE remote_id = 'review'"), 1);
  google_.clear_faults(gets);
  ask();
  ASSERT_TRUE(step());
  EXPECT_EQ(count("SELECT COUNT(*) FROM calendar_series WHERE master_json <> '{}'"), 2);
}

TEST_F(CalendarSteps, SeriesRulesAreReadTwentyFiveAtATime) {
  google_.mailbox([](FakeMailbox& box) {
    for (int i = 0; i < 30; ++i) {
      const std::string id = "s" + std::to_string(100 + i);
      auto master = timed(id, "Series", kCalendarNow - kDayMs);
      master["recurrence"] = {"RRULE:FREQ=DAILY"};
      box.put_event("team", master);
      auto occurrence = timed(id + "_1", "Series", kCalendarNow + kDayMs);
      occurrence["recurringEventId"] = id;
      box.put_event("team", occurrence);
    }
    // The occurrence of s129 stays, so the import still asks for its master and finds none.
    box.events["team"].erase("s129");  // the master of one series is gone
  });
  ASSERT_TRUE(step());
  const std::string gets = "GET /calendar/v3/calendars/team/events/";
  EXPECT_EQ(google_.count(gets), 25);
  // The limit holds per calendar: weekly in primary is read beside the 25 of team. Series still to
  // be read have no row yet, or the total would be 31.
  EXPECT_EQ(count("SELECT COUNT(*) FROM calendar_series"), 26) << "25 team series and weekly";
  ask();
  ASSERT_TRUE(step());
  EXPECT_EQ(google_.count(gets), 30);
  // The missing master is stored as an empty object, so its series has a row like those already
  // read and the next import leaves it alone.
  EXPECT_EQ(count("SELECT COUNT(*) FROM calendar_series WHERE master_json = '{}'"), 1);
  ask();
  ASSERT_TRUE(step());
  EXPECT_EQ(google_.count(gets), 30) << "a missing master is not asked for again";
}

}  // namespace
}  // namespace orvel::sync::testing
