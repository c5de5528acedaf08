// Full-text rows written by background steps that share one transaction wait for its
// commit: the steps of a commit add one segment to the index, not one each; a step rolled
// back takes only its own rows back; whatever reads or changes the index meanwhile (a later
// step, another job, a foreground write) sees the rows written before it; and a commit that
// fails leaves none of its rows in the index.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <latch>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "../fixture.h"

#include "orvel/base/expected.h"
#include "orvel/store/fts.h"
#include "orvel/testing/expected.h"
#include "orvel/testing/temp_dir.h"

namespace orvel::store {
namespace {

using orvel::testing::IsOk;
using Ids = std::vector<std::int64_t>;
using Action = std::function<std::expected<void, StoreError>(WriteTx&)>;
// One step of a job: its actions in order.
using Step = std::vector<Action>;

Action insert(std::int64_t id, std::string body = {}) {
  return [id, body](WriteTx& tx) {
    return fts::insert(tx, id,
                       {.subject = "note", .body = "shared w" + std::to_string(id) + " " + body});
  };
}

Action upsert(std::int64_t id, std::string body) {
  return [id, body](WriteTx& tx) { return fts::upsert(tx, id, {.subject = "note", .body = body}); };
}

Action remove(std::int64_t id) {
  return [id](WriteTx& tx) { return fts::remove(tx, id); };
}

Action clear() {
  return [](WriteTx& tx) { return fts::clear(tx); };
}

Action refuse() {
  return [](WriteTx&) -> std::expected<void, StoreError> {
    return std::unexpected(StoreError::invalid("refused"));
  };
}

Action throws() {
  return [](WriteTx&) -> std::expected<void, StoreError> { throw std::runtime_error("boom"); };
}

// A text of many words, so that its row takes index pages of its own.
std::string long_text(int words) {
  std::string text;
  for (int i = 0; i < words; ++i) text += "word" + std::to_string(i) + " ";
  return text;
}

class HeldTextTest : public ::testing::Test {
 protected:
  HeldTextTest() {
    auto db = Db::open(testing::test_options(dir_.path() / "orvel.db"));
    EXPECT_THAT(db, IsOk());
    db_.emplace(std::move(*db));
    db_->watch_writes([this](std::chrono::nanoseconds) { commits_.fetch_add(1); });
  }
  ~HeldTextTest() override { db_->watch_writes({}); }
  HeldTextTest(const HeldTextTest&) = delete;
  HeldTextTest& operator=(const HeldTextTest&) = delete;

  // The body of one background job that runs `steps` in order.
  static Action job(std::vector<Step> steps) {
    auto next = std::make_shared<std::size_t>(0);
    return [steps = std::move(steps), next](WriteTx& tx) -> std::expected<void, StoreError> {
      for (const Action& action : steps.at((*next)++)) ORVEL_TRY_VOID(action(tx));
      if (*next < steps.size()) tx.run_again();
      return {};
    };
  }

  Ids match(const std::string& query) {
    auto ids = db_->read([&](const Connection& c) { return matches(c, query); });
    EXPECT_THAT(ids, IsOk());
    return ids.value_or(Ids{99});
  }

  static std::expected<Ids, StoreError> matches(const Connection& c, const std::string& query) {
    ORVEL_TRY(auto st,
              c.prepare("SELECT rowid FROM message_fts WHERE message_fts MATCH ?1 ORDER BY rowid"));
    ORVEL_TRY_VOID(st.bind(1, query));
    Ids out;
    while (st.step().value_or(false)) out.push_back(st.column_int64(0));
    return out;
  }

  // The segments the index holds (a segment's pages share the high bits of their ids; its
  // deletion marks count apart, above them).
  std::int64_t segments() {
    auto n = db_->read([](const Connection& c) -> std::expected<std::int64_t, StoreError> {
      ORVEL_TRY(auto st, c.prepare("SELECT count(DISTINCT id >> 37) FROM message_fts_data "
                                   "WHERE id >> 37 BETWEEN 1 AND 65535"));
      ORVEL_TRY_VOID(st.step());
      return st.column_int64(0);
    });
    EXPECT_THAT(n, IsOk());
    return n.value_or(-1);
  }

  orvel::testing::TempDir dir_;
  std::optional<Db> db_;
  std::atomic<int> commits_{0};
};

// The steps of one job that share a commit write their rows as one segment, each row in its
// last form; each commit of them (when the writer commits between steps) adds one.
TEST_F(HeldTextTest, StepsSharingACommitAddOneSegment) {
  const int before = commits_.load();
  // Three steps: four segments would have the index merge them into one.
  ASSERT_THAT(db_->write_background(job({{insert(1), insert(2), insert(3)},
                                         {insert(4), insert(5), upsert(2, "changed")},
                                         {insert(6), insert(7)}})),
              IsOk());
  EXPECT_EQ(match("shared"), (Ids{1, 3, 4, 5, 6, 7}));
  EXPECT_EQ(match("changed"), Ids{2});
  EXPECT_EQ(match("w2"), Ids{}) << "the row a later step replaced";
  EXPECT_EQ(segments(), commits_.load() - before);
}

// A step that fails takes back its own rows only: those of the job's steps before it are
// committed and found, also when the failing step had the held rows written (a delete goes
// through the index as the transaction's rows so far make it) before it failed.
TEST_F(HeldTextTest, ARolledBackStepLeavesNoneOfItsRows) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    Ids found;
  };
  const std::vector<Case> cases = {
      {"a refused step", {{insert(1), insert(2)}, {insert(3), refuse()}}, {1, 2}},
      {"a step that throws", {{insert(1), insert(2)}, {insert(3), throws()}}, {1, 2}},
      {"a step refused after a delete",
       {{insert(1), insert(2)}, {insert(3), remove(9), refuse()}},
       {1, 2}},
      {"a step refused after clearing", {{insert(1)}, {insert(2), clear(), refuse()}}, {1}},
      {"a refused first step", {{insert(1), refuse()}, {insert(2)}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_THAT(db_->write([](WriteTx& tx) { return fts::clear(tx); }), IsOk());
    EXPECT_FALSE(db_->write_background(job(c.steps)).has_value());
    EXPECT_EQ(match("shared"), c.found);
    // The writer goes on: a later job's rows are found beside them.
    ASSERT_THAT(db_->write_background(job({{insert(20)}})), IsOk());
    Ids with_later = c.found;
    with_later.push_back(20);
    EXPECT_EQ(match("shared"), with_later);
  }
}

// What changes the index in a later step acts on the rows earlier steps hold back: a removed
// row is not written after its removal, a cleared index stays clear of them.
TEST_F(HeldTextTest, ALaterStepChangesTheRowsHeldBeforeIt) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    Ids found;
  };
  const std::vector<Case> cases = {
      {"removed", {{insert(7), insert(8)}, {remove(7)}}, {8}},
      {"removed and written again", {{insert(7)}, {remove(7)}, {insert(7)}}, {7}},
      {"cleared", {{insert(1), insert(2)}, {clear()}, {insert(3)}}, {3}},
      {"replaced", {{insert(4, "old")}, {upsert(4, "shared new")}}, {4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_THAT(db_->write([](WriteTx& tx) { return fts::clear(tx); }), IsOk());
    ASSERT_THAT(db_->write_background(job(c.steps)), IsOk());
    EXPECT_EQ(match("shared"), c.found);
    EXPECT_EQ(match("old"), Ids{});
  }
}

// Another job that shares the transaction, and a foreground write that comes between two
// steps, read the index with the rows written before them.
TEST_F(HeldTextTest, AnotherJobAndAForegroundWriteSeeTheRowsBeforeThem) {
  {
    SCOPED_TRACE("another job in the shared transaction");
    testing::HeldWrite hold(*db_);
    std::promise<std::expected<Ids, StoreError>> seen;
    std::promise<std::expected<void, StoreError>> first, second;
    db_->write_background_async(job({{insert(5)}}), [&](auto r) { first.set_value(r); });
    db_->write_background_async(
        [&](WriteTx& tx) -> std::expected<void, StoreError> {
          seen.set_value(matches(tx.conn(), "shared"));
          return {};
        },
        [&](auto r) { second.set_value(r); });
    hold.release();
    EXPECT_THAT(first.get_future().get(), IsOk());
    EXPECT_THAT(second.get_future().get(), IsOk());
    auto ids = seen.get_future().get();
    ASSERT_THAT(ids, IsOk());
    EXPECT_EQ(*ids, Ids{5});
  }
  {
    SCOPED_TRACE("a foreground write between two steps");
    ASSERT_THAT(db_->write([](WriteTx& tx) { return fts::clear(tx); }), IsOk());
    std::latch in_step(1);
    std::promise<void> go_on;
    std::shared_future<void> going = go_on.get_future().share();
    int step = 0;
    std::promise<std::expected<void, StoreError>> stepped;
    db_->write_background_async(
        [&](WriteTx& tx) -> std::expected<void, StoreError> {
          ++step;
          ORVEL_TRY_VOID(insert(step)(tx));
          if (step == 1) {
            in_step.count_down();
            going.wait();
            tx.run_again();
          }
          return {};
        },
        [&](auto r) { stepped.set_value(r); });
    in_step.wait();
    std::optional<std::expected<Ids, StoreError>> seen_in_write;
    std::promise<std::expected<void, StoreError>> user;
    db_->write_async(
        [&](WriteTx& tx) -> std::expected<void, StoreError> {
          seen_in_write = matches(tx.conn(), "shared");
          return fts::insert(tx, 10, {.body = "shared user"});
        },
        [&](auto r) { user.set_value(r); });
    go_on.set_value();
    EXPECT_THAT(user.get_future().get(), IsOk());
    EXPECT_THAT(stepped.get_future().get(), IsOk());
    ASSERT_TRUE(seen_in_write.has_value());
    ASSERT_THAT(*seen_in_write, IsOk());
    EXPECT_EQ(**seen_in_write, Ids{1}) << "the step before it, committed";
    EXPECT_EQ(match("shared"), (Ids{1, 2, 10}));
  }
}

// The rows are written just before the COMMIT: when that fails (here the file may not grow),
// every job of the transaction answers the failure and the index holds none of their rows.
TEST_F(HeldTextTest, AFailedCommitLeavesTheIndexWithoutItsRows) {
  std::promise<std::expected<void, StoreError>> first, second;
  {
    testing::HeldWrite hold(*db_);
    db_->write_background_async(job({{insert(1, long_text(2000))}}),
                                [&](auto r) { first.set_value(r); });
    db_->write_background_async(
        job({{[](WriteTx& tx) -> std::expected<void, StoreError> {
                ORVEL_TRY(auto pages, tx.conn().query_int64("PRAGMA page_count"));
                return tx.conn().exec("PRAGMA max_page_count = " + std::to_string(pages.value()));
              },
              insert(2, long_text(4000))}}),
        [&](auto r) { second.set_value(r); });
    hold.release();
  }
  EXPECT_FALSE(first.get_future().get().has_value());
  EXPECT_FALSE(second.get_future().get().has_value());
  ASSERT_THAT(
      db_->write([](WriteTx& tx) { return tx.conn().exec("PRAGMA max_page_count = 1073741823"); }),
      IsOk());
  EXPECT_EQ(match("shared"), Ids{});
  EXPECT_EQ(match("word1"), Ids{});
  ASSERT_THAT(db_->write_background(job({{insert(3)}})), IsOk());
  EXPECT_EQ(match("shared"), Ids{3});
}

}  // namespace
}  // namespace orvel::store
