// The query library's side of the operation frame: the core's reading of the clock's zone,
// and the placeholders of operations without a body in this build.
#include <algorithm>
#include <array>

#include <date/tz.h>
#include <nlohmann/json.hpp>

#include "orvel/contract/types/query.h"
#include "orvel/contract/types/sync.h"
#include "orvel/query/ops.h"

namespace orvel::query::ops {
namespace {

namespace cq = contract::types::query;

struct Unbuilt {
  std::string_view name;
  void (*add)(kernel::Registry&, kernel::OpSpec);
};

template <class In>
void placeholder(kernel::Registry& registry, kernel::OpSpec spec) {
  kernel::frame::placeholder<In, QueryService>(registry, std::move(spec));
}

constexpr std::array kUnbuilt = std::to_array<Unbuilt>({
    {"thread.list", &placeholder<cq::ThreadListInput>},
    {"search.parse", &placeholder<cq::SearchParseInput>},
    {"search.query", &placeholder<cq::SearchQueryInput>},
    {"search.remote", &placeholder<cq::SearchRemoteInput>},
    {"thread.getMany", &placeholder<cq::ThreadGetManyInput>},
    {"thread.loadHistory", &placeholder<cq::ThreadIdInput>},
    {"thread.get", &placeholder<cq::ThreadIdInput>},
    {"thread.listRemote", &placeholder<cq::ListRemoteInput>},
});

}  // namespace

core::time::TimeZone zone_of(const date::time_zone* zone) {
  if (zone == nullptr) return core::time::TimeZone::utc();
  return core::time::TimeZone::named(zone->name()).value_or(core::time::TimeZone::utc());
}

core::time::TimeZone zone_of(const kernel::Clock& clock) { return zone_of(clock.tz()); }

void register_unbuilt_operations(kernel::Registry& registry) {
  for (const auto& op : kUnbuilt) {
    if (!registry.contains(op.name)) op.add(registry, spec_of(op.name));
  }
}

void register_operations(kernel::Registry& registry) {
  // A name another library registered first is a wiring error; inserting it again stops
  // start-up with the registry's message rather than letting a placeholder hide it.
  for (const auto& op : kUnbuilt) {
    if (registry.contains(op.name)) op.add(registry, spec_of(op.name));
  }
  register_thread_operations(registry);
  register_search_operations(registry);
  register_calendar_operations(registry);
  register_remote_operations(registry);
  register_view_operations(registry);
  // Bodies that other parts of this library add register here, before the placeholders.
  register_unbuilt_operations(registry);
}

}  // namespace orvel::query::ops
