// The run executor on the real store: from stored run and step states to what one pass
// writes, with the step kinds given by the test (each call recorded, each outcome scripted);
// the condition gate (always, rule, a model question through the real LLM service against
// the fake Anthropic server on loopback); and claims: refused claims collapse into one more
// pass, and a request that arrives between the last look and the release is not lost.
#include <atomic>
#include <chrono>
#include <deque>
#include <thread>

#include "fixture.h"
#include "orvel/flows/runs.h"
#include "orvel/flows/service.h"
#include "orvel/flows/writes.h"
#include "orvel/llm/service.h"
#include "orvel/testing/coroutine.h"
#include "orvel/testing/fake_llm.h"
#include "orvel/testing/llm_service.h"
#include "orvel/testing/log_capture.h"
#include "orvel/testing/temp_dir.h"

namespace orvel::flows {
namespace {

using testing::ApiErrorIs;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using States = std::map<std::string, std::string>;

// What the test's step kinds answer for a step index; Done when nothing is scripted.
struct Script {
  std::map<std::size_t, Result<StepOutcome>> answers;
  std::vector<std::size_t> calls;
};

class Executor : public testing::FlowsTest {
 protected:
  Executor() {
    add_account(1);
    add_account(2);
    flows_ = std::make_shared<Flows>(db(), ports_);
    flows_->set_step_kinds([script = script_](std::size_t i, kernel::Ctx,
                                              RunEnv&) -> asio::awaitable<Result<StepOutcome>> {
      script->calls.push_back(i);
      const auto it = script->answers.find(i);
      if (it != script->answers.end()) co_return it->second;
      co_return StepOutcome{outcome::Done{R"({"ok":true})", std::nullopt}};
    });
  }

  FlowId flow(const std::string& tpl, std::vector<AccountId> accounts = {AccountId(1)}) {
    FlowRow row{.id = FlowId(0),
                .template_id = tpl,
                .template_version = 1,
                .name = tpl,
                .params = {},
                .account_ids = std::move(accounts),
                .enabled = true,
                .created_at = 1};
    auto id =
        writing([&](::orvel::store::WriteTx& tx) { return store::insert_flow(tx.conn(), row); });
    EXPECT_TRUE(id.has_value());
    return id.value_or(FlowId(0));
  }
  // A message of the account with its body stored (raw), or left as metadata.
  std::int64_t message(std::int64_t account, const std::string& remote, bool raw = true) {
    const auto id = add_message(account, remote, "t-" + remote, kNow - 1000).value();
    if (raw) exec("UPDATE message SET body_state = 'raw' WHERE id = " + std::to_string(id));
    return id;
  }
  FlowRunId run(FlowId flow, const std::string& key, std::optional<std::int64_t> msg,
                std::vector<AccountId> accounts = {AccountId(1)}) {
    std::optional<std::int64_t> thread;
    if (msg) {
      thread = count("SELECT conversation_id FROM message WHERE id = " + std::to_string(*msg));
    }
    auto id = writing([&](::orvel::store::WriteTx& tx) {
      return store::insert_run(tx.conn(), flow, key, accounts, msg, thread, 1);
    });
    EXPECT_TRUE(id.has_value() && id->has_value());
    return **id;
  }
  void put(FlowRunId run, const std::string& step, const std::string& state,
           std::optional<std::string> result = std::nullopt) {
    StepRow row;
    row.step_id = step;
    row.state = state;
    row.result_json = std::move(result);
    ASSERT_TRUE(writing([&](::orvel::store::WriteTx& tx) {
                  return store::put_step(tx.conn(), run, row);
                }).has_value());
  }
  void state(FlowRunId run, const std::string& text) {
    exec("UPDATE flow_run SET state = '" + text + "' WHERE id = " + std::to_string(run.value()));
  }
  Result<FlowRun> pass(FlowRunId run) {
    return orvel::testing::run(io_, flows_->execute_once(*ctx_, run));
  }
  States states(FlowRunId run) {
    States out;
    const auto rows = reading([&](const auto& c) { return store::steps(c, run); });
    for (const auto& [id, row] : *rows) out[id] = row.state;
    return out;
  }
  RunRow run_row(FlowRunId run) {
    return **reading([&](const auto& c) { return store::run(c, run); });
  }

  std::shared_ptr<Script> script_ = std::make_shared<Script>();
  std::shared_ptr<Flows> flows_;
};

constexpr const char* kMet = R"({"met":true})";

TEST_F(Executor, StoredStatesDecideWhatAPassWrites) {
  // important_documents: 00 aiTask (not bound), 01 approve, 02 saveFiles (bound: after approve).
  const auto f = flow("important_documents");
  const ApiError budget(ErrorCode::kLlmBudgetExceeded, "budget exceeded");
  struct Case {
    const char* name;
    States stored;
    std::map<std::size_t, Result<StepOutcome>> answers;
    std::vector<std::size_t> calls;
    States after;
    std::string run_state;
    std::optional<std::string> code;
  };
  const std::vector<Case> cases = {
      {"fresh", {}, {}, {0, 1, 2}, {{"00", "done"}, {"01", "done"}, {"02", "done"}}, "done", {}},
      {"two done",
       {{"00", "done"}, {"01", "done"}},
       {},
       {2},
       {{"00", "done"}, {"01", "done"}, {"02", "done"}},
       "done",
       {}},
      {"awaiting",
       {{"00", "done"}, {"01", "awaiting_approval"}},
       {},
       {},
       {{"00", "done"}, {"01", "awaiting_approval"}},
       "paused",
       {}},
      {"bound running",
       {{"00", "done"}, {"01", "done"}, {"02", "running"}},
       {},
       {},
       {{"00", "done"}, {"01", "done"}, {"02", "unknown"}},
       "unknown",
       {}},
      {"bound unknown",
       {{"00", "done"}, {"01", "done"}, {"02", "unknown"}},
       {},
       {},
       {{"00", "done"}, {"01", "done"}, {"02", "unknown"}},
       "unknown",
       {}},
      {"unbound running",
       {{"00", "running"}},
       {},
       {0, 1, 2},
       {{"00", "done"}, {"01", "done"}, {"02", "done"}},
       "done",
       {}},
      {"unbound unknown",
       {{"00", "unknown"}},
       {},
       {0, 1, 2},
       {{"00", "done"}, {"01", "done"}, {"02", "done"}},
       "done",
       {}},
      {"state text that does not read",
       {{"00", "Done"}},
       {},
       {0, 1, 2},
       {{"00", "done"}, {"01", "done"}, {"02", "done"}},
       "done",
       {}},
      {"stored failure",
       {{"00", "done"}, {"01", "failed"}},
       {},
       {},
       {{"00", "done"}, {"01", "failed"}},
       "failed",
       {}},
      {"step error",
       {},
       {{0, std::unexpected(budget)}},
       {0},
       {{"00", "failed"}},
       "failed",
       "LLM_BUDGET_EXCEEDED"},
      {"finish",
       {},
       {{0, StepOutcome{outcome::Finish{"{}"}}}},
       {0},
       {{"00", "done"}, {"01", "skipped"}, {"02", "skipped"}},
       "done",
       {}},
      {"paused",
       {},
       {{1, StepOutcome{outcome::Paused{}}}},
       {0, 1},
       {{"00", "done"}},
       "running",
       {}},
      {"unknown outcome",
       {},
       {{0, StepOutcome{outcome::Unknown{}}}},
       {0},
       {{"00", "unknown"}},
       "unknown",
       {}},
      {"skipped",
       {},
       {{1, StepOutcome{outcome::Skipped{}}}},
       {0, 1, 2},
       {{"00", "done"}, {"01", "skipped"}, {"02", "done"}},
       "done",
       {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    const auto m = message(1, "m" + std::to_string(n++));
    const auto r = run(f, "new:" + std::to_string(m), m);
    put(r, "cond", "done", kMet);
    for (const auto& [step, s] : c.stored) put(r, step, s);
    script_->answers = c.answers;
    script_->calls.clear();
    auto out = pass(r);
    ASSERT_TRUE(out.has_value()) << c.name << ": " << out.error().message;
    EXPECT_EQ(script_->calls, c.calls) << c.name;
    auto after = states(r);
    after.erase("cond");
    EXPECT_EQ(after, c.after) << c.name;
    EXPECT_EQ(run_row(r).state, c.run_state) << c.name;
    EXPECT_EQ(run_row(r).error_code, c.code) << c.name;
    EXPECT_EQ(out->status, read_run_state(c.run_state)) << c.name;
  }
}

TEST_F(Executor, AStoredFailureKeepsTheRunsEarlierCode) {
  const auto f = flow("important_documents");
  const auto m = message(1, "a");
  const auto r = run(f, "new:" + std::to_string(m), m);
  put(r, "cond", "done", kMet);
  put(r, "00", "failed");
  exec("UPDATE flow_run SET error_code = 'RATE_LIMITED' WHERE id = " + std::to_string(r.value()));
  ASSERT_TRUE(pass(r).has_value());
  EXPECT_EQ(run_row(r).state, "failed");
  EXPECT_EQ(run_row(r).error_code, "RATE_LIMITED");
}

// A pass says how a run ended: the failed step with its run, index and code, or the run done.
TEST_F(Executor, APassLogsTheFailedStepOrTheRunDone) {
  const auto f = flow("important_documents");
  const auto failing = message(1, "log-fail");
  const auto r = run(f, "new:" + std::to_string(failing), failing);
  put(r, "cond", "done", kMet);
  script_->answers = {{1, std::unexpected(ApiError(ErrorCode::kRateLimited, "slow down"))}};
  {
    orvel::testing::LogCapture logs;
    ASSERT_TRUE(pass(r).has_value());
    const auto failed = logs.find("workflow step failed");
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ(failed->target, "orvel_flows::runner");
    EXPECT_EQ(failed->level, log::Level::kInfo);
    EXPECT_EQ(failed->field("run"), std::to_string(r.value()));
    EXPECT_EQ(failed->field("step"), "1");
    EXPECT_EQ(failed->field("code"), "RATE_LIMITED");
    EXPECT_FALSE(logs.find("workflow run done").has_value());
  }
  script_->answers.clear();
  const auto fine = message(1, "log-done");
  const auto d = run(f, "new:" + std::to_string(fine), fine);
  put(d, "cond", "done", kMet);
  orvel::testing::LogCapture logs;
  ASSERT_TRUE(pass(d).has_value());
  const auto done = logs.find("workflow run done");
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->target, "orvel_flows::runner");
  EXPECT_EQ(done->level, log::Level::kInfo);
  EXPECT_EQ(done->field("run"), std::to_string(d.value()));
}

TEST_F(Executor, RunsThatMayNotProceedAreLeftOrClosed) {
  const auto f = flow("important_documents");
  // Not running, a state text that does not read included: returned unchanged.
  for (const char* s : {"paused", "done", "cancelled", "failed", "unknown", "Running"}) {
    const auto m = message(1, std::string("s-") + s);
    const auto r = run(f, "new:" + std::to_string(m), m);
    put(r, "cond", "done", kMet);
    state(r, s);
    ASSERT_TRUE(pass(r).has_value());
    EXPECT_EQ(run_row(r).state, s);
    EXPECT_THAT(script_->calls, IsEmpty());
  }
  // A message outside the run's accounts, or an empty snapshot: PERMISSION_DENIED.
  for (const auto& accounts : {std::vector<AccountId>{AccountId(1)}, std::vector<AccountId>{}}) {
    const auto m = message(2, "other" + std::to_string(accounts.size()));
    const auto r = run(f, "new:" + std::to_string(m), m, accounts);
    ASSERT_TRUE(pass(r).has_value());
    EXPECT_EQ(run_row(r).state, "failed");
    EXPECT_EQ(run_row(r).error_code, "PERMISSION_DENIED");
  }
  // No message and an empty snapshot: on to the condition (always: the steps run).
  const auto daily = flow("todo_reminders");
  const auto d = run(daily, "daily:x", std::nullopt, {});
  ASSERT_TRUE(pass(d).has_value());
  EXPECT_EQ(run_row(d).state, "done");
  EXPECT_EQ(states(d), (States{{"cond", "done"}, {"00", "done"}}));
  // A template that is not built in: UNSUPPORTED.
  const auto gone = flow("no_such_template");
  const auto g = run(gone, "manual:1:1", std::nullopt);
  ASSERT_TRUE(pass(g).has_value());
  EXPECT_EQ(run_row(g).error_code, "UNSUPPORTED");
  // A run that is no longer running keeps its state and outcome when its template is gone.
  for (const char* s : {"done", "cancelled", "paused"}) {
    const auto ended = run(gone, std::string("manual:2:") + s, std::nullopt);
    state(ended, s);
    ASSERT_TRUE(pass(ended).has_value());
    EXPECT_EQ(run_row(ended).state, s);
    EXPECT_EQ(run_row(ended).error_code, std::nullopt) << s;
  }
  // A missing run.
  EXPECT_THAT(pass(FlowRunId(999)).error(),
              ApiErrorIs(ErrorCode::kNotFound, "workflow run not found"));
}

TEST_F(Executor, MailTriggeredRunsWaitForTheBodyUntilTheirConditionIsDecided) {
  const auto f = flow("important_documents");
  const auto m = message(1, "stub", false);
  const auto r = run(f, "new:" + std::to_string(m), m);
  ASSERT_TRUE(pass(r).has_value());
  EXPECT_EQ(run_row(r).state, "running");
  EXPECT_THAT(states(r), IsEmpty());
  put(r, "cond", "done", kMet);
  ASSERT_TRUE(pass(r).has_value());
  EXPECT_EQ(run_row(r).state, "done");
}

TEST_F(Executor, ASentRunWaitsForItsMailThenRecordsIt) {
  const auto f = flow("auto_track");
  exec(
      "INSERT INTO outbox(id, draft_id, draft_rev, account_id, identity_id, rfc_message_id, "
      "send_id, payload_hash, send_at, state, sent_remote_id, action_id, created_at) VALUES "
      "('ob1', 'd', 1, 1, 1, '<x@y>', 's1', x'00', 0, 'sent', 'remote-sent', 'a', 0)");
  const auto r = run(f, "sent:ob1", std::nullopt);
  ASSERT_TRUE(pass(r).has_value());
  EXPECT_EQ(run_row(r).state, "running");
  EXPECT_FALSE(run_row(r).message_id.has_value());
  EXPECT_THAT(states(r), IsEmpty());

  const auto m = message(1, "remote-sent");
  exec("UPDATE message SET is_outgoing = 1 WHERE id = " + std::to_string(m));
  put(r, "cond", "done", kMet);
  ASSERT_TRUE(pass(r).has_value());
  EXPECT_EQ(run_row(r).message_id, m);
  EXPECT_TRUE(run_row(r).thread_id.has_value());
  EXPECT_EQ(run_row(r).state, "done");
}

// The sent mail was stored and deleted since: nothing will ever link it, so the pass goes on
// as for a run without a message instead of leaving the run waiting for good.
TEST_F(Executor, ASentRunWhoseMailIsGoneEndsWithoutIt) {
  const auto f = flow("auto_track");
  exec(
      "INSERT INTO outbox(id, draft_id, draft_rev, account_id, identity_id, rfc_message_id, "
      "send_id, payload_hash, send_at, state, sent_remote_id, action_id, created_at) VALUES "
      "('ob2', 'd', 1, 1, 1, '<z@y>', 's2', x'00', 0, 'sent', 'remote-gone', 'a', 0)");
  const auto m = message(1, "remote-gone");
  exec("UPDATE message SET is_outgoing = 1, deleted_at = 5 WHERE id = " + std::to_string(m));
  const auto r = run(f, "sent:ob2", std::nullopt);
  ASSERT_TRUE(pass(r).has_value());
  EXPECT_EQ(run_row(r).state, "done");
  EXPECT_EQ(states(r), (States{{"cond", "done"}, {"00", "skipped"}}));
  EXPECT_THAT(script_->calls, IsEmpty());
}

TEST_F(Executor, TheConditionIsDecidedOnce) {
  // A stored "not met" (also a text in place of the boolean) completes the run step by step.
  const auto f = flow("important_documents");
  for (const char* stored : {R"({"met":false})", R"({"met":"yes"})", "[1]"}) {
    const auto m = message(1, std::string("c") + stored);
    const auto r = run(f, "new:" + std::to_string(m), m);
    put(r, "cond", "done", stored);
    put(r, "00", "done");
    ASSERT_TRUE(pass(r).has_value());
    EXPECT_EQ(states(r),
              (States{{"cond", "done"}, {"00", "done"}, {"01", "skipped"}, {"02", "skipped"}}))
        << stored;
    EXPECT_EQ(run_row(r).state, "done");
    EXPECT_THAT(script_->calls, IsEmpty());
  }
}

TEST_F(Executor, ConditionsWithoutAMessageAreNotMet) {
  // The llm condition of important_documents on a run without a message: every step skipped
  // in one transaction with the "cond" row, and the model never asked.
  const auto f = flow("important_documents");
  const auto r = run(f, "manual:1:1", std::nullopt);
  ASSERT_TRUE(pass(r).has_value());
  EXPECT_EQ(states(r),
            (States{{"cond", "done"}, {"00", "skipped"}, {"01", "skipped"}, {"02", "skipped"}}));
  const auto steps = *reading([&](const auto& c) { return store::steps(c, r); });
  EXPECT_EQ(steps.at("cond").result_json, R"({"met":false})");
  EXPECT_EQ(steps.at("cond").finished_at, kNow);
  EXPECT_EQ(run_row(r).state, "done");
  // Without an LLM service a message that is open to AI fails the run: "service not wired".
  exec(
      "INSERT INTO setting(scope, key, value_json, updated_at) VALUES ('global', "
      "'ai.workflows', 'true', 0)");
  const auto m = message(1, "ask");
  const auto asked = run(f, "new:" + std::to_string(m), m);
  ASSERT_TRUE(pass(asked).has_value());
  EXPECT_EQ(run_row(asked).state, "failed");
  EXPECT_EQ(run_row(asked).error_code, "INTERNAL");
  EXPECT_FALSE(states(asked).contains("cond"));
}

TEST(Claims, RefusedClaimsCollapseIntoOneMorePass) {
  orvel::testing::TempDir dir;
  ::orvel::store::DbOptions options(dir.path() / "x.db", sync::testing::sync_test_key());
  auto db = ::orvel::store::Db::open(options);
  ASSERT_TRUE(db.has_value());
  Flows flows(*db, nullptr);
  auto guard = flows.claim(FlowRunId(1));
  ASSERT_TRUE(guard.has_value());
  EXPECT_TRUE(flows.claim(FlowRunId(2)).has_value()) << "another run, another guard";
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(flows.claim(FlowRunId(1)).has_value());
  EXPECT_TRUE(guard->take_rerun());
  EXPECT_FALSE(guard->take_rerun()) << "three requests, one more pass";
  // A request after the last look keeps the claim for one more pass.
  EXPECT_FALSE(flows.claim(FlowRunId(1)).has_value());
  EXPECT_TRUE(guard->release_or_rerun());
  EXPECT_FALSE(guard->release_or_rerun());
  EXPECT_TRUE(flows.claim(FlowRunId(1)).has_value()) << "released";
  guard.reset();
}

TEST(PreviewCache, KeyedByAllThreePartsAndEmptiedWhenFull) {
  orvel::testing::TempDir dir;
  auto db = ::orvel::store::Db::open(
      ::orvel::store::DbOptions(dir.path() / "p.db", sync::testing::sync_test_key()));
  ASSERT_TRUE(db.has_value());
  Flows flows(*db, nullptr);
  contract::types::flows::KnowledgeFactInput fact;
  fact.text = "Anna is away until May.";
  flows.preview_put({7, "r7", 2}, {fact});
  EXPECT_EQ(flows.preview_get({7, "r7", 2}), (std::vector{fact}));
  EXPECT_EQ(flows.preview_get({7, "r7", 1}), std::nullopt);
  EXPECT_EQ(flows.preview_get({7, "r8", 2}), std::nullopt);
  EXPECT_EQ(flows.preview_get({8, "r7", 2}), std::nullopt);
  flows.preview_put({7, "r7", 2}, {});
  EXPECT_EQ(flows.preview_get({7, "r7", 2}),
            std::vector<contract::types::flows::KnowledgeFactInput>{});
  for (std::int64_t i = 100; flows.preview_get({7, "r7", 2}); ++i) {
    flows.preview_put({i, "", 2}, {fact});
    ASSERT_LT(i, 100 + static_cast<std::int64_t>(Flows::kPreviewLimit)) << "never emptied";
  }
  // The 257th key emptied the cache: only it is left.
  EXPECT_EQ(flows.preview_get({100, "", 2}), std::nullopt);
}

// A put empties a full cache even for a key it holds; below the limit it replaces that key's
// facts and keeps the others.
TEST(PreviewCache, APutIntoAFullCacheEmptiesItWhateverTheKey) {
  orvel::testing::TempDir dir;
  auto db = ::orvel::store::Db::open(
      ::orvel::store::DbOptions(dir.path() / "p.db", sync::testing::sync_test_key()));
  ASSERT_TRUE(db.has_value());
  Flows flows(*db, nullptr);
  contract::types::flows::KnowledgeFactInput fact;
  fact.text = "Anna is away until May.";
  const auto limit = static_cast<std::int64_t>(Flows::kPreviewLimit);
  for (std::int64_t i = 0; i < limit - 1; ++i) flows.preview_put({i, "", 2}, {fact});
  flows.preview_put({0, "", 2}, {});
  EXPECT_EQ(flows.preview_get({0, "", 2}),
            std::vector<contract::types::flows::KnowledgeFactInput>{});
  EXPECT_EQ(flows.preview_get({limit - 2, "", 2}), (std::vector{fact}));
  flows.preview_put({limit - 1, "", 2}, {fact});  // the cache is full now
  flows.preview_put({0, "", 2}, {fact});
  EXPECT_EQ(flows.preview_get({0, "", 2}), (std::vector{fact}));
  EXPECT_EQ(flows.preview_get({limit - 1, "", 2}), std::nullopt);
  EXPECT_EQ(flows.preview_get({limit - 2, "", 2}), std::nullopt);
}

// A run already claimed is read and returned without a pass, its request served by the
// claimed pass; a pass that ends in an error is not run again though one more was asked for.
TEST_F(Executor, DriveOnAClaimedRunOrAfterAnErrorRunsNoPass) {
  const auto f = flow("todo_reminders");
  const auto r = run(f, "daily:1", std::nullopt);
  {
    auto held = flows_->claim(r);
    ASSERT_TRUE(held.has_value());
    auto out = orvel::testing::run(io_, flows_->drive(*ctx_, r));
    ASSERT_TRUE(out.has_value()) << out.error().message;
    EXPECT_EQ(out->status, RunState::kRunning);
    EXPECT_THAT(script_->calls, IsEmpty());
    EXPECT_TRUE(held->take_rerun()) << "the claimed pass runs once more";
  }
  // The step's row cannot be written: the pass fails, after a request for one more pass.
  exec(
      "CREATE TRIGGER no_step BEFORE INSERT ON flow_step WHEN NEW.step_id = '00' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  int passes = 0;
  flows_->set_step_kinds(
      [&](std::size_t, kernel::Ctx, RunEnv&) -> asio::awaitable<Result<StepOutcome>> {
        ++passes;
        EXPECT_FALSE(flows_->claim(r).has_value());
        co_return StepOutcome{outcome::Done{R"({"ok":true})", std::nullopt}};
      });
  auto failed = orvel::testing::run(io_, flows_->drive(*ctx_, r));
  EXPECT_FALSE(failed.has_value());
  EXPECT_EQ(passes, 1);
  EXPECT_EQ(run_row(r).state, "running");
  EXPECT_EQ(states(r), (States{{"cond", "done"}})) << "what was written before stays";
  EXPECT_TRUE(flows_->claim(r).has_value()) << "and the run was released";
}

TEST_F(Executor, AClaimRefusedBetweenTheLastLookAndTheReleaseGetsItsPass) {
  const auto f = flow("todo_reminders");
  const auto r = run(f, "daily:1", std::nullopt);
  std::atomic<int> refused{0};
  // The window between take_rerun and the release, forced: another task asks for the run.
  flows_->on_release_for_test([&](FlowRunId id) {
    if (refused.load() == 0 && !flows_->claim(id).has_value()) ++refused;
  });
  std::atomic<int> passes{0};
  flows_->set_step_kinds(
      [&](std::size_t, kernel::Ctx, RunEnv&) -> asio::awaitable<Result<StepOutcome>> {
        ++passes;
        co_return StepOutcome{outcome::Paused{}};  // the run stays running, pass after pass
      });
  auto out = orvel::testing::run(io_, flows_->drive(*ctx_, r));
  ASSERT_TRUE(out.has_value()) << out.error().message;
  EXPECT_EQ(refused.load(), 1);
  EXPECT_EQ(passes.load(), 2) << "the request in the window became one more pass";
  EXPECT_TRUE(flows_->claim(r).has_value()) << "and the run was released after it";
}

TEST_F(Executor, ConcurrentRequestsCollapseAndNoneIsLost) {
  const auto f = flow("todo_reminders");
  const auto r = run(f, "daily:1", std::nullopt);
  std::atomic<int> passes{0};
  std::atomic<bool> in_pass{false};
  std::atomic<int> overlaps{0};
  flows_->set_step_kinds(
      [&](std::size_t, kernel::Ctx, RunEnv&) -> asio::awaitable<Result<StepOutcome>> {
        if (in_pass.exchange(true)) ++overlaps;
        ++passes;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        in_pass = false;
        co_return StepOutcome{outcome::Paused{}};
      });
  // Four drivers on threads of their own, each asking again and again: every request made
  // while a pass runs is served by a pass that starts after it.
  std::atomic<int> asked{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        asio::io_context io;
        ++asked;
        auto out = orvel::testing::run(io, flows_->drive(*ctx_, r));
        EXPECT_TRUE(out.has_value());
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_GE(passes.load(), 1);
  EXPECT_LE(passes.load(), asked.load());
  const int before = passes.load();
  // Once every driver has returned, nothing is left claimed and one more call passes once.
  auto again = orvel::testing::run(io_, flows_->drive(*ctx_, r));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(passes.load(), before + 1);
}

// The condition's model question through the real LLM service and the fake provider.
class ModelCondition : public Executor {
 protected:
  ModelCondition()
      : tls_(orvel::testing::make_self_signed_cert(dir_.path())),
        model_(orvel::testing::FakeLlmServer::Kind::kAnthropic, tls_) {
    use_llm(llm::LlmConfig{});
    exec(
        "INSERT INTO setting(scope, key, value_json, updated_at) VALUES ('global', "
        "'ai.workflows', 'true', 0)");
  }
  // The LLM service with this configuration, in the context the passes get.
  void use_llm(const llm::LlmConfig& config) {
    auto peers = orvel::testing::llm_peers(model_, tls_);
    peers.config = config;
    llm_ = orvel::testing::fake_llm_service(db(), clock_, std::move(peers));
    auto builder = kernel::Ctx::builder();
    builder.clock(clock_);
    builder = kernel_.provide(std::move(builder));
    builder.provide<kernel::LlmClient>(llm_);
    ctx_.emplace(builder.build());
  }
  FlowRunId asked_run(const std::string& remote) {
    const auto m = message(1, remote);
    return run(flow_, "new:" + std::to_string(m), m);
  }

  orvel::testing::TempDir dir_;
  orvel::testing::TlsFiles tls_;
  orvel::testing::FakeLlmServer model_;
  std::shared_ptr<llm::LlmService> llm_;
  FlowId flow_ = flow("important_documents");
};

TEST_F(ModelCondition, TheAnswerDecidesOnceAndFailuresLeaveItUndecided) {
  using Answer = orvel::testing::FakeAnswer;
  struct Case {
    const char* name;
    Answer answer;
    std::string run_state;
    std::optional<std::string> code;
    std::optional<std::string> cond;
  };
  const std::vector<Case> cases = {
      {"yes",
       {.tool = "answer", .tool_input = {R"({"answer": true})"}},
       "done",
       {},
       R"({"met":true})"},
      {"no",
       {.tool = "answer", .tool_input = {R"({"answer": false})"}},
       "done",
       {},
       R"({"met":false})"},
      {"unanswered", {.text = {"maybe"}}, "failed", "LLM_INVALID_OUTPUT", {}},
      {"provider down",
       {.status = 529,
        .error_body = R"({"type":"error","error":{"type":"overloaded_error","message":"busy"}})"},
       "failed",
       "PROVIDER_UNAVAILABLE",
       {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    const auto r = asked_run("q" + std::to_string(n++));
    const auto before = model_.count();
    model_.answer(c.answer);
    ASSERT_TRUE(pass(r).has_value()) << c.name;
    EXPECT_EQ(run_row(r).state, c.run_state) << c.name;
    EXPECT_EQ(run_row(r).error_code, c.code) << c.name;
    const auto steps = *reading([&](const auto& conn) { return store::steps(conn, r); });
    if (c.cond) {
      ASSERT_TRUE(steps.contains("cond")) << c.name;
      EXPECT_EQ(steps.at("cond").result_json, *c.cond) << c.name;
    } else {
      EXPECT_FALSE(steps.contains("cond")) << c.name;
    }
    EXPECT_GE(model_.count(), before + 1) << c.name;
    // A later pass never asks again once decided.
    const auto after = model_.count();
    ASSERT_TRUE(pass(r).has_value());
    EXPECT_EQ(model_.count(), after) << c.name;
  }
  // The request: the fixed question, the forced answer tool, the email only as untrusted data.
  const auto sent = model_.requests().front().json();
  EXPECT_EQ(sent["tool_choice"]["name"], "answer");
  EXPECT_EQ(sent["max_tokens"], 64);
  EXPECT_NE(sent.dump().find("Question: Does this message carry an important document"),
            std::string::npos);
}

TEST_F(ModelCondition, ABudgetErrorFailsTheRunWithoutACall) {
  llm::LlmConfig spent;
  spent.budget.daily_micro_usd = 1;  // less than one call's estimate
  use_llm(spent);
  const auto r = asked_run("b");
  const auto calls = model_.count();
  ASSERT_TRUE(pass(r).has_value());
  EXPECT_EQ(run_row(r).state, "failed");
  EXPECT_EQ(run_row(r).error_code, "LLM_BUDGET_EXCEEDED");
  EXPECT_FALSE(states(r).contains("cond"));
  EXPECT_EQ(model_.count(), calls);
  // AI off for the message's account: not met, no call.
  exec("UPDATE account SET ai_enabled = 0 WHERE id = 1");
  const auto off = asked_run("off");
  ASSERT_TRUE(pass(off).has_value());
  EXPECT_EQ(run_row(off).state, "done");
  EXPECT_EQ(states(off).at("00"), "skipped");
  EXPECT_EQ(model_.count(), calls);
}

// Either switch off for the message's account (its own value where the setting has one)
// means not met without a call.
TEST_F(ModelCondition, TheWorkflowSwitchOfTheMessagesAccountDecides) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"account:1", "ai.enabled"},
      {"global", "ai.enabled"},
      {"global", "ai.workflows"},
  };
  for (const auto& [scope, key] : cases) {
    exec("INSERT OR REPLACE INTO setting(scope, key, value_json, updated_at) VALUES ('" + scope +
         "', '" + key + "', 'false', 0)");
    const auto r = asked_run(scope + key);
    const auto calls = model_.count();
    ASSERT_TRUE(pass(r).has_value()) << scope << key;
    EXPECT_EQ(run_row(r).state, "done") << scope << key;
    EXPECT_EQ(states(r),
              (States{{"cond", "done"}, {"00", "skipped"}, {"01", "skipped"}, {"02", "skipped"}}))
        << key;
    EXPECT_EQ(model_.count(), calls) << key;
    exec("DELETE FROM setting WHERE scope = '" + scope + "' AND key = '" + key + "'");
    exec(
        "INSERT OR REPLACE INTO setting(scope, key, value_json, updated_at) VALUES ('global', "
        "'ai.workflows', 'true', 0)");
  }
}

// A "no" writes its skipped rows over whatever rows the run already holds.
TEST_F(ModelCondition, ANoOverwritesStoredStepRows) {
  const auto r = asked_run("over");
  put(r, "00", "done", R"({"ok":true})");
  model_.answer({.tool = "answer", .tool_input = {R"({"answer": false})"}});
  ASSERT_TRUE(pass(r).has_value());
  EXPECT_EQ(run_row(r).state, "done");
  const auto steps = *reading([&](const auto& conn) { return store::steps(conn, r); });
  ASSERT_TRUE(steps.contains("00"));
  EXPECT_EQ(steps.at("00").state, "skipped");
  EXPECT_FALSE(steps.at("00").result_json.has_value());
  EXPECT_EQ(steps.at("00").finished_at, kNow);
  EXPECT_THAT(script_->calls, IsEmpty());
}

}  // namespace
}  // namespace orvel::flows

namespace orvel::flows {
namespace {

// A step run again over its stored row keeps what the outcome does not replace: the approval
// it used, its input hash and, unless the outcome names one, its action.
TEST_F(Executor, ARerunStepKeepsTheFieldsItsOutcomeDoesNotReplace) {
  const auto f = flow("important_documents");
  const contract::ids::ApprovalId approval(
      *contract::Uuid::parse("0190f3a2-5b7c-7d8e-9f01-23456789abcd"));
  const contract::ids::ActionId stored_action(
      *contract::Uuid::parse("0190f3a2-5b7c-7d8e-9f01-000000000001"));
  const contract::ids::ActionId new_action(
      *contract::Uuid::parse("0190f3a2-5b7c-7d8e-9f01-000000000002"));
  struct Case {
    const char* name;
    Result<StepOutcome> answer;
    std::string state;
    std::optional<contract::ids::ActionId> action;
    std::optional<std::string> code;
  };
  const std::vector<Case> cases = {
      {"done without an action", StepOutcome{outcome::Done{"{}", std::nullopt}}, "done",
       stored_action, std::nullopt},
      {"done with an action", StepOutcome{outcome::Done{"{}", new_action}}, "done", new_action,
       std::nullopt},
      {"finish", StepOutcome{outcome::Finish{"{}"}}, "done", stored_action, std::nullopt},
      {"skipped", StepOutcome{outcome::Skipped{}}, "skipped", stored_action, std::nullopt},
      {"unknown", StepOutcome{outcome::Unknown{}}, "unknown", stored_action, std::nullopt},
      {"error", std::unexpected(ApiError(ErrorCode::kRateLimited, "slow down")), "failed",
       stored_action, "RATE_LIMITED"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const auto m = message(1, "keep" + std::to_string(n++));
    const auto r = run(f, "new:" + std::to_string(m), m);
    put(r, "cond", "done", kMet);
    // Step 00 (not approval-bound) was left running by an earlier pass.
    StepRow row;
    row.step_id = "00";
    row.state = "running";
    row.input_hash = {1, 2, 3};
    row.approval_id = approval;
    row.action_id = stored_action;
    ASSERT_TRUE(writing([&](::orvel::store::WriteTx& tx) {
                  return store::put_step(tx.conn(), r, row);
                }).has_value());
    script_->answers = {{0, c.answer}};
    script_->calls.clear();
    ASSERT_TRUE(pass(r).has_value()) << c.name;
    ASSERT_FALSE(script_->calls.empty()) << c.name;
    EXPECT_EQ(script_->calls.front(), 0u) << c.name;
    const auto rows = reading([&](const auto& conn) { return store::steps(conn, r); });
    ASSERT_TRUE(rows.has_value()) << c.name;
    const auto& got = rows->at("00");
    EXPECT_EQ(got.state, c.state) << c.name;
    EXPECT_EQ(got.input_hash, (std::vector<std::uint8_t>{1, 2, 3})) << c.name;
    EXPECT_EQ(got.approval_id, approval) << c.name;
    EXPECT_EQ(got.action_id, c.action) << c.name;
    EXPECT_EQ(got.error_code, c.code) << c.name;
    EXPECT_TRUE(got.finished_at.has_value()) << c.name;
  }
}

}  // namespace
}  // namespace orvel::flows
