// Recipient suggestions for compose: who may be suggested (eligibility), the name each
// address shows, and the ranking of the typed text's matches by decayed send and receive
// frequency and recency. Everything ranking needs for one pair of account filters is read
// once into an immutable snapshot; a process-wide cache of four snapshots lets the
// keystrokes of one recipient field share one.
//
//   ORVEL_TRY(auto out, suggest::suggest(conn, call.accounts, input, call.now));
//   auto items = suggest::rank(*snapshot, {.q = "ann", .limit = 8}, now);
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "orvel/people/db.h"
#include "orvel/store/account_filter.h"
#include "orvel/store/rev.h"

namespace orvel::contract::types::people {
struct ContactSuggestInput;
}

namespace orvel::people::suggest {

// (day number, count) pairs; a day number is epoch milliseconds / 86400000.
using DayCounts = std::vector<std::pair<std::int64_t, std::int64_t>>;
using Instant = std::chrono::steady_clock::time_point;

struct Candidate {
  std::optional<std::int64_t> contact_id;
  std::optional<std::int64_t> last_sent;
  std::optional<std::int64_t> last_received;
  std::optional<std::int64_t> first_sent;
  std::string address;
  std::optional<std::string> name;
  std::optional<std::string> alt_name;  // matched on, never shown
  std::int64_t participant_id = 0;
  std::int64_t sent_count = 0;
  bool own_any = false;      // an own address of any account of the store
  bool own_visible = false;  // an own address of an account the visible filter admits

  // The decayed weights as of the snapshot's `ref`: at any `now` from `exact_from` on, each
  // is the weight at `now` divided by 2^-((now - ref) / 75 days), so ranking needs one power
  // per request instead of one per day.
  double received_at_ref = 0.0;
  double sent_at_ref = 0.0;
  double estimate_at_ref = 0.0;
  std::int64_t exact_from = 0;
};

struct Snapshot {
  std::vector<Candidate> candidates;  // ascending participant id
  std::unordered_map<std::int64_t, DayCounts> sent_days;
  std::unordered_map<std::int64_t, DayCounts> received_days;
  std::string file;
  store::AccountFilter visible = store::AccountFilter::all();
  store::AccountFilter scope = store::AccountFilter::all();
  store::Rev rev;
  Instant built;
  std::int64_t ref = 0;  // the moment the candidates' weights are stated for

  // What matching reads, kept apart from the candidates so that a keystroke scans little
  // memory: per candidate its address, lower-cased name and lower-cased second name, one
  // after the other in `text` (each followed by a NUL), in candidate order.
  struct Key {
    std::uint32_t offset = 0;
    std::uint32_t address = 0;  // lengths in bytes
    std::uint32_t local = 0;    // of the address before its first "@"
    std::uint32_t name = 0;
    std::uint32_t alt = 0;
  };
  std::string text;
  std::vector<Key> keys;
};

struct Names {
  std::optional<std::string> name;
  std::optional<std::string> alt_name;
  friend bool operator==(const Names&, const Names&) = default;
};

// The name an address shows and a second one to match on.
[[nodiscard]] Names pick_names(std::string_view address,
                               const std::optional<std::string>& contact_name,
                               const std::optional<std::string>& received_name,
                               const std::optional<std::string>& sent_name,
                               const std::optional<std::string>& display_name_seen,
                               bool name_authoritative);

// Reads the snapshot on the caller's connection (inside its read transaction).
[[nodiscard]] Result<Snapshot> build_snapshot(const store::Connection& conn,
                                              const store::AccountFilter& visible,
                                              const store::AccountFilter& scope, store::Rev rev,
                                              std::string file, Instant built);

// At most four snapshots, newest first. Entries are used for 120 seconds at their revision;
// the lock is held only to search and to insert, never while a snapshot is built.
class SnapshotCache {
 public:
  static constexpr std::size_t kCapacity = 4;
  static constexpr std::chrono::seconds kMaxAge{120};
  using Clock = std::function<Instant()>;

  SnapshotCache();
  explicit SnapshotCache(Clock clock);

  [[nodiscard]] std::shared_ptr<const Snapshot> find(std::string_view file,
                                                     const store::AccountFilter& visible,
                                                     const store::AccountFilter& scope,
                                                     store::Rev rev) const noexcept;
  // Replaces every entry of the same file and filters and keeps the newest four.
  void insert(std::shared_ptr<const Snapshot> snapshot) noexcept;
  [[nodiscard]] Instant now() const { return clock_(); }
  [[nodiscard]] std::size_t size() const noexcept;
  // Snapshots built for requests of this cache (cache misses and uncached builds).
  [[nodiscard]] std::uint64_t builds() const noexcept;
  void count_build() noexcept;

 private:
  Clock clock_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<const Snapshot>> entries_;
  std::uint64_t builds_ = 0;
};

// The cache every request of the process shares.
[[nodiscard]] SnapshotCache& process_cache();

struct Query {
  std::string q;                    // trimmed and lower-cased; empty: no query
  std::optional<std::string> from;  // trimmed and lower-cased
  std::uint32_t limit = 8;          // 1..50
};

struct Suggestion {
  std::optional<std::string> name;
  std::string address;
  std::optional<std::int64_t> contact_id;
  std::int64_t participant_id = 0;
  std::uint32_t frequency = 0;
  std::optional<std::int64_t> last_used;
  friend bool operator==(const Suggestion&, const Suggestion&) = default;
};

// The ranking pass over one snapshot.
[[nodiscard]] std::vector<Suggestion> rank(const Snapshot& snapshot, const Query& query,
                                           std::int64_t now);

// The ranked suggestions of one request.
[[nodiscard]] Result<std::vector<Suggestion>> suggest(
    const store::Connection& conn, const store::AccountFilter& caller,
    const contract::types::people::ContactSuggestInput& input, std::int64_t now,
    SnapshotCache& cache = process_cache());

// {"items": [...]}, keys sorted, absent values as null.
[[nodiscard]] nlohmann::json to_json(const std::vector<Suggestion>& items);

}  // namespace orvel::people::suggest
