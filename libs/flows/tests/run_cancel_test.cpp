// flow.run drives its runs inside the call. A caller that goes away (its task cancelled, as
// the MCP session and the bridge do) stops the passes before their next step: the step in
// progress finishes and is recorded, no further step starts, and the run goes back to the
// workflow worker, which finishes it.
#include <asio/experimental/awaitable_operators.hpp>

#include "orvel/kernel/cancel.h"
#include "orvel/kernel/dispatcher.h"
#include "orvel/kernel/mcp_client_port.h"
#include "step_rows.h"

namespace orvel::flows {
namespace {

using nlohmann::json;
namespace tf = contract::types::flows;

class RunCancel : public testing::StepRows {
 protected:
  RunCancel() {
    add_account(1);
    ops::register_operations(registry_);
    flows_ = std::make_shared<Flows>(db(), ports_);
    auto builder = kernel::Ctx::builder();
    builder.clock(clock_);
    builder = kernel_.provide(std::move(builder));
    builder.provide<kernel::ActionsApi>(actions_);
    builder.provide(flows_);
    dispatcher_.emplace(registry_, builder.build(), io_.get_executor());
    // Every step ends done; the first waits until the test lets it finish.
    flows_->set_step_kinds(
        [this](std::size_t i, kernel::Ctx, RunEnv&) -> asio::awaitable<Result<StepOutcome>> {
          ran_.push_back(i);
          if (i == 0) {
            entered_.cancel();
            co_await release_.wait();
          }
          co_return StepOutcome{outcome::Done{R"({"ok":true})", std::nullopt}};
        });
  }

  // A two-step workflow (approve, then the tool call) whose condition always holds.
  FlowId two_step_flow() {
    return flow("paper_trail_notion",
                {{"target", tf::FlowParamMcpTarget{kernel::McpServerId(5), "file"}}});
  }
  std::string text(const std::string& sql) {
    return reading(
        [&](const ::orvel::store::Connection& c) { return c.query_text(sql)->value_or("(none)"); });
  }

  kernel::Registry registry_;
  std::optional<kernel::Dispatcher> dispatcher_;
  std::shared_ptr<Flows> flows_;
  std::vector<std::size_t> ran_;
  kernel::CancelToken entered_;
  kernel::CancelToken release_;
};

TEST_F(RunCancel, ACancelledCallStopsBeforeTheNextStepAndTheWorkerFinishesTheRun) {
  const auto f = two_step_flow();
  const auto m = add_message(1, "m1", "t1", kNow - 1000).value();
  const json input{{"flowId", f.value()}, {"messageIds", {m}}};
  // The call races the first step's start, as a caller that goes away meanwhile.
  auto racing = [&]() -> asio::awaitable<bool> {
    using namespace asio::experimental::awaitable_operators;  // NOLINT
    auto raced = co_await (dispatcher_->call("flow.run", kernel::Caller::ui("main"), input) ||
                           entered_.wait());
    co_return raced.index() == 1;
  };
  auto outcome = orvel::testing::spawn_on(io_, racing());
  ASSERT_TRUE(orvel::testing::run_until(io_, [&] { return outcome->done; }));
  ASSERT_TRUE(outcome->get()) << "the call ended before its first step began";

  // The step in progress finishes; nothing after it starts.
  release_.cancel();
  io_.restart();
  io_.run();
  EXPECT_THAT(ran_, ::testing::ElementsAre(0u));
  const std::string run = text("SELECT id FROM flow_run");
  EXPECT_EQ(text("SELECT state FROM flow_run"), "running");
  EXPECT_EQ(
      text("SELECT group_concat(step_id || ':' || state) FROM flow_step WHERE step_id <> 'cond'"),
      "00:done");
  EXPECT_EQ(
      text("SELECT state FROM ai_job WHERE kind = 'workflow' AND subject_key = 'run:" + run + "'"),
      "queued");

  // The worker's pass goes on from the recorded step.
  auto driven = orvel::testing::run(io_, flows_->drive(*ctx_, FlowRunId(std::stoll(run))));
  ASSERT_TRUE(driven.has_value()) << driven.error().message;
  EXPECT_EQ(driven->status, RunState::kDone);
  EXPECT_THAT(ran_, ::testing::ElementsAre(0u, 1u));
}

TEST_F(RunCancel, AnUncancelledCallRunsEveryStep) {
  release_.cancel();
  const auto f = two_step_flow();
  const auto m = add_message(1, "m1", "t1", kNow - 1000).value();
  auto ran =
      orvel::testing::run(io_, dispatcher_->call("flow.run", kernel::Caller::ui("main"),
                                                 json{{"flowId", f.value()}, {"messageIds", {m}}}));
  ASSERT_TRUE(ran.has_value()) << ran.error().message;
  EXPECT_EQ(ran->at("status"), "done");
  EXPECT_THAT(ran_, ::testing::ElementsAre(0u, 1u));
}

// A pass that fails on a later run ends the call with its error; the runs before it keep
// what their passes recorded.
TEST_F(RunCancel, AFailedPassOfALaterRunIsTheCallsAnswer) {
  release_.cancel();
  const auto f = two_step_flow();
  const auto m1 = add_message(1, "m1", "t1", kNow - 2000).value();
  const auto m2 = add_message(1, "m2", "t2", kNow - 1000).value();
  // The second run's first write fails, as a full disk or a broken database would.
  exec(
      "CREATE TEMP TRIGGER refuse_second BEFORE INSERT ON flow_step WHEN NEW.run_id = (SELECT "
      "id FROM flow_run WHERE message_id = " +
      std::to_string(m2) + ") BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto ran = orvel::testing::run(
      io_, dispatcher_->call("flow.run", kernel::Caller::ui("main"),
                             json{{"flowId", f.value()}, {"messageIds", {m1, m2}}}));
  ASSERT_FALSE(ran.has_value()) << ran->dump();
  EXPECT_EQ(ran.error().code, ErrorCode::kInternal);
  EXPECT_EQ(text("SELECT state FROM flow_run WHERE message_id = " + std::to_string(m1)), "done");
  EXPECT_EQ(text("SELECT state FROM flow_run WHERE message_id = " + std::to_string(m2)), "running");
}

}  // namespace
}  // namespace orvel::flows
