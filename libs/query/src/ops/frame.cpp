// The query library's side of the operation frame: the core's reading of the clock's zone,
// and the registration of every group.
#include <date/tz.h>
#include <nlohmann/json.hpp>

#include "orvel/query/ops.h"

namespace orvel::query::ops {

core::time::TimeZone zone_of(const date::time_zone* zone) {
  if (zone == nullptr) return core::time::TimeZone::utc();
  return core::time::TimeZone::named(zone->name()).value_or(core::time::TimeZone::utc());
}

core::time::TimeZone zone_of(const kernel::Clock& clock) { return zone_of(clock.tz()); }

void register_operations(kernel::Registry& registry) {
  register_thread_operations(registry);
  register_search_operations(registry);
  register_calendar_operations(registry);
  register_remote_operations(registry);
  register_view_operations(registry);
}

}  // namespace orvel::query::ops
