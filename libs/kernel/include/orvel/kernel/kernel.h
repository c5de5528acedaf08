// Kernel: the kernel's stateful services over the database, built once per process by the
// runtime. It owns the approval gate, the AI job queue, the timer host, the table of
// running stream jobs, the row store and the way to the store's writer thread.
//
//   auto kernel = Kernel::sqlite(db, clock, bus);
//   auto ctx = kernel.provide(Ctx::builder().clock(clock).bus(bus)).build();
//   Dispatcher dispatcher(std::move(registry), ctx, executor);   // takes kernel.streams
//   kernel.jobs->register_worker(JobKind::kEmbed, worker);      // and timer, approval handlers
//   auto tasks = kernel.start(executor, ctx, shutdown);          // lanes, timer loop, watcher
#pragma once

#include <memory>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "orvel/kernel/approvals.h"
#include "orvel/kernel/cancel.h"
#include "orvel/kernel/context.h"
#include "orvel/kernel/due.h"
#include "orvel/kernel/jobs.h"
#include "orvel/kernel/kstore.h"
#include "orvel/kernel/stream_jobs.h"
#include "orvel/kernel/task.h"

namespace orvel::store {
class Db;
}

namespace orvel::kernel {

// KernelDb over the store: each closure is one foreground write job of the store.
class SqlKernelDb final : public KernelDb {
 public:
  explicit SqlKernelDb(std::shared_ptr<const store::Db> db) : db_(std::move(db)) {}
  asio::awaitable<TxResult> write_dyn(KernelTxFn fn) override;

 private:
  std::shared_ptr<const store::Db> db_;
};

// The per-subsystem erase of one account's rows, run inside the erase's write transaction.
class EraseHook {
 public:
  virtual ~EraseHook() = default;
  [[nodiscard]] virtual std::expected<void, ApiError> erase_account(store::WriteTx& tx,
                                                                    AccountId account) = 0;
};

// The kernel's erase hook (registered under the name "kernel"): the account's jobs and
// approvals.
class KernelErase final : public EraseHook {
 public:
  explicit KernelErase(std::shared_ptr<KernelRows> rows) : rows_(std::move(rows)) {}
  std::expected<void, ApiError> erase_account(store::WriteTx& tx, AccountId account) override;

 private:
  std::shared_ptr<KernelRows> rows_;
};

struct Kernel {
  std::shared_ptr<ApprovalHost> approvals;
  std::shared_ptr<JobsHost> jobs;
  std::shared_ptr<DueHost> due;
  std::shared_ptr<StreamJobs> streams;
  std::shared_ptr<KernelRows> rows;
  std::shared_ptr<KernelDb> db;

  // The kernel over the opened store: SqlKernelStore rows and SqlKernelDb writes. The
  // stream-job table runs its jobs on `executor`.
  static Kernel sqlite(store::Db db, std::shared_ptr<const Clock> clock, EventBus bus,
                       const asio::any_io_executor& executor);
  static Kernel make(std::shared_ptr<KernelRows> rows, std::shared_ptr<KernelDb> db,
                     std::shared_ptr<const Clock> clock, EventBus bus,
                     const asio::any_io_executor& executor);

  // Puts the kernel services into the context builder, by type: KernelDb, ApprovalHost and
  // ApprovalGate, JobsHost and Jobs, DueHost and DueScheduler, StreamJobs (replacing any
  // already there).
  CtxBuilder provide(CtxBuilder builder) const;

  // Starts the three job lanes, the timer loop and the watcher that cancels every running
  // stream job once `shutdown` is cancelled; returns their handles in that order.
  std::vector<TaskHandle> start(const asio::any_io_executor& executor, const Ctx& ctx,
                                const CancelToken& shutdown) const;

  // The kernel's erase hook over its row store.
  std::shared_ptr<EraseHook> erase_hook() const { return std::make_shared<KernelErase>(rows); }
};

}  // namespace orvel::kernel
