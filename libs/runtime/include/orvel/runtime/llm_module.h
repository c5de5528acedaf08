// The LLM module of the runtime: the one LLM service, filed in the context as itself and as
// the kernel's LlmClient. At assembly it clears the budget reservations a previous run left
// behind and applies the stored AI settings; its maintenance task applies them again and
// sweeps expired cached answers.
#pragma once

#include <expected>
#include <memory>

#include "orvel/runtime/domains.h"

namespace orvel::runtime::domains {

[[nodiscard]] std::expected<std::shared_ptr<Module>, kernel::ApiError> llm_module(
    const DomainInputs& inputs);

}  // namespace orvel::runtime::domains
