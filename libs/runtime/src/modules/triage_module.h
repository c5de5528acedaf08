// The triage module of the runtime: the classify, reclassify and auto-track workers with the
// job host and the screen presence that keeps AI moves back while a conversation is shown.
#pragma once

#include <expected>
#include <memory>

#include "orvel/runtime/module.h"

namespace orvel::runtime::domains {

[[nodiscard]] std::expected<std::shared_ptr<Module>, kernel::ApiError> triage_module(
    const DomainInputs& inputs);

}  // namespace orvel::runtime::domains
