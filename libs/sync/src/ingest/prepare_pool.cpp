#include "prepare_pool.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include "orvel/base/log.h"
#include "orvel/kernel/offload.h"

namespace orvel::sync {
namespace {

// More workers than this only add contention for the one writer they feed.
constexpr std::size_t kMostWorkers = 16;

std::size_t usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  return std::max(1U, std::thread::hardware_concurrency());
}

// The pool's threads: one fewer than the workers, the calling thread being the other.
asio::thread_pool* pool() {
  static asio::thread_pool* const shared =
      prepare_workers() > 1 ? kernel::named_pool("orvel-sync-prepare", prepare_workers() - 1)
                                  .release()  // lives until the process ends
                            : nullptr;
  return shared;
}

// One preparation, shared with the pool's tasks: a task that starts after every index was
// taken returns without touching `fn`, so the caller need not wait for tasks that the pool,
// busy with another account's batch, has not started yet.
struct Run {
  Run(std::size_t n, const std::function<void(std::size_t)>& f)
      : count(n), fn(&f), spans(log::SpanChain::here()) {}
  const std::size_t count;
  const std::function<void(std::size_t)>* const fn;
  // The spans open where the preparation was asked for: its items are that work's, so
  // their records carry them on whichever worker runs them, and the worker drops them after.
  const log::SpanChain spans;
  std::atomic<std::size_t> next{0};
  std::mutex mu;
  std::condition_variable cv;
  std::size_t done = 0;  // guarded by mu

  // On a pool thread, inside the asker's spans.
  void work_beside() {
    if (spans.empty()) return work();
    const log::SpanChain::Enter in_asker(spans);
    work();
  }

  void work() {
    std::size_t finished = 0;
    for (std::size_t i = next++; i < count; i = next++) {
      (*fn)(i);
      ++finished;
    }
    if (finished == 0) return;
    bool last = false;
    {
      const std::lock_guard lock(mu);
      done += finished;
      last = done == count;
    }
    if (last) cv.notify_all();
  }
};

}  // namespace

std::size_t prepare_workers() {
  static const std::size_t workers = std::clamp<std::size_t>(usable_cores(), 1, kMostWorkers);
  return workers;
}

void prepare_each(std::size_t count, const std::function<void(std::size_t)>& fn,
                  std::size_t workers) {
  if (count == 0) return;
  asio::thread_pool* const helpers_pool = pool();
  const std::size_t helpers =
      helpers_pool == nullptr
          ? 0
          : std::min({std::max<std::size_t>(workers, 1) - 1, count - 1, prepare_workers() - 1});
  auto run = std::make_shared<Run>(count, fn);
  for (std::size_t i = 0; i < helpers; ++i)
    asio::post(*helpers_pool, [run] { run->work_beside(); });
  run->work();
  std::unique_lock lock(run->mu);
  run->cv.wait(lock, [&] { return run->done == run->count; });
}

}  // namespace orvel::sync
