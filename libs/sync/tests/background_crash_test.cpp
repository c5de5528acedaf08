// Background fetches of several steps killed between their steps: a child process (this test
// binary again, on one step) runs the step over the test's database against the test's fake
// Google server, which holds the request that follows the step's first write and kills the
// child (SIGKILL) while it waits for the answer. The test's own engine, a new run with none
// of the child's memory, then does what the child left, on the same data.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "fixture.h"
#include "orvel/sync/phase_machine.h"
#include "orvel/sync/sql_store.h"
#include "orvel/sync/starred.h"
#include "orvel/testing/child_process.h"

namespace orvel::sync::testing {
namespace {

using namespace std::chrono_literals;
using ::orvel::testing::ChildProcess;

constexpr const char* kCrashDb = "ORVEL_BACKGROUND_CRASH_DB";
constexpr const char* kCrashUrl = "ORVEL_BACKGROUND_CRASH_URL";
constexpr const char* kCrashStep = "ORVEL_BACKGROUND_CRASH_STEP";
constexpr const char* kCrashNow = "ORVEL_BACKGROUND_CRASH_NOW";

// The child: one step of an engine of its own over the database and server it is given.
// It never ends by itself: the parent kills it while the server holds its request.
TEST(BackgroundCrashChild, RunsOneStep) {
  const char* db_path = std::getenv(kCrashDb);
  if (db_path == nullptr) GTEST_SKIP() << "runs only as the child of a background crash test";
  const std::string step = std::getenv(kCrashStep);
  auto db = store::Db::open(store::DbOptions(db_path, sync_test_key()));
  ASSERT_TRUE(db.has_value()) << db.error().display();
  SqlStore store(*db);
  auto client = std::make_shared<google::GoogleClient>();
  point_at_url(*client, std::getenv(kCrashUrl), std::make_shared<FetchTokens>(),
               std::make_shared<FetchGate>(), 60'000);
  auto hub = std::make_shared<TestHub>(std::make_shared<google::GmailProvider>(client, true),
                                       std::make_shared<google::GoogleCalendar>(client));
  auto clock = std::make_shared<kernel::ManualClock>(std::atoll(std::getenv(kCrashNow)));
  auto settings = std::make_shared<TestSyncSettings>();
  engine::SyncSettings values;
  values.list_page_size = 2;
  // "sent_by_one": the Sent scan fetching its page one message at a time, a kill between.
  if (step == "sent_by_one") values.fetch_batch = 1;
  settings->set(values);
  auto polls = std::make_shared<calendar_poll::CalendarPoller>(
      [clock] { return calendar_poll::Mono{} + std::chrono::milliseconds(clock->now()); });
  auto engine = engine::SyncEngine::builder(
                    std::shared_ptr<SyncStore>(std::shared_ptr<void>(), &store), hub, clock)
                    .settings(settings)
                    .calendar_polls(polls)
                    .build();
  const AccountId account(1);
  if (step == "starred") {
    (void)::orvel::testing::run(starred::refresh_starred(*engine, account));
  } else if (step == "calendar") {
    ASSERT_TRUE(polls->ask(account, 0s, false).has_value());
    const kernel::CancelToken stop;
    (void)polls->run_step(account, stop);
  } else if (step == "bodies") {
    (void)::orvel::testing::run(phases::recent_bodies(*engine, account));
  } else if (step == "sent" || step == "sent_by_one") {
    phases::SteadySteps steps;
    (void)::orvel::testing::run(steps.sent_scan().step(*engine, account));
  }
  ADD_FAILURE() << "the " << step << " step ran to its end";
}

// The child on `db` running `step` at `now`, killed while `google` holds the first request
// whose key starts with `held` after `let_through` such requests were served; whether it was
// killed there.
bool kill_step_at(::orvel::testing::FakeGoogle& google, const std::filesystem::path& db,
                  const std::string& step, Ts now, const std::string& held, int let_through = 0) {
  struct Shared {
    std::mutex mu;
    const ChildProcess* child = nullptr;
    bool killed = false;
  };
  auto shared = std::make_shared<Shared>();
  std::function<void()> kill = [shared] {
    // The child is there by the time it asks: it was started before anything it runs.
    for (int n = 0; n < 1000; ++n) {
      std::lock_guard lock(shared->mu);
      if (shared->child != nullptr) {
        shared->child->signal(SIGKILL);
        shared->killed = true;
        return;
      }
      std::this_thread::sleep_for(1ms);
    }
  };
  // Each request let through, while it is held, arms the hold of the next one.
  for (int n = 0; n < let_through; ++n) {
    kill = [&google, held, next = std::move(kill)] { google.hold(held, next); };
  }
  google.hold(held, kill);
  ChildProcess child(::orvel::testing::self_binary(),
                     {"--gtest_filter=BackgroundCrashChild.RunsOneStep"},
                     {{kCrashDb, db.string()},
                      {kCrashUrl, google.base_url()},
                      {kCrashStep, step},
                      {kCrashNow, std::to_string(now)}},
                     db.string() + "." + step + ".log");
  {
    std::lock_guard lock(shared->mu);
    shared->child = &child;
  }
  EXPECT_EQ(child.wait(60s), 128 + SIGKILL) << child.output();
  std::lock_guard lock(shared->mu);
  shared->child = nullptr;
  return shared->killed;
}

// Starred mail: the stubs of the starred messages are one write, each thread's other
// messages a write of their own after the provider named them.
class StarredCrash : public MailboxEngineTest {
 protected:
  StarredCrash() {
    remote("i1", "t1", {"INBOX"}, kNow - kDayMs);
    until_caught_up();
    remote("s1", "ta", {"STARRED"}, kNow - 900 * kDayMs);
    remote("x1", "ta", {}, kNow - 900 * kDayMs);
    remote("s2", "tb", {"STARRED"}, kNow - 900 * kDayMs);
    remote("x2", "tb", {}, kNow - 900 * kDayMs);
  }
  bool stored(const std::string& id) { return message(id).has_value(); }
};

TEST_F(StarredCrash, AKillBeforeTheThreadsLeavesThemToTheNextRun) {
  ASSERT_TRUE(kill_step_at(google_, path(), "starred", kNow, "GET /gmail/v1/users/me/threads/"));
  EXPECT_TRUE(stored("s1") && stored("s2"));
  EXPECT_FALSE(stored("x1") || stored("x2"));

  EXPECT_TRUE(run_step(starred::refresh_starred(*engine_, kAccount)));
  EXPECT_TRUE(stored("x1") && stored("x2"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM fetch_pending"), 0);
}

// A calendar's import: the events and the token's move are one write, the rules of the
// series whose occurrences changed are read after it.
class CalendarCrash : public CalendarSyncTest {
 protected:
  CalendarCrash() {
    add_calendar("primary", true);
    put_series("primary", "weekly", "Weekly sync", "RRULE:FREQ=WEEKLY", kCalendarNow - 30 * kDayMs,
               kCalendarNow + 2 * kDayMs);
  }
  bool rule_is(const std::string& rule) {
    return count(
               "SELECT COUNT(*) FROM calendar_series WHERE remote_id = 'weekly' AND "
               "recurrence_json = '[\"" +
               rule + "\"]'") == 1;
  }
};

TEST_F(CalendarCrash, AKillBeforeAChangedSeriesRuleIsReadLeavesItToTheNextImport) {
  ASSERT_TRUE(step());
  ASSERT_TRUE(rule_is("RRULE:FREQ=WEEKLY"));
  put_series("primary", "weekly", "Daily sync", "RRULE:FREQ=DAILY", kCalendarNow - 30 * kDayMs,
             kCalendarNow + 2 * kDayMs);
  ASSERT_TRUE(kill_step_at(google_, path(), "calendar", kCalendarNow,
                           "GET /calendar/v3/calendars/primary/events/weekly"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM calendar_event WHERE remote_id = 'weekly_1' AND "
                  "title = 'Daily sync'"),
            1)
      << "the child's import write went in";
  EXPECT_TRUE(rule_is("RRULE:FREQ=WEEKLY"));

  ASSERT_TRUE(polls_->ask(kAccount, 0s, false).has_value());
  ASSERT_TRUE(step());
  EXPECT_TRUE(rule_is("RRULE:FREQ=DAILY"));
}

// A calendar refresh: one listing and one write per calendar, then the write that marks the
// account's calendars synced, if it still holds what the refresh found at its start.
class CalendarWindowsCrash : public CalendarSyncTest {
 protected:
  CalendarWindowsCrash() {
    add_calendar("primary", true);
    add_calendar("team", false);
    put_event("primary", timed("standup", "Standup", kCalendarNow + kDayMs));
    put_event("team", timed("review", "Review", kCalendarNow + 5 * kDayMs));
  }
  static constexpr const char* kTeamListing = "GET /calendar/v3/calendars/team/events";
};

// Killed after the first calendar's write, the first refresh leaves the account's calendars
// unsynced, and a later one killed there leaves the time of the last whole one; the next
// run lists the calendar the killed one did not reach.
TEST_F(CalendarWindowsCrash, AKillBetweenTwoCalendarsLeavesTheRestToTheNextRun) {
  ASSERT_TRUE(kill_step_at(google_, path(), "calendar", kCalendarNow, kTeamListing));
  EXPECT_EQ(event_ids("primary"), std::vector<std::string>{"standup"});
  EXPECT_TRUE(event_ids("team").empty());
  EXPECT_EQ(cursor()->calendars_synced_at, 0) << "the first refresh was cut short";
  ASSERT_TRUE(step());
  EXPECT_EQ(event_ids("team"), std::vector<std::string>{"review"});
  EXPECT_EQ(cursor()->calendars_synced_at, kCalendarNow);

  put_event("primary", timed("lunch", "Lunch", kCalendarNow + 2 * kDayMs));
  put_event("team", timed("retro", "Retro", kCalendarNow + 6 * kDayMs));
  const Ts later = kCalendarNow + 3'600'000;
  clock_->set(later);
  ASSERT_TRUE(kill_step_at(google_, path(), "calendar", later, kTeamListing));
  EXPECT_EQ(event_ids("primary"), (std::vector<std::string>{"lunch", "standup"}));
  EXPECT_EQ(event_ids("team"), std::vector<std::string>{"review"});
  EXPECT_EQ(cursor()->calendars_synced_at, kCalendarNow) << "the last whole refresh";
  ASSERT_TRUE(polls_->ask(kAccount, 0s, false).has_value());
  ASSERT_TRUE(step());
  EXPECT_EQ(event_ids("team"), (std::vector<std::string>{"retro", "review"}));
  EXPECT_EQ(cursor()->calendars_synced_at, later);
}

// The Inbox's bodies: the headers are one write, the recent messages' raw bodies a batch
// fetched after it, stored, and given up on where none came.
class InboxBodiesCrash : public MailboxEngineTest {
 protected:
  InboxBodiesCrash() {
    remote("i1", "t1", {"INBOX"}, kNow - kDayMs);
    remote("i2", "t2", {"INBOX", "UNREAD"}, kNow - 2 * kDayMs);
  }
  BodyState state(const std::string& id) { return message(id)->body_state; }
};

TEST_F(InboxBodiesCrash, AKillBeforeTheBodiesLeavesThemToTheNextRunNeverGivenUp) {
  // The first sync's passes up to the Inbox's headers.
  for (int n = 0; n < 50; ++n) {
    const auto row = message("i1");
    if (row && row->body_state == BodyState::kMetadata && message("i2") &&
        message("i2")->body_state == BodyState::kMetadata) {
      break;
    }
    ASSERT_THAT(pass(), IsOk());
  }
  ASSERT_EQ(state("i1"), BodyState::kMetadata);
  ASSERT_EQ(state("i2"), BodyState::kMetadata);

  ASSERT_TRUE(kill_step_at(google_, path(), "bodies", kNow, "POST /batch/gmail/v1"));
  EXPECT_EQ(state("i1"), BodyState::kMetadata) << "not given up on";
  EXPECT_EQ(state("i2"), BodyState::kMetadata) << "not given up on";

  until_caught_up();
  EXPECT_EQ(state("i1"), BodyState::kRaw);
  EXPECT_EQ(state("i2"), BodyState::kRaw);
}

// The Sent scan: its start is one write; the page's messages are fetched, then the page is
// one write that counts their recipients and moves the scan's position.
class SentCrash : public SteadyTest {
 protected:
  SentCrash() {
    edit_cursor([](CursorRow& row) { row.sent_scan_complete = false; });
    edit_settings([](engine::SyncSettings& s) { s.list_page_size = 2; });
    add_mail("s1", {"SENT"}, kNow - kDayMs, "ann@example.com");
    add_mail("s2", {"SENT"}, kNow - kDayMs, "cat@example.com");
  }
  std::int64_t sent_to(const std::string& address) {
    return count(
        "SELECT COALESCE(SUM(r.count), 0) FROM sent_recipient r JOIN participant p ON p.id = "
        "r.participant_id WHERE p.value_norm = '" +
        address + "'");
  }
};

TEST_F(SentCrash, AKillBetweenTheStartAndThePageLeavesThePageToTheNextRun) {
  ASSERT_TRUE(kill_step_at(google_, path(), "sent", kNow, "POST /batch/gmail/v1"));
  EXPECT_EQ(cursor()->sent_scan_started_at, kNow);
  EXPECT_FALSE(cursor()->sent_scan_complete);

  EXPECT_THAT(sent_step(), IsOkAndHolds(true));
  EXPECT_TRUE(cursor()->sent_scan_complete);
  EXPECT_EQ(cursor()->sent_scan.scanned, 2u);
  EXPECT_EQ(sent_to("ann@example.com"), 1);
  EXPECT_EQ(sent_to("cat@example.com"), 1);
}

// One message a fetch, killed at the page's second: what the first fetched was kept in memory
// only, so the next run fetches the whole page again and counts each recipient once.
TEST_F(SentCrash, AKillBetweenAPagesFetchesCountsEachRecipientOnce) {
  ASSERT_TRUE(
      kill_step_at(google_, path(), "sent_by_one", kNow, "GET /gmail/v1/users/me/messages/", 1));
  EXPECT_EQ(cursor()->sent_scan.scanned, 0u);
  EXPECT_EQ(sent_to("ann@example.com") + sent_to("cat@example.com"), 0);

  EXPECT_THAT(sent_step(), IsOkAndHolds(true));
  EXPECT_TRUE(cursor()->sent_scan_complete);
  EXPECT_EQ(cursor()->sent_scan.scanned, 2u);
  EXPECT_EQ(sent_to("ann@example.com"), 1);
  EXPECT_EQ(sent_to("cat@example.com"), 1);
}

}  // namespace
}  // namespace orvel::sync::testing
