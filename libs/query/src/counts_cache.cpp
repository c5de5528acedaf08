#include "orvel/query/counts.h"

#include "orvel/base/saturating.h"

namespace orvel::query {

std::optional<NavCounts> CountsCache::get(const store::AccountFilter& filter,
                                          contract::wire::Rev rev, std::int64_t now) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(filter.clause("a"));
  if (it == entries_.end()) return std::nullopt;
  const auto& [stored_at, counts] = it->second;
  // Saturating: an entry stored at one end of the clock and read at the other is not fresh.
  const std::int64_t age = base::sat_sub(now, stored_at);
  if (counts.rev != rev || age < 0 || age > kMaxAgeMs) return std::nullopt;
  return counts;
}

void CountsCache::put(const store::AccountFilter& filter, const NavCounts& counts,
                      std::int64_t now) {
  std::lock_guard lock(mutex_);
  if (entries_.size() > kMaxEntries) entries_.clear();
  entries_.insert_or_assign(filter.clause("a"), std::pair{now, counts});
}

std::size_t CountsCache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace orvel::query
