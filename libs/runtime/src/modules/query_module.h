// The query module of the runtime: the query service the query operations look up in the
// context, and the message embedding worker on the job queue for the
// kind "embed", holding the store and the embedder wired into the context (none until the
// language-model service joins: embedding jobs with semantic search switched on then fail
// as unconfigured).
#pragma once

#include <expected>
#include <memory>

#include "orvel/runtime/module.h"

namespace orvel::runtime::domains {

[[nodiscard]] std::expected<std::shared_ptr<Module>, kernel::ApiError> query_module(
    const DomainInputs& inputs);

}  // namespace orvel::runtime::domains
