// The MCP server's share of the runtime: the one McpService in the context, its erase hook,
// and at start the client map loaded from the client table, then, with the listener on,
// the waiting send requests restored and the socket bound (a failure leaves the
// application running without the server).
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvel/runtime/module.h"

namespace orvel::runtime::domains {

[[nodiscard]] std::expected<std::shared_ptr<Module>, kernel::ApiError> mcp_module(
    const DomainInputs& inputs);

struct McpStart {
  std::vector<TaskHandle> tasks;  // the accept loop, then the sweep of send requests
  bool listener = false;          // whether the listener runs
  std::string error;              // why it does not, when it was asked to
};
// Starts the context's MCP service and waits for the start; blocks the calling thread,
// never one of the executor's. Without a service nothing happens and nothing is logged.
McpStart start_mcp(const kernel::Ctx& ctx, const kernel::CancelToken& shutdown,
                   const asio::any_io_executor& executor, bool listen);

}  // namespace orvel::runtime::domains
