// app.status as the title bar polls it: through the dispatcher of a running runtime with
// ten accounts, one of them needing a new sign-in, with an empty usage ledger and with a day of
// model calls in it. Reports p50 and p99 per call.
#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvel/bench/stats.h"
#include "orvel/runtime/builder.h"
#include "orvel/testing/temp_dir.h"

namespace {

using namespace std::chrono_literals;

// Times one operation end to end on a runtime whose home is a temporary directory. The benchmark
// points the environment there, builds the runtime, fills its store straight through SQL and makes
// one untimed call before the measured ones. Each seeding helper does its inserts in a single
// write and throws when that write fails, so no figures come from a partly filled store. Accounts
// go in before the ledger, because the ledger rows name account 2.
void add_accounts(const orvel::store::Db& db, int count) {
  auto done =
      db.write([&](orvel::store::WriteTx& tx) -> std::expected<void, orvel::store::StoreError> {
        for (int id = 1; id <= count; ++id) {
          const std::string n = std::to_string(id);
          ORVEL_TRY_VOID(tx.conn().exec("INSERT INTO context_group(id, name) VALUES(" + n + ", 'g" +
                                        n + "')"));
          // The group with the same id is inserted just above, since the account row points at it.
          // Of ten accounts only number 1 gets reauth_required.
          ORVEL_TRY_VOID(tx.conn().exec(
              "INSERT INTO account(id, channel_kind, provider, address, color_hue, ord, status, "
              "granted_scopes, can_write, context_group_id, created_at) VALUES(" +
              n + ", 'email', 'gmail', 'user" + n + "@example.com', 10, " + n + ", '" +
              (id == 1 ? "reauth_required" : "ok") + "', '', 1, " + n + ", 0)"));
        }
        return {};
      });
  if (!done) throw std::runtime_error(done.error().display());
}

// A day of model calls in the usage ledger, one every ten seconds back from now.
void add_ledger(const orvel::store::Db& db, int count) {
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  auto done =
      db.write([&](orvel::store::WriteTx& tx) -> std::expected<void, orvel::store::StoreError> {
        // Row k lies 10 * k seconds before one shared reading of the clock: with 8,640 rows the
        // last is 86,390 seconds back, just inside 24 hours. A count of 0 writes no rows.
        for (int k = 0; k < count; ++k) {
          ORVEL_TRY_VOID(tx.conn().exec(
              "INSERT INTO llm_call(task, provider, model, account_id, input_tokens, "
              "output_tokens, cost_micro_usd, status, lane, created_at) VALUES('classify', "
              "'anthropic', 'claude-haiku', 2, 900, 40, 120, 'ok', 'classify', " +
              std::to_string(now - 10'000LL * k) + ")"));
        }
        return {};
      });
  if (!done) throw std::runtime_error(done.error().display());
}

void BM_AppStatus(benchmark::State& state) {
  orvel::testing::TempDir home;
  // By convention the XDG variables take precedence over HOME, so they are removed before the
  // builder is made from the environment.
  for (const char* name :
       {"DBUS_SESSION_BUS_ADDRESS", "ORVEL_DATA_DIR", "ORVEL_E2E_PROFILE", "XDG_DATA_HOME",
        "XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME"}) {
    ::unsetenv(name);
  }
  ::setenv("HOME", home.path().c_str(), 1);
  asio::thread_pool pool(4);
  auto builder = orvel::runtime::RuntimeBuilder::from_env();
  builder->start_accounts = false;
  auto runtime = std::move(*builder).build(pool.get_executor());
  if (!runtime) throw std::runtime_error(runtime.error().display());
  add_accounts(runtime->db(), static_cast<int>(state.range(0)));
  add_ledger(runtime->db(), static_cast<int>(state.range(1)));
  const auto caller = orvel::kernel::Caller::ui("main");
  // The coroutine runs on the pool while this thread blocks on the future, so a sample includes
  // the hand-over between threads as well as the operation.
  auto once = [&] {
    auto calling = runtime->dispatcher().call("app.status", caller, nlohmann::json::object());
    auto answer = asio::co_spawn(pool, std::move(calling), asio::use_future).get();
    if (!answer) throw std::runtime_error(answer.error().message);
  };
  once();  // the first call measures the free space
  std::vector<double> samples;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    once();
    samples.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
  }
  state.counters["p50_ms"] = orvel::bench::percentile(samples, 0.50);
  state.counters["p99_ms"] = orvel::bench::percentile(samples, 0.99);
  state.counters["accounts"] = static_cast<double>(state.range(0));
  state.counters["ledger_rows"] = static_cast<double>(state.range(1));
  runtime->shutdown(5s);
}
// The pairs are accounts and ledger rows. With 2,000 samples, p99 rests on about the 20 slowest
// calls.
BENCHMARK(BM_AppStatus)
    ->Args({10, 0})
    ->Args({10, 8640})
    ->Iterations(2000)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
