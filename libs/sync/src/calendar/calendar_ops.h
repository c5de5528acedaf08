// The calendar operations: the Calendar screen lists the calendars with the default one for
// new events, selects them for Home and availability, asks for a fresh read and waits for
// it, and reports whether it is shown (which quickens the reads).
//
//   ops::register_operations(registry);   // with "calendar.list", "calendar.update",
//                                         // "calendar.refresh" and "calendar.setShown"
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "calendar_listing.h"
#include "orvel/contract/type_info.h"

namespace orvel::sync::ops {

struct CalendarList {
  std::vector<calendar::CalendarInfo> calendars;
  std::optional<CalendarId> default_calendar_id;
  friend bool operator==(const CalendarList&, const CalendarList&) = default;
};
ORVEL_CONTRACT_TYPE(CalendarList);

struct CalendarUpdateInput {
  CalendarId calendar_id;
  std::optional<bool> selected_home;
  std::optional<bool> selected_availability;
  friend bool operator==(const CalendarUpdateInput&, const CalendarUpdateInput&) = default;
};
ORVEL_CONTRACT_TYPE(CalendarUpdateInput);

struct CalendarRefreshed {
  std::uint32_t refreshed = 0;
  std::uint32_t failed = 0;
  friend bool operator==(const CalendarRefreshed&, const CalendarRefreshed&) = default;
};
ORVEL_CONTRACT_TYPE(CalendarRefreshed);

struct CalendarShownInput {
  bool shown = false;
  friend bool operator==(const CalendarShownInput&, const CalendarShownInput&) = default;
};
ORVEL_CONTRACT_TYPE(CalendarShownInput);

}  // namespace orvel::sync::ops
