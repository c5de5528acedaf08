// Edit leases: one window at a time edits a draft. A lease lasts 30 s from its acquisition
// or renewal; once lapsed it no longer blocks changes, and 60 s after that it is stale: it
// no longer blocks other windows from acquiring it and is no longer shown.
//
//   auto info = leases::acquire(tx, draft, "compose-2", /*take_over=*/false);
//   if (!info->acquired) offer_take_over(*info->holder);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "orvel/compose/db.h"
#include "orvel/compose/records.h"

namespace orvel::store {
class Connection;
class WriteTx;
}  // namespace orvel::store

namespace orvel::compose::leases {

inline constexpr std::int64_t kLeaseMs = 30'000;
inline constexpr std::int64_t kStaleAfterMs = 60'000;

struct Holder {
  std::string window;
  std::int64_t lease_until = 0;
  friend bool operator==(const Holder&, const Holder&) = default;
};

// The lease row of the draft, if any.
[[nodiscard]] ApiResult<std::optional<Holder>> holder(const store::Connection& conn,
                                                      const ids::DraftId& draft);
// Whether a lease row no longer counts for acquisition, renewal and reporting.
[[nodiscard]] bool stale(const Holder& holder, std::int64_t now);
[[nodiscard]] ApiResult<LeaseInfo> info(const store::Connection& conn, const ids::DraftId& draft,
                                        const std::optional<std::string>& window, std::int64_t now);
[[nodiscard]] ApiResult<LeaseInfo> acquire(store::WriteTx& tx, const ids::DraftId& draft,
                                           const std::string& window, bool take_over);
[[nodiscard]] ApiResult<LeaseInfo> renew(store::WriteTx& tx, const ids::DraftId& draft,
                                         const std::string& window);
[[nodiscard]] ApiResult<void> release(store::WriteTx& tx, const ids::DraftId& draft,
                                      const std::string& window);

}  // namespace orvel::compose::leases
