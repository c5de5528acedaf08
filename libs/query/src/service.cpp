#include "orvel/query/service.h"

namespace orvel::query {

bool QueryService::history_backoff(contract::ids::ThreadId thread, std::int64_t now) const {
  std::lock_guard lock(failed_mutex_);
  auto it = failed_.find(thread.value());
  return it != failed_.end() && now - it->second < kHistoryBackoffMs;
}

void QueryService::mark_history_failed(contract::ids::ThreadId thread, std::int64_t at) {
  std::lock_guard lock(failed_mutex_);
  failed_.insert_or_assign(thread.value(), at);
}

void QueryService::mark_history_loaded(contract::ids::ThreadId thread) {
  std::lock_guard lock(loaded_mutex_);
  loaded_.insert(thread.value());
}

bool QueryService::history_loaded(contract::ids::ThreadId thread) const {
  std::lock_guard lock(loaded_mutex_);
  return loaded_.contains(thread.value());
}

}  // namespace orvel::query
