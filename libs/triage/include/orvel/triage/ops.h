// The triage operations: rules, the hand-sorting session, the review queue, notices, the
// digest, Home, to-dos, paper-trail fields, one-time codes, the learning loops, AI calendar
// events and the prompt-view preview. Each is registered through the kernel's operation
// frame (strict decode, the caller's account fence, one store job, one encode).
//
//   triage::ops::register_operations(registry);   // once, by the runtime's wiring
#pragma once

#include <span>
#include <string_view>

#include "orvel/kernel/catalogue.h"
#include "orvel/kernel/registry.h"

namespace orvel::triage::ops {

// The 39 rows in registration order.
[[nodiscard]] std::span<const kernel::catalogue::OwnRow> table();
// Whether the operation's body runs here; the others are the kernel frame's unwired entries
// (INTERNAL "service not wired" once their input has been read and checked).
[[nodiscard]] bool live(std::string_view name);
void register_operations(kernel::Registry& registry);

}  // namespace orvel::triage::ops
