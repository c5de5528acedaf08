// The workflow trigger hooks and one executor pass on a real store with the kernel's queue:
//   BM_NewMailHook/<n>/<mix>: the hooks' cost per stored message with n enabled workflows
//     (mix 0: none of them starts on new mail, only the matching is paid; mix 1: the eight
//     templates in turn, so three in eight start a run and queue its job), measured inside
//     the sync write as a batch of 50 messages (target p50 20 us at 50 workflows: a batch of
//     500 must stay well inside the writer's 50 ms).
//   BM_ThreeStepPass: one pass over a three-step run whose steps do no outside work, its
//     condition already decided (target 5 ms: N + 2 small writes and two reads).
#include <benchmark/benchmark.h>

#include <asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "orvel/bench/stats.h"
#include "orvel/bench/store_db.h"
#include "orvel/flows/hooks.h"
#include "orvel/flows/service.h"
#include "orvel/flows/store.h"
#include "orvel/kernel/clock.h"
#include "orvel/kernel/event_bus.h"
#include "orvel/kernel/kernel.h"
#include "orvel/store/connection.h"
#include "orvel/store/write_tx.h"
#include "orvel/testing/coroutine.h"
#include "orvel/testing/temp_dir.h"

namespace {

namespace flows = orvel::flows;
namespace kernel = orvel::kernel;
namespace store = orvel::store;
using Clock = std::chrono::steady_clock;

// Messages per write transaction and also the divisor of the per-message figure, so one sample is
// the mean of 50 hook calls and the percentiles rank batch means, not single messages.
constexpr std::int64_t kBatch = 50;
// Picked by i % 8, so 50 workflows are six full rounds plus the first two names.
// important_documents, new_contract and error_log_brief are the three that kQuiet leaves out,
// which makes 6 * 3 + 1 = 19 starters among 50 and 3 + 1 = 4 among 10.
const std::vector<std::string> kTemplates = {
    "paper_trail_notion", "important_documents",  "background_knowledge", "new_contract",
    "error_log_brief",    "knowledge_extraction", "auto_track",           "todo_reminders"};
const std::vector<std::string> kQuiet = {"paper_trail_notion", "background_knowledge",
                                         "knowledge_extraction", "auto_track", "todo_reminders"};

// Members are initialised in the order they are declared, and each one uses those above it: db
// needs dir, k needs db, clock, bus and io, ctx needs k, and ports needs ctx. Destruction runs the
// other way, so the directory goes after the store that lives in it. Keep the order when adding a
// member.
struct Fixture {
  orvel::testing::TempDir dir;
  store::Db db = orvel::bench::open_store(orvel::bench::store_options(dir.path() / "orvel.db"));
  asio::io_context io;
  kernel::EventBus bus;
  std::shared_ptr<kernel::ManualClock> clock =
      std::make_shared<kernel::ManualClock>(1'800'000'000'000);
  kernel::Kernel k = kernel::Kernel::sqlite(db, clock, bus, io.get_executor());
  // Called on the spot; it may read clock and k because both are declared above. The builder is
  // moved through provide and must be assigned back before build.
  kernel::Ctx ctx = [this] {
    auto builder = kernel::Ctx::builder();
    builder.clock(clock);
    builder = k.provide(std::move(builder));
    return builder.build();
  }();
  std::shared_ptr<flows::ports::KernelPorts> ports =
      std::make_shared<flows::ports::KernelPorts>(ctx);

  // One write transaction per call, which may hold several statements separated by semicolons. The
  // text is pasted together, so callers pass constants and numbers without quotes. A store error
  // becomes an exception and ends the run.
  void exec(const std::string& sql) {
    auto r = db.write([&](store::WriteTx& tx) { return tx.conn().exec(sql); });
    if (!r) throw std::runtime_error(r.error().display());
  }
  // Replaces the whole table, because the fixture outlives a single argument pair and rows of the
  // last one would be matched too. With n = 0 the table stays empty and the benchmark shows the
  // hook's base cost.
  void workflows(int n, bool mixed) {
    exec("DELETE FROM flow");
    const auto& names = mixed ? kTemplates : kQuiet;
    for (int i = 0; i < n; ++i) {
      exec(
          "INSERT INTO flow(template_id, template_version, name, params_json, scope_json, "
          "enabled, created_at) VALUES ('" +
          names[static_cast<std::size_t>(i) % names.size()] + "', 1, 'f', '{}', '[1,2]', 1, 0)");
    }
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_NewMailHook(benchmark::State& state) {
  auto& f = fixture();
  f.workflows(static_cast<int>(state.range(0)), state.range(1) == 1);
  // Static because the store is shared by all argument pairs: ids go on counting, so a later pair
  // does not send a message the store has already seen.
  static std::int64_t next = 1;
  std::vector<double> per_message_us;
  for (auto _ : state) {
    double us = 0;
    auto r = f.db.write([&](store::WriteTx& tx) -> std::expected<void, store::StoreError> {
      for (std::int64_t i = 0; i < kBatch; ++i) {
        kernel::IngestedMessage e;
        // Account 1 is in the '[1,2]' scope of each workflow row, so the account rules out none of
        // them.
        e.account = kernel::AccountId(1);
        e.message = kernel::MessageId(next);
        e.conversation = kernel::ThreadId(next);
        ++next;
        e.remote_id = "r" + std::to_string(next);
        e.source = "drain";
        e.metadata = true;
        // The clock covers the hook alone; building the message and committing the batch stay
        // outside the sum.
        const auto start = Clock::now();
        auto done = flows::on_message_store(tx, *f.ports, e);
        us += std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        // The callback can return just a StoreError, so the hook's own error type leaves as an
        // exception.
        if (!done) throw std::runtime_error(done.error().message);
      }
      return {};
    });
    if (!r) throw std::runtime_error(r.error().display());
    per_message_us.push_back(us / kBatch);
  }
  state.counters["p50_us"] = orvel::bench::percentile(per_message_us, 0.5);
  state.counters["p99_us"] = orvel::bench::percentile(per_message_us, 0.99);
}
BENCHMARK(BM_NewMailHook)
    ->Args({0, 0})
    ->Args({10, 0})
    ->Args({50, 0})
    ->Args({10, 1})
    ->Args({50, 1})
    ->Iterations(40)
    ->Unit(benchmark::kMicrosecond);

void BM_ThreeStepPass(benchmark::State& state) {
  auto& f = fixture();
  f.exec("DELETE FROM flow");
  f.exec(
      "INSERT INTO flow(id, template_id, template_version, name, params_json, scope_json, "
      "enabled, created_at) VALUES (9000, 'important_documents', 1, 'f', '{}', '[1]', 1, 0)");
  auto service = std::make_shared<flows::Flows>(f.db, f.ports);
  // Each step answers Done with an empty object at once, so what is left to measure is the
  // executor's own reads and writes.
  service->set_step_kinds([](std::size_t, kernel::Ctx,
                             flows::RunEnv&) -> asio::awaitable<flows::Result<flows::StepOutcome>> {
    co_return flows::StepOutcome{flows::outcome::Done{"{}", std::nullopt}};
  });
  std::vector<double> samples;
  std::int64_t n = 0;
  for (auto _ : state) {
    const auto id = 900'000 + n++;
    // Both rows go in before the clock starts. The 'cond' step is stored as done with met true, so
    // the pass finds the condition decided.
    f.exec(
        "INSERT INTO flow_run(id, flow_id, trigger_key, dry_run, state, created_at, "
        "account_ids_json) VALUES (" +
        std::to_string(id) + ", 9000, 'manual:b:" + std::to_string(id) +
        "', 0, 'running', 0, '[1]'); INSERT INTO flow_step(run_id, step_id, state, input_hash, "
        "result_json) VALUES (" +
        std::to_string(id) + ", 'cond', 'done', x'', '{\"met\":true}')");
    const auto start = Clock::now();
    asio::io_context io;
    auto run = orvel::testing::run(io, service->execute_once(f.ctx, flows::FlowRunId(id)));
    samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    // A pass that fails or stops early would do less work and look fast, so anything but kDone
    // ends the benchmark.
    if (!run || run->status != flows::RunState::kDone) throw std::runtime_error("pass failed");
  }
  state.counters["p50_ms"] = orvel::bench::percentile(samples, 0.5);
  state.counters["p99_ms"] = orvel::bench::percentile(samples, 0.99);
}
BENCHMARK(BM_ThreeStepPass)->Iterations(200)->Unit(benchmark::kMillisecond);

}  // namespace
