// The stop request of the headless application. SIGINT and SIGTERM are taken by a signal
// set on the runtime's pool, so no thread has to sit in sigwait and every phase, the
// sign-in included, sees the request at once: it cancels the token and wakes the waiter.
// Later signals change nothing: the stop under way ends within its deadline anyway.
//
//   StopRequest stop(pool.get_executor());
//   stop.wait_until([&] { return done; });   // another thread calls stop.wake() after `done`
//   if (stop.signal() != 0) ...
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/signal_set.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "orvel/kernel/cancel.h"

namespace orvel::desktop {

class StopRequest {
 public:
  explicit StopRequest(const asio::any_io_executor& executor);
  StopRequest(const StopRequest&) = delete;
  StopRequest& operator=(const StopRequest&) = delete;

  // Cancelled by the first signal.
  const kernel::CancelToken& token() const { return token_; }
  // The first signal taken; 0 while none came.
  int signal() const;
  // Blocks until a stop is requested or `ready` holds; `ready` is asked again on each wake.
  void wait_until(const std::function<bool()>& ready);
  // As wait_until, giving up after `limit`; gives whether `ready` holds.
  bool wait_for(std::chrono::milliseconds limit, const std::function<bool()>& ready);
  void wake();

 private:
  void arm();

  asio::signal_set signals_;
  kernel::CancelToken token_;
  mutable std::mutex mutex_;
  std::condition_variable woken_;
  int signal_ = 0;
};

}  // namespace orvel::desktop
