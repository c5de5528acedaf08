// Background write jobs that follow each other share one transaction, each in a savepoint:
// one commit for the run, each job answering after it, a failing job rolling back alone,
// each job's change set published once, and a foreground write waiting for the job (or
// the step) running when it came, not for the rest of the run.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <latch>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "../fixture.h"

#include "orvel/base/expected.h"
#include "orvel/store/rev.h"
#include "orvel/testing/expected.h"
#include "orvel/testing/temp_dir.h"

namespace orvel::store {
namespace {

using orvel::testing::IsOk;
using Body = std::function<std::expected<void, StoreError>(WriteTx&)>;

// A store with a table of rows named in order, counting its commits.
class Store {
 public:
  Store() {
    auto options = testing::test_options(dir_.path() / "orvel.db");
    options.schema += "CREATE TABLE seq(id INTEGER PRIMARY KEY, what TEXT NOT NULL) STRICT;";
    auto opened = Db::open(std::move(options));
    EXPECT_THAT(opened, IsOk());
    db_.emplace(std::move(*opened));
    db_->watch_writes([this](std::chrono::nanoseconds) { commits_.fetch_add(1); });
  }
  ~Store() { db_->watch_writes({}); }
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  Db& db() { return *db_; }
  int commits() const { return commits_.load(); }

  // The committed rows, in order, as a reader connection sees them.
  std::string committed() const {
    auto rows = db_->read([](const Connection& conn) -> std::expected<std::string, StoreError> {
      return conn
          .query_text(
              "SELECT coalesce(group_concat(what, ','), '') FROM (SELECT what FROM seq ORDER BY "
              "id)")
          ->value_or("");
    });
    return rows.value_or("?");
  }

 private:
  orvel::testing::TempDir dir_;
  std::optional<Db> db_;
  std::atomic<int> commits_{0};
};

// Adds a row `what` and names it as a changed draft.
Body append(std::string what) {
  return [what](WriteTx& tx) -> std::expected<void, StoreError> {
    tx.changed_id(Topic::kDraft, what);
    return tx.conn().exec("INSERT INTO seq(what) VALUES ('" + what + "')");
  };
}

// The draft ids of the change sets published so far, in order.
std::vector<std::string> published(ChangeReceiver& rx) {
  std::vector<std::string> ids;
  while (auto change = rx.try_recv()) {
    const auto drafts = (*change)->ids.find(Topic::kDraft);
    if (drafts == (*change)->ids.end()) continue;
    ids.insert(ids.end(), drafts->second.begin(), drafts->second.end());
  }
  return ids;
}

TEST(SharedCommit, QueuedBackgroundJobsCommitOnceAndAnswerAfterIt) {
  Store store;
  auto rx = store.db().subscribe();
  testing::HeldWrite hold(store.db());
  const std::vector<std::string> names = {"b1", "b2", "b3"};
  std::vector<std::promise<std::string>> seen(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    store.db().write_background_async(append(names[i]), [&, i](std::expected<void, StoreError> r) {
      EXPECT_TRUE(r);
      // What a reader sees when the job answers.
      seen[i].set_value(store.committed());
    });
  }
  hold.release();
  for (auto& s : seen) EXPECT_EQ(s.get_future().get(), "b1,b2,b3");
  EXPECT_EQ(store.commits(), 2) << "the held write, then one commit of the three";
  // Each job's change set once, in order, with revisions one apart.
  EXPECT_EQ(published(rx), names);
  EXPECT_EQ(store.db().current_rev(), Rev(3));
}

// A job that fails, throws or meets a constraint among others sharing the transaction
// answers its own error; its rows and its revision go, the others' commit.
TEST(SharedCommit, AFailingJobAmongSharedOnesRollsBackOnlyItself) {
  struct Case {
    const char* name;
    Body failing;
  };
  const std::vector<Case> cases = {
      {"error",
       [](WriteTx& tx) -> std::expected<void, StoreError> {
         tx.changed_id(Topic::kDraft, "bad");
         ORVEL_TRY_VOID(tx.conn().exec("INSERT INTO seq(what) VALUES ('bad')"));
         return std::unexpected(StoreError::invalid("refused"));
       }},
      {"throws",
       [](WriteTx& tx) -> std::expected<void, StoreError> {
         tx.changed_id(Topic::kDraft, "bad");
         ORVEL_TRY_VOID(tx.conn().exec("INSERT INTO seq(what) VALUES ('bad')"));
         throw std::runtime_error("boom");
       }},
      {"constraint",
       [](WriteTx& tx) -> std::expected<void, StoreError> {
         tx.changed_id(Topic::kDraft, "bad");
         ORVEL_TRY_VOID(tx.conn().exec("INSERT INTO seq(what) VALUES ('bad')"));
         return tx.conn().exec("INSERT INTO seq(what) VALUES (NULL)");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Store store;
    auto rx = store.db().subscribe();
    testing::HeldWrite hold(store.db());
    std::promise<std::expected<void, StoreError>> first, failed, last;
    store.db().write_background_async(append("b1"), [&](auto r) { first.set_value(r); });
    store.db().write_background_async(c.failing, [&](auto r) { failed.set_value(r); });
    store.db().write_background_async(append("b3"), [&](auto r) { last.set_value(r); });
    hold.release();
    EXPECT_THAT(first.get_future().get(), IsOk());
    EXPECT_FALSE(failed.get_future().get().has_value());
    EXPECT_THAT(last.get_future().get(), IsOk());
    EXPECT_EQ(store.committed(), "b1,b3");
    EXPECT_EQ(store.commits(), 2);
    EXPECT_EQ(published(rx), (std::vector<std::string>{"b1", "b3"}));
    EXPECT_EQ(store.db().current_rev(), Rev(2));
    // The writer goes on serving after the failure.
    EXPECT_THAT(store.db().write(append("after")), IsOk());
    EXPECT_EQ(store.committed(), "b1,b3,after");
  }
}

// A foreground write that arrives while a background job runs goes next: it waits for the
// job running (or the step of it) and that commit, not for the background jobs queued
// before it nor the job's further steps. What it sees committed counts what it waited for.
TEST(SharedCommit, AForegroundWriteWaitsForTheRunningJobOrStepOnly) {
  struct Case {
    const char* name;
    int steps;       // steps of the running job; 1 is a plain job
    int arrives_at;  // the step running when the foreground write is queued
    std::string seen_by_user;
    std::string order;
  };
  const std::vector<Case> cases = {
      {"plain job", 1, 1, "s1", "s1,u,b1,b2"},
      {"second of four steps", 4, 2, "s1,s2", "s1,s2,u,s3,s4,b1,b2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Store store;
    auto rx = store.db().subscribe();
    // Counted down by the step the write arrives at, or by the job's answer should that
    // step never come.
    std::latch in_step(1);
    std::atomic<bool> signalled{false};
    const auto signal = [&] {
      if (!signalled.exchange(true)) in_step.count_down();
    };
    std::promise<void> go_on;
    std::shared_future<void> going = go_on.get_future().share();
    int step = 0;
    std::promise<std::expected<void, StoreError>> stepped;
    store.db().write_background_async(
        [&](WriteTx& tx) -> std::expected<void, StoreError> {
          const std::string name = "s" + std::to_string(++step);
          tx.changed_id(Topic::kDraft, name);
          ORVEL_TRY_VOID(tx.conn().exec("INSERT INTO seq(what) VALUES ('" + name + "')"));
          if (step == c.arrives_at) {
            signal();
            going.wait();
          }
          if (step < c.steps) tx.run_again();
          return {};
        },
        [&](auto r) {
          stepped.set_value(r);
          signal();
        });
    in_step.wait();

    std::promise<void> b1_done, b2_done;
    store.db().write_background_async(append("b1"), [&](auto) { b1_done.set_value(); });
    store.db().write_background_async(append("b2"), [&](auto) { b2_done.set_value(); });
    std::string seen_by_user;
    std::promise<std::expected<void, StoreError>> user;
    store.db().write_async(
        [&](WriteTx& tx) -> std::expected<void, StoreError> {
          seen_by_user = store.committed();
          return tx.conn().exec("INSERT INTO seq(what) VALUES ('u')");
        },
        [&](auto r) { user.set_value(r); });
    go_on.set_value();
    EXPECT_THAT(user.get_future().get(), IsOk());
    EXPECT_THAT(stepped.get_future().get(), IsOk());
    b1_done.get_future().wait();
    b2_done.get_future().wait();

    EXPECT_EQ(seen_by_user, c.seen_by_user) << "committed before the user's write started";
    EXPECT_EQ(store.committed(), c.order);
    // Every step's change set once, then the queued jobs'.
    std::vector<std::string> expected;
    for (int s = 1; s <= c.steps; ++s) expected.push_back("s" + std::to_string(s));
    expected.insert(expected.end(), {"b1", "b2"});
    EXPECT_EQ(published(rx), expected);
  }
}

// A step that fails rolls back only itself: the job's earlier steps stay committed, as
// separate jobs' would, and the job answers the failure.
TEST(SharedCommit, AFailingStepKeepsTheStepsBeforeIt) {
  Store store;
  int step = 0;
  auto done = store.db().write_background([&](WriteTx& tx) -> std::expected<void, StoreError> {
    const std::string name = "s" + std::to_string(++step);
    ORVEL_TRY_VOID(tx.conn().exec("INSERT INTO seq(what) VALUES ('" + name + "')"));
    if (step == 3) return std::unexpected(StoreError::invalid("refused"));
    tx.run_again();
    return {};
  });
  EXPECT_FALSE(done.has_value());
  EXPECT_EQ(step, 3);
  EXPECT_EQ(store.committed(), "s1,s2");
}

}  // namespace
}  // namespace orvel::store
