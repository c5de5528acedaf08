// A process killed while it holds job leases and timer claims loses nothing: after the
// database is opened again every row is still there, and once the leases and claims have
// lapsed the jobs run again with their next attempt and the timers fire with the same
// generation. The child is this test binary started again with a filter and two variables.
#include "test_support.h"

#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include "orvel/testing/child_process.h"
#include "orvel/testing/expected.h"

#include <gtest/gtest.h>

namespace orvel::kernel {
namespace {

using orvel::testing::IsOk;
using testing_support::run_until;

// Both processes start their manual clock from this fixed time, so a lease end written by the
// child can be worked out exactly by the parent, without reading a real clock in either.
constexpr TimeMs kCrashStart = 1'800'000'000'000;
// The two variables also decide which role the binary plays: the child test skips unless both are
// set, and the parent test skips when the directory is set.
constexpr const char* kDirVariable = "ORVEL_KERNEL_CRASH_DIR";
constexpr const char* kFdVariable = "ORVEL_KERNEL_CRASH_FD";

// Counts its runs; each run waits on `gate` (never opened in the child).
struct ParkedWorker final : JobWorker {
  std::vector<JobLease> leases;
  CancelToken gate;
  bool park = true;
  asio::awaitable<std::expected<void, ApiError>> run(Ctx, JobLease lease) override {
    // Recorded before the wait, so a run that is parked, and so still holds its lease, can already
    // be counted from outside.
    leases.push_back(lease);
    // With `park` off the run ends at once with success, which lets the parent's jobs reach their
    // end.
    if (park) co_await gate.wait();
    co_return std::expected<void, ApiError>();
  }
};

struct ParkedHandler final : DueHandler {
  std::vector<std::pair<std::string, std::int64_t>> fired;
  CancelToken gate;
  bool park = true;
  asio::awaitable<std::expected<void, ApiError>> fire(Ctx, DueKind, std::string target,
                                                      std::int64_t generation) override {
    // Recorded before the wait as well. The child sees one firing while the first handler is
    // parked, and the parent later finds both timers claimed.
    fired.emplace_back(target, generation);
    if (park) co_await gate.wait();
    co_return std::expected<void, ApiError>();
  }
};

// What both processes share: a kernel over the database in `dir` at the manual clock.
struct CrashSide {
  // Members are destroyed in reverse order, so the io_context, declared first, outlives the tasks
  // and the kernel whose work runs on it. `db` likewise stands before `kernel`, which is built
  // over it.
  asio::io_context io;
  std::shared_ptr<ManualClock> clock;
  EventBus bus;
  // Optional because the database can be put in place only after the open result has been checked
  // in the constructor's body.
  std::optional<store::Db> db;
  Kernel kernel;
  CancelToken shutdown;
  std::vector<TaskHandle> tasks;
  std::shared_ptr<ParkedWorker> worker = std::make_shared<ParkedWorker>();
  std::shared_ptr<ParkedHandler> handler = std::make_shared<ParkedHandler>();

  CrashSide(const std::filesystem::path& dir, TimeMs now)
      : clock(std::make_shared<ManualClock>(now)) {
    auto opened = store::Db::open(testing_support::db_options(dir / "orvel.db"));
    // A constructor cannot return the error, so a failed open is thrown and ends the test with the
    // store's own text.
    if (!opened) throw std::runtime_error(opened.error().display());
    db.emplace(std::move(*opened));
    kernel = Kernel::sqlite(*db, clock, bus, io.get_executor());
    // Only kEmbed gets a worker. The kClassify job has none in either process, which is why it
    // stays queued to the end.
    kernel.jobs->register_worker(JobKind::kEmbed, worker);
    kernel.due->register_handler(DueKind::kSnoozeEnd, handler);
  }

  // Spawns one write transaction and drives `io` on the calling thread until its outcome is there.
  // Any tasks already started share that io_context, so they may move forward during the call too.
  template <class T, class F>
  std::expected<T, ApiError> tx(F fn) {
    auto outcome = testing_support::spawn_on(io, kstore::write<T>(*kernel.db, std::move(fn)));
    run_until(io, [&] { return outcome->done; });
    return outcome->get();
  }

  // Kept apart from construction so that the parent can read the rows as the dead process left
  // them before any lane or timer loop touches them.
  void start() {
    tasks = kernel.start(io.get_executor(),
                         kernel.provide(Ctx::builder().clock(clock).bus(bus)).build(), shutdown);
  }

  // Gives the tasks several chances to act when a test expects that nothing will happen and so has
  // no condition to wait for. Each round runs what is ready, then sends an empty write through the
  // store, so that answers to earlier writes can come back and make more work ready.
  void settle() {
    for (int round = 0; round < 4; ++round) {
      // An io_context that has run out of work is stopped, and poll() would then return 0 without
      // running anything.
      io.restart();
      while (io.poll() > 0) {
      }
      (void)tx<void>([](store::WriteTx&) { return std::expected<void, ApiError>(); });
    }
  }

  // The gates are opened as well as the shutdown token cancelled, because a parked run waits on
  // its gate. The tasks must finish here, while the members they use still exist.
  ~CrashSide() {
    shutdown.cancel();
    worker->gate.cancel();
    handler->gate.cancel();
    run_until(io, [&] {
      return std::all_of(tasks.begin(), tasks.end(), [](const auto& t) { return t.finished(); });
    });
  }
};

TEST(KernelCrash, ChildHoldsLeasesAndTimers) {
  const char* dir = std::getenv(kDirVariable);
  const char* fd = std::getenv(kFdVariable);
  if (!dir || !fd) GTEST_SKIP() << "runs only as the child of the crash test";
  CrashSide child(dir, kCrashStart);
  // All five rows go into one transaction, so a failing step leaves none of them. Both timers are
  // due at kCrashStart, the child's present time, and so can be claimed at once.
  ASSERT_THAT(child.tx<void>([&](store::WriteTx& t) -> std::expected<void, ApiError> {
    ORVEL_TRY_VOID(child.kernel.jobs->enqueue(t, JobKind::kEmbed, "m:1", 1, 1));
    ORVEL_TRY_VOID(child.kernel.jobs->enqueue(t, JobKind::kEmbed, "m:2", 1, 1));
    ORVEL_TRY_VOID(child.kernel.jobs->enqueue(t, JobKind::kClassify, "m:3", 1, 1));
    ORVEL_TRY_VOID(child.kernel.due->schedule(t, DueKind::kSnoozeEnd, "conv:1", kCrashStart));
    ORVEL_TRY_VOID(child.kernel.due->schedule(t, DueKind::kSnoozeEnd, "conv:2", kCrashStart));
    return {};
  }),
              IsOk());
  child.start();
  ASSERT_TRUE(run_until(child.io, [&] {
    return child.worker->leases.size() == 2 && child.handler->fired.size() == 1;
  }));
  // Both leases and both claims are committed: tell the parent, then wait to be killed.
  const int out = std::atoi(fd);
  ASSERT_EQ(::write(out, "ready", 5), 5);
  // pause() returns after a handled signal, hence the loop. Leaving the test body would run the
  // destructor, which opens the gates and lets the jobs finish.
  for (;;) ::pause();
}

TEST(KernelCrash, KilledWhileHoldingLeasesLosesNothing) {
  if (std::getenv(kDirVariable)) GTEST_SKIP() << "the child does not start children";
  orvel::testing::TempDir dir;
  orvel::testing::ChildReport report;
  orvel::testing::ChildProcess child(
      orvel::testing::self_binary(), {"--gtest_filter=KernelCrash.ChildHoldsLeasesAndTimers"},
      {{kDirVariable, dir.path().string()}, {kFdVariable, report.child_end()}},
      dir.path() / "child.log");
  ASSERT_TRUE(child.started());
  // The child keeps its own copy. Once the parent's is closed, no writing end is left open here
  // that could hide the child's early death.
  report.close_child_end();
  const auto got = report.next(5);
  // The child is killed and waited for before anything is asserted, so a failed check cannot leave
  // it parked in its endless loop.
  child.signal(SIGKILL);
  const auto status = child.wait(std::chrono::seconds(60));
  ASSERT_EQ(got, 5) << "the child ended before it held its leases";
  // SIGKILL is 9, so the status is 137. A child that skipped or failed its test would have ended
  // with an ordinary exit code instead.
  ASSERT_EQ(status, 128 + SIGKILL);

  // One millisecond after the child's time, so its leases and claims are still in force when the
  // parent opens the database.
  CrashSide parent(dir.path(), kCrashStart + 1);
  auto jobs = parent.tx<std::vector<kstore::JobRow>>(
      [&](store::WriteTx& t) { return parent.kernel.rows->job_list(t); });
  ASSERT_THAT(jobs, IsOk());
  // The index checks below rely on the rows being listed in the order they were enqueued: m:1,
  // m:2, m:3.
  ASSERT_EQ(jobs->size(), 3u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ((*jobs)[i].state, JobRowState::kRunning);
    EXPECT_EQ((*jobs)[i].attempts, 1u);
    EXPECT_EQ((*jobs)[i].lease_until, kCrashStart + JobsHost::kLeaseMs);
  }
  EXPECT_EQ((*jobs)[2].state, JobRowState::kQueued) << "a kind without a worker is never leased";
  for (const char* target : {"conv:1", "conv:2"}) {
    auto timer = parent.tx<std::optional<kstore::DueRow>>([&](store::WriteTx& t) {
      return parent.kernel.rows->due_get(t, DueKind::kSnoozeEnd, target);
    });
    ASSERT_TRUE(timer.has_value() && timer->has_value()) << target;
    EXPECT_TRUE((*timer)->claimed) << target;
    EXPECT_EQ((*timer)->lease_until, kCrashStart + DueHost::kClaimLeaseMs) << target;
    EXPECT_EQ((*timer)->generation, 1) << target;
  }

  // Set before start(), because a run reads the flag as soon as it begins and would otherwise park
  // here too.
  parent.worker->park = false;
  parent.handler->park = false;
  parent.start();
  parent.settle();
  EXPECT_TRUE(parent.worker->leases.empty()) << "the dead process's leases still hold";
  EXPECT_TRUE(parent.handler->fired.empty());

  // The clock moves first and the wake follows, so the lanes look again under the new time. One
  // millisecond past the job leases is still inside the timer claims.
  parent.clock->set(kCrashStart + JobsHost::kLeaseMs + 1);
  parent.kernel.jobs->wake();
  ASSERT_TRUE(run_until(parent.io, [&] { return parent.worker->leases.size() == 2; }));
  // The child's run was stored as attempt 1, so taking the job again counts 2. A timer's
  // generation does not count firings and stays 1.
  for (const auto& lease : parent.worker->leases) EXPECT_EQ(lease.attempt, 2u);
  parent.kernel.due->wake();
  parent.settle();
  EXPECT_TRUE(parent.handler->fired.empty()) << "claims last longer than leases";

  parent.clock->set(kCrashStart + DueHost::kClaimLeaseMs + 1);
  parent.kernel.due->wake();
  ASSERT_TRUE(run_until(parent.io, [&] { return parent.handler->fired.size() == 2; }));
  EXPECT_EQ(parent.handler->fired[0], (std::pair<std::string, std::int64_t>{"conv:1", 1}));
  EXPECT_EQ(parent.handler->fired[1], (std::pair<std::string, std::int64_t>{"conv:2", 1}));
  // The worker and handler record a run before it ends, so the counts above can be reached while
  // the rows still exist. The rows are therefore read again until only m:3 is left and no timer is
  // due next.
  ASSERT_TRUE(run_until(parent.io, [&] {
    auto left = parent.tx<std::vector<kstore::JobRow>>(
        [&](store::WriteTx& t) { return parent.kernel.rows->job_list(t); });
    auto timers = parent.tx<std::optional<TimeMs>>([&](store::WriteTx& t) {
      const DueKind kinds[] = {DueKind::kSnoozeEnd};
      return parent.kernel.rows->due_next(t, kinds);
    });
    return left && left->size() == 1 && timers && !timers->has_value();
  })) << "done jobs and fired timers are gone; the unworked job stays";
}

}  // namespace
}  // namespace orvel::kernel
