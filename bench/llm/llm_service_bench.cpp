// Speed of the call pipeline around the provider: a cache hit through LlmClient::run with its
// ledger row (p50 under 1 ms: one indexed read of a 32-byte key and one committed row), the
// first token through the whole pipeline after the fake server wrote it (p99 within 5 ms),
// the pipeline's cost per call against a zero-latency fake at 16 and 64 concurrent calls
// with the writer transactions per call, and record_call flat from 10,000 to 1,000,000
// prompt-log rows with the log on and off.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/thread_pool.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "orvel/bench/stats.h"
#include "orvel/bench/store_db.h"
#include "orvel/kernel/clock.h"
#include "orvel/llm/service.h"
#include "orvel/store/connection.h"
#include "orvel/testing/coroutine.h"
#include "orvel/testing/fake_llm.h"
#include "orvel/testing/temp_dir.h"

namespace {

using namespace orvel::llm;
using Clock = std::chrono::steady_clock;
using orvel::testing::FakeLlmServer;

class BenchSecrets final : public orvel::kernel::SecretStore {
 public:
  std::expected<std::optional<orvel::base::Secret>, orvel::kernel::ApiError> get(
      std::string_view name) override {
    if (name.starts_with("orvel:")) return std::optional<orvel::base::Secret>();
    return std::optional<orvel::base::Secret>(orvel::base::Secret(std::string("bench-key")));
  }
  std::expected<void, orvel::kernel::ApiError> set(std::string_view, orvel::base::Secret) override {
    return {};
  }
  std::expected<void, orvel::kernel::ApiError> remove(std::string_view) override { return {}; }
};

using orvel::bench::percentile;

// A real store, the fake Anthropic server and the service over them, with every AI feature
// on and the largest daily budget.
struct Pipeline {
  orvel::testing::TempDir dir;
  orvel::testing::TlsFiles tls = orvel::testing::make_self_signed_cert(dir.path());
  FakeLlmServer fake{FakeLlmServer::Kind::kAnthropic, tls};
  orvel::store::Db db = orvel::bench::open_store(orvel::bench::store_options(dir.path() / "o.db"));
  std::shared_ptr<SqlLlmStore> store = std::make_shared<SqlLlmStore>(db);
  std::shared_ptr<LlmService> service;

  Pipeline() {
    auto settings = NetTransport::default_settings();
    settings.ca_file = tls.cert.string();
    auto secrets = std::make_shared<BenchSecrets>();
    auto transport = *NetTransport::with_config(secrets, settings);
    auto catalog = std::make_shared<const Catalog>(Catalog::compiled_in());
    auto nonces = std::make_shared<RandomNonce>();
    const ProviderEndpoint endpoint{
        fake.base_url(),
        PinTable(std::vector<std::pair<std::string, std::string>>{{"llm:anthropic", "127.0.0.1"}})};
    service =
        LlmService::make(catalog, AnthropicClient::direct(transport, catalog, nonces, endpoint),
                         OpenAiClient::make(transport, catalog, nonces), secrets, store,
                         std::make_shared<orvel::kernel::SystemClock>(), LlmConfig{});
    SettingsMap global;
    global["ai.categorize"] = true;
    global["ai.workflows"] = true;
    global["ai.budget.dailyUsd"] = 1000;
    service->apply_settings(global, {});
  }

  static LlmRequest request(std::int64_t account, Task task, std::string instruction) {
    return LlmRequest{.account = AccountId(account),
                      .untrusted = {{.id = "msg", .text = "A message to sort."}},
                      .instruction = std::move(instruction),
                      .system = "You sort mail.",
                      .max_output = 200,
                      .task = task};
  }
};

void BM_CacheHitThroughRun(benchmark::State& state) {
  Pipeline p;
  const auto request = Pipeline::request(1, Task::kClassify, "Sort it.");
  if (!orvel::testing::run(p.service->run(request, nullptr, {}))) {
    state.SkipWithError("first call failed");
    return;
  }
  std::vector<double> ms;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto answer = orvel::testing::run(p.service->run(request, nullptr, {}));
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!answer || !answer->cached) state.SkipWithError("not a cache hit");
  }
  state.counters["p50_ms"] = percentile(ms, 0.5);
  state.counters["p99_ms"] = percentile(ms, 0.99);
}
BENCHMARK(BM_CacheHitThroughRun)->Iterations(400)->Unit(benchmark::kMillisecond);

class FirstTokenSink final : public FrameSink {
 public:
  void text_delta(std::string_view) override {
    if (!first) first = Clock::now();
  }
  void tool_delta(std::string_view) override {}
  std::optional<Clock::time_point> first;
};

void BM_FirstTokenThroughPipeline(benchmark::State& state) {
  Pipeline p;
  std::mutex mutex;
  std::optional<Clock::time_point> written;
  // The fake writes message_start and content_block_start before the first text delta.
  p.fake.on_event_written([&](std::size_t index) {
    std::lock_guard lock(mutex);
    if (index == 2) written = Clock::now();
  });
  std::vector<double> ms;
  std::int64_t account = 0;
  for (auto _ : state) {
    {
      std::lock_guard lock(mutex);
      written.reset();
    }
    p.fake.answer({.text = {"first", " second"}});
    auto sink = std::make_shared<FirstTokenSink>();
    ++account;
    auto answer = orvel::testing::run(p.service->run(
        Pipeline::request(account, Task::kWorkflow, "Step " + std::to_string(account)), sink, {}));
    std::lock_guard lock(mutex);
    if (!answer || !sink->first || !written) {
      state.SkipWithError("no first token");
      break;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(*sink->first - *written).count());
  }
  state.counters["p50_ms"] = percentile(ms, 0.5);
  state.counters["p99_ms"] = percentile(ms, 0.99);
}
BENCHMARK(BM_FirstTokenThroughPipeline)->Iterations(200)->Unit(benchmark::kMillisecond);

// Calls at a time against a fake that answers at once: the wall time per call, and how many
// writer transactions each call commits (reservation, settlement, ledger row).
void BM_PipelineOverhead(benchmark::State& state) {
  Pipeline p;
  const auto concurrent = static_cast<int>(state.range(0));
  std::atomic<std::uint64_t> writes = 0;
  p.db.watch_writes([&](std::chrono::nanoseconds) { ++writes; });
  std::int64_t account = 0;
  std::uint64_t calls = 0;
  double total_ms = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    asio::thread_pool pool(4);
    std::atomic<int> failed = 0;
    for (int i = 0; i < concurrent; ++i) {
      ++account;
      auto request = Pipeline::request(account, Task::kWorkflow, "Step " + std::to_string(account));
      asio::co_spawn(
          pool,
          [&p, &failed, request = std::move(request)]() mutable -> asio::awaitable<void> {
            auto running = p.service->run(std::move(request), nullptr, {});
            if (!co_await std::move(running)) ++failed;
          },
          asio::detached);
    }
    pool.join();
    total_ms += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    calls += static_cast<std::uint64_t>(concurrent);
    if (failed > 0) state.SkipWithError("a call failed");
  }
  p.db.watch_writes({});
  state.counters["calls"] = static_cast<double>(calls);
  state.counters["ms_per_call"] = total_ms / static_cast<double>(calls);
  state.counters["writes_per_call"] = static_cast<double>(writes) / static_cast<double>(calls);
}
BENCHMARK(BM_PipelineOverhead)
    ->Arg(16)
    ->Arg(64)
    ->Iterations(10)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// record_call of a chat call with a prompt log of `rows` rows, a tenth of them still holding
// texts, with the log on (range 1) or off (0).
void BM_RecordCall(benchmark::State& state) {
  orvel::testing::TempDir dir;
  auto db = orvel::bench::open_store(orvel::bench::store_options(dir.path() / "o.db"));
  auto store = std::make_shared<SqlLlmStore>(db);
  const auto rows = state.range(0);
  const bool on = state.range(1) != 0;
  const std::int64_t now = 1'800'000'000'000;
  auto filled = db.write([&](orvel::store::WriteTx& tx) {
    return tx.conn().exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
        std::to_string(rows) +
        ") INSERT INTO llm_call_log(call_id, account_id, task, prompt_text, response_text, "
        "created_at, expires_at) SELECT -i, i % 7, 'classify', CASE WHEN i % 10 = 0 THEN 'p' END, "
        "CASE WHEN i % 10 = 0 THEN 'r' END, " +
        std::to_string(now) + ", CASE WHEN i % 10 = 0 THEN " + std::to_string(now + 86'400'000) +
        " END FROM n");
  });
  if (!filled) {
    state.SkipWithError("fill failed");
    return;
  }
  std::int64_t at = now;
  auto record_one = [&] {
    CallRecord record{.task = Task::kClassify, .provider = LlmProvider::kAnthropic, .model = "m"};
    record.created_at = ++at;
    record.log =
        CallLog{.expires_at = on ? std::optional<std::int64_t>(at + 86'400'000) : std::nullopt,
                .message_ids = {at},
                .prompt_text = on ? std::optional<std::string>("prompt") : std::nullopt,
                .response_text = on ? std::optional<std::string>("answer") : std::nullopt,
                .prompt_log_on = on};
    return orvel::testing::run(store->record_call(std::move(record))).has_value();
  };
  // The first call after the log was switched off clears every stored text once; the
  // measurement is of the calls after it.
  if (!record_one()) state.SkipWithError("record failed");
  for (auto _ : state) {
    if (!record_one()) {
      state.SkipWithError("record failed");
      break;
    }
  }
}
BENCHMARK(BM_RecordCall)
    ->Args({10'000, 1})
    ->Args({1'000'000, 1})
    ->Args({10'000, 0})
    ->Args({1'000'000, 0})
    ->Iterations(300)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
