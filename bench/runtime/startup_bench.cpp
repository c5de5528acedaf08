// Cold start of the runtime to "running" (folders, key, store open, kernel, tasks) and its
// shutdown, over an empty database and over one holding 100,000 rows; and the start-up
// repair pass alone on an up-to-date profile of 100,000 messages.
#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "orvel/runtime/builder.h"
#include "orvel/runtime/domains.h"
#include "orvel/runtime/logging.h"
#include "orvel/runtime/maintenance.h"
#include "orvel/store/write_tx.h"
#include "orvel/testing/temp_dir.h"

namespace {

using namespace std::chrono_literals;

// A private home for the runtime: data, caches, logs and the key folder inside it.
struct BenchHome {
  // Declared before `logs`, so the log guards are destroyed first and the folder they write to is
  // still there at that moment.
  orvel::testing::TempDir dir;
  // The environment belongs to the process and RuntimeBuilder::from_env() reads it, so a BenchHome
  // must exist before the first builder is made. The benchmarks also create it before their thread
  // pool, so that their own pool threads are not running while the variables change.
  BenchHome() {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::unsetenv("ORVEL_DATA_DIR");
    ::unsetenv("ORVEL_E2E_PROFILE");
    // The XDG defaults lie under HOME, so with these four unset the HOME set below decides where
    // the folders go.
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

// Reads the environment again on each call, so all starts under one BenchHome open the same
// profile. The runtime runs on the executor of `pool`, which the caller must keep alive longer
// than the runtime.
orvel::runtime::Runtime start(asio::thread_pool& pool) {
  auto builder = orvel::runtime::RuntimeBuilder::from_env();
  auto runtime = std::move(*builder).build(pool.get_executor());
  if (!runtime) throw std::runtime_error(runtime.error().display());
  return std::move(*runtime);
}

// Writes the rows in batches of 10,000, one write call each: 100,000 rows take ten calls and 0
// rows take none. `i` runs on across the batches, which keeps the keys distinct, and its second
// bound ends the last batch early when `rows` is no multiple of kBatch.
void fill(const orvel::store::Db& db, int rows) {
  constexpr int kBatch = 10'000;
  for (int first = 0; first < rows; first += kBatch) {
    auto done =
        db.write([&](orvel::store::WriteTx& tx) -> std::expected<void, orvel::store::StoreError> {
          // Prepared once for a batch and reused for its rows, so the SQL is not parsed again for
          // each.
          ORVEL_TRY(auto stmt,
                    tx.conn().prepare("INSERT INTO setting(scope, key, value_json, updated_at) "
                                      "VALUES ('global', ?1, ?2, 0)"));
          for (int i = first; i < first + kBatch && i < rows; ++i) {
            ORVEL_TRY_VOID(stmt.bind(1, "bench.key." + std::to_string(i)));
            ORVEL_TRY_VOID(stmt.bind(2, "{\"value\":" + std::to_string(i) + "}"));
            ORVEL_TRY_VOID(stmt.run());
            // SQLite takes new bindings only on a statement that has been reset, so this has to
            // come before the next round's bind.
            stmt.reset();
          }
          return {};
        });
    if (!done) throw std::runtime_error(done.error().display());
  }
}

void BM_ColdStart(benchmark::State& state) {
  // Declared first and so destroyed last, after the pool and the runtimes that use its folders.
  BenchHome home;
  asio::thread_pool pool(4);
  {
    // The inner scope ends this runtime before the loop, so the timed starts open a profile that
    // exists and is filled, with no other runtime on it.
    auto first = start(pool);  // creates the folders, the key and the database
    fill(first.db(), static_cast<int>(state.range(0)));
    first.shutdown(5s);
  }
  for (auto _ : state) {
    auto runtime = start(pool);
    // Each runtime must be shut down before the next one opens the same profile, but that time
    // belongs to BM_Shutdown.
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
  // Creates the profile, so that every runtime shut down in the loop was started on an existing
  // one.
  start(pool).shutdown(5s);
  for (auto _ : state) {
    state.PauseTiming();
    auto runtime = start(pool);
    state.ResumeTiming();
    runtime.shutdown(5s);
  }
}
BENCHMARK(BM_Shutdown)->Unit(benchmark::kMillisecond)->Iterations(10);

// One account with 100,000 messages in 25,000 conversations, written in one statement each.
void fill_mailbox(const orvel::store::Db& db) {
  auto done = db.write([](orvel::store::WriteTx& tx) {
    // The order matters: accounts refer to the group, conversations to the account and messages to
    // both. The integer division puts four messages in a row into one conversation: messages 1 to
    // 4 go to 1, message 5 to 1 + 4 / 4 = 2, and message 100,000 to 1 + 99,999 / 4 = 25,000.
    return tx.conn().exec(
        "INSERT OR IGNORE INTO context_group(id, name) VALUES(1, 'me');"
        "INSERT INTO account(id, channel_kind, provider, address, color_hue, ord, status, "
        "granted_scopes, can_write, context_group_id, created_at) VALUES(1, 'email', 'gmail', "
        "'me@example.com', 0, 1, 'ok', '', 1, 1, 0);"
        "WITH RECURSIVE n(v) AS (SELECT 1 UNION ALL SELECT v + 1 FROM n WHERE v < 25000) "
        "INSERT INTO conversation(id, account_id, remote_id) SELECT v, 1, 't' || v FROM n;"
        "WITH RECURSIVE n(v) AS (SELECT 1 UNION ALL SELECT v + 1 FROM n WHERE v < 100000) "
        "INSERT INTO message(id, account_id, conversation_id, remote_id, sent_at, internal_at, "
        "subject, snippet, is_outgoing, body_state) SELECT v, 1, 1 + (v - 1) / 4, 'm' || v, "
        "1700000000000 + v * 1000, 1700000000000 + v * 1000, 'Subject', 'Snippet', 0, "
        "'metadata' FROM n;");
  });
  if (!done) throw std::runtime_error(done.error().display());
}

// The pass after every one-time step has run: each step reads its mark, the every-start
// steps find nothing to do.
void BM_StartupRecovery(benchmark::State& state) {
  BenchHome home;
  asio::thread_pool pool(4);
  {
    auto builder = orvel::runtime::RuntimeBuilder::from_env();
    // The settings must be made before build(), which consumes the builder. The second builder
    // below gets the same two, so both runs work alike.
    builder->mcp_listener = false;
    builder->start_accounts = false;
    auto first = std::move(*builder).build(pool.get_executor());
    if (!first) throw std::runtime_error(first.error().display());
    fill_mailbox(first->db());
    first->shutdown(5s);
  }
  auto builder = orvel::runtime::RuntimeBuilder::from_env();
  builder->mcp_listener = false;
  builder->start_accounts = false;
  // Built again on the profile that now holds the mailbox. This happens outside the loop, so only
  // the calls of recover() are timed.
  auto runtime = std::move(*builder).build(pool.get_executor());
  if (!runtime) throw std::runtime_error(runtime.error().display());
  orvel::kernel::CancelToken token;
  for (auto _ : state) {
    // A new list for each pass, so that task handles do not pile up over the iterations.
    std::vector<orvel::kernel::TaskHandle> tasks;
    auto done = runtime->assembled()->recover(runtime->ctx(), runtime->db(), pool.get_executor(),
                                              token, tasks);
    if (!done) throw std::runtime_error(done.error().message);
  }
  state.counters["messages"] = 100'000;
  runtime->shutdown(5s);
}
BENCHMARK(BM_StartupRecovery)->Unit(benchmark::kMillisecond)->Iterations(50);

// What the maintenance does on an account event that moved nobody: one read of the
// assignment of 20 accounts, compared with the known map.
void BM_GroupReconcileUnchanged(benchmark::State& state) {
  BenchHome home;
  asio::thread_pool pool(4);
  auto builder = orvel::runtime::RuntimeBuilder::from_env();
  builder->mcp_listener = false;
  builder->start_accounts = false;
  auto runtime = std::move(*builder).build(pool.get_executor());
  if (!runtime) throw std::runtime_error(runtime.error().display());
  std::string sql = "INSERT OR IGNORE INTO context_group(id, name) VALUES(1, 'me');";
  // All twenty accounts go into group 1. Their inserts are collected in one string and written by
  // one call.
  for (int id = 1; id <= 20; ++id) {
    const std::string n = std::to_string(id);
    sql +=
        "INSERT INTO account(id, channel_kind, provider, address, color_hue, ord, status, "
        "granted_scopes, can_write, context_group_id, created_at) VALUES(" +
        n + ", 'email', 'gmail', 'a" + n + "@example.com', 0, " + n + ", 'ok', '', 1, 1, 0);";
  }
  auto done = runtime->db().write([&](orvel::store::WriteTx& tx) { return tx.conn().exec(sql); });
  if (!done) throw std::runtime_error(done.error().display());
  // Runs the coroutine on the pool and blocks this thread until it answers, so each sample
  // includes the hand-over to the pool and back.
  auto read = [&] {
    return asio::co_spawn(pool, orvel::runtime::domains::current_groups(runtime->db()),
                          asio::use_future)
        .get();
  };
  // Read after the accounts are written, since the loop takes this map as the expected answer.
  const auto known = read();
  for (auto _ : state) {
    auto current = read();
    if (!current || *current != *known) throw std::runtime_error("assignment changed");
  }
  runtime->shutdown(5s);
}
BENCHMARK(BM_GroupReconcileUnchanged)->Unit(benchmark::kMillisecond)->Iterations(200);

}  // namespace
