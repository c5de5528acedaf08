// The operations of the actions library: apply, undo and read journaled actions, the AI
// audit, the outbox, snooze presets and the calendar actions. Each registers with the
// catalogue's enforced values; writes wake the actions worker and the timer loop after their
// commit, and only then.
//
//   actions::ops::register_operations(registry);   // once, by the runtime's wiring
#pragma once

#include "orvel/kernel/registry.h"

namespace orvel::actions::ops {

void register_operations(kernel::Registry& registry);

}  // namespace orvel::actions::ops
