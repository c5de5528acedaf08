#include "idempotency.h"

#include <bit>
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
  std::random_device device;
  std::array<std::uint64_t, 2> seed{};
  for (auto& half : seed) {
    half = (static_cast<std::uint64_t>(device()) << 32) ^ static_cast<std::uint64_t>(device());
  }
  return seed;
}

}  // namespace

std::uint64_t siphash24(const std::array<std::uint64_t, 2>& seed, std::string_view data) {
  std::uint64_t v0 = 0x736f6d6570736575ULL ^ seed[0];
  std::uint64_t v1 = 0x646f72616e646f6dULL ^ seed[1];
  std::uint64_t v2 = 0x6c7967656e657261ULL ^ seed[0];
  std::uint64_t v3 = 0x7465646279746573ULL ^ seed[1];
  auto round = [&] {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  };
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  const std::size_t whole = data.size() / 8 * 8;
  for (std::size_t at = 0; at < whole; at += 8) {
    const std::uint64_t m = load_le(bytes + at, 8);
    v3 ^= m;
    round();
    round();
    v0 ^= m;
  }
  const std::uint64_t last =
      (static_cast<std::uint64_t>(data.size()) << 56) | load_le(bytes + whole, data.size() - whole);
  v3 ^= last;
  round();
  round();
  v0 ^= last;
  v2 ^= 0xff;
  for (int i = 0; i < 4; ++i) round();
  return v0 ^ v1 ^ v2 ^ v3;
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
