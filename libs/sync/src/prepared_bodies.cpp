/*
 * Processes message bodies ahead of need, spread over workers, and hands each result out once;
 * requests without a prepared result go to inner_.
 */
#include "prepared_bodies.h"

#include <utility>

namespace orvel::sync {

void PreparedBodies::prepare(std::vector<Job> jobs, std::size_t workers) {
  ready_.clear();
  ready_.reserve(jobs.size());
  for (Job& job : jobs) ready_.push_back({job.raw, std::move(job.scope), std::nullopt});
  prepare_each(
      ready_.size(),
      [&](std::size_t i) {
        ready_[i].body = inner_.process_scoped(ready_[i].raw, ready_[i].scope);
      },
      workers);
}

ProcessedBody PreparedBodies::process_scoped(std::string_view raw, std::string_view scope) const {
  for (Ready& ready : ready_) {
    // Compares the buffer's address and length, not its content, so callers must pass the same
    // memory they gave to prepare.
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
