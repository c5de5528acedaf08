// The preparation of a batch ahead of its write (bodies, headers, index terms) on every core
// the process may run on: one pool for the process, shared by all accounts, with the calling
// thread as one more worker, so the store writer stays the only serial stage.
//
//   prepare_each(jobs.size(), [&](std::size_t i) { out[i] = work(jobs[i]); });
#pragma once

#include <cstddef>
#include <functional>

namespace orvel::sync {

// Workers of one preparation at most, the calling thread included: the cores this process
// may run on, bounded.
[[nodiscard]] std::size_t prepare_workers();

// Calls `fn(i)` once for every i below `count`, on up to `workers` threads (the calling thread
// and the pool's); returns when every call has returned. Calls for different i may run at
// the same time, in any order.
void prepare_each(std::size_t count, const std::function<void(std::size_t)>& fn,
                  std::size_t workers = prepare_workers());

}  // namespace orvel::sync
