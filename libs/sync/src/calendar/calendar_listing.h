// The calendars as the Calendar screen and new events see them: listed in display order
// (account order, primary first, then the provider's order), each with whether the account's
// grant lets it be written, and the two selections the user may change.
//
//   ORVEL_TRY(auto listed, access.read([&](SyncTx& tx) {
//     return calendar::calendar_list(tx, std::nullopt, visible);
//   }));
//   auto target = calendar::choose_default(listed, settings.default_calendar);
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "orvel/contract/type_info.h"
#include "orvel/contract/types/sync.h"
#include "orvel/sync/repo.h"
#include "orvel/sync/work_select.h"

namespace orvel::sync::calendar {

// Which accounts the caller may see.
using AccountVisible = phases::AccountFilter;

// One calendar as the operations answer it.
struct CalendarInfo {
  CalendarId calendar_id;
  AccountId account_id;
  std::string name;
  std::optional<std::string> color;
  bool primary = false;
  bool selected_home = false;
  bool selected_availability = false;
  bool writable = false;
  std::optional<std::string> time_zone;
  std::vector<contract::types::sync::EventReminder> default_reminders;
  // The place among the listed calendars of its account; set by listings only.
  std::optional<std::int64_t> position;
  friend bool operator==(const CalendarInfo&, const CalendarInfo&) = default;
};
ORVEL_CONTRACT_TYPE(CalendarInfo);

// Stored reminder minutes ("[10,30]") as popup reminders; anything else reads as none.
[[nodiscard]] std::vector<contract::types::sync::EventReminder> default_reminders_of(
    const std::optional<std::string>& json);

// The record of one stored calendar (without a position).
[[nodiscard]] Result<CalendarInfo> info_of(SyncTx& tx, const CalendarRow& row);

// The visible calendars of one account, or of all, in display order.
[[nodiscard]] Result<std::vector<CalendarInfo>> calendar_list(SyncTx& tx,
                                                              std::optional<AccountId> account,
                                                              const AccountVisible& visible);

// The selections of one visible calendar; NotFound for a calendar the caller may not see.
struct SelectionPatch {
  CalendarId calendar_id{};
  std::optional<bool> selected_home{};
  std::optional<bool> selected_availability{};
};
[[nodiscard]] Result<CalendarInfo> update_selection(SyncTx& tx, const SelectionPatch& patch,
                                                    const AccountVisible& visible);

// Where new events go: the configured calendar when it is listed and writable, else the
// first writable primary calendar, else the first writable one.
[[nodiscard]] std::optional<CalendarId> choose_default(std::span<const CalendarInfo> listed,
                                                       std::optional<CalendarId> configured);

}  // namespace orvel::sync::calendar
