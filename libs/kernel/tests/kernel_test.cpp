// Kernel assembly over a real store: the services it provides, the tasks it starts and how
// they stop, and the write path every kernel row goes through.
#include "test_support.h"

#include "orvel/kernel/dispatcher.h"
#include "orvel/testing/expected.h"

#include <gtest/gtest.h>

namespace orvel::kernel {
namespace {

using nlohmann::json;
using orvel::testing::ErrorIs;
using orvel::testing::IsOk;
using testing_support::ApiErrorIs;
using testing_support::run_until;

struct KernelAssemblyTest : testing_support::KernelFixture {};

// Refuses each write. The test needs only its identity, to show that the context no longer holds
// it.
struct OtherDb final : KernelDb {
  asio::awaitable<TxResult> write_dyn(KernelTxFn) override {
    co_return std::unexpected(ApiError(ErrorCode::kInternal, "other"));
  }
};

TEST_F(KernelAssemblyTest, ProvidePublishesEveryHostByType) {
  auto builder = Ctx::builder().clock(clock).bus(bus);
  // Provided before kernel.provide(), so finding kernel.db afterwards shows that the later entry
  // wins.
  builder.provide<KernelDb>(std::make_shared<OtherDb>());
  auto built = kernel.provide(std::move(builder)).build();
  EXPECT_EQ(built.get<KernelDb>(), kernel.db) << "the kernel's own runner replaces an earlier one";
  EXPECT_EQ(built.get<ApprovalHost>(), kernel.approvals);
  // The host and its interface are separate entries in the context. Comparing raw pointers shows
  // that both lead to the same object, not to two instances with separate state.
  EXPECT_EQ(built.get<ApprovalGate>().get(), kernel.approvals.get());
  EXPECT_EQ(built.get<JobsHost>(), kernel.jobs);
  EXPECT_EQ(built.get<Jobs>().get(), kernel.jobs.get());
  EXPECT_EQ(built.get<DueHost>(), kernel.due);
  EXPECT_EQ(built.get<DueScheduler>().get(), kernel.due.get());
  EXPECT_EQ(built.get<StreamJobs>(), kernel.streams);
}

TEST_F(KernelAssemblyTest, StartRunsLanesTimerLoopAndStreamWatcher) {
  auto built = ctx();
  Registry registry;
  // The body ends only when its token is cancelled, so the job is sure to be still running when
  // its status is read after settle().
  registry.insert(*catalogue::spec("proof.run"),
                  testing_support::streaming([](Ctx, Caller, json, FrameSender,
                                                CancelToken token) -> asio::awaitable<OpResult> {
                    co_await token.wait();
                    co_return std::unexpected(ApiError(ErrorCode::kInternal, "stopped"));
                  }));
  Dispatcher dispatcher(std::move(registry), built, io.get_executor());
  EXPECT_EQ(dispatcher.jobs(), kernel.streams) << "the dispatcher takes the kernel's stream jobs";
  // Kept in the fixture's `tasks` with its `shutdown` token, which the test later ends through
  // stop().
  tasks = kernel.start(io.get_executor(), built, shutdown);
  std::vector<std::string> names;
  names.reserve(tasks.size());
  for (const auto& task : tasks) names.push_back(task.name());
  // The order is part of the check: the job lanes by number, then the timer loop, then the stream
  // watcher.
  EXPECT_EQ(names, (std::vector<std::string>{"ai-job-lane-0", "ai-job-lane-1", "ai-job-lane-2",
                                             "due-timer-loop", "stream-job-canceller"}));
  auto id = dispatcher.start_stream(Caller::ui("main"), "proof.run", json::object(), nullptr);
  ASSERT_TRUE(id);
  settle();
  EXPECT_EQ(kernel.streams->status(Caller::ui("main"), *id), StreamStatus::kRunning);
  stop();  // cancelling the token ends every task; the watcher cancels the stream job first
  // The body answers kInternal "stopped", yet the job must show as cancelled: the cancellation
  // decides the status, not the error the body returns on its way out.
  EXPECT_TRUE(run_until(io, [&] {
    return kernel.streams->status(Caller::ui("main"), *id) == StreamStatus::kCancelled;
  }));
}

TEST_F(KernelAssemblyTest, FailedClosureLeavesNoTraceAndJobRowsKeepTheRevision) {
  // Taken before both transactions, so the comparison at the end covers the rolled back enqueue as
  // well as the committed one.
  const auto rev = db->current_rev();
  // The enqueue succeeds before the closure returns its error. The empty list read next therefore
  // proves a rollback, not merely that no row was written.
  auto failed = tx<void>([&](store::WriteTx& t) -> std::expected<void, ApiError> {
    ORVEL_TRY_VOID(kernel.jobs->enqueue(t, JobKind::kEmbed, "m:1", 1, 1));
    return std::unexpected(ApiError(ErrorCode::kConflict, "changed my mind"));
  });
  EXPECT_THAT(failed, ErrorIs(ApiErrorIs(ErrorCode::kConflict, "changed my mind")))
      << "the closure's own error arrives unchanged";
  EXPECT_TRUE(tx<std::vector<kstore::JobRow>>([&](store::WriteTx& t) {
                return kernel.rows->job_list(t);
              })->empty());
  // The same job as in the failed closure, this time committed, so the revision check covers a row
  // that was really stored.
  ASSERT_THAT(tx<void>([&](store::WriteTx& t) {
                return kernel.jobs->enqueue(t, JobKind::kEmbed, "m:1", 1, 1);
              }),
              IsOk());
  EXPECT_EQ(db->current_rev(), rev) << "job bookkeeping alone never advances the revision";

  // The closure boxes a string while the caller asks for an int. The mismatch must arrive as an
  // ordinary error value, not as an exception or a misread value.
  auto mismatch = drive(kstore::write_boxed<int>(
      *kernel.db, [](store::WriteTx&) -> TxResult { return TxValue::of(std::string("text")); }));
  EXPECT_THAT(mismatch,
              ErrorIs(ApiErrorIs(ErrorCode::kInternal, "transaction result type mismatch")));
}

// A write started inside another write would wait for the thread it is running on. The test shows
// that it is refused instead and that the outer transaction still commits.
TEST_F(KernelAssemblyTest, WriteFromTheWriterThreadFailsAtOnce) {
  // Stays false if the inner closure was refused before it ran, which the error alone would not
  // show.
  bool inner_ran = false;
  // Empty until the inner call has answered, so a missing answer can be told apart from a failed
  // one.
  std::optional<TxResult> inner;
  auto outer = tx<void>([&](store::WriteTx&) -> std::expected<void, ApiError> {
    // Must not block: the store answers at once.
    inner = testing_support::run(kernel.db->write_dyn([&](store::WriteTx&) -> TxResult {
      inner_ran = true;
      return TxValue::of(1);
    }));
    return {};
  });
  ASSERT_THAT(outer, IsOk());
  EXPECT_FALSE(inner_ran);
  ASSERT_TRUE(inner.has_value());
  EXPECT_THAT(*inner, ErrorIs(ApiErrorIs(ErrorCode::kInternal, "store error")));
}

}  // namespace
}  // namespace orvel::kernel
