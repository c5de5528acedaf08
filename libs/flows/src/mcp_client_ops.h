// The six mcpServer.* operation bodies, over the MCP manager that Flows holds.
#pragma once

#include <asio/awaitable.hpp>

#include "orvel/contract/wire.h"
#include "orvel/flows/records.h"
#include "orvel/flows/service.h"
#include "orvel/kernel/op_frame.h"

namespace orvel::flows::ops::mcp {

using FlowsCall = kernel::frame::Call<Flows>;
template <class T>
using Answer = asio::awaitable<kernel::ApiResult<T>>;

Answer<McpServerListOutput> list(FlowsCall call, contract::wire::Empty in);
Answer<McpServerInfo> add(FlowsCall call, McpServerAddInput in);
Answer<McpServerTestOutput> test(FlowsCall call, McpServerIdInput in);
Answer<contract::wire::Empty> remove(FlowsCall call, McpServerIdInput in);
Answer<McpToolsOutput> tools(FlowsCall call, McpServerIdInput in);
Answer<McpToolsOutput> approve_tools(FlowsCall call, McpServerApproveInput in);

}  // namespace orvel::flows::ops::mcp
