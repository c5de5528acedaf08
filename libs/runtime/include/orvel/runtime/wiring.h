// Operation wiring: fills the empty operation registry once at start-up, calling each
// subsystem's registration in a fixed order, and ends with the fallbacks of the six
// hosted-service and own-Google-client operations that a build may lack.
#pragma once

#include "orvel/kernel/registry.h"

namespace orvel::runtime::wiring {

// Every subsystem's operations, then register_pending.
void register_all(kernel::Registry& registry);

// For each of "llm.orvelStatus", "llm.orvelSignIn", "llm.orvelSignOut",
// "google.clientStatus", "google.setClient", "google.deleteClient" still absent: a fallback
// that checks its input and answers UNSUPPORTED "not available in this build yet".
void register_pending(kernel::Registry& registry);

}  // namespace orvel::runtime::wiring
