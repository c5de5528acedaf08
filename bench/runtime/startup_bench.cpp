// Cold start of the runtime to "running" (folders, key, store open, kernel, tasks) and its
// shutdown, over an empty database and over one holding 100,000 rows.
#include <benchmark/benchmark.h>

#include <asio/thread_pool.hpp>
#include <chrono>
#include <cstdlib>
#include <string>

#include "orvel/runtime/builder.h"
#include "orvel/runtime/logging.h"
#include "orvel/testing/temp_dir.h"

namespace {

using namespace std::chrono_literals;

// A private home for the runtime: data, caches, logs and the key folder inside it.
struct BenchHome {
  orvel::testing::TempDir dir;
  BenchHome() {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::unsetenv("ORVEL_DATA_DIR");
    ::unsetenv("ORVEL_E2E_PROFILE");
    for (const char* name :
         {"XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME"}) {
      ::unsetenv(name);
    }
    ::setenv("HOME", dir.path().c_str(), 1);
    orvel::runtime::logging::LogOptions options;
    options.log_dir = dir.path() / "logs";
    options.diagnostics_dir = dir.path() / "diagnostics";
    logs = orvel::runtime::logging::install(std::move(options));
  }
  orvel::runtime::logging::LogGuards logs;
};

orvel::runtime::Runtime start(asio::thread_pool& pool) {
  auto builder = orvel::runtime::RuntimeBuilder::from_env();
  auto runtime = std::move(*builder).build(pool.get_executor());
  if (!runtime) throw std::runtime_error(runtime.error().display());
  return std::move(*runtime);
}

void fill(const orvel::store::Db& db, int rows) {
  constexpr int kBatch = 10'000;
  for (int first = 0; first < rows; first += kBatch) {
    auto done =
        db.write([&](orvel::store::WriteTx& tx) -> std::expected<void, orvel::store::StoreError> {
          ORVEL_TRY(auto stmt,
                    tx.conn().prepare("INSERT INTO setting(scope, key, value_json, updated_at) "
                                      "VALUES ('global', ?1, ?2, 0)"));
          for (int i = first; i < first + kBatch && i < rows; ++i) {
            ORVEL_TRY_VOID(stmt.bind(1, "bench.key." + std::to_string(i)));
            ORVEL_TRY_VOID(stmt.bind(2, "{\"value\":" + std::to_string(i) + "}"));
            ORVEL_TRY_VOID(stmt.run());
            stmt.reset();
          }
          return {};
        });
    if (!done) throw std::runtime_error(done.error().display());
  }
}

void BM_ColdStart(benchmark::State& state) {
  BenchHome home;
  asio::thread_pool pool(4);
  {
    auto first = start(pool);  // creates the folders, the key and the database
    fill(first.db(), static_cast<int>(state.range(0)));
    first.shutdown(5s);
  }
  for (auto _ : state) {
    auto runtime = start(pool);
    state.PauseTiming();
    runtime.shutdown(5s);
    state.ResumeTiming();
  }
  state.counters["rows"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_ColdStart)->Arg(0)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_Shutdown(benchmark::State& state) {
  BenchHome home;
  asio::thread_pool pool(4);
  start(pool).shutdown(5s);
  for (auto _ : state) {
    state.PauseTiming();
    auto runtime = start(pool);
    state.ResumeTiming();
    runtime.shutdown(5s);
  }
}
BENCHMARK(BM_Shutdown)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
