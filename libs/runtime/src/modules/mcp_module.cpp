#include "modules/mcp_module.h"

#include <exception>
#include <memory>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <string_view>
#include <utility>

#include "log_targets.h"
#include "orvel/base/expected.h"
#include "orvel/base/log.h"
#include "orvel/contract/error.h"
#include "orvel/kernel/actions_api.h"
#include "orvel/kernel/approvals.h"
#include "orvel/kernel/drafts_api.h"
#include "orvel/mcp/request_send.h"
#include "orvel/mcp/service.h"

namespace orvel::runtime::domains {
namespace {

constexpr std::string_view kDomainsTarget = "orvel_runtime::domains";

std::string code_of(const kernel::ApiError& error) {
  return contract::error::camel_name(error.code);
}

// Listener on: the client map, the send requests still waiting for the user (before any
// client can connect), then the socket; the first failure leaves the server off.
asio::awaitable<McpStart> run_start(std::shared_ptr<mcp::McpService> service, kernel::Ctx ctx,
                                    kernel::CancelToken shutdown, asio::any_io_executor executor,
                                    bool listen) {
  McpStart out;
  auto reloading = service->reload_clients();
  auto loaded = co_await std::move(reloading);
  if (!listen) {
    if (!loaded)
      log::warn(kDomainsTarget, "mcp client cache not loaded", {{"code", code_of(loaded.error())}});
    co_return out;
  }
  // The reason is kept beside the log line: the start line and the bridge that started
  // this process say it.
  const auto refused = [&out](const kernel::ApiError& error, std::string_view step) {
    log::warn(kDomainsTarget, "mcp listener not started", {{"code", code_of(error)}});
    out.error = std::string(step) + error.message;
  };
  if (!loaded) {
    refused(loaded.error(), "the MCP clients could not be read: ");
    co_return out;
  }
  auto rebuilding = mcp::request_send::rebuild_pending(service, ctx);
  if (auto rebuilt = co_await std::move(rebuilding); !rebuilt) {
    refused(rebuilt.error(), "the waiting send requests could not be restored: ");
    co_return out;
  }
  auto started = service->start(executor, ctx, shutdown);
  if (!started) {
    refused(started.error(), "");
    if (auto reason = service->bind_failure(); !reason.empty()) out.error += ": " + reason;
    co_return out;
  }
  out.tasks = std::move(*started);
  out.listener = true;
  co_return out;
}

class McpModule final : public Module {
 public:
  explicit McpModule(std::shared_ptr<mcp::McpService> service) : service_(std::move(service)) {}

  std::string_view name() const override { return "mcp"; }
  void provide(kernel::CtxBuilder& builder) const override {
    builder.provide<mcp::McpService>(service_);
  }
  // The one handler of mcp_send decisions: the send on the client's behalf, or the draft
  // handed back. Without the approval gate no request could ever be decided, so the start
  // fails instead of going on with sends that wait forever.
  std::expected<void, kernel::ApiError> register_hosts(const kernel::Ctx& ctx) const override {
    ORVEL_TRY(auto gate, ctx.service<kernel::ApprovalGate>());
    gate->on_decided(kernel::ApprovalKind::kMcpSend,
                     mcp::request_send::on_decision(service_, ctx.get<kernel::ActionsApi>(),
                                                    ctx.get<kernel::DraftsApi>()));
    return {};
  }
  std::vector<EraseCoordinator::Hook> erase_hooks() const override {
    return {{"mcp", std::make_shared<mcp::McpErase>(service_)}};
  }

 private:
  std::shared_ptr<mcp::McpService> service_;
};

}  // namespace

std::expected<std::shared_ptr<Module>, kernel::ApiError> mcp_module(const DomainInputs& inputs) {
  return std::make_shared<McpModule>(mcp::McpService::make(inputs.db, inputs.mcp, inputs.clock));
}

McpStart start_mcp(const kernel::Ctx& ctx, const kernel::CancelToken& shutdown,
                   const asio::any_io_executor& executor, bool listen) {
  auto service = ctx.get<mcp::McpService>();
  if (!service) return {};
  auto done = asio::co_spawn(executor, run_start(service, ctx, shutdown, executor, listen),
                             asio::use_future);
  try {
    return done.get();
  } catch (const std::exception&) {
    log::warn(kDomainsTarget, "mcp listener not started",
              {{"code", contract::error::camel_name(kernel::ErrorCode::kInternal)}});
    McpStart out;
    if (listen) out.error = "the MCP start failed";
    return out;
  }
}

}  // namespace orvel::runtime::domains
