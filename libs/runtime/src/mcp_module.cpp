#include "orvel/runtime/mcp_module.h"

#include <memory>
#include <string_view>
#include <utility>

#include "log_targets.h"
#include "orvel/base/log.h"
#include "orvel/contract/error.h"
#include "orvel/mcp/service.h"
#include "orvel/runtime/builder.h"

namespace orvel::runtime::domains {
namespace {

// Loads the clients, binds, then lives as long as the accept loop.
asio::awaitable<void> run_mcp(std::shared_ptr<mcp::McpService> service, kernel::Ctx ctx,
                              kernel::CancelToken shutdown, asio::any_io_executor executor,
                              bool listen) {
  auto reloading = service->reload_clients();
  if (auto loaded = co_await std::move(reloading); !loaded) {
    log::warn(log_target::kBuilder, "mcp client cache not loaded");
  }
  if (!listen) co_return;
  auto started = service->start(executor, ctx, shutdown);
  if (!started) {
    log::warn(log_target::kBuilder, "mcp listener not started",
              {{"code", contract::error::wire_name(started.error().code)}});
    co_return;
  }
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
  std::vector<EraseCoordinator::Hook> erase_hooks() const override {
    return {{"mcp", std::make_shared<mcp::McpErase>(service_)}};
  }
  std::vector<TaskHandle> spawn(const kernel::Ctx& ctx, const kernel::CancelToken& token,
                                const asio::any_io_executor& executor) const override {
    return {spawn_task(executor, "mcp", run_mcp(service_, ctx, token, executor, listen_))};
  }

 private:
  std::shared_ptr<mcp::McpService> service_;
  bool listen_;
};

}  // namespace

std::expected<std::shared_ptr<Module>, kernel::ApiError> mcp_module(const DomainInputs& inputs) {
  return std::make_shared<McpModule>(mcp::McpService::make(inputs.db, inputs.mcp, inputs.clock),
                                     inputs.mcp_listener);
}

}  // namespace orvel::runtime::domains
