/*
 * Wires the MCP service into the runtime as a module that shares one service instance between the
 * context, the approval handler, the erase hook and a long-running task. That task loads the
 * client cache, restores pending send requests and then, if listening is enabled, starts the
 * listener and waits for it to end. Failures along the way are logged as warnings and do not stop
 * the runtime.
 */
#include "orvel/runtime/mcp_module.h"

#include <memory>
#include <string_view>
#include <utility>

#include "log_targets.h"
#include "orvel/base/log.h"
#include "orvel/contract/error.h"
#include "orvel/kernel/actions_api.h"
#include "orvel/kernel/approvals.h"
#include "orvel/kernel/drafts_api.h"
#include "orvel/kernel/op_frame.h"
#include "orvel/mcp/request_send.h"
#include "orvel/mcp/service.h"
#include "orvel/runtime/builder.h"

namespace orvel::runtime::domains {
namespace {

// Loads the clients, binds, then lives as long as the accept loop.
asio::awaitable<void> run_mcp(std::shared_ptr<mcp::McpService> service, kernel::Ctx ctx,
                              kernel::CancelToken shutdown, asio::any_io_executor executor,
                              bool listen) {
  // A failed load is just logged, and the steps below still run.
  auto reloading = service->reload_clients();
  if (auto loaded = co_await std::move(reloading); !loaded) {
    log::warn(log_target::kBuilder, "mcp client cache not loaded");
  }
  // Send requests still waiting for the user come back before any client can connect.
  if (auto host = ctx.get<kernel::ApprovalHost>()) {
    // The closure holds its own copies of service, host and drafts, because the write runs while
    // this coroutine is suspended.
    auto drafts = ctx.get<kernel::DraftsApi>();
    auto rebuilding =
        kernel::frame::run_write(service->db(), [service, host, drafts](store::WriteTx& tx) {
          return mcp::request_send::rebuild_pending(tx, *service, *host, drafts.get());
        });
    if (auto rebuilt = co_await std::move(rebuilding); !rebuilt) {
      log::warn(log_target::kBuilder, "mcp send requests not restored",
                {{"code", contract::error::wire_name(rebuilt.error().code)}});
    }
  } else {
    log::warn(log_target::kBuilder, "approval host missing: mcp send requests not restored");
  }
  // With listening switched off, the cache load and the restored requests above still take effect;
  // the task simply ends here.
  if (!listen) co_return;
  auto started = service->start(executor, ctx, shutdown);
  if (!started) {
    log::warn(log_target::kBuilder, "mcp listener not started",
              {{"code", contract::error::wire_name(started.error().code)}});
    co_return;
  }
  // The flag tells the rest of the runtime that the listener is up. It is set after a successful
  // start and cleared once the accept loop has ended, so a failed start never sets it.
  if (auto services = ctx.get<RuntimeServices>()) services->listener = true;
  co_await started->ended().wait();
  if (auto services = ctx.get<RuntimeServices>()) services->listener = false;
}

class McpModule final : public Module {
 public:
  McpModule(std::shared_ptr<mcp::McpService> service, bool listen)
      : service_(std::move(service)), listen_(listen) {}

  std::string_view name() const override { return "mcp"; }
  void provide(kernel::CtxBuilder& builder) const override {
    builder.provide<mcp::McpService>(service_);
  }
  // The one handler of mcp_send decisions: the send on the client's behalf, or the draft
  // handed back.
  std::expected<void, kernel::ApiError> register_hosts(const kernel::Ctx& ctx) const override {
    // Without an approval gate in the context no handler is registered, and the module still
    // reports success.
    if (auto gate = ctx.get<kernel::ApprovalGate>()) {
      gate->on_decided(kernel::ApprovalKind::kMcpSend,
                       mcp::request_send::decision_handler(service_, ctx.get<kernel::ActionsApi>(),
                                                           ctx.get<kernel::DraftsApi>()));
    }
    return {};
  }
  std::vector<EraseCoordinator::Hook> erase_hooks() const override {
    return {{"mcp", std::make_shared<mcp::McpErase>(service_)}};
  }
  std::vector<TaskHandle> spawn(const kernel::Ctx& ctx, const kernel::CancelToken& token,
                                const asio::any_io_executor& executor) const override {
    // run_mcp takes its arguments by value, so the coroutine keeps its own service reference,
    // context and token and does not depend on this module object staying alive.
    return {spawn_task(executor, "mcp", run_mcp(service_, ctx, token, executor, listen_))};
  }

 private:
  std::shared_ptr<mcp::McpService> service_;
  bool listen_;
};

}  // namespace

// Builds the service at once, but nothing is loaded or listening until spawn starts the task.
std::expected<std::shared_ptr<Module>, kernel::ApiError> mcp_module(const DomainInputs& inputs) {
  return std::make_shared<McpModule>(mcp::McpService::make(inputs.db, inputs.mcp, inputs.clock),
                                     inputs.mcp_listener);
}

}  // namespace orvel::runtime::domains
