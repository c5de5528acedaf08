// Starred mail beyond the window: one listing of the starred label, stubs for what is not
// stored, the rest of their threads, and the refresh's schedule.
#include "orvel/sync/starred.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "../fixture.h"
#include "orvel/sync/attachment_prefetch.h"
#include "orvel/sync/steady.h"
#include "orvel/testing/log_capture.h"

namespace orvel::sync::testing {
namespace {

using ::orvel::testing::LogCapture;
using starred::kStarredEveryMs;
using starred::kStarredRetryMs;

constexpr const char* kStarredListing = "GET /gmail/v1/users/me/messages";
constexpr const char* kThreadGet = "GET /gmail/v1/users/me/threads/";

class StarredTest : public MailboxEngineTest {
 protected:
  StarredTest() {
    remote("i1", "t1", {"INBOX", "STARRED"}, kNow - kDayMs);
    until_caught_up();
    // Old starred conversations the account has not seen: ids sort as the fake lists them.
    old("s1", "ta", {"STARRED"});
    old("s2", "ta", {"STARRED"});
    old("x1", "ta", {});
    old("s3", "tb", {"STARRED"});
    old("x2", "tb", {});
    old("x3", "tb", {"Label_9"});
  }
  void old(const std::string& id, const std::string& thread, std::vector<std::string> labels) {
    remote(id, thread, std::move(labels), kNow - 900 * kDayMs);
  }
  bool refresh() { return run_step(starred::refresh_starred(*engine_, kAccount)); }
  bool stored(const std::string& id) { return message(id).has_value(); }
  // Starred threads recorded and not completed yet.
  std::int64_t pending() {
    return count("SELECT COUNT(*) FROM fetch_pending WHERE kind = 'starred_thread'");
  }
  // Every attempt the client makes at one request.
  int attempts() const { return static_cast<int>(client_->max_attempts); }
};

TEST_F(StarredTest, NewStarredMailBringsItsThreads) {
  gate_->lanes.clear();
  LogCapture logs;
  EXPECT_TRUE(refresh());

  for (const char* id : {"s1", "s2", "x1", "s3", "x2", "x3"}) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(stored(id));
    EXPECT_EQ(message(id)->body_state, BodyState::kStub);
  }
  EXPECT_EQ(google_.count(kThreadGet), 2);
  EXPECT_EQ(logs.line("starred mail beyond the window listed"),
            "info orvel_sync::starred starred mail beyond the window listed account=1 created=6");
  const auto listing = google_.requests_of(kStarredListing).back();
  EXPECT_EQ(listing.query.at("labelIds"), "STARRED");
  EXPECT_EQ(listing.query.at("maxResults"), "200");
  EXPECT_FALSE(listing.query.contains("pageToken"));
  EXPECT_FALSE(listing.query.contains("q"));
  EXPECT_EQ(listing.query.contains("includeSpamTrash") ? listing.query.at("includeSpamTrash")
                                                       : std::string("false"),
            "false");
  EXPECT_THAT(gate_->lanes, ::testing::Each(google::Priority::kBackground));
}

TEST_F(StarredTest, StoredStarredMailIsNoWorkAndWaitsSixHours) {
  google_.mailbox([](::orvel::testing::FakeMailbox& box) {
    for (const char* id : {"s1", "s2", "x1", "s3", "x2", "x3"}) box.messages.erase(id);
  });
  EXPECT_FALSE(refresh());
  EXPECT_EQ(google_.count(kThreadGet), 0);
  EXPECT_EQ(engine_->step_not_before(kAccount, starred::kStarredStep),
            std::optional(kNow + kStarredEveryMs));

  const int listed = google_.count(kStarredListing);
  clock_->advance(kStarredEveryMs - 1);
  EXPECT_FALSE(refresh());
  EXPECT_EQ(google_.count(kStarredListing), listed);
  clock_->advance(1);
  EXPECT_FALSE(refresh());
  EXPECT_EQ(google_.count(kStarredListing), listed + 1);
}

TEST_F(StarredTest, FailedListingIsSkippedAndRetriedInFiveMinutes) {
  google_.fail(kStarredListing, {.status = 400});
  LogCapture logs;
  EXPECT_FALSE(refresh());
  EXPECT_FALSE(stored("s1"));
  EXPECT_EQ(logs.line("starred refresh skipped"),
            "info orvel_sync::starred starred refresh skipped account=1 code=PROVIDER_UNAVAILABLE");
  EXPECT_EQ(engine_->step_not_before(kAccount, starred::kStarredStep),
            std::optional(kNow + kStarredRetryMs));
  clock_->advance(kStarredRetryMs);
  EXPECT_TRUE(refresh());
  EXPECT_TRUE(stored("x3"));
}

// Near the end of time the next refresh waits until the clock's last moment instead of a
// moment long past, where every step would list the starred mail again.
TEST_F(StarredTest, NearTheEndOfTimeTheNextRefreshWaitsUntilTheLastMoment) {
  constexpr Ts kLast = std::numeric_limits<Ts>::max();
  struct Case {
    const char* name;
    bool fails;
  };
  for (const Case& c : {Case{"a failed listing", true}, Case{"a listing done", false}}) {
    SCOPED_TRACE(c.name);
    clock_->set(kLast - 1000);
    if (c.fails) google_.fail(kStarredListing, {.status = 400});
    (void)refresh();
    EXPECT_EQ(engine_->step_not_before(kAccount, starred::kStarredStep), std::optional(kLast));
  }
}

TEST_F(StarredTest, ThreadFailureKeepsTheStubsMadeBeforeIt) {
  google_.fail(std::string(kThreadGet) + "tb", {.status = 400});
  LogCapture logs;
  EXPECT_TRUE(refresh());
  EXPECT_TRUE(stored("x1"));
  EXPECT_FALSE(stored("x2"));
  EXPECT_TRUE(stored("s3"));
  EXPECT_EQ(logs.line("starred thread completion stopped"),
            "info orvel_sync::starred starred thread completion stopped account=1 "
            "code=PROVIDER_UNAVAILABLE");
  EXPECT_EQ(logs.line("starred mail beyond the window listed"),
            "info orvel_sync::starred starred mail beyond the window listed account=1 created=4");
  EXPECT_EQ(engine_->step_not_before(kAccount, starred::kStarredStep),
            std::optional(kNow + kStarredEveryMs));
  EXPECT_EQ(pending(), 0) << "a thread the provider refuses for good is not kept";
}

// A write that fails: the starred write's failure skips the refresh for five minutes; the
// thread write's stops the completion there, the stubs made so far decide the answer, and
// the thread left recorded brings the next try as close as a failed listing would.
TEST_F(StarredTest, AFailedWriteIsLoggedWithItsCodeAndNeverEndsTheRefresh) {
  struct Case {
    const char* name;
    const char* refused;  // the remote id whose stub the store refuses
    bool worked;
    const char* logged;
    Ts next;
  };
  const Case cases[] = {
      {"the starred write", "s2", false, "starred refresh skipped", kStarredRetryMs},
      {"the second thread's write", "x2", true, "starred thread completion stopped",
       kStarredRetryMs},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM message WHERE remote_id <> 'i1'");
    exec("DELETE FROM fetch_pending");
    exec("DROP TRIGGER IF EXISTS refuse");
    exec(std::string("CREATE TRIGGER refuse BEFORE INSERT ON message WHEN NEW.remote_id = '") +
         c.refused + "' BEGIN SELECT RAISE(ABORT, 'refused'); END");
    engine_ = engine_over(std::make_shared<LoopbackGmailHub>(gmail_)).build();
    LogCapture logs;
    EXPECT_EQ(refresh(), c.worked);
    EXPECT_EQ(logs.line(c.logged),
              std::string("info orvel_sync::starred ") + c.logged + " account=1 code=INTERNAL");
    EXPECT_EQ(engine_->step_not_before(kAccount, starred::kStarredStep),
              std::optional(kNow + c.next));
    if (c.worked) {
      EXPECT_TRUE(stored("x1"));
      EXPECT_FALSE(stored("x2"));
      EXPECT_EQ(pending(), 1) << "the thread not written stays for the next run";
    } else {
      EXPECT_FALSE(stored("s1"));
    }
  }
}

// A run cut short after the starred write and before its threads (the thread listing gives
// up and the process ends there): the next process, which finds every starred message
// stored, still completes the threads those stubs were made for.
TEST_F(StarredTest, ThreadsOfARunCutShortAreCompletedByTheNextRun) {
  google_.fail(kThreadGet, {.status = 503}, attempts());
  EXPECT_TRUE(refresh());
  EXPECT_TRUE(stored("s1") && stored("s3"));
  EXPECT_FALSE(stored("x1") || stored("x2") || stored("x3"));
  EXPECT_EQ(pending(), 2);

  // A new process: the engine's memory is gone, the store is not.
  engine_ = engine_over(std::make_shared<LoopbackGmailHub>(gmail_)).build();
  LogCapture logs;
  EXPECT_TRUE(refresh());
  for (const char* id : {"x1", "x2", "x3"}) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(stored(id));
  }
  EXPECT_EQ(pending(), 0);
  EXPECT_EQ(logs.line("starred mail beyond the window listed"),
            "info orvel_sync::starred starred mail beyond the window listed account=1 created=3");
  EXPECT_EQ(engine_->step_not_before(kAccount, starred::kStarredStep),
            std::optional(kNow + kStarredEveryMs));
}

// A thread whose listing fails for now stays recorded and is tried again as soon as a failed
// listing would be, not six hours later; threads after it wait with it.
TEST_F(StarredTest, ThreadsLeftByAPassingFailureAreTriedAgainInFiveMinutes) {
  google_.fail(std::string(kThreadGet) + "tb", {.status = 503}, attempts());
  EXPECT_TRUE(refresh());
  EXPECT_TRUE(stored("x1"));
  EXPECT_FALSE(stored("x2"));
  EXPECT_EQ(pending(), 1);
  EXPECT_EQ(engine_->step_not_before(kAccount, starred::kStarredStep),
            std::optional(kNow + kStarredRetryMs));

  clock_->advance(kStarredRetryMs);
  EXPECT_TRUE(refresh());
  EXPECT_TRUE(stored("x2") && stored("x3"));
  EXPECT_EQ(pending(), 0);
  EXPECT_EQ(engine_->step_not_before(kAccount, starred::kStarredStep),
            std::optional(kNow + kStarredRetryMs + kStarredEveryMs));
}

// Through the steady pass: the starred conversations arrive whole, with their headers.
TEST_F(StarredTest, SteadyPassesBringStarredConversationsWhole) {
  steps_.steady = phases::steady_pass(
      {.starred = starred::starred_step, .attachments = phases::prefetch_attachments});
  until_caught_up();
  for (const char* id : {"s1", "s2", "x1", "s3", "x2", "x3"}) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(stored(id));
    EXPECT_EQ(message(id)->subject, std::string("About ") + id);
  }
}

}  // namespace
}  // namespace orvel::sync::testing
