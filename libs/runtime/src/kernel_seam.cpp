#include "kernel_seam.h"

#include "orvel/kernel/stream_jobs.h"

namespace orvel::runtime {

// Today's kernel offers the registry, the dispatcher, stream jobs and the event bus; its
// job lanes, due timers and approvals join here when they land, behind these same calls.
std::shared_ptr<RuntimeKernel> RuntimeKernel::make(store::Db /*db*/,
                                                   std::shared_ptr<const kernel::Clock> /*clock*/,
                                                   kernel::EventBus /*bus*/,
                                                   const asio::any_io_executor& executor) {
  auto made = std::make_shared<RuntimeKernel>();
  made->executor_ = executor;
  made->streams_ = std::make_shared<kernel::StreamJobs>(executor);
  return made;
}

void RuntimeKernel::provide(kernel::CtxBuilder& builder) const {
  builder.provide<kernel::StreamJobs>(streams_);
}

std::vector<TaskHandle> RuntimeKernel::start(const kernel::Ctx& /*ctx*/,
                                             kernel::CancelToken shutdown) const {
  std::vector<TaskHandle> tasks;
  // The stream-job canceller: waits for shutdown, then cancels every running stream job.
  tasks.push_back(
      spawn_task(executor_,
                 [](kernel::CancelToken token,
                    std::shared_ptr<kernel::StreamJobs> streams) -> asio::awaitable<void> {
                   co_await token.wait();
                   streams->cancel_all();
                 }(std::move(shutdown), streams_)));
  return tasks;
}

void RuntimeKernel::cancel_streams() const { streams_->cancel_all(); }

void RuntimeKernel::wake_timers() const {}

}  // namespace orvel::runtime
