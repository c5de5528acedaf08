// The start-up repair pass, the maintenance loop, the deferred moves of threads that leave
// the screen and the MCP listener switch, each through a real runtime over a real encrypted
// profile in a temporary home.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>

#include "fixture.h"
#include "orvel/kernel/approvals.h"
#include "orvel/kernel/clock.h"
#include "orvel/kernel/event_bus.h"
#include "orvel/kernel/jobs.h"
#include "orvel/kernel/outcome_hooks.h"
#include "orvel/llm/service.h"
#include "orvel/mcp/request_send.h"
#include "orvel/mcp/service.h"
#include "orvel/mcp/tokens.h"
#include "orvel/runtime/maintenance.h"
#include "orvel/runtime/repair_pass.h"
#include "orvel/runtime/store_queries.h"
#include "orvel/store/api_error.h"
#include "orvel/store/write_tx.h"
#include "orvel/testing/child_process.h"
#include "orvel/testing/log_capture.h"

namespace orvel::runtime {
namespace {

using namespace std::chrono_literals;
using domains::RepairBody;
using domains::RepairCounts;
using domains::RepairEnv;
using domains::RepairResult;
using testing::TempHome;

// Log target that the captured records are filtered by. The expected log lines further down spell
// the same text out, so a change here has to be made there too.
constexpr std::string_view kDomains = "orvel_runtime::domains";

// A module of the test's own that fills chosen steps.
class StepsModule final : public domains::Module {
 public:
  // The module keeps its own copy of the bodies and repairs() hands out another on each call, so
  // whoever takes the list may move from it without changing what a later call returns.
  explicit StepsModule(std::vector<RepairBody> bodies) : bodies_(std::move(bodies)) {}
  std::string_view name() const override { return "test-steps"; }
  std::vector<RepairBody> repairs() const override { return bodies_; }

 private:
  std::vector<RepairBody> bodies_;
};

// Wraps the bodies in a factory, the form that extra_modules takes, and each call of it makes a
// new StepsModule. One list can therefore serve several starts in a row. State that has to be
// common to those starts must be captured by the bodies through a shared_ptr, as the call counter
// of the failed-step test is.
domains::ModuleFactory with_steps(std::vector<RepairBody> bodies) {
  // Captured by value because the factory is called during build, after with_steps has returned
  // and its parameter is gone.
  return [bodies](const domains::DomainInputs&)
             -> std::expected<std::shared_ptr<domains::Module>, kernel::ApiError> {
    return std::make_shared<StepsModule>(bodies);
  };
}

// The shared fixture builder with the listener and the accounts switched off. A test that needs
// the listener turns it back on through the shape it passes to start.
RuntimeBuilder quiet_builder() {
  auto builder = testing::home_builder();
  builder.mcp_listener = false;
  builder.start_accounts = false;
  return builder;
}

// Builds a runtime over the home of the test's TempHome. Calling it again after a shutdown opens
// the same profile, which is how these tests restart the application. It returns the error rather
// than asserting, so that a test can also expect a start to fail. The pool has to outlive the
// runtime, hence its earlier declaration in the tests.
std::expected<Runtime, StartError> start(asio::thread_pool& pool,
                                         const std::function<void(RuntimeBuilder&)>& shape = {}) {
  auto builder = quiet_builder();
  // Runs after the quiet defaults are set, so what a test chooses wins: mcp_listener = true in a
  // shape overrides the false from quiet_builder.
  if (shape) shape(builder);
  return std::move(builder).build(pool.get_executor());
}

// Reads one value as text. The result is empty when the query yields no value, as group_concat
// over no rows does, and also when the read itself fails; the second case is recorded as a test
// failure as well, so the two can be told apart in the output.
std::optional<std::string> text(const Runtime& runtime, const std::string& sql) {
  auto value = runtime.db().read([&](const store::Connection& c) { return c.query_text(sql); });
  // A fatal ASSERT needs a function returning void, so a failed read is recorded here and the
  // helper goes on to return an empty result.
  EXPECT_TRUE(value.has_value()) << sql;
  return value ? *value : std::nullopt;
}

// A missing value becomes -1, which count(*) cannot yield, so a failed read does not pass for the
// 0 that many of these tests expect.
std::int64_t count(const Runtime& runtime, const std::string& sql) {
  return std::stoll(text(runtime, sql).value_or("-1"));
}

// Runs `sql` in one write that reports `topics` changed, as the owners' writes do.
void write(const Runtime& runtime, const std::string& sql, std::vector<kernel::Topic> topics) {
  // The topics belong to the same transaction as the SQL. With an empty list the rows change but
  // no topic is named, which the tests use to prepare state that the maintenance loop is not told
  // about.
  auto done = runtime.db().write([&](store::WriteTx& tx) {
    for (auto topic : topics) tx.changed(topic);
    return tx.conn().exec(sql);
  });
  // A fatal assertion leaves only this helper. The calling test records the failure and carries on
  // with its next line.
  ASSERT_TRUE(done.has_value()) << sql;
}

// Polls every 10 ms until the check holds or the limit has passed, for effects that arrive from
// other threads. The limit is measured in real time on the steady clock, so moving a ManualClock
// does not shorten it. The check runs many times and should therefore have no lasting side
// effects.
bool eventually(const std::function<bool()>& check, std::chrono::milliseconds limit = 5s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (check()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last look after the deadline: the condition may have come true during the final sleep, or
  // the thread may have been held up past the limit.
  return check();
}

// Keeps the messages in the order they were logged and drops their fields. Comparing the whole
// list lets a test notice an extra report as well as a missing or misplaced one.
std::vector<std::string> info_of(const orvel::testing::LogCapture& logs) {
  std::vector<std::string> out;
  for (const auto& record : logs.records()) {
    if (record.target == kDomains && record.level == log::Level::kInfo) {
      out.push_back(record.message);
    }
  }
  return out;
}

// Checks the step table against the bodies of a real assembled runtime. The table is ordered by
// number, so step n sits at index n - 1 and steps[23] is step 24. The bound 29 is written out
// here: a step added to the table is not covered until the loop is extended.
TEST(StartupPass, EveryStepHasItsOwnersBody) {
  TempHome home;
  asio::thread_pool pool(2);
  auto runtime = start(pool);
  ASSERT_TRUE(runtime.has_value()) << runtime.error().display();
  const auto live = domains::live_steps(runtime->assembled()->repair_bodies());
  const auto& steps = domains::repair_steps();
  for (int number = 1; number <= 29; ++number) {
    const auto& step = steps[static_cast<std::size_t>(number - 1)];
    EXPECT_EQ(step.number, number);
    EXPECT_TRUE(live[static_cast<std::size_t>(number - 1)]) << number;
    // The split is checked in both directions: steps 25 to 29 have to be blocking, and steps 1 to
    // 24 must not be.
    const bool blocking = number >= 25;
    EXPECT_EQ(step.place == domains::StepPlace::kBlocking, blocking) << number;
    // A run-once step is remembered by its rows in meta. Without a mark there would be nothing to
    // tell the next start that it had already run.
    if (step.runs == domains::StepRuns::kOnce) {
      EXPECT_FALSE(step.marks.empty()) << number;
    }
    // Step 24 may go without a warning text because it is the fatal one: its failure ends the
    // start and comes back in the StartError instead of being logged and retried.
    EXPECT_FALSE(step.failed.empty() && number != 24) << number;
  }
  EXPECT_TRUE(steps[23].fatal);
  runtime->shutdown(2s);
}

// Two starts over one profile. The first has to leave a mark for each run-once step that has a
// body, even though there was nothing to repair; the second then shows by its shorter list of
// reports that the marks are honoured.
TEST(StartupPass, AnEmptyProfileMarksEveryLiveStepAndASecondStartRunsOnlyTheEveryStartSteps) {
  TempHome home;
  asio::thread_pool pool(2);
  std::vector<std::string> first_info;
  {
    orvel::testing::LogCapture logs(log::Level::kInfo);
    auto runtime = start(pool);
    ASSERT_TRUE(runtime.has_value()) << runtime.error().display();
    // The pass has finished by the time build returns, so its reports can be read at once, without
    // polling.
    first_info = info_of(logs);
    const auto live = domains::live_steps(runtime->assembled()->repair_bodies());
    for (const auto& step : domains::repair_steps()) {
      // Steps that run at every start, and steps for which no module supplied a body, are skipped
      // because no mark is expected of them. Step numbers begin at 1 and the live list at 0, hence
      // the minus one.
      if (step.runs != domains::StepRuns::kOnce || !live[std::size_t(step.number - 1)]) continue;
      for (auto mark : step.marks) {
        EXPECT_EQ(
            count(*runtime, "SELECT count(*) FROM meta WHERE key = '" + std::string(mark) + "'"), 1)
            << step.number << " " << mark;
      }
    }
    // Without accounts the meetings level stays unset.
    EXPECT_EQ(count(*runtime, "SELECT count(*) FROM setting WHERE key = 'calendar.ai.fromMail'"),
              0);
    // An AI switch stored on after the pass is left alone by later starts.
    write(*runtime,
          "INSERT INTO setting(scope, key, value_json, updated_at) VALUES('global', "
          "'ai.oneLiners', 'true', 0)",
          {});
    runtime->shutdown(2s);
  }
  // Nothing was counted; the actions recovery and the two name repairs report when they ran.
  EXPECT_EQ(first_info, (std::vector<std::string>{"actions recovered", "relay names repaired",
                                                  "sender names repaired"}));
  orvel::testing::LogCapture logs(log::Level::kInfo);
  auto again = start(pool);
  ASSERT_TRUE(again.has_value()) << again.error().display();
  // The two name repairs are missing this time because the first start marked them as done. The
  // recovery of actions runs at every start, so its report comes again even with nothing to
  // recover.
  EXPECT_EQ(info_of(logs), (std::vector<std::string>{"actions recovered"}));
  EXPECT_EQ(logs.line("actions recovered"),
            "info orvel_runtime::domains actions recovered intents=0 unknown=0 review=0 remote=0");
  // The reset of the AI switches deletes such a row when it runs. The value is still there because
  // the mark of the first start kept that step from running a second time.
  EXPECT_EQ(text(*again, "SELECT value_json FROM setting WHERE key = 'ai.oneLiners'"), "true");
  again->shutdown(2s);
}

// Three starts with the same body for step 21: the first fails, the second retries and succeeds,
// the third finds the mark and leaves the step alone. The counter tells these apart without
// relying on the log.
TEST(StartupPass, AFailedStepLogsItsWarningLeavesNothingAndRunsAgainAtTheNextStart) {
  TempHome home;
  asio::thread_pool pool(2);
  // Shared by pointer because the body is copied into the factory and into the module of each
  // start; those copies have to count together.
  auto calls = std::make_shared<std::atomic<int>>(0);
  // Step 21: its first run writes a row and then fails.
  RepairBody flaky{
      .step = 21, .in_tx = [calls](store::WriteTx& tx, const RepairEnv&) -> RepairResult {
        // fetch_add returns the value before the addition, so 0 picks out the first start. The row
        // goes through the step's own transaction before the error is returned, which makes its
        // absence afterwards proof that the transaction was undone.
        if (calls->fetch_add(1) == 0) {
          (void)tx.conn().exec("INSERT INTO meta(key, value) VALUES('test.half', '1')");
          return std::unexpected(kernel::ApiError(kernel::ErrorCode::kNotFound, "x"));
        }
        // The name and number given here come back as the field drafts=2 of the report that the
        // second start is checked for.
        return domains::counted("drafts", 2);
      }};
  auto shape = [&](RuntimeBuilder& b) { b.extra_modules = {with_steps({flaky})}; };
  {
    orvel::testing::LogCapture logs;
    auto runtime = start(pool, shape);
    ASSERT_TRUE(runtime.has_value()) << runtime.error().display();
    EXPECT_EQ(logs.line("empty ai draft cleanup failed"),
              "warning orvel_runtime::domains empty ai draft cleanup failed; retried at next start "
              "code=NotFound");
    // Neither key may exist. The half-written row would mean that the failed work was kept, and
    // the mark would keep the step from being tried again.
    EXPECT_EQ(count(*runtime,
                    "SELECT count(*) FROM meta WHERE key IN ('test.half', "
                    "'assist.emptyAiDraftsCleanup.r4')"),
              0);
    // The steps after it still ran.
    EXPECT_EQ(count(*runtime,
                    "SELECT count(*) FROM meta WHERE key IN "
                    "('people.relay_names_repaired', 'sync.langRepair.short.v2')"),
              2);
    runtime->shutdown(2s);
  }
  {
    orvel::testing::LogCapture logs(log::Level::kInfo);
    auto runtime = start(pool, shape);
    ASSERT_TRUE(runtime.has_value()) << runtime.error().display();
    // One failed call in the first start and one retry in this one.
    EXPECT_EQ(calls->load(), 2);
    EXPECT_EQ(info_of(logs),
              (std::vector<std::string>{"actions recovered", "empty ai drafts withdrawn"}));
    EXPECT_EQ(logs.line("empty ai drafts withdrawn"),
              "info orvel_runtime::domains empty ai drafts withdrawn drafts=2");
    runtime->shutdown(2s);
  }
  auto third = start(pool, shape);
  ASSERT_TRUE(third.has_value()) << third.error().display();
  // Still 2: the successful run wrote the mark, so the third start did not call the body again.
  EXPECT_EQ(calls->load(), 2);
  third->shutdown(2s);
}

// Step 24 is the one step whose failure is fatal. The test looks at both sides of that: the start
// returns an error naming the cause, and the profile can be opened again afterwards.
TEST(StartupPass, TheDigestTimerFailureStopsTheStartBeforeTheSyncRepairs) {
  TempHome home;
  asio::thread_pool pool(2);
  // The body fails at once, standing in for a timer that could not be set up. Its message is what
  // the start error has to contain.
  RepairBody digest{
      .step = 24, .in_tx = [](store::WriteTx&, const RepairEnv&) -> RepairResult {
        return std::unexpected(kernel::ApiError(kernel::ErrorCode::kInternal, "no timer"));
      }};
  auto runtime = start(pool, [&](RuntimeBuilder& b) { b.extra_modules = {with_steps({digest})}; });
  ASSERT_FALSE(runtime.has_value());
  EXPECT_NE(runtime.error().display().find("no timer"), std::string::npos)
      << runtime.error().display();
  // The same home, now without the failing module. That this start succeeds shows that the aborted
  // one let go of the profile and left it in a usable state.
  auto reopened = start(pool);
  ASSERT_TRUE(reopened.has_value()) << reopened.error().display();
  reopened->shutdown(2s);
}

// Replaces the blocking steps 25 to 29 with bodies that record their order, their thread and
// whether two of them were ever inside at once. Two of them fail in different ways, to show that a
// failure does not hold up the steps behind it.
TEST(StartupPass, TheSyncRepairsRunOneAfterAnotherOffTheStartingThreadAndReportTheirFailures) {
  TempHome home;
  asio::thread_pool pool(2);
  // What the bodies leave behind. The mutex guards the list and the set; running counts the bodies
  // that are inside at the moment, and a body that finds it above zero on entry has met another
  // one.
  struct Seen {
    std::mutex mutex;
    std::vector<int> steps;
    std::set<std::thread::id> threads;
    std::atomic<int> running{0};
    bool overlapped = false;
  };
  auto seen = std::make_shared<Seen>();
  std::vector<RepairBody> bodies;
  for (int step = 25; step <= 29; ++step) {
    // These bodies fill the own slot and not in_tx, so they are handed no write transaction. The
    // step number is captured by value because the loop variable changes before the bodies run.
    bodies.push_back({.step = step, .own = [seen, step](const RepairEnv&) -> RepairResult {
                        if (seen->running.fetch_add(1) != 0) seen->overlapped = true;
                        // Holds each body open for a moment, so that two steps started together
                        // would really meet in the counter.
                        std::this_thread::sleep_for(5ms);
                        {
                          std::lock_guard lock(seen->mutex);
                          seen->steps.push_back(step);
                          seen->threads.insert(std::this_thread::get_id());
                        }
                        // Counted down before the failing branches below. Otherwise steps 26 and
                        // 27 would leave the counter raised, and step 28 would be taken for an
                        // overlap.
                        seen->running.fetch_sub(1);
                        // Two kinds of failure with two log lines. A returned error reaches the
                        // line with its text, as error=disk said no; the exception of step 27 is
                        // caught and reported as a failed task without the text it carried.
                        if (step == 26) {
                          return std::unexpected(
                              kernel::ApiError(kernel::ErrorCode::kInternal, "disk said no"));
                        }
                        if (step == 27) throw std::runtime_error("boom");
                        return RepairCounts{};
                      }});
  }
  orvel::testing::LogCapture logs;
  auto runtime = start(pool, [&](RuntimeBuilder& b) { b.extra_modules = {with_steps(bodies)}; });
  ASSERT_TRUE(runtime.has_value()) << runtime.error().display();
  // Read without the lock because the five steps are over once build has returned. Steps 28 and 29
  // in the list show that neither the error of 26 nor the exception of 27 ended the sequence.
  EXPECT_EQ(seen->steps, (std::vector<int>{25, 26, 27, 28, 29}));
  EXPECT_FALSE(seen->overlapped);
  EXPECT_FALSE(seen->threads.contains(std::this_thread::get_id()));
  EXPECT_EQ(logs.line("preview markup repair failed"),
            "warning orvel_runtime::domains preview markup repair failed; retried at next start "
            "error=disk said no");
  EXPECT_EQ(logs.line("forward preview repair task failed"),
            "warning orvel_runtime::domains forward preview repair task failed; retried at next "
            "start");
  runtime->shutdown(2s);
}

// A step whose write the store refuses warns with the store's own code, and runs again at
// the next start once the store takes the write.
TEST(StartupPass, AStoreRefusalReachesTheStepsWarningWithItsCode) {
  struct Case {
    std::string_view failed;  // the step's warning
    std::string setup;        // rows that give the step work, then the refusal
    std::string allow;        // lifts the refusal
    std::string_view done;    // the step's report once it runs
    std::string fields;
  };
  // Each case plants a row for the step to work on and then a trigger that aborts the statement
  // the step needs, an UPDATE in the first case and a DELETE in the second. The second case also
  // removes the step's mark, which the first start on the empty profile wrote; with the mark in
  // place the step would not run again and nothing would be refused.
  const Case cases[] = {
      {"llm reservation recovery failed",
       "INSERT INTO budget_day(scope, day, limit_micro_usd, reserved_micro_usd, spent_micro_usd) "
       "VALUES('global/classify', '2026-01-01', 100, 40, 0);"
       "CREATE TRIGGER refuse_step BEFORE UPDATE ON budget_day BEGIN SELECT RAISE(ABORT, 'no'); "
       "END;",
       "DROP TRIGGER refuse_step", "llm reservations recovered", "reservations=1"},
      {"ai feature reset failed; retried at next start",
       "INSERT INTO setting(scope, key, value_json, updated_at) VALUES('global', 'ai.todos', "
       "'true', 0);"
       "DELETE FROM meta WHERE key = 'settings.aiFeaturesOff.r3';"
       "CREATE TRIGGER refuse_step BEFORE DELETE ON setting BEGIN SELECT RAISE(ABORT, 'no'); END;",
       "DROP TRIGGER refuse_step", "ai feature switches reset to off (round 3 default)",
       "values=1"},
  };
  // Each case has a home of its own and three starts: one to create the profile and plant the
  // rows, one in which the step is refused, and one in which it gets through.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failed);
    TempHome home;
    asio::thread_pool pool(2);
    {
      auto runtime = start(pool);
      ASSERT_TRUE(runtime.has_value()) << runtime.error().display();
      write(*runtime, c.setup, {});
      runtime->shutdown(2s);
    }
    {
      orvel::testing::LogCapture logs;
      auto runtime = start(pool);
      ASSERT_TRUE(runtime.has_value()) << runtime.error().display();
      // The abort raised by the trigger arrives as code=Conflict. The text in c.failed serves both
      // to find the line and to build the expected one, which is why the second case includes the
      // words about the retry.
      EXPECT_EQ(logs.line(c.failed),
                "warning orvel_runtime::domains " + std::string(c.failed) + " code=Conflict");
      // The pass of this start is already over, so lifting the refusal changes nothing here; the
      // next start is the one that benefits.
      write(*runtime, c.allow, {});
      runtime->shutdown(2s);
    }
    orvel::testing::LogCapture logs(log::Level::kInfo);
    auto runtime = start(pool);
    ASSERT_TRUE(runtime.has_value()) << runtime.error().display();
    EXPECT_EQ(logs.line(c.done),
              "info orvel_runtime::domains " + std::string(c.done) + " " + c.fields);
    runtime->shutdown(2s);
  }
}

// Rows in five states are stored an hour before kNow, the clock is set to kNow while no runtime is
// open, and the next start has to sweep the ones that are due and leave the others as they were.
TEST(StartupPass, ApprovalsPastTheirExpiryAreExpiredOnceForAll) {
  TempHome home;
  asio::thread_pool pool(2);
  constexpr kernel::TimeMs kNow = 1'800'000'000'000;
  // Starting an hour early puts kNow - 1, the earliest expiry in the table, still ahead of the
  // clock during the first run, so that run has no reason to expire any of the rows.
  auto clock = std::make_shared<kernel::ManualClock>(kNow - 3'600'000);
  struct Case {
    kernel::ApprovalState state;
    kernel::TimeMs expires_at;
    std::optional<kernel::TimeMs> decided_at;
    kernel::ApprovalState after;
    std::optional<kernel::TimeMs> decided_after;
  };
  // The limit is inclusive: an expiry of exactly kNow is past, kNow + 1 is not. A pending row that
  // expires gets kNow as its decision time, while an approved one keeps its earlier kNow - 50.
  // Rejected and consumed rows are final and stay unchanged although their expiry has passed. That
  // makes two sweeps out of five rows.
  const std::vector<Case> cases = {
      {kernel::ApprovalState::kPending, kNow, std::nullopt, kernel::ApprovalState::kExpired, kNow},
      {kernel::ApprovalState::kApproved, kNow - 1, kNow - 50, kernel::ApprovalState::kExpired,
       kNow - 50},
      {kernel::ApprovalState::kPending, kNow + 1, std::nullopt, kernel::ApprovalState::kPending,
       std::nullopt},
      {kernel::ApprovalState::kRejected, kNow - 1, kNow - 9, kernel::ApprovalState::kRejected,
       kNow - 9},
      {kernel::ApprovalState::kConsumed, kNow - 1, kNow - 7, kernel::ApprovalState::kConsumed,
       kNow - 7},
  };
  std::vector<kernel::ApprovalId> ids;
  {
    auto runtime = start(pool, [&](RuntimeBuilder& b) { b.clock = clock; });
    ASSERT_TRUE(runtime.has_value()) << runtime.error().display();
    auto host = runtime->ctx().get<kernel::ApprovalHost>();
    ASSERT_NE(host, nullptr);
    for (const Case& c : cases) {
      // The request is made the regular way and its row is then rewritten within the same
      // transaction. States such as consumed can thus be set up without going through the flows
      // that lead to them, and no half-prepared row is ever committed.
      auto made = queries::write_job<kernel::ApprovalId>(
          runtime->db(),
          [&](store::WriteTx& tx) -> std::expected<kernel::ApprovalId, kernel::ApiError> {
            ORVEL_TRY(auto id,
                      host->request(
                          tx, kernel::ApprovalRequest{
                                  .caller = kernel::Caller::system(),
                                  .kind = kernel::ApprovalKind::kMcpSend,
                                  .account_id = std::nullopt,
                                  .summary = kernel::SendSummary{contract::ids::DraftId::generate(),
                                                                 1,
                                                                 kernel::AccountId(1),
                                                                 {},
                                                                 "Hi"},
                                  .payload_hash = kernel::approval::sha256("p"),
                                  .expires_at = clock->now() + 1000}));
            ORVEL_TRY(auto row, host->rows().approval_get(tx, id));
            row->state = c.state;
            row->expires_at = c.expires_at;
            row->decided_at = c.decided_at;
            ORVEL_TRY_VOID(host->rows().approval_put(tx, *row));
            return id;
          });
      ASSERT_TRUE(made.has_value()) << made.error().message;
      ids.push_back(*made);
    }
    runtime->shutdown(2s);
  }
  // Moved between the two runs, so the sweep at the start is what meets the expired rows, not
  // something already running in the first runtime.
  clock->set(kNow);
  orvel::testing::LogCapture logs(log::Level::kInfo);
  auto runtime = start(pool, [&](RuntimeBuilder& b) { b.clock = clock; });
  ASSERT_TRUE(runtime.has_value()) << runtime.error().display();
  EXPECT_EQ(logs.line("expired approvals swept"),
            "info orvel_runtime::domains expired approvals swept approvals=2");
  auto host = runtime->ctx().get<kernel::ApprovalHost>();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // approval_get takes a write transaction, so even this plain read goes through write_job. The
    // ids were collected in the order of the cases, and the same index fits both lists.
    auto row = queries::write_job<std::optional<kernel::ApprovalRow>>(
        runtime->db(), [&](store::WriteTx& tx) { return host->rows().approval_get(tx, ids[i]); });
    // Two layers are checked: that the job succeeded and that it found the row.
    ASSERT_TRUE(row && *row) << i;
    EXPECT_EQ((*row)->state, cases[i].after) << i;
    EXPECT_EQ((*row)->decided_at, cases[i].decided_after) << i;
  }
  runtime->shutdown(2s);
}

// Follows one account through the groups. The loop compares the saved map with the accounts as
// they are now; a difference means that the answers cached for the old and the new group have to
// go.
TEST(Maintenance, GroupMovesPurgeTheCachedAnswersOfBothGroupsAndTheMapIsSaved) {
  TempHome home;
  asio::thread_pool pool(2);
  orvel::testing::LogCapture logs;
  auto runtime = start(pool);
  ASSERT_TRUE(runtime.has_value()) << runtime.error().display();
  // The map is stored as a list of pairs, account first and group second: [[1,2]] says that
  // account 1 is in group 2.
  const std::string saved =
      "SELECT value_json FROM setting WHERE scope = 'global' AND key = 'runtime.cacheGroups'";
  // The first start saves what it found, without a purge.
  ASSERT_TRUE(eventually([&] { return text(*runtime, saved) == "[]"; }));
  write(*runtime,
        "INSERT INTO context_group(id, name) VALUES(1, 'one'), (2, 'two'), (3, 'three');"
        "INSERT INTO account(id, channel_kind, provider, address, color_hue, ord, status, "
        "granted_scopes, can_write, context_group_id, created_at) VALUES(1, 'email', 'gmail', "
        "'a@example.com', 0, 1, 'ok', '', 1, 1, 0)",
        {kernel::Topic::kAccount});
  // Account 1 was not in the saved map, and an account that is new to it has not moved. The map is
  // therefore saved without a purge, which the next line confirms.
  ASSERT_TRUE(eventually([&] { return text(*runtime, saved) == "[[1,1]]"; }));
  EXPECT_FALSE(logs.find("llm cache purged").has_value());

  // One cached answer for each group. The row of group 3 is the control: the account passes
  // through that group without the loop noticing, so the row must survive.
  write(*runtime,
        "INSERT INTO llm_cache(cache_key, context_group_id, output_json) VALUES(x'01', 1, '{}'), "
        "(x'02', 2, '{}'), (x'03', 3, '{}')",
        {});
  // A change that names only synchronisation runs only the people bootstrap: the move to
  // group 3 is not seen until an account change, by which time the account is in group 2.
  write(*runtime, "UPDATE account SET context_group_id = 3 WHERE id = 1", {kernel::Topic::kSync});
  // A fixed wait, since the point is that nothing happens and there is no event to poll for.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(text(*runtime, saved), "[[1,1]]");
  write(*runtime, "UPDATE account SET context_group_id = 2 WHERE id = 1",
        {kernel::Topic::kAccount});
  ASSERT_TRUE(eventually([&] { return text(*runtime, saved) == "[[1,2]]"; }));
  // Can be read as soon as the new map is visible: the map is saved after the purges, so their
  // lines are already in the log.
  std::vector<std::string> purged;
  for (const auto& record : logs.records()) {
    if (record.message == "llm cache purged") {
      EXPECT_EQ(record.level, log::Level::kDebug);
      purged.push_back(record.field("group").value_or("") + ":" +
                       record.field("rows").value_or(""));
    }
  }
  // The saved map said group 1 and the account is now in group 2, so these two groups lose one row
  // each, written here as group:rows.
  EXPECT_EQ(purged, (std::vector<std::string>{"1:1", "2:1"}));
  // Only the row of group 3 is left, because the loop never saw the account there.
  EXPECT_EQ(text(*runtime, "SELECT group_concat(context_group_id) FROM llm_cache"), "3");
  runtime->shutdown(2s);
}

// One group whose cached answers cannot be removed: the other group is still purged, the old
// map stays, and the next account change purges both groups again.
TEST(Maintenance, AFailedPurgeKeepsTheOldMapSoTheNextAccountChangePurgesEveryGroupAgain) {
  TempHome home;
  asio::thread_pool pool(2);
  orvel::testing::LogCapture logs;
  auto runtime = start(pool);
  ASSERT_TRUE(runtime.has_value()) << runtime.error().display();
  const std::string saved =
      "SELECT value_json FROM setting WHERE scope = 'global' AND key = 'runtime.cacheGroups'";
  ASSERT_TRUE(eventually([&] { return text(*runtime, saved) == "[]"; }));
  write(*runtime,
        "INSERT INTO context_group(id, name) VALUES(1, 'one'), (2, 'two');"
        "INSERT INTO account(id, channel_kind, provider, address, color_hue, ord, status, "
        "granted_scopes, can_write, context_group_id, created_at) VALUES(1, 'email', 'gmail', "
        "'a@example.com', 0, 1, 'ok', '', 1, 1, 0)",
        {kernel::Topic::kAccount});
  ASSERT_TRUE(eventually([&] { return text(*runtime, saved) == "[[1,1]]"; }));
  // The trigger aborts deletions for group 1 and lets those for group 2 through, so one round of
  // purging contains a failure and a success.
  write(*runtime,
        "INSERT INTO llm_cache(cache_key, context_group_id, output_json) VALUES(x'01', 1, '{}'), "
        "(x'02', 2, '{}');"
        "CREATE TRIGGER keep_group_one BEFORE DELETE ON llm_cache WHEN old.context_group_id = 1 "
        "BEGIN SELECT RAISE(ABORT, 'kept'); END",
        {});
  write(*runtime, "UPDATE account SET context_group_id = 2 WHERE id = 1",
        {kernel::Topic::kAccount});
  // Condenses the log into one entry for each attempt: group:rows for a purge that worked and
  // failed for one that did not. The list grows over the whole test, so later checks include the
  // entries of the first round.
  const auto purges = [&] {
    std::vector<std::string> out;
    for (const auto& record : logs.records()) {
      if (record.message == "llm cache purged") {
        out.push_back(record.field("group").value_or("") + ":" + record.field("rows").value_or(""));
      } else if (record.message == "llm cache purge failed") {
        EXPECT_EQ(record.level, log::Level::kWarn);
        EXPECT_TRUE(record.field("code").has_value());
        out.push_back("failed");
      }
    }
    return out;
  };
  // Waits for both attempts of the first round. The map cannot serve as the signal here, because
  // it is expected to stay at [[1,1]].
  ASSERT_TRUE(eventually([&] { return purges().size() == 2; }));
  EXPECT_EQ(purges(), (std::vector<std::string>{"failed", "2:1"}));

  // No account row changes in this write; naming the account topic is enough to make the loop
  // compare again. It still finds [[1,1]] saved against a present group of 2 and so repeats both
  // purges: 1:1 now that the trigger is gone, and 2:0 because the row of group 2 went in the first
  // round.
  write(*runtime, "DROP TRIGGER keep_group_one", {kernel::Topic::kAccount});
  ASSERT_TRUE(eventually([&] { return text(*runtime, saved) == "[[1,2]]"; }));
  // Had the failed round saved the new map, this one would have found nothing to purge.
  EXPECT_EQ(purges(), (std::vector<std::string>{"failed", "2:1", "1:1", "2:0"}));
  EXPECT_EQ(count(*runtime, "SELECT count(*) FROM llm_cache"), 0);
  runtime->shutdown(2s);
}

TEST(Maintenance, AStoredMapOfAnotherFormIsTreatedAsAbsent) {
  // Four near misses: an object, a pair with a single entry, text after the list, and an id
  // written as a string. With no accounts in the profile, a start that finds no usable map saves
  // the empty one, so [] shows that the stored text was not taken over.
  for (const std::string stored : {"{}", "[[1]]", "[[1,1]] x", "[[1,\"1\"]]"}) {
    TempHome home;
    asio::thread_pool pool(2);
    {
      auto runtime = start(pool);
      ASSERT_TRUE(runtime.has_value()) << runtime.error().display();
      // Replaces the row if there is one, because the loop of this first start may already have
      // saved its own map under the same key.
      write(*runtime,
            "INSERT OR REPLACE INTO setting(scope, key, value_json, updated_at) VALUES('global', "
            "'runtime.cacheGroups', '" +
                stored + "', 0)",
            {});
      runtime->shutdown(2s);
    }
    auto runtime = start(pool);
    ASSERT_TRUE(runtime.has_value()) << runtime.error().display();
    EXPECT_TRUE(eventually([&] {
      return text(*runtime, "SELECT value_json FROM setting WHERE key = 'runtime.cacheGroups'") ==
             "[]";
    })) << stored;
    runtime->shutdown(2s);
  }
  // Blanks around and inside the list are accepted, and the order of the pairs carries no meaning:
  // the result is a map keyed by account.
  EXPECT_EQ(domains::parse_groups(" [[5,3], [1,1]] \n"), (domains::GroupMap{{1, 1}, {5, 3}}));
  // Ids are signed 64-bit: a larger number is no id, and a byte-order mark is no JSON.
  for (const std::string other : {"[[18446744073709551615,1]]", "[[1,9223372036854775808]]",
                                  "\xEF\xBB\xBF[[1,1]]", "[[1,1.0]]"}) {
    // 9223372036854775808 is one more than the largest signed 64-bit value, so the bound is tested
    // at its exact edge. 1.0 is refused although it equals 1, because it is not written as an
    // integer.
    EXPECT_EQ(domains::parse_groups(other), std::nullopt) << other;
  }
  // The smallest and the largest id are still valid, one in each place of the pair.
  EXPECT_EQ(domains::parse_groups("[[-9223372036854775808,9223372036854775807]]"),
            (domains::GroupMap{{std::numeric_limits<std::int64_t>::min(),
                                std::numeric_limits<std::int64_t>::max()}}));
  // Written in ascending order of account and without blanks, so equal maps give equal text. The
  // other tests rely on this when they compare the stored value as a string.
  EXPECT_EQ(domains::groups_json({{5, 3}, {1, 1}, {2, 1}}), "[[1,1],[2,1],[5,3]]");
}

// Four accounts arrive in one write. Two qualify for the backfill, and the test checks that they
// share one job and one log line while each still gets a mark of its own.
TEST(Maintenance, AccountsTurningSteadyTogetherQueueOneEnrichmentJobAndAreMarkedOnce) {
  TempHome home;
  asio::thread_pool pool(2);
  orvel::testing::LogCapture logs(log::Level::kInfo);
  auto runtime = start(pool);
  ASSERT_TRUE(runtime.has_value()) << runtime.error().display();
  std::string sql = "INSERT INTO context_group(id, name) VALUES(1, 'one');";
  // Accounts 1 and 2 are the ones to be marked. Account 3 has finished its synchronisation but is
  // being removed, and account 4 is in order but has not finished, so each of them fails one of
  // the two conditions.
  const std::vector<std::pair<int, std::string>> accounts = {
      {1, "ok"}, {2, "ok"}, {3, "removing"}, {4, "ok"}};
  for (const auto& [id, status] : accounts) {
    const std::string n = std::to_string(id);
    sql +=
        "INSERT INTO account(id, channel_kind, provider, address, color_hue, ord, status, "
        "granted_scopes, can_write, context_group_id, created_at) VALUES(" +
        n + ", 'email', 'gmail', 'a" + n + "@example.com', 0, " + n + ", '" + status +
        "', '', 1, 1, 0);";
    // The fourth is still in its first synchronisation.
    sql += "INSERT INTO sync_cursor(account_id, phase, engine_version) VALUES(" + n + ", '" +
           (id == 4 ? "initial" : "steady") + "', 1);";
  }
  // Contact enrichment is on for everyone, while AI is off for account 2 alone. That account is
  // still marked and counted in the backfill, but gets no tidy pass.
  sql +=
      "INSERT INTO setting(scope, key, value_json, updated_at) VALUES('global', "
      "'ai.contactEnrich', 'true', 0), ('account:2', 'ai.enabled', 'false', 0)";
  write(*runtime, sql, {kernel::Topic::kSync});
  // Sorted in an inner query because group_concat takes the rows as they come; without this the
  // expected text could depend on how the table is read.
  const std::string marked =
      "SELECT group_concat(scope) FROM (SELECT scope FROM setting WHERE key = "
      "'runtime.peopleBootstrapped' ORDER BY scope)";
  ASSERT_TRUE(eventually([&] { return text(*runtime, marked) == "account:1,account:2"; }));
  // The line follows the commit.
  EXPECT_TRUE(eventually([&] { return logs.find("backfill enqueued").has_value(); }));
  EXPECT_EQ(logs.line("contact enrichment backfill enqueued"),
            "info orvel_runtime::domains contact enrichment backfill enqueued accounts=2");
  // One job for both accounts; the people worker may already have run it.
  EXPECT_LE(count(*runtime,
                  "SELECT count(*) FROM ai_job WHERE kind = 'contact_enrich' AND "
                  "subject_key = 'all'"),
            1);
  // Counted exactly, since finding one line with line() would not show that there was a second.
  EXPECT_EQ(std::ranges::count_if(logs.records(),
                                  [](const log::Record& r) {
                                    return r.message == "contact enrichment backfill enqueued";
                                  }),
            1);
  // Only account 1 has an entry: the switch that turns AI off for account 2 keeps the tidy pass
  // from it.
  EXPECT_EQ(text(*runtime, "SELECT group_concat(key) FROM meta WHERE key LIKE 'ai.tidyPass:%'"),
            "ai.tidyPass:1");
  // Another sync change finds nobody left to mark.
  write(*runtime, "UPDATE sync_cursor SET phase = 'steady' WHERE account_id = 3",
        {kernel::Topic::kSync});
  // The last write left account 3 in removal and account 4 in its first synchronisation, so
  // neither has become eligible. The wait is fixed because the expected outcome is that the marks
  // stay the same.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(text(*runtime, marked), "account:1,account:2");
  runtime->shutdown(2s);
}

// The real job queue, with a hook the test steers on the people backfill's enqueue.
class SteeredJobs final : public kernel::Jobs {
 public:
  using Hook = std::function<std::expected<void, kernel::ApiError>(store::WriteTx&)>;
  // For a contact enrichment job the hook runs first, inside the caller's transaction. An error
  // from it is returned in place of the enqueue, so the job never reaches the queue and the caller
  // sees a refused write. Other kinds of job go straight to the inner queue.
  std::expected<void, kernel::ApiError> enqueue(store::WriteTx& tx, kernel::JobKind kind,
                                                std::string_view subject_key, std::uint8_t priority,
                                                std::int64_t input_version) override {
    if (kind == kernel::JobKind::kContactEnrich && on_enrich) ORVEL_TRY_VOID(on_enrich(tx));
    // The real queue is put in after the start, so a call that comes earlier is answered with an
    // error and not with a null dereference.
    if (!inner) return std::unexpected(kernel::ApiError(kernel::ErrorCode::kInternal, "no queue"));
    return inner->enqueue(tx, kind, subject_key, priority, input_version);
  }
  std::expected<void, kernel::ApiError> defer(store::WriteTx& tx, kernel::JobKind kind,
                                              std::string_view subject_key,
                                              kernel::TimeMs until) override {
    if (!inner) return std::unexpected(kernel::ApiError(kernel::ErrorCode::kInternal, "no queue"));
    return inner->defer(tx, kind, subject_key, until);
  }
  void register_worker(kernel::JobKind kind, std::shared_ptr<kernel::JobWorker> worker) override {
    // Returns nothing, so a registration that arrives before the inner queue is set is passed over
    // without a word; later ones are forwarded.
    if (inner) inner->register_worker(kind, std::move(worker));
  }
  // Neither this nor the hook is guarded by a lock. The test sets inner right after the start and
  // the hook before it emits the event that leads to the backfill; a change while a backfill may
  // be running would race with it.
  std::shared_ptr<kernel::JobsHost> inner;
  Hook on_enrich;
};

// A setting change only rebuilds the LLM configuration, a synchronisation change only runs
// the people backfill, and a lag of the bus runs all three steps: the settings and the
// groups are in step by the time the backfill runs.
TEST(Maintenance, EachTopicRunsItsOwnStepsAndALagRunsThemAllInOrder) {
  TempHome home;
  asio::thread_pool pool(2);
  orvel::testing::LogCapture logs;
  auto jobs = std::make_shared<SteeredJobs>();
  // The context hands out this object wherever kernel::Jobs is asked for, while the real queue
  // stays reachable as JobsHost. That is what lets the test connect the two below.
  auto runtime = start(pool, [&](RuntimeBuilder& b) {
    b.extra_providers.push_back(
        [jobs](kernel::CtxBuilder& ctx) { ctx.provide<kernel::Jobs>(jobs); });
  });
  ASSERT_TRUE(runtime.has_value()) << runtime.error().display();
  // Done before any account exists, so no backfill has had a reason to enqueue something yet.
  jobs->inner = runtime->ctx().get<kernel::JobsHost>();
  auto llm = runtime->ctx().get<llm::LlmService>();
  ASSERT_TRUE(jobs->inner && llm);
  const std::string saved =
      "SELECT value_json FROM setting WHERE scope = 'global' AND key = 'runtime.cacheGroups'";
  const std::string marked =
      "SELECT group_concat(scope) FROM setting WHERE key = 'runtime.peopleBootstrapped'";
  // The loop's own start saves the empty map first; the account event below then is what
  // saves the account's group, not a start that ran late.
  ASSERT_TRUE(eventually([&] { return text(*runtime, saved) == "[]"; }));
  write(*runtime,
        "INSERT INTO context_group(id, name) VALUES(1, 'one'), (2, 'two');"
        "INSERT INTO account(id, channel_kind, provider, address, color_hue, ord, status, "
        "granted_scopes, can_write, context_group_id, created_at) VALUES(1, 'email', 'gmail', "
        "'a@example.com', 0, 1, 'ok', '', 1, 1, 0);"
        "INSERT INTO sync_cursor(account_id, phase, engine_version) VALUES(1, 'initial', 1)",
        {kernel::Topic::kAccount});
  ASSERT_TRUE(eventually([&] { return text(*runtime, saved) == "[[1,1]]"; }));
  // The value in the live LLM configuration, not the one in the store. It changes only when the
  // configuration is rebuilt, which makes it the sign that this step has run.
  const auto days = [&] { return llm->config().prompt_log_days; };
  // The value with no setting stored. The later values 30 and 20 both differ from it and from each
  // other, so each rebuild can be recognised.
  ASSERT_EQ(days(), 14u);

  // Written without telling anyone: the move to group 2, the end of the first sync, a setting.
  write(*runtime,
        "UPDATE account SET context_group_id = 2 WHERE id = 1;"
        "UPDATE sync_cursor SET phase = 'steady' WHERE account_id = 1;"
        "INSERT INTO setting(scope, key, value_json, updated_at) VALUES('global', "
        "'ai.promptLogDays', '30', 0)",
        {});
  const auto bus = runtime->ctx().bus();
  // Emitted by hand and with the setting topic alone. All three kinds of stored state are out of
  // date at this point, yet only the configuration may catch up: the map stays at [[1,1]] and no
  // account gets marked.
  bus.emit(kernel::ChangedEvent{.topics = {kernel::Topic::kSetting}});
  ASSERT_TRUE(eventually([&] { return days() == 30u; }));
  // Gives the other two steps time to run, in case they were wrongly triggered by the setting
  // event.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(text(*runtime, saved), "[[1,1]]");
  EXPECT_EQ(text(*runtime, marked), std::nullopt);

  // The setting changed again, unannounced. The backfill of the sync change sees the settings and
  // groups as they were, loses the bus (more events than it keeps) and fails; the lag's own
  // backfill then sees both up to date.
  write(*runtime, "UPDATE setting SET value_json = '20' WHERE key = 'ai.promptLogDays'", {});
  // What a backfill finds when it runs: the days in the live configuration, and the saved map as
  // read through the backfill's own transaction.
  struct Seen {
    std::uint32_t days = 0;
    std::optional<std::string> groups;
  };
  // The hook is called from the loop's side while the test thread reads the list, so both take
  // this lock.
  std::mutex mutex;
  std::vector<Seen> seen;
  jobs->on_enrich = [&](store::WriteTx& tx) -> std::expected<void, kernel::ApiError> {
    auto groups = tx.conn().query_text(saved);
    std::lock_guard lock(mutex);
    seen.push_back(Seen{.days = days(), .groups = groups ? *groups : std::nullopt});
    // The first call floods the bus and fails; the ones after it succeed at once and let the real
    // queue take the job.
    if (seen.size() > 1) return {};
    // The loop is inside this very call and cannot receive, so more events than the bus keeps make
    // it fall behind. The thread topic is used so that the events themselves ask for none of the
    // three steps; what follows comes from the lag.
    for (std::size_t i = 0; i < kernel::EventBus::kCapacity + 100; ++i) {
      bus.emit(kernel::ChangedEvent{.topics = {kernel::Topic::kThread}});
    }
    // The error undoes the backfill, so the account stays unmarked and the backfill that follows
    // the lag still has work to do.
    return std::unexpected(kernel::ApiError(kernel::ErrorCode::kInternal, "refused once"));
  };
  bus.emit(kernel::ChangedEvent{.topics = {kernel::Topic::kSync}});
  ASSERT_TRUE(eventually([&] { return text(*runtime, marked) == "account:1"; }));
  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(seen.size(), 2u);
    // Both values are old although the store already holds 20 days and group 2: a synchronisation
    // event starts the backfill and neither of the other two steps.
    EXPECT_EQ(seen[0].days, 30u);
    EXPECT_EQ(seen[0].groups, "[[1,1]]");
    // After the lag the configuration and the map were brought up to date before the backfill ran.
    // Had it come first, it would have seen 30 days and [[1,1]] once more.
    EXPECT_EQ(seen[1].days, 20u);
    EXPECT_EQ(seen[1].groups, "[[1,2]]");
  }
  // The backfill logs after its commit, so the mark can be seen first.
  std::vector<std::string> steps;
  // Starts from an empty list at each poll, since the whole log is read again every time. The
  // group is appended straight to the message, so a purge of group 1 reads llm cache purged1.
  const auto read_steps = [&] {
    steps.clear();
    for (const auto& record : logs.records()) {
      if (record.target != kDomains) continue;
      if (record.message.starts_with("contact enrichment") ||
          record.message == "llm cache purged") {
        steps.push_back(record.message + record.field("group").value_or(""));
      }
    }
    return steps.size() >= 4;
  };
  EXPECT_TRUE(eventually(read_steps));
  // The refused backfill comes first. The lag then purges groups 1 and 2, because the account
  // moved from one to the other, and only after that enqueues the backfill. The rebuilt
  // configuration is not in this list; the days recorded by the hook stand for it.
  EXPECT_EQ(steps, (std::vector<std::string>{"contact enrichment backfill not enqueued",
                                             "llm cache purged1", "llm cache purged2",
                                             "contact enrichment backfill enqueued"}));
  runtime->shutdown(2s);
}

// Both timers follow the context's clock: each runs when it is created and again once its
// period has passed on that clock.
TEST(Maintenance, TheTimersFollowTheContextClock) {
  TempHome home;
  asio::thread_pool pool(2);
  // Rounding 1'800'000'000'000 down to a whole day gives 1'799'971'200'000, and half a day more is
  // noon. Starting there keeps the ten minutes added later within the same calendar day, where a
  // start near midnight could cross into the next one.
  constexpr kernel::TimeMs kDay = 86'400'000;
  // 2027-01-15T12:00:00Z.
  auto clock = std::make_shared<kernel::ManualClock>(1'800'000'000'000 / kDay * kDay + kDay / 2);
  auto runtime = start(pool, [&](RuntimeBuilder& b) { b.clock = clock; });
  ASSERT_TRUE(runtime.has_value()) << runtime.error().display();
  const std::string day = "SELECT value FROM meta WHERE key = 'ai.budgetRequeueDay'";
  // The requeue has run once on its own creation, before the clock moved at all.
  ASSERT_TRUE(eventually([&] { return text(*runtime, day).has_value(); }));
  const auto first = text(*runtime, day);
  // One answer expires a second from now and the other in two days. The first is due long before
  // the next sweep, the second is still good when that sweep comes.
  write(*runtime,
        "INSERT INTO llm_cache(cache_key, context_group_id, output_json, expires_at) VALUES(x'01', "
        "1, '{}', " +
            std::to_string(clock->now() + 1000) + "), (x'02', 1, '{}', " +
            std::to_string(clock->now() + 2 * kDay) + ")",
        {});
  // Ten minutes on: the budget requeue again (the same day: nothing new), no sweep yet.
  clock->advance(600'000);
  std::this_thread::sleep_for(1500ms);
  // By the clock the first answer has expired, but both rows are still there: expiry alone removes
  // nothing, the daily sweep does, and its next turn is a day after the start.
  EXPECT_EQ(count(*runtime, "SELECT count(*) FROM llm_cache"), 2);
  // A day on: the sweep removes what expired, and the requeue records the new day.
  clock->advance(kDay);
  // The clock now stands one day and ten minutes after the start. That is past the first expiry
  // and short of the second, so one row goes and one stays.
  EXPECT_TRUE(eventually([&] { return count(*runtime, "SELECT count(*) FROM llm_cache") == 1; }));
  EXPECT_TRUE(eventually([&] { return text(*runtime, day) != first; }));

  // Three days on at once, with the cache out of reach: each tick that fell due is delivered,
  // one after another, and each sweep fails on its own.
  orvel::testing::LogCapture logs;
  // With the table renamed the sweep's statement cannot run, so each tick leaves a warning that
  // can be counted.
  write(*runtime, "ALTER TABLE llm_cache RENAME TO llm_cache_away", {});
  clock->advance(3 * kDay);
  const auto failed_sweeps = [&] {
    return std::ranges::count_if(logs.records(), [](const auto& record) {
      return record.message == "llm cache sweep failed";
    });
  };
  // Three days in one step make three daily ticks due, and they are neither merged into one nor
  // dropped after the first failure. The longer limit leaves them time to arrive one by one.
  EXPECT_TRUE(eventually([&] { return failed_sweeps() == 3; }, 20s)) << failed_sweeps();
  runtime->shutdown(2s);
  // Counted again after the shutdown, to rule out a fourth sweep that was still on its way when
  // the third was seen.
  EXPECT_EQ(failed_sweeps(), 3);
}

// A timer whose next tick would lie past the clock's end ticks at the end once, then waits.
TEST(Maintenance, TimersAtTheClocksEndTickOnce) {
  TempHome home;
  asio::thread_pool pool(2);
  constexpr kernel::TimeMs kDay = 86'400'000;
  constexpr kernel::TimeMs kEnd = std::numeric_limits<kernel::TimeMs>::max();
  // One day before the largest time the clock can hold: the daily tick after the start falls
  // exactly on the end, and the one after that would overflow.
  auto clock = std::make_shared<kernel::ManualClock>(kEnd - kDay);
  orvel::testing::LogCapture logs;
  auto runtime = start(pool, [&](RuntimeBuilder& b) { b.clock = clock; });
  ASSERT_TRUE(runtime.has_value()) << runtime.error().display();
  const std::string day = "SELECT value FROM meta WHERE key = 'ai.budgetRequeueDay'";
  ASSERT_TRUE(eventually([&] { return text(*runtime, day).has_value(); }));
  write(*runtime, "ALTER TABLE llm_cache RENAME TO llm_cache_away", {});
  const auto failed_sweeps = [&] {
    return std::ranges::count_if(logs.records(), [](const auto& record) {
      return record.message == "llm cache sweep failed";
    });
  };
  clock->advance(kDay);
  EXPECT_TRUE(eventually([&] { return failed_sweeps() > 0; }, 20s));
  // The clock cannot advance any further, so a timer that armed itself again at the end would be
  // due at once and keep ticking. In this pause that would show up as more than the one failed
  // sweep expected below.
  std::this_thread::sleep_for(1500ms);
  runtime->shutdown(2s);
  EXPECT_EQ(failed_sweeps(), 1);
}

// Records the threads whose moves are flushed.
class RecordedMoves final : public kernel::DeferredMoves {
 public:
  // Called from the threads of the pool, hence the lock. The 1 it returns is the number of moves,
  // which the log line repeats as moves=1.
  std::expected<std::uint32_t, kernel::ApiError> flush(store::WriteTx&, const kernel::Ctx&,
                                                       kernel::ThreadId thread,
                                                       std::int64_t) override {
    std::lock_guard lock(mutex_);
    threads_.push_back(thread.value());
    return 1;
  }
  // Returns a copy made under the lock, so the test can compare it while further flushes may still
  // arrive.
  std::vector<std::int64_t> threads() const {
    std::lock_guard lock(mutex_);
    return threads_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::int64_t> threads_;
};

TEST(DeferredMoves, AThreadThatLeavesEveryWindowGetsItsMovesAppliedOnce) {
  TempHome home;
  asio::thread_pool pool(2);
  auto moves = std::make_shared<RecordedMoves>();
  orvel::testing::LogCapture logs;
  auto runtime = start(pool, [&](RuntimeBuilder& b) {
    b.extra_providers.push_back(
        [moves](kernel::CtxBuilder& builder) { builder.provide<kernel::DeferredMoves>(moves); });
  });
  ASSERT_TRUE(runtime.has_value()) << runtime.error().display();
  // Window main goes from thread 1 to thread 2. Nobody else shows thread 1, so it leaves the
  // screen and its moves are flushed; showing the first thread alone flushes nothing.
  runtime->show_thread("main", 1);
  runtime->show_thread("main", 2);
  ASSERT_TRUE(eventually([&] { return moves->threads().size() == 1; }));
  // The line is waited for separately, because the flush is recorded before the runtime logs its
  // result.
  EXPECT_TRUE(eventually([&] { return logs.find("deferred moves applied").has_value(); }));
  EXPECT_EQ(logs.line("deferred moves applied"),
            "debug orvel_runtime::domains deferred moves applied thread=1 moves=1");
  // Still shown in another window: not yet.
  runtime->show_thread("compose-x", 2);
  // Closes one of the two windows that show thread 2. The other still has it, so no flush may
  // start, and the fixed wait gives a wrong one time to appear.
  runtime->forget_window("main");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(moves->threads(), (std::vector<std::int64_t>{1}));
  // The last window that showed thread 2 is gone, and this is what releases its moves.
  runtime->forget_window("compose-x");
  ASSERT_TRUE(eventually([&] { return moves->threads().size() == 2; }));
  EXPECT_EQ(moves->threads(), (std::vector<std::int64_t>{1, 2}));
  runtime->shutdown(2s);
  // After shutdown nothing starts any more.
  runtime->show_thread("main", 3);
  // Going from thread 3 to thread 4 would flush thread 3 in a running runtime. The list has to
  // stay at two entries.
  runtime->show_thread("main", 4);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(moves->threads().size(), 2U);
}

// Without the domains there is no screen tracker: showing, observing and closing start no
// flush (a flush started would still run to its end within the shutdown).
TEST(DeferredMoves, WithoutTheDomainsNoThreadLeavesTheScreen) {
  TempHome home;
  asio::thread_pool pool(2);
  auto moves = std::make_shared<RecordedMoves>();
  auto runtime = start(pool, [&](RuntimeBuilder& b) {
    // The builder still gets the recording moves, so a flush that started after all would be seen.
    b.assemble_domains = false;
    b.extra_providers.push_back(
        [moves](kernel::CtxBuilder& builder) { builder.provide<kernel::DeferredMoves>(moves); });
  });
  ASSERT_TRUE(runtime.has_value()) << runtime.error().display();
  ASSERT_FALSE(runtime->assembled().has_value());
  runtime->show_thread("main", 1);
  runtime->show_thread("main", 2);
  // A third way for a thread to come on screen: a read of thread 3 observed on behalf of window
  // main, which would replace thread 2 there.
  runtime->observe(kernel::Caller::ui("main"), "thread.get", {{"threadId", 3}});
  runtime->forget_window("main");
  // The shutdown comes before the check because it lets a flush that has started finish, so an
  // empty list really means that none was started.
  runtime->shutdown(2s);
  EXPECT_TRUE(moves->threads().empty());
}

// No provider is added here, so the first part uses the runtime's own implementation of the moves.
// The second part calls the flush directly with a context that holds nothing at all.
TEST(DeferredMoves, TheRealFlushOfAThreadWithoutMovesLogsNothingAndAContextWithoutTheStoreWarns) {
  TempHome home;
  asio::thread_pool pool(2);
  {
    orvel::testing::LogCapture logs;
    auto runtime = start(pool);
    ASSERT_TRUE(runtime.has_value()) << runtime.error().display();
    runtime->show_thread("main", 7);
    runtime->forget_window("main");
    // Shut down first, so that the flush is over and whatever it had to say is in the log before
    // the log is searched.
    runtime->shutdown(2s);
    EXPECT_FALSE(logs.find("deferred moves").has_value());
  }
  orvel::testing::LogCapture logs;
  // The context is built empty and has no store to write to. The task still has to end within the
  // limit and report the failure as a warning.
  auto task = domains::spawn_deferred_moves(pool.get_executor(), kernel::Ctx::builder().build(), 7);
  ASSERT_TRUE(task.wait_for(2s));
  EXPECT_EQ(logs.line("deferred moves failed"),
            "warning orvel_runtime::domains deferred moves failed code=Internal");
}

// A flush takes no shutdown token: one started as the runtime begins to stop still runs to its
// end, where abandoning it would leave the moves held back until the thread is shown and left
// again.
TEST(DeferredMoves, AFlushRunsToItsEndWithoutAShutdownToken) {
  TempHome home;
  asio::thread_pool pool(2);
  auto moves = std::make_shared<RecordedMoves>();
  auto runtime = start(pool, [&](RuntimeBuilder& b) {
    b.extra_providers.push_back(
        [moves](kernel::CtxBuilder& builder) { builder.provide<kernel::DeferredMoves>(moves); });
  });
  ASSERT_TRUE(runtime.has_value()) << runtime.error().display();
  auto task = domains::spawn_deferred_moves(pool.get_executor(), runtime->ctx(), 5);
  ASSERT_TRUE(task.wait_for(2s));
  EXPECT_EQ(moves->threads(), (std::vector<std::int64_t>{5}));
  runtime->shutdown(2s);
}

// A flush that writes and then fails: its write is undone, so the moves stay held back, and
// the warning carries the failure's own code.
class FailingMoves final : public kernel::DeferredMoves {
 public:
  std::expected<std::uint32_t, kernel::ApiError> flush(store::WriteTx& tx, const kernel::Ctx&,
                                                       kernel::ThreadId, std::int64_t) override {
    // The row is the trace that would remain if the transaction were kept. It has to be written
    // successfully first, or its absence at the end would prove nothing about the failure that
    // follows.
    if (auto wrote = tx.conn().exec("INSERT INTO meta(key, value) VALUES ('moves.tried', '1')");
        !wrote) {
      return std::unexpected(store::to_api_error(wrote.error()));
    }
    return std::unexpected(kernel::ApiError(kernel::ErrorCode::kConflict, "moved meanwhile"));
  }
};

TEST(DeferredMoves, AFailedFlushWarnsWithItsCodeAndLeavesTheStoreAsItWas) {
  TempHome home;
  asio::thread_pool pool(2);
  orvel::testing::LogCapture logs;
  auto runtime = start(pool, [&](RuntimeBuilder& b) {
    b.extra_providers.push_back([](kernel::CtxBuilder& builder) {
      builder.provide<kernel::DeferredMoves>(std::make_shared<FailingMoves>());
    });
  });
  ASSERT_TRUE(runtime.has_value()) << runtime.error().display();
  auto task = domains::spawn_deferred_moves(pool.get_executor(), runtime->ctx(), 5);
  ASSERT_TRUE(task.wait_for(2s));
  EXPECT_EQ(logs.line("deferred moves failed"),
            "warning orvel_runtime::domains deferred moves failed code=Conflict");
  // A failed flush is reported as failed and nothing else; the line for applied moves belongs to a
  // committed one.
  EXPECT_FALSE(logs.find("deferred moves applied").has_value());
  EXPECT_EQ(count(*runtime, "SELECT count(*) FROM meta WHERE key = 'moves.tried'"), 0);
  runtime->shutdown(2s);
}

// With the switch off and on, three signs have to agree: the listener flag, the socket file on
// disk and the absence of warnings.
TEST(McpStart, TheListenerSwitchDecidesTheSocketAndTheFlag) {
  for (bool listen : {false, true}) {
    TempHome home;
    asio::thread_pool pool(2);
    orvel::testing::LogCapture logs;
    auto runtime = start(pool, [&](RuntimeBuilder& b) { b.mcp_listener = listen; });
    ASSERT_TRUE(runtime.has_value()) << runtime.error().display();
    auto mcp = runtime->ctx().get<mcp::McpService>();
    ASSERT_NE(mcp, nullptr);
    EXPECT_EQ(runtime->services()->listener.load(), listen);
    // Stays empty in both rounds: a listener that was switched off on purpose is not a listener
    // that failed.
    EXPECT_EQ(runtime->services()->listener_error, "");
    EXPECT_EQ(std::filesystem::exists(mcp->config().socket_path), listen) << listen;
    EXPECT_FALSE(logs.find("mcp listener not started").has_value());
    EXPECT_FALSE(logs.find("mcp client cache not loaded").has_value());
    runtime->shutdown(2s);
  }
}

// A stored client that does not read leaves the client cache unloaded: with the listener off
// the start says so; with it on the server does not start. Either way the application runs,
// without the socket.
TEST(McpStart, AClientCacheThatDoesNotLoadLeavesTheApplicationRunningWithoutTheServer) {
  // The same broken row takes two routes. Which of the two warnings appears depends on whether the
  // cache is loaded by itself or as part of starting the server.
  for (const auto& [listen, warning] : {std::pair{false, "mcp client cache not loaded"},
                                        std::pair{true, "mcp listener not started"}}) {
    SCOPED_TRACE(warning);
    TempHome home;
    asio::thread_pool pool(2);
    {
      auto runtime = start(pool);
      ASSERT_TRUE(runtime.has_value()) << runtime.error().display();
      // The scopes column holds text that is not JSON, and that is what makes the stored client
      // unreadable. It is written with the listener off and takes effect at the next start.
      write(*runtime,
            "INSERT INTO mcp_client(name, kind, token_hash, scopes_json, accounts_json, "
            "send_allowlist_json, created_at) VALUES ('c', 'custom', x'00', 'not json', '[]', "
            "'[]', 0)",
            {});
      runtime->shutdown(2s);
    }
    orvel::testing::LogCapture logs;
    auto runtime = start(pool, [&](RuntimeBuilder& b) { b.mcp_listener = listen; });
    ASSERT_TRUE(runtime.has_value()) << runtime.error().display();
    // Compared only up to code=, so the test fixes the message and the presence of a code but not
    // which code it is.
    EXPECT_TRUE(logs.line(warning).starts_with(std::string("warning orvel_runtime::domains ") +
                                               warning + " code="))
        << logs.line(warning);
    EXPECT_FALSE(runtime->services()->listener.load());
    EXPECT_FALSE(
        std::filesystem::exists(runtime->ctx().get<mcp::McpService>()->config().socket_path));
    runtime->shutdown(2s);
  }
}

TEST(McpStart, ASocketPathHeldByAFileLeavesTheApplicationRunningWithoutTheServer) {
  TempHome home;
  asio::thread_pool pool(2);
  std::filesystem::path socket;
  {
    auto runtime = start(pool);
    ASSERT_TRUE(runtime.has_value()) << runtime.error().display();
    // The path is taken from the configuration of a run with the listener off, so that the file
    // put there next lies exactly where the second run wants its socket.
    socket = runtime->ctx().get<mcp::McpService>()->config().socket_path;
    runtime->shutdown(2s);
  }
  // The run before had no socket to create, so the directory may not exist yet; writing the file
  // would then fail silently and the path would be free.
  std::filesystem::create_directories(socket.parent_path());
  std::ofstream(socket) << "not a socket";
  orvel::testing::LogCapture logs;
  auto runtime = start(pool, [](RuntimeBuilder& b) { b.mcp_listener = true; });
  ASSERT_TRUE(runtime.has_value()) << runtime.error().display();
  EXPECT_EQ(logs.line("mcp listener not started"),
            "warning orvel_runtime::domains mcp listener not started code=Internal");
  // Only the code is logged: no line carries the bind's own reason.
  for (const auto& record : logs.records()) {
    for (const auto& field : record.fields) {
      EXPECT_EQ(field.value.find("non-socket"), std::string::npos) << record.message;
    }
  }
  EXPECT_FALSE(runtime->services()->listener.load());
  // The reason is kept for the start line and the bridge that started the process.
  EXPECT_EQ(runtime->services()->listener_error,
            "cannot bind the MCP socket: socket path is occupied by a non-socket");
  runtime->shutdown(2s);
}

// The send requests that MCP clients left waiting come back into the broker at start; a
// request made from elsewhere, or one whose stored digest is not one, does not. Whether a
// client asked is read from the stored caller as the approval listing reads its requester.
TEST(McpStart, PendingSendRequestsOfMcpClientsAreRestoredAtStart) {
  TempHome home;
  asio::thread_pool pool(2);
  struct Case {
    std::string name;
    kernel::Caller caller;
    bool restored;
  };
  // The first two come from one client, so a second request must not displace the first. The third
  // and the fifth are stored like the others and altered afterwards in the store. The name also
  // serves as the text that is hashed for the payload.
  const std::vector<Case> cases = {
      {"client 7, first draft", kernel::Caller::mcp(7, {}, {}), true},
      {"client 7, second draft", kernel::Caller::mcp(7, {}, {}), true},
      {"digest cut short", kernel::Caller::mcp(7, {}, {}), false},
      {"asked by the system", kernel::Caller::system(), false},
      {"client 7 stored with a plus sign", kernel::Caller::mcp(7, {}, {}), true},
  };
  std::vector<kernel::ApprovalId> ids;
  {
    auto runtime = start(pool);
    ASSERT_TRUE(runtime.has_value()) << runtime.error().display();
    auto host = runtime->ctx().get<kernel::ApprovalHost>();
    ASSERT_NE(host, nullptr);
    // An hour ahead, so none of the requests has expired by the next start and restoring depends
    // on the caller and the digest alone.
    const kernel::TimeMs expires = runtime->ctx().clock().now() + 3'600'000;
    for (const Case& c : cases) {
      auto made = queries::write_job<kernel::ApprovalId>(runtime->db(), [&](store::WriteTx& tx) {
        return host->request(
            tx,
            kernel::ApprovalRequest{
                .caller = c.caller,
                .kind = kernel::ApprovalKind::kMcpSend,
                .account_id = std::nullopt,
                .summary =
                    kernel::SendSummary{
                        contract::ids::DraftId::generate(), 1, kernel::AccountId(1), {}, c.name},
                .payload_hash = kernel::approval::sha256(c.name),
                .expires_at = expires});
      });
      ASSERT_TRUE(made.has_value()) << c.name << ": " << made.error().message;
      ids.push_back(*made);
    }
    // Index 2 is the case with the cut digest: two bytes take the place of a SHA-256 value, which
    // has 32.
    write(*runtime,
          "UPDATE approval SET payload_hash = x'0102' WHERE id = '" + ids[2].to_string() + "'", {});
    // Index 4 is the case with the plus sign. The stored caller mcp:+7 still reads as client 7, so
    // this request is expected back.
    write(*runtime, "UPDATE approval SET caller = 'mcp:+7' WHERE id = '" + ids[4].to_string() + "'",
          {});
    runtime->shutdown(2s);
  }
  orvel::testing::LogCapture logs;
  auto runtime = start(pool, [](RuntimeBuilder& b) { b.mcp_listener = true; });
  ASSERT_TRUE(runtime.has_value()) << runtime.error().display();
  EXPECT_FALSE(logs.find("mcp listener not started").has_value()) << logs.line("mcp listener");
  EXPECT_TRUE(runtime->services()->listener.load());
  // Compared by approval id, since the broker gives no promise here about the order of its
  // entries. Every entry also has to name client 7, including the one whose caller was rewritten.
  std::set<std::string> pending;
  for (const auto& entry : runtime->ctx().get<mcp::McpService>()->broker().pending()) {
    EXPECT_EQ(entry.client, contract::ids::McpClientId(7));
    pending.insert(entry.approval.to_string());
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(pending.contains(ids[i].to_string()), cases[i].restored) << cases[i].name;
  }
  runtime->shutdown(2s);
}

// A draft of account 1 in `state` at `rev` (locked at it when locked); `frozen` is the stored
// frozen-message JSON as an SQL value.
void add_draft(const Runtime& runtime, const contract::ids::DraftId& draft,
               const std::string& state, int rev, const std::string& frozen = "NULL") {
  // The one number goes into local_rev and, for a locked draft, into locked_rev too. A draft added
  // as locked with rev 2 is thus locked at a revision that a request for revision 1 does not
  // match. The frozen argument is put into the SQL as it stands, so a text value has to bring its
  // own quotes.
  const std::string at = std::to_string(rev);
  write(runtime,
        "INSERT INTO draft(id, account_id, kind, subject, to_json, cc_json, bcc_json, doc_json, "
        "doc_version, attachments_json, origin, state, remote_state, local_rev, locked_rev, "
        "frozen_json, updated_at) VALUES('" +
            draft.to_string() +
            "', 1, 'new', 'Hi', '[\"bob@example.com\"]', '[]', '[]', '{}', 1, '[]', 'user', '" +
            state + "', 'local_only', " + at + ", " + (state == "locked" ? at : "NULL") + ", " +
            frozen + ", 0)",
        {});
}

// Client 7's send request for `draft` at revision 1, stored as `state` (an expired one past its
// expiry) and made at `created`.
std::expected<kernel::ApprovalId, kernel::ApiError> add_send_request(
    const Runtime& runtime, const contract::ids::DraftId& draft, kernel::ApprovalState state,
    kernel::TimeMs created) {
  auto host = runtime.ctx().get<kernel::ApprovalHost>();
  if (!host) return std::unexpected(kernel::ApiError(kernel::ErrorCode::kInternal, "no host"));
  const kernel::TimeMs now = runtime.ctx().clock().now();
  return queries::write_job<kernel::ApprovalId>(
      runtime.db(), [&](store::WriteTx& tx) -> std::expected<kernel::ApprovalId, kernel::ApiError> {
        // Making the request, changing its row and dating it are one transaction: if a later part
        // fails, the returned error leaves no half-prepared request behind.
        ORVEL_TRY(
            auto id,
            host->request(
                tx, kernel::ApprovalRequest{
                        .caller = kernel::Caller::mcp(7, {}, {}),
                        .kind = kernel::ApprovalKind::kMcpSend,
                        .account_id = std::nullopt,
                        .summary = kernel::SendSummary{draft, 1, kernel::AccountId(1), {}, "Hi"},
                        .payload_hash = kernel::approval::sha256(draft.to_string()),
                        .expires_at = now + 3'600'000}));
        ORVEL_TRY(auto row, host->rows().approval_get(tx, id));
        row->state = state;
        // The request was made with an expiry an hour ahead; an expired one is moved a second into
        // the past, so that state and time agree.
        if (state == kernel::ApprovalState::kExpired) row->expires_at = now - 1000;
        ORVEL_TRY_VOID(host->rows().approval_put(tx, *row));
        // The request carries no creation time of its own choosing, so it is set directly in the
        // table. It decides which of two requests for the same draft counts as the newer one.
        auto dated = tx.conn().exec("UPDATE approval SET created_at = " + std::to_string(created) +
                                    " WHERE id = '" + id.to_string() + "'");
        if (!dated) return std::unexpected(store::to_api_error(dated.error()));
        return id;
      });
}

// Two starts with the listener on, as after two restarts; `check` looks at each.
void start_twice_listening(
    asio::thread_pool& pool,
    const std::function<void(const Runtime&, const orvel::testing::LogCapture&)>& check) {
  // The second round is there to show that the first left nothing to repeat: the same checks, with
  // the same counts, have to hold after both. Each round has a log capture of its own, so a
  // warning is tied to the start that caused it.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    orvel::testing::LogCapture logs;
    auto runtime = start(pool, [](RuntimeBuilder& b) { b.mcp_listener = true; });
    ASSERT_TRUE(runtime.has_value()) << runtime.error().display();
    EXPECT_FALSE(logs.find("mcp listener not started").has_value()) << logs.line("mcp listener");
    check(*runtime, logs);
    runtime->shutdown(2s);
  }
}

// A send request that expired while the application was closed hands its draft, still
// locked at the approved revision, back to editing and is journaled once; a draft whose
// newer request still waits stays locked. Of two requests made at the same moment, the one
// listed later (the smaller id) decides.
TEST(McpStart, AnExpiredSendRequestUnlocksItsDraftOnceUnlessANewerOneWaits) {
  TempHome home;
  asio::thread_pool pool(2);
  const auto expired_draft = contract::ids::DraftId::generate();
  const auto waiting_draft = contract::ids::DraftId::generate();
  // Two drafts with two requests made at the same moment: for the first the expired one is
  // listed later, for the second the waiting one.
  const auto tied_expired = contract::ids::DraftId::generate();
  const auto tied_waiting = contract::ids::DraftId::generate();
  // Counts the journal rows written for decisions on send requests, over all drafts of the
  // profile.
  const std::string decisions = "SELECT count(*) FROM mcp_call WHERE tool = '" +
                                std::string(mcp::request_send::kDecisionTool) + "'";
  const auto state_of = [](const Runtime& runtime, const contract::ids::DraftId& draft) {
    return text(runtime, "SELECT state FROM draft WHERE id = '" + draft.to_string() + "'");
  };
  {
    auto runtime = start(pool);
    ASSERT_TRUE(runtime.has_value()) << runtime.error().display();
    testing::add_account(runtime->db(), 1, "ann@example.com", "ok");
    for (const auto& draft : {expired_draft, waiting_draft, tied_expired, tied_waiting})
      add_draft(*runtime, draft, "locked", 1);
    const kernel::TimeMs now = runtime->ctx().clock().now();
    // (draft, state, made at): the waiting draft's expired request is the older one.
    struct Request {
      contract::ids::DraftId draft;
      kernel::ApprovalState state;
      kernel::TimeMs created;
    };
    for (const Request& r : {Request{expired_draft, kernel::ApprovalState::kExpired, now - 5000},
                             Request{waiting_draft, kernel::ApprovalState::kExpired, now - 5000},
                             Request{waiting_draft, kernel::ApprovalState::kPending, now - 10}}) {
      auto made = add_send_request(*runtime, r.draft, r.state, r.created);
      ASSERT_TRUE(made.has_value()) << made.error().message;
    }
    // Listed newest first, then by id descending: of two at the same moment the smaller id
    // comes later. The two rows trade ids when they came out the other way round.
    for (const auto& [draft, expired_later] :
         {std::pair{tied_expired, true}, std::pair{tied_waiting, false}}) {
      auto expired = add_send_request(*runtime, draft, kernel::ApprovalState::kExpired, now - 3000);
      auto waiting = add_send_request(*runtime, draft, kernel::ApprovalState::kPending, now - 3000);
      ASSERT_TRUE(expired.has_value() && waiting.has_value());
      const std::string a = expired->to_string();
      const std::string b = waiting->to_string();
      // a is the expired request and b the waiting one. The smaller id is listed later, so the
      // expired one decides when a < b. If a begins with 9 and b with 4, then a < b is false, and
      // for tied_expired, which needs true, the ids are swapped.
      if ((a < b) != expired_later) {
        // Goes through a temporary id. Renaming b to a directly would give two rows the same id,
        // and the next update could not tell them apart.
        for (const auto& [from, to] : {std::pair{a, std::string("swap")}, std::pair{b, a},
                                       std::pair{std::string("swap"), b}}) {
          write(*runtime, "UPDATE approval SET id = '" + to + "' WHERE id = '" + from + "'", {});
        }
      }
    }
    runtime->shutdown(2s);
  }
  start_twice_listening(pool, [&](const Runtime& runtime, const orvel::testing::LogCapture&) {
    EXPECT_EQ(state_of(runtime, expired_draft), "editing");
    EXPECT_EQ(state_of(runtime, waiting_draft), "locked");
    EXPECT_EQ(state_of(runtime, tied_expired), "editing");
    EXPECT_EQ(state_of(runtime, tied_waiting), "locked");
    // One decision for expired_draft and one for tied_expired. The two drafts that are still
    // waiting add none, and the second start adds none to the two already there.
    EXPECT_EQ(count(runtime, decisions), 2);
  });
}

// An expired request ends at start with its one decision row, and hands its draft back only
// while the draft is still locked at the request's revision. A draft edited, sent, locked
// anew or deleted since is left as it is; one an outbox send holds stays with the outbox.
TEST(McpStart, AnExpiredSendRequestLeavesADraftEditedOrSentSinceUnchanged) {
  TempHome home;
  asio::thread_pool pool(2);
  struct Case {
    std::string name;
    std::optional<std::string> state;  // none: the draft is gone
    int rev;
    bool outbox;   // a live outbox row owns the frozen message
    bool refused;  // the store aborts handing it back
    std::string state_after;
    bool journaled;
  };
  // The requests are all for revision 1. Only the first draft is handed back; the others differ in
  // state, in revision or in being gone. The last one matches in both state and revision and stays
  // locked solely because an outbox row owns its frozen message. The request itself is ended and
  // journaled in every case.
  const std::vector<Case> cases = {
      {"locked at the request's revision", "locked", 1, false, false, "editing", true},
      {"edited after the request", "editing", 2, false, false, "editing", true},
      {"locked again at a newer revision", "locked", 2, false, false, "locked", true},
      {"already sent", "sent", 1, false, false, "sent", true},
      {"gone", std::nullopt, 1, false, false, "", true},
      {"locked by an outbox send", "locked", 1, true, false, "locked", true},
  };
  std::vector<contract::ids::DraftId> drafts;
  std::vector<kernel::ApprovalId> approvals;
  {
    auto runtime = start(pool);
    ASSERT_TRUE(runtime.has_value()) << runtime.error().display();
    testing::add_account(runtime->db(), 1, "ann@example.com", "ok");
    const kernel::TimeMs now = runtime->ctx().clock().now();
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const Case& c = cases[i];
      const auto draft = contract::ids::DraftId::generate();
      const std::string id = draft.to_string();
      const std::string message = "<m" + std::to_string(i) + "@example.com>";
      drafts.push_back(draft);
      if (c.state) {
        // The frozen message names the same message id and send id as the outbox row written
        // below, so the lock can be recognised as belonging to that send. Other drafts have no
        // frozen message at all.
        add_draft(*runtime, draft, *c.state, c.rev,
                  c.outbox ? "'{\"blobId\":0,\"messageId\":\"" + message + "\",\"sendId\":\"s" +
                                 std::to_string(i) + "\",\"hash\":\"\",\"size\":1}'"
                           : "NULL");
      }
      if (c.outbox) {
        // Held back until tomorrow, so that no worker sends it during the test.
        write(*runtime,
              "INSERT INTO outbox(id, draft_id, draft_rev, account_id, identity_id, "
              "rfc_message_id, send_id, payload_hash, send_at, state, action_id, created_at) "
              "VALUES('o" +
                  std::to_string(i) + "', '" + id + "', 1, 1, 1, '" + message + "', 's" +
                  std::to_string(i) + "', x'00', " + std::to_string(now + 86'400'000) +
                  ", 'holding', 'a" + std::to_string(i) + "', 0)",
              {});
      }
      if (c.refused) {
        write(*runtime,
              "CREATE TRIGGER refuse_hand_back BEFORE UPDATE OF state ON draft WHEN OLD.id = '" +
                  id + "' AND NEW.state = 'editing' BEGIN SELECT RAISE(ABORT, 'held'); END",
              {});
      }
      // Made for the generated id even where no draft row was stored, which is how the request of
      // the missing draft comes about.
      auto made = add_send_request(*runtime, draft, kernel::ApprovalState::kExpired, now - 5000);
      ASSERT_TRUE(made.has_value()) << c.name << ": " << made.error().message;
      approvals.push_back(*made);
    }
    runtime->shutdown(2s);
  }
  start_twice_listening(pool, [&](const Runtime& runtime, const orvel::testing::LogCapture& logs) {
    EXPECT_TRUE(runtime.services()->listener.load());
    EXPECT_FALSE(logs.find("expired mcp send request not ended").has_value());
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const Case& c = cases[i];
      const std::string id = drafts[i].to_string();
      // State and revision are joined into one text, such as editing 1 for the first case and
      // editing 2 for the second, so a changed revision would be noticed too. A missing draft
      // gives the empty text.
      EXPECT_EQ(text(runtime,
                     "SELECT coalesce((SELECT state || ' ' || local_rev FROM draft "
                     "WHERE id = '" +
                         id + "'), '')"),
                c.state ? c.state_after + " " + std::to_string(c.rev) : "")
          << c.name;
      // The journal keeps a digest of the approval id, not the id itself, so the row of this
      // request is found by computing the same digest. A count of exactly 1 after the second start
      // shows that the decision was not written again.
      const std::string digest = mcp::tokens::hex(mcp::tokens::hash(approvals[i].to_string()));
      EXPECT_EQ(count(runtime, "SELECT count(*) FROM mcp_call WHERE tool = '" +
                                   std::string(mcp::request_send::kDecisionTool) +
                                   "' AND lower(hex(args_digest)) = '" + digest + "'"),
                c.journaled ? 1 : 0)
          << c.name;
      if (c.outbox) {
        // The send has to stay as it was: ending the request must not release or cancel what the
        // outbox holds.
        EXPECT_EQ(text(runtime, "SELECT state FROM outbox WHERE draft_id = '" + id + "'"),
                  "holding")
            << c.name;
      }
    }
  });
}

// A hand-back the store refuses ends the restore with its error: the listener stays off with
// the one warning, the request keeps no decision row and its draft stays locked; once the
// store lets it go, the next start ends the request and listens.
TEST(McpStart, AnExpiredRequestWhoseHandBackFailsLeavesTheListenerOff) {
  TempHome home;
  asio::thread_pool pool(2);
  const auto draft = contract::ids::DraftId::generate();
  const std::string decisions = "SELECT count(*) FROM mcp_call WHERE tool = '" +
                                std::string(mcp::request_send::kDecisionTool) + "'";
  const std::string state = "SELECT state FROM draft WHERE id = '" + draft.to_string() + "'";
  {
    auto runtime = start(pool);
    ASSERT_TRUE(runtime.has_value()) << runtime.error().display();
    testing::add_account(runtime->db(), 1, "ann@example.com", "ok");
    add_draft(*runtime, draft, "locked", 1);
    // The trigger fires only when a draft is set to editing. Everything else the start writes goes
    // through, so the failure is limited to the hand-back.
    write(*runtime,
          "CREATE TRIGGER refuse_hand_back BEFORE UPDATE OF state ON draft WHEN NEW.state = "
          "'editing' BEGIN SELECT RAISE(ABORT, 'held'); END",
          {});
    const kernel::TimeMs now = runtime->ctx().clock().now();
    auto made = add_send_request(*runtime, draft, kernel::ApprovalState::kExpired, now - 5000);
    ASSERT_TRUE(made.has_value()) << made.error().message;
    runtime->shutdown(2s);
  }
  {
    orvel::testing::LogCapture logs;
    auto runtime = start(pool, [](RuntimeBuilder& b) { b.mcp_listener = true; });
    ASSERT_TRUE(runtime.has_value()) << runtime.error().display();
    const auto line = logs.line("mcp listener not started");
    EXPECT_TRUE(line.starts_with("warning orvel_runtime::domains mcp listener not started code="))
        << line;
    EXPECT_FALSE(runtime->services()->listener.load());
    EXPECT_FALSE(
        std::filesystem::exists(runtime->ctx().get<mcp::McpService>()->config().socket_path));
    // Draft and journal stay together: the draft is still locked and there is no decision row, so
    // the next start finds the request just as this one did.
    EXPECT_EQ(text(*runtime, state), "locked");
    EXPECT_EQ(count(*runtime, decisions), 0);
    // Lifted with the runtime still open, but the restore belongs to the start, so the request is
    // taken up again by the next one.
    write(*runtime, "DROP TRIGGER refuse_hand_back", {});
    runtime->shutdown(2s);
  }
  start_twice_listening(pool, [&](const Runtime& runtime, const orvel::testing::LogCapture&) {
    EXPECT_TRUE(runtime.services()->listener.load());
    EXPECT_EQ(text(runtime, state), "editing");
    EXPECT_EQ(count(runtime, decisions), 1);
  });
}

// ---- killed while repairing ---------------------------------------------------------------

constexpr const char* kCrashFd = "ORVEL_PASS_CRASH_FD";

// The child: starts the runtime over the home it inherited and says when it begins and when
// the start and the contact bootstrap are done; the parent kills it somewhere in between.
TEST(StartupPassCrash, Child) {
  const char* fd_text = std::getenv(kCrashFd);
  // In an ordinary run of the test binary the variable is not set and this test steps aside; it
  // has work to do only as the child of the crash test.
  if (fd_text == nullptr) GTEST_SKIP() << "run by StartupPassCrash.KilledStartsRepairEachStepOnce";
  const int fd = std::atoi(fd_text);
  // The parent reads this message and begins its delay from there, so loading the binary does not
  // use up the time before the kill.
  ASSERT_EQ(::write(fd, "go", 2), 2);
  asio::thread_pool pool(2);
  auto runtime = start(pool);
  ASSERT_TRUE(runtime.has_value()) << runtime.error().display();
  // The parent has stored two accounts whose first synchronisation is over, hence the two marks.
  // They come from the maintenance loop, which runs on after build has returned, so they need
  // polling.
  ASSERT_TRUE(eventually([&] {
    return count(*runtime,
                 "SELECT count(*) FROM setting WHERE key = 'runtime.peopleBootstrapped'") == 2;
  }));
  ASSERT_EQ(::write(fd, "ok", 2), 2);
  // Stays alive with the runtime open until the parent kills it, so that no orderly shutdown takes
  // place. The limit keeps a child without a parent from lingering.
  std::this_thread::sleep_for(60s);
}

// Starts this binary on the child test and kills it `delay` after it began (at the end
// when none).
void kill_child_after(std::optional<std::chrono::milliseconds> delay) {
  orvel::testing::TempDir logs;
  orvel::testing::ChildReport report;
  orvel::testing::ChildProcess child(orvel::testing::self_binary(),
                                     {"--gtest_filter=StartupPassCrash.Child"},
                                     {{kCrashFd, report.child_end()}}, logs.path() / "child.log");
  ASSERT_TRUE(child.started());
  // Closed after the child has been started, since the end has to be open at the moment it is
  // inherited.
  report.close_child_end();
  EXPECT_EQ(report.next(), 2) << child.output();
  if (delay) {
    std::this_thread::sleep_for(*delay);
  } else {
    // Without a delay the kill waits for the second message, so the pass and the contact bootstrap
    // are complete by then.
    EXPECT_EQ(report.next(), 2) << "the child did not finish its start: " << child.output();
  }
  // SIGKILL cannot be caught, so no destructor and no shutdown code runs, and the profile is left
  // as it stood at that moment.
  child.signal(SIGKILL);
  // Waits for the process to be gone before the next child or the test itself opens the same
  // profile.
  child.wait(std::chrono::seconds(60));
}

// Prepares a profile that looks unrepaired, kills six starts at random moments, lets a seventh
// finish and then checks the result. A step whose mark and data were not committed together would
// show as a mark without its change, or as a change made twice.
TEST(StartupPassCrash, KilledStartsRepairEachStepOnce) {
  TempHome home;
  asio::thread_pool pool(2);
  {
    auto runtime = start(pool);
    ASSERT_TRUE(runtime.has_value()) << runtime.error().display();
    // A profile from before the repairs: no marks, settings of the former meanings, and two
    // accounts whose first synchronisation has finished.
    std::string sql;
    // The start above ran on an empty profile and wrote the marks. With them removed, the children
    // take the steps for not yet done.
    for (const auto& step : domains::repair_steps()) {
      for (auto mark : step.marks)
        sql += "DELETE FROM meta WHERE key = '" + std::string(mark) + "';";
    }
    sql += "INSERT OR IGNORE INTO context_group(id, name) VALUES(1, 'one');";
    for (int id : {1, 2}) {
      const std::string n = std::to_string(id);
      sql +=
          "INSERT INTO account(id, channel_kind, provider, address, color_hue, ord, status, "
          "granted_scopes, can_write, context_group_id, created_at) VALUES(" +
          n + ", 'email', 'gmail', 'a" + n + "@example.com', 0, " + n +
          ", 'ok', '', 1, 1, 0);"
          "INSERT INTO sync_cursor(account_id, phase, engine_version) VALUES(" +
          n + ", 'steady', 1);";
    }
    // Two values with a visible outcome: the switch has to be gone afterwards, and two years have
    // to become 24 months.
    sql +=
        "INSERT INTO setting(scope, key, value_json, updated_at) VALUES('global', "
        "'ai.oneLiners', 'true', 0), ('global', 'sync.sentScanYears', '2', 0)";
    // No topic is named, so this runtime's loop is not told about the accounts and the bootstrap
    // is left for the children.
    write(*runtime, sql, {});
    runtime->shutdown(2s);
  }
  std::mt19937 random(std::random_device{}());
  // The seed differs from run to run, so the kills fall at different points each time, from right
  // after the first message up to 600 ms later.
  for (int round = 0; round < 6; ++round) {
    kill_child_after(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 600)(random)));
  }
  // Runs to the end whatever the six before it reached, so the marks checked below are complete
  // and not a matter of timing.
  kill_child_after(std::nullopt);
  auto runtime = start(pool);
  ASSERT_TRUE(runtime.has_value()) << runtime.error().display();
  const auto live = domains::live_steps(runtime->assembled()->repair_bodies());
  for (const auto& step : domains::repair_steps()) {
    if (step.runs != domains::StepRuns::kOnce || !live[std::size_t(step.number - 1)]) continue;
    for (auto mark : step.marks) {
      EXPECT_EQ(
          count(*runtime, "SELECT count(*) FROM meta WHERE key = '" + std::string(mark) + "'"), 1)
          << mark;
    }
  }
  // Mark and data agree: each carry-over's change is there once.
  EXPECT_EQ(count(*runtime, "SELECT count(*) FROM setting WHERE key = 'ai.oneLiners'"), 0);
  // group_concat puts all matching rows into one text, so a second row would show as an additional
  // value. 2 years times 12 gives 24, and a conversion applied twice would give another number.
  EXPECT_EQ(text(*runtime,
                 "SELECT group_concat(value_json) FROM setting WHERE key = "
                 "'sync.sentScanMonths'"),
            "24");
  // Set by the pass because this profile has accounts; on the empty profile of the earlier test
  // the same key stays unset. The quotes are part of the stored JSON.
  EXPECT_EQ(text(*runtime,
                 "SELECT group_concat(value_json) FROM setting WHERE key = "
                 "'calendar.ai.fromMail'"),
            "\"suggest\"");
  EXPECT_EQ(
      count(*runtime, "SELECT count(*) FROM setting WHERE key = 'runtime.peopleBootstrapped'"), 2);
  // Zero is allowed because a worker may have finished the job already. Two would mean that one of
  // the killed starts had enqueued it without its marks.
  EXPECT_LE(count(*runtime, "SELECT count(*) FROM ai_job WHERE kind = 'contact_enrich'"), 1);
  runtime->shutdown(2s);
}

}  // namespace
}  // namespace orvel::runtime
