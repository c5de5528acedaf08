/*
 * Holds a kernel together with the executor its tasks start on and forwards the calls to it; make
 * fills in both.
 */
#include "kernel_seam.h"

#include "orvel/kernel/due.h"
#include "orvel/kernel/stream_jobs.h"

namespace orvel::runtime {

std::shared_ptr<RuntimeKernel> RuntimeKernel::make(kernel::Kernel kernel,
                                                   const asio::any_io_executor& executor) {
  auto made = std::make_shared<RuntimeKernel>();
  made->executor_ = executor;
  made->kernel_ = std::move(kernel);
  return made;
}

void RuntimeKernel::provide(kernel::CtxBuilder& builder) const {
  // The builder is moved into the kernel and the returned one assigned back, so the caller's own
  // builder ends up holding the kernel's hosts.
  builder = kernel_.provide(std::move(builder));
}

std::vector<TaskHandle> RuntimeKernel::start(const kernel::Ctx& ctx,
                                             const kernel::CancelToken& shutdown) const {
  return kernel_.start(executor_, ctx, shutdown);
}

void RuntimeKernel::cancel_streams() const { kernel_.streams->cancel_all(); }

void RuntimeKernel::wake_timers() const { kernel_.due->wake(); }

}  // namespace orvel::runtime
