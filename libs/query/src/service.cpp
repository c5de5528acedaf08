/*
 * Serves navigation and view counts from the store and keeps in-memory notes on which threads had
 * their history loaded or failed. Both count methods run inside read() and take the store revision
 * before counting on the same connection; only nav_counts keeps its result in counts_. The failed
 * and loaded notes sit behind separate mutexes, and no method here holds both.
 */
#include "orvel/query/service.h"

#include "orvel/base/expected.h"
#include "orvel/base/saturating.h"
#include "orvel/query/vector_cache.h"
#include "orvel/store/rev.h"

namespace orvel::query {

QueryService::QueryService(store::Db db)
    : db_(std::move(db)), vectors_(std::make_unique<semantic::VectorCache>()) {}

QueryService::~QueryService() = default;

ApiResult<NavCounts> QueryService::nav_counts(const store::AccountFilter& filter,
                                              const core::search::TimeContext& time,
                                              const std::vector<std::string>& languages) {
  return read([&](const store::Connection& conn) -> ApiResult<NavCounts> {
    ORVEL_TRY_MAP(auto revision, store::rev::current(conn), store::to_api_error);
    // The lookup is given the revision just read, so the revision query has to come first, hit or
    // not.
    if (auto hit = counts_.get(filter, revision, time.now)) return std::move(*hit);
    ORVEL_TRY(auto computed, counts::nav_counts(conn, filter, time, languages));
    counts_.put(filter, computed, time.now);
    return computed;
  });
}

ApiResult<ViewCountsOutput> QueryService::view_counts(
    const store::AccountFilter& filter, const std::optional<std::vector<std::string>>& keys,
    const core::search::TimeContext& time, const std::vector<std::string>& languages) const {
  return read([&](const store::Connection& conn) -> ApiResult<ViewCountsOutput> {
    ViewCountsOutput out;
    ORVEL_TRY_MAP(out.rev, store::rev::current(conn), store::to_api_error);
    ORVEL_TRY(out.counts, counts::view_counts(conn, filter, keys, time, languages));
    return out;
  });
}

// True while less than kHistoryBackoffMs has passed since the last noted failure; at exactly that
// span it turns false. A thread with no failure noted is not held back, and a failure time later
// than now counts as recent, as the difference is negative.
bool QueryService::history_backoff(contract::ids::ThreadId thread, std::int64_t now) const {
  std::lock_guard lock(failed_mutex_);
  auto it = failed_.find(thread.value());
  return it != failed_.end() && base::sat_sub(now, it->second) < kHistoryBackoffMs;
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
