// The four calendar operations and the codec of their records.
#include "calendar_ops.h"

#include <chrono>
#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

#include "accounts/ops_accounts.h"
#include "orvel/base/expected.h"
#include "orvel/contract/codec.h"
#include "orvel/sync/account_write.h"
#include "orvel/sync/calendar_poll.h"
#include "orvel/sync/engine.h"
#include "orvel/sync/ops.h"
#include "orvel/sync/ops_records.h"

namespace orvel::sync::calendar {

using contract::Presence;
using contract::RecordBuilder;

// The names in quotes are the wire form, kept apart from the C++ member names, so a member can be
// renamed without changing what clients see. The table is built on the first call and reused.
ORVEL_CONTRACT_TYPE(CalendarInfo) {
  using C = CalendarInfo;
  static const contract::TypeInfo info =
      RecordBuilder<C>("CalendarInfo")
          .field("calendarId", &C::calendar_id)
          .field("accountId", &C::account_id)
          .field("name", &C::name)
          .field("color", &C::color, Presence::kOptional)
          .field("primary", &C::primary)
          .field("selectedHome", &C::selected_home)
          .field("selectedAvailability", &C::selected_availability)
          .field("writable", &C::writable)
          .field("timeZone", &C::time_zone, Presence::kOmitEmpty)
          .field("defaultReminders", &C::default_reminders)
          .field("position", &C::position, Presence::kOmitEmpty)
          .describe("A synchronised calendar and the user's choices for it.")
          .build();
  return info;
}

}  // namespace orvel::sync::calendar

namespace orvel::sync::ops {
namespace {

using contract::Presence;
using contract::RecordBuilder;
using contract::Strictness;

// A refresh answers when the reads it asked for finished, or after this long.
constexpr std::chrono::seconds kRefreshWait{30};

// The cast gives null both when the engine has no poller and when it has one of another type, and
// either is answered as not wired. The pointer is borrowed: callers hold the engine for as long as
// they use it.
OpOutcome<calendar_poll::CalendarPoller*> polls_of(engine::SyncEngine& engine) {
  auto* polls = dynamic_cast<calendar_poll::CalendarPoller*>(engine.calendar_polls().get());
  if (!polls) return std::unexpected(kernel::Ctx::not_wired());
  return polls;
}

// Lists inside one read, then asks the engine for the default separately. The default can
// therefore be a calendar that is not in the returned list, when the caller asked for one account
// and the default belongs to another.
OpOutcome<CalendarList> calendar_list_body(const Call& call, OptionalAccountInput in) {
  const auto& engine = call.service;
  const auto visible = engine::caller_filter(call.caller);
  CalendarList out;
  ORVEL_TRY(out.calendars, mapped(engine->access().read([&](SyncTx& tx) {
              return calendar::calendar_list(tx, in.account_id, visible);
            })));
  // The default is chosen among every calendar the caller sees, whichever account was asked.
  ORVEL_TRY(auto chosen, mapped(engine->default_calendar(visible)));
  // Without a choice the field stays empty, which the record allows.
  if (chosen) out.default_calendar_id = chosen->calendar_id;
  return out;
}

// Passes both choices on as optionals, so a field the client left out stays distinct from one sent
// as false and update_selection leaves it alone.
OpOutcome<calendar::CalendarInfo> calendar_update_body(const Call& call, CalendarUpdateInput in) {
  const auto& engine = call.service;
  const auto visible = engine::caller_filter(call.caller);
  const calendar::SelectionPatch patch{in.calendar_id, in.selected_home, in.selected_availability};
  return mapped(engine->calendar_update(patch, visible));
}

// Waits as a task: the thread goes on with other work, the account loops among it.
asio::awaitable<OpOutcome<CalendarRefreshed>> refresh_body(Call call, OptionalAccountInput in) {
  // A copy of the shared pointer, held in the coroutine's frame: the poller pointer and the
  // references handed to the refresh are used across the wait and need the engine alive until it
  // ends.
  const std::shared_ptr<engine::SyncEngine> engine = call.service;
  ORVEL_CO_TRY(auto* polls, polls_of(*engine));
  std::vector<AccountId> accounts;
  // A named account makes a list of one; without a name the refresh covers the accounts this
  // caller can see.
  if (in.account_id) {
    accounts.push_back(*in.account_id);
  } else {
    ORVEL_CO_TRY(auto rows, mapped(accounts::visible_accounts(*engine, call.caller)));
    for (const auto& row : rows) accounts.push_back(row.id);
  }
  // An asio awaitable does nothing until it is awaited, and it can't be copied, hence the move on
  // the next line. The account list is moved in because the refresh keeps its own.
  auto refreshing = calendar_poll::refresh(*engine, *polls, std::move(accounts), kRefreshWait);
  const auto tally = co_await std::move(refreshing);
  // The numbers count accounts, not calendars. Paused accounts are in neither, so the sum can be
  // smaller than the number asked for: three accounts, one of them paused, may give 2 and 0.
  co_return CalendarRefreshed{tally.refreshed, tally.failed};
}

// The poller keeps one shown flag for all callers, so the latest report wins. The account list
// only says whose calendars to freshen now, and it is limited to those the caller sees.
OpOutcome<Empty> set_shown_body(const Call& call, CalendarShownInput in) {
  const auto& engine = call.service;
  ORVEL_TRY(auto* polls, polls_of(*engine));
  ORVEL_TRY(auto rows, mapped(accounts::visible_accounts(*engine, call.caller)));
  std::vector<AccountId> accounts;
  accounts.reserve(rows.size());
  for (const auto& row : rows) accounts.push_back(row.id);
  polls->set_calendar_shown(in.shown, accounts);
  return Empty{};
}

}  // namespace

ORVEL_CONTRACT_TYPE(CalendarList) {
  static const contract::TypeInfo info =
      RecordBuilder<CalendarList>("CalendarList")
          .field("calendars", &CalendarList::calendars)
          .field("defaultCalendarId", &CalendarList::default_calendar_id, Presence::kOptional)
          .build();
  return info;
}

// Both selections are optional so that a client can change one without knowing the other.
ORVEL_CONTRACT_TYPE(CalendarUpdateInput) {
  using U = CalendarUpdateInput;
  static const contract::TypeInfo info =
      RecordBuilder<U>("CalendarUpdateInput", Strictness::kStrict)
          .field("calendarId", &U::calendar_id)
          .field("selectedHome", &U::selected_home, Presence::kOptional)
          .field("selectedAvailability", &U::selected_availability, Presence::kOptional)
          .build();
  return info;
}

ORVEL_CONTRACT_TYPE(CalendarRefreshed) {
  static const contract::TypeInfo info = RecordBuilder<CalendarRefreshed>("CalendarRefreshed")
                                             .field("refreshed", &CalendarRefreshed::refreshed)
                                             .field("failed", &CalendarRefreshed::failed)
                                             .build();
  return info;
}

ORVEL_CONTRACT_TYPE(CalendarShownInput) {
  static const contract::TypeInfo info =
      RecordBuilder<CalendarShownInput>("CalendarShownInput", Strictness::kStrict)
          .field("shown", &CalendarShownInput::shown)
          .build();
  return info;
}

// The handlers come in two shapes: refresh_body is a coroutine because it waits for reads, the
// others answer directly. Each name is the key its spec is looked up by, so it must agree with the
// operation table.
void register_calendar_operations(kernel::Registry& registry) {
  using kernel::frame::add;
  add(registry, spec_of(table(), "calendar.list"), &calendar_list_body,
      &OptionalAccountInput::account_id);
  add(registry, spec_of(table(), "calendar.update"), &calendar_update_body);
  add(registry, spec_of(table(), "calendar.refresh"), &refresh_body,
      &OptionalAccountInput::account_id);
  add(registry, spec_of(table(), "calendar.setShown"), &set_shown_body);
}

}  // namespace orvel::sync::ops
