// What the operation files share: the registered spec of an operation by name, and the
// registration of the key and hosted-service groups.
#pragma once

#include <span>
#include <string_view>

#include "orvel/kernel/catalogue.h"
#include "orvel/kernel/op_spec.h"
#include "orvel/kernel/registry.h"

namespace orvel::llm::ops {

// This library's own rows of its operations: topics and description; callers, scope, kind
// and flags are the kernel catalogue's. spec_of(table(), name) is the registered spec; a
// name that is not one of this library's operations stops the program (a wiring error).
[[nodiscard]] std::span<const kernel::catalogue::OwnRow> table();
using kernel::catalogue::spec_of;
void register_key_operations(kernel::Registry& registry);
void register_hosted_operations(kernel::Registry& registry);

}  // namespace orvel::llm::ops
