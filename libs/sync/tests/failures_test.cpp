// Failure accounting: counts, statuses, notices once per streak, rate-limit memory,
// retry times and message strikes, on a manual clock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fixture.h"
#include "orvel/base/expected.h"
#include "orvel/kernel/clock.h"
#include "orvel/sync/failures.h"
#include "orvel/testing/recording_shell.h"
#include "orvel/testing/sync_fixture.h"

namespace orvel::sync::testing {
namespace {

using engine::Failures;
using kernel::Notification;
using kernel::provider::FetchedMessage;
using kernel::provider::FetchFailure;
using kernel::provider::RemoteMessage;
using ::orvel::testing::RecordingNotifier;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The SQL texts and the expected identifiers and links below contain this 7 literally, so they
// have to change with it.
constexpr AccountId kAcct(7);

// Account 7 with its cursor in the sync store; the failure and success writes are real
// transactions, counted by the store's front.
class FailureAccounting : public SyncRowsTest {
 protected:
  // Each member is built from the ones declared before it: the counting store feeds access_, which
  // together with the clock and the notifier feeds failures_. Reordering the declarations would
  // hand over members that are not yet constructed.
  FailureAccounting()
      : store_(std::make_shared<MisbehavingStore>(store())),
        access_(store_, std::make_shared<HookHost>(), std::nullopt),
        clock_(std::make_shared<kernel::ManualClock>(1'000'000)),
        notifier_(std::make_shared<RecordingNotifier>()),
        failures_(access_, clock_, notifier_) {
    seed_account(kAcct.value());
    // The address is what the notices are expected to show as their body.
    exec("UPDATE account SET address = 'me@example.com' WHERE id = 7");
    // Failures are counted in this row. Without it, ordinary failures would leave no count, as the
    // test with the deleted cursor shows.
    CursorRow fresh;
    fresh.account_id = kAcct;
    EXPECT_THAT(write([&](SyncTx& tx) { return tx.put_cursor(fresh); }), IsOk());
  }
  // Reads the row afresh on each call, so a test sees what was really committed. A missing row
  // gives a default CursorRow, not a test failure; only a failing read is reported.
  CursorRow cursor() {
    std::optional<CursorRow> row;
    EXPECT_THAT(read([&](SyncTx& tx) -> Result<void> {
                  ORVEL_TRY(row, tx.cursor(kAcct));
                  return {};
                }),
                IsOk());
    return row.value_or(CursorRow{});
  }
  // Works like cursor(): a missing account comes back as a default row, so a test that relies on
  // the status needs the row to exist.
  AccountRow account() {
    std::optional<AccountRow> row;
    EXPECT_THAT(read([&](SyncTx& tx) -> Result<void> {
                  ORVEL_TRY(row, tx.account(kAcct));
                  return {};
                }),
                IsOk());
    return row.value_or(AccountRow{});
  }
  std::string body_state(const std::string& remote) {
    auto text = db().read([&](const store::Connection& c) {
      return c.query_text("SELECT body_state FROM message WHERE remote_id = '" + remote + "'");
    });
    // The outer check covers a failed read, the inner one a query without a value. Both give an
    // empty string, which equals none of the states the tests expect.
    return text && *text ? **text : "";
  }

  static SyncError provider(PError e) { return SyncError::provider(std::move(e)); }

  std::shared_ptr<MisbehavingStore> store_;
  engine::StoreAccess access_;
  std::shared_ptr<kernel::ManualClock> clock_;
  std::shared_ptr<RecordingNotifier> notifier_;
  Failures failures_;
};

// The flags follow the meaning of the error and not its source: a rate limit sets the rate flag
// whether it arrives as a provider or as an API error. Missing scope is not an auth failure here,
// and several provider errors share kProviderUnavailable with no flag set.
TEST(FailureClassOf, EveryErrorKind) {
  struct Case {
    SyncError error;
    ErrorCode code;
    bool auth, rate, offline;
  };
  const std::vector<Case> cases = {
      {SyncError::provider(PError::reauth_required()), ErrorCode::kAuthReauthRequired, true, false,
       false},
      {SyncError::provider(PError::insufficient_scope()), ErrorCode::kInsufficientScope, false,
       false, false},
      {SyncError::provider(PError::rate_limited(5)), ErrorCode::kRateLimited, false, true, false},
      {SyncError::provider(PError::not_found()), ErrorCode::kNotFound, false, false, false},
      {SyncError::provider(PError::offline()), ErrorCode::kOffline, false, false, true},
      {SyncError::provider(PError::cursor_expired()), ErrorCode::kProviderUnavailable, false, false,
       false},
      {SyncError::provider(PError::transient("x")), ErrorCode::kProviderUnavailable, false, false,
       false},
      {SyncError::provider(PError::permanent("x")), ErrorCode::kProviderUnavailable, false, false,
       false},
      {SyncError::api(ApiError(ErrorCode::kAuthReauthRequired, "m")),
       ErrorCode::kAuthReauthRequired, true, false, false},
      {SyncError::api(ApiError(ErrorCode::kOffline, "m")), ErrorCode::kOffline, false, false, true},
      {SyncError::api(ApiError(ErrorCode::kRateLimited, "m")), ErrorCode::kRateLimited, false, true,
       false},
      {SyncError::store(kStoreError), ErrorCode::kInternal, false, false, false},
      {SyncError::not_found(), ErrorCode::kNotFound, false, false, false},
      {SyncError::internal(kWriteNotRun), ErrorCode::kInternal, false, false, false},
      {SyncError::cancelled(), ErrorCode::kCancelled, false, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(engine::classify(c.error), (engine::FailureClass{c.code, c.auth, c.rate, c.offline}))
        << to_text(c.error);
  }
}

// Being offline says nothing about the account, so it is kept in memory only: no store write and
// no failure counted. The next success turns the flag on again.
TEST_F(FailureAccounting, OfflineOnlyClearsTheOnlineFlag) {
  EXPECT_THAT(failures_.record_failure(kAcct, provider(PError::offline())), IsOk());
  EXPECT_FALSE(failures_.book().online());
  EXPECT_EQ(store_->writes, 0);
  EXPECT_EQ(cursor().consecutive_failures, 0);
  EXPECT_THAT(failures_.record_success(kAcct, true), IsOk());
  EXPECT_TRUE(failures_.book().online());
}

// Two rate limits and one ordinary failure leave a count of 1, well below the streak that sets an
// error. The limits were noted 1,000 ms apart, the second at the present time. Looking 899,000 ms
// ahead, the first is exactly 900,000 ms old and gone; 1,000 ms later the second is too, so the
// window excludes its far end.
TEST_F(FailureAccounting, RateLimitsDoNotCountAndAreRememberedForAWindow) {
  ASSERT_THAT(failures_.record_failure(kAcct, provider(PError::rate_limited(1000))), IsOk());
  clock_->advance(1000);
  ASSERT_THAT(failures_.record_failure(kAcct, provider(PError::rate_limited(1000))), IsOk());
  ASSERT_THAT(failures_.record_failure(kAcct, provider(PError::transient("503"))), IsOk());
  EXPECT_EQ(cursor().consecutive_failures, 1);
  EXPECT_EQ(cursor().last_error_code, ErrorCode::kProviderUnavailable);
  EXPECT_EQ(account().status, AccountStatus::kOk);
  EXPECT_EQ(failures_.book().rate_limited_recent(kAcct, clock_->now()), 2u);
  EXPECT_EQ(failures_.book().rate_limited_recent(kAcct, clock_->now() + 899'000), 1u);
  EXPECT_EQ(failures_.book().rate_limited_recent(kAcct, clock_->now() + 900'000), 0u);
  EXPECT_THAT(notifier_->shown(), IsEmpty());
}

// Four failures in a row give one notice: the third raises it and the fourth stays quiet. The
// success in between ends the streak, so three more failures are enough for a second notice.
TEST_F(FailureAccounting, ThirdFailureSetsErrorAndNotifiesOncePerStreak) {
  const SyncError transient = provider(PError::transient("503"));
  for (int i = 0; i < 4; ++i) ASSERT_THAT(failures_.record_failure(kAcct, transient), IsOk());
  EXPECT_EQ(account().status, AccountStatus::kError);
  EXPECT_EQ(account().status_code, ErrorCode::kProviderUnavailable);
  ASSERT_EQ(notifier_->shown().size(), 1u);
  const Notification n = notifier_->shown()[0];
  EXPECT_EQ(n.kind, NotificationKind::kSyncError);
  EXPECT_EQ(n.title, "Sync is failing");
  EXPECT_EQ(n.body, "me@example.com");
  EXPECT_EQ(n.identifier, "sync_error:7");
  EXPECT_EQ(n.link, "orvel://settings/accounts/7");
  EXPECT_THAT(n.actions,
              ElementsAre(kernel::NotificationAction{"open", "notifications.action.open"}));

  // With false as the argument the account goes to syncing. A success also clears the status code,
  // the count and the last error, and stamps the time.
  ASSERT_THAT(failures_.record_success(kAcct, false), IsOk());
  EXPECT_EQ(account().status, AccountStatus::kSyncing);
  EXPECT_EQ(account().status_code, std::nullopt);
  EXPECT_EQ(cursor().consecutive_failures, 0);
  EXPECT_EQ(cursor().last_error_code, std::nullopt);
  EXPECT_EQ(cursor().last_success_at, clock_->now());
  for (int i = 0; i < 3; ++i) ASSERT_THAT(failures_.record_failure(kAcct, transient), IsOk());
  EXPECT_EQ(notifier_->shown().size(), 2u);
}

// An auth failure does not wait for a streak of three: the status is checked inside the loop and
// must already be set after the first. The notice is still raised once for all four failures.
TEST_F(FailureAccounting, AuthFailureAsksToReconnectOnce) {
  for (int i = 0; i < 4; ++i) {
    ASSERT_THAT(failures_.record_failure(kAcct, provider(PError::reauth_required())), IsOk());
    EXPECT_EQ(account().status, AccountStatus::kReauthRequired);
  }
  ASSERT_EQ(notifier_->shown().size(), 1u);
  EXPECT_EQ(notifier_->shown()[0].title, "Reconnect your account");
  EXPECT_EQ(notifier_->shown()[0].identifier, "reauth:7");
  // A later ordinary failure does not turn reauth_required into error.
  ASSERT_THAT(failures_.record_failure(kAcct, provider(PError::transient("x"))), IsOk());
  EXPECT_EQ(account().status, AccountStatus::kReauthRequired);
}

// A notice the shell refused was still decided: the streak is not told again. An account
// without a row is told with an empty body.
TEST_F(FailureAccounting, RefusedNoticeCountsAsToldAndNoAccountRowGivesAnEmptyBody) {
  notifier_->refuse(ApiError(ErrorCode::kInternal, "shell gone"));
  ASSERT_THAT(failures_.record_failure(kAcct, provider(PError::reauth_required())), IsOk());
  // The notifier accepts again before the second failure, so a repeated notice would get through
  // and raise the count to two.
  notifier_->accept();
  ASSERT_THAT(failures_.record_failure(kAcct, provider(PError::reauth_required())), IsOk());
  EXPECT_EQ(notifier_->shown().size(), 1u);
  // Account 8 has neither an account row nor a cursor. The auth notice goes out all the same, so
  // it does not depend on a stored count, and its identifier and link are built from the id alone.
  ASSERT_THAT(failures_.record_failure(AccountId(8), provider(PError::reauth_required())), IsOk());
  ASSERT_EQ(notifier_->shown().size(), 2u);
  EXPECT_EQ(notifier_->shown()[1].body, "");
  EXPECT_EQ(notifier_->shown()[1].identifier, "reauth:8");
  EXPECT_EQ(notifier_->shown()[1].link, "orvel://settings/accounts/8");
}

// Without a cursor three failures succeed as calls but count for nothing, so neither status nor
// notice follows. The second half checks that a success does not overwrite the states paused and
// removing with an ordinary one.
TEST_F(FailureAccounting, MissingRowsAndPausedAccounts) {
  exec("DELETE FROM sync_cursor");
  for (int i = 0; i < 3; ++i) {
    ASSERT_THAT(failures_.record_failure(kAcct, provider(PError::transient("x"))), IsOk());
  }
  EXPECT_EQ(account().status, AccountStatus::kOk);  // no cursor: no count
  EXPECT_THAT(notifier_->shown(), IsEmpty());

  exec("UPDATE account SET paused = 1, status = 'paused' WHERE id = 7");
  ASSERT_THAT(failures_.record_success(kAcct, true), IsOk());
  EXPECT_EQ(account().status, AccountStatus::kPaused);
  exec("UPDATE account SET paused = 0, status = 'removing', address = '' WHERE id = 7");
  ASSERT_THAT(failures_.record_success(kAcct, true), IsOk());
  EXPECT_EQ(account().status, AccountStatus::kRemoving);
}

TEST_F(FailureAccounting, StoreErrorStopsBeforeNoticeAndStamp) {
  // The trigger makes each update of a cursor row fail, which stands for a store that refuses the
  // write. It fires for a rate limit too, since that failure also updates the cursor even though
  // it is not counted.
  exec(
      "CREATE TRIGGER refuse_cursor BEFORE UPDATE ON sync_cursor "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_THAT(failures_.record_failure(kAcct, provider(PError::rate_limited(1))),
              ErrorIs(SyncError::store(kSqlite)));
  // The moment of the rate limit is remembered only after the write went through, so a refused
  // write leaves the memory as it was.
  EXPECT_EQ(failures_.book().rate_limited_recent(kAcct, clock_->now()), 0u);
}

TEST_F(FailureAccounting, RetryTimeSaturates) {
  failures_.book().note_retry(kAcct, std::chrono::seconds(5), clock_->now());
  EXPECT_EQ(failures_.book().retry_at(kAcct), clock_->now() + 5000);
  // The longest nanosecond duration is about 292 years, and the start lies only 10 ms before the
  // end of the time range. The sum cannot be represented, so the retry time stays at the last
  // moment.
  failures_.book().note_retry(kAcct, std::chrono::nanoseconds::max(),
                              std::numeric_limits<Ts>::max() - 10);
  EXPECT_EQ(failures_.book().retry_at(kAcct), std::numeric_limits<Ts>::max());
  // A success removes the pending retry time altogether, so the account is not held back by an old
  // delay.
  ASSERT_THAT(failures_.record_success(kAcct, true), IsOk());
  EXPECT_EQ(failures_.book().retry_at(kAcct), std::nullopt);
}

TEST_F(FailureAccounting, StrikesGiveUpOnRepeatedTransientFailures) {
  auto fail = [](std::string id, PError e) {
    return FetchedMessage(FetchFailure{std::move(id), std::move(e)});
  };
  auto ok = [](std::string id) { return FetchedMessage(RemoteMessage{.id = std::move(id)}); };
  const std::vector<std::string> none;
  // Ids listed here are given up at their first transient failure instead of their second.
  const std::vector<std::string> at_once = {"c"};
  auto& book = failures_.book();
  // After this round "a" and "b" have one strike each and "c" is returned at once. "d" was not
  // found, which is not a transient failure, so it collects no strikes.
  const std::vector<FetchedMessage> first = {
      fail("a", PError::transient("x")), fail("b", PError::transient("x")),
      fail("c", PError::transient("x")), fail("d", PError::not_found())};
  EXPECT_THAT(book.item_strikes(kAcct, first, at_once), ElementsAre("c"));
  // "a" was fetched, which wipes its strike, and "b" reaches its second and is returned. "d" fails
  // again and is still not reported.
  const std::vector<FetchedMessage> second = {ok("a"), fail("b", PError::transient("x")),
                                              fail("d", PError::not_found())};
  EXPECT_THAT(book.item_strikes(kAcct, second, none), ElementsAre("b"));
  const std::vector<FetchedMessage> third = {fail("a", PError::transient("x"))};
  EXPECT_THAT(book.item_strikes(kAcct, third, none), IsEmpty());  // the fetch cleared a's count
  EXPECT_THAT(book.item_strikes(AccountId(8), third, none), IsEmpty());  // counts are per account
}

// Only a message that is still a stub and not deleted becomes failed. "m" already has its metadata
// and keeps that state, "gone" is a stub but deleted, and "unknown" matches no row, which is not
// an error.
TEST_F(FailureAccounting, StruckStubsBecomeFailed) {
  add_message(kAcct.value(), "s");
  add_message(kAcct.value(), "m");
  add_message(kAcct.value(), "gone");
  exec("UPDATE message SET body_state = 'stub' WHERE remote_id IN ('s', 'gone')");
  exec("UPDATE message SET deleted_at = 5 WHERE remote_id = 'gone'");

  // Subscribed only after the rows are prepared, so the feed shows what the call under test
  // publishes and not the setup.
  auto feed = db().subscribe();
  const std::vector<std::string> ids = {"s", "m", "gone", "unknown"};
  ASSERT_THAT(failures_.fail_struck_stubs(kAcct, ids), IsOk());
  EXPECT_EQ(body_state("s"), "failed");
  EXPECT_EQ(body_state("m"), "metadata");
  EXPECT_EQ(body_state("gone"), "stub");
  for (auto published = feed.try_recv(); published.has_value(); published = feed.try_recv()) {
    EXPECT_THAT((*published)->topics, IsEmpty()) << "no changed topic is recorded";
  }
  // The counter is set back to zero to leave out the call above. An empty list has to return
  // before a write transaction is opened.
  store_->writes = 0;
  ASSERT_THAT(failures_.fail_struck_stubs(kAcct, {}), IsOk());
  EXPECT_EQ(store_->writes, 0);
}

// Times and counts at the ends of their range neither wrap nor overflow: a rate limit noted at
// the clock's first moment is long past at its last, and a failure count at its largest stays
// there and still counts as a streak.
TEST_F(FailureAccounting, RateLimitWindowAndFailureCountAtTheEndsOfTheirRange) {
  constexpr Ts kFirst = std::numeric_limits<Ts>::min();
  constexpr Ts kLast = std::numeric_limits<Ts>::max();
  auto& book = failures_.book();
  // The distance between the first and the last moment does not fit in a signed 64-bit value. A
  // wrapped difference would be negative and make the oldest entry look recent; the expected 0
  // rules that out.
  book.note_rate_limited(kAcct, kFirst);
  EXPECT_EQ(book.rate_limited_recent(kAcct, kFirst), 1u);
  EXPECT_EQ(book.rate_limited_recent(kAcct, kLast), 0u);
  book.note_rate_limited(kAcct, kLast);
  EXPECT_EQ(book.rate_limited_recent(kAcct, kLast), 1u);   // the first moment was dropped
  EXPECT_EQ(book.rate_limited_recent(kAcct, kFirst), 1u);  // a moment after now is not older

  // This is the largest signed 64-bit value, the same number as kLast. One more failure has to
  // leave it there: a wrapped count would be negative, fall below the streak limit, and give
  // neither the error status nor the notice.
  exec("UPDATE sync_cursor SET consecutive_failures = 9223372036854775807 WHERE account_id = 7");
  ASSERT_THAT(failures_.record_failure(kAcct, provider(PError::transient("503"))), IsOk());
  EXPECT_EQ(cursor().consecutive_failures, kLast);
  EXPECT_EQ(account().status, AccountStatus::kError);
  ASSERT_EQ(notifier_->shown().size(), 1u);
  EXPECT_EQ(notifier_->shown()[0].title, "Sync is failing");
}

}  // namespace
}  // namespace orvel::sync::testing
