#include "orvel/runtime/task.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>

namespace orvel::runtime {

TaskHandle::TaskHandle(kernel::CancelToken ended, std::function<void()> abort)
    : ended_(std::move(ended)), abort_(std::move(abort)) {}

bool TaskHandle::wait_for(std::chrono::milliseconds timeout) const {
  struct Latch {
    std::mutex mutex;
    std::condition_variable done;
    bool ended = false;
  };
  auto latch = std::make_shared<Latch>();
  const auto id = ended_.on_cancel([latch] {
    std::lock_guard lock(latch->mutex);
    latch->ended = true;
    latch->done.notify_all();
  });
  bool ended = false;
  {
    std::unique_lock lock(latch->mutex);
    ended = latch->done.wait_for(lock, timeout, [&] { return latch->ended; });
  }
  ended_.forget(id);
  return ended;
}

void TaskHandle::abort() const {
  if (abort_) abort_();
}

TaskHandle spawn_task(const asio::any_io_executor& executor, asio::awaitable<void> task) {
  auto strand = asio::make_strand(executor);
  auto signal = std::make_shared<asio::cancellation_signal>();
  kernel::CancelToken ended;
  asio::co_spawn(strand, std::move(task),
                 asio::bind_cancellation_slot(
                     signal->slot(), [ended, signal](std::exception_ptr) { ended.cancel(); }));
  auto abort = [strand, signal] {
    asio::post(strand, [signal] { signal->emit(asio::cancellation_type::all); });
  };
  return TaskHandle(ended, std::move(abort));
}

TaskHandle spawn_until_cancelled(const asio::any_io_executor& executor,
                                 kernel::CancelToken shutdown, asio::awaitable<void> loop) {
  using namespace asio::experimental::awaitable_operators;
  return spawn_task(
      executor, [](kernel::CancelToken token, asio::awaitable<void> body) -> asio::awaitable<void> {
        co_await (std::move(body) || token.wait());
      }(std::move(shutdown), std::move(loop)));
}

}  // namespace orvel::runtime
