// A process driving runs is killed at random points between its transactions. After the
// restart every run is driven again: a step that leaves the machine and was found "running"
// makes its run "unknown" and is never called again; every other run ends as it would have
// without the crash. The child is this test binary started again with a filter and one
// variable; its step kinds commit a "running" row before the outside step, as the step
// kinds of the library do.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "fixture.h"
#include "orvel/flows/helpers.h"
#include "orvel/flows/service.h"
#include "orvel/flows/writes.h"
#include "orvel/testing/coroutine.h"
#include "orvel/testing/crash_child.h"
#include "orvel/testing/temp_dir.h"

namespace orvel::flows {
namespace {

constexpr const char* kResumeDirVariable = "ORVEL_FLOWS_RESUME_DIR";
constexpr const char* kResumeStarted = "runs driven";
constexpr int kRuns = 40;

::orvel::store::DbOptions resume_options(const std::filesystem::path& file) {
  return ::orvel::store::DbOptions(file, sync::testing::sync_test_key());
}

struct Driver {
  explicit Driver(::orvel::store::Db opened) : db(std::move(opened)) {
    kernel = kernel::Kernel::sqlite(db, clock, bus, io.get_executor());
    auto builder = kernel::Ctx::builder();
    builder.clock(clock);
    builder = kernel.provide(std::move(builder));
    ctx.emplace(builder.build());
    ports = std::make_shared<ports::KernelPorts>(*ctx);
    flows = std::make_shared<Flows>(db, ports);
    // Step 1 of paper_trail_notion is the outside call: its "running" row is committed first.
    flows->set_step_kinds(
        [this](std::size_t i, kernel::Ctx, RunEnv& env) -> asio::awaitable<Result<StepOutcome>> {
          if (runner_bound(env, i)) {
            {
              std::lock_guard lock(mutex);
              outside.insert(env.run.id.value());
            }
            auto started = db.write([&](::orvel::store::WriteTx& tx) {
              auto ok = writes::start_external_step(
                  tx, *ports,
                  writes::ExternalStart{
                      .caller = env.caller, .run = env.run.id, .step_id = store::step_id(i)});
              return ok ? std::expected<void, ::orvel::store::StoreError>{}
                        : std::unexpected(::orvel::store::StoreError::query(ok.error().message));
            });
            if (!started) co_return std::unexpected(ApiError(ErrorCode::kInternal, "start failed"));
            auto row = runner::empty_step(store::step_id(i));
            row.state = "running";
            env.steps[row.step_id] = row;
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
          }
          co_return StepOutcome{outcome::Done{R"({"ok":true})", std::nullopt}};
        });
  }
  static bool runner_bound(const RunEnv& env, std::size_t i) {
    return std::holds_alternative<step::McpCall>(env.tpl.steps[i]);
  }
  void drive_all() {
    for (int r = 1; r <= kRuns; ++r) {
      auto out = orvel::testing::run(io, flows->drive(*ctx, FlowRunId(r)));
      EXPECT_TRUE(out.has_value()) << r;
    }
  }

  ::orvel::store::Db db;
  asio::io_context io;
  std::shared_ptr<kernel::SystemClock> clock = std::make_shared<kernel::SystemClock>();
  kernel::EventBus bus;
  kernel::Kernel kernel;
  std::optional<kernel::Ctx> ctx;
  std::shared_ptr<ports::KernelPorts> ports;
  std::shared_ptr<Flows> flows;
  std::mutex mutex;
  std::set<std::int64_t> outside;  // runs whose outside step was called
};

TEST(FlowsResume, ChildDrivesRuns) {
  const char* dir = std::getenv(kResumeDirVariable);
  if (!dir) GTEST_SKIP() << "runs only as the child of the resume test";
  auto db = ::orvel::store::Db::open(resume_options(std::filesystem::path(dir) / "orvel.db"));
  ASSERT_TRUE(db.has_value());
  Driver driver(std::move(*db));
  std::cout << kResumeStarted << std::endl;
  for (;;) driver.drive_all();  // done runs pass through quickly until the kill
}

// Runs 1..kRuns: odd ones of paper_trail_notion (approve, then the outside call), even ones
// of todo_reminders (a notify step that stays inside).
void fill_runs(const std::filesystem::path& file) {
  auto db = ::orvel::store::Db::open(resume_options(file));
  ASSERT_TRUE(db.has_value()) << db.error().display();
  std::string sql =
      "INSERT INTO flow(id, template_id, template_version, name, params_json, scope_json, "
      "enabled, created_at) VALUES (1, 'paper_trail_notion', 1, 'p', '{}', '[1]', 1, 0), (2, "
      "'todo_reminders', 1, 't', '{}', '[1]', 1, 0);";
  for (int r = 1; r <= kRuns; ++r) {
    sql +=
        "INSERT INTO flow_run(id, flow_id, trigger_key, dry_run, state, created_at, "
        "account_ids_json) VALUES (" +
        std::to_string(r) + ", " + (r % 2 == 1 ? "1" : "2") + ", 'manual:r:" + std::to_string(r) +
        "', 0, 'running', 0, '[1]');";
  }
  auto r = db->write([&](::orvel::store::WriteTx& tx) { return tx.conn().exec(sql); });
  ASSERT_TRUE(r.has_value()) << r.error().display();
}

constexpr ::orvel::testing::PrintingCrashChild kDriverChild{
    kResumeDirVariable, "FlowsResume.ChildDrivesRuns", kResumeStarted};

void expect_resumed(const std::filesystem::path& file) {
  auto db = ::orvel::store::Db::open(resume_options(file));
  ASSERT_TRUE(db.has_value()) << db.error().display();
  const ::orvel::store::Db* store = &*db;
  auto ints = [&](const std::string& sql) {
    std::set<std::int64_t> out;
    (void)store->read([&](const ::orvel::store::Connection& c)
                          -> std::expected<void, ::orvel::store::StoreError> {
      auto st = c.prepare(sql);
      while (st && st->step().value_or(false)) out.insert(st->column_int64(0));
      return {};
    });
    return out;
  };
  // Runs whose outside step the kill left "running".
  const auto uncertain = ints(
      "SELECT run_id FROM flow_step WHERE step_id = '01' AND state = 'running' AND run_id IN "
      "(SELECT id FROM flow_run WHERE flow_id = 1)");
  Driver driver(std::move(*db));
  store = &driver.db;
  driver.drive_all();
  for (const auto run : uncertain) {
    EXPECT_FALSE(driver.outside.contains(run)) << "run " << run << " called outside again";
  }
  const auto unknown = ints("SELECT id FROM flow_run WHERE state = 'unknown'");
  EXPECT_EQ(unknown, uncertain);
  const auto done = ints("SELECT id FROM flow_run WHERE state = 'done'");
  EXPECT_EQ(done.size() + unknown.size(), static_cast<std::size_t>(kRuns))
      << "every other run ends done, as without the crash";
  EXPECT_TRUE(ints("SELECT run_id FROM flow_step WHERE state NOT IN ('done', 'unknown')").empty());
}

TEST(FlowsResume, KilledBetweenTransactionsResumesWithoutRepeatingOutsideSteps) {
  if (std::getenv(kResumeDirVariable)) GTEST_SKIP() << "the child does not start children";
  ::orvel::testing::TempDir dir;
  const auto base = dir.path() / "base" / "orvel.db";
  std::filesystem::create_directories(base.parent_path());
  fill_runs(base);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  std::mt19937 rng(std::random_device{}());
  for (int round = 0; round < 5; ++round) {
    const auto delay = std::chrono::milliseconds(5 + rng() % 250);
    SCOPED_TRACE("killed after " + std::to_string(delay.count()) + " ms");
    expect_resumed(::orvel::testing::crash_after(kDriverChild, base, dir.path(), delay, round));
  }
}

}  // namespace
}  // namespace orvel::flows
