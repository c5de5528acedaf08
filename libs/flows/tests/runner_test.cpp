// Run bookkeeping on the real store and kernel: the next local time of a daily workflow
// across a spring gap and an autumn fold, the daily start with its one run per local date
// and its timer chain, the runner's write jobs, and the job versions that make the queue run
// a run again when it is queued while its job is running.
#include "orvel/flows/runner.h"

#include <functional>
#include <limits>

#include "fixture.h"
#include "orvel/flows/templates.h"
#include "orvel/flows/writes.h"

namespace orvel::flows {
namespace {

namespace t = core::time;
using testing::ApiErrorIs;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

std::int64_t utc(int y, int mo, int d, int h, int mi) {
  return *t::to_instant(
      t::CivilDateTime{t::CivilDate{y, static_cast<std::uint8_t>(mo), static_cast<std::uint8_t>(d)},
                       static_cast<std::uint8_t>(h), static_cast<std::uint8_t>(mi), 0, 0},
      t::TimeZone::utc());
}

TEST(NextDaily, TimesOfDayAndZones) {
  const auto berlin = t::TimeZone::named("Europe/Berlin");
  ASSERT_TRUE(berlin.has_value());
  const auto plus2 = t::TimeZone::fixed(2 * 3600);
  const auto apia = t::TimeZone::named("Pacific/Apia");
  const auto new_york = t::TimeZone::named("America/New_York");
  const auto lord_howe = t::TimeZone::named("Australia/Lord_Howe");
  ASSERT_TRUE(apia.has_value() && new_york.has_value() && lord_howe.has_value());
  struct Case {
    std::int64_t now;
    t::TimeZone zone;
    std::string at;
    std::int64_t want;
  };
  const std::vector<Case> cases = {
      {utc(2027, 3, 1, 8, 0), t::TimeZone::utc(), "09:00", utc(2027, 3, 1, 9, 0)},
      {utc(2027, 3, 1, 9, 0), t::TimeZone::utc(), "09:00", utc(2027, 3, 2, 9, 0)},
      {utc(2027, 3, 1, 8, 0), t::TimeZone::utc(), "9:5", utc(2027, 3, 1, 9, 5)},
      {utc(2027, 3, 1, 8, 0), t::TimeZone::utc(), "18:30", utc(2027, 3, 1, 18, 30)},
      {utc(2027, 3, 1, 8, 0), t::TimeZone::utc(), "+9:+5", utc(2027, 3, 1, 9, 5)},
      {utc(2027, 3, 1, 8, 0), t::TimeZone::utc(), "-0:30", utc(2027, 3, 2, 0, 30)},
      {utc(2027, 3, 1, 8, 0), t::TimeZone::utc(), "24:00", utc(2027, 3, 1, 9, 0)},
      {utc(2027, 3, 1, 8, 0), t::TimeZone::utc(), "09:60", utc(2027, 3, 1, 9, 0)},
      {utc(2027, 3, 1, 8, 0), t::TimeZone::utc(), "-1:00", utc(2027, 3, 1, 9, 0)},
      {utc(2027, 3, 1, 8, 0), t::TimeZone::utc(), "nine", utc(2027, 3, 1, 9, 0)},
      {utc(2027, 3, 1, 8, 0), t::TimeZone::utc(), "0900", utc(2027, 3, 1, 9, 0)},
      {utc(2027, 3, 1, 8, 0), t::TimeZone::utc(), "09 : 00", utc(2027, 3, 1, 9, 0)},
      {utc(2027, 3, 1, 8, 0), t::TimeZone::utc(), "09:00:00", utc(2027, 3, 1, 9, 0)},
      {utc(2027, 3, 1, 8, 0), t::TimeZone::utc(), "300:00", utc(2027, 3, 1, 9, 0)},
      // Only a sign and ASCII digits on either side of the first colon; 7:00 would differ.
      {utc(2027, 3, 1, 6, 0), t::TimeZone::utc(), "007:00", utc(2027, 3, 1, 7, 0)},
      {utc(2027, 3, 1, 6, 0), t::TimeZone::utc(), "7:", utc(2027, 3, 1, 9, 0)},
      {utc(2027, 3, 1, 6, 0), t::TimeZone::utc(), " 7:00", utc(2027, 3, 1, 9, 0)},
      {utc(2027, 3, 1, 6, 0), t::TimeZone::utc(), "7:00\u00a0", utc(2027, 3, 1, 9, 0)},
      {utc(2027, 3, 1, 6, 0), t::TimeZone::utc(), "7:+", utc(2027, 3, 1, 9, 0)},
      {utc(2027, 3, 1, 6, 0), t::TimeZone::utc(), "\uff17:00", utc(2027, 3, 1, 9, 0)},
      {utc(2027, 3, 1, 6, 0), t::TimeZone::utc(), "18446744073709551623:00", utc(2027, 3, 1, 9, 0)},
      // 08:00 UTC is 10:00 at UTC+2: 09:00 there is tomorrow at 07:00 UTC.
      {utc(2027, 3, 1, 8, 0), plus2, "09:00", utc(2027, 3, 2, 7, 0)},
      // Berlin springs forward on 28 March 2027 at 02:00: 02:30 is read as 03:30 CEST.
      {utc(2027, 3, 27, 23, 0), *berlin, "02:30", utc(2027, 3, 28, 1, 30)},
      // Berlin falls back on 31 October 2027 at 03:00: the first 02:30 (CEST) is taken.
      {utc(2027, 10, 30, 23, 0), *berlin, "02:30", utc(2027, 10, 31, 0, 30)},
      // West of Greenwich: New York springs forward on 14 March 2027 and falls back on
      // 7 November 2027, both at 02:00 local time.
      {utc(2027, 3, 14, 4, 0), *new_york, "02:30", utc(2027, 3, 14, 7, 30)},
      {utc(2027, 11, 7, 4, 0), *new_york, "01:30", utc(2027, 11, 7, 5, 30)},
      // Lord Howe moves by half an hour (02:00 becomes 02:30 on 3 October 2027).
      {utc(2027, 10, 2, 14, 0), *lord_howe, "02:15", utc(2027, 10, 2, 15, 45)},
      // Apia skipped 30 December 2011 whole: its 09:00 is read at UTC-10, 09:00 on the 31st.
      {utc(2011, 12, 30, 9, 0), *apia, "09:00", utc(2011, 12, 30, 19, 0)},
      // Outside the supported range: a day later, and at the end of time its last moment.
      {t::kMaxMoment + 1, t::TimeZone::utc(), "09:00", t::kMaxMoment + 1 + 86'400'000},
      {std::numeric_limits<std::int64_t>::max() - 1000, t::TimeZone::utc(), "09:00",
       std::numeric_limits<std::int64_t>::max()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(runner::next_daily(c.now, c.zone, c.at), c.want) << c.at << " at " << c.now;
  }
}

TEST(NextDaily, RunKeysNameTheLocalDate) {
  const auto tokyo = t::TimeZone::fixed(9 * 3600);
  EXPECT_EQ(runner::daily_key(FlowId(7), utc(2027, 3, 5, 12, 0), t::TimeZone::utc()),
            "daily:7:2027-03-05");
  EXPECT_EQ(runner::daily_key(FlowId(7), utc(2027, 3, 4, 20, 0), tokyo), "daily:7:2027-03-05");
  EXPECT_EQ(runner::daily_key(FlowId(7), t::kMaxMoment + 1, tokyo), "daily:7:");
  // The year keeps four digits after its sign, far back in time too.
  const std::vector<std::pair<int, std::string>> years = {{5, "daily:7:0005-03-05"},
                                                          {0, "daily:7:0000-03-05"},
                                                          {-5, "daily:7:-0005-03-05"},
                                                          {-9999, "daily:7:-9999-03-05"}};
  for (const auto& [year, key] : years) {
    EXPECT_EQ(runner::daily_key(FlowId(7), utc(year, 3, 5, 12, 0), t::TimeZone::utc()), key)
        << year;
  }
}

class FlowRunner : public testing::FlowsTest {
 protected:
  FlowRunner() { add_account(1); }

  FlowRow daily_flow(bool enabled, FlowParams params = {}) {
    FlowRow row{.id = FlowId(0),
                .template_id = "todo_reminders",
                .template_version = 1,
                .name = "Daily",
                .params = std::move(params),
                .account_ids = {AccountId(1)},
                .enabled = enabled,
                .created_at = 1};
    auto id =
        writing([&](::orvel::store::WriteTx& tx) { return store::insert_flow(tx.conn(), row); });
    EXPECT_TRUE(id.has_value());
    row.id = *id;
    return row;
  }
  Result<std::optional<FlowRunId>> fire(FlowId flow) {
    return writing([&](::orvel::store::WriteTx& tx) {
      return runner::daily_start(tx, *ports_, flow, tx.now(), t::TimeZone::utc());
    });
  }
  FlowRunId plain_run(FlowId flow, const std::string& key) {
    auto run = writing([&](::orvel::store::WriteTx& tx) {
      return store::insert_run(tx.conn(), flow, key, std::vector<AccountId>{}, std::nullopt,
                               std::nullopt, 1);
    });
    EXPECT_TRUE(run.has_value() && run->has_value());
    return **run;
  }
  std::map<std::string, StepRow> steps_of(FlowRunId run) {
    return *reading([&](const auto& c) { return store::steps(c, run); });
  }
  RunRow run_row(FlowRunId run) {
    return **reading([&](const auto& c) { return store::run(c, run); });
  }
};

TEST_F(FlowRunner, DailyStartMakesOneRunPerLocalDateAndKeepsOneTimer) {
  const auto flow = daily_flow(true);
  const auto target = "flow:" + std::to_string(flow.id.value());
  auto first = fire(flow.id);
  ASSERT_TRUE(first.has_value() && first->has_value()) << first.error().message;
  auto second = fire(flow.id);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, *first);
  const auto subject = "run:" + std::to_string((*first)->value());
  EXPECT_THAT(jobs("workflow", subject), ElementsAre(runner::kNewRunVersion));
  EXPECT_EQ(count("SELECT count(*) FROM ai_job"), 1);
  EXPECT_THAT(timers("flow_daily", target), ElementsAre(utc(2027, 3, 2, 9, 0)));
  EXPECT_EQ(run_row(**first).trigger_key,
            "daily:" + std::to_string(flow.id.value()) + ":2027-03-01");
  EXPECT_EQ(run_row(**first).account_ids, std::vector<AccountId>{AccountId(1)});

  // A text "at" overrides the trigger's time; another kind of value does not.
  const auto custom = daily_flow(true, {{"at", contract::types::flows::FlowParamText{"13:15"}}});
  ASSERT_TRUE(fire(custom.id).has_value());
  EXPECT_THAT(timers("flow_daily", "flow:" + std::to_string(custom.id.value())),
              ElementsAre(utc(2027, 3, 1, 13, 15)));
  const auto numeric = daily_flow(true, {{"at", contract::types::flows::FlowParamNumber{13}}});
  ASSERT_TRUE(fire(numeric.id).has_value());
  EXPECT_THAT(timers("flow_daily", "flow:" + std::to_string(numeric.id.value())),
              ElementsAre(utc(2027, 3, 2, 9, 0)));
}

TEST_F(FlowRunner, DailyChainEndsForADisabledOrMissingWorkflow) {
  const auto off = daily_flow(false);
  auto none = fire(off.id);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  EXPECT_THAT(timers("flow_daily", "flow:" + std::to_string(off.id.value())), IsEmpty());
  EXPECT_FALSE(fire(FlowId(404))->has_value());
  EXPECT_EQ(count("SELECT count(*) FROM flow_run"), 0);
  // Switched on again, scheduling arms it.
  auto on = off;
  on.enabled = true;
  auto armed = writing([&](::orvel::store::WriteTx& tx) {
    return runner::schedule_daily(tx, *ports_, *templates::get("todo_reminders"), on,
                                  t::TimeZone::utc());
  });
  ASSERT_TRUE(armed.has_value());
  EXPECT_THAT(timers("flow_daily", "flow:" + std::to_string(off.id.value())), SizeIs(1));
}

// A port that fails ends the daily start with its own error, and nothing of the firing stays:
// no run, no job, no timer.
TEST_F(FlowRunner, DailyStartKeepsNothingWhenAPortFails) {
  const auto flow = daily_flow(true);
  struct Case {
    const char* what;
    std::shared_ptr<ports::FlowPorts> ports;
    std::string message;
  };
  auto only = [&](bool jobs, bool timers) {
    auto builder = kernel::Ctx::builder();
    builder.clock(clock_);
    if (jobs) builder.provide<kernel::Jobs>(kernel_.jobs);
    if (timers) builder.provide<kernel::DueScheduler>(kernel_.due);
    return std::make_shared<ports::KernelPorts>(builder.build());
  };
  const std::vector<Case> cases = {
      {"not bound", std::make_shared<ports::LateFlowPorts>(), "flows not bound"},
      {"no job queue", only(false, true), "service not wired"},
      {"no timers", only(true, false), "service not wired"},
  };
  for (const auto& c : cases) {
    auto fired = writing([&](::orvel::store::WriteTx& tx) {
      return runner::daily_start(tx, *c.ports, flow.id, tx.now(), t::TimeZone::utc());
    });
    ASSERT_FALSE(fired.has_value()) << c.what;
    EXPECT_THAT(fired.error(), ApiErrorIs(ErrorCode::kInternal, c.message)) << c.what;
    EXPECT_EQ(count("SELECT count(*) FROM flow_run"), 0) << c.what;
    EXPECT_EQ(count("SELECT count(*) FROM ai_job"), 0) << c.what;
    EXPECT_THAT(timers("flow_daily", "flow:" + std::to_string(flow.id.value())), IsEmpty())
        << c.what;
  }
}

TEST_F(FlowRunner, RunsQueuedAgainWhileTheirJobRunsAreRunAgain) {
  // The job of a new run is leased (running) when the run is queued again; the queue runs
  // it once more only when the new version is higher than the leased one.
  struct Case {
    std::string what;
    std::int64_t again;
    bool runs_again;
  };
  const std::vector<Case> cases = {
      {"the mail a waiting run needs arrives", runner::kMailArrivedVersion, true},
      {"an approval is decided", kNow, true},
      {"queued again as a new run", runner::kNewRunVersion, false},
  };
  const auto flow = daily_flow(true);
  int n = 0;
  for (const auto& c : cases) {
    const auto run = plain_run(flow.id, "case:" + std::to_string(n++));
    auto queued = writing([&](::orvel::store::WriteTx& tx) {
      return runner::queue_run(tx, *ports_, run, runner::kNewRunVersion);
    });
    ASSERT_TRUE(queued.has_value());
    const auto subject = "run:" + std::to_string(run.value());
    exec("UPDATE ai_job SET state = 'running' WHERE subject_key = '" + subject + "'");
    ASSERT_TRUE(writing([&](::orvel::store::WriteTx& tx) {
                  return runner::queue_run(tx, *ports_, run, c.again);
                }).has_value());
    const auto versions = jobs("workflow", subject);
    ASSERT_THAT(versions, SizeIs(1));
    EXPECT_EQ(versions[0] > runner::kNewRunVersion, c.runs_again) << c.what;
  }
}

TEST_F(FlowRunner, RunnerWritesRecordStepsStatesAndPauses) {
  const auto flow = daily_flow(true);
  const auto run = plain_run(flow.id, "k");
  StepRow cond;
  cond.step_id = "cond";
  cond.state = "done";
  cond.result_json = R"({"met":false})";
  ASSERT_TRUE(writing([&](::orvel::store::WriteTx& tx) {
                return writes::skip_unmet_steps(tx, run, cond, 12, 77);
              }).has_value());
  const auto steps = steps_of(run);
  ASSERT_THAT(steps, SizeIs(13));
  EXPECT_TRUE(steps.contains("00"));
  EXPECT_TRUE(steps.contains("11"));
  EXPECT_EQ(steps.at("11").state, "skipped");
  EXPECT_TRUE(steps.at("11").input_hash.empty());
  EXPECT_EQ(steps.at("11").finished_at, 77);
  EXPECT_EQ(run_row(run).state, "done");
  EXPECT_EQ(run_row(run).finished_at, 77);
  EXPECT_EQ(store::step_id(100), "100");

  // With no template steps only the condition row and the end state are written.
  const auto bare = plain_run(flow.id, "bare");
  ASSERT_TRUE(writing([&](::orvel::store::WriteTx& tx) {
                return writes::skip_unmet_steps(tx, bare, cond, 0, 5);
              }).has_value());
  EXPECT_THAT(steps_of(bare), SizeIs(1));

  // "done" without a code keeps the code an earlier failure wrote.
  ASSERT_TRUE(writing([&](::orvel::store::WriteTx& tx) {
                return writes::record_run_state(tx, bare, RunState::kFailed,
                                                ErrorCode::kProviderUnavailable);
              }).has_value());
  ASSERT_TRUE(writing([&](::orvel::store::WriteTx& tx) {
                return writes::record_run_state(tx, bare, RunState::kDone, std::nullopt);
              }).has_value());
  EXPECT_EQ(run_row(bare).error_code, "PROVIDER_UNAVAILABLE");

  // A pause asks the real approval gate, and clears the run's end time.
  writes::ApprovalPause pause{
      .ask = kernel::ApprovalRequest{.caller = kernel::Caller::system(),
                                     .kind = kernel::ApprovalKind::kWorkflowStep,
                                     .account_id = AccountId(1),
                                     .summary =
                                         kernel::WorkflowStepSummary{run, 0, "flows.step.approve"},
                                     .payload_hash = {},
                                     .expires_at = kNow + 3'600'000},
      .run = run,
      .step_id = "00"};
  pause.bound_hash.fill(0xab);
  auto approval = writing(
      [&](::orvel::store::WriteTx& tx) { return writes::pause_for_approval(tx, *ports_, pause); });
  ASSERT_TRUE(approval.has_value()) << approval.error().message;
  EXPECT_EQ(run_row(run).state, "paused");
  EXPECT_FALSE(run_row(run).finished_at.has_value());
  const auto paused = steps_of(run).at("00");
  EXPECT_EQ(paused.state, "awaiting_approval");
  EXPECT_EQ(paused.approval_id, *approval);
  std::string bound_hex;
  for (int i = 0; i < 32; ++i) bound_hex += "ab";
  EXPECT_EQ(paused.result_json, R"({"bound":")" + bound_hex + R"("})");
  const auto pending =
      reading([&](const auto& c) { return store::step_by_approval(c, *approval); });
  ASSERT_TRUE(pending.has_value() && pending->has_value());
  EXPECT_EQ((*pending)->first, run);

  // Consuming an approval that is still pending fails and leaves the step as it was.
  writes::ExternalStart start{.caller = kernel::Caller::system(),
                              .run = run,
                              .step_id = "00",
                              .approval = *approval,
                              .bound_hash = pause.bound_hash,
                              .consume = true};
  EXPECT_FALSE(writing([&](::orvel::store::WriteTx& tx) {
                 return writes::start_external_step(tx, *ports_, start);
               }).has_value());
  EXPECT_EQ(steps_of(run).at("00").state, "awaiting_approval");
  start.consume = false;
  start.step_id = "01";
  bool noted = true;
  ASSERT_TRUE(writing([&](::orvel::store::WriteTx& tx) {
                auto started = writes::start_external_step(tx, *ports_, start);
                noted = tx.record().topics.count(contract::enums::Topic::kFlow) != 0;
                return started;
              }).has_value());
  EXPECT_EQ(steps_of(run).at("01").state, "running");
  // The front end refreshes a run on its topic: the running mark is a change it shows.
  EXPECT_TRUE(noted) << "the running mark of an outside step notes the flow topic";

  const std::vector<std::pair<std::int64_t, std::int64_t>> reminders = {{4, 100}, {9, 200}};
  ASSERT_TRUE(writing([&](::orvel::store::WriteTx& tx) {
                return writes::schedule_todo_reminders(tx, *ports_, reminders);
              }).has_value());
  EXPECT_THAT(timers("todo_reminder", "todo:9"), ElementsAre(200));
  ASSERT_TRUE(writing([&](::orvel::store::WriteTx& tx) {
                return writes::schedule_todo_reminders(tx, *ports_, {});
              }).has_value());
}

// A job whose later write fails leaves none of its earlier writes behind.
TEST_F(FlowRunner, ARunnerWriteThatFailsPartWayLeavesNothing) {
  const auto flow = daily_flow(true);
  const auto run = plain_run(flow.id, "k");
  const auto state_before = run_row(run).state;
  StepRow cond;
  cond.step_id = "cond";
  cond.state = "done";
  cond.result_json = R"({"met":false})";
  writes::ApprovalPause pause{
      .ask = kernel::ApprovalRequest{.caller = kernel::Caller::system(),
                                     .kind = kernel::ApprovalKind::kWorkflowStep,
                                     .account_id = AccountId(1),
                                     .summary =
                                         kernel::WorkflowStepSummary{run, 0, "flows.step.approve"},
                                     .payload_hash = {},
                                     .expires_at = kNow + 3'600'000},
      .run = run,
      .step_id = "00"};
  const std::vector<std::pair<std::int64_t, std::int64_t>> reminders = {{4, 100}, {9, 200}};
  struct Case {
    std::string what;
    std::string trigger;  // the write that fails
    std::function<Result<void>(::orvel::store::WriteTx&)> job;
    std::string message;  // the step rows' own, or the timer service's unchanged
  };
  const std::vector<Case> cases = {
      {"third skipped row", "BEFORE INSERT ON flow_step WHEN NEW.step_id = '02'",
       [&](::orvel::store::WriteTx& tx) { return writes::skip_unmet_steps(tx, run, cond, 4, 7); },
       "database error"},
      {"paused step row", "BEFORE INSERT ON flow_step WHEN NEW.state = 'awaiting_approval'",
       [&](::orvel::store::WriteTx& tx) -> Result<void> {
         auto made = writes::pause_for_approval(tx, *ports_, pause);
         if (!made) return std::unexpected(std::move(made.error()));
         return {};
       },
       "database error"},
      {"second timer", "BEFORE INSERT ON scheduled_job WHEN NEW.target = 'todo:9'",
       [&](::orvel::store::WriteTx& tx) {
         return writes::schedule_todo_reminders(tx, *ports_, reminders);
       },
       "kernel table access failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int approvals = count("SELECT count(*) FROM approval");
    exec("CREATE TRIGGER refuse " + c.trigger + " BEGIN SELECT RAISE(ABORT, 'refused'); END");
    const auto failed = writing(c.job);
    exec("DROP TRIGGER refuse");
    ASSERT_FALSE(failed.has_value());
    EXPECT_THAT(failed.error(), ApiErrorIs(ErrorCode::kInternal, c.message));
    EXPECT_THAT(steps_of(run), SizeIs(0));
    EXPECT_EQ(run_row(run).state, state_before);
    EXPECT_EQ(count("SELECT count(*) FROM approval"), approvals);
    EXPECT_THAT(timers("todo_reminder", "todo:4"), SizeIs(0));
  }
  // A skipped row's empty input hash is a zero-length blob, not NULL.
  ASSERT_TRUE(writing([&](::orvel::store::WriteTx& tx) {
                return writes::skip_unmet_steps(tx, run, cond, 1, 7);
              }).has_value());
  EXPECT_EQ(count("SELECT count(*) FROM flow_step WHERE step_id = '00' AND "
                  "typeof(input_hash) = 'blob' AND length(input_hash) = 0"),
            1);
}

}  // namespace
}  // namespace orvel::flows
