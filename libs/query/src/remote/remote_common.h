// What the remote search, the remote listing and the history load share: the caller's
// account check, the context clock's zone and the services they take from the context.
#pragma once

#include <algorithm>
#include <memory>
#include <string>

#include <date/tz.h>

#include "orvel/base/expected.h"
#include "orvel/core/time.h"
#include "orvel/kernel/caller.h"
#include "orvel/kernel/clock.h"
#include "orvel/kernel/context.h"
#include "orvel/kernel/mail_ingest.h"
#include "orvel/kernel/provider_hub.h"
#include "orvel/query/service.h"

namespace orvel::query::remote::detail {

// Whether a caller limited to certain accounts may see this one.
inline bool caller_sees(const kernel::Caller& caller, contract::ids::AccountId account) {
  if (!caller.accounts) return true;
  return std::find(caller.accounts->begin(), caller.accounts->end(), account) !=
         caller.accounts->end();
}

// The clock's zone as the row builders take it; UTC when the zone is unknown to them.
inline core::time::TimeZone clock_zone(const kernel::Clock& clock) {
  const date::time_zone* zone = clock.tz();
  if (zone == nullptr) return core::time::TimeZone::utc();
  auto named = core::time::TimeZone::named(zone->name());
  return named ? *named : core::time::TimeZone::utc();
}

struct RemoteServices {
  std::shared_ptr<QueryService> query;
  std::shared_ptr<kernel::ProviderHub> hub;
  std::shared_ptr<kernel::MailIngestApi> ingest;
};

inline std::expected<RemoteServices, ApiError> remote_services(const kernel::Ctx& ctx) {
  RemoteServices out;
  ORVEL_TRY(out.query, ctx.service<QueryService>());
  ORVEL_TRY(out.hub, ctx.service<kernel::ProviderHub>());
  ORVEL_TRY(out.ingest, ctx.service<kernel::MailIngestApi>());
  return out;
}

}  // namespace orvel::query::remote::detail
