// The 25 workflow, outside-server, knowledge and export operations, registered through the
// kernel's operation frame with their exact specifications. An operation whose body lives
// in a part of the workflow library not built yet is the frame's unwired entry: it reads its
// input and answers INTERNAL "service not wired".
#pragma once

#include "orvel/kernel/registry.h"

namespace orvel::flows::ops {

void register_operations(kernel::Registry& registry);

}  // namespace orvel::flows::ops
