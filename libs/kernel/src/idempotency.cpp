#include "idempotency.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <functional>
#include <memory>
#include <random>

#include "orvel/base/saturating.h"

namespace orvel::kernel::detail {

namespace {

std::uint64_t load_le(const unsigned char* p, std::size_t n) {
  std::uint64_t out = 0;
  for (std::size_t i = 0; i < n; ++i) out |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return out;
}

void put_le(std::string& out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

std::array<std::uint64_t, 2> random_seed() {
  std::array<std::uint64_t, 2> seed{};
  if (RAND_bytes(reinterpret_cast<unsigned char*>(seed.data()), sizeof seed) != 1) {
    std::random_device device;
    for (auto& half : seed) {
      half = (static_cast<std::uint64_t>(device()) << 32) ^ static_cast<std::uint64_t>(device());
    }
  }
  return seed;
}

}  // namespace

std::uint64_t siphash24(const std::array<std::uint64_t, 2>& seed, std::string_view data) {
  // OpenSSL's SipHash (2-4 rounds by default), 8 bytes out; the key is the two halves in
  // little-endian order, as the reference implementation reads its key bytes.
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
  std::string key;
  put_le(key, seed[0]);
  put_le(key, seed[1]);
  unsigned char out[8] = {};
  std::size_t size = 0;
  std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx(
      mac != nullptr ? EVP_MAC_CTX_new(mac) : nullptr, &EVP_MAC_CTX_free);
  std::size_t want = sizeof out;
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &want),
                               OSSL_PARAM_construct_end()};
  if (!ctx ||
      EVP_MAC_init(ctx.get(), reinterpret_cast<const unsigned char*>(key.data()), key.size(),
                   params) != 1 ||
      EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(data.data()), data.size()) !=
          1 ||
      EVP_MAC_final(ctx.get(), out, &size, sizeof out) != 1 || size != sizeof out) {
    // Without the provider the map still works, only unkeyed; the seed keeps it per map.
    return std::hash<std::string_view>{}(data) ^ seed[0];
  }
  return load_le(out, sizeof out);
}

std::size_t IdemKeyHash::operator()(const IdemKey& k) const {
  // Each part is length-prefixed so that no two keys give the same bytes.
  std::string bytes;
  bytes.reserve(26 + k.op.size() + k.key.size());
  bytes.push_back(static_cast<char>(k.principal.kind()));
  put_le(bytes, static_cast<std::uint64_t>(k.principal.id()));
  put_le(bytes, k.op.size());
  bytes += k.op;
  bytes += k.key;
  return static_cast<std::size_t>(siphash24(seed, bytes));
}

IdempotencyCache::IdempotencyCache(std::int64_t window_ms, std::size_t max_entries)
    : window_ms_(window_ms), max_entries_(max_entries), entries_(0, IdemKeyHash{random_seed()}) {}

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
