// The workflows' share of the runtime: the one Flows service in the context, its ports bound
// to the kernel once the context exists, and the effect and revert writer of workflow edits.
#pragma once

#include <expected>
#include <memory>

#include "orvel/runtime/module.h"

namespace orvel::runtime::domains {

[[nodiscard]] std::expected<std::shared_ptr<Module>, kernel::ApiError> flows_module(
    const DomainInputs& inputs);

}  // namespace orvel::runtime::domains
