// The dispatcher's idempotency cache: a keyed command run again by the same principal
// within the window gets the first run's stored success instead of running twice. Entries
// are keyed by principal, operation and key; a running entry is never evicted.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

#include "async_util.h"
#include "orvel/kernel/caller.h"

namespace orvel::kernel::detail {

struct IdemKey {
  Principal principal;
  std::string op;
  std::string key;
  bool operator==(const IdemKey&) const = default;
};

struct IdemKeyHash {
  std::size_t operator()(const IdemKey& k) const;
};

// One keyed command: the input digest and accounts of its first call, the slot that lets
// one run at a time, and the stored success.
struct IdemEntry {
  IdemEntry(std::optional<std::vector<AccountId>> a, std::array<std::uint8_t, 32> d,
            std::int64_t at, const asio::any_io_executor& executor)
      : accounts(std::move(a)), digest(d), created_at(at), slot(executor) {}

  bool has_value() {
    std::lock_guard lock(value_mutex);
    return value.has_value();
  }

  std::optional<std::vector<AccountId>> accounts;
  std::array<std::uint8_t, 32> digest;
  std::int64_t created_at;
  AsyncMutex slot;
  std::mutex value_mutex;
  std::optional<nlohmann::json> value;  // only successes are stored
  std::atomic<std::uint32_t> in_flight{0};
};

class IdempotencyCache {
 public:
  IdempotencyCache(std::int64_t window_ms, std::size_t max_entries)
      : window_ms_(window_ms), max_entries_(max_entries) {}

  // The live entry of `key` (running, or holding a success younger than the window), or
  // a new one made from the call's accounts and digest. The entry comes back counted in
  // flight; the caller lowers in_flight when its call ends.
  std::shared_ptr<IdemEntry> claim(IdemKey key,
                                   const std::optional<std::vector<AccountId>>& accounts,
                                   const std::array<std::uint8_t, 32>& digest, std::int64_t now,
                                   const asio::any_io_executor& executor);
  std::size_t size() const;

 private:
  bool live(IdemEntry& entry, std::int64_t now) const;
  // Drops expired idle entries, then the oldest stored success that no request uses while
  // over the bound.
  void prune(std::int64_t now);

  const std::int64_t window_ms_;
  const std::size_t max_entries_;
  mutable std::mutex mutex_;
  std::unordered_map<IdemKey, std::shared_ptr<IdemEntry>, IdemKeyHash> entries_;
};

}  // namespace orvel::kernel::detail
