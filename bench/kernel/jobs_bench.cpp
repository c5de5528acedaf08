// The AI job queue end to end on an encrypted database in a temporary folder: one job
// queued in its own transaction, leased by a lane, run by a worker that succeeds at once
// and deleted by the finish step. Items per second are enqueue-lease-complete cycles.
#include <benchmark/benchmark.h>
#include <asio.hpp>

#include <future>
#include <string>

#include "orvel/bench/store_db.h"
#include "orvel/kernel/kernel.h"
#include "orvel/store/db.h"
#include "orvel/testing/temp_dir.h"

namespace {

using namespace orvel::kernel;

struct CountingWorker final : JobWorker {
  std::uint64_t runs = 0;
  asio::awaitable<std::expected<void, ApiError>> run(Ctx, JobLease) override {
    ++runs;
    co_return std::expected<void, ApiError>();
  }
};

orvel::store::DbOptions bench_options(const std::filesystem::path& path) {
  auto options = orvel::bench::store_options(path);
  options.readers = 1;
  return options;
}

template <class Done>
void drive(asio::io_context& io, Done done) {
  io.restart();
  while (!done()) io.run_one();
}

void BM_EnqueueLeaseComplete(benchmark::State& state) {
  orvel::testing::TempDir dir;
  asio::io_context io;
  auto db = orvel::store::Db::open(bench_options(dir.path() / "orvel.db"));
  if (!db) {
    state.SkipWithError("database did not open");
    return;
  }
  auto clock = std::make_shared<ManualClock>(1'700'000'000'000);
  EventBus bus;
  auto kernel = Kernel::sqlite(*db, clock, bus, io.get_executor());
  auto worker = std::make_shared<CountingWorker>();
  kernel.jobs->register_worker(JobKind::kEmbed, worker);
  CancelToken shutdown;
  auto tasks = kernel.start(io.get_executor(),
                            kernel.provide(Ctx::builder().clock(clock).bus(bus)).build(), shutdown);
  std::uint64_t queued = 0;
  for (auto _ : state) {
    const std::string subject = "message:" + std::to_string(queued++);
    auto enqueue = kstore::write<void>(*kernel.db, [&](orvel::store::WriteTx& tx) {
      return kernel.jobs->enqueue(tx, JobKind::kEmbed, subject, 1, 1);
    });
    auto done = asio::co_spawn(io, std::move(enqueue), asio::use_future);
    drive(io, [&] { return worker->runs == queued; });
    benchmark::DoNotOptimize(done.get());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  shutdown.cancel();
  drive(io, [&] {
    return std::all_of(tasks.begin(), tasks.end(), [](const auto& t) { return t.finished(); });
  });
}
BENCHMARK(BM_EnqueueLeaseComplete)->UseRealTime();

}  // namespace
