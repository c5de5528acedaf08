// The owner's busy time: timed events of the calendars chosen for availability, stored by
// calendar sync, for one account or its whole context group; the provider's free/busy
// answer when it comes within five seconds; and the lines that tell a model about it.
//
//   ORVEL_TRY(auto own, availability::local_busy(conn, account, now));
//   auto [busy, fresh] = co_await availability::free_busy(own.busy, calendars, group, hub,
//                                                         account, now, 10);
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "orvel/assist/db.h"

namespace orvel::store {
class Connection;
}
namespace orvel::kernel {
class ProviderHub;
}

namespace orvel::assist::availability {

struct Busy {
  std::int64_t from = 0;
  std::int64_t to = 0;
  friend bool operator==(const Busy&, const Busy&) = default;
};

struct BusyList {
  std::vector<Busy> busy;
  std::optional<std::int64_t> synced_at;  // when the calendars were last synchronised
};

// Busy time is looked at this far ahead (60 days).
inline constexpr std::int64_t kBusyWindowMs = 5'184'000'000;
// How long a free/busy question to the provider may take.
inline constexpr std::chrono::seconds kFreeBusyDeadline{5};

[[nodiscard]] Result<BusyList> local_busy(const store::Connection& conn, std::int64_t account,
                                          std::int64_t from);
[[nodiscard]] Result<std::vector<std::string>> availability_calendars(const store::Connection& conn,
                                                                      std::int64_t account);
// The other live accounts of the account's context group that have an availability calendar.
[[nodiscard]] Result<BusyList> other_busy_in_group(const store::Connection& conn,
                                                   std::int64_t account, std::int64_t from);
// The account's busy time with its group's, sorted, each interval once. Its time is the
// oldest synchronisation among the calendars read: the account's own counts only when it
// has a calendar chosen for availability.
[[nodiscard]] Result<BusyList> local_busy_group(const store::Connection& conn, std::int64_t account,
                                                std::int64_t from);

struct Conflict {
  std::optional<std::string> title;
  std::int64_t starts_at = 0;
  std::int64_t ends_at = 0;
};
// The earliest busy event of the account or its group overlapping [from, to).
[[nodiscard]] Result<std::optional<Conflict>> conflicting_event(const store::Connection& conn,
                                                                std::int64_t account,
                                                                std::int64_t from, std::int64_t to);

// The provider's busy time for [from, from + days) plus the group's, with `true`; on any
// failure, without a hub or calendars, or after the deadline, the stored busy time with
// `false`. Never fails.
asio::awaitable<std::pair<std::vector<Busy>, bool>> free_busy(
    std::vector<Busy> local, std::vector<std::string> calendars, std::vector<Busy> group,
    std::shared_ptr<kernel::ProviderHub> hub, std::int64_t account, std::int64_t from,
    std::int64_t days, std::chrono::milliseconds deadline = kFreeBusyDeadline);

// "busy 2027-03-15 10:00 – 2027-03-15 11:00" per interval, at most 40, joined by line feeds.
[[nodiscard]] std::string describe(const std::vector<Busy>& busy, std::int32_t offset);

}  // namespace orvel::assist::availability
