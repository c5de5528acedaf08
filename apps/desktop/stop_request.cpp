#include "stop_request.h"

#include <signal.h>  // NOLINT(modernize-deprecated-headers): SIGINT and SIGTERM

#include "orvel/base/log.h"

namespace orvel::desktop {

StopRequest::StopRequest(const asio::any_io_executor& executor)
    : signals_(executor, SIGINT, SIGTERM) {
  arm();
}

void StopRequest::arm() {
  signals_.async_wait([this](const std::error_code& error, int number) {
    if (error) return;  // the set is going away
    {
      std::lock_guard lock(mutex_);
      // A later signal asks for the same stop: a terminal's Ctrl-C reaches the whole
      // process group, and a script in front of the program may pass it on as well.
      if (signal_ != 0) {
        arm();
        return;
      }
      signal_ = number;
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
