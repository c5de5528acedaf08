// The label-intent flusher against the fake Gmail server: grouped writes, settling by
// provider answer, confirmation by synchronisation or by asking Gmail, one resend, and
// Gmail's state accepted after that.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <limits>
#include <thread>

#include "../writeback_fixture.h"
#include "orvel/testing/log_capture.h"

namespace orvel::actions::testing {
namespace {

using contract::ids::ActionId;

class FlusherTest : public WritebackTest {
 protected:
  FlusherTest() { client_->max_attempts = 1; }

  ActionId act(contract::actions::ActionKind k, std::vector<std::int64_t> messages) {
    auto r = apply(on_messages(std::move(k), std::move(messages)));
    EXPECT_THAT(r, IsOk());
    return r ? r->action_id : ActionId{};
  }
};

TEST_F(FlusherTest, ArchiveOfThreeMessagesIsOneCallThenConfirmedBySync) {
  std::vector<std::int64_t> ms;
  for (int i = 0; i < 3; ++i)
    ms.push_back(both({.thread = "t" + std::to_string(i), .at = i + 1}).first);
  for (auto m : ms) synced(m, {"INBOX"}, "100");
  act(kind::Archive{}, ms);
  auto r = tick();
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->requests, 1u);
  EXPECT_EQ(r->delivered, 3u);
  EXPECT_EQ(google_.count("POST /gmail/v1/users/me/messages/batchModify"), 1);
  for (auto m : ms) {
    EXPECT_FALSE(fake_has(m, "INBOX"));
    EXPECT_EQ(intent(m, "INBOX", "state"), "delivered");
    EXPECT_EQ(intent(m, "INBOX", "baseline_history_id"), "100");
  }
  // Synchronisation sees the messages after the write: the wishes are confirmed and gone.
  for (auto m : ms) synced(m, {}, "101");
  ::orvel::testing::LogCapture logs;
  r = tick();
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->confirmed, 3u);
  EXPECT_EQ(r->requests, 0u);
  for (auto m : ms) EXPECT_EQ(intent(m, "INBOX", "state"), "-");
  // Nothing was left to check or send, so the pass ended after the claim, saying nothing.
  EXPECT_EQ(logs.line("flusher tick"), "");
}

TEST_F(FlusherTest, TheTickLogCountsWhatTheClaimSettledToo) {
  auto [done, c1] = both({.thread = "l1", .at = 1});
  auto [next, c2] = both({.thread = "l2", .at = 2});
  synced(done, {"INBOX"}, "100");
  act(kind::Archive{}, {done});
  ASSERT_THAT(tick(), IsOk());
  synced(done, {}, "101");
  act(kind::Star{}, {next});
  ::orvel::testing::LogCapture logs;
  auto r = tick();
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->confirmed, 1u);
  EXPECT_EQ(r->delivered, 1u);
  EXPECT_EQ(logs.line("flusher tick"),
            "info orvel_actions::flusher flusher tick account=1 requests=1 delivered=1 "
            "confirmed=1");
}

TEST_F(FlusherTest, AnAccountWithNothingToDoMakesNoCall) {
  both({});
  auto r = tick();
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(*r, flusher::TickReport{});
  EXPECT_EQ(google_.requests().size(), 0u);
}

TEST_F(FlusherTest, AWishChangedInFlightIsNeverSettledByTheOldWrite) {
  auto [m, c] = both({});
  act(kind::Star{}, {m});
  google_.hold("POST /gmail/v1/users/me/messages/", [&] { act(kind::Unstar{}, {m}); });
  auto r = tick();
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->delivered, 0u);
  EXPECT_TRUE(fake_has(m, "STARRED"));
  EXPECT_EQ(intent(m, "STARRED", "state"), "pending");
  EXPECT_EQ(intent(m, "STARRED", "version"), "2");
  EXPECT_EQ(intent(m, "STARRED", "inflight_version"), "-");
  // The newer wish goes out in the next pass.
  r = tick();
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->delivered, 1u);
  EXPECT_FALSE(fake_has(m, "STARRED"));
}

TEST_F(FlusherTest, ANotFoundBatchIsSplitIntoSingleMessages) {
  std::vector<std::int64_t> ms;
  for (int i = 0; i < 3; ++i)
    ms.push_back(both({.thread = "t" + std::to_string(i), .at = i + 1}).first);
  const std::string gone = remote_of(ms[1]);
  google_.mailbox([&](::orvel::testing::FakeMailbox& box) { box.messages.erase(gone); });
  act(kind::Archive{}, ms);
  auto r = tick();
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->requests, 4u);  // the batch, then one call per message
  EXPECT_EQ(r->delivered, 2u);
  EXPECT_EQ(intent(ms[0], "INBOX", "state"), "delivered");
  EXPECT_EQ(intent(ms[1], "INBOX", "state"), "-");
  EXPECT_EQ(intent(ms[2], "INBOX", "state"), "delivered");
  EXPECT_FALSE(fake_has(ms[2], "INBOX"));
}

// Each single-message call of a split batch carries that message's own writes, all of them:
// the messages here hold two writes each (archive and star), and the one gone at Gmail takes
// only its own along.
TEST_F(FlusherTest, ASplitBatchKeepsEachMessagesOwnWrites) {
  for (int gone_at = 0; gone_at < 3; ++gone_at) {
    SCOPED_TRACE(gone_at);
    std::vector<std::int64_t> ms;
    for (int i = 0; i < 3; ++i) {
      ms.push_back(both({.thread = "s" + std::to_string(gone_at) + std::to_string(i),
                         .at = 10 * gone_at + i + 1})
                       .first);
    }
    const std::string gone = remote_of(ms[gone_at]);
    google_.mailbox([&](::orvel::testing::FakeMailbox& box) { box.messages.erase(gone); });
    act(kind::Archive{}, ms);
    act(kind::Star{}, ms);
    auto r = tick();
    ASSERT_THAT(r, IsOk());
    EXPECT_EQ(r->requests, 4u);  // the batch, then one call per message
    EXPECT_EQ(r->delivered, 4u);
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      const std::string want = i == gone_at ? "-" : "delivered";
      EXPECT_EQ(intent(ms[i], "INBOX", "state"), want);
      EXPECT_EQ(intent(ms[i], "STARRED", "state"), want);
      if (i != gone_at) {
        EXPECT_FALSE(fake_has(ms[i], "INBOX"));
        EXPECT_TRUE(fake_has(ms[i], "STARRED"));
      }
    }
    exec("DELETE FROM label_intent");
  }
}

TEST_F(FlusherTest, AnAccountThatMayNotWriteMakesNoCall) {
  auto [m, c] = both({});
  auto a = act(kind::Archive{}, {m});
  // Refused for another reason: held back as it was.
  hub_->set(ApiError(ErrorCode::kAuthReauthRequired, "sign in again"), false);
  auto r = tick();
  ASSERT_THAT(r, IsOk());
  EXPECT_TRUE(r->paused);
  EXPECT_EQ(intent(m, "INBOX", "state"), "pending");
  EXPECT_EQ(intent(m, "INBOX", "attempts"), "0");
  EXPECT_EQ(intent(m, "INBOX", "inflight_version"), "-");
  EXPECT_EQ(action_status(a), "applied/");
  // Read-only: the wish fails and the action is marked.
  hub_->set(std::nullopt, true);
  toasts();
  r = tick();
  ASSERT_THAT(r, IsOk());
  EXPECT_TRUE(r->paused);
  EXPECT_EQ(intent(m, "INBOX", "state"), "failed");
  EXPECT_EQ(intent(m, "INBOX", "last_error"), "readOnlyAccount");
  EXPECT_EQ(action_status(a), "partially_failed/READ_ONLY_ACCOUNT");
  EXPECT_THAT(toasts(), ::testing::ElementsAre("toast.actionFailed"));
  EXPECT_EQ(modify_calls(), 0);
}

// A delivered write due for its check at Gmail waits while the account may not write: Gmail
// is not asked and the write stays as it was, for a later pass.
TEST_F(FlusherTest, AnAccountThatMayNotWriteLeavesItsDeliveredWritesUnchecked) {
  auto [m, c] = both({});
  act(kind::Star{}, {m});
  ASSERT_THAT(tick(), IsOk());
  ASSERT_EQ(intent(m, "STARRED", "state"), "delivered");
  clock_->set(clock_->now() + batching::kConfirmWaitMs);
  for (const bool read_only : {true, false}) {
    SCOPED_TRACE(read_only ? "read-only" : "refused");
    hub_->set(read_only ? std::nullopt
                        : std::optional<ApiError>(
                              ApiError(ErrorCode::kAuthReauthRequired, "sign in again")),
              read_only);
    const auto asked = google_.requests().size();
    const std::string before = intent(m, "STARRED", "state") + "/" +
                               intent(m, "STARRED", "attempts") + "/" +
                               intent(m, "STARRED", "last_error");
    auto r = tick();
    ASSERT_THAT(r, IsOk());
    EXPECT_TRUE(r->paused);
    EXPECT_EQ(r->confirmed + r->conflicts + r->retried + r->requests, 0u);
    EXPECT_EQ(google_.requests().size(), asked);
    EXPECT_EQ(intent(m, "STARRED", "state") + "/" + intent(m, "STARRED", "attempts") + "/" +
                  intent(m, "STARRED", "last_error"),
              before);
  }
  // Writable again: the same write is checked at once.
  hub_->set(std::nullopt, false);
  auto r = tick();
  ASSERT_THAT(r, IsOk());
  EXPECT_FALSE(r->paused);
  EXPECT_EQ(r->confirmed, 1u);
}

TEST_F(FlusherTest, ProviderErrorsSettleByKind) {
  struct Case {
    int status;
    std::string reason;
    std::string state, last_error, attempts, unresolved, action;
    std::int64_t next_in;  // -1: unchanged
    std::uint64_t retried = 0, failed = 0;
    bool paused = false;
  };
  const Case cases[] = {
      {429, "rateLimitExceeded", "pending", "retry", "1", "0", "applied/", 30'000, 1, 0},
      {503, "backendError", "pending", "retry", "1", "1", "applied/", 30'000, 1, 0},
      {400, "invalidArgument", "failed", "actionFailed", "0", "0", "partially_failed/INTERNAL", -1,
       0, 1},
      {403, "insufficientPermissions", "failed", "insufficientScope", "0", "0",
       "partially_failed/INSUFFICIENT_SCOPE", -1, 0, 1},
      // The grant was withdrawn: writes wait, as they were, for the user to sign in again.
      {400, "invalid_grant", "pending", "-", "0", "0", "applied/", -1, 0, 0, true},
      // The one message of the call is gone at Gmail: its wish goes, counted nowhere.
      {404, "notFound", "-", "-", "-", "-", "applied/", -1},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    auto [m, conv] = both({.thread = "e" + std::to_string(n), .at = ++n});
    auto a = act(kind::Star{}, {m});
    const std::string body = c.reason == "invalid_grant"
                                 ? std::string(R"({"error":"invalid_grant"})")
                                 : R"({"error":{"code":)" + std::to_string(c.status) +
                                       R"(,"message":"x","errors":[{"reason":")" + c.reason +
                                       R"("}]}})";
    google_.fail("POST /gmail/v1/users/me/messages/", {.status = c.status, .body = body});
    toasts();
    auto r = tick();
    ASSERT_THAT(r, IsOk());
    EXPECT_EQ(intent(m, "STARRED", "state"), c.state);
    EXPECT_EQ(intent(m, "STARRED", "last_error"), c.last_error);
    EXPECT_EQ(intent(m, "STARRED", "attempts"), c.attempts);
    EXPECT_EQ(intent(m, "STARRED", "inflight_unresolved"), c.unresolved);
    EXPECT_EQ(intent(m, "STARRED", "inflight_version"), "-");
    EXPECT_EQ(action_status(a), c.action);
    EXPECT_EQ(r->requests, 1u);
    EXPECT_EQ(r->retried, c.retried);
    EXPECT_EQ(r->failed, c.failed);
    EXPECT_EQ(r->delivered, 0u);
    EXPECT_EQ(r->paused, c.paused);
    // The owner hears of an action only when one of its writes failed for good.
    const bool marked = c.action.starts_with("partially_failed");
    EXPECT_EQ(toasts(),
              marked ? std::vector<std::string>{"toast.actionFailed"} : std::vector<std::string>{});
    if (c.next_in >= 0) {
      EXPECT_EQ(intent(m, "STARRED", "next_at"), std::to_string(clock_->now() + c.next_in));
    }
    exec("DELETE FROM label_intent");
  }
}

// A failed write settles only the version it carried: a wish changed meanwhile stays pending
// (and its action unmarked), a resend's mark survives a retry, a pause changes nothing but
// the flight, and a message gone at the provider takes every wish of it along.
TEST_F(FlusherTest, FailedWritesSettleTheVersionTheyCarried) {
  struct Case {
    flusher::FailKind kind;
    bool moved;  // the owner changed the wish while the write was out
    std::string state, last_error, attempts;
    bool marked;
  };
  using FK = flusher::FailKind;
  const Case cases[] = {
      {FK::kRetry, false, "pending", "fallback_resent", "3", false},
      {FK::kRetryUncertain, true, "pending", "code", "1", false},
      {FK::kFailed, false, "failed", "code", "2", true},
      {FK::kFailed, true, "pending", "-", "0", false},
      {FK::kReadOnly, true, "pending", "-", "0", false},
      {FK::kPaused, false, "pending", "fallback_resent", "2", false},
      {FK::kGone, false, "-", "-", "-", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(n);
    auto [m, conv] = both({.thread = "s" + std::to_string(n), .at = ++n});
    const auto action = act(kind::Star{}, {m});
    act(kind::Archive{}, {m});
    auto due = write_job(db(), [&](store::WriteTx& tx) { return flusher::claim(tx, 1); });
    ASSERT_THAT(due, IsOk());
    exec("UPDATE label_intent SET attempts = 2, last_error = 'fallback_resent'");
    const std::string next_at = intent(m, "STARRED", "next_at");
    if (c.moved) act(kind::Unstar{}, {m});
    std::vector<batching::DueIntent> starred;
    for (const auto& d : *due) {
      if (d.label_remote_id == "STARRED") starred.push_back(d);
    }
    const auto batches = batching::group(starred);
    ASSERT_EQ(batches.size(), 1u);
    std::set<std::string> failed;
    ASSERT_THAT(write_job(db(),
                          [&](store::WriteTx& tx) {
                            return flusher::complete_err(tx, batches[0], c.kind, "code", failed,
                                                         std::nullopt);
                          }),
                IsOk());
    EXPECT_EQ(intent(m, "STARRED", "state"), c.state);
    EXPECT_EQ(intent(m, "STARRED", "last_error"), c.last_error);
    EXPECT_EQ(intent(m, "STARRED", "attempts"), c.attempts);
    EXPECT_EQ(intent(m, "STARRED", "inflight_version"), "-");
    EXPECT_EQ(failed.contains(action.to_string()), c.marked);
    EXPECT_EQ(failed.size(), c.marked ? 1u : 0u);
    if (c.kind == FK::kPaused) {
      EXPECT_EQ(intent(m, "STARRED", "next_at"), next_at);
    }
    // The other wish of the message is untouched unless the message is gone.
    EXPECT_EQ(intent(m, "INBOX", "state"), c.kind == FK::kGone ? "-" : "in_flight");
    exec("DELETE FROM label_intent");
  }
}

// A grant withdrawn on the first call of a pass holds back every later call of that pass
// without asking Gmail; the writes wait, as they were, and the next pass tries again.
TEST_F(FlusherTest, ReauthenticationOnTheFirstCallPausesTheRestOfThePass) {
  auto [starred, c1] = both({.thread = "p1", .at = 1});
  auto [archived, c2] = both({.thread = "p2", .at = 2});
  act(kind::Star{}, {starred});
  act(kind::Archive{}, {archived});
  google_.fail("POST /gmail/v1/users/me/messages/",
               {.status = 400, .body = R"({"error":"invalid_grant"})"});
  auto r = tick();
  ASSERT_THAT(r, IsOk());
  EXPECT_TRUE(r->paused);
  EXPECT_EQ(r->requests, 1u);
  EXPECT_EQ(modify_calls(), 1);
  EXPECT_EQ(r->retried + r->failed + r->delivered, 0u);
  for (const auto& [m, label] : {std::pair{starred, "STARRED"}, std::pair{archived, "INBOX"}}) {
    EXPECT_EQ(intent(m, label, "state"), "pending") << label;
    EXPECT_EQ(intent(m, label, "attempts"), "0") << label;
  }
  r = tick();
  ASSERT_THAT(r, IsOk());
  EXPECT_FALSE(r->paused);
  EXPECT_EQ(r->delivered, 2u);
}

TEST_F(FlusherTest, BackOffGrowsToFiveMinutesAndSuccessResetsAttempts) {
  auto [m, c] = both({});
  act(kind::Star{}, {m});
  const std::int64_t waits[] = {30'000, 60'000, 120'000, 240'000, 300'000, 300'000};
  for (auto wait : waits) {
    google_.fail("POST /gmail/v1/users/me/messages/", {.status = 429});
    ASSERT_THAT(tick(), IsOk());
    EXPECT_EQ(intent(m, "STARRED", "next_at"), std::to_string(clock_->now() + wait));
    clock_->set(clock_->now() + wait);
  }
  ASSERT_THAT(tick(), IsOk());
  EXPECT_EQ(intent(m, "STARRED", "state"), "delivered");
  EXPECT_EQ(intent(m, "STARRED", "attempts"), "0");
  // Near the end of time the retry waits until the last moment, not a moment long past.
  constexpr std::int64_t kLast = std::numeric_limits<std::int64_t>::max();
  clock_->set(kLast - 1000);
  act(kind::Unstar{}, {m});
  google_.fail("POST /gmail/v1/users/me/messages/", {.status = 429});
  ASSERT_THAT(tick(), IsOk());
  EXPECT_EQ(intent(m, "STARRED", "next_at"), std::to_string(kLast));
}

TEST_F(FlusherTest, ConfirmedByAskingGmailWhenSyncStaysSilent) {
  auto [m, c] = both({});
  act(kind::Star{}, {m});
  ASSERT_THAT(tick(), IsOk());
  // Two waiting passes, then the provider is asked.
  for (int i = 0; i < 2; ++i) {
    auto r = tick();
    ASSERT_THAT(r, IsOk());
    EXPECT_EQ(r->confirmed, 0u);
  }
  auto r = tick();
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->confirmed, 1u);
  // Gmail agrees but the local copy has not caught up: the wish stays, re-armed.
  EXPECT_EQ(intent(m, "STARRED", "state"), "delivered");
  EXPECT_EQ(intent(m, "STARRED", "attempts"), "0");
  synced(m, {"INBOX", "STARRED"}, "7");
  r = tick();
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->confirmed, 1u);
  EXPECT_EQ(intent(m, "STARRED", "state"), "-");
}

// A delivered write Gmail gives no answer for, because the message is gone there or the
// read failed, is neither confirmed, resent nor given up.
TEST_F(FlusherTest, DeliveredWritesGmailDoesNotAnswerForStayAsTheyWere) {
  for (const bool gone : {true, false}) {
    SCOPED_TRACE(gone ? "gone" : "read failed");
    auto [m, c] = both({.thread = gone ? "g" : "f", .at = gone ? 1 : 2});
    act(kind::Star{}, {m});
    ASSERT_THAT(tick(), IsOk());
    ASSERT_EQ(intent(m, "STARRED", "state"), "delivered");
    google_.mailbox([&, m = m](::orvel::testing::FakeMailbox& box) {
      if (gone) {
        box.messages.erase(remote_of(m));
      } else {
        box.change_labels(remote_of(m), {}, {"STARRED"});
      }
    });
    if (!gone) {
      google_.fail("GET /gmail/v1/users/me/messages/", {.status = 500}, 10);
      google_.fail("POST /batch/gmail/v1", {.status = 500}, 10);
    }
    clock_->set(clock_->now() + batching::kConfirmWaitMs);
    const std::string attempts = intent(m, "STARRED", "attempts");
    auto r = tick();
    ASSERT_THAT(r, IsOk());
    EXPECT_EQ(r->confirmed + r->conflicts + r->retried + r->requests, 0u);
    EXPECT_EQ(intent(m, "STARRED", "state"), "delivered");
    EXPECT_EQ(intent(m, "STARRED", "last_error"), "-");
    EXPECT_EQ(intent(m, "STARRED", "attempts"), attempts);
    google_.clear_faults("GET /gmail/v1/users/me/messages/");
    google_.clear_faults("POST /batch/gmail/v1");
    exec("DELETE FROM label_intent");
  }
}

TEST_F(FlusherTest, ResentOnceThenGmailsStateIsAccepted) {
  auto [m, c] = both({});
  auto a = act(kind::Star{}, {m});
  auto unstar_elsewhere = [&] {
    google_.mailbox([&](::orvel::testing::FakeMailbox& box) {
      box.change_labels(remote_of(m), {}, {"STARRED"});
    });
  };
  ASSERT_THAT(tick(), IsOk());
  unstar_elsewhere();
  clock_->set(clock_->now() + batching::kConfirmWaitMs);
  auto r = tick();
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->retried, 1u);
  EXPECT_EQ(intent(m, "STARRED", "state"), "pending");
  EXPECT_EQ(intent(m, "STARRED", "last_error"), "fallback_resent");
  // The resend goes out and keeps its mark.
  ASSERT_THAT(tick(), IsOk());
  EXPECT_TRUE(fake_has(m, "STARRED"));
  EXPECT_EQ(intent(m, "STARRED", "state"), "delivered");
  EXPECT_EQ(intent(m, "STARRED", "last_error"), "fallback_resent");
  unstar_elsewhere();
  clock_->set(clock_->now() + batching::kConfirmWaitMs);
  toasts();
  r = tick();
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->conflicts, 1u);
  EXPECT_EQ(intent(m, "STARRED", "state"), "-");
  EXPECT_EQ(action_status(a), "partially_failed/CONFLICT");
  EXPECT_THAT(toasts(), ::testing::ElementsAre("toast.actionPartlyFailed"));
  // The provider is now the field's last writer, so undo leaves it alone.
  EXPECT_EQ(count("SELECT count(*) FROM field_version WHERE entity = 'message_label' AND "
                  "last_action_id IS NULL"),
            1);
}

}  // namespace
}  // namespace orvel::actions::testing

namespace orvel::actions::testing {
namespace {

// Without the actions service the worker has nothing to run: it ends at once, silently.
TEST_F(FlusherTest, WithoutTheActionsServiceTheWorkerEndsAtOnceAndSaysNothing) {
  auto bare = kernel::Ctx::builder()
                  .clock(clock_)
                  .provide<store::Db>(std::make_shared<store::Db>(db()))
                  .provide<kernel::ProviderHub>(hub_)
                  .build();
  ::orvel::testing::LogCapture logs;
  kernel::CancelToken stop;
  run(worker::run(bare, stop));
  for (const auto& record : logs.records()) {
    EXPECT_FALSE(record.target.starts_with("orvel_actions")) << record.message;
  }
}

// A pass that fails at the remote-job claim stops there: the queued notes wait for the next
// pass, which delivers them.
TEST_F(FlusherTest, APassFailingAtTheClaimKeepsItsNotesForTheNext) {
  kernel::Notification note;
  note.title = "noted";
  note.identifier = "note-1";
  actions().notes().push(note);
  exec("ALTER TABLE remote_job RENAME TO remote_job_gone");
  const auto failed = pass();
  exec("ALTER TABLE remote_job_gone RENAME TO remote_job");
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(notifier_->shown().empty());
  ASSERT_TRUE(pass().has_value());
  const auto shown = notifier_->shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].title, "noted");
}

// Through the loop: the failed pass is logged once with its code and waits; a wake runs the
// next pass, which delivers the notes the failed one left.
TEST_F(FlusherTest, TheLoopLogsAFailedPassOnceAndAWakeRunsTheNext) {
  kernel::Notification note;
  note.title = "noted";
  note.identifier = "note-2";
  actions().notes().push(note);
  exec("ALTER TABLE remote_job RENAME TO remote_job_gone");
  ::orvel::testing::LogCapture logs;
  const auto failures = [&] {
    const auto records = logs.records();
    return std::count_if(records.begin(), records.end(), [](const auto& r) {
      return r.target == "orvel_actions::worker" && r.message == "actions worker tick failed";
    });
  };
  asio::io_context loop;
  kernel::CancelToken stop;
  bool ended = false;
  asio::co_spawn(loop, worker::run(ctx(), stop), [&](std::exception_ptr) { ended = true; });
  ASSERT_TRUE(::orvel::testing::run_until(loop, [&] { return failures() > 0; }));
  EXPECT_EQ(logs.line("actions worker tick failed"),
            "warning orvel_actions::worker actions worker tick failed code=INTERNAL");
  EXPECT_TRUE(notifier_->shown().empty());
  exec("ALTER TABLE remote_job_gone RENAME TO remote_job");
  actions().wake().notify_all();
  ASSERT_TRUE(::orvel::testing::run_until(loop, [&] { return !notifier_->shown().empty(); }));
  EXPECT_EQ(notifier_->shown().front().title, "noted");
  EXPECT_EQ(failures(), 1);
  stop.cancel();
  EXPECT_TRUE(::orvel::testing::run_until(loop, [&] { return ended; }));
}

// An account whose write-back cannot run is logged with its key and code and the next
// account is still tried; the pass itself goes on to deliver the queued notes.
TEST_F(FlusherTest, AFailingAccountIsLoggedAndThePassGoesOn) {
  add_account(2);
  const auto [first, c1] = both({.thread = "a"});
  const auto [second, c2] = both({.account = 2, .thread = "b"});
  act(kind::Star{}, {first});
  act(kind::Star{}, {second});
  kernel::Notification note;
  note.title = "noted";
  note.identifier = "note-3";
  actions().notes().push(note);
  // Without the provider hub every account's write-back fails before any call.
  auto hubless = kernel::Ctx::builder()
                     .clock(clock_)
                     .bus(bus_)
                     .provide<store::Db>(std::make_shared<store::Db>(db()))
                     .provide<Actions>(actions_)
                     .provide<kernel::Notifier>(notifier_)
                     .build();
  ::orvel::testing::LogCapture logs;
  ASSERT_THAT(run(worker::pass(hubless)), IsOk());
  std::vector<std::string> lines;
  for (const auto& r : logs.records()) {
    if (r.message == "flusher tick failed") {
      lines.push_back(std::string(r.level == log::Level::kWarn ? "warning " : "other ") + r.target +
                      " account=" + r.field("account").value_or("-") +
                      " code=" + r.field("code").value_or("-"));
    }
  }
  EXPECT_THAT(lines,
              ::testing::ElementsAre("warning orvel_actions::flusher account=1 code=INTERNAL",
                                     "warning orvel_actions::flusher account=2 code=INTERNAL"));
  EXPECT_FALSE(logs.find("actions worker tick failed"));
  const auto shown = notifier_->shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].title, "noted");
  EXPECT_EQ(intent(first, "STARRED", "state"), "pending");
}

TEST_F(FlusherTest, TheWorkerWritesBackSoonAfterAnActionCommits) {
  auto [m, c] = both({});
  asio::io_context loop;
  kernel::CancelToken stop;
  asio::co_spawn(loop, worker::run(ctx(), stop), asio::detached);
  std::thread runner([&] { loop.run(); });
  // The worker's first pass finds nothing; the committed archive wakes it long before its
  // 30-second sleep ends.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  act(kind::Archive{}, {m});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (fake_has(m, "INBOX") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(fake_has(m, "INBOX"));
  stop.cancel();
  runner.join();
}

}  // namespace
}  // namespace orvel::actions::testing

namespace orvel::actions::testing {
namespace {

// The claim takes due wishes oldest first; one not yet due, one whose older write is still
// out, and those of a message deleted meanwhile are not sent (the last are dropped).
TEST_F(FlusherTest, TheClaimTakesDueWishesOldestFirst) {
  std::vector<std::int64_t> ms;
  for (int i = 0; i < 5; ++i) {
    ms.push_back(both({.thread = "c" + std::to_string(i), .at = i + 1}).first);
    act(kind::Star{}, {ms.back()});
  }
  const std::int64_t now = clock_->now();
  const auto at = [&](std::int64_t m, std::int64_t next, const std::string& more = "") {
    exec("UPDATE label_intent SET next_at = " + std::to_string(next) + more +
         " WHERE message_id = " + std::to_string(m));
  };
  at(ms[0], now - 10);
  at(ms[1], now - 30);
  at(ms[2], now + 1);
  at(ms[3], now - 50, ", inflight_version = 1, version = 2");
  at(ms[4], now - 40);
  exec("UPDATE message SET deleted_at = 1 WHERE id = " + std::to_string(ms[4]));
  auto claimed = write_job(db(), [](store::WriteTx& tx) { return flusher::claim(tx, 1); });
  ASSERT_THAT(claimed, IsOk());
  std::vector<std::int64_t> got;
  for (const auto& d : *claimed) got.push_back(d.message_id);
  EXPECT_THAT(got, ::testing::ElementsAre(ms[1], ms[0]));
  EXPECT_EQ(intent(ms[0], "STARRED", "inflight_version"), "1");
  EXPECT_EQ(intent(ms[2], "STARRED", "state"), "pending");
  EXPECT_EQ(intent(ms[3], "STARRED", "state"), "pending");
  EXPECT_EQ(intent(ms[3], "STARRED", "inflight_version"), "1");
  EXPECT_EQ(intent(ms[4], "STARRED", "state"), "-");
}

TEST_F(FlusherTest, WritesAPassCouldNotSettleGoBackAsPossiblySent) {
  auto [m, c] = both({});
  act(kind::Star{}, {m});
  auto claimed = write_job(db(), [](store::WriteTx& tx) { return flusher::claim(tx, 1); });
  ASSERT_THAT(claimed, IsOk());
  ASSERT_EQ(claimed->size(), 1u);
  EXPECT_EQ(intent(m, "STARRED", "state"), "in_flight");
  // The pass ends here (its settling write failed, or it was stopped).
  auto batches = batching::group(*claimed);
  ASSERT_THAT(write_job(db(), [&](store::WriteTx& tx) { return flusher::release(tx, batches); }),
              IsOk());
  EXPECT_EQ(intent(m, "STARRED", "state"), "pending");
  EXPECT_EQ(intent(m, "STARRED", "inflight_unresolved"), "1");
  EXPECT_EQ(intent(m, "STARRED", "inflight_version"), "-");
  // Claimed again at once, not at the next start.
  auto r = tick();
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->delivered, 1u);
  EXPECT_EQ(intent(m, "STARRED", "inflight_unresolved"), "0");
}

}  // namespace
}  // namespace orvel::actions::testing

namespace orvel::actions::testing {
namespace {

// A check meets a delivered write Gmail shows otherwise, but the write no longer is what was
// delivered, or its label is gone, or Gmail was not asked about it: it is neither resent nor
// given up.
TEST_F(FlusherTest, TheCheckSkipsWritesThatNoLongerMatch) {
  struct Case {
    std::string name;
    std::function<void(flusher::Delivered&)> change;
  };
  const Case cases[] = {
      {"newer version", [&](flusher::Delivered& d) { d.version += 1; }},
      {"no label row", [&](flusher::Delivered& d) { d.label_id = 999'999; }},
      {"settled meanwhile",
       [&](flusher::Delivered& d) {
         exec("UPDATE label_intent SET state = 'failed' WHERE message_id = " +
              std::to_string(d.message_id));
       }},
      {"not asked", [&](flusher::Delivered& d) { d.message_remote_id = "gone"; }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [m, conv] = both({.thread = "k" + std::to_string(n), .at = ++n});
    act(kind::Star{}, {m});
    ASSERT_THAT(tick(), IsOk());
    ASSERT_EQ(intent(m, "STARRED", "state"), "delivered");
    const std::int64_t label =
        count("SELECT id FROM label WHERE account_id = 1 AND remote_id = 'STARRED'");
    flusher::Delivered d{
        remote_of(m),
        std::nullopt,
        m,
        label,
        count("SELECT version FROM label_intent WHERE message_id = " + std::to_string(m)),
        true};
    c.change(d);
    const std::string before = text(
        "SELECT state || '/' || attempts || '/' || next_at || '/' || ifnull(last_error, '-') "
        "FROM label_intent WHERE message_id = " +
        std::to_string(m));
    // Gmail shows the message without the star.
    auto checked = write_job(db(), [&](store::WriteTx& tx) {
      return flusher::check_delivered(tx, {d}, {{remote_of(m), {"INBOX"}}});
    });
    ASSERT_THAT(checked, IsOk());
    EXPECT_EQ(checked->confirmed + checked->conflicts + checked->resent, 0u);
    EXPECT_EQ(text("SELECT state || '/' || attempts || '/' || next_at || '/' || "
                   "ifnull(last_error, '-') FROM label_intent WHERE message_id = " +
                   std::to_string(m)),
              before);
    exec("DELETE FROM label_intent");
  }
}

}  // namespace
}  // namespace orvel::actions::testing

namespace orvel::actions::testing {
namespace {

// The confirmation step as it reads the stored row: history ids compared as decimal numbers,
// the ten-minute wait from the delivery (none recorded counts as long ago), and the waiting
// passes clamped to 32 bits.
TEST_F(FlusherTest, TheConfirmationReadsTheStoredDelivery) {
  struct Case {
    std::string name;
    std::string baseline, observed;  // SQL values
    std::string delivered_ago;       // ms before now, or NULL
    std::string attempts;
    bool present;
    std::string want;  // confirmed, accepted, waited or handed
  };
  const Case cases[] = {
      {"newer past leading zeros", "'0099'", "'100'", "0", "0", true, "confirmed"},
      {"newer, Gmail shows otherwise", "'7'", "'8'", "0", "0", false, "accepted"},
      {"no baseline", "NULL", "'5'", "0", "0", true, "confirmed"},
      {"the same number with zeros", "'100'", "'00100'", "0", "0", true, "waited"},
      {"shorter is older", "'100'", "'99'", "0", "1", true, "waited"},
      {"no history, ten minutes on", "NULL", "NULL", "600000", "0", true, "handed"},
      {"no history, just under", "NULL", "NULL", "599999", "1", true, "waited"},
      {"no delivery time", "'1'", "'1'", "NULL", "0", true, "handed"},
      {"waits past 32 bits", "'1'", "'1'", "0", "4294967297", true, "handed"},
      {"negative waits", "'1'", "'1'", "0", "-1", true, "waited"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [m, conv] = both({.thread = "h" + std::to_string(n), .at = ++n});
    act(kind::Star{}, {m});
    ASSERT_THAT(tick(), IsOk());
    ASSERT_EQ(intent(m, "STARRED", "state"), "delivered");
    synced(m,
           c.present ? std::vector<std::string>{"INBOX", "STARRED"}
                     : std::vector<std::string>{"INBOX"},
           "0");
    const std::string at = c.delivered_ago == "NULL"
                               ? "NULL"
                               : std::to_string(clock_->now() - std::stoll(c.delivered_ago));
    exec("UPDATE message SET labels_history_id = " + c.observed +
         " WHERE id = " + std::to_string(m));
    exec("UPDATE label_intent SET baseline_history_id = " + c.baseline + ", delivered_at = " + at +
         ", attempts = " + c.attempts + " WHERE message_id = " + std::to_string(m));
    flusher::TickReport report;
    auto handed =
        write_job(db(), [&](store::WriteTx& tx) { return flusher::confirm_pass(tx, 1, report); });
    ASSERT_THAT(handed, IsOk());
    std::string got;
    if (report.confirmed == 1 && intent(m, "STARRED", "state") == "-") {
      got = "confirmed";
    } else if (report.conflicts == 1 && intent(m, "STARRED", "state") == "-") {
      got = "accepted";
    } else if (handed->size() == 1 && (*handed)[0].message_id == m) {
      got = "handed";
    } else if (intent(m, "STARRED", "attempts") == std::to_string(std::stoll(c.attempts) + 1)) {
      got = "waited";
    }
    EXPECT_EQ(got, c.want);
    exec("DELETE FROM label_intent");
  }
}

}  // namespace
}  // namespace orvel::actions::testing
