// Benchmark databases built once into ORVEL_BENCH_CACHE_DIR and reopened by later runs:
// filling a mailbox of 200,000 messages takes far longer than measuring it.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvel/bench/stats.h"
#include "orvel/bench/store_db.h"
#include "orvel/query/counts.h"
#include "orvel/query/search.h"
#include "orvel/query/threads.h"
#include "orvel/store/baseline.h"
#include "orvel/store/db.h"

namespace orvel::bench {

// A benchmark database under a fixed key; with `vector` the vector extension is loaded.
inline store::Db open_bench_db(const std::filesystem::path& path, std::uint8_t key_byte,
                               bool vector) {
  std::array<std::uint8_t, store::DbKey::kSize> key{};
  key.fill(key_byte);
  store::DbOptions options(path, store::DbKey(key));
  options.vector = vector;
  return bench::open_store(std::move(options));
}

// Everything into the main file, which is then renamed on its own.
inline void checkpoint(store::Db& db) {
  auto flushed = db.raw([](store::Writer& w) {
    return store::writer_connection(w).exec("PRAGMA wal_checkpoint(TRUNCATE)");
  });
  if (!flushed) throw std::runtime_error(flushed.error().display());
}

// The cached file "<stem>-<schema>-<count>.db", filled by `fill` when missing. It is built
// under another name and renamed when complete, so an interrupted run leaves no half-filled
// file behind; the schema's hash in the name retires files of an older schema.
inline std::filesystem::path cached_file(
    std::string_view stem, std::size_t count,
    const std::function<void(const std::filesystem::path&)>& fill) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(ORVEL_BENCH_CACHE_DIR);
  fs::create_directories(dir);
  const std::size_t schema = std::hash<std::string_view>{}(store::baseline::declarative_schema());
  const std::string name =
      std::string(stem) + "-" + std::to_string(schema % 1'000'000) + "-" + std::to_string(count);
  const fs::path path = dir / (name + ".db");
  if (!fs::exists(path)) {
    const fs::path partial = dir / (name + ".partial.db");
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(partial.string() + suffix);
    fill(partial);
    fs::rename(partial, path);
    for (const char* suffix : {"-wal", "-shm"}) fs::remove(partial.string() + suffix);
  }
  return path;
}

using orvel::bench::percentile;

// Lists the page of `args` once per iteration, each list one read job on the store's reader
// pool as the operation runs it, and gives each one's time in milliseconds; a page shorter
// than the limit fails the run.
inline std::vector<double> timed_lists(benchmark::State& state, store::Db& db,
                                       const query::threads::ListArgs& args) {
  std::vector<double> ms;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto page =
        db.read([&](const store::Connection& c) -> std::expected<std::size_t, store::StoreError> {
          auto listed = query::threads::list(c, std::nullopt, args);
          if (!listed) throw std::runtime_error(listed.error().message);
          return listed->items.size();
        });
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
    if (!page || *page != args.limit) state.SkipWithError("list did not give a full page");
    benchmark::DoNotOptimize(page);
  }
  return ms;
}

// Runs the lexical search of `request` once per iteration, each one read job, and gives each
// one's time in milliseconds; `rows` gets the last page's size. A page with no row, or (with
// `full`) short of the limit, fails the run.
inline std::vector<double> timed_searches(benchmark::State& state, store::Db& db,
                                          const query::search::LexicalRequest& request, bool full,
                                          std::size_t& rows) {
  std::vector<double> ms;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto page =
        db.read([&](const store::Connection& c) -> std::expected<std::size_t, store::StoreError> {
          auto found = query::search::lexical(c, store::AccountFilter::all(), request);
          if (!found) throw std::runtime_error(found.error().message);
          return found->page.items.size();
        });
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
    if (!page || *page == 0 || (full && *page != request.limit)) {
      state.SkipWithError("search did not find what the mailbox holds");
    }
    rows = page ? *page : 0;
    benchmark::DoNotOptimize(page);
  }
  return ms;
}

// Reads the navigation counts of every account at `now` (UTC) once per iteration, each one
// read job, and gives each one's time in milliseconds.
inline std::vector<double> timed_nav_counts(benchmark::State& state, store::Db& db,
                                            std::int64_t now) {
  std::vector<double> ms;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto counts =
        db.read([&](const store::Connection& c) -> std::expected<std::size_t, store::StoreError> {
          auto nav = query::counts::nav_counts(c, store::AccountFilter::all(),
                                               {core::time::TimeZone::utc(), now}, {});
          if (!nav) throw std::runtime_error(nav.error().message);
          return nav->views.size();
        });
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
    benchmark::DoNotOptimize(counts);
  }
  return ms;
}

// The mailbox sizes that "--messages=N" sets: each benchmark source adds its own, with its
// own default, at static initialisation.
inline std::vector<std::size_t*>& message_counts() {
  static std::vector<std::size_t*> counts;
  return counts;
}
inline bool sized_by_messages_flag(std::size_t& messages) {
  message_counts().push_back(&messages);
  return true;
}

// Runs the registered benchmarks; "--messages=N" sets every mailbox size, the rest goes to
// the benchmark library.
inline int run_benchmarks(int argc, char** argv) {
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--messages=", 11) == 0) {
      for (std::size_t* messages : message_counts()) *messages = std::stoul(argv[i] + 11);
    } else {
      rest.push_back(argv[i]);
    }
  }
  int count = static_cast<int>(rest.size());
  benchmark::Initialize(&count, rest.data());
  if (benchmark::ReportUnrecognizedArguments(count, rest.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace orvel::bench
