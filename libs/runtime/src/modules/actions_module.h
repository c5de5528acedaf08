// The actions domain of the runtime: the one actions service over the effect registry, the
// kernel's timers and approvals and the outcome hooks, filed in the context as itself and
// as ActionsApi, and handed to the sync store for the settings patches it applies.
#pragma once

#include <expected>
#include <memory>

#include "orvel/runtime/module.h"

namespace orvel::runtime::domains {

[[nodiscard]] std::expected<std::shared_ptr<Module>, kernel::ApiError> actions_module(
    const DomainInputs& inputs);

}  // namespace orvel::runtime::domains
