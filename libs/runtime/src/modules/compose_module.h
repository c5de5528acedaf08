// The compose module of the runtime: the one compose service the draft and signature
// operations look up in the context, bound to it once the context exists, and its share of
// erasing an account.
#pragma once

#include <expected>
#include <memory>

#include "orvel/runtime/module.h"

namespace orvel::runtime::domains {

[[nodiscard]] std::expected<std::shared_ptr<Module>, kernel::ApiError> compose_module(
    const DomainInputs& inputs);

}  // namespace orvel::runtime::domains
