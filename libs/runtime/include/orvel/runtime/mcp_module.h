// The MCP server's share of the runtime: the one McpService in the context, its erase hook,
// and at start the client map loaded from the client table, then the socket bound (a failed
// bind leaves the application running without the server).
#pragma once

#include <expected>
#include <memory>

#include "orvel/runtime/domains.h"

namespace orvel::runtime::domains {

[[nodiscard]] std::expected<std::shared_ptr<Module>, kernel::ApiError> mcp_module(
    const DomainInputs& inputs);

}  // namespace orvel::runtime::domains
