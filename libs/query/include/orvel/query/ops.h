// The query operations: their registration through the kernel's operation frame. Every
// body gets the frame's Call over the query service: the clock read once, the caller's
// accounts, and one job on the store's reader pool or writer, whose answer the call awaits.
//
//   ops::register_operations(registry);                         // once, at start-up
//   kernel::frame::add(registry, ops::spec_of(ops::table(), "thread.get"), &thread_get);
//   // inside a body with steps of its own:
//   auto reading = ops::read<Page>(call.service->db(), std::move(job));  // job: ReadFn<Page>
//   ORVEL_CO_TRY(auto page, co_await std::move(reading));  // named: g++ 12 and temporaries
#pragma once

#include <span>
#include <string_view>

#include "orvel/core/search.h"
#include "orvel/core/time.h"
#include "orvel/kernel/catalogue.h"
#include "orvel/kernel/clock.h"
#include "orvel/kernel/op_frame.h"
#include "orvel/query/service.h"
#include "orvel/query/sql.h"
#include "orvel/store/account_filter.h"
#include "orvel/store/connection.h"
#include "orvel/store/write_tx.h"

namespace orvel::query::ops {

// Registers every query and calendar read operation, each exactly once; a name another
// library registered first stops start-up (the registry's "registered twice").
void register_operations(kernel::Registry& registry);

// The groups register_operations inserts; each stands alone for tests.
void register_thread_operations(kernel::Registry& registry);
void register_search_operations(kernel::Registry& registry);
void register_calendar_operations(kernel::Registry& registry);
void register_remote_operations(kernel::Registry& registry);
void register_view_operations(kernel::Registry& registry);

// The names this library registers.
[[nodiscard]] std::span<const std::string_view> operation_names();
// This library's own rows of its operations: topics and description; callers, scope, kind
// and flags are the kernel catalogue's. spec_of(table(), name) is the registered spec; a
// name that is not one of this library's operations stops the program (a wiring error).
[[nodiscard]] std::span<const kernel::catalogue::OwnRow> table();
using kernel::catalogue::spec_of;

// What a body works with: the frame's call over the query service.
using Call = kernel::frame::Call<QueryService>;

// The zone of a kernel clock reading as the core's time rules take it (UTC when it has no
// name the zone database knows).
[[nodiscard]] core::time::TimeZone zone_of(const date::time_zone* zone);
[[nodiscard]] core::time::TimeZone zone_of(const kernel::Clock& clock);
[[nodiscard]] inline core::time::TimeZone zone_of(const Call& call) { return zone_of(call.zone); }
[[nodiscard]] inline core::search::TimeContext time_of(const Call& call) {
  return {zone_of(call), call.now};
}

// The frame's store jobs, for bodies that run several.
using kernel::frame::read;
using kernel::frame::ReadFn;
using kernel::frame::ReadJob;
using kernel::frame::run_read;
using kernel::frame::run_write;
using kernel::frame::write;
using kernel::frame::WriteFn;
using kernel::frame::WriteJob;

}  // namespace orvel::query::ops
