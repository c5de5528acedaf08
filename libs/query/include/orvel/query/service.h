// QueryService: the query library's one service object, shared by every query operation.
// It holds the store handle every read goes through, the navigation counts cache, the
// memory copy of the message vectors that semantic search ranks and the in-memory back-off
// of older-history loads. Each read is one job on the store's reader
// pool inside one deferred transaction.
//
//   auto service = std::make_shared<QueryService>(db);
//   auto page = service->read([&](const store::Connection& c) { return threads::list(c, acc, args);
//   });
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "orvel/contract/ids.h"
#include "orvel/query/counts.h"
#include "orvel/query/sql.h"
#include "orvel/store/api_error.h"
#include "orvel/store/db.h"

namespace orvel::query {

namespace semantic {
class VectorCache;
}

class QueryService {
 public:
  // Older-history loads of a thread pause this long after a failed one.
  static constexpr std::int64_t kHistoryBackoffMs = 600'000;

  explicit QueryService(store::Db db);
  ~QueryService();

  [[nodiscard]] const store::Db& db() const { return db_; }
  [[nodiscard]] CountsCache& counts_cache() { return counts_; }
  [[nodiscard]] semantic::VectorCache& vectors() const { return *vectors_; }

  // Runs `f(const store::Connection&)` returning ApiResult<T> as one read job; a failure
  // of the job itself becomes the store's operation error.
  template <class F>
  auto read(F&& f) const -> std::invoke_result_t<F&, const store::Connection&> {
    using Result = std::invoke_result_t<F&, const store::Connection&>;
    std::optional<Result> answer;
    auto job =
        db_.read([&](const store::Connection& conn) -> std::expected<bool, store::StoreError> {
          answer.emplace(f(conn));
          return true;
        });
    if (!job) return std::unexpected(store::to_api_error(job.error()));
    if (!answer)
      return std::unexpected(
          ApiError(contract::error::ErrorCode::kInternal, "read closure did not run"));
    return std::move(*answer);
  }

  // The "nav.counts" read: the cached set of the caller's accounts while the revision and
  // the minute hold, else computed afresh (and cached when it succeeds).
  [[nodiscard]] ApiResult<NavCounts> nav_counts(const store::AccountFilter& filter,
                                                const core::search::TimeContext& time,
                                                const std::vector<std::string>& languages);
  // The "view.counts" read: the given views (all with "all" when none), never cached.
  [[nodiscard]] ApiResult<ViewCountsOutput> view_counts(
      const store::AccountFilter& filter, const std::optional<std::vector<std::string>>& keys,
      const core::search::TimeContext& time, const std::vector<std::string>& languages) const;

  // Whether a failed load of the thread less than ten minutes before `now` holds it back.
  [[nodiscard]] bool history_backoff(contract::ids::ThreadId thread, std::int64_t now) const;
  void mark_history_failed(contract::ids::ThreadId thread, std::int64_t at);
  void mark_history_loaded(contract::ids::ThreadId thread);
  [[nodiscard]] bool history_loaded(contract::ids::ThreadId thread) const;

 private:
  store::Db db_;
  CountsCache counts_;
  std::unique_ptr<semantic::VectorCache> vectors_;
  mutable std::mutex loaded_mutex_;
  std::unordered_set<std::int64_t> loaded_;
  mutable std::mutex failed_mutex_;
  std::unordered_map<std::int64_t, std::int64_t> failed_;
};

}  // namespace orvel::query
