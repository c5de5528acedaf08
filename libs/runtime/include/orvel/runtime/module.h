// What one subsystem brings to the runtime's domain assembly: the inputs assembly hands to
// every module (the store, the clock, the bus, the kernel hosts and the services made before
// the modules) and the Module each subsystem joins as. The assembly itself (domains.h) makes
// the modules of this build in order; a module knows only this interface.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "orvel/kernel/auth.h"
#include "orvel/kernel/cancel.h"
#include "orvel/kernel/clock.h"
#include "orvel/kernel/context.h"
#include "orvel/kernel/event_bus.h"
#include "orvel/kernel/notifier.h"
#include "orvel/mcp/config.h"
#include "orvel/runtime/erase.h"
#include "orvel/runtime/repair_pass.h"
#include "orvel/runtime/supervisor.h"
#include "orvel/runtime/task.h"
#include "orvel/store/db.h"

namespace orvel::kernel {
class ApprovalGate;
class DueScheduler;
class JobsHost;
class EffectRegistry;
class FeedbackSink;
class OutcomeHookRegistry;
class ProviderHub;
}  // namespace orvel::kernel

namespace orvel::sync {
class SyncStore;
}  // namespace orvel::sync

namespace orvel::compose {
class Compose;
}  // namespace orvel::compose

namespace orvel::actions {
class ActionsIngest;
}  // namespace orvel::actions

namespace orvel::flows::ports {
class LateFlowPorts;
}  // namespace orvel::flows::ports

namespace orvel::runtime {

class AccountJoin;
class LateLlmLink;

// Where the MCP server listens and which bridge program outside clients start.
using McpConfig = mcp::McpConfig;

namespace domains {

// What the builder hands to assembly.
struct DomainInputs {
  McpConfig mcp;
  // Whether the MCP server binds its socket (tests without one turn it off).
  bool mcp_listener = true;
  store::Db db;
  std::shared_ptr<const kernel::Clock> clock;
  kernel::EventBus bus;
  // The runtime's executor, where long-running loops live.
  asio::any_io_executor executor;
  // The sign-in's provider hub, sync store and connection hand-off.
  std::shared_ptr<kernel::ProviderHub> hub;
  std::shared_ptr<sync::SyncStore> sync_store;
  std::shared_ptr<AccountJoin> join;
  // The secret store of provider keys (the sign-in's).
  std::shared_ptr<kernel::SecretStore> secrets;
  // The hosted broker's link to the language-model service, filled by the LLM module.
  std::shared_ptr<LateLlmLink> llm_link;
  // The kernel's due-timer host and approval gate.
  std::shared_ptr<kernel::DueScheduler> timers;
  std::shared_ptr<kernel::ApprovalGate> approvals;
  // The kernel's job queue, which sync's ingest hooks fill.
  std::shared_ptr<kernel::JobsHost> jobs;
  // Made by assembly before the modules, which register into them.
  std::shared_ptr<kernel::EffectRegistry> effects;
  std::shared_ptr<kernel::OutcomeHookRegistry> outcomes;
  // The one compose service, made before the modules: sync's ingest hooks reach it too.
  std::shared_ptr<compose::Compose> compose;
  // The actions' ingest hooks, made before the modules and bound to the actions service
  // when its module is made.
  std::shared_ptr<actions::ActionsIngest> actions_ingest;
  // The workflows' kernel ports, made before the modules: sync's ingest hooks start runs
  // through them, and the flows module binds them once the context exists.
  std::shared_ptr<flows::ports::LateFlowPorts> flow_ports;
  // Where undo, the screener's decisions and draft edits leave their learning signals
  // (triage's feedback rows), made before the modules.
  std::shared_ptr<kernel::FeedbackSink> feedback;
  // The notification policy, which synchronisation's notices go through too.
  std::shared_ptr<kernel::Notifier> notifier;
};

// One subsystem's share of the runtime.
class Module {
 public:
  virtual ~Module() = default;
  virtual std::string_view name() const = 0;
  // Files the module's services in the context.
  virtual void provide(kernel::CtxBuilder& /*builder*/) const {}
  // Registers job workers, timer handlers and approval handlers with the kernel hosts.
  virtual std::expected<void, kernel::ApiError> register_hosts(const kernel::Ctx& /*ctx*/) const {
    return {};
  }
  virtual std::vector<std::shared_ptr<AccountService>> account_services() const { return {}; }
  // The module's share of erasing an account's rows, each under its owner's name.
  virtual std::vector<EraseCoordinator::Hook> erase_hooks() const { return {}; }
  // The bodies of the module's start-up repair steps, by step number.
  virtual std::vector<RepairBody> repairs() const { return {}; }
  // Starts the module's long-running loops.
  virtual std::vector<TaskHandle> spawn(const kernel::Ctx& /*ctx*/,
                                        const kernel::CancelToken& /*token*/,
                                        const asio::any_io_executor& /*executor*/) const {
    return {};
  }
};

using ModuleFactory =
    std::function<std::expected<std::shared_ptr<Module>, kernel::ApiError>(const DomainInputs&)>;

}  // namespace domains
}  // namespace orvel::runtime
