// When each account's calendars are read again, and the calendar step that reads them: more
// often while the Calendar screen is shown, less often while the app is hidden, at once
// when somebody asks, and only every 15 minutes after a failure that the user must fix.
// The poll records live in memory and start empty at every start.
//
//   auto polls = std::make_shared<calendar_poll::CalendarPoller>();
//   auto engine = SyncEngine::builder(store, hub, clock).calendar_polls(polls).build();
//   auto ticket = polls->ask(account, 0ms, /*force_full=*/true);   // the loop is woken
//   co_await polls->served_within({{account, *ticket}}, 30s);
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "orvel/sync/engine.h"

namespace orvel::sync::calendar_poll {

using Mono = std::chrono::steady_clock::time_point;
using Duration = std::chrono::nanoseconds;

inline constexpr std::chrono::seconds kQuietAfterRefusal{900};
inline constexpr std::chrono::seconds kFullEvery{900};
inline constexpr std::chrono::seconds kRetryAtLeast{120};
inline constexpr std::chrono::seconds kUnreadableWait{60};

// One account's poll record.
struct CalendarPoll {
  // Start of the latest poll.
  std::optional<Mono> last_poll;
  // Start of the latest poll that succeeded and read the calendar list too.
  std::optional<Mono> last_full;
  std::uint64_t started = 0;
  // `started` when the latest poll ended.
  std::uint64_t finished = 0;
  // A poll was asked for and none has begun since.
  bool requested = false;
  // The next poll reads the calendar list too.
  bool force_full = false;
  bool failed = false;
  // The latest failure is one only the user can fix (sign-in, scope, permanent refusal).
  bool needs_user = false;
  // The poll asked for is a new account's first import (its failure is logged as such).
  bool first_import = false;
  friend bool operator==(const CalendarPoll&, const CalendarPoll&) = default;
};

// Poll now (a full read of the calendar list too, or only the events), or not before `wait`.
struct CalendarDue {
  bool now = false;
  bool full = false;
  Duration wait{0};
  static CalendarDue due(bool full) { return {true, full, Duration{0}}; }
  static CalendarDue in(Duration wait) { return {false, false, wait}; }
  friend bool operator==(const CalendarDue&, const CalendarDue&) = default;
};

// The decision from a copy of the record: `since_synced` is the age of the cursor's
// calendars_synced_at (none when absent).
[[nodiscard]] CalendarDue calendar_due(const CalendarPoll& poll, Mono now, Duration cadence,
                                       std::optional<Duration> since_synced);

// 20 s while the Calendar screen is shown, 60 s while the app is visible otherwise, 120 s
// while it is hidden.
[[nodiscard]] Duration cadence_of(engine::Visibility visibility, bool calendar_shown);

// Whether a failure is one only the user can fix.
[[nodiscard]] bool needs_user(const SyncError& error);

// (account, ticket) pairs of asked-for polls.
using Tickets = std::vector<std::pair<AccountId, std::uint64_t>>;

struct RefreshTally {
  std::uint32_t refreshed = 0;
  std::uint32_t failed = 0;
  friend bool operator==(const RefreshTally&, const RefreshTally&) = default;
};

// The engine's calendar polls. The engine that owns it attaches itself at construction;
// every other call comes after that and before the engine goes.
class CalendarPoller final : public engine::CalendarPolls {
 public:
  // `mono` reads the monotonic clock (tests pass their own).
  explicit CalendarPoller(std::function<Mono()> mono = [] {
    return std::chrono::steady_clock::now();
  });

  void attach(engine::SyncEngine& engine) override;
  std::optional<std::chrono::milliseconds> due_in(AccountId account) override;
  void want(AccountId account, std::chrono::milliseconds min_age, bool force_full) override;
  void want_first_import(AccountId account) override;
  void step(AccountId account, const kernel::CancelToken& stop) override;

  // Whether the account's calendars are due; a minute's wait for an account that cannot
  // or must not be read (paused, signed out, being removed, no cursor).
  [[nodiscard]] CalendarDue due_now(AccountId account);
  // Asks for a poll unless one began less than `min_age` ago (or a refused one less than
  // 15 minutes ago, when `min_age` is not zero); the ticket is the number of the poll that
  // serves it. Wakes the account's loop when it asked.
  std::optional<std::uint64_t> ask(AccountId account, Duration min_age, bool force_full,
                                   bool first_import = false);
  // Whether the Calendar screen is shown; showing it asks for the accounts' calendars.
  void set_calendar_shown(bool shown, std::span<const AccountId> accounts);
  // One calendar step: does nothing unless due; whether it ran.
  bool run_step(AccountId account, const kernel::CancelToken& stop);

  // Waits until every ticket is served or `timeout` passed, without holding the lock or its
  // thread (the loops that serve the tickets may run on it); a cancelled wait ends at once.
  [[nodiscard]] asio::awaitable<void> served_within(Tickets tickets, Duration timeout) const;
  // Served tickets whose poll succeeded (or a later one ran) count as refreshed.
  [[nodiscard]] RefreshTally tally(const Tickets& tickets) const;
  [[nodiscard]] std::optional<CalendarPoll> poll_of(AccountId account) const;
  [[nodiscard]] bool calendar_shown() const;
  // The number of finished calendar steps.
  [[nodiscard]] std::uint64_t polls_finished() const;

 private:
  Result<void> read_calendars(AccountId account, bool full, const kernel::CancelToken& stop);
  bool served(const Tickets& tickets) const;

  std::function<Mono()> mono_;
  engine::SyncEngine* engine_ = nullptr;
  // The calendar poll lock: held only for short record updates.
  mutable std::mutex mu_;
  std::map<AccountId, CalendarPoll> polls_;
  bool shown_ = false;
  std::uint64_t signal_ = 0;
};

// Asks each account that can be read now for a full read of its calendars and waits up to
// `timeout` for those reads (served_within). Paused and removed accounts count nowhere; an
// account that cannot be read (signed out, no running loop, unreadable row) counts as failed.
// Both must outlive the task.
[[nodiscard]] asio::awaitable<RefreshTally> refresh(engine::SyncEngine& engine,
                                                    CalendarPoller& polls,
                                                    std::vector<AccountId> accounts,
                                                    Duration timeout);

}  // namespace orvel::sync::calendar_poll
