// The runtime's one seam to the kernel: how the kernel is made over the store, what it puts
// into the context, what it starts and how its streams are cancelled at shutdown. Every
// other part of the runtime reaches the kernel through the context and the dispatcher.
#pragma once

#include <memory>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "orvel/kernel/cancel.h"
#include "orvel/kernel/clock.h"
#include "orvel/kernel/context.h"
#include "orvel/kernel/event_bus.h"
#include "orvel/kernel/kernel.h"
#include "orvel/runtime/task.h"
#include "orvel/store/db.h"

namespace orvel::runtime {

class RuntimeKernel {
 public:
  // The runtime's seam over `kernel`; its tasks start on `executor`.
  static std::shared_ptr<RuntimeKernel> make(kernel::Kernel kernel,
                                             const asio::any_io_executor& executor);

  // The kernel's hosts, filed in the context before it is built.
  void provide(kernel::CtxBuilder& builder) const;
  // The kernel's background tasks; all end when `shutdown` is cancelled.
  std::vector<TaskHandle> start(const kernel::Ctx& ctx, const kernel::CancelToken& shutdown) const;
  // Cancels every running stream job (first step of shutdown).
  void cancel_streams() const;
  // Wakes the due-timer loop (after the machine wakes).
  void wake_timers() const;
  const kernel::Kernel& kernel() const { return kernel_; }

 private:
  asio::any_io_executor executor_;
  kernel::Kernel kernel_;
};

}  // namespace orvel::runtime
