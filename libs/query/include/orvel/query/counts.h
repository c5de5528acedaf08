// Navigation and view counts: unread and total threads per view pill, list section and
// label folder, with each view's share per account. The whole navigation set is cached
// per set of visible accounts and served only while the store revision is unchanged and
// for at most a minute.
//
//   if (auto hit = cache.get(filter, rev, now)) return *hit;
//   auto counts = counts::nav_counts(conn, filter, time, languages);
//   if (counts) cache.put(filter, *counts, now);
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvel/contract/ids.h"
#include "orvel/contract/types/common.h"
#include "orvel/contract/wire.h"
#include "orvel/core/search.h"
#include "orvel/query/sql.h"
#include "orvel/store/account_filter.h"
#include "orvel/store/connection.h"

namespace orvel::query {

struct CountPair {
  std::uint32_t unread = 0;
  std::uint32_t total = 0;
  friend bool operator==(const CountPair&, const CountPair&) = default;
};

struct AccountCount {
  contract::ids::AccountId account_id;
  std::uint32_t unread = 0;
  std::uint32_t total = 0;
  friend bool operator==(const AccountCount&, const AccountCount&) = default;
};

struct ViewCount {
  std::string view;  // a view key or "all"
  std::uint32_t unread = 0;
  std::uint32_t total = 0;
  std::vector<AccountCount> per_account;
  friend bool operator==(const ViewCount&, const ViewCount&) = default;
};

struct SectionCount {
  contract::types::common::ListSection section{};
  CountPair count;
  friend bool operator==(const SectionCount&, const SectionCount&) = default;
};

struct FolderCount {
  contract::ids::AccountId account_id;
  contract::ids::LabelId label_id;
  CountPair count;
  friend bool operator==(const FolderCount&, const FolderCount&) = default;
};

struct NavCounts {
  contract::wire::Rev rev;
  std::vector<ViewCount> views;
  std::vector<SectionCount> sections;
  std::vector<FolderCount> folders;
  friend bool operator==(const NavCounts&, const NavCounts&) = default;
};

struct ViewCountsOutput {
  contract::wire::Rev rev;
  std::vector<ViewCount> counts;
  friend bool operator==(const ViewCountsOutput&, const ViewCountsOutput&) = default;
};

// The navigation sets of the last minute, one per set of visible accounts.
class CountsCache {
 public:
  static constexpr std::int64_t kMaxAgeMs = 59'999;
  static constexpr std::size_t kMaxEntries = 64;

  // The cached set when it was computed at `rev` and stored 0 to 59999 ms before now.
  [[nodiscard]] std::optional<NavCounts> get(const store::AccountFilter& filter,
                                             contract::wire::Rev rev, std::int64_t now) const;
  // Stores the set; a map holding more than 64 entries is emptied first.
  void put(const store::AccountFilter& filter, const NavCounts& counts, std::int64_t now);
  [[nodiscard]] std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::pair<std::int64_t, NavCounts>> entries_;
};

namespace counts {

// The counts of the given view keys in their order (duplicates kept), or of "all" and
// every view of the catalogue. A key whose view does not exist counts zero.
[[nodiscard]] ApiResult<std::vector<ViewCount>> view_counts(
    const store::Connection& conn, const store::AccountFilter& filter,
    const std::optional<std::vector<std::string>>& keys, const core::search::TimeContext& time,
    const std::vector<std::string>& languages);

// Views, sections and folders at the current revision.
[[nodiscard]] ApiResult<NavCounts> nav_counts(const store::Connection& conn,
                                              const store::AccountFilter& filter,
                                              const core::search::TimeContext& time,
                                              const std::vector<std::string>& languages);

}  // namespace counts

}  // namespace orvel::query
