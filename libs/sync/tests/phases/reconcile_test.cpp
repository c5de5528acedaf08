// Reconciliation through the phase machine against the fake Google server: the local copy
// ends as the server's mailbox, a "not found" is asked twice before it deletes, and the
// listings stop on a page token that does not move.
#include "orvel/sync/reconcile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../fixture.h"
#include "loops/sync_status.h"
#include "orvel/testing/log_capture.h"

namespace orvel::sync::testing {
namespace {

using ::orvel::testing::FakeMailbox;
using ::orvel::testing::LogCapture;
using reconcile::MessageRef;
using reconcile::ReconcileSummary;
using ::testing::ElementsAre;

// Two ways of running are used on this fixture. until_caught_up() carries the account through
// later work as well, so rows end fetched or deleted; reconcile() runs the one step, so a test
// sees the marks and counts it leaves before a re-read settles them.
class ReconcileTest : public MailboxEngineTest {
 protected:
  // The ages matter to the tests that set a depth of six months, which is 180 days here: i3 at 90
  // days lies inside that window and a1 at 400 days outside it. i1, i2 and s1 share conversation
  // t1, so a star on one of them bears on stubs stored in t1.
  ReconcileTest() {
    google_.mailbox([](FakeMailbox& box) { box.add_label({.id = "Label_1", .name = "Work"}); });
    remote("i1", "t1", {"INBOX", "UNREAD"}, kNow - kDayMs);
    remote("i2", "t1", {"INBOX", "Label_1"}, kNow - 2 * kDayMs);
    remote("i3", "t3", {"INBOX"}, kNow - 90 * kDayMs);
    remote("s1", "t1", {"SENT"}, kNow - kDayMs);
    remote("a1", "t5", {"Label_1"}, kNow - 400 * kDayMs);
  }

  // Read at the moment of the call, so it has to be called after the run whose adopted position it
  // is compared with. The number becomes a string because the cursor holds its position as text.
  std::string server_history() {
    return std::to_string(google_.read_mailbox<std::uint64_t>(
        [](const FakeMailbox& box) { return box.current_history_id(); }));
  }
  // The name before :: is looked up among namespaces and types only, so this member function does
  // not hide the namespace reconcile inside its own body.
  Result<ReconcileSummary> reconcile() {
    return run_step(reconcile::reconcile_report(*engine_, kAccount));
  }
  // A stub that was never fetched, in the conversation of `thread`.
  void local_stub(const std::string& remote_id, const std::string& thread,
                  BodyState state = BodyState::kStub) {
    ASSERT_THAT(access().write([&](SyncTx& tx) -> Result<MessageId> {
      ORVEL_TRY(auto conversation, tx.conversation(kAccount, thread));
      MessageRow row = stub_row(conversation, remote_id);
      row.body_state = state;
      return tx.insert_message(row);
    }),
                IsOk());
  }
};

TEST_F(ReconcileTest, ExpiredHistoryEndsIdenticalToTheServersMailbox) {
  until_caught_up();
  // Taken before the expiry, so that the check below can show the whole recovery raised the
  // generation by exactly one.
  const std::int64_t generation = cursor()->reconcile_generation;
  google_.mailbox([](FakeMailbox& box) { box.expire_history(); });
  remote("n1", "t9", {"INBOX", "UNREAD"}, kNow);
  remote("n2", "t1", {"INBOX", "Label_1"}, kNow);
  google_.mailbox([](FakeMailbox& box) {
    box.delete_message("a1");
    box.delete_message("i3");
    // The second argument adds labels and the third removes them. A lost label, as on i1 and i2,
    // can only be confirmed by reading the message again, while the label s1 gains shows up in a
    // listing and needs no re-read.
    box.change_labels("i2", {"STARRED"}, {"Label_1"});
    box.change_labels("i1", {}, {"UNREAD"});
    box.change_labels("s1", {"Label_1"}, {});
  });
  LogCapture logs;

  until_caught_up();

  EXPECT_EQ(local_mailbox(), server_mailbox());
  const auto row = *cursor();
  EXPECT_EQ(row.phase, SyncPhase::kSteady);
  EXPECT_EQ(row.history_id, server_history());
  EXPECT_EQ(row.reconcile_generation, generation + 1);
  EXPECT_EQ(row.reconcile, ReconcileState{});
  EXPECT_EQ(row.last_reconcile_at, std::optional(kNow));
  EXPECT_EQ(message("n1")->subject, "About n1");
  EXPECT_TRUE(message("a1")->deleted_at.has_value());
  // listed=5 is i1, i2, s1, n1 and n2; unknown=2 is n1 and n2, which had no local row. verify=4 is
  // a1 and i3, which no listing shows, plus i1 and i2, which still carry a label locally that the
  // server took away.
  EXPECT_EQ(logs.line("reconcile done"),
            "info orvel_diag::sync reconcile done account=1 expired=true listed=5 unknown=2 "
            "verify=4 dropped=0 outside=0 trash=0");
}

// The account loop over the real phase machine on virtual time.
class ReconcileLoop : public ReconcileTest, protected VirtualTime {
 protected:
  // ReconcileTest is the first base, so clock_ is already built when it is handed to VirtualTime.
  // Swapping the bases would pass on a member that does not exist yet.
  ReconcileLoop() : VirtualTime(clock_) {}
  // The loop is stopped in the destructor body, while the members and bases it works with are
  // still alive. The stop is asynchronous, so it is spawned and then driven until it reports done.
  // A test that never called start_loop() has nothing to stop.
  ~ReconcileLoop() override {
    if (!loop_) return;
    auto stopped = orvel::testing::spawn_on(io_, loop_->supervisor().stop(kAccount));
    EXPECT_TRUE(until([&] { return stopped->done; }));
  }

  void start_loop() {
    // The fixture owns the store, so the shared pointer gets a deleter that does nothing; an
    // ordinary one would delete the store a second time.
    loop_ = engine::SyncEngine::builder(std::shared_ptr<SyncStore>(&store(), [](SyncStore*) {}),
                                        std::make_shared<LoopbackGmailHub>(gmail_), clock_)
                .settings(settings_)
                .loop_host(virtual_host())
                .pass([passes = passes_, clock = clock_, inner = phases::pass()](
                          engine::SyncEngine& engine, AccountId account,
                          const kernel::CancelToken& stop) {
                  {
                    // Only the time is recorded under the lock, which is released before the real
                    // pass is called. An entry therefore means that a pass began, not that it
                    // ended.
                    std::lock_guard lock(passes->mu);
                    passes->at.push_back(clock->now());
                  }
                  return inner(engine, account, stop);
                })
                .build();
    loop_->start_account(kAccount);
  }
  std::size_t pass_count() {
    std::lock_guard lock(passes_->mu);
    return passes_->at.size();
  }
  // Differences between the starts of neighbouring passes: six passes give five gaps, and fewer
  // than two give none. Time is virtual, so the tests can compare these with the backoff delays
  // exactly.
  std::vector<Ts> gaps() {
    std::lock_guard lock(passes_->mu);
    std::vector<Ts> out;
    for (std::size_t i = 1; i < passes_->at.size(); ++i) {
      out.push_back(passes_->at[i] - passes_->at[i - 1]);
    }
    return out;
  }
  ops::AccountSyncStatus status() {
    auto row = access().read([&](SyncTx& tx) { return tx.account(kAccount); });
    EXPECT_TRUE(row.has_value() && row->has_value());
    return ops::account_status(*loop_, **row, cursor(), 0, 0);
  }
  // Profile requests stand in for reconciles here, since a reconcile takes its new history
  // position from the profile. The count runs from the start of the test, so callers compare it
  // with an earlier value.
  int reconciles() { return google_.count("GET /gmail/v1/users/me/profile"); }

  struct Passes {
    std::mutex mu;
    std::vector<Ts> at;
  };
  // Shared with the pass callback, which holds its own copy of the pointer; the record lives as
  // long as either of them does.
  std::shared_ptr<Passes> passes_ = std::make_shared<Passes>();
  std::shared_ptr<engine::SyncEngine> loop_;
};

// The first expiry is reconciled at once; meeting it again before any history read from the
// position that reconcile adopted fails the pass, so the loop backs off (5, 10, 20 s, each
// retry a reconcile with its history read) instead of reconciling again at once, and the
// status shows the failures, the code and the retry time until a read succeeds.
TEST_F(ReconcileLoop, HistoryThatKeepsExpiringBacksOffUntilAReadSucceeds) {
  until_caught_up();
  // With the floor at the largest 64-bit value, even a position that a reconcile has just adopted
  // counts as expired, so the failure repeats until the floor is lowered.
  google_.mailbox(
      [](FakeMailbox& box) { box.history_floor = std::numeric_limits<std::uint64_t>::max(); });
  const int reconciled_before = reconciles();
  const Ts start = clock_->now();
  // The sixth pass is due 35 s after the start and the seventh at 75 s. A horizon of 36 s lets the
  // sixth happen and leaves the seventh pending, so the status can be read between them.
  horizon_ = start + 36'000;
  start_loop();
  ASSERT_TRUE(until([&] { return pass_count() >= 6; }));
  settle();
  // The passes start at 0, 0, 0, 5, 15 and 35 s. The first two do not fail; the other four do,
  // which gives the failure count of 4 below and a next delay of 40 s after the sixth pass.
  EXPECT_THAT(gaps(), ElementsAre(0, 0, 5'000, 10'000, 20'000));
  EXPECT_EQ(reconciles() - reconciled_before, 4) << "one at once, then one per retry";
  auto failing = status();
  EXPECT_EQ(failing.phase, "error") << "the third failure in a row";
  EXPECT_EQ(failing.error, ErrorCode::kProviderUnavailable);
  EXPECT_EQ(failing.failures, std::optional<std::uint32_t>(4));
  EXPECT_EQ(failing.retry_at, std::optional<Ts>(start + 35'000 + 40'000));

  google_.mailbox([](FakeMailbox& box) { box.history_floor = 0; });
  loop_->supervisor().nudge(kAccount);  // the retry is an hour of virtual time away
  ASSERT_TRUE(until([&] { return pass_count() >= 7; }));
  // A pass is counted when it starts, so seeing the seventh is not enough: its outcome reaches the
  // status later, and the checks below need that outcome.
  ASSERT_TRUE(until([&] { return !status().failures.has_value(); }));
  auto recovered = status();
  EXPECT_EQ(recovered.error, std::nullopt);
  EXPECT_EQ(recovered.retry_at, std::nullopt);
  // The seventh pass is still a retry, so it brings one more reconcile, and this time the history
  // read after it succeeds and clears the failures.
  EXPECT_EQ(reconciles() - reconciled_before, 5);
}

// A message the listing no longer shows is read again; the first "not found" is asked once
// more before it may delete anything.
TEST_F(ReconcileTest, NotFoundDeletesOnlyWhenTheSecondLookAgrees) {
  struct Case {
    const char* name;
    int not_found_answers;
    bool deleted;
  };
  // The order matters: the second case leaves i2 deleted locally, so the case that expects it to
  // survive has to come first.
  const Case cases[] = {{"one transient answer", 1, false}, {"gone on both looks", 2, true}};
  until_caught_up();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto row = *message("i2");
    // The stale mark is what makes the next catch-up read i2 again; nothing has changed on the
    // server, so without it there would be no request to answer with "not found".
    row.labels_stale = true;
    ASSERT_THAT(access().write([&](SyncTx& tx) { return tx.update_message(row); }), IsOk());
    const int asked = google_.count("GET /gmail/v1/users/me/messages/i2");
    google_.fail("GET /gmail/v1/users/me/messages/i2", {.status = 404}, c.not_found_answers);

    until_caught_up();

    // Both cases take two requests. In the first the 404 is followed by the real message, in the
    // second by another 404. A deleted message keeps its row with deleted_at set, which is why it
    // can still be looked up here.
    EXPECT_EQ(google_.count("GET /gmail/v1/users/me/messages/i2"), asked + 2);
    EXPECT_EQ(message("i2")->deleted_at.has_value(), c.deleted);
    EXPECT_FALSE(message("i2")->labels_stale);
    // In the deleting case the fake server still holds i2 and only its answers said otherwise, so
    // the two mailboxes differ by design.
    if (!c.deleted) {
      EXPECT_EQ(local_mailbox(), server_mailbox());
    }
  }
}

TEST_F(ReconcileTest, ExpiredHistoryWithATransientNotFoundKeepsTheMessage) {
  until_caught_up();
  google_.mailbox([](FakeMailbox& box) {
    box.expire_history();
    box.change_labels("i2", {}, {"Label_1"});
  });
  // The label re-read of i2 that the drift asks for meets one stray "not found".
  google_.fail("GET /gmail/v1/users/me/messages/i2", {.status = 404});

  until_caught_up();

  // Only one 404 is queued, so the second look finds the message: it stays, and the same read
  // brings its labels in line with the server, without Label_1.
  EXPECT_FALSE(message("i2")->deleted_at.has_value());
  EXPECT_EQ(local_mailbox(), server_mailbox());
}

// An empty depth_months leaves the account without a depth, so no stored message is too old to be
// verified. The want field is compared whole, counts left at zero included.
struct ReconcileWindowCase {
  const char* name;
  std::optional<int> depth_months;
  ReconcileSummary want;
};

class ReconcileWindowTest : public ReconcileTest,
                            public ::testing::WithParamInterface<ReconcileWindowCase> {};

TEST_P(ReconcileWindowTest, UnkeptStubsAreDroppedAndOlderMailCounted) {
  const ReconcileWindowCase& c = GetParam();
  if (c.depth_months) set_depth_months(*c.depth_months);
  until_caught_up();
  // o1 arrives after the first catch-up and is stored through the second, although at 300 days it
  // is older than a window of six months. That gives the test a stored row outside the window.
  remote("o1", "t6", {"Label_1"}, kNow - 300 * kDayMs);
  until_caught_up();
  // Changes the history does not tell: what the verifying listing alone makes of them.
  remote("n1", "t9", {"INBOX"}, kNow);
  remote("tr1", "t8", {"TRASH"}, kNow);
  google_.mailbox([](FakeMailbox& box) {
    box.messages.erase("i2");
    box.messages.erase("o1");
    box.messages["i3"].label_ids.emplace_back("STARRED");
  });
  local_stub("ghost", "t-ghost");
  local_stub("kept", "t3");  // shares its conversation with starred i3

  auto summary = reconcile();
  ASSERT_THAT(summary, IsOk());
  // With six months, i1, i3, s1, n1 and tr1 are listed; i2 is verified, ghost dropped and o1
  // outside. Without a depth a1 is listed too, and all four unlisted rows, i2, o1, ghost and kept,
  // are verified. In both, n1 is the unknown message and tr1 the one in the trash, counted but not
  // stored.
  EXPECT_EQ(*summary, c.want);
  EXPECT_EQ(message("ghost").has_value(), !c.depth_months);
  // With a depth, a never fetched stub is spared when its conversation holds starred mail, and it
  // appears in none of the counts.
  EXPECT_TRUE(message("kept").has_value());
  EXPECT_FALSE(message("tr1").has_value());
  EXPECT_EQ(message("n1")->body_state, BodyState::kStub);
  // The step only marks i2 for another read. Deleting is left to that read, so deleted_at is still
  // empty although the server no longer has the message.
  EXPECT_TRUE(message("i2")->labels_stale);
  EXPECT_FALSE(message("i2")->deleted_at.has_value());
  EXPECT_FALSE(message("o1")->deleted_at.has_value());
  EXPECT_EQ(message("o1")->labels_stale, !c.depth_months);
  EXPECT_EQ(cursor()->phase, SyncPhase::kMetadata);
}

// The last argument turns the case name into the test name suffix, so each name has to be unique
// and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Depths, ReconcileWindowTest,
    ::testing::Values(
        ReconcileWindowCase{
            "six_months",
            6,
            {.listed = 5, .unknown = 1, .verify = 1, .trash = 1, .dropped = 1, .outside = 1}},
        ReconcileWindowCase{
            "no_depth",
            std::nullopt,
            {.listed = 6, .unknown = 1, .verify = 4, .trash = 1, .dropped = 0, .outside = 0}}),
    [](const auto& info) { return std::string(info.param.name); });

// The window start is a bound in milliseconds: a message at it is inside (verified), one a
// millisecond earlier is outside (counted and left).
TEST_F(ReconcileTest, UnlistedMailAtTheWindowStartIsVerifiedAndOneMillisecondEarlierIsLeft) {
  set_depth_months(6);
  until_caught_up();
  // A month counts as 30 days, 2,592,000,000 ms, so the window reaches back 180 days. The LL
  // suffix keeps the product in 64 bits, as it does not fit in 32.
  const Ts start = kNow - 6 * 2'592'000'000LL;
  const auto put = [&](const std::string& remote_id, Ts at) {
    ASSERT_THAT(access().write([&](SyncTx& tx) -> Result<MessageId> {
      ORVEL_TRY(auto conversation, tx.conversation(kAccount, "t-" + remote_id));
      MessageRow row = stub_row(conversation, remote_id);
      // A row with a body cannot be dropped as a never fetched stub, so its time alone decides
      // between verified and outside.
      row.body_state = BodyState::kRaw;
      row.internal_at = at;
      return tx.insert_message(row);
    }),
                IsOk());
  };
  // A first run gives the baseline, so that the second one can be checked for what the two added
  // rows change.
  auto before = reconcile();
  ASSERT_THAT(before, IsOk());
  put("at-start", start);
  put("just-before", start - 1);

  auto summary = reconcile();
  ASSERT_THAT(summary, IsOk());
  EXPECT_EQ(summary->outside, before->outside + 1);
  EXPECT_EQ(summary->verify, 1u);
  EXPECT_TRUE(message("at-start")->labels_stale);
  EXPECT_FALSE(message("just-before")->labels_stale);
  EXPECT_FALSE(message("just-before")->deleted_at.has_value());
}

// With a depth, an unlisted row is dropped only as a stub never fetched (no internal time,
// its body a stub or failed); a row with headers but no time is older than any window, and a
// stub that has a time inside the window is verified.
TEST_F(ReconcileTest, OnlyNeverFetchedStubsAreDroppedWhateverTheirTime) {
  set_depth_months(6);
  until_caught_up();
  const Ts start = kNow - 6 * 2'592'000'000LL;
  enum class Fate { kDropped, kOutside, kVerified };
  struct Case {
    const char* remote_id;
    BodyState body;
    Ts internal_at;
    Fate fate;
  };
  // An internal_at of 0 means no time. The last two rows show that a time outranks the body state:
  // a stub dated yesterday is verified, and a failed one dated a millisecond before the window is
  // left alone, not dropped.
  const std::vector<Case> cases = {
      {"stub-untimed", BodyState::kStub, 0, Fate::kDropped},
      {"failed-untimed", BodyState::kFailed, 0, Fate::kDropped},
      {"headers-untimed", BodyState::kMetadata, 0, Fate::kOutside},
      {"raw-untimed", BodyState::kRaw, 0, Fate::kOutside},
      {"stub-timed", BodyState::kStub, kNow - kDayMs, Fate::kVerified},
      {"failed-old", BodyState::kFailed, start - 1, Fate::kOutside},
  };
  auto before = reconcile();
  ASSERT_THAT(before, IsOk());
  for (const auto& c : cases) {
    ASSERT_THAT(access().write([&](SyncTx& tx) -> Result<MessageId> {
      // Each row gets a conversation of its own, so no starred message can shelter a stub that
      // should be dropped.
      ORVEL_TRY(auto conversation, tx.conversation(kAccount, std::string("t-") + c.remote_id));
      MessageRow row = stub_row(conversation, c.remote_id);
      row.body_state = c.body;
      row.internal_at = c.internal_at;
      return tx.insert_message(row);
    }),
                IsOk());
  }
  auto summary = reconcile();
  ASSERT_THAT(summary, IsOk());
  EXPECT_EQ(summary->dropped, 2u);
  // The three are headers-untimed, raw-untimed and failed-old.
  EXPECT_EQ(summary->outside, before->outside + 3);
  EXPECT_EQ(summary->verify, 1u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.remote_id);
    const auto row = message(c.remote_id);
    ASSERT_EQ(row.has_value(), c.fate != Fate::kDropped);
    if (row) {
      EXPECT_EQ(row->labels_stale, c.fate == Fate::kVerified);
    }
  }
}

// After an expired history: a stored message carrying a label the listings did not show is
// marked once (an old mark is not counted again), a tombstone is left alone even when its
// body is a stub, and a stored message in the trash is not counted as trash.
TEST_F(ReconcileTest, ExpiredListingCountsOnlyTheMarksItGives) {
  until_caught_up();
  auto row = *cursor();
  // A cursor without a history position is handled like an expired one, so the run goes through
  // the label listings and reports expired.
  row.history_id.reset();
  put_cursor(row);
  google_.mailbox([](FakeMailbox& box) {
    box.add_label({.id = "TRASH", .name = "TRASH", .type = "system"});
    std::erase(box.messages["i1"].label_ids, "UNREAD");
    std::erase(box.messages["i2"].label_ids, "Label_1");
    box.messages["i3"].label_ids.emplace_back("TRASH");
  });
  auto i2 = *message("i2");
  i2.labels_stale = true;
  auto s1 = *message("s1");
  s1.deleted_at = kNow;
  s1.body_state = BodyState::kStub;
  ASSERT_THAT(access().write([&](SyncTx& tx) -> Result<void> {
    ORVEL_TRY_VOID(tx.update_message(i2));
    return tx.update_message(s1);
  }),
              IsOk());
  const auto s1_labels = labels_of("s1");

  auto summary = reconcile();
  ASSERT_THAT(summary, IsOk());
  // All five server messages are listed and all have local rows, the tombstone s1 among them, so
  // none is unknown. The one mark goes to i1 for its lost UNREAD; i2 lost Label_1 but was already
  // stale.
  EXPECT_EQ(*summary, (ReconcileSummary{
                          .expired = true, .listed = 5, .unknown = 0, .verify = 1, .trash = 0}));
  EXPECT_TRUE(message("i1")->labels_stale);
  EXPECT_TRUE(message("i2")->labels_stale);
  EXPECT_FALSE(message("i3")->labels_stale);
  // A label seen in a listing is added to the stored row directly, so i3 gains TRASH without being
  // marked for a re-read.
  EXPECT_THAT(labels_of("i3"), ::testing::UnorderedElementsAre("INBOX", "TRASH"));
  EXPECT_EQ(labels_of("s1"), s1_labels);
  EXPECT_EQ(message("s1")->deleted_at, std::optional<Ts>(kNow));
}

TEST_F(ReconcileTest, FailedRunResumesWithoutRaisingTheGenerationAgain) {
  until_caught_up();
  const std::int64_t generation = cursor()->reconcile_generation;
  // The failure comes after the run has been recorded as started with its new generation, which is
  // what the checks after it rely on.
  google_.fail("GET /gmail/v1/users/me/profile", {.status = 400});

  EXPECT_FALSE(reconcile().has_value());
  auto row = *cursor();
  EXPECT_EQ(row.phase, SyncPhase::kReconcile);
  EXPECT_TRUE(row.reconcile.started);
  EXPECT_EQ(row.reconcile_generation, generation + 1);

  // The started flag in the cursor tells this run to carry on with the same generation. Success
  // then clears the reconcile state and moves on to the metadata phase.
  ASSERT_THAT(reconcile(), IsOk());
  row = *cursor();
  EXPECT_EQ(row.phase, SyncPhase::kMetadata);
  EXPECT_EQ(row.reconcile, ReconcileState{});
  EXPECT_EQ(row.reconcile_generation, generation + 1);
}

TEST_F(ReconcileTest, MissingHistoryRunsTheLabelListingsAndAdoptsTheProfilesPosition) {
  until_caught_up();
  auto row = *cursor();
  row.history_id.reset();
  put_cursor(row);
  google_.mailbox([](FakeMailbox& box) { box.messages["i3"].label_ids.emplace_back("Label_1"); });

  auto summary = reconcile();
  ASSERT_THAT(summary, IsOk());
  EXPECT_TRUE(summary->expired);
  EXPECT_EQ(cursor()->history_id, server_history());
  EXPECT_GE(google_.count("GET /gmail/v1/users/me/messages"), 3);
  EXPECT_THAT(labels_of("i3"), ::testing::UnorderedElementsAre("INBOX", "Label_1"));
}

TEST_F(ReconcileTest, StarredMailIsOnePlainPageAndKeepsFailedStubsOfItsConversations) {
  set_depth_months(6);
  until_caught_up();
  // s1 belongs to t1, so its star protects the failed stub stored in t1 below, while the one in
  // t-failed has no starred neighbour.
  google_.mailbox([](FakeMailbox& box) { box.messages["s1"].label_ids.emplace_back("STARRED"); });
  // Stubs whose fetch failed count as never fetched, as plain stubs do.
  local_stub("failed-alone", "t-failed", BodyState::kFailed);
  local_stub("failed-kept", "t1", BodyState::kFailed);
  // The first catch-up may have asked for messages too, so only requests after this index are
  // examined.
  const auto asked_before = google_.requests_of("GET /gmail/v1/users/me/messages").size();

  auto summary = reconcile();
  ASSERT_THAT(summary, IsOk());
  EXPECT_EQ(summary->dropped, 1u);
  EXPECT_FALSE(message("failed-alone").has_value());
  EXPECT_TRUE(message("failed-kept").has_value());
  const auto asked = google_.requests_of("GET /gmail/v1/users/me/messages");
  std::vector<std::map<std::string, std::string>> starred;
  for (std::size_t i = asked_before; i < asked.size(); ++i) {
    const auto label = asked[i].query.find("labelIds");
    if (label != asked[i].query.end() && label->second == "STARRED") {
      starred.push_back(asked[i].query);
    }
  }
  // Comparing the whole query also proves what is absent: no page token, no search bound and no
  // spam and trash flag. A single element means that one page was requested.
  EXPECT_THAT(starred, ElementsAre(std::map<std::string, std::string>{{"labelIds", "STARRED"},
                                                                      {"maxResults", "200"}}));
}

// ---- the listing ----------------------------------------------------------------------------

class ReconcileListingTest : public MailboxEngineTest {
 protected:
  Result<std::vector<MessageRef>> list(std::optional<std::string> label = std::nullopt) {
    return run_step(reconcile::list_remote_ids(*engine_, kAccount, std::move(label), "after:5"));
  }
};

TEST_F(ReconcileListingTest, EmptyMailboxIsOneRequest) {
  EXPECT_THAT(list(), IsOkAndHolds(::testing::IsEmpty()));
  const auto asked = google_.requests_of("GET /gmail/v1/users/me/messages");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_FALSE(asked[0].query.contains("pageToken"));
  EXPECT_EQ(asked[0].query.at("includeSpamTrash"), "true");
  EXPECT_EQ(asked[0].query.at("q"), "after:5");
  EXPECT_EQ(asked[0].query.at("maxResults"), "100");
  EXPECT_EQ(gate_->lanes, std::vector{google::Priority::kBackground});
}

// Every page asks for the account's listing page size, with the label and spam and trash.
TEST_F(ReconcileListingTest, EveryPageAsksForTheSettingsPageSize) {
  engine::SyncSettings next = settings_->settings(kAccount);
  next.list_page_size = 7;
  settings_->set(next);
  // Despite its name, fail() queues any scripted answer, here a successful page, and the answers
  // are used in order. The empty object that follows has neither messages nor a token, which reads
  // as a last page with nothing on it.
  google_.fail("GET /gmail/v1/users/me/messages",
               {.status = 200, .body = R"({"messages":[{"id":"m1"}],"nextPageToken":"p2"})"});
  google_.fail("GET /gmail/v1/users/me/messages", {.status = 200, .body = R"({})"});
  EXPECT_THAT(list("Label_9"), IsOkAndHolds(std::vector<MessageRef>{{"m1", std::nullopt}}));
  const auto asked = google_.requests_of("GET /gmail/v1/users/me/messages");
  ASSERT_EQ(asked.size(), 2u);
  for (const auto& request : asked) {
    EXPECT_EQ(request.query.at("maxResults"), "7");
    EXPECT_EQ(request.query.at("labelIds"), "Label_9");
    EXPECT_EQ(request.query.at("includeSpamTrash"), "true");
  }
}

// The caller gets the error and not the first page alone. A partial listing would make stored
// messages from the lost pages look unlisted, and reconciling would then verify or drop them.
TEST_F(ReconcileListingTest, AFailingLaterPageDropsWhatWasGathered) {
  google_.fail("GET /gmail/v1/users/me/messages",
               {.status = 200, .body = R"({"messages":[{"id":"m1"}],"nextPageToken":"p2"})"});
  google_.fail("GET /gmail/v1/users/me/messages", {.status = 404}, 1);
  const auto listed = list();
  ASSERT_FALSE(listed.has_value());
  EXPECT_TRUE(std::holds_alternative<SyncError::Provider>(listed.error().value));
}

TEST_F(ReconcileListingTest, PagesAreFollowedAndRepeatsKept) {
  google_.fail("GET /gmail/v1/users/me/messages",
               {.status = 200, .body = R"({"messages":[{"id":"m1","threadId":"t1"},{"id":"m2"}],
                            "nextPageToken":"p2"})"});
  google_.fail("GET /gmail/v1/users/me/messages",
               {.status = 200, .body = R"({"messages":[{"id":"m2","threadId":"t2"}]})"});
  auto listed = list("INBOX");
  ASSERT_THAT(listed, IsOk());
  // Refs come back in server order with nothing merged: m2 appears once without a thread and once
  // with t2, just as the two pages gave it.
  EXPECT_EQ(*listed, (std::vector<MessageRef>{{"m1", "t1"}, {"m2", std::nullopt}, {"m2", "t2"}}));
  EXPECT_EQ(google_.requests_of("GET /gmail/v1/users/me/messages")[1].query.at("pageToken"), "p2");
}

// The first request carries no token and is given "same"; the second sends "same" and is given it
// again. That is an error at once, so the count stays at 2 and the listing cannot loop forever.
TEST_F(ReconcileListingTest, RepeatedPageTokenFails) {
  google_.fail("GET /gmail/v1/users/me/messages",
               {.status = 200, .body = R"({"messages":[{"id":"m1"}],"nextPageToken":"same"})"}, 2);
  EXPECT_THAT(list(), ErrorIs(SyncError::internal(reconcile::kListingTokenStuck)));
  EXPECT_EQ(google_.count("GET /gmail/v1/users/me/messages"), 2);
}

}  // namespace
}  // namespace orvel::sync::testing
