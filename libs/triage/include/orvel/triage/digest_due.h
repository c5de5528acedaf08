// The daily triage timer: the `digest_build` timer with target "digest" builds the owner's
// digest for the current local day and arms itself again for the next 07:00, in one write,
// then runs the views and to-do learning of every context group that is due.
//
//   due->register_handler(DueKind::kDigestBuild, std::make_shared<triage::DigestDue>());
//   auto armed = triage::digest::arm(tx, *due, now, zone);   // at start-up, once
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <string>

#include "orvel/core/time.h"
#include "orvel/kernel/due.h"
#include "orvel/triage/db.h"

namespace orvel::kernel {
class Clock;
}

namespace orvel::triage {

class DigestDue final : public kernel::DueHandler {
 public:
  asio::awaitable<std::expected<void, ApiError>> fire(kernel::Ctx ctx, kernel::DueKind kind,
                                                      std::string target,
                                                      std::int64_t generation) override;
};

namespace digest {

// The timer's target.
inline constexpr std::string_view kTimerTarget = "digest";

// The owner's zone of the clock; UTC when it names none the zone database knows.
[[nodiscard]] core::time::TimeZone zone_of(const kernel::Clock& clock);

// Schedules the build timer at the next build time unless one is pending already.
[[nodiscard]] Result<void> arm(store::WriteTx& tx, kernel::DueScheduler& due, std::int64_t now,
                               const core::time::TimeZone& zone);

}  // namespace digest

}  // namespace orvel::triage
