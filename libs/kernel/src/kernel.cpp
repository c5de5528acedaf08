/*
 * Wires the kernel's hosts together over one set of rows, one database handle and one clock. The
 * SQL factory builds the SQL-backed parts and passes them to the general factory, which takes any
 * implementation of them. The resulting bundle can be offered to a context builder, and its
 * background tasks are started separately.
 */
#include "orvel/kernel/kernel.h"

#include <asio.hpp>

#include <utility>

#include "orvel/kernel/op_frame.h"
#include "orvel/kernel/sql_store.h"
#include "orvel/store/db.h"

namespace orvel::kernel {

namespace {

// The job keeps its own handle on the store until the job has answered.
asio::awaitable<TxResult> write_on(std::shared_ptr<const store::Db> db, KernelTxFn fn) {
  // Kept as a named local and moved into co_await, because g++ 12 can destroy a temporary of a
  // co_await expression twice.
  auto writing = frame::write<TxValue>(*db, std::move(fn));
  co_return co_await std::move(writing);
}

asio::awaitable<void> cancel_streams_at_shutdown(std::shared_ptr<StreamJobs> streams,
                                                 CancelToken shutdown) {
  co_await shutdown.wait();
  streams->cancel_all();
}

}  // namespace

asio::awaitable<TxResult> SqlKernelDb::write_dyn(KernelTxFn fn) {
  // Not a coroutine itself: write_on gets its own copy of db_, so the returned awaitable does not
  // depend on this object staying alive.
  return write_on(db_, std::move(fn));
}

std::expected<void, ApiError> KernelErase::erase_account(store::WriteTx& tx, AccountId account) {
  return rows_->erase_account(tx, account);
}

Kernel Kernel::sqlite(store::Db db, std::shared_ptr<const Clock> clock, EventBus bus,
                      const asio::any_io_executor& executor) {
  auto shared = std::make_shared<const store::Db>(std::move(db));
  return make(std::make_shared<SqlKernelStore>(), std::make_shared<SqlKernelDb>(shared),
              std::move(clock), std::move(bus), executor);
}

Kernel Kernel::make(std::shared_ptr<KernelRows> rows, std::shared_ptr<KernelDb> db,
                    std::shared_ptr<const Clock> clock, EventBus bus,
                    const asio::any_io_executor& executor) {
  Kernel kernel;
  kernel.approvals = std::make_shared<ApprovalHost>(rows, db, clock, std::move(bus));
  kernel.jobs = std::make_shared<JobsHost>(rows, db, clock);
  // Last use of clock, so it is moved here; rows and db are moved further down, once the hosts
  // have their copies. Reordering could hand a host an empty pointer.
  kernel.due = std::make_shared<DueHost>(rows, db, std::move(clock));
  kernel.streams = std::make_shared<StreamJobs>(executor);
  kernel.rows = std::move(rows);
  kernel.db = std::move(db);
  return kernel;
}

CtxBuilder Kernel::provide(CtxBuilder builder) const {
  // Hosts registered under two types are the same object under both, so their state is shared.
  builder.provide<KernelDb>(db)
      .provide<ApprovalHost>(approvals)
      .provide<ApprovalGate>(approvals)
      .provide<JobsHost>(jobs)
      .provide<Jobs>(jobs)
      .provide<DueHost>(due)
      .provide<DueScheduler>(due)
      .provide<StreamJobs>(streams);
  return builder;
}

std::vector<TaskHandle> Kernel::start(const asio::any_io_executor& executor, const Ctx& ctx,
                                      const CancelToken& shutdown) const {
  std::vector<TaskHandle> tasks = jobs->spawn(executor, ctx, shutdown);
  tasks.push_back(due->spawn(executor, ctx, shutdown));
  tasks.push_back(
      spawn_task(executor, "stream-job-canceller", cancel_streams_at_shutdown(streams, shutdown)));
  return tasks;
}

}  // namespace orvel::kernel
