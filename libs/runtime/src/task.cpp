#include "orvel/runtime/task.h"
#include "orvel/kernel/race.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/execution.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>

#include <atomic>
#include <exception>
#include <memory>
#include <type_traits>
#include <utility>

namespace orvel::runtime {
namespace {

// What a loop and its wrapper share: whether the loop was dropped, and the signal that makes
// its pending wait complete, so that the completion reaches the drop at once.
struct Drop {
  std::atomic<bool> dropped{false};
  asio::cancellation_signal stop;  // touched only on the task's strand
};

// The loop's executor: the task's strand, until the loop is dropped. From then on every
// completion handed back to the loop is discarded instead of run, which destroys the loop's
// frames where they wait: a dropped loop runs no further code of its own, even where its wait
// would hand it an error code or an exception it catches.
class DroppingExecutor {
 public:
  DroppingExecutor(asio::any_io_executor inner, std::shared_ptr<Drop> drop)
      : inner_(std::move(inner)), drop_(std::move(drop)) {}

  // The check runs on the strand, so a dropped loop's frames are destroyed there too, never
  // beside the code that shares its strand.
  template <typename F>
  void execute(F&& f) const {
    inner_.execute([drop = drop_, f = std::forward<F>(f)]() mutable {
      if (!drop->dropped.load()) std::move(f)();
    });
  }

  template <typename Property>
  auto query(const Property& p) const
      -> decltype(asio::query(std::declval<const asio::any_io_executor&>(), p)) {
    return asio::query(inner_, p);
  }

  template <typename Property>
  auto require(const Property& p) const
      -> std::enable_if_t<asio::can_require<const asio::any_io_executor&, const Property&>::value,
                          DroppingExecutor> {
    return {asio::require(inner_, p), drop_};
  }

  template <typename Property>
  auto prefer(const Property& p) const
      -> std::enable_if_t<asio::can_prefer<const asio::any_io_executor&, const Property&>::value,
                          DroppingExecutor> {
    return {asio::prefer(inner_, p), drop_};
  }

  friend bool operator==(const DroppingExecutor& a, const DroppingExecutor& b) noexcept {
    return a.drop_ == b.drop_ && a.inner_ == b.inner_;
  }
  friend bool operator!=(const DroppingExecutor& a, const DroppingExecutor& b) noexcept {
    return !(a == b);
  }

 private:
  asio::any_io_executor inner_;
  std::shared_ptr<Drop> drop_;
};

// Cancels `gone` once the last copy is destroyed: the loop's completion holds it, so that is
// when the loop's frames are gone.
class FramesGone {
 public:
  explicit FramesGone(kernel::CancelToken gone) : gone_(std::move(gone)) {}
  FramesGone(const FramesGone&) = delete;
  FramesGone& operator=(const FramesGone&) = delete;
  ~FramesGone() { gone_.cancel(); }

 private:
  kernel::CancelToken gone_;
};

// Drops the loop: later completions are discarded, and its pending wait is made to complete
// into that drop.
void drop_loop(Drop& drop) {
  drop.dropped.store(true);
  drop.stop.emit(asio::cancellation_type::terminal);
}

// Drops the loop when the wrapper leaves before the loop is gone, however it leaves (the
// task aborted, or the runtime destroyed with it).
struct DropUnlessGone {
  std::shared_ptr<Drop> drop;
  asio::any_io_executor strand;
  kernel::CancelToken gone;
  ~DropUnlessGone() {
    if (gone.cancelled()) return;
    drop->dropped.store(true);
    asio::post(strand, [drop = drop, gone = gone] {
      if (!gone.cancelled()) drop_loop(*drop);
    });
  }
};

asio::awaitable<void> until_cancelled(kernel::CancelToken token, asio::awaitable<void> body) {
  using namespace asio::experimental::awaitable_operators;
  // A shutdown that came first must not start work: a task racing it could reserve budget or
  // take leases for steps that are then abandoned.
  if (token.cancelled()) co_return;
  const asio::any_io_executor strand = co_await asio::this_coro::executor;
  DropUnlessGone guard{std::make_shared<Drop>(), strand, kernel::CancelToken()};
  // The loop's completion keeps the shared state alive, and with it the signal that its
  // cancellation state lives in, for as long as the loop exists.
  asio::co_spawn(DroppingExecutor(strand, guard.drop), std::move(body),
                 asio::bind_cancellation_slot(
                     guard.drop->stop.slot(),
                     [drop = guard.drop, frames = std::make_shared<FramesGone>(guard.gone)](
                         const std::exception_ptr&) {}));
  co_await kernel::on_strand(guard.gone.wait() || token.wait());
  if (guard.gone.cancelled()) co_return;
  // Shutdown came first: the loop goes where it waits, and the task ends once it is gone,
  // with whatever its frames held released.
  drop_loop(*guard.drop);
  co_await guard.gone.wait();
}

}  // namespace

TaskHandle spawn_until_cancelled(const asio::any_io_executor& executor, std::string name,
                                 kernel::CancelToken shutdown, asio::awaitable<void> loop) {
  return spawn_task(executor, std::move(name),
                    until_cancelled(std::move(shutdown), std::move(loop)));
}

}  // namespace orvel::runtime
