// The six mcpServer.* operation bodies, over the MCP manager that Flows holds.
#pragma once

#include <asio/awaitable.hpp>

#include "orvel/contract/wire.h"
#include "orvel/flows/records.h"
#include "orvel/flows/service.h"
#include "orvel/kernel/op_frame.h"

namespace orvel::flows::ops::mcp {

using FlowsCall = kernel::frame::Call<Flows>;
// The user's own edits look the workflow service up only once the caller is known to be the
// user, so a body reached past the dispatcher refuses anyone else first.
using UserCall = kernel::frame::Call<kernel::frame::NoService>;
template <class T>
using Answer = asio::awaitable<kernel::ApiResult<T>>;

Answer<McpServerListOutput> list(FlowsCall call, contract::wire::Empty in);
Answer<McpServerInfo> add(UserCall call, McpServerAddInput in);
Answer<McpServerTestOutput> test(UserCall call, McpServerIdInput in);
Answer<contract::wire::Empty> remove(UserCall call, McpServerIdInput in);
Answer<McpToolsOutput> tools(FlowsCall call, McpServerIdInput in);
Answer<McpToolsOutput> approve_tools(UserCall call, McpServerApproveInput in);

}  // namespace orvel::flows::ops::mcp
