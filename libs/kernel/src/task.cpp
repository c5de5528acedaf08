/*
 * Runs a coroutine on a strand of its own and gives the caller a handle to shared state. That
 * state's end token is cancelled when the coroutine finishes; wait_for blocks on the token, and
 * abort checks it before signalling. An adopted handle has a name and an end token but no strand,
 * so it can be waited for, while abort does nothing.
 */
#include "orvel/kernel/task.h"

#include <asio.hpp>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace orvel::kernel {

struct TaskHandle::State {
  State(std::string task_name, const asio::strand<asio::any_io_executor>& task_strand)
      : name(std::move(task_name)), strand(task_strand) {}
  State(std::string task_name, CancelToken task_ended)
      : name(std::move(task_name)), ended(std::move(task_ended)) {}

  std::string name;
  CancelToken ended;
  std::optional<asio::strand<asio::any_io_executor>> strand;  // none: an adopted task
  asio::cancellation_signal abort;
};

const std::string& TaskHandle::name() const { return state_->name; }
const CancelToken& TaskHandle::ended() const { return state_->ended; }

bool TaskHandle::wait_for(std::chrono::milliseconds timeout) const {
  struct Latch {
    std::mutex mutex;
    std::condition_variable done;
    bool ended = false;
  };
  // The callback holds its own reference, so the latch stays valid if the callback runs just as
  // the wait times out.
  auto latch = std::make_shared<Latch>();
  const auto id = state_->ended.on_cancel([latch] {
    std::lock_guard lock(latch->mutex);
    latch->ended = true;
    latch->done.notify_all();
  });
  bool ended = false;
  {
    std::unique_lock lock(latch->mutex);
    ended = latch->done.wait_for(lock, timeout, [&] { return latch->ended; });
  }
  state_->ended.forget(id);
  return ended;
}

void TaskHandle::abort() const {
  const auto& strand = state_->strand;
  if (!strand) return;
  // The signal is only touched on the task's strand, where the task itself runs.
  asio::post(*strand, [state = state_] {
    // The task may finish between the post and this run; it then gets no signal.
    if (!state->ended.cancelled()) state->abort.emit(asio::cancellation_type::terminal);
  });
}

TaskHandle TaskHandle::adopt(std::string name, CancelToken ended) {
  return TaskHandle(std::make_shared<State>(std::move(name), std::move(ended)));
}

TaskHandle spawn_task(const asio::any_io_executor& executor, std::string name,
                      asio::awaitable<void> task) {
  const auto strand = asio::make_strand(executor);
  auto state = std::make_shared<TaskHandle::State>(std::move(name), strand);
  // The completion handler's reference keeps the signal alive while the task runs, even with every
  // handle dropped. A thrown exception ends the task just as a plain return does.
  asio::co_spawn(
      strand, std::move(task),
      asio::bind_cancellation_slot(state->abort.slot(),
                                   [state](const std::exception_ptr&) { state->ended.cancel(); }));
  return TaskHandle(state);
}

}  // namespace orvel::kernel
