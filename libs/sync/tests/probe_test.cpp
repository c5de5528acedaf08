// The engine's store access: the Probe forwards every operation and notes changes; the
// closure runs once; a change notice follows a write only when the store publishes none.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "fixture.h"
#include "orvel/base/expected.h"
#include "orvel/store/rev.h"
#include "orvel/sync/probe.h"
#include "orvel/testing/sync_fixture.h"

namespace orvel::sync::testing {
namespace {

using engine::StoreAccess;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The engine's access over the fixture's real store behind a front that can misbehave; the
// store's own change feed shows what the inner transaction recorded.
class ProbeAccess : public SyncRowsTest {
 protected:
  // Both subscriptions are taken before any test body runs, so nothing a test writes is missed.
  // They are independent: rx_ carries the notices sent on the bus, feed_ what the real store
  // publishes by itself.
  ProbeAccess()
      : store_(std::make_shared<MisbehavingStore>(store())),
        rx_(bus_.subscribe()),
        feed_(db().subscribe()) {}

  // Each call builds a new access over the one shared store_, so a flag set on store_ afterwards
  // still reaches an access made earlier. The optional holds a copy of the bus, and events sent
  // through that copy arrive at rx_.
  StoreAccess access(bool with_bus = true) {
    return StoreAccess(store_, std::make_shared<HookHost>(HookList{hooks_}),
                       with_bus ? std::optional(bus_) : std::nullopt);
  }
  // The change events the bus carried since the start.
  std::vector<contract::ChangeEvent> notices() {
    // Reading takes events out of the receiver, so each one is returned once and a second call
    // gives only what came since. A test can therefore call this and drop the result to forget
    // what its setup caused.
    std::vector<contract::ChangeEvent> out;
    while (true) {
      auto read = rx_.try_recv();
      if (read.status != base::ReceiveStatus::kValue) break;
      // Events of other kinds are consumed and skipped.
      if (auto* changed = std::get_if<kernel::ChangedEvent>(&*read.value)) out.push_back(*changed);
    }
    return out;
  }
  // The change sets the store itself published since the last call.
  std::vector<store::ChangeSet> published() {
    // Drains the feed in the same way; each set is copied out, so the caller's vector doesn't
    // depend on the feed.
    std::vector<store::ChangeSet> out;
    for (auto read = feed_.try_recv(); read.has_value(); read = feed_.try_recv()) {
      out.push_back(**read);
    }
    return out;
  }
  // Goes through the fixture's own read and not through access(), so the check doesn't use the
  // path under test. If the read fails, the test is marked failed and the default revision comes
  // back.
  Rev revision() {
    Rev out{};
    EXPECT_THAT(read([&](SyncTx& tx) -> Result<void> {
                  ORVEL_TRY(out, tx.rev());
                  return {};
                }),
                IsOk());
    return out;
  }

  std::shared_ptr<RecordingHooks> hooks_ = std::make_shared<RecordingHooks>();
  std::shared_ptr<MisbehavingStore> store_;
  // Must stay above rx_: members are initialised in the order they are declared, and rx_
  // subscribes to this bus.
  kernel::EventBus bus_;
  kernel::EventReceiver rx_;
  store::ChangeReceiver feed_;
};

// Four marks in one write become one notice. The accounts arrive as 7, none, 7 and 3 and come out
// as 3 and 7: sorted, the repeat merged, and the mark without an account adding nothing.
TEST_F(ProbeAccess, NoticeHasSortedTopicsAndAccountsAndTheRevision) {
  auto a = access();
  auto r = a.write([](SyncTx& tx) -> Result<int> {
    tx.changed(Topic::kThread, AccountId(7));
    tx.changed(Topic::kMessage, std::nullopt);
    tx.changed(Topic::kThread, AccountId(7));
    tx.changed(Topic::kLabel, AccountId(3));
    return 5;
  });
  EXPECT_THAT(r, IsOkAndHolds(5));
  // The inner transaction saw every mark too.
  const auto inner = published();
  ASSERT_EQ(inner.size(), 1u);
  EXPECT_EQ(inner[0].topics, (std::set{Topic::kThread, Topic::kMessage, Topic::kLabel}));
  const auto events = notices();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_THAT(events[0].topics, ElementsAre(Topic::kThread, Topic::kMessage, Topic::kLabel));
  EXPECT_EQ(events[0].account_ids, (std::vector{AccountId(3), AccountId(7)}));
  // The marks name only topics and accounts, so the notice leaves the threads unset.
  EXPECT_EQ(events[0].thread_ids, std::nullopt);
  EXPECT_EQ(events[0].rev, revision());
  // The notice carries the revision of the very write it announces, equal to the one in the
  // store's own change set.
  EXPECT_EQ(events[0].rev, inner[0].rev);
}

TEST_F(ProbeAccess, WhenNoNoticeIsSent) {
  struct Case {
    std::string name;
    bool publishes;
    bool with_bus;
    bool change;
  };
  // Each row takes away exactly one of the three conditions for a notice: a change was marked, the
  // store publishes none itself, and there is a bus to send on.
  const std::vector<Case> cases = {
      {"nothing changed", false, true, false},
      {"store publishes itself", true, true, true},
      {"no bus", false, false, true},
  };
  for (const Case& c : cases) {
    store_->publishes = c.publishes;
    // The cases share store_, so the counter starts again for each; otherwise a read in one case
    // would show up as a failure in the next.
    store_->reads = 0;
    auto a = access(c.with_bus);
    auto r = a.write([&](SyncTx& tx) -> Result<void> {
      if (c.change) tx.changed(Topic::kAccount, AccountId(1));
      return {};
    });
    EXPECT_THAT(r, IsOk()) << c.name;
    EXPECT_THAT(notices(), IsEmpty()) << c.name;
    EXPECT_EQ(store_->reads, 0) << c.name << ": the revision is read only for a notice";
  }
}

TEST_F(ProbeAccess, DeletionsCountOnlyWhenSomethingWasDeleted) {
  seed_account(1);
  // No message has this id, so the deletion succeeds with a count of 0 and must not mark the
  // topic.
  const std::vector<MessageId> none = {MessageId(999)};
  const std::vector<MessageId> two = {add_message(1, "d1"), add_message(1, "d2")};
  (void)notices();
  auto a = access();
  EXPECT_THAT(a.write([&](SyncTx& tx) { return tx.delete_messages(none); }), IsOkAndHolds(0u));
  EXPECT_THAT(notices(), IsEmpty());
  EXPECT_THAT(a.write([&](SyncTx& tx) { return tx.delete_messages(two); }), IsOkAndHolds(2u));
  const auto events = notices();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_THAT(events[0].topics, ElementsAre(Topic::kMessage));
  // delete_messages is given message ids and no account, so the list is unset, not empty. It is
  // filled as soon as one mark in the write names an account.
  EXPECT_EQ(events[0].account_ids, std::nullopt);
}

// The revision is read after the write has succeeded, so an error there can't be returned as a
// failed write. The notice still goes out, with revision 0 in place of the real one.
TEST_F(ProbeAccess, FailedRevisionReadStillNotifiesWithZero) {
  store_->fail_reads = true;
  auto a = access();
  EXPECT_THAT(a.write([](SyncTx& tx) -> Result<void> {
    tx.changed(Topic::kSync, AccountId(2));
    return {};
  }),
              IsOk());
  const auto events = notices();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].rev, Rev(0));
}

TEST_F(ProbeAccess, ClosureRunsExactlyOnce) {
  auto a = access();
  // The store now reports success without calling the closure. There is no value to hand back, so
  // the access has to turn that success into an error.
  store_->skip_body = true;
  EXPECT_THAT(a.write([](SyncTx&) -> Result<int> { return 1; }),
              ErrorIs(SyncError::internal(kWriteNotRun)));
  EXPECT_THAT(a.read([](SyncTx&) -> Result<int> { return 1; }),
              ErrorIs(SyncError::internal(kReadNotRun)));
  store_->skip_body = false;
  store_->run_twice = true;
  int runs = 0;
  EXPECT_THAT(a.write([&](SyncTx&) -> Result<void> {
    ++runs;
    return {};
  }),
              ErrorIs(SyncError::internal(kWriteRanTwice)));
  EXPECT_THAT(a.read([&](SyncTx&) -> Result<void> {
    ++runs;
    return {};
  }),
              ErrorIs(SyncError::internal(kReadRanTwice)));
  // One run for the write and one for the read. The store's second call is refused before it
  // enters the closure, so the step's side effects aren't repeated.
  EXPECT_EQ(runs, 2);
}

// A store that reports success for a step that failed: the value never came, so the write
// fails and what the step marked before failing is never announced.
TEST_F(ProbeAccess, NoNoticeWhenTheStepGaveNoValue) {
  store_->hide_errors = true;
  auto a = access();
  EXPECT_THAT(a.write([](SyncTx& tx) -> Result<int> {
    tx.changed(Topic::kLabel, AccountId(1));
    // The front hides this error, so the caller doesn't see not_found but the same error as for a
    // closure that was never called.
    return std::unexpected(SyncError::not_found());
  }),
              ErrorIs(SyncError::internal(kWriteNotRun)));
  EXPECT_THAT(notices(), IsEmpty());
  EXPECT_EQ(store_->reads, 0) << "no notice, so no revision read";
}

TEST_F(ProbeAccess, StepErrorsPassThroughWithoutNotice) {
  auto a = access();
  EXPECT_THAT(a.write([](SyncTx& tx) -> Result<void> {
    tx.changed(Topic::kLabel, AccountId(1));
    return std::unexpected(SyncError::not_found());
  }),
              ErrorIs(SyncError::not_found()));
  EXPECT_THAT(notices(), IsEmpty());
}

TEST_F(ProbeAccess, StagedBlobsAreGivenBackOnEveryPath) {
  auto a = access();
  const std::string b1 = "one", b2 = "two", b3 = "three", b4 = "four";
  // The view borrows the string's bytes, so the strings are named locals that outlive `blobs`; a
  // view of a temporary would dangle.
  auto view = [](const std::string& s) {
    return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  const std::vector<ByteView> blobs = {view(b1), view(b2), view(b3), view(b4)};

  // The index counts from 0: "one" and "two" are staged, "three" is refused and "four" is never
  // tried. Only the two that succeeded are given back, and the write isn't started.
  store_->fail_stage_at = 2;
  EXPECT_THAT(a.write_with_blobs(blobs, [](SyncTx&) -> Result<void> { return {}; }),
              ErrorIs(SyncError::store(kBlobTooLarge)));
  EXPECT_THAT(store_->staging, ElementsAre("stage:one", "stage:two", "unstage:one", "unstage:two"));
  EXPECT_EQ(store_->writes, 0);

  store_->staging.clear();
  // No blob has index -1, so staging succeeds from here on and the failure comes from the step
  // itself.
  store_->fail_stage_at = -1;
  EXPECT_THAT(a.write_with_blobs(
                  std::span(blobs).first(2),
                  [](SyncTx&) -> Result<void> { return std::unexpected(SyncError::cancelled()); }),
              ErrorIs(SyncError::cancelled()));
  EXPECT_THAT(store_->staging, ElementsAre("stage:one", "stage:two", "unstage:one", "unstage:two"));

  // A step that throws leaves by the exception (the store rolls back and passes it on), and
  // still gives its stagings back.
  store_->staging.clear();
  EXPECT_THROW((void)a.write_with_blobs(
                   std::span(blobs).first(2),
                   [](SyncTx&) -> Result<void> { throw std::runtime_error("step failed"); }),
               std::runtime_error);
  EXPECT_THAT(store_->staging, ElementsAre("stage:one", "stage:two", "unstage:one", "unstage:two"));
}

TEST_F(ProbeAccess, ProbeForwardsEveryOtherOperationUnchanged) {
  seed_account(1);
  LabelRow label;
  label.account_id = AccountId(1);
  label.remote_id = label.name = "X";
  label.role = "user";
  ASSERT_THAT(write([&](SyncTx& tx) { return done(tx.put_label(label)); }), IsOk());
  add_message(1, "m1");
  const std::int64_t conversation = count("SELECT conversation_id FROM message");
  // Installed after label X is stored, so X stays readable while a later insert is refused. ABORT
  // undoes only the refused statement, so the transaction can go on and commit.
  exec(
      "CREATE TRIGGER refuse_labels BEFORE INSERT ON label "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  (void)published();
  const kernel::LabelsObserved seen{.message = MessageId(4), .account = AccountId(1)};
  auto a = access();
  auto r = a.write([&](SyncTx& tx) -> Result<std::size_t> {
    tx.touch_account(AccountId(1));
    tx.emit(HookEvent{HookEvent::LabelsObserved{seen}});
    ORVEL_TRY(auto rows, tx.labels(AccountId(1)));
    LabelRow other = label;
    other.remote_id = "Y";
    // The inner error comes back unchanged.
    auto refused = tx.put_label(other);
    // Anything but the store's own error, success included, fails the write and so the test.
    if (refused || refused.error() != SyncError::store(kSqlite)) {
      return std::unexpected(SyncError::internal("not forwarded"));
    }
    return rows.size();
  });
  // One row: the labels were read before Y was tried, and the refused insert didn't end the write.
  EXPECT_THAT(r, IsOkAndHolds(1u));
  EXPECT_THAT(hooks_->of<HookEvent::LabelsObserved>(),
              ElementsAre(HookEvent::LabelsObserved{seen}));
  // The setup's change sets were drained before the write, so exactly one is expected here.
  const auto inner = published();
  ASSERT_EQ(inner.size(), 1u);
  // Touching the account brings each of its conversations up to date.
  EXPECT_TRUE(inner[0].threads.contains(conversation)) << "the touch reached the store";
}

}  // namespace
}  // namespace orvel::sync::testing
