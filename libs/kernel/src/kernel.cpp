#include "orvel/kernel/kernel.h"

#include <asio.hpp>

#include <utility>

#include "orvel/kernel/sql_store.h"
#include "orvel/store/api_error.h"
#include "orvel/store/db.h"

namespace orvel::kernel {

namespace {

// Runs the closure as one write job and hands the result to the awaiting task's executor.
// The closure's own error travels beside the store's, so it reaches the caller unchanged
// while the store still rolls the transaction back.
struct WriteJob {
  std::shared_ptr<const store::Db> db;

  template <class Handler>
  void operator()(Handler handler, KernelTxFn fn) const {
    auto executor = asio::prefer(asio::get_associated_executor(handler),
                                 asio::execution::outstanding_work.tracked);
    auto own_error = std::make_shared<std::optional<ApiError>>();
    db->write_async(
        [fn = std::move(fn),
         own_error](store::WriteTx& tx) mutable -> std::expected<TxValue, store::StoreError> {
          // The closure is gone before the answer is: what it captured (store handles among
          // them) must not be dropped on this thread after the caller has finished.
          auto result = std::exchange(fn, nullptr)(tx);
          if (result) return std::move(*result);
          *own_error = std::move(result.error());
          return std::unexpected(store::StoreError::invalid("kernel transaction failed"));
        },
        [handler = std::move(handler), work = std::move(executor),
         own_error](std::expected<TxValue, store::StoreError> result) mutable {
          TxResult out = result ? TxResult(std::move(*result))
                         : *own_error
                             ? TxResult(std::unexpect, std::move(**own_error))
                             : TxResult(std::unexpect, store::to_api_error(result.error()));
          // The work count is given back on the awaiting side: once the reply is posted
          // the caller may finish and destroy its io_context, so this thread must not
          // touch a counted executor any more.
          auto target = asio::prefer(work, asio::execution::outstanding_work.untracked);
          asio::post(target, [handler = std::move(handler), work = std::move(work),
                              out = std::move(out)]() mutable {
            auto keep_until_done = std::move(work);
            handler(std::move(out));
          });
        });
  }
};

asio::awaitable<void> cancel_streams_at_shutdown(std::shared_ptr<StreamJobs> streams,
                                                 CancelToken shutdown) {
  co_await shutdown.wait();
  streams->cancel_all();
}

}  // namespace

asio::awaitable<TxResult> SqlKernelDb::write_dyn(KernelTxFn fn) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(TxResult)>(
      WriteJob{db_}, asio::use_awaitable, std::move(fn));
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
  kernel.due = std::make_shared<DueHost>(rows, db, std::move(clock));
  kernel.streams = std::make_shared<StreamJobs>(executor);
  kernel.rows = std::move(rows);
  kernel.db = std::move(db);
  return kernel;
}

CtxBuilder Kernel::provide(CtxBuilder builder) const {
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
