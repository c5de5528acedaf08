#include "prepared_bodies.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>

namespace orvel::sync {

void PreparedBodies::prepare(std::vector<Job> jobs, std::size_t workers) {
  ready_.clear();
  ready_.reserve(jobs.size());
  for (Job& job : jobs) ready_.push_back({job.raw, std::move(job.scope), std::nullopt});
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i = next++; i < ready_.size(); i = next++) {
      ready_[i].body = inner_.process_scoped(ready_[i].raw, ready_[i].scope);
    }
  };
  std::vector<std::jthread> threads;
  // The calling thread is one of the workers.
  const std::size_t helpers =
      ready_.empty() ? 0 : std::min(std::max<std::size_t>(workers, 1), ready_.size()) - 1;
  for (std::size_t i = 0; i < helpers; ++i) {
    try {
      threads.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer helpers; this thread does the rest
    }
  }
  work();
}

ProcessedBody PreparedBodies::process_scoped(std::string_view raw, std::string_view scope) const {
  for (Ready& ready : ready_) {
    if (ready.body && ready.raw.data() == raw.data() && ready.raw.size() == raw.size() &&
        ready.scope == scope) {
      ProcessedBody body = std::move(*ready.body);
      ready.body.reset();
      return body;
    }
  }
  return inner_.process_scoped(raw, scope);
}

}  // namespace orvel::sync
