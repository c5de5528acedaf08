// The engine's store access: the Probe forwards every operation and notes changes; the
// closure runs once; a change notice follows a write only when the store publishes none.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fixture.h"
#include "memory_store.h"
#include "orvel/sync/probe.h"

namespace orvel::sync::testing {
namespace {

using engine::StoreAccess;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class ProbeAccess : public ::testing::Test {
 protected:
  ProbeAccess() : store_(std::make_shared<MemoryStore>()), rx_(bus_.subscribe()) {}

  StoreAccess access(bool with_bus = true) {
    return StoreAccess(store_, std::make_shared<HookHost>(),
                       with_bus ? std::optional(bus_) : std::nullopt);
  }
  // The change events the bus carried since the start.
  std::vector<contract::ChangeEvent> notices() {
    std::vector<contract::ChangeEvent> out;
    while (true) {
      auto read = rx_.try_recv();
      if (read.status != base::ReceiveStatus::kValue) break;
      if (auto* changed = std::get_if<kernel::ChangedEvent>(&*read.value)) out.push_back(*changed);
    }
    return out;
  }

  std::shared_ptr<MemoryStore> store_;
  kernel::EventBus bus_;
  kernel::EventReceiver rx_;
};

TEST_F(ProbeAccess, NoticeHasSortedTopicsAndAccountsAndTheRevision) {
  store_->tx.revision = Rev(41);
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
  EXPECT_EQ(store_->tx.changes.size(), 4u);
  const auto events = notices();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_THAT(events[0].topics, ElementsAre(Topic::kThread, Topic::kMessage, Topic::kLabel));
  EXPECT_EQ(events[0].account_ids, (std::vector{AccountId(3), AccountId(7)}));
  EXPECT_EQ(events[0].thread_ids, std::nullopt);
  EXPECT_EQ(events[0].rev, Rev(41));
}

TEST_F(ProbeAccess, WhenNoNoticeIsSent) {
  struct Case {
    std::string name;
    bool publishes;
    bool with_bus;
    bool change;
  };
  const std::vector<Case> cases = {
      {"nothing changed", false, true, false},
      {"store publishes itself", true, true, true},
      {"no bus", false, false, true},
  };
  for (const Case& c : cases) {
    store_->publishes = c.publishes;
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
  auto a = access();
  const std::vector<MessageId> ids = {MessageId(1)};
  store_->tx.deletes = 0;
  EXPECT_THAT(a.write([&](SyncTx& tx) { return tx.delete_messages(ids); }), IsOkAndHolds(0u));
  EXPECT_THAT(notices(), IsEmpty());
  store_->tx.deletes = 2;
  EXPECT_THAT(a.write([&](SyncTx& tx) { return tx.delete_messages(ids); }), IsOkAndHolds(2u));
  const auto events = notices();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_THAT(events[0].topics, ElementsAre(Topic::kMessage));
  EXPECT_EQ(events[0].account_ids, std::nullopt);
}

TEST_F(ProbeAccess, FailedRevisionReadStillNotifiesWithZero) {
  store_->fail_reads = true;
  store_->tx.revision = Rev(9);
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
  EXPECT_EQ(runs, 2);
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
  auto view = [](const std::string& s) {
    return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  const std::vector<ByteView> blobs = {view(b1), view(b2), view(b3), view(b4)};

  store_->fail_stage_at = 2;
  EXPECT_THAT(a.write_with_blobs(blobs, [](SyncTx&) -> Result<void> { return {}; }),
              ErrorIs(SyncError::store(kBlobTooLarge)));
  EXPECT_THAT(store_->staging, ElementsAre("stage:one", "stage:two", "unstage:one", "unstage:two"));
  EXPECT_EQ(store_->writes, 0);

  store_->staging.clear();
  store_->fail_stage_at = -1;
  EXPECT_THAT(a.write_with_blobs(
                  std::span(blobs).first(2),
                  [](SyncTx&) -> Result<void> { return std::unexpected(SyncError::cancelled()); }),
              ErrorIs(SyncError::cancelled()));
  EXPECT_THAT(store_->staging, ElementsAre("stage:one", "stage:two", "unstage:one", "unstage:two"));
}

TEST_F(ProbeAccess, ProbeForwardsEveryOtherOperationUnchanged) {
  auto a = access();
  store_->tx.label_rows = {label_row(4, AccountId(1), "X", "user")};
  auto r = a.write([](SyncTx& tx) -> Result<std::size_t> {
    tx.touch_account(AccountId(1));
    tx.emit(HookEvent{HookEvent::CalendarChange{{5}}});
    ORVEL_TRY(auto rows, tx.labels(AccountId(1)));
    auto missing = tx.raw(MessageId(3));  // not held: the inner error comes back unchanged
    if (missing || missing.error() != SyncError::store(kUnheld)) {
      return std::unexpected(SyncError::internal("not forwarded"));
    }
    return rows.size();
  });
  EXPECT_THAT(r, IsOkAndHolds(1u));
  EXPECT_THAT(store_->tx.calls, ElementsAre("touch_account", "emit", "labels", "raw"));
  EXPECT_EQ(store_->tx.events.size(), 1u);
}

}  // namespace
}  // namespace orvel::sync::testing
