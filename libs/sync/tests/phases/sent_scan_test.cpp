// The Sent scan through the real engine and the fake Google server: its page loop, the
// resumption of a page that failed part way, its progress totals, and the engine's hold on
// its window and stop flag.
#include "orvel/sync/sent_scan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "../fixture.h"
#include "orvel/testing/log_capture.h"
#include "steps/sent_window.h"

namespace orvel::sync::testing {
namespace {

using ::orvel::testing::LogCapture;

// Starts from an unfinished scan with two messages to a page, so three Sent mails take two steps.
// A step lists one page, fetches what is not stored, adds to the recipient counts and moves the
// cursor. The tests therefore check three things after a step: the cursor row, the requests the
// fake server saw and the counts.
class SentScanTest : public SteadyTest {
 protected:
  SentScanTest() {
    edit_cursor([](CursorRow& row) { row.sent_scan_complete = false; });
    edit_settings([](engine::SyncSettings& s) { s.list_page_size = 2; });
  }
  // How often the account has written to `address` by the sent-recipient counts.
  std::int64_t sent_to(const std::string& address) {
    // An address with no count row gives 0, so -1 can come only from a failed transaction. No test
    // expects -1, so such a failure also shows in the caller's own comparison.
    auto count = access().write([&](SyncTx& tx) -> Result<std::int64_t> {
      ORVEL_TRY(const ParticipantId who, tx.participant(address, std::nullopt));
      ORVEL_TRY(const auto row, tx.sent_recipient(kAccount, who));
      return row ? row->count : 0;
    });
    EXPECT_TRUE(count.has_value());
    return count.value_or(-1);
  }
  // Empty when the engine holds no Sent scan activity, which is also the state after the scan has
  // finished.
  std::optional<engine::Activity> progress() {
    return engine_->activity_of(kAccount, engine::ActivityKind::kSentScan);
  }
};

TEST_F(SentScanTest, PagesAdvanceUntilTheScanIsComplete) {
  for (const char* id : {"s1", "s2", "s3"}) add_mail(id, {"SENT"}, kNow - kDayMs);
  put_message("s1", BodyState::kMetadata);  // stored already: listed, never fetched

  // True means the step did work and the pass should come back; false, as at the end of this test,
  // means there was nothing to do.
  ASSERT_THAT(sent_step(), IsOkAndHolds(true));
  auto row = cursor();
  EXPECT_EQ(row->sent_scan_started_at, kNow);
  EXPECT_EQ(row->sent_scan.scanned, 2u);
  EXPECT_EQ(row->sent_page_token, "2");
  EXPECT_FALSE(row->sent_scan_complete);
  EXPECT_EQ(requests_with("", "s1"), 0);
  // The first page lists s1 and s2, so the scanned total is 2, but the recipient count grows by 1:
  // s1 was stored before the scan and adds nothing. With s3 on the second page the figures become
  // 3 and 2.
  EXPECT_EQ(sent_to("bob@example.com"), 1);

  ASSERT_THAT(sent_step(), IsOkAndHolds(true));
  row = cursor();
  EXPECT_EQ(row->sent_scan.scanned, 3u);
  EXPECT_FALSE(row->sent_page_token.has_value());
  EXPECT_TRUE(row->sent_scan_complete);
  EXPECT_EQ(sent_to("bob@example.com"), 2);
  EXPECT_FALSE(progress().has_value());  // the finished activity is gone

  // A completed scan must cost nothing, so the step answers false without even listing.
  const auto before = google_.requests().size();
  EXPECT_THAT(sent_step(), IsOkAndHolds(false));
  EXPECT_EQ(google_.requests().size(), before);
}

// A page whose messages are all stored already fetches nothing, yet is still written: the
// position moves on rather than listing that page for ever.
TEST_F(SentScanTest, APageWithNothingToFetchStillMovesThePosition) {
  for (const char* id : {"s1", "s2", "s3"}) add_mail(id, {"SENT"}, kNow - kDayMs);
  put_message("s1", BodyState::kMetadata);
  put_message("s2", BodyState::kMetadata);
  // A message can be fetched by its own GET or inside a batch, so both counts have to stay level
  // to show that nothing was fetched. The trailing slash keeps the page listing out of the first
  // count.
  const int gets_before = google_.count("GET /gmail/v1/users/me/messages/");
  const int batches_before = google_.count("POST /batch");

  ASSERT_THAT(sent_step(), IsOkAndHolds(true));
  const auto row = cursor();
  EXPECT_EQ(row->sent_scan_started_at, kNow);
  EXPECT_EQ(row->sent_scan.scanned, 2u);
  EXPECT_EQ(row->sent_page_token, "2");
  EXPECT_FALSE(row->sent_scan_complete);
  EXPECT_EQ(google_.count("GET /gmail/v1/users/me/messages/"), gets_before);
  EXPECT_EQ(google_.count("POST /batch"), batches_before);
}

TEST_F(SentScanTest, StoppedScanDoesNothing) {
  add_mail("s1", {"SENT"}, kNow);
  edit_cursor([](CursorRow& row) { row.sent_scan.stopped = true; });
  EXPECT_THAT(sent_step(), IsOkAndHolds(false));
  EXPECT_TRUE(google_.requests().empty());
  // The stop flag is tested before the start time is written, so a stopped scan leaves no sign of
  // having begun.
  EXPECT_FALSE(cursor()->sent_scan_started_at.has_value());
}

TEST_F(SentScanTest, PageThatFailedPartWayResumesWithoutFetchingAgain) {
  add_mail("s1", {"SENT"}, kNow - kDayMs, "ann@example.com");
  add_mail("s2", {"SENT"}, kNow - kDayMs, "cat@example.com");
  // The client retries a failed part, so the fault has to last for its full number of attempts;
  // with fewer, a retry would succeed and the step would never see the error.
  google_.fail_part("s2", {.status = 500}, static_cast<int>(client_->max_attempts));

  EXPECT_THAT(sent_step(), ErrorIs(::testing::Eq(SyncError::provider(
                               PError::transient(std::string(phases::kSentItemFailed))))));
  // The position and the scanned total move only when the whole page is done. s1 was fetched here,
  // yet the total stays 0, and the next step lists the same page again.
  EXPECT_EQ(cursor()->sent_scan.scanned, 0u);
  const int s1_fetches = requests_with("", "s1");

  // Again: only s2 is asked for; its second failure strikes it and the page completes.
  google_.fail("GET /gmail/v1/users/me/messages/s2", {.status = 500},
               static_cast<int>(client_->max_attempts));
  ASSERT_THAT(sent_step(), IsOkAndHolds(true));
  // s1 is kept from the failed try: it is not requested again, and its recipient is still counted
  // when the page completes.
  EXPECT_EQ(requests_with("", "s1"), s1_fetches);
  EXPECT_GT(requests_with("", "s2"), 0);
  EXPECT_TRUE(cursor()->sent_scan_complete);
  // A struck message counts as scanned, so the total is 2, although nothing was learned of its
  // recipient and cat stays at 0. One message that keeps failing thus cannot hold the scan up.
  EXPECT_EQ(cursor()->sent_scan.scanned, 2u);
  EXPECT_EQ(sent_to("ann@example.com"), 1);
  EXPECT_EQ(sent_to("cat@example.com"), 0);
}

// A page resumed under the same token but listed differently (the mailbox changed in
// between) hands over only the messages on the page now listed.
TEST_F(SentScanTest, AResumedPageDropsWhatIsNoLongerListed) {
  add_mail("s1", {"SENT"}, kNow - kDayMs, "ann@example.com");
  add_mail("s2", {"SENT"}, kNow - kDayMs, "cat@example.com");
  google_.fail_part("s2", {.status = 500}, static_cast<int>(client_->max_attempts));
  EXPECT_THAT(sent_step(), ErrorIs(::testing::Eq(SyncError::provider(
                               PError::transient(std::string(phases::kSentItemFailed))))));

  // A fault with status 200 serves as a canned answer. This one lists s2 alone and has no next
  // token, so the page is also the last.
  google_.fail(kListKey, {.status = 200, .body = R"({"messages":[{"id":"s2","threadId":"t"}]})"});
  ASSERT_THAT(sent_step(), IsOkAndHolds(true));
  EXPECT_TRUE(cursor()->sent_scan_complete);
  // s1 was fetched in the failed try but is not on this listing, so it is neither scanned nor
  // counted. Keeping it would give a total of 2 and a count for ann.
  EXPECT_EQ(cursor()->sent_scan.scanned, 1u);
  EXPECT_EQ(sent_to("ann@example.com"), 0);
  EXPECT_EQ(sent_to("cat@example.com"), 1);
}

TEST_F(SentScanTest, MessagesGoneAtTheProviderNeverBlockAPage) {
  add_mail("s1", {"SENT"}, kNow - kDayMs);
  add_mail("s2", {"SENT"}, kNow - kDayMs);
  // A 404 is final, unlike the 500 in the tests above: one answer is enough, the client does not
  // retry, and the page completes in the same step with just s1's recipient counted.
  google_.fail_part("s2", {.status = 404}, 1);
  ASSERT_THAT(sent_step(), IsOkAndHolds(true));
  EXPECT_TRUE(cursor()->sent_scan_complete);
  EXPECT_EQ(sent_to("bob@example.com"), 1);
}

TEST_F(SentScanTest, PageTokenThatDoesNotAdvanceFails) {
  // Makes the cursor look like a scan under way that is about to ask for page "7".
  edit_cursor([](CursorRow& row) {
    row.sent_scan_started_at = kNow;
    row.sent_page_token = "7";
  });
  // The answer names the token that was just used. Following it would list the same page without
  // end, so the step fails and leaves the cursor where it was.
  google_.fail(kListKey, {.status = 200,
                          .body = R"({"messages":[{"id":"s9","threadId":"t"}],)"
                                  R"("nextPageToken":"7"})"});
  EXPECT_THAT(sent_step(),
              ErrorIs(::testing::Eq(SyncError::internal(std::string(phases::kSentTokenStuck)))));
  EXPECT_EQ(cursor()->sent_page_token, "7");
}

TEST_F(SentScanTest, ProgressTotalsAreAskedOncePerSearch) {
  struct Case {
    const char* name;
    std::optional<Ts> since;
    std::int64_t total;      // after the first page
    const char* count_term;  // what the once-only question carries
  };
  const Case cases[] = {
      // Without bounds the SENT label's total is shown; nothing is counted.
      {"all time", std::nullopt, 5, "labels/SENT"},
      // With a start, the window's matches are counted at 500 a page.
      {"the last ten days", kNow - 10 * kDayMs, 3, "500"},
  };
  // s0 to s2 are one day old, s3 and s4 thirty days. A search of all time therefore totals 5,
  // while the ten-day window matches 3.
  for (int k = 0; k < 5; ++k) {
    add_mail("s" + std::to_string(k), {"SENT"}, kNow - (k < 3 ? 1 : 30) * kDayMs);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // New steps and a reset cursor make each case a search of its own, so the total found for the
    // case before cannot answer for this one.
    phases::SteadySteps steps;
    edit_cursor([&](CursorRow& row) {
      row.sent_scan = {};
      // Marks the bounds as decided. An empty start then means all time rather than a window that
      // has not been worked out yet.
      row.sent_scan.window = true;
      row.sent_scan.since = c.since;
      row.sent_scan_complete = false;
      row.sent_scan_started_at.reset();
      row.sent_page_token.reset();
    });
    const auto asked = [&] {
      int n = 0;
      for (const auto& r : google_.requests()) {
        // The scan's own listing asks for 2 a page, so a page size of 500 picks out the counting
        // requests. The key is looked up first because at() throws on a missing one.
        const bool counting =
            r.path.ends_with(c.count_term) ||
            (r.query.count("maxResults") && r.query.at("maxResults") == c.count_term);
        n += counting ? 1 : 0;
      }
      return n;
    };
    const int before = asked();
    ASSERT_THAT(run(steps.sent_scan().step(*engine_, kAccount)), IsOkAndHolds(true));
    const auto shown = engine_->activity_of(kAccount, engine::ActivityKind::kSentScan);
    ASSERT_TRUE(shown.has_value());
    EXPECT_EQ(shown->done, 2);
    EXPECT_EQ(shown->total, c.total);
    ASSERT_THAT(run(steps.sent_scan().step(*engine_, kAccount)), IsOkAndHolds(true));
    // Two pages were scanned but the question was asked once: the second step reuses the total
    // found by the first.
    EXPECT_EQ(asked(), before + 1);
    // The all-time case ends after 4 of 5 messages, so its activity is still standing and would
    // otherwise run into the next case.
    engine_->activity_clear(kAccount, engine::ActivityKind::kSentScan);
  }
}

// A count of the window's matches that fails part way, or whose next token does not advance,
// is not exact: the page's estimate, raised to what the scan has seen, is shown when there is
// one, else no total at all.
TEST_F(SentScanTest, AWindowCountThatFailsFallsBackToThePagesEstimate) {
  struct Case {
    const char* estimate;                  // the page's member, or empty
    std::vector<std::string> count_pages;  // the counting listing's answers before a 404
    // Two messages are seen on the page, so an estimate of 1 is raised to 2 and one of 7 stands.
    // In the stuck cases the count has reached 3 + 1 = 4 when the token repeats, but that 4 is not
    // exact and is never shown.
    std::optional<std::int64_t> total;
  };
  const std::string stuck_first = R"({"messages":[{"id":"a"},{"id":"b"},{"id":"c"}],)"
                                  R"("nextPageToken":"X"})";
  const std::string stuck_again = R"({"messages":[{"id":"d"}],"nextPageToken":"X"})";
  const std::string last = R"({"messages":[{"id":"e"}]})";  // never asked for
  const Case cases[] = {
      {R"(,"resultSizeEstimate":1)", {}, 2},
      {R"(,"resultSizeEstimate":7)", {}, 7},
      {"", {}, std::nullopt},
      {R"(,"resultSizeEstimate":1)", {stuck_first, stuck_again, last}, 2},
      {"", {stuck_first, stuck_again, last}, std::nullopt},
  };
  add_mail("s1", {"SENT"}, kNow - kDayMs);
  add_mail("s2", {"SENT"}, kNow - kDayMs);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.estimate);
    phases::SteadySteps steps;
    edit_cursor([&](CursorRow& row) {
      row.sent_scan = {};
      row.sent_scan.window = true;
      row.sent_scan.since = kNow - 10 * kDayMs;
      row.sent_scan_complete = false;
      row.sent_scan_started_at.reset();
      row.sent_page_token.reset();
    });
    // The listing faults are used up in the order they are added: first the scan's page, then the
    // counting pages, then the 404 that ends the count. The estimate is spliced in as a JSON
    // member with its own leading comma, so an empty string leaves the object valid.
    google_.fail(kListKey, {.status = 200,
                            .body = std::string(R"({"messages":[{"id":"s1"},{"id":"s2"}],)") +
                                    R"("nextPageToken":"2")" + c.estimate + "}"});
    for (const auto& body : c.count_pages) google_.fail(kListKey, {.status = 200, .body = body});
    google_.fail(kListKey, {.status = 404});
    ASSERT_THAT(run(steps.sent_scan().step(*engine_, kAccount)), IsOkAndHolds(true));
    const auto shown = engine_->activity_of(kAccount, engine::ActivityKind::kSentScan);
    ASSERT_TRUE(shown.has_value());
    EXPECT_EQ(shown->done, 2);
    EXPECT_EQ(shown->total, c.total);
    engine_->activity_clear(kAccount, engine::ActivityKind::kSentScan);
    // A stuck count stops before it reaches the last page and the 404. Left queued, those answers
    // would be served as the next case's first page.
    google_.clear_faults(kListKey);
  }
}

// End to end through the steady pass: a scan limited to a month, widened to two, then
// stopped by the user.
TEST_F(SentScanTest, WindowWidensThenTheUserStopsTheScan) {
  // The ages pick out the windows: 10 days lies in the first month, 45 in the second, and 100 is
  // reached only by the four-month window.
  add_mail("recent", {"SENT"}, kNow - 10 * kDayMs, "ann@example.com");
  add_mail("older", {"SENT"}, kNow - 45 * kDayMs, "bob@example.com");
  add_mail("oldest", {"SENT"}, kNow - 100 * kDayMs, "cat@example.com");
  edit_cursor([](CursorRow& row) { row.sent_scan_complete = false; });
  // Runs passes until one reports no work. The limit of ten turns a scan that never settles into a
  // test failure instead of a hang.
  const auto pass_until_quiet = [&] {
    for (int n = 0; n < 10; ++n) {
      auto worked = steady_pass();
      EXPECT_TRUE(worked.has_value());
      if (!worked || !*worked) return;
    }
    ADD_FAILURE() << "the scan never finished";
  };

  edit_settings([](engine::SyncSettings& s) { s.sent_scan_months = 1; });
  pass_until_quiet();
  EXPECT_TRUE(cursor()->sent_scan_complete);
  EXPECT_EQ(sent_to("ann@example.com"), 1);
  EXPECT_EQ(sent_to("bob@example.com"), 0);

  edit_settings([](engine::SyncSettings& s) { s.sent_scan_months = 2; });
  pass_until_quiet();
  EXPECT_TRUE(cursor()->sent_scan_complete);
  // The widened search ends where the finished one began, so it covers just the added month. That
  // is why ann's count stays at 1.
  EXPECT_EQ(cursor()->sent_scan.until, kNow - phases::kSentMonthMs);
  EXPECT_EQ(sent_to("ann@example.com"), 1);  // not scanned twice
  EXPECT_EQ(sent_to("bob@example.com"), 1);
  EXPECT_EQ(sent_to("cat@example.com"), 0);

  // Four months would take in the oldest mail and make the scan due again, so the stop flag alone
  // explains why nothing is listed below.
  edit_settings([](engine::SyncSettings& s) { s.sent_scan_months = 4; });
  ASSERT_THAT(engine_->set_activity_stopped(kAccount, engine::ActivityKind::kSentScan, true,
                                            [](AccountId) { return true; }),
              IsOk());
  const auto listed = requests_with(kListKey, "in:sent");
  EXPECT_THAT(steady_pass(), IsOkAndHolds(false));
  EXPECT_EQ(requests_with(kListKey, "in:sent"), listed);
  EXPECT_EQ(sent_to("cat@example.com"), 0);
}

// A failed question for the SENT label's total is remembered as no number: the page's
// estimate is shown and the provider is not asked again.
TEST_F(SentScanTest, LabelTotalThatFailsIsAskedOnceAndTheEstimateShown) {
  for (int k = 0; k < 3; ++k) add_mail("s" + std::to_string(k), {"SENT"}, kNow - kDayMs);
  // Far more failures than one question uses up, so a second question would fail too and show in
  // the count rather than quietly succeed.
  google_.fail("GET /gmail/v1/users/me/labels/SENT", {.status = 500}, 1000);
  const auto labels_asked = [&] {
    int n = 0;
    for (const auto& r : google_.requests()) n += r.path.ends_with("labels/SENT") ? 1 : 0;
    return n;
  };
  ASSERT_THAT(sent_step(), IsOkAndHolds(true));
  // Retries count as requests, so the number for one question may exceed 1. The test therefore
  // compares with this figure instead of a fixed one.
  const int asked = labels_asked();
  EXPECT_GT(asked, 0);
  // Read between the steps, because the second page finishes the scan and the activity is then
  // removed.
  auto shown = progress();
  ASSERT_TRUE(shown.has_value());
  EXPECT_EQ(shown->done, 2);
  EXPECT_EQ(shown->total, 3);  // the page's estimate
  ASSERT_THAT(sent_step(), IsOkAndHolds(true));
  EXPECT_EQ(labels_asked(), asked);
}

TEST(SentScanQueryTest, WindowBoundsInEpochSeconds) {
  struct Case {
    std::optional<Ts> since;
    std::optional<Ts> until;
    const char* query;
  };
  // Times are milliseconds and the query takes seconds, rounded down even below zero: -999 becomes
  // -1, where plain division would give 0. Rounding the start down keeps the window from opening
  // late. The lowest Ts, -9223372036854775808, becomes -9223372036854776 without overflowing.
  const Case cases[] = {
      {std::nullopt, std::nullopt, "in:sent"},
      {1'700'000'000'500, 1'710'000'000'000, "in:sent after:1700000000 before:1710000000"},
      {-999, std::nullopt, "in:sent after:-1"},
      {std::nullopt, 1'000, "in:sent before:1"},
      {-1'000, std::nullopt, "in:sent after:-1"},
      // The wanted start saturates at the oldest time for very many months.
      {std::numeric_limits<Ts>::min(), std::nullopt, "in:sent after:-9223372036854776"},
  };
  for (const Case& c : cases) {
    CursorRow cursor;
    cursor.sent_scan.window = true;
    cursor.sent_scan.since = c.since;
    cursor.sent_scan.until = c.until;
    EXPECT_EQ(phases::sent_scan_query(cursor), c.query);
  }
}

// ---- the window kept in step with "sync.sentScanMonths" --------------------------------

constexpr Ts kMonth = phases::kSentMonthMs;

// Adds nothing to its base, unlike the fixture above, so these tests set the cursor fields they
// depend on themselves.
class SentScanDueTest : public SteadyTest {};

TEST_F(SentScanDueTest, WindowFollowsTheMonthsSetting) {
  struct Case {
    const char* name;
    SentScanState scan;
    bool complete;
    std::uint32_t months;
    SentScanState after;  // "scanned" and "stopped" untouched
    bool complete_after;
  };
  // Takes the start first, although the frontier comes first in the struct. The scanned total and
  // stop flag keep their defaults.
  const auto bounded = [](std::optional<Ts> since, std::optional<Ts> until = std::nullopt,
                          std::optional<Ts> frontier = std::nullopt) {
    return SentScanState{.frontier = frontier, .window = true, .since = since, .until = until};
  };
  // Raising 24 to 36 months after completion searches only the gap, from 36 to 24 months back.
  // Lowering it during a run moves the start to 24 months and ends the search at the frontier, one
  // month back, so newer mail is not read twice. A completed scan is never narrowed. The wanted
  // start moves on with the clock, so a stored start up to one day early is kept; one millisecond
  // more moves it.
  const Case cases[] = {
      {"completed before windows existed", {}, true, 24, bounded(std::nullopt), true},
      {"raised to 36 months after completing", bounded(kNow - 24 * kMonth), true, 36,
       bounded(kNow - 36 * kMonth, kNow - 24 * kMonth), false},
      {"lowered to 24 months while running",
       bounded(kNow - 36 * kMonth, std::nullopt, kNow - kMonth), false, 24,
       bounded(kNow - 24 * kMonth, kNow - kMonth, kNow - kMonth), false},
      {"lowered to 24 months after completing", bounded(kNow - 36 * kMonth), true, 24,
       bounded(kNow - 36 * kMonth), true},
      {"start a day early: left alone", bounded(kNow - 24 * kMonth - kDayMs), false, 24,
       bounded(kNow - 24 * kMonth - kDayMs), false},
      {"a day and a millisecond: moved", bounded(kNow - 24 * kMonth - kDayMs - 1), false, 24,
       bounded(kNow - 24 * kMonth), false},
      {"0 months: all time", bounded(kNow - 24 * kMonth), true, 0,
       bounded(std::nullopt, kNow - 24 * kMonth), false},
      {"all time stays", bounded(std::nullopt), true, 12, bounded(std::nullopt), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    edit_cursor([&](CursorRow& row) {
      row.sent_scan = c.scan;
      row.sent_scan_complete = c.complete;
    });
    edit_settings([&](engine::SyncSettings& s) { s.sent_scan_months = c.months; });

    // The question also writes: it brings the stored window into line with the setting before it
    // answers. No case here is stopped, so due is simply the opposite of complete.
    EXPECT_THAT(engine_->sent_scan_due(kAccount), IsOkAndHolds(!c.complete_after));

    const auto row = cursor();
    EXPECT_EQ(row->sent_scan, c.after);
    EXPECT_EQ(row->sent_scan_complete, c.complete_after);
  }
}

TEST_F(SentScanDueTest, StoppedOrMissingScanIsNotDue) {
  // Unfinished and with its window set, so the stop flag is what makes the answer false.
  edit_cursor([](CursorRow& row) {
    row.sent_scan_complete = false;
    row.sent_scan.window = true;
    row.sent_scan.stopped = true;
  });
  EXPECT_THAT(engine_->sent_scan_due(kAccount), IsOkAndHolds(false));
  // This account has no cursor, which counts as nothing due and not as an error.
  EXPECT_THAT(engine_->sent_scan_due(AccountId(99)), IsOkAndHolds(false));
}

TEST_F(SentScanDueTest, OnlyTheSentScanCanBeStoppedAndOnlyByWhoSeesTheAccount) {
  const auto everyone = [](AccountId) { return true; };
  const auto nobody = [](AccountId) { return false; };
  // The whole row is kept for comparison, so a refused call that wrote any part of the cursor
  // would be noticed.
  const CursorRow before = *cursor();

  EXPECT_THAT(
      engine_->set_activity_stopped(kAccount, engine::ActivityKind::kBodies, true, everyone),
      ErrorIs(::testing::Eq(SyncError::api(
          ApiError(ErrorCode::kValidationFailed, "only the Sent scan can be stopped")))));
  // The kind is tested before the caller's sight of the account.
  EXPECT_THAT(engine_->set_activity_stopped(kAccount, engine::ActivityKind::kBodies, true, nobody),
              ErrorIs(::testing::Eq(SyncError::api(
                  ApiError(ErrorCode::kValidationFailed, "only the Sent scan can be stopped")))));
  EXPECT_THAT(
      engine_->set_activity_stopped(kAccount, engine::ActivityKind::kSentScan, true, nobody),
      ErrorIs(::testing::Eq(SyncError::not_found())));
  EXPECT_EQ(*cursor(), before);
}

TEST_F(SentScanDueTest, StoppingAnUnfinishedScanStartsTheSenderGate) {
  const auto everyone = [](AccountId) { return true; };
  for (const bool complete : {true, false}) {
    SCOPED_TRACE(complete);
    // The unfinished round leaves this row behind, so it is removed first to make the count
    // reflect the current round's stop alone.
    exec("DELETE FROM setting WHERE key = 'runtime.gate.since'");
    edit_cursor([&](CursorRow& row) { row.sent_scan_complete = complete; });
    LogCapture logs;
    ASSERT_THAT(
        engine_->set_activity_stopped(kAccount, engine::ActivityKind::kSentScan, true, everyone),
        IsOk());
    EXPECT_TRUE(cursor()->sent_scan.stopped);
    // Stopping a finished scan sets the flag but does not start the gate; stopping an unfinished
    // one writes exactly one row.
    EXPECT_EQ(count("SELECT count(*) FROM setting WHERE key = 'runtime.gate.since'"),
              complete ? 0 : 1);
    EXPECT_EQ(logs.line("sent scan stop flag set"),
              "info orvel_diag::sync sent scan stop flag set account=1 stopped=true");
    // Clearing goes through the same call, and it also resets the flag for the next round, since
    // the cursor edit above changes only completion.
    ASSERT_THAT(
        engine_->set_activity_stopped(kAccount, engine::ActivityKind::kSentScan, false, everyone),
        IsOk());
    EXPECT_FALSE(cursor()->sent_scan.stopped);
  }
}

// ---- cursors written by an older engine ---------------------------------------------------

TEST_F(SentScanDueTest, CursorOfAnOlderEngineChecksTheMailboxOnce) {
  struct Case {
    const char* name;
    SyncPhase phase;
    std::optional<std::string> history_id;
    SyncPhase upgraded;
    bool expired;
    const char* logged;
  };
  // A steady cursor is sent back to reconcile. Without a history id it is also marked expired, as
  // there is no position to continue from. A cursor still at its profile phase stays there, and
  // only its version changes.
  const Case cases[] = {
      {"steady with a history position", SyncPhase::kSteady, "55", SyncPhase::kReconcile, false,
       "info orvel_diag::sync sync cursor upgraded account=1 from=1 to=2 phase=reconcile"},
      {"steady without one", SyncPhase::kSteady, std::nullopt, SyncPhase::kReconcile, true,
       "info orvel_diag::sync sync cursor upgraded account=1 from=1 to=2 phase=reconcile"},
      {"before its first read", SyncPhase::kProfile, std::nullopt, SyncPhase::kProfile, false,
       "info orvel_diag::sync sync cursor upgraded account=1 from=1 to=2 phase=profile"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    edit_cursor([&](CursorRow& row) {
      row.engine_version = 1;
      row.phase = c.phase;
      row.history_id = c.history_id;
      // Set to started on purpose, so that the false expected below proves the upgrade cleared it.
      row.reconcile = {.started = true, .expired = false};
    });
    LogCapture logs;
    auto upgraded = engine_->upgrade_cursor(kAccount);
    ASSERT_THAT(upgraded, IsOk());
    // The returned row must equal the stored one, which shows that the upgrade was saved and not
    // just worked out for the caller.
    EXPECT_EQ(*upgraded, *cursor());
    EXPECT_EQ(upgraded->engine_version, 2);
    EXPECT_EQ(upgraded->phase, c.upgraded);
    if (c.upgraded == SyncPhase::kReconcile) {
      EXPECT_EQ(upgraded->reconcile, (ReconcileState{.started = false, .expired = c.expired}));
    }
    EXPECT_EQ(logs.line("sync cursor upgraded"), c.logged);
  }
  // An account without a cursor gets a fresh one.
  seed_account(2);
  auto created = engine_->upgrade_cursor(AccountId(2));
  ASSERT_THAT(created, IsOk());
  EXPECT_EQ(created->phase, SyncPhase::kProfile);
  EXPECT_EQ(created->engine_version, 2);
}

}  // namespace
}  // namespace orvel::sync::testing
