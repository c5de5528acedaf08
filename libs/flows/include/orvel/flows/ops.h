// The 25 workflow, outside-server, knowledge and export operations, registered through the
// kernel's operation frame with their exact specifications. Operations whose bodies live in
// parts of the workflow library not built yet read their input and answer INTERNAL
// "service not wired".
#pragma once

#include "orvel/kernel/registry.h"

namespace orvel::flows::ops {

void register_operations(kernel::Registry& registry);

}  // namespace orvel::flows::ops
