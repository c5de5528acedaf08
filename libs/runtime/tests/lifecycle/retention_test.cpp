// Retention on a real encrypted store: the cut-off arithmetic, which accounts are due,
// keyset batches of 500, protected rows that survive a trim, the daily removal of empty
// conversations and unreferenced blobs, and the standing loop's triggers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <limits>
#include <string>
#include <thread>

#include "../fixture.h"
#include "orvel/kernel/event.h"
#include "orvel/kernel/op_frame.h"
#include "orvel/runtime/retention.h"
#include "orvel/runtime/task.h"
#include "orvel/store/write_tx.h"
#include "orvel/testing/log_capture.h"

namespace orvel::runtime {
namespace {

using namespace std::chrono_literals;
using retention::TrimReport;
using retention::WindowTrim;

constexpr std::int64_t kNow = 1'700'000'000'000;
// A year's window at kNow.
constexpr std::int64_t kYearCutoff = 1'668'723'200'000;
constexpr std::int64_t kOld = kYearCutoff - 1000;

TEST(RetentionCutoff, FollowsTheWindowInThirtyDayMonthsLessTwoDays) {
  struct Case {
    std::int64_t now;
    std::int64_t months;
    std::int64_t cutoff;
  };
  const Case cases[] = {
      {kNow, 12, kYearCutoff},
      {kNow + 999, 12, kYearCutoff},  // milliseconds below a second are dropped
      {kNow, 0, kNow - 172'800'000},
      {kNow, 4'294'967'295LL, -172'800'000},  // a window older than the epoch keeps all
      {-1, 0, -172'800'000},                  // rounded toward minus infinity, then raised to 0
      {0, 1, -172'800'000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(retention::cutoff_of(c.now, c.months), c.cutoff) << c.now << " " << c.months;
  }
}

class Retention : public ::testing::Test {
 protected:
  explicit Retention(const std::function<void(store::DbOptions&)>& adjust = {}) : db_(adjust) {
    db_.set_now(kNow);
    add(1, 12);
  }

  // An account with a window of `months` whose synchronisation has settled.
  void add(std::int64_t id, std::int64_t months, const std::string& status = "ok",
           const std::string& phase = "steady", int engine = 2) const {
    db_.add_account(id, 0, status);
    db_.exec("UPDATE account SET sync_depth_months = " + std::to_string(months) +
             " WHERE id = " + std::to_string(id));
    db_.exec("INSERT INTO sync_cursor(account_id, phase, engine_version) VALUES(" +
             std::to_string(id) + ", '" + phase + "', " + std::to_string(engine) + ")");
  }
  // A message of the account in conversation `conversation` (made when missing).
  void message(std::int64_t id, std::int64_t conversation, std::int64_t internal_at,
               std::int64_t account = 1, const std::string& extra_cols = "",
               const std::string& extra_vals = "") const {
    db_.exec("INSERT OR IGNORE INTO conversation(id, account_id, remote_id) VALUES(" +
             std::to_string(conversation) + ", " + std::to_string(account) + ", 't" +
             std::to_string(conversation) + "')");
    db_.exec(
        "INSERT INTO message(id, account_id, conversation_id, remote_id, sent_at, "
        "internal_at, is_outgoing, body_state" +
        extra_cols + ") VALUES(" + std::to_string(id) + ", " + std::to_string(account) + ", " +
        std::to_string(conversation) + ", 'm" + std::to_string(id) + "', 0, " +
        std::to_string(internal_at) + ", 0, 'metadata'" + extra_vals + ")");
  }
  // Conversations 1 to `last` of account 1, without messages.
  void empty_conversations(int last) const {
    for (int id = 1; id <= last; ++id) {
      db_.exec("INSERT INTO conversation(id, account_id, remote_id) VALUES(" + std::to_string(id) +
               ", 1, 'c" + std::to_string(id) + "')");
    }
  }

  std::int64_t count(const std::string& sql) const {
    auto text = db_.text(sql);
    return text ? std::stoll(*text) : -1;
  }
  bool alive(std::int64_t message) const {
    return count("SELECT COUNT(*) FROM message WHERE id = " + std::to_string(message) +
                 " AND remote_id NOT LIKE 'orvel:trim-anchor:%'") == 1;
  }
  retention::ApiResult<std::optional<TrimReport>> pass(std::int64_t now = kNow) {
    return testing::run_on(io_, retention::run_due(db_.db(), now));
  }
  retention::Due due(std::int64_t now = kNow) const {
    auto read = db_.db().read(
        [&](const store::Connection& conn) -> std::expected<retention::Due, store::StoreError> {
          auto found = retention::due(conn, now);
          if (!found) return std::unexpected(store::StoreError::invalid("read failed"));
          return std::move(*found);
        });
    EXPECT_TRUE(read.has_value());
    return read.value_or(retention::Due{});
  }
  // One batch over (lower, upper] of account 1 at the year's cut-off.
  std::optional<std::int64_t> batch(std::int64_t lower, std::int64_t upper, TrimReport& report,
                                    std::int64_t limit = retention::kBatch) {
    auto done = testing::run_on(
        io_, kernel::frame::write<std::optional<std::int64_t>>(db_.db(), [&](store::WriteTx& tx) {
          return retention::trim_batch(tx, {.account_id = 1, .cutoff = kYearCutoff}, lower, upper,
                                       report, limit);
        }));
    EXPECT_TRUE(done.has_value()) << (done ? "" : done.error().message);
    return done.value_or(std::nullopt);
  }

  asio::io_context io_;
  testing::TempDb db_;
};

TEST_F(Retention, OnlySettledAccountsWithAMovedWindowAreDue) {
  add(2, 12, "removing");
  add(3, 12, "ok", "initial");
  add(4, 12, "ok", "steady", 1);
  db_.add_account(5);  // no window
  db_.exec("INSERT INTO sync_cursor(account_id, phase, engine_version) VALUES(5, 'steady', 2)");
  add(6, 12);
  add(7, 12);
  add(8, 12);
  add(9, 12);
  const auto window = [](std::int64_t cutoff) {
    return R"({"cutoff":)" + std::to_string(cutoff) + R"(,"mark":42})";
  };
  db_.put("account:6", "runtime.retention.window", window(kYearCutoff - 86'399'999));
  db_.put("account:7", "runtime.retention.window", window(kYearCutoff + 86'400'000));
  db_.put("account:8", "runtime.retention.window", R"({"cutoff":"soon"})");
  db_.put("account:9", "runtime.retention.window", R"({"mark":17})");
  // Past the signed 64-bit range a member does not read, and neither does its window: no
  // mark wrapped to -1, no cut-off wrapped next to this one.
  add(10, 12);
  add(11, 12);
  add(12, 12);
  db_.put("account:10", "runtime.retention.window", R"({"mark":18446744073709551615})");
  db_.put("account:11", "runtime.retention.window",
          R"({"cutoff":)" + std::to_string(static_cast<std::uint64_t>(kYearCutoff) + (1ULL << 63)) +
              R"(,"mark":5})");
  db_.put("account:12", "runtime.retention.window", R"({"cutoff":1.5,"mark":5})");
  // Only an object is a stored window: an array naming the same cut-off is none.
  add(13, 12);
  db_.put("account:13", "runtime.retention.window", "[" + std::to_string(kYearCutoff) + ",42]");
  const auto found = due();
  EXPECT_THAT(
      found.windows,
      ::testing::ElementsAre(
          WindowTrim{1, kYearCutoff, std::nullopt}, WindowTrim{7, kYearCutoff, 42},
          WindowTrim{8, kYearCutoff, std::nullopt}, WindowTrim{9, kYearCutoff, 17},
          WindowTrim{10, kYearCutoff, std::nullopt}, WindowTrim{11, kYearCutoff, std::nullopt},
          WindowTrim{12, kYearCutoff, std::nullopt}, WindowTrim{13, kYearCutoff, std::nullopt}));
  EXPECT_TRUE(found.daily);
}

TEST_F(Retention, TheDailyPassIsDueADayAfterTheLastOne) {
  db_.put("account:1", "runtime.retention.window",
          R"({"cutoff":)" + std::to_string(kYearCutoff) + "}");
  struct Case {
    std::optional<std::string> swept;
    bool daily;
  };
  const Case cases[] = {
      {std::nullopt, true},
      {R"({"at":)" + std::to_string(kNow - 86'399'999) + "}", false},
      {R"({"at":)" + std::to_string(kNow - 86'400'000) + "}", true},
      {R"({"at":"yesterday"})", true},
      {"not json", true},
      // Only a missing or non-integer "at" makes an unreadable record; a member beside it
      // is no reason to sweep again, and a moment ahead of now is no day gone.
      {R"({"at":)" + std::to_string(kNow - 1000) + R"(,"by":"me"})", false},
      {R"({"at":)" + std::to_string(kNow + 86'400'000) + "}", false},
      {R"({"at":-9223372036854775808})", true},
      {R"({"at":null})", true},
      {R"({"at":1.7e12})", true},
      {"[" + std::to_string(kNow - 1000) + "]", true},
      {"{}", true},
  };
  for (const auto& c : cases) {
    db_.exec("DELETE FROM setting WHERE key = 'runtime.retention.sweptAt'");
    if (c.swept) db_.put("global", "runtime.retention.sweptAt", *c.swept);
    const auto found = due();
    EXPECT_TRUE(found.windows.empty());
    EXPECT_EQ(found.daily, c.daily) << c.swept.value_or("(none)");
  }
}

TEST_F(Retention, BatchesWalkTheRangeFiveHundredAtATime) {
  // 1001 old messages, the first 500 all protected by thread states of their conversations.
  for (std::int64_t id = 1; id <= 1001; ++id) message(id, id, kOld);
  db_.exec(
      "INSERT INTO conversation_state(conversation_id, pinned_at, device_id, updated_at) "
      "SELECT id, 1, 'd', 0 FROM conversation WHERE id <= 500");
  TrimReport report;
  EXPECT_EQ(batch(0, 1001, report), std::optional<std::int64_t>(500));
  EXPECT_EQ(report.kept, 500u);
  EXPECT_EQ(report.messages, 0u);
  EXPECT_EQ(batch(500, 1001, report), std::optional<std::int64_t>(1000));
  EXPECT_EQ(batch(1000, 1001, report), std::nullopt);
  EXPECT_EQ(report.messages, 501u);
  EXPECT_EQ(report.kept, 500u);
  // The upper bound is inclusive, the lower exclusive.
  message(1002, 1002, kOld);
  message(1003, 1003, kOld);
  TrimReport second;
  EXPECT_EQ(batch(1002, 1003, second), std::nullopt);
  EXPECT_TRUE(alive(1002));
  EXPECT_FALSE(alive(1003));
}

TEST_F(Retention, ASmallerBatchWalksTheSameRangeInItsOwnSteps) {
  for (std::int64_t id = 1; id <= 20; ++id) message(id, id, kOld);
  db_.exec(
      "INSERT INTO conversation_state(conversation_id, pinned_at, device_id, updated_at) "
      "SELECT id, 1, 'd', 0 FROM conversation WHERE id % 3 = 0");
  TrimReport report;
  std::vector<std::optional<std::int64_t>> steps;
  std::int64_t lower = 0;
  for (;;) {
    auto next = batch(lower, 20, report, 7);
    steps.push_back(next);
    if (!next) break;
    lower = *next;
  }
  EXPECT_EQ(steps, (std::vector<std::optional<std::int64_t>>{7, 14, std::nullopt}));
  EXPECT_EQ(report.kept, 6u);
  EXPECT_EQ(report.messages, 14u);
}

// A plan walks the range in id order and hands over to the account's index when the walk
// meets mostly other mail; either way it names the first qualifying messages in id order.
TEST_F(Retention, APlanNamesTheFirstQualifyingMessagesWhereverTheWalkStops) {
  add(2, 12);
  for (std::int64_t id = 1; id <= 40; ++id) message(id, id, kOld, id % 10 == 0 ? 1 : 2);
  for (std::int64_t id = 41; id <= 45; ++id) message(id, id, kOld);
  message(46, 46, kNow);                            // inside the window
  message(47, 47, kOld, 1, ", deleted_at", ", 5");  // already deleted
  message(48, 48, kOld);
  struct Case {
    std::int64_t lower, upper, limit;
    std::vector<std::int64_t> candidates;
    std::optional<std::int64_t> next;
  };
  const std::vector<Case> cases = {
      {0, 48, 3, {10, 20, 30}, 30},          // the index finishes after 12 rows
      {0, 48, 5, {10, 20, 30, 40, 41}, 41},  // the walk ends on a candidate, the index goes on
      {30, 48, 10, {40, 41, 42, 43, 44, 45, 48}, std::nullopt},  // the walk reaches the end
      {42, 45, 3, {43, 44, 45}, 45},                             // full within the walk
      {0, 9, 2, {}, std::nullopt},  // the walk ends the range, the index finds nothing
  };
  for (const auto& c : cases) {
    auto plan = db_.db().read([&](const store::Connection& conn)
                                  -> std::expected<retention::TrimPlan, store::StoreError> {
      auto planned = retention::plan_batch(conn, {.account_id = 1, .cutoff = kYearCutoff}, c.lower,
                                           c.upper, c.limit);
      if (!planned) return std::unexpected(store::StoreError::invalid("plan failed"));
      return std::move(*planned);
    });
    ASSERT_TRUE(plan.has_value());
    EXPECT_EQ(plan->candidates, c.candidates) << c.lower << " " << c.limit;
    EXPECT_EQ(plan->next, c.next) << c.lower << " " << c.limit;
  }
}

// The standing loop plans a batch on a reader and writes it later: what changed between the
// two is judged as it is at the write.
TEST_F(Retention, APlannedBatchTrimsOnlyWhatStillQualifiesAtTheWrite) {
  for (std::int64_t id = 1; id <= 7; ++id) message(id, id, kOld);
  const retention::WindowTrim window{.account_id = 1, .cutoff = kYearCutoff};
  auto plan = db_.db().read(
      [&](const store::Connection& conn) -> std::expected<retention::TrimPlan, store::StoreError> {
        auto planned = retention::plan_batch(conn, window, 0, 7, 7);
        if (!planned) return std::unexpected(store::StoreError::invalid("plan failed"));
        return std::move(*planned);
      });
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->candidates, (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(plan->next, std::optional<std::int64_t>(7));
  db_.exec(
      "INSERT INTO conversation_state(conversation_id, pinned_at, device_id, updated_at) "
      "VALUES(2, 5, 'd', 0)");
  db_.exec("DELETE FROM message WHERE id = 3");
  db_.exec("UPDATE message SET deleted_at = 9 WHERE id = 4");
  db_.exec("UPDATE message SET internal_at = " + std::to_string(kNow) + " WHERE id = 5");
  db_.exec("UPDATE message SET internal_at = 0 WHERE id = 6");
  TrimReport report;
  auto done = testing::run_on(
      io_, kernel::frame::write<std::optional<std::int64_t>>(db_.db(), [&](store::WriteTx& tx) {
        return retention::trim_planned(tx, window, *plan, report);
      }));
  ASSERT_TRUE(done.has_value()) << done.error().message;
  EXPECT_EQ(*done, std::optional<std::int64_t>(7));
  EXPECT_FALSE(alive(1));
  EXPECT_TRUE(alive(2));  // its thread was pinned after the plan
  EXPECT_EQ(count("SELECT COUNT(*) FROM message WHERE id = 4 AND deleted_at = 9"), 1);
  EXPECT_TRUE(alive(5));  // back inside the window
  EXPECT_TRUE(alive(6));  // no receive time any more
  EXPECT_FALSE(alive(7));
  EXPECT_EQ(report.kept, 1u);
  EXPECT_EQ(report.messages, 2u);
}

// The pass's batch size follows how long the last batch worked, within 50 and 500 rows.
TEST(RetentionPace, TheNextBatchFollowsTheLastOnesWorkWithinItsBounds) {
  struct Case {
    std::int64_t limit;
    std::int64_t took_us;
    std::int64_t next;
  };
  const Case cases[] = {
      {500, 10'000, 500},  // quick: stays at the largest batch
      {500, 40'000, 250},  // twice the target: half the rows
      {500, 400'000, 50},  // very slow: never below the smallest batch
      {100, 5'000, 200},   // quick after slow: grows, at most doubled
      {400, 16'000, 500},  // never above 500
      {200, 0, 400},       // a batch too quick to measure counts as 1 us
  };
  for (const auto& c : cases) {
    EXPECT_EQ(retention::next_batch_limit(c.limit, c.took_us), c.next)
        << c.limit << " " << c.took_us;
  }
}

// Each row names what keeps an old message ({m}, in conversation {m}) from being trimmed.
TEST_F(Retention, ProtectedMessagesSurviveAndCountAsKept) {
  struct Case {
    std::string what;
    std::string sql;
  };
  const std::string draft =
      "INSERT INTO draft(id, account_id, kind, to_json, cc_json, bcc_json, doc_json, "
      "doc_version, attachments_json, origin, state, remote_state, local_rev, updated_at, "
      "reply_to_message_id) VALUES('d{m}', 1, 'reply', '[]', '[]', '[]', '{doc}', 1, '[]', "
      "'user', 'editing', 'local_only', 1, 0, {reply})";
  const std::string action =
      "INSERT INTO action(id, seq, kind, origin, caller, account_ids_json, target_json, "
      "params_json, undo_class, status, device_id, created_at) VALUES('a{m}', {m}, 'archive', "
      "'user', 'ui', '[1]', '{target}', '{}', 'reversible', 'applied', 'd', 0)";
  auto with = [](std::string text, const std::string& key, const std::string& value) {
    for (auto at = text.find(key); at != std::string::npos; at = text.find(key)) {
      text.replace(at, key.size(), value);
    }
    return text;
  };
  const std::vector<Case> cases = {
      {"a draft replying to it", with(with(draft, "{doc}", "{}"), "{reply}", "{m}")},
      {"a draft quoting it in its document",
       with(with(draft, "{doc}", R"({"blocks":[{"messageId":{m}}]})"), "{reply}", "NULL")},
      {"a pinned thread",
       "INSERT INTO conversation_state(conversation_id, pinned_at, device_id, updated_at) "
       "VALUES({m}, 5, 'd', 0)"},
      {"a tracked message",
       "INSERT INTO conversation(id, account_id, remote_id) VALUES({m} + 1000, 1, 'x{m}'); "
       "INSERT INTO conversation_state(conversation_id, track_until, track_message_id, "
       "device_id, updated_at) VALUES({m} + 1000, 5, {m}, 'd', 0)"},
      {"a suggestion",
       "INSERT INTO suggestion(account_id, message_id, kind, source_version, status, "
       "created_at) VALUES(1, {m}, 'archive', 1, 'pending', 0)"},
      {"the journal naming its thread", with(action, "{target}", R"({"threadIds":[{m}]})")},
      {"the journal naming it", with(action, "{target}", R"({"message_ids":[{m}]})")},
      {"a starred message",
       "INSERT INTO label(id, account_id, remote_id, name, role) VALUES({m}, 1, 'l{m}', 'Starred', "
       "'starred'); INSERT INTO message_label(message_id, label_id) VALUES({m}, {m})"},
      {"a stored raw copy",
       "INSERT INTO blob(id, sha256, kind, size, state, refcount, created_at) VALUES({m}, "
       "randomblob(32), 'raw', 1, 'complete', 1, 0); UPDATE message SET raw_blob_id = {m} "
       "WHERE id = {m}"},
      {"a recent message in its thread",
       "INSERT INTO message(id, account_id, conversation_id, remote_id, sent_at, internal_at, "
       "is_outgoing, body_state) VALUES({m} + 2000, 1, {m}, 'r{m}', 0, " +
           std::to_string(kNow) + ", 0, 'metadata')"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto id = static_cast<std::int64_t>(100 + i);
    message(id, id, kOld);
    db_.exec(with(cases[i].sql, "{m}", std::to_string(id)));
  }
  message(20, 20, kOld);  // nothing holds it
  auto report = pass();
  ASSERT_TRUE(report.has_value()) << report.error().message;
  ASSERT_TRUE(report->has_value());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_TRUE(alive(static_cast<std::int64_t>(100 + i))) << cases[i].what;
  }
  EXPECT_FALSE(alive(20));
  EXPECT_EQ((*report)->kept, cases.size());
  EXPECT_EQ((*report)->messages, 1u);
}

TEST_F(Retention, MailStillInsideTheWindowOrWithoutATimeIsNeverACandidate) {
  message(1, 1, kYearCutoff);                     // at the cut-off
  message(2, 2, 0);                               // receive time missing
  message(3, 3, kOld, 1, ", deleted_at", ", 5");  // already deleted
  message(4, 4, kOld);
  add(2, 12);
  message(5, 5, kOld, 2);
  add(3, 12, "removing");
  message(6, 6, kOld, 3);
  auto report = pass();
  ASSERT_TRUE(report.has_value());
  EXPECT_TRUE(alive(1));
  EXPECT_TRUE(alive(2));
  EXPECT_TRUE(alive(3));
  EXPECT_FALSE(alive(4));
  EXPECT_FALSE(alive(5));
  EXPECT_TRUE(alive(6));
  EXPECT_EQ((*report)->messages, 2u);
  EXPECT_EQ((*report)->kept, 0u);
}

TEST_F(Retention, ThePassRecordsItsWindowAndLeavesNewerMailForTheNext) {
  message(1, 1, kOld);
  auto first = pass();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(db_.stored("account:1", "runtime.retention.window"),
            R"({"cutoff":)" + std::to_string(kYearCutoff) + R"(,"mark":1})");
  // Not due again until the cut-off moved a day; then mail above the old mark waits.
  message(2, 2, kOld);
  auto again = pass(kNow + 3'600'000);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, std::nullopt);
  auto next_day = pass(kNow + 86'400'000);
  ASSERT_TRUE(next_day.has_value());
  EXPECT_TRUE(alive(2));
  auto day_after = pass(kNow + 2 * 86'400'000);
  ASSERT_TRUE(day_after.has_value());
  EXPECT_FALSE(alive(2));
}

// Every commit leaves the log above its bound, and new reads hardly wait for its truncation.
class RetentionPaused : public Retention {
 protected:
  RetentionPaused()
      : Retention([](store::DbOptions& options) {
          options.wal_high_water = 1;
          options.reader_wait_limit = std::chrono::milliseconds(5);
        }) {}
};

// The trim batches are background writes: while an open read keeps the log from being
// truncated, they wait, and the pass with them; once the log is truncated they run.
TEST_F(RetentionPaused, TrimBatchesWaitWhileBackgroundWritesArePaused) {
  message(1, 1, kOld);
  message(2, 2, kOld);
  std::promise<void> entered;
  std::promise<void> release;
  std::thread holder([&] {
    auto held =
        db_.db().read([&](const store::Connection&) -> std::expected<void, store::StoreError> {
          entered.set_value();
          release.get_future().wait();
          return {};
        });
    EXPECT_TRUE(held.has_value());
  });
  entered.get_future().wait();
  // This commit leaves the log above its bound, and the open read keeps it there.
  db_.exec("INSERT INTO context_group(id, name) VALUES (2, 'other')");
  EXPECT_TRUE(db_.db().paused());

  std::atomic<bool> done{false};
  retention::ApiResult<std::optional<TrimReport>> result = std::nullopt;
  std::thread runner([&] {
    result = pass();
    done.store(true);
  });
  while (db_.db().writes_deferred() == 0 && !done.load()) std::this_thread::yield();
  EXPECT_FALSE(done.load());
  EXPECT_TRUE(alive(1));
  EXPECT_TRUE(alive(2));

  release.set_value();
  holder.join();
  runner.join();
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_FALSE(alive(1));
  EXPECT_FALSE(alive(2));
}

TEST_F(Retention, AWindowOlderThanTheEpochTrimsNothingButIsRecorded) {
  db_.exec("UPDATE account SET sync_depth_months = 4294967295");
  message(1, 1, 5);
  auto report = pass();
  ASSERT_TRUE(report.has_value());
  EXPECT_TRUE(alive(1));
  EXPECT_EQ(db_.stored("account:1", "runtime.retention.window"),
            R"({"cutoff":-172800000,"mark":1})");
}

TEST_F(Retention, TheAddressBookKeepsTheFactsOfTrimmedMail) {
  db_.exec(
      "INSERT INTO participant(id, kind, value_norm, domain) VALUES(7, 'email', "
      "'vera@example.org', 'example.org')");
  message(1, 1, kOld, 1, ", from_participant, from_name", ", 7, 'Vera'");
  auto report = pass();
  ASSERT_TRUE(report.has_value()) << report.error().message;
  EXPECT_FALSE(alive(1));
  EXPECT_EQ((*report)->archived, 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM received_archive WHERE participant_id = 7"), 1);
}

TEST_F(Retention, EmptyConversationBatchesMoveOnPastWhatTheyKept) {
  // Conversations 1-10 are empty, 11 is the newest; 1 and 2 are named by an action, so
  // they are selected and kept: a batch after them never selects them again.
  empty_conversations(11);
  db_.exec(
      "INSERT INTO action(id, seq, kind, origin, caller, account_ids_json, target_json, "
      "params_json, undo_class, status, device_id, created_at) VALUES('a', 1, 'archive', "
      "'user', 'ui', '[1]', '{\"threadIds\":[1, 2]}', '{}', 'reversible', 'applied', 'd', 0)");
  std::vector<std::pair<std::uint64_t, std::int64_t>> steps;
  TrimReport report;
  std::int64_t after = 0;
  for (int i = 0; i < 5; ++i) {
    auto done = testing::run_on(
        io_, kernel::frame::write<retention::ConversationBatch>(db_.db(), [&](store::WriteTx& tx) {
          return retention::empty_conversations_batch(tx, 1, report, after, 4);
        }));
    ASSERT_TRUE(done.has_value()) << done.error().message;
    steps.emplace_back(done->selected, done->last);
    if (done->selected < 4) break;
    after = done->last;
  }
  EXPECT_EQ(steps, (std::vector<std::pair<std::uint64_t, std::int64_t>>{{4, 4}, {4, 8}, {2, 10}}));
  EXPECT_EQ(report.conversations, 8u);
  EXPECT_EQ(count("SELECT count(*) FROM conversation"), 3);
}

// An action whose targets do not read (an older version's row, a damaged page) names no
// conversation: the batch still keeps what the actions that read name, and drops the rest.
TEST_F(Retention, AnActionWhoseTargetsDoNotReadNamesNoConversation) {
  empty_conversations(4);
  const std::string action =
      "INSERT INTO action(id, seq, kind, origin, caller, account_ids_json, target_json, "
      "params_json, undo_class, status, device_id, created_at) VALUES";
  db_.exec(action + "('a', 1, 'archive', 'user', 'ui', '[1]', '{\"threadIds\":[2]}', '{}', " +
           "'reversible', 'applied', 'd', 0), ('b', 2, 'archive', 'user', 'ui', '[1]', '{', " +
           "'{}', 'reversible', 'applied', 'd', 0)");
  TrimReport report;
  auto done = testing::run_on(
      io_, kernel::frame::write<retention::ConversationBatch>(db_.db(), [&](store::WriteTx& tx) {
        return retention::empty_conversations_batch(tx, 1, report, 0, 10);
      }));
  ASSERT_TRUE(done.has_value()) << done.error().message;
  EXPECT_EQ(done->selected, 3u);
  EXPECT_EQ(report.conversations, 2u);
  EXPECT_EQ(db_.text("SELECT group_concat(id) FROM (SELECT id FROM conversation ORDER BY id)"),
            "2,4");
}

// Only the two keys, spelled exactly, name a conversation: another case or a character in
// place of the underscore names none.
TEST_F(Retention, OnlyThreadIdsKeysSpelledExactlyKeepAConversation) {
  struct Case {
    std::string_view target;
    bool kept;
  };
  const Case cases[] = {
      {R"({"threadIds":[2]})", true},
      {R"({"thread_ids":[2]})", true},
      {R"({"threadIds":[[2]]})", true},
      {R"({"THREADIDS":[2]})", false},
      {R"({"threadids":[2]})", false},
      {R"({"threadXids":[2]})", false},
      {R"({"other":{"threadIds":[2]}})", false},
  };
  for (const auto& c : cases) {
    db_.exec("DELETE FROM action");
    db_.exec("DELETE FROM conversation");
    empty_conversations(4);
    db_.exec(
        "INSERT INTO action(id, seq, kind, origin, caller, account_ids_json, target_json, "
        "params_json, undo_class, status, device_id, created_at) VALUES('a', 1, 'archive', "
        "'user', 'ui', '[1]', '" +
        std::string(c.target) + "', '{}', 'reversible', 'applied', 'd', 0)");
    TrimReport report;
    auto done = testing::run_on(
        io_, kernel::frame::write<retention::ConversationBatch>(db_.db(), [&](store::WriteTx& tx) {
          return retention::empty_conversations_batch(tx, 1, report, 0, 10);
        }));
    ASSERT_TRUE(done.has_value()) << done.error().message;
    EXPECT_EQ(db_.text("SELECT group_concat(id) FROM (SELECT id FROM conversation ORDER BY id)"),
              std::string(c.kept ? "2,4" : "4"))
        << c.target;
  }
}

TEST_F(Retention, TheDailyPassDropsEmptyConversationsAndUnreferencedBlobs) {
  // Conversations 1-5 are empty; 5 is the newest and stays, 2-4 are held by a draft, an
  // action and a thread state.
  empty_conversations(5);
  db_.exec(
      "INSERT INTO draft(id, account_id, conversation_id, kind, to_json, cc_json, bcc_json, "
      "doc_json, doc_version, attachments_json, origin, state, remote_state, local_rev, "
      "updated_at) VALUES('d', 1, 2, 'reply', '[]', '[]', '[]', '{}', 1, '[]', 'user', "
      "'editing', 'local_only', 1, 0)");
  db_.exec(
      "INSERT INTO action(id, seq, kind, origin, caller, account_ids_json, target_json, "
      "params_json, undo_class, status, device_id, created_at) VALUES('a', 1, 'archive', "
      "'user', 'ui', '[1]', '{\"thread_ids\":[3]}', '{}', 'reversible', 'applied', 'd', 0)");
  db_.exec(
      "INSERT INTO conversation_state(conversation_id, pinned_at, device_id, updated_at) "
      "VALUES(4, 1, 'd', 0)");
  db_.exec(
      "INSERT INTO blob(id, sha256, kind, size, state, refcount, created_at) VALUES "
      "(1, x'01', 'raw', 1, 'complete', 0, 0), (2, x'02', 'raw', 1, 'complete', 1, 0)");
  // First a day without trimmed mail: conversations go, blobs are not swept.
  db_.exec("UPDATE account SET sync_depth_months = NULL");
  auto quiet = pass();
  ASSERT_TRUE(quiet.has_value());
  EXPECT_EQ((*quiet)->conversations, 1u);
  EXPECT_EQ(db_.text("SELECT group_concat(id) FROM (SELECT id FROM conversation ORDER BY id)"),
            "2,3,4,5");
  EXPECT_EQ(count("SELECT COUNT(*) FROM blob"), 2);
  EXPECT_EQ(db_.stored("global", "runtime.retention.sweptAt"),
            R"({"at":)" + std::to_string(kNow) + "}");
  // A trimming day sweeps the blobs nobody holds.
  db_.exec("UPDATE account SET sync_depth_months = 12");
  message(10, 10, kOld);
  message(11, 11, kNow);
  auto trimmed = pass(kNow + 86'400'000);
  ASSERT_TRUE(trimmed.has_value());
  EXPECT_EQ(db_.text("SELECT group_concat(id) FROM blob"), "2");
}

// The loop on an io_context this test drives, with a clock it moves by hand: a trim shows
// as the account's window setting written again after the test removed it.
class RetentionLoop : public Retention {
 protected:
  RetentionLoop() {
    bus_.emplace();
    task_.emplace(
        retention::spawn_standing_loop(io_.get_executor(), db_.db(), clock_, *bus_, shutdown_));
  }
  ~RetentionLoop() override {
    shutdown_.cancel();
    io_.run_for(200ms);
  }
  void forget_window() const {
    db_.exec("DELETE FROM setting WHERE key = 'runtime.retention.window'");
  }
  bool trimmed() const { return db_.stored("account:1", "runtime.retention.window").has_value(); }
  // Runs the loop until it trimmed or `limit` passed.
  bool trims_within(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      io_.run_for(20ms);
      if (trimmed()) return true;
    }
    return trimmed();
  }

  std::shared_ptr<kernel::ManualClock> clock_ = std::make_shared<kernel::ManualClock>(kNow);
  std::optional<kernel::EventBus> bus_;
  kernel::CancelToken shutdown_;
  std::optional<kernel::TaskHandle> task_;
};

// Near the end of time the next hour stops at the clock's last moment instead of wrapping
// into the past, where the loop would spin through every hour since then and stop serving.
TEST_F(RetentionLoop, NearTheEndOfTimeAccountChangesStillTrim) {
  clock_->set(std::numeric_limits<std::int64_t>::max() - 1000);
  ASSERT_TRUE(trims_within(5s)) << "at start";
  forget_window();
  bus_->emit(kernel::ChangedEvent{.topics = {store::Topic::kAccount}});
  EXPECT_TRUE(trims_within(5s)) << "on an account change";
}

TEST_F(RetentionLoop, TrimsAtStartHourlyOnAccountChangesAndAfterALag) {
  ASSERT_TRUE(trims_within(5s)) << "at start";
  forget_window();
  EXPECT_FALSE(trims_within(300ms)) << "nothing before the hour";
  clock_->advance(retention::kTickMs);
  EXPECT_TRUE(trims_within(5s)) << "on the hourly tick";

  forget_window();
  bus_->emit(kernel::ChangedEvent{.topics = {store::Topic::kMessage}});
  EXPECT_FALSE(trims_within(300ms)) << "a message change is not an account change";
  bus_->emit(kernel::ChangedEvent{.topics = {store::Topic::kMessage, store::Topic::kAccount}});
  EXPECT_TRUE(trims_within(5s)) << "on an account change";

  // More events than the bus keeps while the loop cannot read: it lost some and trims.
  forget_window();
  for (std::size_t i = 0; i <= kernel::EventBus::kCapacity + 8; ++i) {
    bus_->emit(kernel::ChangedEvent{.topics = {store::Topic::kMessage}});
  }
  EXPECT_TRUE(trims_within(5s)) << "after a lag";
}

// Hours the loop slept through give one trim, not one per hour, and the next tick stays on
// the grid of the start: half an hour later, not an hour after the late trim.
TEST_F(RetentionLoop, MissedHoursTrimOnceAndTheGridHolds) {
  ASSERT_TRUE(trims_within(5s)) << "at start";
  forget_window();
  clock_->advance(3 * retention::kTickMs + retention::kTickMs / 2);
  ASSERT_TRUE(trims_within(5s)) << "the missed hours";
  forget_window();
  EXPECT_FALSE(trims_within(1500ms)) << "no burst for the other missed hours";
  clock_->advance(retention::kTickMs / 2);
  EXPECT_TRUE(trims_within(5s)) << "on the grid's next hour";
}

// A trim whose write fails is logged with its code; the loop goes on and the next hour's
// tick trims.
TEST_F(RetentionLoop, AFailedTrimIsLoggedAndTheNextTickTriesAgain) {
  orvel::testing::LogCapture logs;
  db_.exec(
      "CREATE TRIGGER refuse_insert BEFORE INSERT ON setting BEGIN SELECT RAISE(ABORT, 'no'); "
      "END; CREATE TRIGGER refuse_update BEFORE UPDATE ON setting BEGIN SELECT RAISE(ABORT, "
      "'no'); END;");
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (!logs.find("standing window trim stopped") && std::chrono::steady_clock::now() < until) {
    io_.run_for(20ms);
  }
  const auto failed = logs.find("standing window trim stopped");
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->level, log::Level::kWarn);
  EXPECT_EQ(failed->message, "standing window trim stopped; retried later");
  EXPECT_EQ(failed->target, "orvel_runtime::retention");
  EXPECT_EQ(failed->field("code"), "Conflict");  // the refused write
  EXPECT_FALSE(trimmed());

  db_.exec("DROP TRIGGER refuse_insert; DROP TRIGGER refuse_update;");
  clock_->advance(retention::kTickMs);
  EXPECT_TRUE(trims_within(5s)) << "on the next tick";
}

TEST_F(RetentionLoop, EndsWhenTheBusCloses) {
  ASSERT_TRUE(trims_within(5s));
  bus_.reset();
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (!task_->finished() && std::chrono::steady_clock::now() < until) io_.run_for(20ms);
  EXPECT_TRUE(task_->finished());
}

}  // namespace
}  // namespace orvel::runtime
