// The event import of an account's calendars: each calendar's events within a window around
// now are listed at the provider (from the calendar's sync token while its window still
// fits) and stored in one write per calendar, which keeps local edits made while the
// provider was asked; the rules of new recurring series, and of those an occurrence of which
// changed, are read afterwards (a series stays marked until its rule is read).
//
//   ORVEL_TRY_VOID(calendar::read_events(engine, account, rows, settings, *provider));
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "orvel/kernel/provider.h"
#include "orvel/sync/engine.h"
#include "orvel/sync/repo.h"

namespace orvel::sync::calendar {

inline constexpr Ts kDayMs = 86'400'000;
// A stored token serves while both ends of its window lie this close to the current one.
inline constexpr Ts kTokenSlackMs = 7 * kDayMs;
// Series masters read per calendar and import.
inline constexpr std::size_t kSeriesPerImport = 25;

struct EventWindow {
  Ts start = 0;
  Ts end = 0;
  friend bool operator==(const EventWindow&, const EventWindow&) = default;
};

// From now minus `days_back` days to now plus `days_ahead` days (at least one).
[[nodiscard]] EventWindow event_window(Ts now, std::uint64_t days_back, std::uint64_t days_ahead);

// The calendar's token when it was issued for a window within a week of `window`.
[[nodiscard]] std::optional<std::string> usable_token(const CalendarRow& row,
                                                      const EventWindow& window);

// What one calendar's listing hands to its write.
struct ListedEvents {
  AccountId account{};
  CalendarId calendar{};
  Ts now = 0;
  EventWindow window{};
  // No usable token: the listing read the whole window.
  bool full = false;
  // Fingerprints taken before the provider was asked, by provider id.
  std::map<std::string, std::string> fingerprints{};
  std::vector<kernel::provider::RemoteEvent> events{};
  std::optional<std::string> token_from{};
  std::optional<std::string> next_token{};
};

struct ImportOutcome {
  // Series of the events that changed, first met first.
  std::vector<std::string> recurring_ids;
  // Listed events not written because the local copy changed meanwhile.
  std::uint64_t held_back = 0;
  friend bool operator==(const ImportOutcome&, const ImportOutcome&) = default;
};

// What the write of a listing needs that no store read decides, worked out before the write
// transaction so the store writer is not held for it.
struct PreparedListing {
  // One per listed event, in the listing's order: the row it is written as, none for an
  // event that is not stored (cancelled, a working-location entry) and for a series master.
  std::vector<std::optional<EventRow>> rows{};
  // Provider ids of the listed events that are neither cancelled nor working-location.
  std::unordered_set<std::string> alive{};
  // Provider ids of the series masters that came with the listing.
  std::vector<std::string> masters{};
};

[[nodiscard]] PreparedListing prepare_listing(const ListedEvents& listed);

// The write of one calendar's listing (one write transaction); `prepared` is
// prepare_listing(listed).
[[nodiscard]] Result<ImportOutcome> import_listing(SyncTx& tx, const ListedEvents& listed,
                                                   const PreparedListing& prepared);
// Prepares inside the write: for small listings only.
[[nodiscard]] Result<ImportOutcome> import_listing(SyncTx& tx, const ListedEvents& listed);

// The events of the account's calendars, stored calendar by calendar; the cursor's
// calendars_synced_at tells readers whether a complete import has finished.
[[nodiscard]] Result<void> read_events(engine::SyncEngine& engine, AccountId account,
                                       std::span<const CalendarRow> calendars,
                                       const engine::SyncSettings& settings,
                                       kernel::provider::CalendarProvider& provider);

}  // namespace orvel::sync::calendar
