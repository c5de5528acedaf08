// The later triage work: the inbox requeue after outputs are switched on, the budget
// requeue once a day, the deferred flush when a conversation leaves the screen, and the
// erase of one account's triage rows on a two-account store.
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>

#include "../ai_fixture.h"
#include "orvel/kernel/jobs.h"
#include "orvel/testing/stored_json.h"
#include "orvel/triage/classify.h"
#include "orvel/triage/hooks.h"
#include "orvel/triage/requeue.h"
#include "orvel/triage/suggestions.h"

namespace orvel::triage::testing {
namespace {

// Adds two counts over the store that the base fixture sets up, so that a test can hold the number
// a requeue returns against the rows it really wrote.
class RequeueTest : public AiTest {
 protected:
  // Counts classify jobs of whatever account, message or state. A test that reuses the store for
  // several cases therefore empties ai_job between them.
  std::int64_t jobs_queued() {
    return exec_id("SELECT count(*) FROM ai_job WHERE kind = 'classify'");
  }
  // The pattern goes to LIKE: with a trailing % it counts a family of keys, and without a wildcard
  // it asks whether one single key is there, giving 0 or 1.
  std::int64_t meta(const std::string& pattern) {
    return exec_id("SELECT count(*) FROM meta WHERE key LIKE ?1", pattern);
  }
};

// Two separate marks hold back a repeat: one for the day and one for each message. The test first
// lets the day mark stop the second run, then deletes it to show that the message marks are enough
// by themselves.
TEST_F(RequeueTest, BudgetStoppedMailIsQueuedOncePerDayAndPerMessage) {
  // Midnight lies one hour before now, so a placement stamped midnight - kHour counts as an
  // earlier day's and one stamped kNow counts as today's.
  const std::int64_t midnight = kNow - kHour;
  std::vector<std::int64_t> stopped;
  for (int i = 0; i < 3; ++i) {
    auto m = mail({.thread = "b" + std::to_string(i), .at = kNow - 2 * kDay + i * kHour});
    classify(m.message, "primary", "fallback");
    stopped.push_back(m.message);
  }
  // There is no WHERE clause, so this backdates every row present. It has to run before the late
  // message gets its own stamp: run afterwards, it would move that one before midnight too, and
  // the first run would find four.
  exec("UPDATE classification SET why = 'AI budget reached', created_at = ?1", midnight - kHour);
  // Placed after today's midnight: it waits for tomorrow.
  auto today = mail({.thread = "late", .at = kNow});
  classify(today.message, "primary", "fallback");
  exec("UPDATE classification SET why = 'AI budget reached', created_at = ?1 WHERE message_id = ?2",
       kNow, today.message);

  // Passes the same day and the same midnight at each call, so the runs differ only in what the
  // store remembers from the one before.
  auto run = [&] {
    return writing([&](store::WriteTx& tx) {
      return requeue::budget_day(tx, *kernel_.jobs, "2027-01-15", midnight);
    });
  };
  auto first = run();
  ASSERT_THAT(first, IsOk());
  EXPECT_EQ(*first, 3);
  EXPECT_EQ(jobs_queued(), 3);
  // One mark for each queued message, under account 1. The late message has none, which leaves it
  // free for another day.
  EXPECT_EQ(meta("ai.budgetRequeued:1:%"), 3);
  EXPECT_EQ(*run(), 0);  // the day is marked
  // Takes away the day mark but leaves the three message marks, so the 0 that follows can no
  // longer come from the day having been done.
  exec("DELETE FROM meta WHERE key = 'ai.budgetRequeueDay'");
  EXPECT_EQ(*run(), 0);  // each message once
}

// One run queues at most 500, newest first, passing over mail whose conversation has left
// the inbox without marking it; the day is marked all the same.
TEST_F(RequeueTest, TheBudgetRequeueQueuesFiveHundredOfCurrentConversations) {
  const std::int64_t midnight = kNow - kHour;
  std::vector<Letter> letters;
  // This is the newest letter of all, and it has no labels. If the limit of 500 were applied
  // before the inbox check, it would use up a place and only 499 jobs would be queued.
  letters.push_back({.thread = "gone", .at = kNow - 2 * kHour, .labels = {}});
  for (int i = 0; i < 600; ++i) {
    // The letters lie one second apart, with c0 the newest, so the order by time is exact and the
    // edge of the limit falls on a known message.
    letters.push_back({.thread = "c" + std::to_string(i), .at = kNow - 3 * kHour - i * 1000});
  }
  const auto stored = mails(letters);
  // Gives all 601 messages a budget-stopped row in one statement, the one outside the inbox
  // included, so that nothing but its missing inbox place can keep it from being queued.
  exec(
      "INSERT OR REPLACE INTO classification(message_id, category, urgent, decided_by, why, "
      "created_at) SELECT id, 'primary', 0, 'fallback', 'AI budget reached', ?1 FROM message",
      midnight - kHour);
  auto queued = writing([&](store::WriteTx& tx) {
    return requeue::budget_day(tx, *kernel_.jobs, "2027-01-15", midnight);
  });
  ASSERT_THAT(queued, IsOk());
  EXPECT_EQ(*queued, 500);
  EXPECT_EQ(jobs_queued(), 500);
  // The marks match the jobs one for one. A mark on a message that was passed over or beyond the
  // limit would shut it out of later days.
  EXPECT_EQ(meta("ai.budgetRequeued:1:%"), 500);
  EXPECT_EQ(exec_id("SELECT count(*) FROM meta WHERE key = 'ai.budgetRequeueDay' AND value = "
                    "'2027-01-15'"),
            1);
  // Looks for the job by the key that the hooks build from the message id, so the test does not
  // depend on how that key is spelled.
  const auto queued_for = [&](const Stored& m) {
    return exec_id("SELECT count(*) FROM ai_job WHERE subject_key = ?1",
                   hooks::subject_key(m.message));
  };
  EXPECT_EQ(queued_for(stored[0]), 0);  // not in the inbox
  EXPECT_EQ(meta("ai.budgetRequeued:1:" + std::to_string(stored[0].message)), 0);
  // Index 0 is the letter outside the inbox, so stored[i + 1] holds thread c<i>. The 500 places
  // therefore go to stored[1] through stored[500], and stored[501] is the first one left over.
  EXPECT_EQ(queued_for(stored[1]), 1);  // the newest current one
  EXPECT_EQ(queued_for(stored[500]), 1);
  EXPECT_EQ(queued_for(stored[501]), 0);  // beyond the 500: a later day's
}

// done_outputs looks at the stored record first. Without one, a classification made by a model
// under prompt version 1, 7 or 10 counts as having done the whole current set, while version 11, a
// placement by rule or no row at all gives no value.
TEST_F(RequeueTest, PassRecordsReadBackAsSetsElseFromAnEarlierModelClassification) {
  using Names = std::set<std::string>;
  // Handed to done_outputs as the set to assume for an earlier model classification. It comes back
  // unchanged in the cases that have such a row and no record.
  const Names current{"categorize", "todos"};
  struct Case {
    std::optional<std::string> record;      // the stored value, none: no record
    std::optional<std::string> decided_by;  // a classification row, none: no row
    std::optional<int> prompt_version;      // with a model, none: placed by rule
    // No value means that nothing is known about the message, which is not the same as a set: even
    // an empty record reads back as a set holding one empty name.
    std::optional<Names> done;
  };
  const std::vector<Case> cases = {
      {"categorize,todos", std::nullopt, std::nullopt, Names{"categorize", "todos"}},
      {",todos,todos,", std::nullopt, std::nullopt, Names{"", "todos"}},
      {"", std::nullopt, std::nullopt, Names{""}},
      {"todos", "llm", 7, Names{"todos"}},
      {std::nullopt, "llm", 7, current},
      {std::nullopt, "llm", 1, current},
      {std::nullopt, "llm", 10, current},
      {std::nullopt, "llm", 11, std::nullopt},
      {std::nullopt, "rule", std::nullopt, std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  // Each case gets a thread and a message of its own, so no record or classification from an
  // earlier case can answer for it.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const auto m = mail({.thread = "p" + std::to_string(i), .at = kNow - kHour}).message;
    if (c.record) {
      // The key is built from the account, here 1, and the message id. The last check of this test
      // reads what record_outputs wrote under the same form of key.
      exec("INSERT INTO meta(key, value) VALUES('ai.pass:1:' || ?1, ?2)", m, *c.record);
    }
    if (c.decided_by) {
      classify(m, "primary", *c.decided_by);
      if (c.prompt_version) {
        exec("UPDATE classification SET model = 'm', prompt_version = ?2 WHERE message_id = ?1", m,
             *c.prompt_version);
      }
    }
    // Declared inside the loop, so a value from the case before cannot pass for this one's. The
    // lambda hands the answer out through the capture, because its own result reports only success
    // or failure.
    std::optional<Names> done;
    ASSERT_THAT(writing([&](store::WriteTx& tx) -> Result<void> {
                  done = classify::done_outputs(tx.conn(), 1, m, current);
                  return {};
                }),
                IsOk());
    EXPECT_EQ(done, c.done) << i;
  }
  // The set is written in byte order, joined without spaces.
  const auto m = mail({.thread = "w", .at = kNow}).message;
  ASSERT_THAT(writing([&](store::WriteTx& tx) {
                return classify::record_outputs(tx, 1, m, {"todos", "categorize", "review:x"});
              }),
              IsOk());
  // The names were handed over in another order. The comparison is done in SQL and yields 1 when
  // the text matches exactly, since exec_id reads a number.
  EXPECT_EQ(exec_id("SELECT value = 'categorize,review:x,todos' FROM meta WHERE key = "
                    "'ai.pass:1:' || ?1",
                    m),
            1);
}

// The requeue compares the outputs that are on now with the set that was on before. Only outputs
// in the first and not in the second are a reason to queue, and a message whose record already
// holds them is passed over.
TEST_F(RequeueTest, SwitchingAnOutputOnQueuesTheCurrentInboxForWhatIsMissing) {
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 4; ++i) {
    ids.push_back(mail({.thread = "q" + std::to_string(i), .at = kNow - i * kHour}).message);
  }
  set("ai.categorize", true);
  const std::set<std::string> before{"categorize"};
  // One message already had the new output.
  ASSERT_THAT(writing([&](store::WriteTx& tx) {
                return classify::record_outputs(tx, 1, ids[0], {"categorize", "todos"});
              }),
              IsOk());
  auto queue = [&](const std::set<std::string>& previous) {
    return writing([&](store::WriteTx& tx) {
      return hooks::queue_current_inbox(tx, *kernel_.jobs, 1, previous);
    });
  };
  EXPECT_EQ(*queue(before), 0);  // nothing new is on
  set("ai.todos", true);
  auto queued = queue(before);
  ASSERT_THAT(queued, IsOk());
  EXPECT_EQ(*queued, 3);
  EXPECT_EQ(jobs_queued(), 3);
}

// Each queued message gets the input version its body and its outputs record call for, and
// waits fifteen seconds; mail older than the window, and mail that already has every new
// output, is left alone.
TEST_F(RequeueTest, TheInboxRequeueChoosesEachInputVersionAndWaits) {
  const auto raw = mail({.thread = "raw", .at = kNow - kHour});
  const auto plain = mail({.thread = "plain", .at = kNow - 2 * kHour});
  const auto lacking = mail({.thread = "lacking", .at = kNow - 3 * kHour});
  const auto complete = mail({.thread = "complete", .at = kNow - 4 * kHour});
  const auto old = mail({.thread = "old", .at = kNow - 15 * kDay});
  const auto archived = mail({.thread = "archived", .at = kNow - 5 * kHour});
  const auto earlier = mail({.thread = "gone", .at = kNow - 7 * kHour});
  // The same thread as the message before it and an hour newer. Once it is marked deleted below,
  // the older message becomes the newest live one and is queued in its place.
  const auto deleted = mail({.thread = "gone", .at = kNow - 6 * kHour});
  exec("UPDATE message SET body_state = 'raw' WHERE id = ?1", raw.message);
  exec("UPDATE message SET body_state = 'stub' WHERE id <> ?1", raw.message);
  // Only the flag in the conversation index is cleared while the message stays as it was, so the
  // flag alone must be enough to keep the conversation out.
  exec("UPDATE conv_index SET in_inbox = 0 WHERE conversation_id = ?1", archived.conversation);
  exec("UPDATE message SET deleted_at = 1 WHERE id = ?1", deleted.message);
  set("ai.categorize", true);
  set("ai.todos", true);
  ASSERT_THAT(writing([&](store::WriteTx& tx) -> Result<void> {
                // Both records are written in one transaction, and a failure of the first returns
                // before the second is tried.
                ORVEL_TRY_VOID(classify::record_outputs(tx, 1, lacking.message, {"categorize"}));
                return classify::record_outputs(tx, 1, complete.message, {"categorize", "todos"});
              }),
              IsOk());
  auto queued = writing([&](store::WriteTx& tx) {
    return hooks::queue_current_inbox(tx, *kernel_.jobs, 1, {"categorize"});
  });
  ASSERT_THAT(queued, IsOk());
  // These are raw, plain, lacking and the earlier message of "gone".
  EXPECT_EQ(*queued, 4);
  // The expected version and waiting time are worked out from this reading, so they hold only if
  // the clock has not moved since the jobs were queued.
  const std::int64_t now = clock_->now();
  const struct {
    const char* name;
    std::int64_t message;
    // Without a record the version is 1 for a stub and 2 for a stored raw body. A record that
    // lacks a new output gives the current time, but at least 3, which keeps it above both of
    // those even when the clock reads a very small value.
    std::int64_t version;  // -1: not queued
  } cases[] = {
      {"raw body", raw.message, 2},
      {"no body yet", plain.message, 1},
      {"record lacks the new output", lacking.message, std::max<std::int64_t>(now, 3)},
      {"record has every new output", complete.message, -1},
      {"older than the window", old.message, -1},
      {"out of the inbox", archived.message, -1},
      {"newest of its conversation deleted", deleted.message, -1},
      {"newest live of its conversation", earlier.message, 1},
  };
  for (const auto& c : cases) {
    const std::string key = hooks::subject_key(c.message);
    // MAX over no rows is NULL, and COALESCE turns that into -1, so one query serves both the
    // queued and the unqueued cases.
    EXPECT_EQ(exec_id("SELECT COALESCE(MAX(input_version), -1) FROM ai_job WHERE kind = "
                      "'classify' AND subject_key = ?1",
                      key),
              c.version)
        << c.name;
    // A message that was not queued has no row from which to read a priority or a time.
    if (c.version < 0) continue;
    EXPECT_EQ(
        exec_id("SELECT priority FROM ai_job WHERE kind = 'classify' AND subject_key = ?1", key), 1)
        << c.name;
    EXPECT_EQ(
        exec_id("SELECT next_at FROM ai_job WHERE kind = 'classify' AND subject_key = ?1", key),
        now + 15'000)
        << c.name;
  }
}

// One settings change queues at most 300 conversations of an account, newest first.
// The window is whole days of "ai.windowDays", at least one; a value that is not a number
// gives 14 days. A message whose raw body is stored asks for the higher input version.
TEST_F(RequeueTest, TheBudgetRequeueReachesBackTheWindowsWholeDays) {
  const std::int64_t midnight = kNow - kHour;
  struct Case {
    const char* name;
    nlohmann::json days;
    std::int64_t queued;  // of messages 0.5, 1.5, 20 and 500 million days old
  };
  // The number is cut to whole days and then raised to at least one: 1.9 becomes 1 and 0.5 becomes
  // 0, then 1, so both reach only the message half a day old. The text "30" falls back to 14 days
  // and reaches two messages, where the number 30 reaches three. 1e30 days fits no 64-bit time
  // stamp and must act as a window without an end instead of wrapping.
  const Case cases[] = {
      {"zero", 0, 1},        {"below one", 0.5, 1},
      {"fraction", 1.9, 1},  {"negative", -3, 1},
      {"text", "30", 2},     {"thirty", 30, 3},
      {"a billion", 1e9, 4}, {"past every time stamp", 1e30, 4},
  };
  std::vector<std::int64_t> ids;
  // The size of ids is read before the new id is added, so the threads are w0 to w3. The last age
  // is about 4.3e16 milliseconds, which still fits in 64 bits and gives a time stamp far below
  // zero.
  for (const double age : {0.5, 1.5, 20.0, 5e8}) {
    auto m = mail({.thread = "w" + std::to_string(ids.size()),
                   .at = kNow - static_cast<std::int64_t>(age * kDay)});
    classify(m.message, "primary", "fallback");
    ids.push_back(m.message);
  }
  // All four rows get the same reason and the same stamp before midnight, so the age of the
  // message alone decides which ones a window takes in.
  exec("UPDATE classification SET why = 'AI budget reached', created_at = ?1", midnight - kHour);
  exec("UPDATE message SET body_state = 'raw' WHERE id = ?1", ids[0]);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM ai_job");
    // Removes the day mark and the message marks together, as both start with this prefix. If
    // either kind were left, the cases after the first would queue too few messages or none.
    exec("DELETE FROM meta WHERE key LIKE 'ai.budget%'");
    set("ai.windowDays", c.days);
    auto queued = writing([&](store::WriteTx& tx) {
      return requeue::budget_day(tx, *kernel_.jobs, "2027-01-15", midnight);
    });
    ASSERT_THAT(queued, IsOk());
    EXPECT_EQ(*queued, c.queued);
    // This message has its raw body stored, so the budget requeue asks for version 3, against 2
    // for the one below. Both are one higher than what the inbox requeue gives a message without a
    // record.
    EXPECT_EQ(exec_id("SELECT input_version FROM ai_job WHERE subject_key = ?1",
                      hooks::subject_key(ids[0])),
              3);
    // The second message is 1.5 days old and has a job only when the window is longer than one
    // day.
    if (c.queued > 1) {
      EXPECT_EQ(exec_id("SELECT input_version FROM ai_job WHERE subject_key = ?1",
                        hooks::subject_key(ids[1])),
                2);
    }
  }
}

TEST_F(RequeueTest, TheInboxRequeueStopsAtThreeHundred) {
  std::vector<Letter> letters;
  // One letter more than the limit, each a second older than the one before, so the last one
  // stored is the oldest and is the one to be left out.
  for (int i = 0; i < 301; ++i) {
    letters.push_back({.thread = "n" + std::to_string(i), .at = kNow - (i + 1) * 1000});
  }
  const auto stored = mails(letters);
  set("ai.categorize", true);
  set("ai.todos", true);
  auto queued = writing([&](store::WriteTx& tx) {
    return hooks::queue_current_inbox(tx, *kernel_.jobs, 1, {"categorize"});
  });
  ASSERT_THAT(queued, IsOk());
  EXPECT_EQ(*queued, 300);
  EXPECT_EQ(jobs_queued(), 300);
  EXPECT_EQ(exec_id("SELECT count(*) FROM ai_job WHERE subject_key = ?1",
                    hooks::subject_key(stored.back().message)),
            0);
}

// Near the end of time the queued inbox waits until the last moment, not until a moment long
// past, which would run every job at once.
TEST_F(RequeueTest, TheInboxQueuedNearTheEndOfTimeWaitsUntilTheLastMoment) {
  constexpr std::int64_t kLast = std::numeric_limits<std::int64_t>::max();
  for (int i = 0; i < 2; ++i) {
    // Both lie before the moment the clock is set to below, in two conversations of their own.
    mail({.thread = "late" + std::to_string(i), .at = kLast - 2000 - i * kHour});
  }
  // An earlier message of a conversation whose job is already queued waits as well.
  const auto earlier = mail({.thread = "late0", .at = kLast - 3 * kHour}).message;
  set("ai.categorize", true);
  set("ai.todos", true);
  // One second before the end, now plus fifteen seconds would overshoot the largest value by
  // 14,000. An unchecked sum could wrap to a huge negative time, and a job due then would count as
  // long overdue.
  clock_->set(kLast - 1000);
  // Puts in a job for a message that is not the newest of its conversation, before the requeue
  // runs. The requeue picks the newest one, so it would not queue this message itself.
  ASSERT_THAT(writing([&](store::WriteTx& tx) {
                return kernel_.jobs->enqueue(tx, kernel::JobKind::kClassify,
                                             hooks::subject_key(earlier), 1, 1);
              }),
              IsOk());
  auto queued = writing([&](store::WriteTx& tx) {
    return hooks::queue_current_inbox(tx, *kernel_.jobs, 1, {"categorize"});
  });
  ASSERT_THAT(queued, IsOk());
  EXPECT_EQ(*queued, 2);
  // Three jobs against a returned 2: the job put in beforehand is not counted as queued, yet it
  // too has to stand at the last moment.
  EXPECT_EQ(exec_id("SELECT count(*) FROM ai_job WHERE kind = 'classify' AND next_at = ?1", kLast),
            3);
}

// At the clock's first moments the window reaches back to its start: a cut-off that wrapped
// to the far end would leave every message outside it.
TEST_F(RequeueTest, TheRequeuesAtTheClocksStartReachBackToIt) {
  constexpr std::int64_t kFirst = std::numeric_limits<std::int64_t>::min();
  struct Case {
    const char* name;
    std::function<Result<std::int64_t>(store::WriteTx&)> run;
  };
  // For the budget run the midnight is kFirst + 5000, later than the stamp kFirst + 20 given to
  // the placement, so the row counts as an earlier day's. The clock stands at kFirst + 1000, and
  // taking a window of days from that goes below the smallest value.
  const std::vector<Case> cases = {
      {"inbox",
       [&](store::WriteTx& tx) {
         return hooks::queue_current_inbox(tx, *kernel_.jobs, 1, {"categorize"});
       }},
      {"budget",
       [&](store::WriteTx& tx) {
         return requeue::budget_day(tx, *kernel_.jobs, "1970-01-01", kFirst + 5000);
       }},
  };
  set("ai.categorize", true);
  set("ai.todos", true);
  for (const Case& c : cases) {
    exec("DELETE FROM ai_job");
    const auto m = mail({.thread = std::string("first-") + c.name, .at = kFirst + 10});
    classify(m.message, "primary", "fallback");
    exec("UPDATE classification SET why = 'AI budget reached', created_at = ?1", kFirst + 20);
    // Empties the queue again after the setup, so the run starts without a job for this message,
    // whatever storing and classifying it may have put there.
    exec("DELETE FROM ai_job");
    clock_->set(kFirst + 1000);
    auto queued = writing(c.run);
    ASSERT_THAT(queued, IsOk()) << c.name;
    // At least one rather than exactly one, because the message of the first case is still in the
    // store when the second case runs and may be queued along with the new one.
    EXPECT_GE(*queued, 1) << c.name;
  }
}

// A deferred move remembers the message it was proposed from. The flush expires it if the
// conversation has a newer message by then, and otherwise carries it out. It returns the number of
// moves carried out, so an expiry shows only in the suggestion's status.
TEST_F(RequeueTest, TheDeferredFlushExpiresStaleMovesAndCarriesOutCurrentOnes) {
  set("ai.categorize", true);
  // Both messages belong to thread f, and the move is proposed from the older one, which makes it
  // stale from the start. Thread g has a single message, so its move is current.
  auto older = mail({.thread = "f", .at = kNow - 2 * kHour});
  auto newer = mail({.thread = "f", .at = kNow - kHour});
  auto other = mail({.thread = "g", .at = kNow - kHour});
  classify(other.message, "primary", "fallback");
  // Ties the proposal to the message through source_version and to the conversation through its
  // target, and stores it under the "deferred" mark that the flush works from.
  auto propose = [&](const Stored& m) {
    SuggestionProposal p{
        .action = contract::actions::kind::Recategorize{contract::enums::ViewKey("bullshit")},
        .why = "Looks like bulk",
        .target = contract::actions::target::Threads{{contract::ids::ThreadId(m.conversation)}},
        .account_id = 1,
        .source_version = m.message,
        .confidence = 0.9F,
        .kind = SuggestionKind::kRecategorize};
    return writing([&](store::WriteTx& tx) {
      return suggestions::propose_marked(tx, p, kNow, "deferred", std::nullopt);
    });
  };
  ASSERT_THAT(propose(older), IsOk());
  ASSERT_THAT(propose(other), IsOk());
  (void)newer;
  auto flush = [&](std::int64_t conversation) {
    return writing([&](store::WriteTx& tx) {
      return classify::flush_deferred(tx, conversation, kNow, classify::CommitPorts{});
    });
  };
  EXPECT_EQ(*flush(older.conversation), 0U);
  EXPECT_EQ(exec_id("SELECT count(*) FROM suggestion WHERE status = 'expired'"), 1);
  EXPECT_EQ(*flush(other.conversation), 1U);
  // The placement was a fallback, so the flush may overwrite it: the row takes the category of the
  // move and is now decided by "llm".
  EXPECT_EQ(exec_id("SELECT count(*) FROM classification WHERE message_id = ?1 AND category = "
                    "'bullshit' AND decided_by = 'llm'",
                    other.message),
            1);
  EXPECT_EQ(*flush(other.conversation), 0U);  // a second flush changes nothing
  // A placement someone else decided stays; the move is carried out all the same.
  auto ruled = mail({.thread = "h", .at = kNow - kHour});
  // Same setup as thread g except for who decided. A placement by rule is not overwritten,
  // although the move still counts as carried out and its suggestion ends as auto_applied.
  classify(ruled.message, "primary", "rule");
  ASSERT_THAT(propose(ruled), IsOk());
  EXPECT_EQ(*flush(ruled.conversation), 1U);
  EXPECT_EQ(exec_id("SELECT count(*) FROM classification WHERE message_id = ?1 AND category = "
                    "'primary' AND decided_by = 'rule'",
                    ruled.message),
            1);
  EXPECT_EQ(exec_id("SELECT count(*) FROM suggestion WHERE conversation_id = ?1 AND status = "
                    "'auto_applied'",
                    ruled.conversation),
            1);
}

// A scope a document parser would take but that is no JSON text counts as no scope.
TEST_F(RequeueTest, EraseLeavesAScopeThatIsNoJsonTextAlone) {
  // The text these copies come from names account 1. If the erase accepted a copy as a scope it
  // would rewrite it without the 1, and the lookup by exact text further down would find no row.
  const auto copies = ::orvel::testing::not_json_copies(R"({"accountIds":[1,2]})");
  for (const auto& d : copies) {
    exec(
        "INSERT INTO rule(scope_json, priority, predicate_ast_json, route, enabled, origin, "
        "created_at) VALUES (" +
        ::orvel::testing::sql_text(d.text) + ", 100, '{}', 'primary', 1, 'user', 0)");
  }
  ASSERT_THAT(writing([&](store::WriteTx& tx) { return hooks::erase_account(tx, 1); }), IsOk());
  for (const auto& d : copies) {
    EXPECT_EQ(exec_id("SELECT count(*) FROM rule WHERE scope_json = " +
                      ::orvel::testing::sql_text(d.text)),
              1)
        << d.what;
  }
}

TEST_F(RequeueTest, EraseRemovesTheAccountsRowsAndItsPlaceInEveryRule) {
  auto a = mail({.account = 1, .thread = "e1"});
  auto b = mail({.account = 2, .thread = "e2"});
  // Each rule has a route of its own, by which scope_of finds it later. Erasing account 1 shortens
  // [1,2] to [2] and deletes the rule for [1]. The scopes [2,3], null and "not json" do not name
  // it and stay as they are.
  for (const auto& [scope, route] : std::vector<std::pair<std::string, std::string>>{
           {R"({"accountIds":[1,2]})", "notifications"},
           {R"({"accountIds":[1]})", "bullshit"},
           {R"({"accountIds":[2,3]})", "spam"},
           {R"({"accountIds":null})", "other"},
           {"not json", "primary"}}) {
    exec(
        "INSERT INTO rule(scope_json, priority, predicate_ast_json, route, enabled, origin, "
        "created_at) VALUES (?1, 100, '{}', ?2, 1, 'user', 0)",
        scope, route);
  }
  // Three of the six keys belong to account 1. The one for account 12 is there to catch a match on
  // the bare prefix "ai.pass:1", which would take it along; the match has to include the colon
  // after the account number.
  for (const std::string& key :
       {"ai.pass:1:" + std::to_string(a.message), "ai.pass:12:" + std::to_string(a.message),
        "ai.pass:2:" + std::to_string(b.message), std::string("ai.tidyPass:1"),
        "ai.budgetRequeued:1:" + std::to_string(a.message),
        "ai.budgetRequeued:2:" + std::to_string(b.message)}) {
    exec("INSERT INTO meta(key, value) VALUES (?1, 'x')", key);
  }
  // Digests: one shared by both accounts, one of account 1 only, one already empty.
  exec(
      "INSERT INTO digest(id, day, view_key) VALUES (1, '2027-01-13', 'bullshit'), "
      "(2, '2027-01-14', 'bullshit'), (3, '2027-01-15', 'bullshit')");
  // Once the message of account 1 is taken out, digest 1 still has the item of account 2, while
  // digest 2 has none left.
  exec(
      "INSERT INTO digest_item(digest_id, message_id, one_liner) VALUES (1, ?1, 'a'), (2, ?1, 'a')",
      a.message);
  exec("INSERT INTO digest_item(digest_id, message_id, one_liner) VALUES (1, ?1, 'b')", b.message);
  ASSERT_THAT(writing([&](store::WriteTx& tx) { return hooks::erase_account(tx, 1); }), IsOk());
  EXPECT_EQ(exec_id("SELECT group_concat(id) FROM digest"), 1);
  EXPECT_EQ(exec_id("SELECT count(*) FROM digest_item WHERE message_id = ?1", b.message), 1);
  EXPECT_EQ(exec_id("SELECT count(*) FROM digest_item"), 1);
  EXPECT_EQ(exec_id("SELECT count(*) FROM meta WHERE key LIKE 'ai.%:1:%' OR key = 'ai.tidyPass:1'"),
            0);
  EXPECT_EQ(exec_id("SELECT count(*) FROM meta WHERE key LIKE 'ai.%'"), 3);
  // Five rules less the one that named account 1 alone.
  EXPECT_EQ(exec_id("SELECT count(*) FROM rule"), 4);
  // A missing rule comes back as an empty string, which is how the check after the second erase
  // tells that the rule is gone.
  auto scope_of = [&](const std::string& route) {
    return reading([&](const store::Connection& c) {
      return sqlx::one_text(c, "SELECT scope_json FROM rule WHERE route = ?1", route)->value_or("");
    });
  };
  EXPECT_EQ(scope_of("notifications"), R"({"accountIds":[2]})");
  EXPECT_EQ(scope_of("spam"), R"({"accountIds":[2,3]})");
  EXPECT_EQ(scope_of("primary"), "not json");
  ASSERT_THAT(writing([&](store::WriteTx& tx) { return hooks::erase_account(tx, 2); }), IsOk());
  // The first erase had left this rule with [2], so erasing account 2 empties the list and removes
  // the rule.
  EXPECT_EQ(scope_of("notifications"), "");
  EXPECT_EQ(exec_id("SELECT count(*) FROM digest"), 0);
  // An account without triage rows erases without error.
  EXPECT_THAT(writing([&](store::WriteTx& tx) { return hooks::erase_account(tx, 9); }), IsOk());
}

// Entries that are not integers do not count as accounts: they are dropped whenever the
// rule is rewritten, and a list left empty takes the rule with it.
TEST_F(RequeueTest, EraseDropsEntriesThatAreNotAccountIds) {
  struct Case {
    std::string scope;
    std::string after;  // empty: the rule is gone
  };
  // A rule is touched only if dropping entries makes its list shorter. [3,"x"] does not name
  // account 1 but still loses "x", and the rewritten text keeps nothing but accountIds, so "extra"
  // goes. 1.0 is not an integer, and 9223372036854775808 is one more than a signed 64-bit id can
  // hold, so both are dropped. An object in place of the list, or an array around the scope, is
  // left alone.
  const std::vector<Case> cases = {
      {R"({"accountIds":[3,"x",1]})", R"({"accountIds":[3]})"},
      {R"({"accountIds":["x",1]})", ""},
      {R"({"accountIds":[1.0,3]})", R"({"accountIds":[3]})"},
      {R"({"accountIds":[3,18446744073709551615,1]})", R"({"accountIds":[3]})"},
      {R"({"accountIds":[9223372036854775808,1]})", ""},
      {R"({"accountIds":[3,"x"],"extra":true})", R"({"accountIds":[3]})"},
      {R"({"accountIds":[3,4]})", R"({"accountIds":[3,4]})"},
      {R"({"accountIds":{"1":1}})", R"({"accountIds":{"1":1}})"},
      // An empty list is as long as before: the rule is left alone, not deleted.
      {R"({"accountIds":[]})", R"({"accountIds":[]})"},
      {R"({"accountIds":[1,1]})", ""},
      {R"([{"accountIds":[1]}])", R"([{"accountIds":[1]}])"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // All the rules share one route here, so each gets a fixed id, 100 plus its index, by which
    // the last loop finds it again.
    exec(
        "INSERT INTO rule(id, scope_json, priority, predicate_ast_json, route, enabled, origin, "
        "created_at) VALUES (?1, ?2, 100, '{}', 'spam', 1, 'user', 0)",
        static_cast<std::int64_t>(100 + i), cases[i].scope);
  }
  // One erase goes over all the rules together, so a scope of an odd shape must not keep the
  // others from being handled.
  ASSERT_THAT(writing([&](store::WriteTx& tx) { return hooks::erase_account(tx, 1); }), IsOk());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].scope);
    const std::string after = reading([&](const store::Connection& c) {
      return sqlx::one_text(c, "SELECT scope_json FROM rule WHERE id = ?1",
                            static_cast<std::int64_t>(100 + i))
          ->value_or("");
    });
    EXPECT_EQ(after, cases[i].after);
  }
}

}  // namespace
}  // namespace orvel::triage::testing
