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
#include <string_view>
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

// SipHash-2-4 of the key's parts under a key drawn at random per map: the key texts come
// from outside, and an unkeyed hash would let chosen texts collide in every process alike.
struct IdemKeyHash {
  std::array<std::uint64_t, 2> seed{};
  std::size_t operator()(const IdemKey& k) const;
};

// SipHash-2-4 (64-bit result) of `data` under the 128-bit key `seed` (little-endian halves).
std::uint64_t siphash24(const std::array<std::uint64_t, 2>& seed, std::string_view data);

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
  IdempotencyCache(std::int64_t window_ms, std::size_t max_entries);

  // The live entry of `key` (running, or holding a success younger than the window), or
  // a new one made from the call's accounts and digest. The entry comes back counted in
  // flight; the caller lowers in_flight when its call ends.
  std::shared_ptr<IdemEntry> claim(IdemKey key,
                                   const std::optional<std::vector<AccountId>>& accounts,
                                   const std::array<std::uint8_t, 32>& digest, std::int64_t now,
                                   const asio::any_io_executor& executor);
  std::size_t size() const;
  IdemKeyHash hash_function() const { return entries_.hash_function(); }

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
