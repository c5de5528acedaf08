// The assist operations: their specs (topics and descriptions beside the kernel catalogue's
// callers, scope and flags), their strict input records and their handlers, registered in
// one fixed order. Each handler reads its input first (VALIDATION_FAILED "input does not
// match the operation schema"), then finds the Assist component (INTERNAL "service not
// wired"); an operation whose body has not joined yet is registered as the kernel frame's
// unwired entry, which answers INTERNAL "service not wired" too.
//
//   assist::ops::register_operations(registry);
#pragma once

#include <span>
#include <string_view>

#include "orvel/kernel/catalogue.h"

namespace orvel::kernel {
class Registry;
}

namespace orvel::assist::ops {

// The 21 operations in registration order.
std::span<const kernel::catalogue::OwnRow> table();

// Registers the 21 operations; a name registered twice stops start-up.
void register_operations(kernel::Registry& registry);

}  // namespace orvel::assist::ops
