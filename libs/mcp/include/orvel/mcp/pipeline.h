// One tools/call of an authenticated session: the client re-read, the MCP switch, the tool
// and its scope, the checks of update_draft, apply_action and request_send, the operation
// through the dispatcher under the client's caller, the output cut to the client's accounts
// and one call-journal row. Every failure is a tool error, never a protocol error.
#pragma once

#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "orvel/contract/type_info.h"
#include "orvel/kernel/cancel.h"
#include "orvel/mcp/service.h"

namespace orvel::mcp {

struct ToolCall {
  std::string name;
  std::optional<contract::AnyValue> arguments;  // absent counts as {}
  // False when the arguments' text repeated a key: they are refused like any input that
  // does not read.
  bool arguments_readable = true;
  // Fired when the client cancels the call; the call still journals its row.
  kernel::CancelToken cancel;
};

struct ToolAnswer {
  contract::AnyValue value;  // the filtered output, or error_json of the failure
  bool is_error = false;
};

// The whole call: the answer once its journal row is written.
asio::awaitable<ToolAnswer> call_tool(std::shared_ptr<const Session> session, ToolCall call);

}  // namespace orvel::mcp
