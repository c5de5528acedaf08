/*
 * Answers each operation by finding the MCP manager, calling it and wrapping what it returns in
 * the operation's output record. Listing servers and listing tools take the service from the call
 * itself. The other operations first refuse a caller that is not the user interface, and only then
 * look the service up. An error at any step ends the body and becomes its answer.
 */
#include "mcp_client_ops.h"

#include <nlohmann/json.hpp>

#include "orvel/flows/mcp_client.h"

namespace orvel::flows::ops::mcp {
namespace {

using mcp_client::McpManager;

ApiError user_only() { return ApiError(ErrorCode::kPermissionDenied, "user only"); }

// The manager, or INTERNAL "service not wired" when the runtime installed none.
Result<std::shared_ptr<McpManager>> manager(const std::shared_ptr<Flows>& service) {
  // Two gaps give the same error: no service at all, and a service that holds no manager.
  if (!service || !service->mcp()) return std::unexpected(kernel::Ctx::not_wired());
  return service->mcp();
}

// The same for a user's edit, which looks the workflow service up only now.
Result<std::shared_ptr<McpManager>> manager(const UserCall& call) {
  ORVEL_TRY(auto service, call.ctx.service<Flows>());
  return manager(service);
}

// Only kUi passes; every other caller kind gets PERMISSION_DENIED from the bodies that ask.
bool from_user(const UserCall& call) { return call.caller.kind == kernel::CallerKind::kUi; }

}  // namespace

Answer<McpServerListOutput> list(FlowsCall call, contract::wire::Empty) {
  ORVEL_CO_TRY(auto mcp, manager(call.service));
  ORVEL_CO_TRY(auto servers, co_await mcp->list());
  co_return McpServerListOutput{.servers = std::move(servers)};
}

Answer<McpServerInfo> add(UserCall call, McpServerAddInput in) {
  if (!from_user(call)) co_return std::unexpected(user_only());
  ORVEL_CO_TRY(auto mcp, manager(call));
  co_return co_await mcp->add(std::move(in.name), std::move(in.transport), std::move(in.bearer));
}

Answer<McpServerTestOutput> test(UserCall call, McpServerIdInput in) {
  if (!from_user(call)) co_return std::unexpected(user_only());
  ORVEL_CO_TRY(auto mcp, manager(call));
  ORVEL_CO_TRY(auto outcome, co_await mcp->test(in.mcp_server_id));
  // A server that fails its test is still a successful operation: the caller gets ok = false with
  // the error text. Only an error from the manager itself fails the call.
  co_return McpServerTestOutput{
      .ok = outcome.passed, .error = outcome.error, .tool_count = outcome.tool_count};
}

Answer<contract::wire::Empty> remove(UserCall call, McpServerIdInput in) {
  if (!from_user(call)) co_return std::unexpected(user_only());
  ORVEL_CO_TRY(auto mcp, manager(call));
  ORVEL_CO_TRY_VOID(co_await mcp->remove(in.mcp_server_id));
  co_return contract::wire::Empty{};
}

Answer<McpToolsOutput> tools(FlowsCall call, McpServerIdInput in) {
  ORVEL_CO_TRY(auto mcp, manager(call.service));
  ORVEL_CO_TRY(auto listed, co_await mcp->cached_tools(in.mcp_server_id));
  co_return McpToolsOutput{.tools = std::move(listed)};
}

Answer<McpToolsOutput> approve_tools(UserCall call, McpServerApproveInput in) {
  if (!from_user(call)) co_return std::unexpected(user_only());
  ORVEL_CO_TRY(auto mcp, manager(call));
  ORVEL_CO_TRY_VOID(co_await mcp->approve(in.mcp_server_id, std::move(in.tools), in.approve));
  // Read after the approval, so the answer reflects the change; in.tools has been moved from by
  // now.
  ORVEL_CO_TRY(auto listed, co_await mcp->cached_tools(in.mcp_server_id));
  co_return McpToolsOutput{.tools = std::move(listed)};
}

}  // namespace orvel::flows::ops::mcp
