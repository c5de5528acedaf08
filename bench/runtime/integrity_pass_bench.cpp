// The integrity pass over a 1 GB database (ORVEL_BENCH_INTEGRITY_MB sets another size): the
// pass alone, its wall time and the process's CPU time while it runs; then a user's action
// committing every 10 ms while the pass runs, its commit time at p50 and p99, beside the same
// commits with no pass. The file is made once per run; before each pass its pages are dropped
// from the system's cache, so the pass reads the disk. Targets: the pass takes at most a
// quarter of one core, and the commit p99 beside it stays within 2 ms of the one without.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "orvel/base/expected.h"
#include "orvel/bench/stats.h"
#include "orvel/bench/store_db.h"
#include "orvel/runtime/db_health.h"
#include "orvel/testing/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using orvel::runtime::DbHealth;
using orvel::runtime::DbHealthOptions;
using orvel::runtime::PassSchedule;
using orvel::store::StoreError;
using orvel::store::WriteTx;

std::int64_t size_mb() {
  const char* text = std::getenv("ORVEL_BENCH_INTEGRITY_MB");
  const long mb = text ? std::atol(text) : 1024;
  return mb > 0 ? mb : 1024;
}

double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The database, made once: rows of 60 KB (mail bodies and attachments in size), so that
// most of the file is overflow pages, as a mailbox's is.
struct BigStore {
  orvel::testing::TempDir dir;
  std::filesystem::path path = dir.path() / "orvel.db";

  BigStore() {
    auto db = orvel::bench::open_store(orvel::bench::store_options(path));
    auto made = db.write([](WriteTx& tx) {
      return tx.conn().exec(
          "CREATE TABLE filler(id INTEGER PRIMARY KEY, bytes BLOB NOT NULL) STRICT");
    });
    if (!made) throw std::runtime_error(made.error().display());
    const std::int64_t rows = size_mb() * 1024 / 60;
    for (std::int64_t done = 0; done < rows; done += 64) {
      auto r = db.write([](WriteTx& tx) {
        return tx.conn().exec(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 64) "
            "INSERT INTO filler(bytes) SELECT randomblob(61440) FROM n");
      });
      if (!r) throw std::runtime_error(r.error().display());
    }
    auto flushed = db.raw([](orvel::store::Writer& w) {
      return orvel::store::writer_connection(w).exec("PRAGMA wal_checkpoint(TRUNCATE)");
    });
    if (!flushed) throw std::runtime_error(flushed.error().display());
  }

  // The file's pages out of the system's cache.
  void drop_cache() const {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }
};

BigStore& big_store() {
  static BigStore store;
  return store;
}

// A user's action every 10 ms until `stop`: one small commit, its time kept.
void commit_every_10ms(const orvel::store::Db& db, const std::atomic<bool>& stop,
                       std::vector<double>& ms) {
  for (int i = 0; !stop.load(); ++i) {
    const auto called = Clock::now();
    auto r = db.write([i](WriteTx& tx) -> std::expected<void, StoreError> {
      tx.mark_changed();
      ORVEL_TRY(auto st,
                tx.conn().prepare_cached(
                    "INSERT OR REPLACE INTO meta(key, value) VALUES ('bench.action', ?1)"));
      ORVEL_TRY_VOID(st.bind(1, std::to_string(i)));
      return st.run();
    });
    if (r) ms.push_back(orvel::bench::ms_since(called));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Arg 0: the pass alone. Arg 1: the pass with a user's commits beside it. Arg 2: the same
// commits for 20 s with no pass.
void BM_IntegrityPass(benchmark::State& state) {
  BigStore& big = big_store();
  for (auto _ : state) {
    big.drop_cache();
    auto db = orvel::bench::open_store(orvel::bench::store_options(big.path));
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::thread runner([&io] { io.run(); });
    auto health = std::make_shared<DbHealth>();
    std::atomic<bool> stop{false};
    std::vector<double> commits;
    std::thread user;
    if (state.range(0) != 0) user = std::thread([&] { commit_every_10ms(db, stop, commits); });

    const auto started = Clock::now();
    const double cpu_before = cpu_seconds();
    if (state.range(0) == 2) {
      std::this_thread::sleep_for(std::chrono::seconds(20));
    } else {
      health->attach(db, io.get_executor(),
                     DbHealthOptions{.pass = PassSchedule{.first = std::chrono::milliseconds(0)}});
      while (!health->status().last_pass_at)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const double wall = orvel::bench::ms_since(started) / 1000;
    const double cpu = cpu_seconds() - cpu_before;
    stop.store(true);
    if (user.joinable()) user.join();
    work.reset();
    io.stop();
    runner.join();

    const auto status = health->status();
    if (state.range(0) != 2 && (status.damage || !status.pages_checked)) {
      state.SkipWithError("the pass did not read the file through");
    }
    state.counters["wall_s"] = wall;
    state.counters["cpu_s"] = cpu;
    state.counters["cpu_share_of_a_core"] = wall > 0 ? cpu / wall : 0;
    const double pages = static_cast<double>(status.pages_checked.value_or(0));
    state.counters["pages"] = pages;
    state.counters["read_MB_per_s"] = wall > 0 ? pages * 4096 / 1048576 / wall : 0;
    if (!commits.empty()) {
      state.counters["commits"] = static_cast<double>(commits.size());
      state.counters["commit_p50_ms"] = orvel::bench::percentile(commits, 0.50);
      state.counters["commit_p99_ms"] = orvel::bench::percentile(commits, 0.99);
      state.counters["commit_max_ms"] = orvel::bench::percentile(commits, 1.0);
    }
  }
}
BENCHMARK(BM_IntegrityPass)->Arg(0)->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
