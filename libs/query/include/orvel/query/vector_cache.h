// VectorCache: the stored message vectors of each context group held in memory, so that a
// semantic search does not read every vector of the database through the page cache. Each
// vector is kept as stored (512 floats: exact distances need them, and reading one back from
// the vector index costs a walk through a chunk of a thousand vectors) and as 512 signed
// bytes with its own scale plus what bounds the rounding. A search scores every vector of
// the group on the bytes, then takes exact distances only for the few whose bounds could
// still place them among the k nearest, so the answer is the exact one; about 2.6 KB per
// vector (some 260 MB for 100,000).
//
// A group is loaded on its first search and brought up to date at the start of each search
// from the read's own snapshot: records never reuse an id (store_vector), so the records
// above the highest id already held are all that is new; removed records are dropped when a
// search meets them.
//
//   semantic::VectorCache cache;
//   auto near = cache.nearest(conn, group, query, 200, filter);  // (record id, distance)
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "orvel/store/error.h"

namespace orvel::store {
class AccountFilter;
class Connection;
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

  VectorCache();
  ~VectorCache();
  VectorCache(const VectorCache&) = delete;
  VectorCache& operator=(const VectorCache&) = delete;

  // The up to k nearest vectors of the group whose record exists in the connection's
  // snapshot and whose account the filter admits, by the index's distance (ties by record
  // id, newest first, as the index gives them). `vector` has 512 values.
  [[nodiscard]] std::expected<std::vector<Neighbour>, store::StoreError> nearest(
      const store::Connection& conn, std::int64_t group, std::span<const float> vector,
      std::uint32_t k, const store::AccountFilter& filter);

  [[nodiscard]] Stats stats() const;

 private:
  struct Group;
  std::shared_ptr<Group> group(std::int64_t id);

  mutable std::mutex mutex_;
  std::map<std::int64_t, std::shared_ptr<Group>> groups_;
};

}  // namespace orvel::query::semantic
