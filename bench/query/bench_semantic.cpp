// Semantic search: the top 20 conversations by meaning over 10,000 and 100,000 stored
// message vectors (one account, one message per conversation, random 512-value vectors),
// each search one read job as the operation runs it: nearest neighbours in the account's
// partition, their conversations, the default operators and the thread rows; once over the
// store's vector index and once over the memory copy the query service keeps. The counters
// p50_ms and p99_ms give the distribution over the iterations.
//
// The filled files are kept under the build folder (bench-cache/) and opened again by later
// runs; delete them to build them afresh.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "bench_cache.h"
#include "orvel/base/expected.h"
#include "orvel/query/embed_worker.h"
#include "orvel/query/semantic.h"
#include "orvel/query/vector_cache.h"
#include "orvel/store/baseline.h"
#include "orvel/store/db.h"
#include "orvel/sync/sql_store.h"

namespace {

namespace sync = orvel::sync;
namespace semantic = orvel::query::semantic;
namespace fs = std::filesystem;
using orvel::store::Db;

constexpr std::int64_t kSemanticAccount = 1;
constexpr std::int64_t kSemanticStart = 1'700'000'000'000;
// Part of the cached file's name: raise it whenever the generated vectors change.
constexpr int kVectorsVersion = 1;

std::vector<float> random_vector(std::mt19937_64& rng) {
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> v(semantic::kDims);
  for (float& x : v) x = normal(rng);
  return v;
}

void must(bool ok, std::string_view what) {
  if (!ok) throw std::runtime_error(std::string(what));
}

// Messages and their vectors, as synchronisation and the embedding worker store them.
void fill_vectors(const fs::path& path, std::size_t count) {
  Db db = orvel::bench::open_bench_db(path, 9, true);
  must(db.vector_ready(), "the vector extension did not load");
  sync::SqlStore store(db);
  auto written = store.write_dyn({}, [](sync::SyncTx& tx) -> sync::Result<void> {
    ORVEL_TRY(auto group, tx.put_context_group({sync::ContextGroupId(1), "group"}));
    sync::AccountRow account;
    account.id = sync::AccountId(kSemanticAccount);
    account.provider = "gmail";
    account.address = "owner@example.com";
    account.status = sync::AccountStatus::kOk;
    account.context_group_id = group;
    return tx.put_account(account);
  });
  must(written.has_value(), "account");
  std::mt19937_64 rng(42);
  for (std::size_t from = 0; from < count; from += 1000) {
    const std::size_t to = std::min(count, from + 1000);
    std::vector<std::int64_t> ids;
    auto batch = store.write_dyn({}, [&](sync::SyncTx& tx) -> sync::Result<void> {
      for (std::size_t i = from; i < to; ++i) {
        ORVEL_TRY(auto conversation,
                  tx.conversation(sync::AccountId(kSemanticAccount), "t" + std::to_string(i)));
        sync::MessageRow row;
        row.account_id = sync::AccountId(kSemanticAccount);
        row.conversation_id = conversation;
        row.remote_id = "m" + std::to_string(i);
        row.body_state = sync::BodyState::kMetadata;
        row.sent_at = kSemanticStart + static_cast<std::int64_t>(i) * 60'000;
        row.internal_at = row.sent_at;
        row.subject = "Subject " + std::to_string(i);
        ORVEL_TRY(auto id, tx.insert_message(row));
        ids.push_back(id.value());
        tx.touch_conversation(conversation);
      }
      return {};
    });
    must(batch.has_value(), "messages");
    auto stored =
        db.write([&](orvel::store::WriteTx& tx) -> std::expected<bool, orvel::store::StoreError> {
          auto space = semantic::ensure_space(tx.conn());
          if (!space) return false;
          for (std::int64_t id : ids) {
            if (!semantic::store_vector(tx, space->id, kSemanticAccount, 1, id, random_vector(rng)))
              return false;
          }
          return true;
        });
    must(stored && *stored, "vectors");
  }
  orvel::bench::checkpoint(db);
}

Db& vector_store(std::size_t count) {
  // Kept open until the process ends: the store's threads must not be stopped by the
  // destructors of statics after main has returned.
  static auto* opened = new std::map<std::size_t, Db*>;
  auto& slot = (*opened)[count];
  if (slot) return *slot;
  const fs::path path =
      orvel::bench::cached_file("semantic-v" + std::to_string(kVectorsVersion), count,
                                [count](const fs::path& file) { fill_vectors(file, count); });
  slot = new Db(orvel::bench::open_bench_db(path, 9, true));
  return *slot;
}

// One search of the top 20, as the operation's read job runs it; its milliseconds.
double search_once(Db& db, std::mt19937_64& rng, semantic::VectorCache* cache,
                   benchmark::State& state) {
  semantic::PageRequest request;
  request.query = "meaning";
  request.vector = random_vector(rng);
  request.now = kSemanticStart;
  request.limit = 20;
  request.vectors = cache;
  const auto start = std::chrono::steady_clock::now();
  auto rows = db.read([&](const orvel::store::Connection& c)
                          -> std::expected<std::size_t, orvel::store::StoreError> {
    auto page = semantic::search(c, request);
    if (!page) throw std::runtime_error(page.error().message);
    return page->page.items.size();
  });
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  if (!rows || *rows != 20) state.SkipWithError("search did not give 20 rows");
  benchmark::DoNotOptimize(rows);
  return ms;
}

// Every vector read from the store's vector index by each search.
void BM_SemanticTop20(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  Db& db = vector_store(count);
  if (!db.vector_ready()) {
    state.SkipWithError("vector extension not available");
    return;
  }
  std::mt19937_64 rng(7);
  std::vector<double> ms;
  for (auto _ : state) ms.push_back(search_once(db, rng, nullptr, state));
  state.counters["p50_ms"] = orvel::bench::percentile(ms, 0.50);
  state.counters["p99_ms"] = orvel::bench::percentile(ms, 0.99);
  state.counters["vectors"] = static_cast<double>(count);
}
BENCHMARK(BM_SemanticTop20)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(50)
    ->Arg(10'000)
    ->Arg(100'000);

// The vectors held in memory (VectorCache) as the query service keeps them. The service
// loads them in the background (load_ms, one read); a search meanwhile is answered by
// words (the vectors are not ready), so no search waits for it. first_ms is the first
// search after the load, bytes the memory held.
void BM_SemanticTop20InMemory(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  Db& db = vector_store(count);
  if (!db.vector_ready()) {
    state.SkipWithError("vector extension not available");
    return;
  }
  std::mt19937_64 rng(7);
  semantic::VectorCache cache(semantic::VectorCache::Loading::kInBackground);
  const auto started = std::chrono::steady_clock::now();
  auto loaded = db.read([&](const orvel::store::Connection& c) {
    const std::vector<std::int64_t> groups = {1};  // the account's context group
    return cache.load(c, groups);
  });
  must(loaded.has_value(), "load");
  const double load_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  const double first_ms = search_once(db, rng, &cache, state);
  std::vector<double> ms;
  for (auto _ : state) ms.push_back(search_once(db, rng, &cache, state));
  state.counters["p50_ms"] = orvel::bench::percentile(ms, 0.50);
  state.counters["p99_ms"] = orvel::bench::percentile(ms, 0.99);
  state.counters["load_ms"] = load_ms;
  state.counters["first_ms"] = first_ms;
  state.counters["vectors"] = static_cast<double>(cache.stats().vectors);
  state.counters["MB"] = static_cast<double>(cache.stats().bytes) / 1e6;
}
BENCHMARK(BM_SemanticTop20InMemory)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(200)
    ->Arg(10'000)
    ->Arg(100'000);

}  // namespace
