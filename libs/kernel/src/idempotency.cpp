#include "idempotency.h"

#include "orvel/base/saturating.h"

namespace orvel::kernel::detail {

std::size_t IdemKeyHash::operator()(const IdemKey& k) const {
  return hash_value(k.principal) ^ (std::hash<std::string>{}(k.op) * 131) ^
         (std::hash<std::string>{}(k.key) * 7);
}

bool IdempotencyCache::live(IdemEntry& entry, std::int64_t now) const {
  // The age saturates: clocks at opposite ends of the range must not wrap into a young entry.
  return entry.in_flight.load() > 0 ||
         (entry.has_value() && base::sat_sub(now, entry.created_at) < window_ms_);
}

void IdempotencyCache::prune(std::int64_t now) {
  std::erase_if(entries_, [&](const auto& item) { return !live(*item.second, now); });
  if (entries_.size() <= max_entries_) return;
  // An entry some request still uses is never evicted: a repeat that arrived after the
  // eviction would find no entry and run the command again.
  auto oldest = entries_.end();
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->second->in_flight.load() == 0 && it->second->has_value() &&
        (oldest == entries_.end() || it->second->created_at < oldest->second->created_at)) {
      oldest = it;
    }
  }
  if (oldest != entries_.end()) entries_.erase(oldest);
}

std::shared_ptr<IdemEntry> IdempotencyCache::claim(
    IdemKey key, const std::optional<std::vector<AccountId>>& accounts,
    const std::array<std::uint8_t, 32>& digest, std::int64_t now,
    const asio::any_io_executor& executor) {
  std::lock_guard lock(mutex_);
  std::shared_ptr<IdemEntry> entry;
  if (auto existing = entries_.find(key);
      existing != entries_.end() && live(*existing->second, now)) {
    entry = existing->second;
  } else {
    prune(now);
    entry = std::make_shared<IdemEntry>(accounts, digest, now, executor);
    entries_.insert_or_assign(std::move(key), entry);
  }
  entry->in_flight.fetch_add(1);
  return entry;
}

std::size_t IdempotencyCache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace orvel::kernel::detail
