// The assist module of the runtime: the one Assist component (its kernel ports over the job
// queue and the approval gate, the provider hub, and the model client once the context holds
// it) filed in the context, and the assist share of erasing an account.
#pragma once

#include <expected>
#include <memory>

#include "orvel/runtime/module.h"

namespace orvel::runtime::domains {

[[nodiscard]] std::expected<std::shared_ptr<Module>, kernel::ApiError> assist_module(
    const DomainInputs& inputs);

}  // namespace orvel::runtime::domains
