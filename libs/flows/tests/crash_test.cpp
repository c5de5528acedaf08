// A process killed while it creates, changes and starts workflows leaves a store whose runs,
// queued jobs and daily timers agree: no running run without its job, no job without its
// run, and every enabled daily workflow with its one timer. The child is this test binary
// started again with a filter and one variable; the parent kills it at points spread over
// its work.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <random>
#include <thread>

#include "fixture.h"
#include "orvel/flows/runner.h"
#include "orvel/flows/templates.h"
#include "orvel/flows/writes.h"
#include "orvel/testing/crash_child.h"
#include "orvel/testing/temp_dir.h"

namespace orvel::flows {
namespace {

// Carries the store directory to the child and also decides the role: the child test skips when it
// is unset, and the parent test skips when it is set, so a child cannot start children of its own.
constexpr const char* kDirVariable = "ORVEL_FLOWS_CRASH_DIR";
constexpr const char* kStarted = "workflow churn started";
// Shared by fill, which inserts this many messages, and churn, which picks message ids from 1 up
// to this number.
constexpr int kMessages = 20;

::orvel::store::DbOptions crash_options(const std::filesystem::path& file) {
  // The child and the parent open the store through the same options, since the parent has to read
  // what the child wrote with that key.
  return ::orvel::store::DbOptions(file, sync::testing::sync_test_key());
}

// The kernel, the actions service and the ports over one store, as the runtime wires them.
struct Stack {
  // The order matters: actions takes its timers from the kernel, ports are built from a context
  // that already provides actions, and the effects are registered last because they need those
  // ports.
  explicit Stack(::orvel::store::Db opened) : db(std::move(opened)) {
    kernel = kernel::Kernel::sqlite(db, clock, bus, io.get_executor());
    effects = std::make_shared<kernel::EffectRegistry>();
    actions = std::make_shared<actions::Actions>(
        actions::ActionsDeps{.effects = effects, .timers = kernel.due, .clock = clock});
    auto builder = kernel::Ctx::builder();
    builder.clock(clock);
    builder = kernel.provide(std::move(builder));
    builder.provide<kernel::ActionsApi>(actions);
    ports = std::make_shared<ports::KernelPorts>(builder.build());
    flow_edit::register_effects(*effects, ports, clock);
  }

  template <class T, class F>
  Result<T> write(F&& body) {
    // Kept outside the transaction because its callback can only report a StoreError. A failed
    // body is turned into one to force the rollback, while the body's own ApiError survives here
    // for the caller.
    std::optional<Result<T>> out;
    auto r = db.write(
        [&](::orvel::store::WriteTx& tx) -> std::expected<void, ::orvel::store::StoreError> {
          out.emplace(body(tx));
          if (!out->has_value()) {
            return std::unexpected(::orvel::store::StoreError::query("rolled back"));
          }
          return {};
        });
    // Reached when the body never ran, or when it succeeded but the transaction still failed;
    // neither may look like success. If the body itself failed, its own error is returned below.
    if (!r && (!out || out->has_value())) {
      return std::unexpected(ApiError(ErrorCode::kInternal, r.error().display()));
    }
    return std::move(*out);
  }

  ::orvel::store::Db db;
  // Declared ahead of kernel, like clock and bus, so that it is destroyed after the kernel that
  // was given its executor.
  asio::io_context io;
  std::shared_ptr<kernel::SystemClock> clock = std::make_shared<kernel::SystemClock>();
  kernel::EventBus bus;
  kernel::Kernel kernel;
  std::shared_ptr<kernel::EffectRegistry> effects;
  std::shared_ptr<actions::Actions> actions;
  std::shared_ptr<ports::KernelPorts> ports;
};

// Creates, switches and starts workflows until it is killed.
void churn(Stack& stack) {
  const auto zone = core::time::TimeZone::utc();
  std::mt19937 rng(11);
  bool signalled = false;
  // Each step of a round is a transaction of its own, so a kill can land inside one or between
  // two, and the store must agree in both cases.
  for (int i = 0;; ++i) {
    const bool daily = i % 2 == 0;
    auto tpl = *templates::get(daily ? "todo_reminders" : "auto_track");
    auto params = *templates::effective_params(tpl, {});
    const writes::CreateRequest create{.caller = kernel::Caller::ui("main"),
                                       .tpl = tpl,
                                       .account_ids = {},
                                       .name = "w" + std::to_string(i),
                                       .params = params,
                                       .enabled = true};
    auto made = stack.write<FlowInfo>([&](::orvel::store::WriteTx& tx) {
      return writes::create_flow(tx, *stack.ports, zone, create);
    });
    // A failed create also skips the signal below, so the started line implies at least one
    // committed workflow.
    if (!made) continue;
    FlowUpdateInput change;
    change.flow_id = made->flow_id;
    // Remainder 0 switches the workflow off, while 1 and 2 leave it on, so about a third end up
    // disabled.
    change.enabled = Patch<bool>::set(rng() % 3 != 0);
    (void)stack.write<FlowInfo>([&](::orvel::store::WriteTx& tx) {
      // The result is dropped here and in the starts below: a refused write rolls back and the
      // churn goes on.
      return writes::update_flow(tx, *stack.ports, zone,
                                 writes::UpdateRequest{kernel::Caller::ui("main"), change});
    });
    writes::RunRequest run{.flow = made->flow_id,
                           .idempotency_key = std::nullopt,
                           .caller_accounts = std::nullopt,
                           .started_at = i};
    // Remainders 0 to 19 become ids 1 to 20; the same id may be drawn twice in one request.
    for (int m = 0; m < 3; ++m) run.message_ids.emplace_back(1 + rng() % kMessages);
    (void)stack.write<std::vector<FlowRunId>>([&](::orvel::store::WriteTx& tx) {
      return writes::start_manual_runs(tx, *stack.ports, run);
    });
    if (daily) {
      (void)stack.write<std::optional<FlowRunId>>([&](::orvel::store::WriteTx& tx) {
        // Called directly, so the daily path runs without waiting for a timer to come due.
        return runner::daily_start(tx, *stack.ports, made->flow_id, tx.now(), zone);
      });
    }
    if (!signalled) {
      // std::endl flushes at once; text left in a buffer would be lost when the process is killed.
      std::cout << kStarted << std::endl;
      signalled = true;
    }
  }
}

TEST(FlowsCrash, ChildCreatesEditsAndStartsWorkflows) {
  const char* dir = std::getenv(kDirVariable);
  // Without this skip an ordinary run of the binary would hang, because churn never returns.
  if (!dir) GTEST_SKIP() << "runs only as the child of the crash test";
  auto db = ::orvel::store::Db::open(crash_options(std::filesystem::path(dir) / "orvel.db"));
  ASSERT_TRUE(db.has_value());
  Stack stack(std::move(*db));
  churn(stack);
}

void fill(const std::filesystem::path& file) {
  auto db = ::orvel::store::Db::open(crash_options(file));
  ASSERT_TRUE(db.has_value()) << db.error().display();
  sync::SqlStore store(*db);
  auto r = store.write_dyn({}, [&](sync::SyncTx& tx) -> sync::Result<void> {
    ORVEL_TRY_VOID(sync::testing::put_account(tx, {.labels = {}}));
    ORVEL_TRY(auto thread, tx.conversation(sync::AccountId(1), "t"));
    for (int i = 0; i < kMessages; ++i) {
      sync::MessageRow row;
      row.account_id = sync::AccountId(1);
      row.conversation_id = thread;
      row.remote_id = "m" + std::to_string(i);
      row.body_state = sync::BodyState::kMetadata;
      ORVEL_TRY_VOID(tx.insert_message(row));
    }
    return {};
  });
  ASSERT_TRUE(r.has_value()) << sync::to_text(r.error());
}

// The filter has to match the suite and name of the child test above, so renaming that test means
// changing this string.
constexpr ::orvel::testing::PrintingCrashChild kWorkflowChild{
    kDirVariable, "FlowsCrash.ChildCreatesEditsAndStartsWorkflows", kStarted};

void expect_consistent(const std::filesystem::path& file) {
  auto db = ::orvel::store::Db::open(crash_options(file));
  ASSERT_TRUE(db.has_value()) << db.error().display();
  auto one = [&](const std::string& sql) {
    auto v = db->read([&](const ::orvel::store::Connection& c) { return c.query_int64(sql); });
    // A failed read or a missing value gives -1, which fails the "greater than 0" check as well as
    // the "equals 0" checks.
    return v && *v ? **v : -1;
  };
  EXPECT_GT(one("SELECT count(*) FROM flow"), 0) << "the child wrote nothing before the kill";
  // Jobs refer to runs by text key: run 7 matches the subject key 'run:7'.
  EXPECT_EQ(one("SELECT count(*) FROM flow_run r WHERE r.state = 'running' AND NOT EXISTS "
                "(SELECT 1 FROM ai_job j WHERE j.kind = 'workflow' AND j.subject_key = 'run:' "
                "|| r.id)"),
            0)
      << "a running run without its queued job";
  EXPECT_EQ(one("SELECT count(*) FROM ai_job j WHERE j.kind = 'workflow' AND NOT EXISTS "
                "(SELECT 1 FROM flow_run r WHERE 'run:' || r.id = j.subject_key)"),
            0)
      << "a queued job without its run";
  // Comparing the count with 1 catches a missing timer as well as a duplicate one.
  EXPECT_EQ(one("SELECT count(*) FROM flow f WHERE f.enabled = 1 AND f.template_id = "
                "'todo_reminders' AND (SELECT count(*) FROM scheduled_job s WHERE s.kind = "
                "'flow_daily' AND s.target = 'flow:' || f.id) <> 1"),
            0)
      << "an enabled daily workflow without exactly one timer";
}

TEST(FlowsCrash, KilledAtRandomPointsLeavesRunsJobsAndTimersInAgreement) {
  if (std::getenv(kDirVariable)) GTEST_SKIP() << "the child does not start children";
  ::orvel::testing::TempDir dir;
  const auto base = dir.path() / "base" / "orvel.db";
  std::filesystem::create_directories(base.parent_path());
  fill(base);
  // A failed ASSERT inside fill only returns from fill, so the test has to stop here itself.
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  std::mt19937 rng(std::random_device{}());
  for (int round = 0; round < 6; ++round) {
    // Gives 20 to 419 ms. The seed differs between runs, so the trace below records the delay of a
    // failing round.
    const auto delay = std::chrono::milliseconds(20 + rng() % 400);
    SCOPED_TRACE("killed after " + std::to_string(delay.count()) + " ms");
    expect_consistent(
        ::orvel::testing::crash_after(kWorkflowChild, base, dir.path(), delay, round));
  }
}

}  // namespace
}  // namespace orvel::flows
