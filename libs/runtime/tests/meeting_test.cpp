// Meeting reminders on a real encrypted database with a manual clock: which event is
// announced when, the rules that never announce one, grouping and dismissal, the watched
// channel and its tick, and the five operations through the kernel dispatcher.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <date/tz.h>

#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "fixture.h"
#include "orvel/kernel/dispatcher.h"
#include "orvel/runtime/meeting.h"
#include "orvel/runtime/ops.h"
#include "orvel/testing/log_capture.h"
#include "orvel/testing/recording_shell.h"
#include "orvel/testing/stored_json.h"

namespace orvel::runtime::meeting {
namespace {

using kernel::Caller;
using kernel::ErrorCode;
using nlohmann::json;
using runtime::testing::RefusalIs;
using runtime::testing::TempDb;
using ::testing::ElementsAre;

// Milliseconds since the Unix epoch, 2024-03-09 at 16:00 UTC. The clock of the fixture starts here
// too, so an event with the default start is due at once.
constexpr TimeMs kT = 1'710'000'000'000;  // a meeting's start

// One row for `add`. The defaults give a meeting on the primary calendar of account 1 that passes
// the rules for being announced; a test sets just what it is about.
struct Event {
  std::int64_t id = 0;
  std::int64_t calendar = 10;
  TimeMs start = kT;
  // Pasted into the statement unquoted, so it must be valid SQL: a number as text, or NULL for an
  // event without an end.
  std::string end = "NULL";  // SQL text
  // Begins with a comma because it is appended to a list of columns, and needs as many names as
  // `extra_vals` has values.
  std::string extra_cols;    // ", col, col"
  std::string extra_vals;    // ", v, v"
};

// Runs the selection functions and the service on a real database. Tests move time by setting
// `clock_` and change the outcome by changing rows; nothing waits for real time except the tests
// of the tick.
class Meetings : public ::testing::Test {
 protected:
  // Accounts 1 and 2 are ordinary and account 3 is being removed. Calendars 12 to 15 each differ
  // from a plain primary calendar in a way that some rule looks at.
  void SetUp() override {
    db_.add_account(1);
    db_.add_account(2);
    db_.add_account(3, 0, "removing");
    // 10, 11: primary calendars of accounts 1 and 2; 12: shared with the user to read;
    // 13: no access role; 14: hidden from the home calendar; 15: of the account being removed.
    db_.exec(
        "INSERT INTO calendar(id, account_id, remote_id, is_primary, selected_home, "
        "access_role) VALUES (10, 1, 'p1', 1, 1, 'owner'), (11, 2, 'p2', 1, 1, 'owner'), "
        "(12, 1, 'r', 0, 1, 'reader'), (13, 1, 'n', 0, 1, NULL), (14, 1, 'h', 1, 0, "
        "'owner'), (15, 3, 'p3', 1, 1, 'owner')");
  }

  // Inserts the event with one guest, since an event with neither guests nor a link is a private
  // block and is not announced. The remote id is derived from the id to keep it distinct.
  void add(const Event& e) {
    db_.exec(
        "INSERT INTO calendar_event(id, calendar_id, remote_id, title, starts_at, ends_at, "
        "all_day, attendees_json" +
        e.extra_cols + ") VALUES (" + std::to_string(e.id) + ", " + std::to_string(e.calendar) +
        ", 'r" + std::to_string(e.id) + "', 'Standup', " + std::to_string(e.start) + ", " + e.end +
        ", 0, '[{\"name\":\"Bea\"}]'" + e.extra_vals + ")");
  }

  // The key announced at `now`, or "" for none.
  std::string picked(TimeMs now, const std::set<std::string>& dismissed = {}) {
    auto key = db_.db().read(
        [&](const store::Connection& conn) -> std::expected<std::string, store::StoreError> {
          // The window reaches back by the longest time a reminder may last and ahead by the lead,
          // so meetings already running are found as well as those about to begin.
          auto list = candidates(conn, now - kLongestMs, now + kLeadMs);
          auto g = gate(conn);
          EXPECT_TRUE(list.has_value() && g.has_value());
          const Candidate* c = pick(*list, now, *g, dismissed);
          // `pick` returns a pointer, null when nothing is due. The key is built here, while the
          // list it chose from is still alive.
          return c ? key_of(c->event_id, c->starts_at) : std::string();
        });
    return *key;
  }

  // Builds the service on the fixture's database, clock and shell. A new one starts without
  // dismissals or a preview, as these are given to it by calls and not read from the rows.
  std::shared_ptr<MeetingReminders> service() {
    return std::make_shared<MeetingReminders>(db_.db(), clock_, shell_, io_.get_executor());
  }

  // Drives `io_` until the task has finished, so that a test can call the asynchronous methods one
  // after the other.
  template <class T>
  T run(asio::awaitable<T> task) {
    return runtime::testing::run_on(io_, std::move(task));
  }

  // Declared first and so destroyed last, after the members that tests combine with its executor.
  asio::io_context io_;
  TempDb db_;
  std::shared_ptr<kernel::ManualClock> clock_ = std::make_shared<kernel::ManualClock>(kT);
  std::shared_ptr<orvel::testing::RecordingShell> shell_ =
      std::make_shared<orvel::testing::RecordingShell>();
};

TEST_F(Meetings, AReminderShowsFromAMinuteBeforeUntilTheEndOrTenMinutes) {
  // Without an end the reminder lasts ten minutes from the start, the same as when the end lies
  // before the start, as in event 3.
  add({.id = 1, .start = kT});  // no end
  // Ends five minutes after its start, sooner than ten minutes, so here the end decides.
  add({.id = 2, .start = kT + 3'600'000, .end = std::to_string(kT + 3'600'000 + 300'000)});
  add({.id = 3, .start = kT + 7'200'000, .end = std::to_string(kT + 7'200'000 - 5)});  // before
  struct Case {
    TimeMs now;
    std::string want;
  };
  // Both ends of the window are checked to the millisecond: shown from 60,000 before the start,
  // hidden from 600,000 after it. Event 2 is still shown at 299,999 and gone at 300,000, so the
  // end is exclusive.
  const Case cases[] = {
      {kT - 60'001, ""},
      {kT - 60'000, "e1@" + std::to_string(kT)},
      {kT + 599'999, "e1@" + std::to_string(kT)},
      {kT + 600'000, ""},
      {kT + 3'600'000 + 299'999, "e2@" + std::to_string(kT + 3'600'000)},
      {kT + 3'600'000 + 300'000, ""},
      {kT + 7'200'000 + 599'999, "e3@" + std::to_string(kT + 7'200'000)},
      {kT + 7'200'000 + 600'000, ""},
  };
  // The difference to `kT` is printed because it is easier to match with the rows than the
  // absolute time.
  for (const auto& c : cases) EXPECT_EQ(picked(c.now), c.want) << c.now - kT;
}

// Each row changes one property of an otherwise announced meeting. The first row is the control:
// if it fails, the refusals below prove nothing.
TEST_F(Meetings, EventsThatAreNeverAnnounced) {
  // The three columns set in each row; the `values` of a row must give them in this order.
  const std::string cols = ", status, my_partstat, event_type";
  struct Case {
    const char* what;
    std::int64_t calendar;
    std::string values;     // status, my_partstat, event_type
    std::string attendees;  // empty: one guest
    std::string more_cols;
    std::string more_vals;
    bool announced;
  };
  // Case is treated differently by column: a status counts as cancelled in lower case only, while
  // an answer of "DECLINED" counts in capitals too. A calendar without an access role is
  // announced, one shared to read is not. A block without guests needs a link or the note that
  // guests were left out.
  const Case cases[] = {
      {"a plain meeting", 10, ", NULL, NULL, 'default'", {}, {}, {}, true},
      {"cancelled", 10, ", 'cancelled', NULL, 'default'", {}, {}, {}, false},
      {"Cancelled with a capital", 10, ", 'Cancelled', NULL, 'default'", {}, {}, {}, true},
      {"declined in capitals", 10, ", NULL, 'DECLINED', 'default'", {}, {}, {}, false},
      {"a birthday", 10, ", NULL, NULL, 'birthday'", {}, {}, {}, false},
      {"focus time", 10, ", NULL, NULL, 'focusTime'", {}, {}, {}, false},
      {"a calendar shared to read", 12, ", NULL, NULL, 'default'", {}, {}, {}, false},
      {"a calendar without access role", 13, ", NULL, NULL, 'default'", {}, {}, {}, true},
      {"not on the home calendar", 14, ", NULL, NULL, 'default'", {}, {}, {}, false},
      {"of an account being removed", 15, ", NULL, NULL, 'default'", {}, {}, {}, false},
      {"a block without guests or link", 10, ", NULL, NULL, 'default'", "'[]'", {}, {}, false},
      {"a block with the user only",
       10,
       ", NULL, NULL, 'default'",
       R"('[{"self":true,"name":"Me"}]')",
       {},
       {},
       false},
      {"a block with a link", 10, ", NULL, NULL, 'default'", "'[]'", ", meet_url",
       ", 'https://meet.google.com/abc-defg-hij'", true},
      {"a block whose guests were left out", 10, ", NULL, NULL, 'default'", "'[]'",
       ", attendees_omitted", ", 1", true},
      {"all day", 10, ", NULL, NULL, 'default'", {}, ", all_day", ", 1", false},
  };
  std::int64_t id = 100;
  for (const auto& c : cases) {
    ++id;
    // The starts lie 10,000,000 milliseconds apart, more than two and a half hours. Events of
    // earlier rows are therefore outside the window when this one is looked up.
    const TimeMs start = kT + id * 10'000'000;
    std::string more_cols = c.more_cols;
    std::string more_vals = c.more_vals;
    std::string all_day = "0";
    const std::string attendees = c.attendees.empty() ? R"('[{"name":"Bea"}]')" : c.attendees;
    // `all_day` already stands in the statement, so this row changes its value there and clears
    // the extra column instead of naming it a second time.
    if (more_cols == ", all_day") {
      all_day = "1";
      more_cols.clear();
      more_vals.clear();
    }
    // Written out instead of using `add`, which fixes the guests and the value of `all_day`.
    db_.exec(
        "INSERT INTO calendar_event(id, calendar_id, remote_id, title, starts_at, all_day, "
        "attendees_json" +
        cols + more_cols + ") VALUES (" + std::to_string(id) + ", " + std::to_string(c.calendar) +
        ", 'x" + std::to_string(id) + "', 'M', " + std::to_string(start) + ", " + all_day + ", " +
        attendees + c.values + more_vals + ")");
    // Looked up at the very start of the event, when an announced one is due whatever its end.
    EXPECT_EQ(picked(start), c.announced ? key_of(id, start) : "") << c.what;
  }
}

// A location of white space only is none, any other is kept as stored; the conference's
// link comes first, the meeting URL when the conference data has no text link.
TEST_F(Meetings, RowsReadTheirLocationAndLink) {
  // Present in all rows, so a Meet link in the result shows that the conference data gave no link,
  // and a Zoom link that it did.
  const std::string meet = "'https://meet.google.com/abc-defg-hij'";
  struct Case {
    std::string location;    // SQL
    std::string conference;  // SQL
    std::optional<std::string> want_location;
    std::optional<VideoKind> want_video;
  };
  // Broken JSON, a URL that is a number and an array in place of an object all fall back to the
  // meeting URL. The list of code points builds a text of assorted Unicode white space, which
  // counts as no location, whereas " Room 4 " keeps its blanks.
  const Case cases[] = {
      {"NULL", "NULL", std::nullopt, VideoKind::kMeet},
      {"''", "'{'", std::nullopt, VideoKind::kMeet},
      {"' \t'", R"('{"url":5}')", std::nullopt, VideoKind::kMeet},
      {"char(160, 12288, 8232, 133, 8199, 12)", R"('["https://zoom.us/j/1"]')", std::nullopt,
       VideoKind::kMeet},
      {"' Room 4 '", R"('{"url":"https://zoom.us/j/123"}')", " Room 4 ", VideoKind::kZoom},
      {"char(160) || 'x'", "NULL", "\u00a0x", VideoKind::kMeet},
  };
  std::int64_t id = 0;
  for (const auto& c : cases) {
    ++id;
    // Each start is one millisecond later than the last, so the candidates come back in the order
    // of the rows and can be compared by index.
    add({.id = id,
         .start = kT + id,
         .extra_cols = ", location, conference_json, meet_url",
         .extra_vals = ", " + c.location + ", " + c.conference + ", " + meet});
  }
  auto list = db_.db().read([](const store::Connection& conn) {
    auto got = candidates(conn, kT, kT + 100);
    // A failed read becomes an empty list here and is caught by the comparison of the sizes below.
    return std::expected<std::vector<Candidate>, store::StoreError>(got ? *got
                                                                        : std::vector<Candidate>{});
  });
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].location);
    const auto& got = (*list)[i];
    EXPECT_EQ(got.location, cases[i].want_location);
    // Asserted first because the kind is read through the link on the next line.
    ASSERT_TRUE(got.join_link.has_value());
    EXPECT_EQ(got.join_link->kind, cases[i].want_video);
  }
}

// Damaged copies of the stored conference and guest texts (a byte-order mark, a NUL, nesting
// past the budget) do not read: the meeting URL is the link and there are no guests.
TEST_F(Meetings, DamagedStoredTextsReadAsNone) {
  const std::string conference = R"({"url":"https://zoom.us/j/123"})";
  const std::string attendees = R"([{"name":"Ann"}])";
  struct Case {
    std::string what;
    std::string conference;
    std::string attendees;
    VideoKind video;
    std::uint32_t guests;
  };
  // The undamaged pair comes first and must give the Zoom link and one guest, which shows that the
  // fallbacks below are due to the damage.
  std::vector<Case> cases = {{"sound", conference, attendees, VideoKind::kZoom, 1}};
  const auto bad_conference = orvel::testing::not_json_copies(conference);
  const auto bad_attendees = orvel::testing::not_json_copies(attendees);
  // One index serves both lists: they come from the same function, so entry i has the same kind of
  // damage in the conference and in the guests.
  for (std::size_t i = 0; i < bad_conference.size(); ++i) {
    cases.push_back({bad_conference[i].what, bad_conference[i].text, bad_attendees[i].text,
                     VideoKind::kMeet, 0});
  }
  std::int64_t id = 0;
  for (const auto& c : cases) {
    ++id;
    add({.id = id,
         .start = kT + id,
         .extra_cols = ", conference_json, meet_url",
         .extra_vals = ", " + orvel::testing::sql_text(c.conference) +
                       ", 'https://meet.google.com/abc-defg-hij'"});
    // `add` writes its own guest, so the damaged text is put in afterwards.
    db_.exec("UPDATE calendar_event SET attendees_json = " + orvel::testing::sql_text(c.attendees) +
             " WHERE id = " + std::to_string(id));
  }
  auto list = db_.db().read([](const store::Connection& conn) {
    auto got = candidates(conn, kT, kT + 100);
    return std::expected<std::vector<Candidate>, store::StoreError>(got ? *got
                                                                        : std::vector<Candidate>{});
  });
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    const auto& got = (*list)[i];
    ASSERT_TRUE(got.join_link.has_value());
    EXPECT_EQ(got.join_link->kind, cases[i].video);
    // The number and the labels are checked separately because the candidate holds both; a damaged
    // list must leave neither behind.
    EXPECT_EQ(got.guest_count, cases[i].guests);
    EXPECT_EQ(got.guests.size(), cases[i].guests);
  }
}

// Pending answers and deletions hide a meeting before the provider knows of them; only the
// newest unfinished answer counts.
TEST_F(Meetings, UnfinishedJobsDecideToo) {
  // The events lie 10,000,000 milliseconds apart, so each `picked` below sees one of them alone.
  add({.id = 1, .start = kT});
  add({.id = 2, .start = kT + 10'000'000});
  add({.id = 3, .start = kT + 20'000'000});
  add({.id = 4, .start = kT + 30'000'000});
  add({.id = 5, .start = kT + 40'000'000});
  add({.id = 6, .start = kT + 50'000'000});
  // Ids given as texts name no event.
  add({.id = 7, .start = kT + 60'000'000});
  add({.id = 8, .start = kT + 70'000'000});
  add({.id = 10, .start = kT + 80'000'000});
  // The opening of the insert; the rows follow as raw strings, so the quotes of the JSON need no
  // escapes.
  const std::string job =
      "INSERT INTO remote_job(id, account_id, kind, payload_json, action_id, state, next_at) "
      "VALUES ";
  // The states "pending", "running" and "unknown" count as unfinished, "done" does not. For events
  // 2 and 3 the job with the higher id decides, whatever the earlier one said. Job 7 has a payload
  // that is not JSON and is passed over without failing the read.
  db_.exec(job + R"((1, 1, 'rsvp_api', '{"eventId":1,"partstat":"declined"}', 'a', 'done', 0),)" +
           R"((2, 1, 'rsvp_api', '{"eventId":2,"partstat":"DECLINED"}', 'a', 'pending', 0),)" +
           R"((3, 1, 'rsvp_api', '{"eventId":2,"partstat":"accepted"}', 'a', 'running', 0),)" +
           R"((4, 1, 'rsvp_api', '{"eventId":3,"partstat":"accepted"}', 'a', 'pending', 0),)" +
           R"((5, 1, 'rsvp_api', '{"eventId":3,"partstat":"Declined"}', 'a', 'unknown', 0),)" +
           R"((6, 1, 'event_patch', '{"eventIds":[9,4],"delete":1}', 'a', 'pending', 0),)" +
           R"((7, 1, 'event_delete', 'not json', 'a', 'pending', 0),)" +
           R"((8, 1, 'event_delete', '{"eventId":5}', 'a', 'unknown', 0),)" +
           R"((9, 1, 'event_patch', '{"eventId":6,"delete":0}', 'a', 'pending', 0),)" +
           R"((10, 1, 'rsvp_api', '{"eventId":"7","partstat":"declined"}', 'a', 'pending', 0),)" +
           R"((11, 1, 'event_delete', '{"eventId":"8"}', 'a', 'pending', 0),)" +
           R"((12, 1, 'event_patch', '{"eventIds":["10"],"delete":1}', 'a', 'pending', 0))");
  EXPECT_EQ(picked(kT), key_of(1, kT));                            // a finished decline
  EXPECT_EQ(picked(kT + 10'000'000), key_of(2, kT + 10'000'000));  // newest accepts
  EXPECT_EQ(picked(kT + 20'000'000), "");                          // newest declines
  EXPECT_EQ(picked(kT + 30'000'000), "");                          // being deleted
  EXPECT_EQ(picked(kT + 40'000'000), "");                          // one event deleted
  EXPECT_EQ(picked(kT + 50'000'000), key_of(6, kT + 50'000'000));  // a patch that keeps it
  // Events 7, 8 and 10 are named by texts such as "7" in an answer, a deletion and a patch. None
  // of these jobs applies, so all three meetings stay announced.
  EXPECT_EQ(picked(kT + 60'000'000), key_of(7, kT + 60'000'000));
  EXPECT_EQ(picked(kT + 70'000'000), key_of(8, kT + 70'000'000));
  EXPECT_EQ(picked(kT + 80'000'000), key_of(10, kT + 80'000'000));
}

// A deletion names its events in an array; an "eventIds" of another shape names none (the
// job deletes nothing), and the single "eventId" is read only when "eventIds" is absent.
TEST_F(Meetings, ADeletionJobNamesItsEventsInAnArrayOnly) {
  struct Case {
    const char* payload;
    bool announced;
    // Most rows are about this kind, so it is the default; the patches at the end name theirs.
    const char* kind = "event_delete";
  };
  // The fifth row is the subtle one: an empty "eventIds" is present, so "eventId" is not consulted
  // and nothing is deleted. A patch hides the meeting just when its "delete" is true; without that
  // member it is an ordinary change.
  const Case cases[] = {
      {R"({"eventIds":[1]})", false},
      {R"({"eventIds":1})", true},
      {R"({"eventIds":{"id":1}})", true},
      {R"({"eventIds":"1"})", true},
      {R"({"eventIds":[],"eventId":1})", true},
      {R"({"eventId":1})", false},
      // A deleting patch as the calendar planner writes it: "delete" the JSON true.
      {R"({"eventIds":[1],"delete":true})", false, "event_patch"},
      {R"({"eventIds":[1],"delete":false})", true, "event_patch"},
      {R"({"eventIds":[1]})", true, "event_patch"},
  };
  add({.id = 1, .start = kT});
  for (const auto& c : cases) {
    // Each row uses job id 1, and a job left from the row before would still have a say in the
    // result.
    db_.exec("DELETE FROM remote_job");
    db_.exec(
        "INSERT INTO remote_job(id, account_id, kind, payload_json, action_id, state, next_at) "
        "VALUES (1, 1, '" +
        std::string(c.kind) + "', '" + std::string(c.payload) + "', 'a', 'pending', 0)");
    EXPECT_EQ(picked(kT), c.announced ? key_of(1, kT) : "") << c.kind << " " << c.payload;
  }
}

// The gate gathers what may hold a reminder back: the two global switches, the hidden calendars
// and the muted accounts. Here the lists are filled, and below they are put to use in a selection.
TEST_F(Meetings, TheGateReadsTheSwitchesAndHiddenCalendars) {
  // Integers within 64 bits and decimal texts with a sign count; anything else is passed over.
  db_.put("global", "calendar.hiddenCalendars",
          R"(["12", 13, "x", 1.5, "+14", "-3", " 15", "16 ", true, null, [17], )"
          R"(18446744073709551615, 9223372036854775807, "-9223372036854775808", )"
          R"("9223372036854775808", "١٨"])");
  // Set for account 2 alone, so it mutes that account and leaves the global `enabled` as it is.
  db_.put("account:2", "notifications.enabled", "false");
  auto g = db_.db().read([](const store::Connection& conn) {
    auto got = gate(conn);
    return std::expected<Gate, store::StoreError>(got ? *got : Gate{});
  });
  EXPECT_TRUE(g->enabled);
  // Kept are "12", 13, "+14", "-3" and the two ends of the signed 64-bit range. Texts with a
  // blank, a fraction, a boolean, an array, non-ASCII digits and the numbers just or far beyond
  // the range name no calendar, yet do not spoil the list.
  EXPECT_EQ(g->hidden_calendars,
            (std::set<std::int64_t>{12, 13, 14, -3, std::numeric_limits<std::int64_t>::max(),
                                    std::numeric_limits<std::int64_t>::min()}));
  EXPECT_EQ(g->muted_accounts, (std::set<std::int64_t>{2}));

  // Event 1 is on hidden calendar 13 and event 2 belongs to muted account 2. Both start before
  // event 3, so without the gate one of them would be picked.
  add({.id = 1, .calendar = 13});
  add({.id = 2, .calendar = 11, .start = kT + 1});
  add({.id = 3, .calendar = 10, .start = kT + 2});
  EXPECT_EQ(picked(kT), key_of(3, kT + 2));  // hidden calendar and muted account pass over
  db_.put("global", "calendar.meetingReminder", "false");
  // The reminder switch turns off the whole selection, including event 3, which was picked a
  // moment ago.
  EXPECT_EQ(picked(kT), "");
}

TEST_F(Meetings, CopiesOfOneOccurrenceAreAnnouncedOnce) {
  const std::string uid = ", ical_uid";
  // The same UID and start on the calendars of two accounts: one meeting seen twice. Event 5
  // speaks for the pair, although event 7 was inserted first.
  add({.id = 7, .calendar = 11, .extra_cols = uid, .extra_vals = ", 'u@x'"});
  add({.id = 5, .calendar = 10, .extra_cols = uid, .extra_vals = ", 'u@x'"});
  // A moved copy of another meeting forms a group of its own.
  add({.id = 8, .calendar = 10, .start = kT + 1000, .extra_cols = uid, .extra_vals = ", 'v@x'"});
  add({.id = 9, .calendar = 11, .start = kT + 2000, .extra_cols = uid, .extra_vals = ", 'v@x'"});
  EXPECT_EQ(picked(kT), key_of(5, kT));
  // A dismissal is matched against the key of the copy that is announced. The key of event 7 was
  // never on screen and has no effect.
  EXPECT_EQ(picked(kT, {key_of(7, kT)}), key_of(5, kT));  // the other copy's key hides nothing
  // Dismissing event 5 hides the pair: event 7 does not step into its place, and the next meeting
  // is event 8.
  EXPECT_EQ(picked(kT, {key_of(5, kT)}), key_of(8, kT + 1000));
  // Events 8 and 9 share a UID but not a start, so dismissing one leaves the other to be
  // announced.
  EXPECT_EQ(picked(kT, {key_of(5, kT), key_of(8, kT + 1000)}), key_of(9, kT + 2000));
}

// 32 events are read at most: a real meeting behind 32 skipped ones is not announced.
TEST_F(Meetings, OnlyThe32EarliestEventsAreConsidered) {
  // Cancelled events are read and then skipped, so they use up the places. The limit belongs to
  // the read, not to the pick.
  for (int i = 0; i < 32; ++i) {
    add({.id = 100 + i, .start = kT + i, .extra_cols = ", status", .extra_vals = ", 'cancelled'"});
  }
  add({.id = 200, .start = kT + 40});
  // At this moment event 200 has already begun and is within its ten minutes; the limit alone
  // keeps it out.
  EXPECT_EQ(picked(kT + 100), "");
  // Event 131 is the last of the 32. With it gone, event 200 is the 32nd to be read and is found.
  db_.exec("DELETE FROM calendar_event WHERE id = 131");
  EXPECT_EQ(picked(kT + 100), key_of(200, kT + 40));
}

// One event read alone obeys every condition of the selection: the window of its own start
// and the 32-row limit among events starting at the same moment.
TEST_F(Meetings, OneEventIsReadAsTheSelectionWouldReadIt) {
  add({.id = 1, .start = kT});
  add({.id = 2, .start = kT + 5, .extra_cols = ", status", .extra_vals = ", 'cancelled'"});
  add({.id = 3, .calendar = 14, .start = kT + 6});
  add({.id = 4, .calendar = 15, .start = kT + 7});
  add({.id = 5, .start = kT + 8});
  db_.exec("UPDATE calendar_event SET all_day = 1 WHERE id = 5");
  // Events 100 to 131 fill the 32 places of one moment, and event 132 is the one too many. Among
  // equal starts the lower id comes first.
  for (int i = 0; i < 32; ++i) add({.id = 100 + i, .start = kT + 9});
  add({.id = 132, .start = kT + 9});
  // Reduces the three outcomes to an optional start: a failed read fails the test, an event left
  // out gives nothing, and a found one gives its start.
  const auto one = [&](std::int64_t id) {
    auto got = db_.db().read([&](const store::Connection& conn)
                                 -> std::expected<std::optional<std::int64_t>, store::StoreError> {
      auto c = candidate(conn, id);
      EXPECT_TRUE(c.has_value());
      if (!c || !*c) return std::optional<std::int64_t>{};
      EXPECT_EQ((*c)->event_id, id);
      return std::optional<std::int64_t>{(*c)->starts_at};
    });
    return *got;
  };
  EXPECT_EQ(one(1), kT);
  EXPECT_EQ(one(2), kT + 5) << "a skip reason is the pick's, not the read's";
  EXPECT_EQ(one(3), std::nullopt) << "not on the home calendar";
  EXPECT_EQ(one(4), std::nullopt) << "of an account being removed";
  EXPECT_EQ(one(5), std::nullopt) << "all day";
  // The 32nd event of its moment, the last that is still read.
  EXPECT_EQ(one(131), kT + 9);
  EXPECT_EQ(one(132), std::nullopt) << "the 33rd event of its moment";
  EXPECT_EQ(one(999), std::nullopt);
}

// Copies share a group only by the very same UID and start: an empty UID groups by the
// event, and a UID differing by a trailing blank or in case is another meeting.
TEST_F(Meetings, OnlyTheSameUidByteForByteMakesCopies) {
  const std::string uid = ", ical_uid";
  // Events 7 and 5 have the same start and an empty UID. If an empty UID made a group, dismissing
  // event 5 would hide event 7 as well.
  add({.id = 7, .extra_cols = uid, .extra_vals = ", ''"});
  add({.id = 5, .extra_cols = uid, .extra_vals = ", ''"});
  // Three UIDs that differ by a blank or a capital, on the same start. The ids run against the
  // order of insertion, so the result shows that the lower id goes first.
  add({.id = 9, .start = kT + 1, .extra_cols = uid, .extra_vals = ", 'u@x'"});
  add({.id = 8, .start = kT + 1, .extra_cols = uid, .extra_vals = ", 'u@x '"});
  add({.id = 6, .start = kT + 1, .extra_cols = uid, .extra_vals = ", 'U@x'"});
  EXPECT_EQ(picked(kT), key_of(5, kT));
  EXPECT_EQ(picked(kT, {key_of(5, kT)}), key_of(7, kT));
  // The set grows by the key just announced. The order is 5 and 7 at the first moment, then 6, 8
  // and 9 a millisecond later.
  std::set<std::string> gone{key_of(5, kT), key_of(7, kT)};
  EXPECT_EQ(picked(kT, gone), key_of(6, kT + 1));
  gone.insert(key_of(6, kT + 1));
  EXPECT_EQ(picked(kT, gone), key_of(8, kT + 1));
  gone.insert(key_of(8, kT + 1));
  EXPECT_EQ(picked(kT, gone), key_of(9, kT + 1));
}

// Switches of another JSON type count as on; an account being removed is never muted.
TEST_F(Meetings, SwitchesOfAnotherTypeCountAsOn) {
  // Reads the gate afresh each time, since the settings change between the calls.
  const auto read_gate = [&] {
    auto g = db_.db().read([](const store::Connection& conn) {
      auto got = gate(conn);
      EXPECT_TRUE(got.has_value());
      return std::expected<Gate, store::StoreError>(got ? *got : Gate{});
    });
    return *g;
  };
  // The settings as stored JSON text, so "\"false\"" is a text and not the boolean. Only a real
  // `false` switches off, and either of the two switches is enough.
  const struct {
    const char* reminder;
    const char* notifications;
    bool enabled;
  } cases[] = {
      {"0", "true", true},      {"\"false\"", "true", true}, {"null", "true", true},
      {"true", "0", true},      {"true", "\"false\"", true}, {"true", "[]", true},
      {"true", "false", false}, {"false", "true", false},    {"false", "\"x\"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.reminder) + " " + c.notifications);
    db_.put("global", "calendar.meetingReminder", c.reminder);
    db_.put("global", "notifications.enabled", c.notifications);
    EXPECT_EQ(read_gate().enabled, c.enabled);
  }
  // Switched on again, because the last row of the table left a text here and the accounts are
  // looked at next.
  db_.put("global", "notifications.enabled", "true");
  db_.put("account:1", "notifications.enabled", "0");
  db_.put("account:2", "notifications.enabled", "false");
  db_.put("account:3", "notifications.enabled", "false");
  // Account 1 holds the number 0, which is not `false`, and account 3 is being removed. Only
  // account 2 is muted.
  EXPECT_EQ(read_gate().muted_accounts, (std::set<std::int64_t>{2}));
  db_.put("global", "calendar.hiddenCalendars", R"({"12":12})");
  // An object is no list of calendars, even with a matching key and value, so nothing is hidden.
  EXPECT_TRUE(read_gate().hidden_calendars.empty());
}

// A key is "e", the event id, "@" and the start in milliseconds. It comes back from the window as
// text, so `parse_key` accepts just the form that `key_of` writes.
TEST(MeetingKeys, KeysParseStrictly) {
  using Parsed = std::optional<std::pair<std::int64_t, TimeMs>>;
  struct Case {
    const char* key;
    Parsed want;
  };
  // The limit is on digits: an id of eighteen is read and one of nineteen is refused, even though
  // that one would still fit into 64 bits. A minus needs a digit after it, and a plus is refused.
  // "preview" is no event key and has to be handled before parsing.
  const Case cases[] = {
      {"e42@1700000000000", Parsed{{42, 1'700'000'000'000}}},
      {"e-5@7", Parsed{{-5, 7}}},
      {"e5@7-", std::nullopt},
      {"e-@7", std::nullopt},
      {"E42@1", std::nullopt},
      {"e42@1x", std::nullopt},
      {"e1@2@3", std::nullopt},
      {"e1234567890123456789@1", std::nullopt},
      {"e123456789012345678@1", Parsed{{123'456'789'012'345'678, 1}}},
      {"e+1@2", std::nullopt},
      {"preview", std::nullopt},
      {"", std::nullopt},
      {"e@1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_key(c.key), c.want) << c.key;
}

// `guests_of` returns the labels to show and the number of guests. The user, rooms, those who
// declined and entries without any usable label are left out of both.
TEST(MeetingGuests, GuestLabelsFollowTheAttendees) {
  const auto [labels, count] = guests_of(
      R"([{"email":" desk.7@example.com "},{"name":" ","email":""},{"self":true,"name":"Me"},)"
      R"({"status":" declined ","name":"No"},{"resource":true,"name":"Room"},7,)"
      R"({"name":" Ann "},{"email":"plain"},{"name":"\u3000Kim\u00a0"},)"
      R"({"status":"\u2028declined\u0085","name":"Gone"},{"name":"\u2007","email":"\t@x"}])");
  // The address is trimmed and cut at the at sign to "desk.7". The second entry has neither name
  // nor address, and 7 is no attendee at all. The last one has a name of white space and an
  // address with nothing before the at sign, so it gives no label either.
  EXPECT_THAT(labels, ElementsAre("desk.7", "Ann", "plain", "Kim"));
  EXPECT_EQ(count, 4u);
  // Only the booleans true drop an attendee, only "declined" in lower case, and a name that
  // is no text gives way to the address, cut at its first at sign.
  const auto [more, more_count] = guests_of(
      R"([{"self":"true","name":"S"},{"resource":1,"name":"R"},{"status":"Declined","name":"D"},)"
      R"({"status":"declined!","name":"E"},{"name":7,"email":"a@b@c"},{"email":"@x"},null,)"
      R"({"name":null,"email":" z　@y"},{"email":5},{}])");
  // The text "true" and the number 1 are not the boolean, so S and R stay. The wide space after
  // "z" also stays, because the address is trimmed as a whole before it is cut.
  EXPECT_THAT(more, ElementsAre("S", "R", "D", "E", "a", "z\u3000"));
  EXPECT_EQ(more_count, 6u);
  // Broken JSON and an absent text both give no guests instead of an error.
  EXPECT_EQ(guests_of(std::string("{")).second, 0u);
  EXPECT_EQ(guests_of(std::nullopt).second, 0u);
}

// `calendar_route` writes the local day of the start into the route, and leaves the day out when
// the time is beyond the range it can write. The event is named in either case.
TEST(MeetingRoutes, TheRouteNamesTheDayInTheUsersZone) {
  const auto* berlin = date::locate_zone("Europe/Berlin");
  const auto* utc = date::locate_zone("UTC");
  // Half past eleven at night in UTC is half past midnight on the 11th in Berlin, so the two zones
  // name different days.
  const TimeMs late = 1'710'113'400'000;             // 2024-03-10T23:30:00Z
  constexpr TimeMs kYearZero = -62'167'219'200'000;  // 0000-01-01T00:00:00Z
  // The earliest moment that still gets a date, 01:59:59 UTC on the second of January in the year
  // -9999.
  constexpr TimeMs kEarliest = -377'705'023'201'000;
  struct Case {
    TimeMs start;
    const date::time_zone* zone;
    const char* want;
  };
  // The latest moment is 22:00 UTC on 9999-12-30, and a millisecond more drops the date. Years
  // below 0 are written with a sign and six digits. The limit applies to the moment and not to the
  // local day, so in Kiritimati, 14 hours ahead, the same moment still gives the 31st.
  const Case cases[] = {
      {late, berlin, "/calendar?date=2024-03-11&event=e4"},
      {late, utc, "/calendar?date=2024-03-10&event=e4"},
      {253'402'207'200'000, utc, "/calendar?date=9999-12-30&event=e4"},
      {253'402'207'200'001, berlin, "/calendar?event=e4"},
      {kYearZero, utc, "/calendar?date=0000-01-01&event=e4"},
      {kYearZero - 1, utc, "/calendar?date=-000001-12-31&event=e4"},
      {kEarliest, utc, "/calendar?date=-009999-01-02&event=e4"},
      {kEarliest - 1, utc, "/calendar?event=e4"},
      // At both ends of the range the zone's own offset moves the day.
      {kEarliest, date::locate_zone("America/New_York"), "/calendar?date=-009999-01-01&event=e4"},
      {253'402'207'200'000, date::locate_zone("Pacific/Kiritimati"),
       "/calendar?date=9999-12-31&event=e4"},
  };
  for (const auto& c : cases) EXPECT_EQ(calendar_route(4, c.start, c.zone), c.want) << c.start;
}

// A preview counts down one minute to a meeting of the event's own length; an end before the
// start, however far, ends it at its start.
TEST(MeetingPreview, TheEventsLengthFromAMinuteAhead) {
  // Differs from the event's start, so that a preview keeping the real start or end would be
  // noticed.
  constexpr TimeMs kNow = kT + 3'600'000;  // an hour after the event's start
  constexpr TimeMs kMax = std::numeric_limits<TimeMs>::max();
  constexpr TimeMs kMin = std::numeric_limits<TimeMs>::min();
  // The length is carried over: an end half an hour after the start becomes half an hour after the
  // preview's start. The extreme rows guard the arithmetic: `kMin` counts as an end before the
  // start, and `kMax` stays the last moment instead of wrapping.
  const std::pair<std::optional<TimeMs>, std::optional<TimeMs>> cases[] = {
      {std::nullopt, std::nullopt}, {kT + 1'800'000, kNow + kLeadMs + 1'800'000},
      {kT, kNow + kLeadMs},         {kT - 5, kNow + kLeadMs},
      {kMin, kNow + kLeadMs},       {kMax, kMax},
  };
  for (const auto& [end, expected] : cases) {
    Candidate c;
    c.event_id = 7;
    c.starts_at = kT;
    c.ends_at = end;
    const auto r = preview_of(c, kNow);
    EXPECT_EQ(r.starts_at, kNow + kLeadMs);
    EXPECT_EQ(r.ends_at, expected) << end.value_or(-1);
    // A preview has this fixed key even though it shows event 7, so dismissing it does not dismiss
    // the real meeting.
    EXPECT_EQ(r.key, "preview");
    EXPECT_TRUE(r.preview);
  }
}

// Subscribers are woken by a change of the reminder and not by each refresh; the tick refreshes
// all the time, and the window would otherwise redraw for nothing.
TEST_F(Meetings, TheChannelChangesOnlyWithTheReminder) {
  add({.id = 1, .start = kT});
  auto reminders = service();
  // Subscribed before the first refresh, so that the receiver has seen the empty state and counts
  // what is published afterwards.
  auto rx = reminders->subscribe();
  clock_->set(kT - 120'000);
  ASSERT_TRUE(run(reminders->refresh()).has_value());
  EXPECT_FALSE(rx.has_changed());  // nothing to show: nothing published
  clock_->set(kT - 60'000);
  auto shown = run(reminders->refresh());
  ASSERT_TRUE(shown.has_value() && shown->has_value());
  EXPECT_EQ((*shown)->key, key_of(1, kT));
  EXPECT_EQ((*shown)->guests, std::vector<std::string>{"Bea"});
  clock_->set(kT - 45'000);
  ASSERT_TRUE(run(reminders->refresh()).has_value());
  // The change was published by the refresh at 60 seconds before the start. It remains unseen
  // through the second refresh until it is looked at here.
  ASSERT_TRUE(rx.has_changed());
  EXPECT_EQ(rx.borrow()->key, key_of(1, kT));
  clock_->set(kT - 30'000);
  ASSERT_TRUE(run(reminders->refresh()).has_value());
  EXPECT_FALSE(rx.has_changed());  // the same reminder again
  // Ten minutes after the start the reminder ends. The empty state is a change too, and is what
  // tells the window to close.
  clock_->set(kT + 600'000);
  ASSERT_TRUE(run(reminders->refresh()).has_value());
  ASSERT_TRUE(rx.has_changed());
  EXPECT_EQ(rx.borrow(), std::nullopt);
}

// The log says each change of the channel once; a failing tick says so with the error's code.
TEST_F(Meetings, TheLogSaysChangesOnlyAndAFailedTick) {
  // Starts capturing before the service exists, at info level, so the lines for showing and hiding
  // are included.
  orvel::testing::LogCapture logs(log::Level::kInfo);
  // Turns the records of one message into lines such as "info event=7 preview=false", so level,
  // fields and number of records can be checked together.
  const auto said = [&](std::string_view message) {
    std::vector<std::string> out;
    for (const auto& r : logs.records()) {
      if (r.message != message) continue;
      std::string line = std::string(log::to_text(r.level));
      for (const auto& f : r.fields) line += " " + f.name + "=" + f.value;
      out.push_back(line);
    }
    return out;
  };
  add({.id = 7, .start = kT});
  auto reminders = service();
  clock_->set(kT - 60'000);
  ASSERT_TRUE(run(reminders->refresh()).has_value());
  clock_->set(kT - 45'000);
  ASSERT_TRUE(run(reminders->refresh()).has_value());
  // Two refreshes found the same reminder, and one line was written.
  EXPECT_THAT(said("meeting reminder shown"), ElementsAre("info event=7 preview=false"));
  EXPECT_TRUE(said("meeting reminder hidden").empty());
  clock_->set(kT + 600'000);
  ASSERT_TRUE(run(reminders->refresh()).has_value());
  ASSERT_TRUE(run(reminders->refresh()).has_value());
  // Again two refreshes and one line; with nothing shown there is no event to name, so it has no
  // fields.
  EXPECT_THAT(said("meeting reminder hidden"), ElementsAre("info"));

  // With the table renamed, the reads of the service fail like those of a damaged database, and
  // renaming it back restores the rows unchanged.
  db_.exec("ALTER TABLE calendar_event RENAME TO calendar_event_away");
  kernel::CancelToken stop;
  // The tick refreshes as soon as it starts, so the failure shows up within the five seconds
  // allowed below.
  auto tick = spawn_tick(io_.get_executor(), reminders, stop);
  EXPECT_TRUE(orvel::testing::run_until(
      io_, [&] { return !said("meeting reminder tick failed").empty(); }, std::chrono::seconds(5)));
  stop.cancel();
  // Cancelling is a request; the loop has to run on until the tick has ended, before the objects
  // it uses are destroyed.
  EXPECT_TRUE(orvel::testing::run_until(io_, [&] { return tick.finished(); }));
  EXPECT_THAT(said("meeting reminder tick failed"),
              ElementsAre("warn code=" + contract::error::camel_name(ErrorCode::kInternal)));
}

TEST_F(Meetings, ADismissalLastsForTheOccurrencesWindow) {
  add({.id = 1, .start = kT});
  add({.id = 2, .start = kT + 120'000});
  auto reminders = service();
  clock_->set(kT - 30'000);
  // Dismisses a meeting that no refresh has shown yet. The dismissal refreshes by itself, and
  // nothing is left to show because event 2 is still 150 seconds away.
  ASSERT_TRUE(run(reminders->dismiss(key_of(1, kT))).has_value());
  EXPECT_EQ(reminders->shown(), std::nullopt);
  // "e1" lacks the start, without which it would not say which occurrence is meant.
  EXPECT_THAT(run(reminders->dismiss("e1")),
              RefusalIs(ErrorCode::kValidationFailed, "bad reminder key"));
  EXPECT_TRUE(run(reminders->dismiss("preview")).has_value());  // no preview: nothing changes
  // Event 2 comes into its last minute here. Event 1 is still within its ten minutes and starts
  // earlier, so it would be picked if the dismissal had been forgotten.
  clock_->set(kT + 60'000);
  ASSERT_TRUE(run(reminders->refresh()).has_value());
  EXPECT_EQ(reminders->shown()->key, key_of(2, kT + 120'000));
  // A key whose start is long past expires at once.
  ASSERT_TRUE(run(reminders->dismiss(key_of(9, kT - 10'000'000))).has_value());
}

// A refresh whose read fails publishes nothing; a dismissal whose refresh fails reports the
// failure but is kept, and hides the meeting at the next refresh that reads.
TEST_F(Meetings, ADismissalWhoseRefreshFailsTakesEffectAtTheNextRefresh) {
  add({.id = 1, .start = kT});
  auto reminders = service();
  clock_->set(kT - 30'000);
  ASSERT_TRUE(run(reminders->refresh()).has_value());
  ASSERT_EQ(reminders->shown()->key, key_of(1, kT));
  db_.exec("ALTER TABLE calendar_event RENAME TO calendar_event_away");
  EXPECT_FALSE(run(reminders->refresh()).has_value());
  EXPECT_FALSE(run(reminders->dismiss(key_of(1, kT))).has_value());
  // Still on screen: with the events unreadable the service cannot tell what should follow, so it
  // leaves the channel as it was.
  EXPECT_EQ(reminders->shown()->key, key_of(1, kT));
  db_.exec("ALTER TABLE calendar_event_away RENAME TO calendar_event");
  auto refreshed = run(reminders->refresh());
  ASSERT_TRUE(refreshed.has_value());
  // The outer value says that the read worked, the inner one that there is nothing to show. The
  // dismissal made during the failure is now applied.
  EXPECT_FALSE(refreshed->has_value());
  EXPECT_EQ(reminders->shown(), std::nullopt);
}

// The preview begins a minute ahead and lasts ten minutes from there, 660,000 milliseconds in all.
// It is meant to be tried with reminders switched off, too.
TEST_F(Meetings, APreviewLastsElevenMinutesUnlessAMeetingComes) {
  // The earliest meeting of the week is cancelled, so the preview has to go past it to event 2.
  add({.id = 1,
       .start = kT + 86'400'000,
       .end = std::to_string(kT + 86'400'000 + 1'800'000),
       .extra_cols = ", status",
       .extra_vals = ", 'cancelled'"});
  add({.id = 2,
       .start = kT + 2 * 86'400'000,
       .end = std::to_string(kT + 2 * 86'400'000 + 2'700'000)});
  db_.put("global", "calendar.meetingReminder", "false");
  auto reminders = service();
  auto current = run(reminders->preview());
  ASSERT_TRUE(current.has_value() && current->reminder.has_value());
  EXPECT_EQ(current->reminder->key, "preview");
  EXPECT_EQ(current->reminder->event_id, contract::ids::EventId(2));
  EXPECT_EQ(current->reminder->starts_at, kT + 60'000);
  // The real meeting lasts 45 minutes, and the preview ends 45 minutes after its own start.
  EXPECT_EQ(current->reminder->ends_at, kT + 60'000 + 2'700'000);
  clock_->set(kT + 659'999);
  EXPECT_TRUE(run(reminders->refresh())->has_value());  // switched off: the preview stays
  clock_->set(kT + 660'000);
  // One millisecond after the last moment at which the preview was still there.
  EXPECT_FALSE(run(reminders->refresh())->has_value());

  // A real meeting replaces the preview, which does not return when it ends.
  db_.exec("DELETE FROM setting");
  // With its start at 1,000,000 its lead begins at 940,000, so at 900,000 the preview can still be
  // set.
  add({.id = 3, .start = kT + 1'000'000});
  clock_->set(kT + 900'000);
  ASSERT_TRUE(run(reminders->preview()).has_value());
  EXPECT_EQ(reminders->shown()->key, "preview");
  clock_->set(kT + 940'000);
  ASSERT_TRUE(run(reminders->refresh()).has_value());
  // The preview would have run until 1,560,000, yet the real meeting takes its place as soon as it
  // is due.
  EXPECT_EQ(reminders->shown()->key, key_of(3, kT + 1'000'000));
  clock_->set(kT + 1'000'000 + 600'000);
  EXPECT_FALSE(run(reminders->refresh())->has_value());
}

// The preview walks the coming week past skipped events, hidden calendars and muted accounts,
// but not past a dismissal; it looks at the 32 earliest events only; a read that fails sets
// no preview.
TEST_F(Meetings, ThePreviewPassesOverWhatTheGateHidesButNotOverDismissals) {
  db_.put("global", "calendar.hiddenCalendars", "[13]");
  db_.put("account:2", "notifications.enabled", "false");
  add({.id = 1, .calendar = 13, .start = kT + 3'600'000});
  add({.id = 2, .calendar = 11, .start = kT + 2 * 3'600'000});
  add({.id = 3, .start = kT + 3 * 3'600'000});
  auto reminders = service();
  // Dismisses the only meeting that the gate lets through, so the preview below shows it in spite
  // of that.
  ASSERT_TRUE(run(reminders->dismiss(key_of(3, kT + 3 * 3'600'000))).has_value());
  auto shown = run(reminders->preview());
  ASSERT_TRUE(shown.has_value() && shown->reminder.has_value());
  EXPECT_EQ(shown->reminder->event_id, contract::ids::EventId(3));
  // Ends the preview, so that the next one starts from an empty state.
  ASSERT_TRUE(run(reminders->dismiss("preview")).has_value());

  db_.exec("DELETE FROM calendar_event");
  for (int i = 0; i < 32; ++i) {
    add({.id = 100 + i,
         .start = kT + 1000 + i,
         .extra_cols = ", status",
         .extra_vals = ", 'cancelled'"});
  }
  add({.id = 200, .start = kT + 86'400'000});
  auto sample = run(reminders->preview());
  ASSERT_TRUE(sample.has_value() && sample->reminder.has_value());
  // The 32 cancelled events fill the read, so event 200 is not reached and a sample without an
  // event is shown.
  EXPECT_EQ(sample->reminder->event_id, std::nullopt);
  ASSERT_TRUE(run(reminders->dismiss("preview")).has_value());

  db_.exec("ALTER TABLE calendar_event RENAME TO calendar_event_away");
  EXPECT_FALSE(run(reminders->preview()).has_value());
  db_.exec("ALTER TABLE calendar_event_away RENAME TO calendar_event");
  auto after = run(reminders->refresh());
  ASSERT_TRUE(after.has_value());
  // Nothing is due, so a preview left over from the failed call would be seen here.
  EXPECT_EQ(*after, std::nullopt);
}

// Near the end of time the sample preview, how long it lasts and the window of coming
// meetings stop at the last moment instead of wrapping into the past, where the preview
// would vanish at once and no meeting would ever be found.
TEST_F(Meetings, NearTheEndOfTimeTheWindowsStopAtTheLastMoment) {
  constexpr TimeMs kLast = std::numeric_limits<TimeMs>::max();
  // One second before the last moment that can be expressed, so adding the lead of a minute
  // already goes past it.
  clock_->set(kLast - 1000);
  auto reminders = service();
  auto current = run(reminders->preview());
  ASSERT_TRUE(current.has_value() && current->reminder.has_value());
  EXPECT_EQ(current->reminder->key, "preview");
  // Start and end are both held at the last moment. Wrapped round, they would lie far in the past.
  EXPECT_EQ(current->reminder->starts_at, kLast);
  EXPECT_EQ(current->reminder->ends_at, kLast);
  auto kept = run(reminders->refresh());
  ASSERT_TRUE(kept.has_value());
  EXPECT_TRUE(kept->has_value()) << "the preview lasts";
  // Half a second ahead and thus due now. The window's end is held at the last moment, so the
  // meeting lies within it and replaces the preview.
  add({.id = 1, .start = kLast - 500});
  auto coming = run(reminders->refresh());
  ASSERT_TRUE(coming.has_value() && coming->has_value());
  EXPECT_EQ((*coming)->key, key_of(1, kLast - 500));
}

// Near the end of time the preview still finds the week's next meeting instead of a week
// that wrapped into the past.
TEST_F(Meetings, NearTheEndOfTimeThePreviewFindsTheWeeksNextMeeting) {
  constexpr TimeMs kLast = std::numeric_limits<TimeMs>::max();
  add({.id = 2, .start = kLast - 500});
  db_.put("global", "calendar.meetingReminder", "false");
  // A day before the last moment: the week to search ends far beyond it, while the meeting lies
  // almost a day ahead.
  clock_->set(kLast - 86'400'000);
  auto reminders = service();
  auto current = run(reminders->preview());
  ASSERT_TRUE(current.has_value() && current->reminder.has_value());
  EXPECT_EQ(current->reminder->key, "preview");
  EXPECT_EQ(current->reminder->event_id, contract::ids::EventId(2));
}

// Near the start of time a meeting about to begin is still found and shown, instead of a
// window and a lead that wrap round to the far future.
TEST_F(Meetings, NearTheStartOfTimeAComingMeetingIsShown) {
  constexpr TimeMs kFirst = std::numeric_limits<TimeMs>::min();
  // Ten seconds after the first moment. Both the window's beginning and the start of the meeting
  // less its lead would fall before it.
  clock_->set(kFirst + 10'000);
  add({.id = 1, .start = kFirst + 30'000});
  auto reminders = service();
  auto coming = run(reminders->refresh());
  ASSERT_TRUE(coming.has_value() && coming->has_value());
  EXPECT_EQ((*coming)->key, key_of(1, kFirst + 30'000));
}

// The tick refreshes at start, then on a wake without waiting for its 15 seconds.
TEST_F(Meetings, AWakeRefreshesAtOnce) {
  auto reminders = service();
  kernel::CancelToken stop;
  auto tick = spawn_tick(io_.get_executor(), reminders, stop);
  auto rx = reminders->subscribe();
  ASSERT_TRUE(orvel::testing::run_until(io_, [&] { return !tick.finished(); }));
  // Lets the first refresh run while there is no event. The event is added after it, so only a
  // further refresh can find it.
  io_.run_for(std::chrono::milliseconds(100));
  add({.id = 1, .start = kT});
  reminders->wake();
  // The five seconds are well short of the tick's own interval, so a change in time can come only
  // from the wake.
  EXPECT_TRUE(orvel::testing::run_until(
      io_, [&] { return rx.has_changed(); }, std::chrono::seconds(5)));
  stop.cancel();
  EXPECT_TRUE(orvel::testing::run_until(io_, [&] { return tick.finished(); }));
}

// Adds the dispatcher on top, so that the operations are called by name with JSON input and a
// calling window. `reminders_` is the very service given to the context, and tests look at it to
// see what an operation changed.
class MeetingOps : public Meetings {
 protected:
  void SetUp() override {
    // The accounts and calendars must exist before the service and the operations are used.
    Meetings::SetUp();
    reminders_ = service();
    kernel::Registry registry;
    ops::register_operations(registry);
    auto ctx = kernel::Ctx::builder()
                   .clock(clock_)
                   .provide<store::Db>(std::make_shared<store::Db>(db_.db()))
                   .provide<kernel::ShellHost>(shell_)
                   .provide<MeetingReminders>(reminders_)
                   .build();
    dispatcher_ =
        std::make_unique<kernel::Dispatcher>(std::move(registry), ctx, io_.get_executor());
  }

  // Calls from the main window unless a test names another caller; some operations answer
  // differently by window.
  kernel::OpResult call(const std::string& op, json input, Caller caller = Caller::ui("main")) {
    return run(dispatcher_->call(op, std::move(caller), std::move(input)));
  }

  std::shared_ptr<MeetingReminders> reminders_;
  std::unique_ptr<kernel::Dispatcher> dispatcher_;
};

TEST_F(MeetingOps, JoinReadsTheLinkAgainAndOpensIt) {
  // Without a reminder the answer still carries the time of the clock, and its reminder is null
  // rather than absent.
  EXPECT_EQ(*call("meeting.current", json::object()), (json{{"reminder", nullptr}, {"now", kT}}));
  add({.id = 1,
       .extra_cols = ", meet_url",
       .extra_vals = ", 'https://meet.google.com/aaa-bbbb-ccc'"});
  // No refresh was asked for after adding the event: asking for the current reminder looks again
  // by itself.
  auto current = call("meeting.current", json::array());
  ASSERT_TRUE(current.has_value());
  EXPECT_EQ((*current)["reminder"]["video"], "meet");
  // The window learns what kind of link there is but not the link; it can join only by key, and
  // the address is read on this side.
  EXPECT_FALSE((*current)["reminder"].contains("url"));
  const std::string key = (*current)["reminder"]["key"];
  // The link changes after the reminder was shown. Joining must open the new one, since meetings
  // are moved at short notice.
  db_.exec(
      "UPDATE calendar_event SET conference_json = "
      "'{\"url\":\"https://zoom.us/j/123\"}' WHERE id = 1");
  // A well-formed key that is not on screen is refused, so a window left behind cannot join
  // another meeting by mistake.
  EXPECT_THAT(call("meeting.join", {{"key", "e1@1"}}),
              RefusalIs(ErrorCode::kValidationFailed, "not the reminder on screen"));
  EXPECT_THAT(call("meeting.join", {{"key", key}, {"more", 1}}),
              RefusalIs(ErrorCode::kValidationFailed, "input does not match the operation schema"));
  EXPECT_THAT(call("meeting.join", json::array({key, key})),
              RefusalIs(ErrorCode::kValidationFailed, "input does not match the operation schema"));
  orvel::testing::LogCapture logs;
  ASSERT_EQ(*call("meeting.join", json::array({key}), Caller::ui("meeting")), json::object());
  EXPECT_THAT(shell_->calls(), ElementsAre("open_url https://zoom.us/j/123"));
  // The line names the event and the kind of link, not the address.
  EXPECT_EQ(logs.line("meeting joined"),
            "info orvel_runtime::meeting meeting joined event=1 kind=zoom");
  EXPECT_EQ(reminders_->shown(), std::nullopt);
}

TEST_F(MeetingOps, AFailedOpenKeepsTheReminder) {
  add({.id = 1, .start = 1'710'113'400'000});
  clock_->set(1'710'113'400'000);
  // In this zone the start is already the next day, which the route checked below has to show.
  clock_->set_tz(date::locate_zone("Europe/Berlin"));
  auto current = call("meeting.current", json::object());
  const std::string key = (*current)["reminder"]["key"];
  // The shell is told to fail on this call; the operation must pass on the same error and keep the
  // reminder.
  shell_->fail("focus_main", kernel::ApiError(ErrorCode::kInternal, "no window"));
  EXPECT_THAT(call("meeting.open", {{"key", key}}), RefusalIs(ErrorCode::kInternal, "no window"));
  EXPECT_TRUE(reminders_->shown().has_value());
  // A deleted event joins nothing and still hides the reminder.
  db_.exec("DELETE FROM calendar_event WHERE id = 1");
  orvel::testing::LogCapture logs;
  ASSERT_TRUE(call("meeting.join", {{"key", key}}).has_value());
  EXPECT_EQ(logs.line("no link"), "info orvel_runtime::meeting meeting join: no link event=1");
  // One entry, from the failed attempt to open. The join of the deleted event asked nothing of the
  // shell.
  EXPECT_THAT(shell_->calls(), ElementsAre("focus_main /calendar?date=2024-03-11&event=e1"));
  EXPECT_EQ(reminders_->shown(), std::nullopt);
}

TEST_F(MeetingOps, ThePreviewStartsFromTheMainWindowOnly) {
  // The dispatcher refuses the reminder's own window before the operation runs.
  EXPECT_THAT(call("meeting.preview", json::object(), Caller::ui("meeting")),
              RefusalIs(ErrorCode::kPermissionDenied, "operation not available in this window"));
  auto preview = call("meeting.preview", json::object());
  ASSERT_TRUE(preview.has_value());
  // The sample shown when the coming week has no meeting: a minute ahead, half an hour long
  // (1,860,000 less 60,000), with a video link to fill the layout. The identifiers are null, and
  // the whole object is compared so that no other member slips in.
  EXPECT_EQ((*preview)["reminder"], (json{{"key", "preview"},
                                          {"eventId", nullptr},
                                          {"accountId", nullptr},
                                          {"title", ""},
                                          {"startsAt", kT + 60'000},
                                          {"endsAt", kT + 1'860'000},
                                          {"location", nullptr},
                                          {"video", "meet"},
                                          {"guests", json::array()},
                                          {"guestCount", 0},
                                          {"preview", true}}));
  ASSERT_TRUE(call("meeting.open", {{"key", "preview"}}, Caller::ui("meeting")).has_value());
  // Without an event there is neither a day nor an event to name, so the plain calendar is opened.
  EXPECT_THAT(shell_->calls(), ElementsAre("focus_main /calendar"));
  EXPECT_EQ(reminders_->shown(), std::nullopt);
}

// Inputs: a key input is {"key": text} or an array of that one text; no input is {} or [].
// Any other shape is refused before the service is asked, so nothing changes.
TEST_F(MeetingOps, InputsOfAnyOtherShapeAreRefused) {
  add({.id = 1});
  auto current = call("meeting.current", json::object());
  ASSERT_TRUE(current.has_value());
  const std::string key = (*current)["reminder"]["key"];
  struct Case {
    const char* op;
    json input;
  };
  // The rows try extra members, too few or too many texts, wrong types, and a bare text or null in
  // place of the container.
  const std::vector<Case> refused = {
      {"meeting.current", json{{"x", 1}}},
      {"meeting.current", json::array({1})},
      {"meeting.current", nullptr},
      {"meeting.current", "x"},
      {"meeting.preview", json{{"key", "preview"}}},
      {"meeting.preview", json::array({json::object()})},
      {"meeting.dismiss", json::object()},
      {"meeting.dismiss", json{{"key", 1}}},
      {"meeting.dismiss", json::array()},
      {"meeting.dismiss", json::array({1})},
      {"meeting.dismiss", key},
      {"meeting.dismiss", nullptr},
      {"meeting.open", json{{"key", key}, {"more", nullptr}}},
      {"meeting.open", json::array({key, key})},
  };
  for (const auto& c : refused) {
    EXPECT_THAT(call(c.op, c.input), RefusalIs(ErrorCode::kValidationFailed,
                                               "input does not match the operation schema"))
        << c.op << " " << c.input.dump();
  }
  EXPECT_THAT(shell_->calls(), ElementsAre());
  // The reminder shown at the beginning is still there, so none of the refused calls reached the
  // service.
  EXPECT_EQ(reminders_->shown()->key, key);
  // No preview runs: dismissing it is still an answer.
  EXPECT_EQ(*call("meeting.dismiss", json::array({"preview"})), json::object());
  // The same array form with the right key is accepted, so the refusals above were about the
  // shape.
  ASSERT_EQ(*call("meeting.dismiss", json::array({key})), json::object());
  EXPECT_EQ(reminders_->shown(), std::nullopt);
}

// A preview of a real meeting: joining it opens nothing, not even the meeting's link, and
// opening it shows the day of the meeting's real start, not of the preview's countdown.
TEST_F(MeetingOps, APreviewOfARealMeetingJoinsNothingAndOpensItsRealDay) {
  // Three days ahead, far enough for the real day and the day of the countdown to differ.
  add({.id = 1,
       .start = kT + 3 * 86'400'000,
       .extra_cols = ", meet_url",
       .extra_vals = ", 'https://meet.google.com/aaa-bbbb-ccc'"});
  auto preview = call("meeting.preview", json::array());
  ASSERT_TRUE(preview.has_value()) << preview.error().message;
  EXPECT_EQ((*preview)["reminder"]["eventId"], 1);
  orvel::testing::LogCapture logs;
  ASSERT_EQ(*call("meeting.join", {{"key", "preview"}}, Caller::ui("meeting")), json::object());
  // The previewed meeting does have a link; it is left alone because the preview is just a
  // demonstration.
  EXPECT_THAT(shell_->calls(), ElementsAre());
  EXPECT_EQ(logs.line("preview join"), "info orvel_runtime::meeting meeting preview join: closed");
  EXPECT_EQ(reminders_->shown(), std::nullopt);
  // Set again because the join has closed the first one.
  ASSERT_TRUE(call("meeting.preview", json::object()).has_value());
  ASSERT_EQ(*call("meeting.open", {{"key", "preview"}}), json::object());
  // The countdown runs on the 9th, while the meeting itself is on the 12th.
  EXPECT_THAT(shell_->calls(), ElementsAre("focus_main /calendar?date=2024-03-12&event=e1"));
  EXPECT_EQ(reminders_->shown(), std::nullopt);
}

// A join whose link cannot be opened, or whose event cannot be read again, answers that
// failure and keeps the reminder for another try; a preview whose read fails sets nothing.
TEST_F(MeetingOps, AFailedJoinOrPreviewLeavesTheReminderAsItWas) {
  add({.id = 1,
       .extra_cols = ", meet_url",
       .extra_vals = ", 'https://meet.google.com/aaa-bbbb-ccc'"});
  auto current = call("meeting.current", json::object());
  ASSERT_TRUE(current.has_value());
  const std::string key = (*current)["reminder"]["key"];
  // The event is read and its link found; the failure comes from the last step, and the reminder
  // may be hidden only after that step.
  shell_->fail("open_url", kernel::ApiError(ErrorCode::kInternal, "no opener"));
  EXPECT_THAT(call("meeting.join", {{"key", key}}), RefusalIs(ErrorCode::kInternal, "no opener"));
  EXPECT_EQ(reminders_->shown()->key, key);

  db_.exec("ALTER TABLE calendar_event RENAME TO calendar_event_away");
  // Both operations read the event again before acting, so both have to answer with the failure
  // and leave the reminder in place.
  for (const char* op : {"meeting.join", "meeting.open"}) {
    EXPECT_FALSE(call(op, {{"key", key}}).has_value()) << op;
    EXPECT_EQ(reminders_->shown()->key, key) << op;
  }
  EXPECT_FALSE(call("meeting.preview", json::object()).has_value());
  db_.exec("ALTER TABLE calendar_event_away RENAME TO calendar_event");
  // One entry, from the first failed join: while the events could not be read, nothing more was
  // asked of the shell.
  EXPECT_THAT(shell_->calls(), ElementsAre("open_url https://meet.google.com/aaa-bbbb-ccc"));
  ASSERT_EQ(*call("meeting.dismiss", {{"key", key}}), json::object());
  // The reminder can still be dismissed in the ordinary way after all the failures, and the event
  // does not come back although it is due at this moment.
  EXPECT_EQ(*call("meeting.current", json::object()), (json{{"reminder", nullptr}, {"now", kT}}));
}

TEST(MeetingOpsUnwired, WithoutTheServiceTheOperationsSaySo) {
  asio::io_context io;
  kernel::Registry registry;
  ops::register_operations(registry);
  // The context is built without any service. The operations are registered all the same, so the
  // call gets as far as looking for it.
  kernel::Dispatcher dispatcher(std::move(registry), kernel::Ctx::builder().build(),
                                io.get_executor());
  for (const char* op : {"meeting.current", "meeting.preview"}) {
    // The answer has to be an internal error with a clear text, not a crash on a null service.
    EXPECT_THAT(
        runtime::testing::run_on(io, dispatcher.call(op, Caller::ui("main"), json::object())),
        RefusalIs(ErrorCode::kInternal, "service not wired"))
        << op;
  }
}

}  // namespace
}  // namespace orvel::runtime::meeting
