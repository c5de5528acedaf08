// McpClientPort: how workflows call a tool of an outside MCP server the user added and
// approved. The MCP client of the workflow library implements it; a call is an external
// write, so it carries the approval that a running workflow step holds.
//
//   auto port = ctx.service<McpClientPort>();
//   auto answer = co_await (*port)->call_tool(server, "create_page", args, step_approval);
//   if (answer && answer->outcome_unknown) { /* record as unknown, never call again */ }
#pragma once

#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "orvel/kernel/contract_types.h"

namespace orvel::kernel {

using contract::ids::McpServerId;

// What one tool call gave. When `outcome_unknown` is true no answer came back (the server
// may or may not have done the work): `is_error` is false and `content` is null.
struct McpToolOutcome {
  // The tool's structured content when it gave one, else its content array; a null
  // pointer stands for JSON null (a failed call or an unknown outcome).
  std::shared_ptr<const nlohmann::json> content;
  // The tool's result said "isError", or the server answered with a JSON-RPC error.
  bool is_error = false;
  bool outcome_unknown = false;
};

class McpClientPort {
 public:
  virtual ~McpClientPort() = default;
  // Calls `tool` of `server` once, never again on a lost answer. Refused with
  // APPROVAL_REQUIRED without an approval or when no running workflow step holds it, and
  // with the client's errors ("mcp server not found", "mcp server disabled", "mcp tool not
  // approved", "mcp tool schema changed", "mcp tool arguments must be an object", "mcp
  // server timed out", "mcp server unavailable").
  [[nodiscard]] virtual asio::awaitable<std::expected<McpToolOutcome, ApiError>> call_tool(
      McpServerId server, std::string tool, nlohmann::json arguments,
      std::optional<ApprovalId> approval) = 0;
};

}  // namespace orvel::kernel
