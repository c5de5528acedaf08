#include "orvel/runtime/domains.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "orvel/runtime/compose_module.h"
#include "orvel/runtime/query_module.h"
#include "orvel/runtime/sync_module.h"

namespace orvel::runtime {

McpConfig McpConfig::assemble(std::string_view app_id, std::filesystem::path home,
                              std::string bridge_program, const std::filesystem::path& data_dir) {
  return McpConfig{.app_id = std::string(app_id),
                   .bridge_program = std::move(bridge_program),
                   .home = std::move(home),
                   .socket_path = data_dir / "run" / "mcp.sock"};
}

std::int64_t StoreClock::now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : ms;
}

ScreenTracker::Shown ScreenTracker::show(const std::string& window,
                                         std::optional<std::int64_t> thread) {
  std::lock_guard lock(mutex_);
  Shown result;
  if (auto found = shown_.find(window); found != shown_.end()) result.previous = found->second;
  if (thread) {
    shown_[window] = *thread;
  } else {
    shown_.erase(window);
  }
  if (result.previous && result.previous != thread) {
    result.left = true;
    for (const auto& [label, shown] : shown_) {
      if (shown == *result.previous) result.left = false;
    }
  }
  return result;
}

bool ScreenTracker::on_screen(std::int64_t thread) const {
  std::lock_guard lock(mutex_);
  for (const auto& [label, shown] : shown_) {
    if (shown == thread) return true;
  }
  return false;
}

namespace domains {
namespace {

// The subsystems that join the runtime, in assembly order. Each adds its factory here
// when it lands (sync, actions, compose, triage, ...).
const std::vector<ModuleFactory>& builtin_modules() {
  static const std::vector<ModuleFactory> kModules = {sync_module, compose_module, query_module};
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
  builder.provide<ScreenTracker>(screens);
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

std::vector<TaskHandle> Assembled::spawn(const kernel::Ctx& ctx, const kernel::CancelToken& token,
                                         const asio::any_io_executor& executor) const {
  std::vector<TaskHandle> out;
  for (const auto& module : modules) {
    auto tasks = module->spawn(ctx, token, executor);
    out.insert(out.end(), tasks.begin(), tasks.end());
  }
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
  for (const auto* list : {&builtin_modules(), &extra}) {
    for (const auto& factory : *list) {
      auto module = factory(inputs);
      if (!module) return std::unexpected(std::move(module.error()));
      assembled.modules.push_back(std::move(*module));
    }
  }
  return assembled;
}

const std::vector<contract::actions::ActionKindTag>& kinds_without_effect() {
  using K = contract::actions::ActionKindTag;
  static const std::vector<K> kKinds = {K::kVip,
                                        K::kBlock,
                                        K::kNeverAi,
                                        K::kImagePolicy,
                                        K::kGateApprove,
                                        K::kGateBlock,
                                        K::kContactMerge,
                                        K::kRejectSuggestion,
                                        K::kDiscardDraft,
                                        K::kViewEdit,
                                        K::kRuleEdit,
                                        K::kKnowledgeUpsert,
                                        K::kSettingsPatch,
                                        K::kNotarize,
                                        K::kSavedSearchEdit,
                                        K::kFlowEdit,
                                        K::kSignatureEdit,
                                        K::kAccountDisconnect,
                                        K::kTodoEdit};
  return kKinds;
}

std::set<std::int64_t> moved_groups(const std::map<std::int64_t, std::int64_t>& before,
                                    const std::map<std::int64_t, std::int64_t>& after) {
  std::set<std::int64_t> out;
  for (const auto& [account, group] : before) {
    auto now = after.find(account);
    if (now == after.end()) {
      out.insert(group);
    } else if (now->second != group) {
      out.insert(group);
      out.insert(now->second);
    }
  }
  return out;
}

}  // namespace domains
}  // namespace orvel::runtime
