// Domain assembly: the one place where the domain services of the runtime are made and
// wired to each other. Each subsystem joins as one Module (module.h: its services in the
// context, its hosts on the kernel, its account services and its loops); the modules of this
// build are listed in domains.cpp in assembly order.
//
//   auto assembled = domains::assemble(inputs, {});
//   assembled->provide(ctx_builder);
//   ORVEL_TRY_VOID(assembled->register_hosts(ctx));
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "orvel/contract/actions.h"
#include "orvel/kernel/cancel.h"
#include "orvel/kernel/context.h"
#include "orvel/runtime/erase.h"
#include "orvel/runtime/module.h"
#include "orvel/runtime/paths.h"
#include "orvel/runtime/repair_pass.h"
#include "orvel/runtime/screen_tracker.h"
#include "orvel/runtime/task.h"
#include "orvel/store/db.h"

namespace orvel::kernel {
class EffectLog;
class EffectRegistry;
class FeedbackSink;
class OutcomeHookRegistry;
}  // namespace orvel::kernel

namespace orvel::actions {
struct EffectCtx;
struct ResolvedTarget;
}  // namespace orvel::actions

namespace orvel::store {
class WriteTx;
}  // namespace orvel::store

namespace orvel::runtime {

// The store's time source: wall-clock epoch milliseconds, never below 0.
struct StoreClock {
  static std::int64_t now_ms();
};

namespace domains {

struct Assembled {
  std::vector<std::shared_ptr<Module>> modules;
  // Effect functions and revert writers of every domain, and the outcome hooks.
  std::shared_ptr<kernel::EffectRegistry> effects;
  std::shared_ptr<kernel::OutcomeHookRegistry> outcomes;
  // Where the domains leave their learning signals (the one handed to every module).
  std::shared_ptr<kernel::FeedbackSink> feedback;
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

}  // namespace domains

// The runtime's own journaled effects: who may patch settings or journal an account's
// disconnect, and how a setting change is put back.
namespace glue {

// The effect of "settingsPatch", the guard of "accountDisconnect" and the revert writer of
// "setting", in that order, all under the registrar name "runtime".
void register_effects(kernel::EffectRegistry& registry);

[[nodiscard]] std::expected<void, kernel::ApiError> settings_patch_effect(
    store::WriteTx& tx, const actions::EffectCtx& ctx, const actions::ResolvedTarget& target,
    const contract::actions::ActionKind& kind, kernel::EffectLog& log);
[[nodiscard]] std::expected<void, kernel::ApiError> account_disconnect_effect(
    store::WriteTx& tx, const actions::EffectCtx& ctx, const actions::ResolvedTarget& target,
    const contract::actions::ActionKind& kind);
// One journaled "setting" entry put back through the settings store.
[[nodiscard]] std::expected<void, kernel::ApiError> revert_setting(
    store::WriteTx& tx, std::string_view entity_key, std::string_view field,
    std::optional<std::string_view> before);

}  // namespace glue
}  // namespace orvel::runtime
