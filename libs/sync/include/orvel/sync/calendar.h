// The calendar side of synchronisation: what a provider calendar and event become in the
// calendar tables, and the small write bodies the calendar refresh runs around its event
// import (the calendar list, the first-import and completion marks of the cursor, the rules
// of recurring series).
//
//   ORVEL_TRY(auto rows, access.write([&](SyncTx& tx) {
//     return calendar::store_calendar_list(tx, account, listed, now);
//   }));
//   EventExtra extra = calendar::extra_of(remote_event);   // never fails
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/kernel/provider.h"
#include "orvel/sync/repo.h"

namespace orvel::sync::calendar {

using kernel::provider::RemoteCalendar;
using kernel::provider::RemoteEvent;

using sync::EventExtra;

[[nodiscard]] EventExtra extra_of(const RemoteEvent& event);

// {"startsAt","endsAt","allDay","timeZone"} of a series master, so that a series can be
// expanded beyond the synchronised window.
[[nodiscard]] std::string master_json(const RemoteEvent& master);

// The stored row of one listed event of the calendar.
[[nodiscard]] EventRow event_row_of(CalendarId calendar, const RemoteEvent& event);

// A decimal integer with an optional sign and nothing else; none on overflow.
[[nodiscard]] std::optional<std::int64_t> parse_decimal(std::string_view text);

// Whether the granted scopes (white-space separated) hold a scope that writes calendars.
[[nodiscard]] bool grant_writes_calendar(std::string_view granted_scopes);

// The provider's calendar list into the account's calendar rows: vanished calendars go
// with their events (the calendar-change hooks see their earlier state), listed ones are
// inserted or updated keeping the user's selections and the sync token. An empty list never
// removes stored calendars: the provider always lists at least the primary one, so an
// empty answer is a hiccup, not a deletion. Gives the rows in the list's order (the stored
// rows when the list was empty).
[[nodiscard]] Result<std::vector<CalendarRow>> store_calendar_list(
    SyncTx& tx, AccountId account, std::span<const RemoteCalendar> listed, Ts now);

// The cursor's calendars_synced_at at the start of an event import.
struct FirstImportMark {
  bool has_cursor = false;
  std::optional<Ts> synced_at;
  friend bool operator==(const FirstImportMark&, const FirstImportMark&) = default;
};

// Marks a first import (calendars_synced_at NULL becomes 0) and gives the value seen.
[[nodiscard]] Result<FirstImportMark> mark_first_import(SyncTx& tx, AccountId account);

// Closes an import: an incomplete one clears calendars_synced_at; a complete one stamps it
// with `now` unless another writer changed it since `seen`.
[[nodiscard]] Result<void> finish_read_mark(SyncTx& tx, AccountId account, bool incomplete,
                                            const FirstImportMark& seen, Ts now);

// The rule of one series master, read from the provider.
[[nodiscard]] Result<void> store_series(SyncTx& tx, CalendarId calendar, std::string_view remote_id,
                                        std::span<const std::string> recurrence,
                                        std::optional<std::string_view> etag,
                                        std::string_view master, Ts fetched_at);
// A series whose master the provider no longer has: stored as read, so it is not asked for
// again.
[[nodiscard]] Result<void> store_series_placeholder(SyncTx& tx, CalendarId calendar,
                                                    std::string_view remote_id, Ts fetched_at);

}  // namespace orvel::sync::calendar
