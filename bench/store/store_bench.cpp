// Committed small-row writes through the writer thread (single rows and batches) and
// point reads across the reader pool, each next to the same work on a plain connection
// of the same engine without a key (same table, same pragmas): the difference is the
// cost of encryption plus the hop to the store's threads.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "orvel/bench/store_db.h"
#include "orvel/store/db.h"

#include "orvel/base/expected.h"
#include "orvel/testing/temp_dir.h"

namespace {

using orvel::store::Connection;
using orvel::store::Db;
using orvel::store::DbKey;
using orvel::store::DbOptions;
using orvel::store::StoreError;
using orvel::store::WriteTx;

constexpr const char* kTable =
    "CREATE TABLE IF NOT EXISTS item(id INTEGER PRIMARY KEY, account_id INTEGER NOT NULL, name "
    "TEXT NOT NULL,"
    " value INTEGER NOT NULL) STRICT;";
constexpr const char* kPragmas =
    "PRAGMA journal_mode = WAL; PRAGMA foreign_keys = ON; PRAGMA busy_timeout = 5000; PRAGMA "
    "temp_store = MEMORY;"
    " PRAGMA synchronous = FULL; PRAGMA journal_size_limit = 67108864;";
constexpr std::int64_t kReadRows = 10'000;
// Brings a fresh file to the state a long-running store is in before the timed writes:
// the write-ahead log has grown past the automatic checkpoint once, so commits overwrite
// it in place, and the file holds free pages, so checkpoints do not grow it. A fresh log
// grows with every commit, and an append costs the file system far more than an
// overwrite: without this the runs compare different file states, not the two engines.
constexpr const char* kWarmUp =
    "CREATE TABLE warm(b BLOB); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
    "WHERE i < 1200) INSERT INTO warm SELECT randomblob(3000) FROM n;";
constexpr const char* kWarmDone = "DROP TABLE warm;";

// A store that does not open ends the run: no benchmark here means anything without one.
Db open_item_db(const orvel::testing::TempDir& dir) {
  auto options = orvel::bench::store_options(dir.path() / "orvel.db");
  options.schema += kTable;
  return orvel::bench::open_store(std::move(options));
}

struct Store {
  orvel::testing::TempDir dir;
  Db db = open_item_db(dir);
};

std::expected<void, StoreError> insert_rows(const Connection& conn, std::int64_t rows) {
  ORVEL_TRY(auto st, conn.prepare("INSERT INTO item(account_id, name, value) VALUES (?1, ?2, ?3)"));
  for (std::int64_t i = 0; i < rows; ++i) {
    (void)st.bind(1, i % 4);
    (void)st.bind(2, std::string_view("a small row of text"));
    (void)st.bind(3, i);
    if (auto r = st.run(); !r) return r;
    st.reset();
  }
  return {};
}

// ---- the store ----

void BM_StoreWrite(benchmark::State& state) {
  Store store;
  if (!store.db.write([](WriteTx& tx) { return tx.conn().exec(kWarmUp); }) ||
      !store.db.write([](WriteTx& tx) { return tx.conn().exec(kWarmDone); })) {
    state.SkipWithError("warm-up");
    return;
  }
  const std::int64_t rows = state.range(0);
  for (auto _ : state) {
    auto r = store.db.write([&](WriteTx& tx) -> std::expected<void, StoreError> {
      tx.mark_changed();
      return insert_rows(tx.conn(), rows);
    });
    if (!r) state.SkipWithError(r.error().display().c_str());
  }
  state.SetItemsProcessed(state.iterations() * rows);
}
BENCHMARK(BM_StoreWrite)->Arg(1)->Arg(100)->UseRealTime();

// The writer's hold, BEGIN to COMMIT, and the caller's wait over 3,000 commits of a 24 KB row: the
// log passes the 1,000-page checkpoint step every 150 commits or so. Arg 0: the engine's own
// automatic checkpoint, which runs inside the COMMIT that crossed the step (as the store did before
// it had a checkpoint thread); arg 1: the store's checkpoint thread.
void BM_CommitHoldCheckpoints(benchmark::State& state) {
  for (auto _ : state) {
    Store store;
    if (state.range(0) == 0) {
      auto automatic = store.db.raw([](orvel::store::Writer& writer) {
        return orvel::store::writer_connection(writer).exec("PRAGMA wal_autocheckpoint = 1000");
      });
      if (!automatic) state.SkipWithError(automatic.error().display().c_str());
    }
    std::vector<double> ms;
    ms.reserve(3000);
    store.db.watch_writes([&ms](std::chrono::nanoseconds held) {
      ms.push_back(std::chrono::duration<double, std::milli>(held).count());
    });
    std::vector<double> calls;
    calls.reserve(3000);
    for (int i = 0; i < 3000; ++i) {
      const auto called = std::chrono::steady_clock::now();
      auto r = store.db.write([i](WriteTx& tx) -> std::expected<void, StoreError> {
        ORVEL_TRY(auto st,
                  tx.conn().prepare_cached("INSERT INTO item(account_id, name, value) VALUES (1, "
                                           "hex(randomblob(12000)), ?1)"));
        ORVEL_TRY_VOID(st.bind(1, std::int64_t{i}));
        return st.run();
      });
      if (!r) state.SkipWithError(r.error().display().c_str());
      calls.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - called)
              .count());
    }
    store.db.watch_writes({});
    // The caller's wait also holds what the writer does after a commit.
    std::sort(calls.begin(), calls.end());
    state.counters["call_p99_ms"] = calls[calls.size() * 99 / 100];
    state.counters["call_p999_ms"] = calls[calls.size() * 999 / 1000];
    state.counters["call_max_ms"] = calls.back();
    std::sort(ms.begin(), ms.end());
    state.counters["hold_p50_ms"] = ms[ms.size() / 2];
    state.counters["hold_p99_ms"] = ms[ms.size() * 99 / 100];
    state.counters["hold_p999_ms"] = ms[ms.size() * 999 / 1000];
    state.counters["hold_max_ms"] = ms.back();
    state.counters["over_10ms"] =
        static_cast<double>(std::count_if(ms.begin(), ms.end(), [](double v) { return v > 10; }));
    state.counters["background_checkpoints"] =
        static_cast<double>(store.db.background_checkpoints());
  }
}
BENCHMARK(BM_CommitHoldCheckpoints)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

Store& read_store() {
  static Store* store = [] {
    auto* s = new Store();
    (void)s->db.write([](WriteTx& tx) { return insert_rows(tx.conn(), kReadRows); });
    return s;
  }();
  return *store;
}

void BM_StoreRead(benchmark::State& state) {
  Store& store = read_store();
  std::minstd_rand rng(static_cast<unsigned>(state.thread_index() + 1));
  for (auto _ : state) {
    std::int64_t id = 1 + static_cast<std::int64_t>(rng() % kReadRows);
    auto value =
        store.db.read([id](const Connection& c) -> std::expected<std::int64_t, StoreError> {
          ORVEL_TRY(auto st, c.prepare("SELECT value FROM item WHERE id = ?1"));
          (void)st.bind(1, id);
          ORVEL_TRY_VOID(st.step());
          return st.column_int64(0);
        });
    benchmark::DoNotOptimize(value);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StoreRead)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

// The same read handed to the reader threads, as tasks send theirs; the caller waits for
// the callback.
void BM_StoreReadAsync(benchmark::State& state) {
  Store& store = read_store();
  std::minstd_rand rng(static_cast<unsigned>(state.thread_index() + 1));
  for (auto _ : state) {
    std::int64_t id = 1 + static_cast<std::int64_t>(rng() % kReadRows);
    std::promise<std::expected<std::int64_t, StoreError>> answer;
    store.db.read_async(
        [id](const Connection& c) -> std::expected<std::int64_t, StoreError> {
          ORVEL_TRY(auto st, c.prepare("SELECT value FROM item WHERE id = ?1"));
          (void)st.bind(1, id);
          ORVEL_TRY_VOID(st.step());
          return st.column_int64(0);
        },
        [&answer](std::expected<std::int64_t, StoreError> r) { answer.set_value(std::move(r)); });
    benchmark::DoNotOptimize(answer.get_future().get());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StoreReadAsync)->Threads(1)->Threads(4)->UseRealTime();

// The same read on a keyed reader connection of this thread, without the pool: the
// transaction statements come from the connection's cache, as the store's do.
void BM_KeyedDirectRead(benchmark::State& state) {
  Store& store = read_store();
  auto conn = orvel::store::open_connection(store.db.path(), orvel::bench::store_key(),
                                            orvel::store::ConnectionRole::kReader);
  if (!conn) {
    state.SkipWithError(conn.error().display().c_str());
    return;
  }
  std::minstd_rand rng(static_cast<unsigned>(state.thread_index() + 1));
  for (auto _ : state) {
    (void)conn->prepare_cached("BEGIN DEFERRED")->run();
    {
      auto st = conn->prepare("SELECT value FROM item WHERE id = ?1");
      (void)st->bind(1, 1 + static_cast<std::int64_t>(rng() % kReadRows));
      if (st->step().value_or(false)) benchmark::DoNotOptimize(st->column_int64(0));
    }
    (void)conn->prepare_cached("COMMIT")->run();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KeyedDirectRead)->Threads(1)->Threads(4)->UseRealTime();

// The same committed write on a keyed writer connection of this thread (the store's own
// connection setup), with the revision row the store writes at each commit: the cost of
// encryption without the hop to the writer thread.
void BM_KeyedDirectWrite(benchmark::State& state) {
  orvel::testing::TempDir dir;
  auto conn = orvel::store::open_connection(dir.path() / "keyed.db", orvel::bench::store_key(),
                                            orvel::store::ConnectionRole::kWriter);
  if (!conn || !conn->exec(kTable) || !conn->exec("PRAGMA journal_size_limit = 67108864;") ||
      !conn->exec("CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT NOT NULL) STRICT;") ||
      !conn->exec(kWarmUp) || !conn->exec(kWarmDone)) {
    state.SkipWithError("setup");
    return;
  }
  const std::int64_t rows = state.range(0);
  std::int64_t rev = 0;
  for (auto _ : state) {
    (void)conn->exec("BEGIN IMMEDIATE");
    (void)insert_rows(*conn, rows);
    if (state.range(1) != 0) (void)orvel::store::rev::store(*conn, orvel::store::Rev(++rev));
    if (!conn->exec("COMMIT")) state.SkipWithError("commit");
  }
  state.SetItemsProcessed(state.iterations() * rows);
}
BENCHMARK(BM_KeyedDirectWrite)->Args({1, 0})->Args({1, 1})->Args({100, 1})->UseRealTime();

// The hop alone: an empty raw job on the writer thread.
void BM_StoreHop(benchmark::State& state) {
  Store store;
  for (auto _ : state) {
    auto r =
        store.db.raw([](orvel::store::Writer&) -> std::expected<void, StoreError> { return {}; });
    if (!r) state.SkipWithError(r.error().display().c_str());
  }
}
BENCHMARK(BM_StoreHop)->UseRealTime();

// ---- plain engine, no key, same table and pragmas ----

struct Plain {
  sqlite3* db = nullptr;
  Plain(const std::string& path, bool read_only) {
    int flags = read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    sqlite3_open_v2(path.c_str(), &db, flags | SQLITE_OPEN_NOMUTEX, nullptr);
    sqlite3_exec(
        db,
        read_only ? "PRAGMA foreign_keys = ON; PRAGMA busy_timeout = 5000; PRAGMA query_only = ON;"
                  : kPragmas,
        nullptr, nullptr, nullptr);
    if (!read_only) sqlite3_exec(db, kTable, nullptr, nullptr, nullptr);
  }
  ~Plain() { sqlite3_close_v2(db); }
};

void plain_insert(sqlite3* db, std::int64_t rows) {
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO item(account_id, name, value) VALUES (?1, ?2, ?3)", -1, &st,
                     nullptr);
  for (std::int64_t i = 0; i < rows; ++i) {
    sqlite3_bind_int64(st, 1, i % 4);
    sqlite3_bind_text(st, 2, "a small row of text", -1, SQLITE_STATIC);
    sqlite3_bind_int64(st, 3, i);
    sqlite3_step(st);
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
}

void BM_PlainWrite(benchmark::State& state) {
  orvel::testing::TempDir dir;
  Plain plain((dir.path() / "plain.db").string(), false);
  if (sqlite3_exec(plain.db, kWarmUp, nullptr, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_exec(plain.db, kWarmDone, nullptr, nullptr, nullptr) != SQLITE_OK) {
    state.SkipWithError("warm-up");
    return;
  }
  const std::int64_t rows = state.range(0);
  for (auto _ : state) {
    sqlite3_exec(plain.db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    plain_insert(plain.db, rows);
    if (sqlite3_exec(plain.db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
      state.SkipWithError("commit");
  }
  state.SetItemsProcessed(state.iterations() * rows);
}
BENCHMARK(BM_PlainWrite)->Arg(1)->Arg(100)->UseRealTime();

const std::string& plain_read_path() {
  static auto* dir = new orvel::testing::TempDir();
  static const std::string path = [] {
    std::string p = (dir->path() / "plain.db").string();
    Plain plain(p, false);
    sqlite3_exec(plain.db, "BEGIN", nullptr, nullptr, nullptr);
    plain_insert(plain.db, kReadRows);
    sqlite3_exec(plain.db, "COMMIT", nullptr, nullptr, nullptr);
    return p;
  }();
  return path;
}

void BM_PlainRead(benchmark::State& state) {
  Plain plain(plain_read_path(), true);
  std::minstd_rand rng(static_cast<unsigned>(state.thread_index() + 1));
  for (auto _ : state) {
    // Prepared per read, as the store's read closures do.
    sqlite3_stmt* st = nullptr;
    sqlite3_exec(plain.db, "BEGIN DEFERRED", nullptr, nullptr, nullptr);
    sqlite3_prepare_v2(plain.db, "SELECT value FROM item WHERE id = ?1", -1, &st, nullptr);
    sqlite3_bind_int64(st, 1, 1 + static_cast<std::int64_t>(rng() % kReadRows));
    if (sqlite3_step(st) == SQLITE_ROW) benchmark::DoNotOptimize(sqlite3_column_int64(st, 0));
    sqlite3_finalize(st);
    sqlite3_exec(plain.db, "COMMIT", nullptr, nullptr, nullptr);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlainRead)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

}  // namespace
