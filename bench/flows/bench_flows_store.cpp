// The workflow store's reads and writes on a store with 50 workflows and 100,000 runs:
//   BM_FlowList: the workflow list with each workflow's newest run (target p99 5 ms).
//   BM_RunsPage: one page of 50 runs of the history, the first page and pages deep in it,
//     with their steps (target p99 5 ms).
//   BM_StepWrite: one recorded step, a write transaction of its own (target p50 1 ms).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "orvel/bench/stats.h"
#include "orvel/bench/store_db.h"
#include "orvel/flows/reads.h"
#include "orvel/flows/writes.h"
#include "orvel/store/connection.h"
#include "orvel/store/write_tx.h"
#include "orvel/testing/temp_dir.h"

namespace flows_store_bench {

namespace flows = orvel::flows;
namespace store = orvel::store;
using Clock = std::chrono::steady_clock;

constexpr int kFlows = 50;
constexpr int kRuns = 100'000;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Fixture {
  orvel::testing::TempDir dir;
  store::Db db = orvel::bench::open_store(orvel::bench::store_options(dir.path() / "orvel.db"));

  Fixture() {
    // Rows go in with plain statements: the fill is not what is measured.
    auto filled = db.write([](store::WriteTx& tx) {
      return tx.conn().exec(
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
          std::to_string(kFlows) +
          ") INSERT INTO flow(id, template_id, template_version, name, params_json, scope_json, "
          "enabled, created_at) SELECT i, 'auto_track', 1, 'Flow ' || i, "
          "'{\"days\":{\"type\":\"number\",\"value\":3.0}}', '[1]', 1, 0 FROM n;"
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
          std::to_string(kRuns) +
          ") INSERT INTO flow_run(id, flow_id, trigger_key, dry_run, state, created_at, "
          "finished_at, account_ids_json, message_id, thread_id) SELECT i, 1 + i % " +
          std::to_string(kFlows) +
          ", 'msg:' || i, 0, 'done', 1000 + i / 3, 2000 + i, '[1]', i, i / 4 FROM n;"
          "INSERT INTO flow_step(run_id, step_id, state, input_hash, result_json) SELECT id, "
          "'00', 'done', x'00112233', '{\"met\":true}' FROM flow_run;");
    });
    if (!filled) throw std::runtime_error(filled.error().display());
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

using orvel::bench::read_or_throw;

void BM_FlowList(benchmark::State& state) {
  auto& f = fixture();
  std::vector<double> samples;
  for (auto _ : state) {
    const auto start = Clock::now();
    read_or_throw(
        f.db, [](const store::Connection& c) { return flows::reads::flow_list(c).has_value(); });
    samples.push_back(ms_since(start));
  }
  state.counters["p50_ms"] = orvel::bench::percentile(samples, 0.5);
  state.counters["p99_ms"] = orvel::bench::percentile(samples, 0.99);
}
BENCHMARK(BM_FlowList)->Iterations(200)->Unit(benchmark::kMillisecond);

void BM_RunsPage(benchmark::State& state) {
  auto& f = fixture();
  std::mt19937 rng(7);
  std::vector<double> samples;
  for (auto _ : state) {
    flows::FlowRunsInput in;
    if (state.range(0) == 1) {
      // A page deep in the history: the cursor of a random older run.
      const std::int64_t id = 1 + static_cast<std::int64_t>(rng() % kRuns);
      in.cursor = std::to_string(1000 + id / 3) + ":" + std::to_string(id);
    }
    if (state.range(0) == 2) in.flow_id = orvel::contract::ids::FlowId(1 + rng() % kFlows);
    const auto start = Clock::now();
    read_or_throw(f.db, [&](const store::Connection& c) {
      return flows::reads::run_history(c, in).has_value();
    });
    samples.push_back(ms_since(start));
  }
  state.counters["p50_ms"] = orvel::bench::percentile(samples, 0.5);
  state.counters["p99_ms"] = orvel::bench::percentile(samples, 0.99);
}
// 0: the newest page; 1: a page at a random cursor; 2: one workflow's newest page.
BENCHMARK(BM_RunsPage)->Arg(0)->Arg(1)->Arg(2)->Iterations(300)->Unit(benchmark::kMillisecond);

void BM_StepWrite(benchmark::State& state) {
  auto& f = fixture();
  std::vector<double> samples;
  std::int64_t n = 0;
  for (auto _ : state) {
    flows::StepRow row;
    row.step_id = "01";
    row.state = "done";
    row.input_hash.assign(32, 0x5a);
    row.result_json = R"({"workflowResult":{"type":"taskBrief","text":"brief"}})";
    row.finished_at = n;
    const flows::FlowRunId run(1 + (n++ % kRuns));
    const auto start = Clock::now();
    auto r = f.db.write([&](store::WriteTx& tx) -> std::expected<void, store::StoreError> {
      if (!flows::writes::record_step(tx, run, row)) throw std::runtime_error("step write failed");
      return {};
    });
    samples.push_back(ms_since(start));
    if (!r) throw std::runtime_error(r.error().display());
  }
  state.counters["p50_ms"] = orvel::bench::percentile(samples, 0.5);
  state.counters["p99_ms"] = orvel::bench::percentile(samples, 0.99);
}
BENCHMARK(BM_StepWrite)->Iterations(500)->Unit(benchmark::kMillisecond);

}  // namespace flows_store_bench

BENCHMARK_MAIN();
