// The two calendar read operations of the Calendar screen: each one reader job over the
// caller's accounts, answered by the event listing or the event detail.
#include <nlohmann/json.hpp>

#include "orvel/query/events.h"
#include "orvel/query/ops.h"

namespace orvel::query::ops {

namespace {

ApiResult<events::CalendarEventsOutput> calendar_events(const store::Connection& conn,
                                                        const Call& call,
                                                        const events::CalendarEventsInput& input) {
  return events::list(conn, sql::scoped(call.caller, input.account_ids), input, call.now);
}

ApiResult<events::CalendarEvent> calendar_event(const store::Connection& conn, const Call& call,
                                                const events::CalendarEventGetInput& input) {
  return events::get(conn, call.accounts, input);
}

}  // namespace

void register_calendar_operations(kernel::Registry& registry) {
  kernel::frame::add(registry, spec_of(table(), "calendar.events"), &calendar_events);
  kernel::frame::add(registry, spec_of(table(), "calendar.event"), &calendar_event);
}

}  // namespace orvel::query::ops
