#include "orvel/runtime/domains.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include <date/tz.h>

#include "log_targets.h"
#include "modules/actions_module.h"
#include "modules/assist_module.h"
#include "modules/compose_module.h"
#include "modules/flows_module.h"
#include "modules/llm_module.h"
#include "modules/mcp_module.h"
#include "modules/people_module.h"
#include "modules/query_module.h"
#include "modules/sync_module.h"
#include "modules/triage_module.h"
#include "orvel/actions/actions.h"
#include "orvel/actions/hooks.h"
#include "orvel/base/log.h"
#include "orvel/compose/service.h"
#include "orvel/flows/ports.h"
#include "orvel/kernel/actions_api.h"
#include "orvel/kernel/effects.h"
#include "orvel/kernel/llm_client.h"
#include "orvel/kernel/outcome_hooks.h"
#include "orvel/llm/service.h"
#include "orvel/runtime/maintenance.h"
#include "orvel/runtime/retention.h"
#include "orvel/triage/feedback.h"
#include "settings/carry_overs.h"
#include "settings/settings.h"

namespace orvel::runtime {

std::int64_t StoreClock::now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : ms;
}

namespace domains {
namespace {

// The subsystems that join the runtime, in assembly order. Each adds its factory here
// when it lands (sync, actions, compose, triage, ...). Flows joins before assist, so that
// an outcome reaches the workflow triggers before the language feedback.
const std::vector<ModuleFactory>& builtin_modules() {
  static const std::vector<ModuleFactory> kModules = {
      llm_module,   sync_module,   compose_module, actions_module, people_module,
      query_module, triage_module, flows_module,   assist_module,  mcp_module};
  return kModules;
}

std::string bridge_program() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return "orvel-mcp";
  return (exe.parent_path() / "orvel-mcp").string();
}

}  // namespace

void Assembled::provide(kernel::CtxBuilder& builder) const {
  for (const auto& module : modules) module->provide(builder);
  // Workers find these by type: the classify job fires the outcome hooks it looks up here.
  builder.provide<kernel::EffectRegistry>(effects);
  builder.provide<kernel::OutcomeHooks>(outcomes);
  builder.provide<ScreenTracker>(screens);
  builder.provide<kernel::FeedbackSink>(feedback);
}

std::expected<void, kernel::ApiError> Assembled::register_hosts(const kernel::Ctx& ctx) const {
  for (const auto& module : modules) {
    if (auto done = module->register_hosts(ctx); !done) return done;
  }
  return {};
}

std::vector<std::shared_ptr<AccountService>> Assembled::account_services() const {
  std::vector<std::shared_ptr<AccountService>> out;
  for (const auto& module : modules) {
    auto services = module->account_services();
    out.insert(out.end(), services.begin(), services.end());
  }
  return out;
}

std::vector<EraseCoordinator::Hook> Assembled::erase_hooks() const {
  std::vector<EraseCoordinator::Hook> out;
  for (const auto& module : modules) {
    auto hooks = module->erase_hooks();
    out.insert(out.end(), hooks.begin(), hooks.end());
  }
  return out;
}

std::vector<RepairBody> Assembled::repair_bodies() const {
  std::vector<RepairBody> out = runtime_repairs();
  auto carry_overs = settings::carry_over_repairs();
  out.insert(out.end(), std::make_move_iterator(carry_overs.begin()),
             std::make_move_iterator(carry_overs.end()));
  for (const auto& module : modules) {
    auto bodies = module->repairs();
    out.insert(out.end(), std::make_move_iterator(bodies.begin()),
               std::make_move_iterator(bodies.end()));
  }
  return out;
}

std::expected<void, kernel::ApiError> Assembled::recover(const kernel::Ctx& ctx,
                                                         const store::Db& db,
                                                         const asio::any_io_executor& executor,
                                                         const kernel::CancelToken& token,
                                                         std::vector<TaskHandle>& tasks) const {
  RepairEnv env{.ctx = ctx, .db = db, .now = ctx.clock().now()};
  if (const auto* tz = ctx.clock().tz()) {
    if (auto named = core::time::TimeZone::named(tz->name())) env.zone = *named;
  }
  const auto llm = ctx.get<kernel::LlmClient>();
  DetailsStarter details = [&](std::vector<std::int64_t> messages) {
    // Without a model client the backfill's letters are left as they are.
    if (!llm) return;
    tasks.push_back(spawn_event_details(executor, ctx, db, std::move(messages), token));
  };
  return run_repairs(env, repair_bodies(), details);
}

Assembled::Spawned Assembled::spawn(const kernel::Ctx& ctx, const kernel::CancelToken& token,
                                    const asio::any_io_executor& executor, bool listen) const {
  Spawned out;
  auto take = [&](const Module& module) {
    auto tasks = module.spawn(ctx, token, executor);
    out.tasks.insert(out.tasks.end(), tasks.begin(), tasks.end());
  };
  // The write-back worker and the remote drafts first, then the maintenance and the
  // retention trim.
  for (std::string_view first : {"actions", "compose"}) {
    for (const auto& module : modules) {
      if (module->name() == first) take(*module);
    }
  }
  if (auto db = ctx.get<store::Db>()) {
    out.tasks.push_back(spawn_maintenance(executor, ctx, *db, ctx.get<llm::LlmService>(), token));
    out.tasks.push_back(
        retention::spawn_standing_loop(executor, *db, ctx.clock_handle(), ctx.bus(), token));
  }
  for (const auto& module : modules) {
    if (module->name() != "actions" && module->name() != "compose") take(*module);
  }
  auto mcp = start_mcp(ctx, token, executor, listen);
  for (auto& task : mcp.tasks) out.tasks.push_back(std::move(task));
  out.listener = mcp.listener;
  out.listener_error = std::move(mcp.error);
  return out;
}

McpConfig mcp_config(const Paths& paths, const std::optional<std::filesystem::path>& home) {
  std::filesystem::path chosen = paths.data_dir;
  if (home) {
    chosen = *home;
  } else if (const char* env = std::getenv("HOME"); env != nullptr && *env != '\0') {
    chosen = env;
  }
  return McpConfig::assemble(paths.release ? kBundleId : kDevBundleId, chosen, bridge_program(),
                             paths.data_dir);
}

std::expected<Assembled, kernel::ApiError> assemble(const DomainInputs& inputs,
                                                    const std::vector<ModuleFactory>& extra) {
  Assembled assembled;
  assembled.effects = std::make_shared<kernel::EffectRegistry>();
  assembled.outcomes = std::make_shared<kernel::OutcomeHookRegistry>();
  for (auto kind : kinds_without_effect()) assembled.effects->mark_no_effect(kind);
  glue::register_effects(*assembled.effects);
  DomainInputs with = inputs;
  with.effects = assembled.effects;
  with.outcomes = assembled.outcomes;
  if (!with.feedback) with.feedback = std::make_shared<triage::TriageFeedback>();
  assembled.feedback = with.feedback;
  if (!with.compose) with.compose = std::make_shared<compose::Compose>(with.feedback);
  if (!with.actions_ingest) with.actions_ingest = std::make_shared<actions::ActionsIngest>();
  if (!with.flow_ports) with.flow_ports = std::make_shared<flows::ports::LateFlowPorts>();
  for (const auto* list : {&builtin_modules(), &extra}) {
    for (const auto& factory : *list) {
      auto module = factory(with);
      if (!module) return std::unexpected(std::move(module.error()));
      assembled.modules.push_back(std::move(*module));
    }
  }
  if (auto missing = assembled.effects->unhandled(); !missing.empty()) {
    std::string kinds;
    for (auto kind : missing) {
      if (!kinds.empty()) kinds += ",";
      kinds += contract::actions::json_kind(kind);
    }
    log::warn(log_target::kDomains, "action kinds without an effect", {{"kinds", kinds}});
  }
  return assembled;
}

const std::vector<contract::actions::ActionKindTag>& kinds_without_effect() {
  static const std::vector<contract::actions::ActionKindTag> kKinds = [] {
    std::vector<contract::actions::ActionKindTag> out;
    for (std::size_t i = 0; i < contract::actions::kActionKindCount; ++i) {
      const auto kind = static_cast<contract::actions::ActionKindTag>(i);
      if (!actions::needs_registered_effect(kind)) out.push_back(kind);
    }
    return out;
  }();
  return kKinds;
}

}  // namespace domains

namespace glue {

namespace {
constexpr const char* kRegistrar = "runtime";
}  // namespace

std::expected<void, kernel::ApiError> settings_patch_effect(
    store::WriteTx& tx, const actions::EffectCtx& ctx, const actions::ResolvedTarget&,
    const contract::actions::ActionKind& kind, kernel::EffectLog& log) {
  const auto* patch = std::get_if<contract::actions::kind::SettingsPatch>(&kind);
  const auto tag = contract::actions::tag_of(kind);
  settings::PatchCaller caller;
  caller.is_user = settings::user_change(ctx.caller.kind, ctx.origin);
  if (ctx.caller.accounts) {
    std::set<std::int64_t> ids;
    for (auto account : *ctx.caller.accounts) ids.insert(account.value());
    caller.accounts = store::AccountFilter::only(std::move(ids));
  }
  if (!patch) return settings::apply_patch_effect(tx, tag, caller, {}, log);
  return settings::apply_patch_effect(tx, tag, caller, patch->patch, log);
}

// Account removal journals the disconnect; the record changes nothing itself, and only the
// user may journal it.
std::expected<void, kernel::ApiError> account_disconnect_effect(
    store::WriteTx&, const actions::EffectCtx& ctx, const actions::ResolvedTarget&,
    const contract::actions::ActionKind& kind) {
  if (contract::actions::tag_of(kind) != contract::actions::ActionKindTag::kAccountDisconnect) {
    return std::unexpected(
        kernel::ApiError(kernel::ErrorCode::kInternal, "disconnect record on another kind"));
  }
  if (!settings::user_change(ctx.caller.kind, ctx.origin)) {
    return std::unexpected(kernel::ApiError(kernel::ErrorCode::kPermissionDenied,
                                            "settings can only be changed by the user"));
  }
  return {};
}

std::expected<void, kernel::ApiError> revert_setting(store::WriteTx& tx,
                                                     std::string_view entity_key, std::string_view,
                                                     std::optional<std::string_view> before) {
  std::optional<std::string> text;
  if (before) text = std::string(*before);
  return settings::revert(tx, entity_key, text);
}

void register_effects(kernel::EffectRegistry& registry) {
  registry.add_hook(contract::actions::ActionKindTag::kSettingsPatch, kRegistrar,
                    &settings_patch_effect);
  registry.add_hook(
      contract::actions::ActionKindTag::kAccountDisconnect, kRegistrar,
      [](store::WriteTx& tx, const actions::EffectCtx& ctx, const actions::ResolvedTarget& target,
         const contract::actions::ActionKind& kind,
         kernel::EffectLog&) { return account_disconnect_effect(tx, ctx, target, kind); });
  registry.register_revert(std::string(settings::kEffectEntity), kRegistrar, &revert_setting);
}

}  // namespace glue

}  // namespace orvel::runtime
