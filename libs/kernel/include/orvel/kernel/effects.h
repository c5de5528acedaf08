// The effect registry: how the domains plug into journaled actions without the actions
// engine knowing them. Per action kind it keeps the effect functions that apply the kind's
// field changes inside the action's write transaction; per journaled entity kind it keeps
// the one revert writer that undo calls to put a field back. Filled during start-up, read
// only afterwards, so readers need no lock.
//
//   registry.add_hook(ActionKindTag::kSavedSearchEdit, "orvel-query", apply_saved_search);
//   registry.register_revert("saved_search", "orvel-query", revert_saved_search);
//   for (const auto& hook : registry.hooks(tag)) {
//     ORVEL_TRY_VOID(hook.fn(tx, ctx, target, kind, log));
//   }
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvel/contract/actions.h"
#include "orvel/kernel/contract_types.h"
#include "orvel/kernel/effect_log.h"

namespace orvel::store {
class WriteTx;
}

// Records of the actions engine, which builds and reads them; the kernel only hands them on,
// so it needs their names and never their layout (nor a dependency on that engine).
namespace orvel::actions {
struct EffectCtx;       // the caller, the action id, now and the journal origin
struct ResolvedTarget;  // the action's target resolved to rows
}  // namespace orvel::actions

namespace orvel::kernel {

using contract::actions::ActionKind;
using contract::actions::ActionKindTag;
using contract::actions::kActionKindCount;

// Applies one kind's field effects and appends what it changed to the log.
using EffectFn = std::function<std::expected<void, ApiError>(
    store::WriteTx&, const ::orvel::actions::EffectCtx&, const ::orvel::actions::ResolvedTarget&,
    const ActionKind&, EffectLog&)>;

// Puts one journaled field of its entity kind back: the entity key, the field and the value
// before the action (as JSON text; none when the field did not exist).
using RevertFn = std::function<std::expected<void, ApiError>(
    store::WriteTx&, std::string_view entity_key, std::string_view field,
    std::optional<std::string_view> before)>;

struct EffectHook {
  std::string registrar;  // the registering subsystem, such as "orvel-query"
  EffectFn fn;
};

class EffectRegistry {
 public:
  // Appends `fn` to the kind's hooks; a kind may have several.
  void add_hook(ActionKindTag kind, std::string registrar, EffectFn fn);
  // The kind needs no registered effect (marking twice is harmless).
  void mark_no_effect(ActionKindTag kind);
  // One writer per entity kind: a second registration is a wiring error that stops the
  // process with "revert writer for <entity> registered twice (<first>, <second>)".
  void register_revert(std::string entity, std::string registrar, RevertFn writer);

  // The kind's hooks in registration order; empty when none are registered.
  [[nodiscard]] std::span<const EffectHook> hooks(ActionKindTag kind) const;
  // The revert writer of an entity kind; null when it has none.
  [[nodiscard]] const RevertFn* revert_writer(std::string_view entity) const;
  // Every entity kind with a revert writer, in ascending byte order.
  [[nodiscard]] std::vector<std::string> revert_entities() const;
  // The kinds, in kind order, neither marked as having no effect nor given a hook.
  [[nodiscard]] std::vector<ActionKindTag> unhandled() const;

 private:
  struct RevertEntry {
    std::string registrar;
    RevertFn writer;
  };
  static std::size_t slot(ActionKindTag kind);

  std::array<bool, kActionKindCount> no_effect_{};
  std::array<std::vector<EffectHook>, kActionKindCount> hooks_;
  std::map<std::string, RevertEntry, std::less<>> reverts_;
};

}  // namespace orvel::kernel
