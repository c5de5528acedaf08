/*
 * Builds the workflow service around a ports object that exists before the kernel's services can
 * be reached. The factory shares that one object between the service, the workflow edit effects
 * and the outcome hooks, and register_hosts later binds it to the services found in the context.
 * The MCP manager is optional and depends on the secrets in the inputs. Once the module is
 * spawned, a sweep loop runs on the same service.
 */
#include "modules/flows_module.h"

#include <memory>
#include <string_view>

#include "orvel/flows/flow_edit.h"
#include "orvel/flows/hooks.h"
#include "orvel/flows/knowledge.h"
#include "orvel/flows/mcp_client.h"
#include "orvel/flows/notarize.h"
#include "orvel/flows/ports.h"
#include "orvel/flows/service.h"
#include "orvel/flows/worker.h"
#include "orvel/kernel/actions_api.h"
#include "orvel/kernel/approvals.h"
#include "orvel/kernel/drafts_api.h"
#include "orvel/kernel/due.h"
#include "orvel/kernel/jobs.h"
#include "orvel/kernel/outcome_hooks.h"
#include "orvel/kernel/task.h"

namespace orvel::runtime::domains {
namespace {

// Copies one service from ctx to the builder under the same type. One that ctx lacks is skipped
// without an error, so the smaller context has no entry for it either.
template <class T>
void provide_from(kernel::CtxBuilder& builder, const kernel::Ctx& ctx) {
  if (auto service = ctx.get<T>()) builder.provide<T>(std::move(service));
}

class FlowsModule final : public Module {
 public:
  FlowsModule(std::shared_ptr<flows::ports::LateFlowPorts> ports,
              std::shared_ptr<flows::Flows> flows)
      : ports_(std::move(ports)), flows_(std::move(flows)) {}

  std::string_view name() const override { return "flows"; }
  void provide(kernel::CtxBuilder& builder) const override {
    builder.provide<flows::Flows>(flows_);
    // The manager is set in the factory, before the module exists, so its presence is settled by
    // now. Without secrets neither MCP type is filed.
    if (flows_->mcp()) {
      builder.provide<flows::mcp_client::McpManager>(flows_->mcp());
      builder.provide<kernel::McpClientPort>(flows_->mcp());
    }
  }
  // The ports reach the kernel's services through a context of those services alone: the
  // whole context holds Flows, which holds the ports, and would never be released.
  std::expected<void, kernel::ApiError> register_hosts(const kernel::Ctx& ctx) const override {
    auto builder = kernel::Ctx::builder();
    builder.clock(ctx.clock_handle());
    provide_from<kernel::ApprovalGate>(builder, ctx);
    provide_from<kernel::ActionsApi>(builder, ctx);
    provide_from<kernel::Jobs>(builder, ctx);
    provide_from<kernel::DueScheduler>(builder, ctx);
    provide_from<kernel::SuggestionsApi>(builder, ctx);
    provide_from<kernel::DraftsApi>(builder, ctx);
    // The holders of the ports share this object, so one bind reaches the service, the edit
    // effects and the hooks together.
    ports_->bind(std::make_shared<flows::ports::KernelPorts>(builder.build()));
    return flows::register_hosts(ctx, flows_);
  }
  // Paused runs whose approval expired are closed at start and every hour.
  std::vector<TaskHandle> spawn(const kernel::Ctx& ctx, const kernel::CancelToken& token,
                                const asio::any_io_executor& executor) const override {
    // spawn_task gets no token here, so cancellation reaches the loop only through the one passed
    // to sweep_loop.
    return {kernel::spawn_task(executor, "flows-sweep", flows::sweep_loop(ctx, flows_, token))};
  }
  std::vector<EraseCoordinator::Hook> erase_hooks() const override {
    // A separate object from the hooks filed with the outcomes, but over the same ports.
    return {{"flows", std::make_shared<flows::FlowHooks>(ports_)}};
  }

 private:
  std::shared_ptr<flows::ports::LateFlowPorts> ports_;
  std::shared_ptr<flows::Flows> flows_;
};

}  // namespace

std::expected<std::shared_ptr<Module>, kernel::ApiError> flows_module(const DomainInputs& inputs) {
  auto ports =
      inputs.flow_ports ? inputs.flow_ports : std::make_shared<flows::ports::LateFlowPorts>();
  // The effect registry is dereferenced without a test, unlike the outcomes and secrets below, so
  // the inputs must always carry it.
  flows::flow_edit::register_effects(*inputs.effects, ports, inputs.clock);
  flows::knowledge::register_effects(*inputs.effects);
  flows::notarize::register_effects(*inputs.effects);
  // Classifications and recorded sends start the workflows that wait for them.
  if (inputs.outcomes) inputs.outcomes->add("flows", std::make_shared<flows::FlowHooks>(ports));
  // ports is copied and not moved, because the module needs the same pointer for its later bind.
  auto service = std::make_shared<flows::Flows>(inputs.db, ports);
  if (inputs.secrets) {
    service->set_mcp(std::make_shared<flows::mcp_client::McpManager>(
        inputs.db, inputs.secrets, std::make_shared<flows::mcp_client::ProtocolConnector>()));
  }
  return std::make_shared<FlowsModule>(ports, std::move(service));
}

}  // namespace orvel::runtime::domains
