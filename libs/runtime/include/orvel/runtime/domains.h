// Domain assembly: the one place where the domain services of the runtime are made and
// wired to each other. Each subsystem joins as one Module (its services in the context, its
// hosts on the kernel, its account services and its loops); the modules of this build are
// listed in domains.cpp in assembly order.
//
//   auto assembled = domains::assemble(inputs, {});
//   assembled->provide(ctx_builder);
//   ORVEL_TRY_VOID(assembled->register_hosts(ctx));
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "orvel/contract/actions.h"
#include "orvel/kernel/auth.h"
#include "orvel/kernel/cancel.h"
#include "orvel/kernel/clock.h"
#include "orvel/kernel/context.h"
#include "orvel/kernel/event_bus.h"
#include "orvel/kernel/notifier.h"
#include "orvel/mcp/config.h"
#include "orvel/runtime/erase.h"
#include "orvel/runtime/paths.h"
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

// The store's time source: wall-clock epoch milliseconds, never below 0.
struct StoreClock {
  static std::int64_t now_ms();
};

// Which thread each window shows, so that the runtime learns when a thread leaves the
// screen (no window shows it any more).
class ScreenTracker {
 public:
  struct Shown {
    bool left = false;                     // the previous thread left the screen
    std::optional<std::int64_t> previous;  // the window's previous thread
    bool operator==(const Shown&) const = default;
  };
  Shown show(const std::string& window, std::optional<std::int64_t> thread);
  bool on_screen(std::int64_t thread) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::int64_t> shown_;
};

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

struct Assembled {
  std::vector<std::shared_ptr<Module>> modules;
  // Effect functions and revert writers of every domain, and the outcome hooks.
  std::shared_ptr<kernel::EffectRegistry> effects;
  std::shared_ptr<kernel::OutcomeHookRegistry> outcomes;
  std::shared_ptr<ScreenTracker> screens = std::make_shared<ScreenTracker>();

  void provide(kernel::CtxBuilder& builder) const;
  [[nodiscard]] std::expected<void, kernel::ApiError> register_hosts(const kernel::Ctx& ctx) const;
  std::vector<std::shared_ptr<AccountService>> account_services() const;
  std::vector<EraseCoordinator::Hook> erase_hooks() const;
  // The start-up repair pass over every step's body (the runtime's own, then the
  // modules'); the AI event details fill it may start joins `tasks`. Blocks the calling
  // thread, never one of the executor's; only the digest timer's failure comes back.
  [[nodiscard]] std::expected<void, kernel::ApiError> recover(const kernel::Ctx& ctx,
                                                              const store::Db& db,
                                                              const asio::any_io_executor& executor,
                                                              const kernel::CancelToken& token,
                                                              std::vector<TaskHandle>& tasks) const;
  std::vector<RepairBody> repair_bodies() const;

  struct Spawned {
    std::vector<TaskHandle> tasks;
    bool listener = false;       // whether the MCP listener runs
    std::string listener_error;  // why it does not, when it was asked to
  };
  // The domain loops in their fixed order (the actions worker, the compose remote-draft
  // worker, the maintenance, the retention trim, the other modules' loops), then the MCP
  // start: the listener when `listen`, else only the client cache. Never fails; failures
  // are logged. Blocks the calling thread like `recover`.
  Spawned spawn(const kernel::Ctx& ctx, const kernel::CancelToken& token,
                const asio::any_io_executor& executor, bool listen) const;
};

// The MCP configuration: the home folder given, else $HOME, else the data folder.
McpConfig mcp_config(const Paths& paths, const std::optional<std::filesystem::path>& home);

// Creates the effect registry and the outcome hooks, registers the runtime's own effects,
// then makes the modules of this build and `extra` in order (the first error stops), and
// warns "action kinds without an effect" when a kind that needs one has none.
[[nodiscard]] std::expected<Assembled, kernel::ApiError> assemble(
    const DomainInputs& inputs, const std::vector<ModuleFactory>& extra);

// Action kinds whose changes the actions library plans itself, so they need no registered
// effect function; every other kind must have one once the effect registry is filled.
const std::vector<contract::actions::ActionKindTag>& kinds_without_effect();

// The runtime's own effects: the settings patch and the revert writer of settings.
void register_runtime_effects(kernel::EffectRegistry& registry);

// Context groups whose cached AI answers may no longer fit after accounts moved groups.
std::set<std::int64_t> moved_groups(const std::map<std::int64_t, std::int64_t>& before,
                                    const std::map<std::int64_t, std::int64_t>& after);

}  // namespace domains
}  // namespace orvel::runtime
