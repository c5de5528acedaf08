// The calendar listing in display order, its records, the selection write and the default.
#include "calendar_listing.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>
#include <map>
#include <utility>

#include "orvel/base/expected.h"
#include "orvel/contract/codec.h"
#include "orvel/contract/json_int.h"
#include "orvel/sync/calendar.h"

namespace orvel::sync::calendar {
namespace {

using contract::types::sync::EventReminder;
using contract::types::sync::ReminderMethod;

// Sorts the calendars of an account without a stored row behind those of the accounts that have
// one.
constexpr std::int64_t kMissingAccountOrd = std::numeric_limits<std::int64_t>::max();

// An absent role compares unequal to both names, so a calendar without a stored role counts as
// read-only.
bool writable_role(const std::optional<std::string>& role) {
  return role == "owner" || role == "writer";
}

// One listed row with the key it sorts by.
struct Sorted {
  CalendarRow row;
  std::int64_t ord = 0;
};

// Account order comes first. The account id then keeps accounts of equal ord apart, such as
// several missing ones, so each account's rows stay in one run; calendar_list needs that to number
// them. The row id settles what is left.
bool listed_before(const Sorted& a, const Sorted& b) {
  if (a.ord != b.ord) return a.ord < b.ord;
  if (a.row.account_id != b.row.account_id) return a.row.account_id < b.row.account_id;
  if (a.row.is_primary != b.row.is_primary) return a.row.is_primary;
  if (a.row.position != b.row.position) {
    // The two differ, so at most one is empty here; the row that has a position goes first.
    if (!a.row.position || !b.row.position) return a.row.position.has_value();
    return *a.row.position < *b.row.position;
  }
  return a.row.id < b.row.id;
}

}  // namespace

// All or nothing: "[10,30]" gives two popups, but "[10,-5]" gives none, not just the 10.
std::vector<EventReminder> default_reminders_of(const std::optional<std::string>& json) {
  std::vector<EventReminder> out;
  if (!json) return out;
  // The shared reader: JSON's own white space around the array, the codec's nesting budget.
  const auto parsed = contract::parse_json(*json);
  if (!parsed || !parsed->is_array()) return out;
  for (const auto& item : *parsed) {
    const std::optional<std::int64_t> minutes = contract::json_i64(item);
    // The range is checked before the cast below, which would otherwise wrap a large number into a
    // wrong but valid-looking one.
    if (!minutes || *minutes < 0 || *minutes > std::numeric_limits<std::uint32_t>::max()) return {};
    out.push_back({ReminderMethod::kPopup, static_cast<std::uint32_t>(*minutes)});
  }
  return out;
}

Result<CalendarInfo> info_of(SyncTx& tx, const CalendarRow& row) {
  ORVEL_TRY(const auto account, tx.account(row.account_id));
  CalendarInfo out;
  out.calendar_id = row.id;
  out.account_id = row.account_id;
  out.name = row.name.value_or("");
  out.color = row.color;
  out.primary = row.is_primary;
  out.selected_home = row.selected_home;
  out.selected_availability = row.selected_availability;
  // Role, account row and grant must all agree; a missing account makes the calendar read-only,
  // not an error.
  out.writable =
      writable_role(row.access_role) && account && grant_writes_calendar(account->granted_scopes);
  out.time_zone = row.time_zone;
  out.default_reminders = default_reminders_of(row.default_reminders_json);
  return out;
}

Result<std::vector<CalendarInfo>> calendar_list(SyncTx& tx, std::optional<AccountId> account,
                                                const AccountVisible& visible) {
  ORVEL_TRY(auto rows, tx.calendars(account));
  std::vector<Sorted> kept;
  // Remembers each account's ord, so an account with many calendars is looked up once.
  std::map<AccountId, std::int64_t> ords;
  for (auto& row : rows) {
    if (!visible(row.account_id)) continue;
    auto known = ords.find(row.account_id);
    if (known == ords.end()) {
      ORVEL_TRY(const auto owner, tx.account(row.account_id));
      known = ords.emplace(row.account_id, owner ? owner->ord : kMissingAccountOrd).first;
    }
    kept.push_back({std::move(row), known->second});
  }
  std::ranges::stable_sort(kept, listed_before);
  std::vector<CalendarInfo> out;
  out.reserve(kept.size());
  std::int64_t place = 0;
  for (const auto& entry : kept) {
    ORVEL_TRY(auto info, info_of(tx, entry.row));
    // Counts within a run of one account: rows of accounts A, A, B get 0, 1, 0.
    place = !out.empty() && out.back().account_id == info.account_id ? place + 1 : 0;
    info.position = place;
    out.push_back(std::move(info));
  }
  return out;
}

Result<CalendarInfo> update_selection(SyncTx& tx, const SelectionPatch& patch,
                                      const AccountVisible& visible) {
  ORVEL_TRY(auto row, tx.calendar(patch.calendar_id));
  // An unknown calendar and a hidden one get the same answer, so the caller can't learn that a
  // hidden one exists.
  if (!row || !visible(row->account_id)) return std::unexpected(SyncError::not_found());
  // A choice absent from the patch keeps its stored value.
  if (patch.selected_home) row->selected_home = *patch.selected_home;
  if (patch.selected_availability) row->selected_availability = *patch.selected_availability;
  ORVEL_TRY_VOID(tx.put_calendar(*row));
  tx.changed(Topic::kAccount, row->account_id);
  return info_of(tx, *row);
}

std::optional<CalendarId> choose_default(std::span<const CalendarInfo> listed,
                                         std::optional<CalendarId> configured) {
  // A configured calendar that is unlisted or read-only is passed over without an error, and the
  // search below decides.
  if (configured) {
    const auto it = std::ranges::find_if(
        listed, [&](const CalendarInfo& c) { return c.calendar_id == *configured && c.writable; });
    if (it != listed.end()) return it->calendar_id;
  }
  // The first round takes only primaries, the second any writable calendar. Within a round the
  // order of the list decides.
  for (const bool want_primary : {true, false}) {
    const auto it = std::ranges::find_if(
        listed, [&](const CalendarInfo& c) { return c.writable && (c.primary || !want_primary); });
    if (it != listed.end()) return it->calendar_id;
  }
  return std::nullopt;
}

}  // namespace orvel::sync::calendar
