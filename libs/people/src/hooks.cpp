/*
 * Puts the approve and block handlers, the merge hook and the policy and contact reverts into the
 * kernel's effect registry, and holds the process-wide sink that takes gate feedback. Both gate
 * handlers are given forward_feedback, which looks the sink up at the moment of the call, so the
 * sink may be installed or replaced after registration.
 */
#include "orvel/people/hooks.h"

#include <mutex>
#include <shared_mutex>
#include <variant>

#include "orvel/actions/actions.h"
#include "orvel/base/log.h"
#include "orvel/kernel/effect_log.h"
#include "orvel/kernel/effects.h"
#include "orvel/people/contacts.h"
#include "orvel/people/policy.h"
#include "orvel/people/screener.h"

namespace orvel::people::hooks {
namespace {

// The lock guards the pointer alone, not the sink's work: several threads may be inside record on
// the same sink at once.
struct FeedbackSlot {
  std::shared_mutex lock;
  std::shared_ptr<kernel::FeedbackSink> sink;
};

FeedbackSlot& feedback_slot() {
  static FeedbackSlot slot;
  return slot;
}

}  // namespace

// Replaces the earlier sink; a null pointer turns forwarding off. A call already under way holds
// its own reference, so the old sink lives until that call returns.
void install_feedback(std::shared_ptr<kernel::FeedbackSink> sink) {
  auto& slot = feedback_slot();
  std::unique_lock hold(slot.lock);
  slot.sink = std::move(sink);
}

Result<void> forward_feedback(store::WriteTx& tx, const kernel::FeedbackRecord& record) {
  std::shared_ptr<kernel::FeedbackSink> sink;
  {
    auto& slot = feedback_slot();
    std::shared_lock hold(slot.lock);
    sink = slot.sink;
  }
  // Called outside the lock, so a slow sink never holds up a replacement.
  if (!sink) {
    // A missing sink counts as success: the caller sees no error and the log alone tells of the
    // loss.
    log::warn("orvel_people::hooks", "people: no FeedbackSink installed; gate feedback dropped",
              {});
    return {};
  }
  return sink->record(tx, record);
}

void register_effects(kernel::EffectRegistry& registry) {
  namespace kind = contract::actions::kind;
  using Tag = contract::actions::ActionKindTag;
  policy::register_effect_hooks(registry);
  const std::string owner(kRegistrar);
  registry.add_hook(
      Tag::kGateApprove, owner,
      [](store::WriteTx& tx, const actions::EffectCtx& ctx, const actions::ResolvedTarget& target,
         const contract::actions::ActionKind& k, kernel::EffectLog& log) -> Result<void> {
        // An action whose payload is not of the registered kind is passed over with success, and
        // nothing is written.
        const auto* approve = std::get_if<kind::GateApprove>(&k);
        if (!approve) return {};
        return gate::apply_approve(tx, ctx, target, approve->route.value(), log, &forward_feedback);
      });
  registry.add_hook(
      Tag::kGateBlock, owner,
      [](store::WriteTx& tx, const actions::EffectCtx& ctx, const actions::ResolvedTarget& target,
         const contract::actions::ActionKind& k, kernel::EffectLog& log) -> Result<void> {
        if (!std::holds_alternative<kind::GateBlock>(k)) return {};
        return gate::apply_block(tx, ctx, target, log, &forward_feedback);
      });
  contacts::register_merge_hook(registry);
  policy::register_reverts(registry);
  contacts::register_reverts(registry);
}

}  // namespace orvel::people::hooks
