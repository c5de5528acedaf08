#include "stop_request.h"

#include <signal.h>  // NOLINT(modernize-deprecated-headers): SIGINT and SIGTERM

#include <cstdio>
#include <cstdlib>

#include "orvel/base/log.h"

namespace orvel::desktop {

StopRequest::StopRequest(const asio::any_io_executor& executor)
    : signals_(executor, SIGINT, SIGTERM) {
  arm();
}

void StopRequest::arm() {
  signals_.async_wait([this](const std::error_code& error, int number) {
    if (error) return;  // the set is going away
    bool first = false;
    {
      std::lock_guard lock(mutex_);
      first = signal_ == 0;
      if (first) signal_ = number;
    }
    if (!first) {
      std::fprintf(stderr, "orvel: second stop request; ending at once\n");
      std::fflush(stderr);
      std::_Exit(128 + number);
    }
    log::info("orvel_desktop::lifecycle", "quit requested", {{"signal", number}});
    token_.cancel();
    woken_.notify_all();
    arm();
  });
}

int StopRequest::signal() const {
  std::lock_guard lock(mutex_);
  return signal_;
}

void StopRequest::wait_until(const std::function<bool()>& ready) {
  std::unique_lock lock(mutex_);
  woken_.wait(lock, [&] { return signal_ != 0 || ready(); });
}

bool StopRequest::wait_for(std::chrono::milliseconds limit, const std::function<bool()>& ready) {
  std::unique_lock lock(mutex_);
  return woken_.wait_for(lock, limit, ready);
}

void StopRequest::wake() {
  // Taking the lock orders the caller's change before the waiter's next look.
  { std::lock_guard lock(mutex_); }
  woken_.notify_all();
}

}  // namespace orvel::desktop
