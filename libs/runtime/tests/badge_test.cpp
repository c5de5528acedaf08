// The launcher badge on a real encrypted database: the count of each mode over seeded
// conversation index rows, and the task that tells the shell only when the number changed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "fixture.h"
#include "orvel/runtime/notify.h"
#include "orvel/testing/recording_shell.h"

namespace orvel::runtime::notify {
namespace {

using runtime::testing::TempDb;
using ::testing::ElementsAre;

struct Row {
  std::int64_t conversation;
  std::int64_t account = 1;
  std::int64_t cluster = 0;  // 0: the conversation's own
  int in_inbox = 1;
  int unread = 1;
  int urgent = 0;
  std::string placement = "primary";
  int starred = 0;
};

class Badge : public ::testing::Test {
 protected:
  void SetUp() override {
    db_.add_account(1);
    db_.add_account(2);
    db_.add_account(3, 0, "removing");
    db_.add_account(4);
    db_.exec("UPDATE account SET notifications_enabled = 0 WHERE id = 4");
  }

  static std::string insert_sql(const Row& r) {
    const std::string id = std::to_string(r.conversation);
    return "INSERT INTO conversation(id, account_id, remote_id) VALUES (" + id + ", " +
           std::to_string(r.account) + ", 'c" + id +
           "'); INSERT INTO conv_index(conversation_id, account_id, cluster_id, "
           "last_message_at, in_inbox, unread, starred, placement, urgent, vip, pinned, tracked, "
           "has_attachments, has_otp, has_invite, has_draft, has_pending_intent, subject, "
           "message_count, badges_json, rev) VALUES (" +
           id + ", " + std::to_string(r.account) + ", " +
           std::to_string(r.cluster ? r.cluster : r.conversation) + ", 0, " +
           std::to_string(r.in_inbox) + ", " + std::to_string(r.unread) + ", " +
           std::to_string(r.starred) + ", '" + r.placement + "', " + std::to_string(r.urgent) +
           ", 0, 0, 0, 0, 0, 0, 0, 0, 'hello', 1, '[]', 0)";
  }

  // One committed write that publishes a change set.
  void commit(const std::string& sql) {
    auto done = db_.db().write([&](store::WriteTx& tx) {
      tx.changed(store::Topic::kThread);
      return tx.conn().exec(sql);
    });
    ASSERT_TRUE(done.has_value()) << sql;
  }

  std::int64_t count(BadgeMode mode) {
    auto n = db_.db().read([&](const store::Connection& conn) {
      auto got = badge_count(conn, mode, 1'700'000'000'000);
      EXPECT_TRUE(got.has_value());
      return std::expected<std::int64_t, store::StoreError>(got.value_or(-1));
    });
    return *n;
  }
  std::int64_t current() {
    auto n = db_.db().read([&](const store::Connection& conn) {
      auto got = current_badge(conn, 1'700'000'000'000);
      EXPECT_TRUE(got.has_value());
      return std::expected<std::int64_t, store::StoreError>(got.value_or(-1));
    });
    return *n;
  }

  asio::io_context io_;
  TempDb db_;
  std::shared_ptr<orvel::testing::RecordingShell> shell_ =
      std::make_shared<orvel::testing::RecordingShell>();
  std::shared_ptr<kernel::ManualClock> clock_ =
      std::make_shared<kernel::ManualClock>(1'700'000'000'000);
};

TEST_F(Badge, EachModeCountsItsUnreadInboxClusters) {
  const Row rows[] = {
      {.conversation = 1},                                     // primary
      {.conversation = 2, .urgent = 1, .placement = "other"},  // urgent elsewhere
      {.conversation = 3, .unread = 0},                        // read
      {.conversation = 4, .in_inbox = 0},                      // archived
      {.conversation = 5, .placement = "newsletters"},         // neither
      {.conversation = 6, .account = 2, .cluster = 1},         // a copy of 1 in account 2
      {.conversation = 7, .account = 3, .urgent = 1},          // account being removed
      {.conversation = 8, .account = 4, .urgent = 1},          // notifications off
      {.conversation = 9, .urgent = 1, .starred = 1},          // urgent: the view claims it not
      {.conversation = 10, .starred = 1},                      // the view claims it
  };
  std::string sql;
  for (const auto& r : rows) sql += insert_sql(r) + ";";
  db_.exec(sql);
  EXPECT_EQ(count(BadgeMode::kOff), 0);
  EXPECT_EQ(count(BadgeMode::kUrgent), 2);   // 2 and 9
  EXPECT_EQ(count(BadgeMode::kPrimary), 4);  // 1 (with 6), 2, 9, 10
  db_.exec(
      "INSERT INTO view_def(id, kind, key, name, ord, visible, created_at, rule) VALUES "
      "(100, 'rule', 'v100', 'Starred', 50, 1, 0, 'is:starred')");
  EXPECT_EQ(count(BadgeMode::kPrimary), 3);  // 10 is claimed by the view and leaves
  EXPECT_EQ(count(BadgeMode::kUrgent), 2);

  struct Setting {
    const char* value;
    std::int64_t want;
  };
  for (const auto& s :
       {Setting{"\"off\"", 0}, Setting{"\"urgent\"", 2}, Setting{"\"primary\"", 3},
        Setting{"\"loud\"", 3}, Setting{"7", 3}, Setting{"\"OFF\"", 3}, Setting{"{", 3}}) {
    db_.put("global", "notifications.badge", s.value);
    EXPECT_EQ(current(), s.want) << s.value;
  }
}

TEST_F(Badge, TheShellHearsOnlyChangesAndTheLastNumberOfABurst) {
  db_.exec(insert_sql({.conversation = 1}));
  kernel::CancelToken stop;
  auto task = spawn_badge(io_.get_executor(), db_.db(), shell_, clock_, stop);
  ASSERT_TRUE(orvel::testing::run_until(io_, [&] { return shell_->calls().size() == 1; }));

  commit("UPDATE conv_index SET subject = 'x'");  // the number stays
  commit("UPDATE account SET color_hue = 3");
  io_.run_for(std::chrono::milliseconds(600));
  EXPECT_THAT(shell_->calls(), ElementsAre("set_badge 1"));

  for (int i = 2; i <= 30; ++i) commit(insert_sql({.conversation = i}));
  ASSERT_TRUE(
      orvel::testing::run_until(io_, [&] { return shell_->calls().back() == "set_badge 30"; }));
  commit(
      "INSERT INTO setting(scope, key, value_json, updated_at) VALUES ('global', "
      "'notifications.badge', '\"off\"', 0)");
  ASSERT_TRUE(
      orvel::testing::run_until(io_, [&] { return shell_->calls().back() == "set_badge 0"; }));
  const auto calls = shell_->calls();
  EXPECT_LT(calls.size(), 30u);  // a burst is not counted commit by commit
  stop.cancel();
  ASSERT_TRUE(orvel::testing::run_until(io_, [&] { return task.finished(); }));
}

// The two failures the count softens: custom views that cannot be loaded claim nothing, and a
// count that fails leaves the shell's number as it was (no 0 in between) while the task goes on.
TEST_F(Badge, FailuresClaimNothingAndKeepTheLastNumber) {
  db_.exec(insert_sql({.conversation = 1}) + ";" + insert_sql({.conversation = 2, .starred = 1}) +
           ";INSERT INTO view_def(id, kind, key, name, ord, visible, created_at, rule) VALUES "
           "(100, 'rule', 'v100', 'Starred', 50, 1, 0, 'is:starred')");
  EXPECT_EQ(count(BadgeMode::kPrimary), 1);

  kernel::CancelToken stop;
  auto task = spawn_badge(io_.get_executor(), db_.db(), shell_, clock_, stop);
  ASSERT_TRUE(orvel::testing::run_until(io_, [&] { return shell_->calls().size() == 1; }));
  const std::string index =
      db_.text("SELECT sql FROM sqlite_master WHERE name = 'ci_unread_inbox_flags'").value_or("");
  ASSERT_FALSE(index.empty());
  commit("DROP INDEX ci_unread_inbox_flags");  // the count's query no longer prepares
  auto failing = db_.db().read([](const store::Connection& conn) {
    return std::expected<bool, store::StoreError>(!badge_count(conn, BadgeMode::kPrimary, 0));
  });
  ASSERT_TRUE(failing.has_value() && *failing);
  io_.run_for(std::chrono::milliseconds(600));
  commit(insert_sql({.conversation = 3}));
  io_.run_for(std::chrono::milliseconds(600));
  commit("DROP TABLE view_def;" + index);
  ASSERT_TRUE(
      orvel::testing::run_until(io_, [&] { return shell_->calls().back() == "set_badge 3"; }));
  EXPECT_THAT(shell_->calls(), ElementsAre("set_badge 1", "set_badge 3"));
  EXPECT_EQ(count(BadgeMode::kPrimary), 3);  // 2 is no longer claimed
  stop.cancel();
  ASSERT_TRUE(orvel::testing::run_until(io_, [&] { return task.finished(); }));
}

// A task that fell further behind than the feed keeps still counts once it reads again.
TEST_F(Badge, ATaskThatFellBehindTheFeedCountsAgain) {
  kernel::CancelToken stop;
  auto task = spawn_badge(io_.get_executor(), db_.db(), shell_, clock_, stop);
  ASSERT_TRUE(orvel::testing::run_until(io_, [&] { return shell_->calls().size() == 1; }));
  // The task does not run while these commit: the feed drops the oldest change sets.
  for (std::size_t i = 0; i <= store::kChangeFeedCapacity; ++i) {
    commit("UPDATE account SET color_hue = " + std::to_string(i % 7) + " WHERE id = 1");
  }
  db_.exec(insert_sql({.conversation = 1}));  // no change set: counted with the lag alone
  ASSERT_TRUE(
      orvel::testing::run_until(io_, [&] { return shell_->calls().back() == "set_badge 1"; }));
  EXPECT_THAT(shell_->calls(), ElementsAre("set_badge 0", "set_badge 1"));
  stop.cancel();
  ASSERT_TRUE(orvel::testing::run_until(io_, [&] { return task.finished(); }));
}

}  // namespace
}  // namespace orvel::runtime::notify
