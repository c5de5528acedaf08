// What the operation files share: the registered OpSpec of an operation by name (spec_of over
// the rows of orvel/llm/ops.h), and the registration of the key and hosted-service groups.
#pragma once

#include <string_view>

#include "orvel/kernel/catalogue.h"
#include "orvel/kernel/op_spec.h"
#include "orvel/kernel/registry.h"

namespace orvel::llm::ops {

using kernel::catalogue::spec_of;
void register_key_operations(kernel::Registry& registry);
void register_hosted_operations(kernel::Registry& registry);

}  // namespace orvel::llm::ops
