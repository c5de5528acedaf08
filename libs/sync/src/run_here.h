// Provider coroutines on the blocking threads of the account loops (a pass, a calendar
// poll): each runs to its end on a context of its own on the calling thread. The loop's stop
// interrupts whatever such a coroutine awaits (a quota wait, a back-off sleep, a request in
// flight), so a stopped pass unwinds at once instead of waiting out the provider's pace.
#pragma once

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "orvel/kernel/cancel.h"

namespace orvel::sync {

namespace detail {
// The stop of the loop step this thread is running, if any.
inline thread_local const kernel::CancelToken* thread_stop = nullptr;
}  // namespace detail

// Makes `stop` the stop of the provider calls made on this thread while it lives.
class ThreadStopScope {
 public:
  explicit ThreadStopScope(const kernel::CancelToken& stop)
      : previous_(std::exchange(detail::thread_stop, &stop)) {}
  ~ThreadStopScope() { detail::thread_stop = previous_; }
  ThreadStopScope(const ThreadStopScope&) = delete;
  ThreadStopScope& operator=(const ThreadStopScope&) = delete;

 private:
  const kernel::CancelToken* previous_;
};

// The coroutine's result; none when it ended by an exception, which is how a stop ends it,
// or when the stop came before it started.
template <class T>
std::optional<T> run_here(asio::awaitable<T> work, const kernel::CancelToken* stop) {
  if (stop && stop->cancelled()) return std::nullopt;
  // Shared with the stop's callback, which may still run on another thread after return.
  struct Context {
    asio::io_context io;
    asio::cancellation_signal signal;
  };
  auto context = std::make_shared<Context>();
  std::optional<T> out;
  asio::co_spawn(context->io, std::move(work),
                 asio::bind_cancellation_slot(context->signal.slot(),
                                              [&out](const std::exception_ptr& error, T result) {
                                                if (!error) out.emplace(std::move(result));
                                              }));
  std::uint64_t callback = 0;
  if (stop) {
    // The signal belongs to the context's thread: the emit is posted there.
    callback = stop->on_cancel([weak = std::weak_ptr<Context>(context)] {
      if (auto c = weak.lock()) {
        asio::post(c->io, [weak] {
          if (auto live = weak.lock()) live->signal.emit(asio::cancellation_type::terminal);
        });
      }
    });
  }
  context->io.run();
  if (stop) stop->forget(callback);
  return out;
}

// As above, under the stop of this thread's loop step.
template <class T>
std::optional<T> run_here(asio::awaitable<T> work) {
  return run_here(std::move(work), detail::thread_stop);
}

}  // namespace orvel::sync
