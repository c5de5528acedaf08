// VectorCache: the stored message vectors of each context group held in memory, so that a
// semantic search does not read every vector of the database through the page cache. Each
// vector is kept as stored (512 floats: exact distances need them, and reading one back from
// the vector index costs a walk through a chunk of a thousand vectors) and as 512 signed
// bytes with its own scale plus what bounds the rounding. A search scores every vector of
// the group on the bytes, then takes exact distances only for the few whose bounds could
// still place them among the k nearest, so the answer is the exact one; about 2.6 KB per
// vector (some 260 MB for 100,000).
//
// Loading a group reads every vector of the index (seconds at 100,000). Once start_loading
// has been called that happens on a thread of the cache's own: the groups of every account
// at once when semantic search is switched on, any other group when a search first asks for
// it; until its group is held a search gets no answer here and asks the vector index as
// before. Without start_loading (tests, benchmarks) a group is loaded by its first search.
// A held group is brought up to date at the start of each search from the read's own
// snapshot: records never reuse an id (store_vector), so the records above the highest id
// already held are all that is new; removed records are dropped when a search meets them.
//
//   semantic::VectorCache cache;
//   cache.start_loading(db);
//   auto near = cache.nearest(conn, group, query, 200, filter);  // none until loaded
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "orvel/store/error.h"

namespace orvel::store {
class AccountFilter;
class Connection;
class Db;
}  // namespace orvel::store

namespace orvel::query::semantic {

class VectorCache {
 public:
  // (embedding record id, distance), nearest first.
  using Neighbour = std::pair<std::int64_t, double>;

  struct Stats {
    std::size_t groups = 0;
    std::size_t vectors = 0;
    std::size_t bytes = 0;  // heap held by the copies
  };

  // Whether a search of a group not held loads it on the spot or leaves it to the loader.
  enum class Loading : std::uint8_t { kOnSearch, kInBackground };

  explicit VectorCache(Loading loading = Loading::kOnSearch);
  ~VectorCache();  // stops the loader
  VectorCache(const VectorCache&) = delete;
  VectorCache& operator=(const VectorCache&) = delete;

  // The up to k nearest vectors of the group whose record exists in the connection's
  // snapshot and whose account the filter admits, by the index's distance (ties by record
  // id, newest first, as the index gives them). `vector` has 512 values. None while loading
  // in the background and the group is not held yet: the loader is asked for it.
  [[nodiscard]] std::expected<std::optional<std::vector<Neighbour>>, store::StoreError> nearest(
      const store::Connection& conn, std::int64_t group, std::span<const float> vector,
      std::uint32_t k, const store::AccountFilter& filter);

  // From now on groups load in the background through `db`'s readers, starting with the
  // groups of every account when the vector index exists and semantic search is switched
  // on. A second call does nothing.
  void start_loading(store::Db db);
  // Ends the loader (a load in progress stops at its next vector) and waits for it.
  void stop_loading();

  // Loads the groups afresh from the connection's snapshot in one walk of the index and
  // puts them in place of what was held; `keep_going` is asked before each vector, and
  // false leaves the cache as it was.
  [[nodiscard]] std::expected<void, store::StoreError> load(
      const store::Connection& conn, std::span<const std::int64_t> groups,
      const std::function<bool()>& keep_going = {});

  // Whether searches of these groups are answered here: always when groups load on the
  // search; in the background only once every one is held (the missing ones are asked for).
  [[nodiscard]] bool serves(std::span<const std::int64_t> groups);
  // Whether the group is held (searches of it are answered here).
  [[nodiscard]] bool holds(std::int64_t group) const;
  [[nodiscard]] Stats stats() const;

 private:
  struct Group;
  struct Loader;
  using Groups = std::map<std::int64_t, std::shared_ptr<Group>>;
  static std::expected<bool, store::StoreError> fill(const store::Connection& conn,
                                                     const Groups& groups, std::int64_t top,
                                                     const std::function<bool()>& keep_going);
  std::shared_ptr<Group> held(std::int64_t id) const;
  void want(std::int64_t group);

  std::atomic<bool> background_;
  mutable std::mutex mutex_;
  Groups groups_;
  std::unique_ptr<Loader> loader_;
};

}  // namespace orvel::query::semantic
