// The people module of the runtime: the contactMerge effect and the contact revert writers,
// the contact enrichment worker (Google contacts merged for "remote:<account>" jobs), and
// the people share of erasing an account. The participant hook joins sync's ingest hooks.
#pragma once

#include <expected>
#include <memory>

#include "orvel/runtime/module.h"

namespace orvel::runtime::domains {

[[nodiscard]] std::expected<std::shared_ptr<Module>, kernel::ApiError> people_module(
    const DomainInputs& inputs);

}  // namespace orvel::runtime::domains
