// Actions: the one service through which every journaled change to the mailbox is made.
// Inside a write transaction its caller already holds, it validates a request, replays it
// by its idempotency key, authorises it, resolves its target, plans it by kind, journals
// it, runs its local effects and the effect functions other subsystems registered for the
// kind, and records every changed field with its version; undo restores three-way only the
// fields whose effective writer is still the action.
//
//   Actions actions({.effects = registry, .timers = due, .clock = clock});
//   auto result = db.write([&](store::WriteTx& tx) { return actions.apply(tx, caller, req); });
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "orvel/actions/result.h"
#include "orvel/contract/action_ops.h"
#include "orvel/contract/actions.h"
#include "orvel/contract/enums.h"
#include "orvel/kernel/actions_api.h"
#include "orvel/kernel/approvals.h"
#include "orvel/kernel/caller.h"
#include "orvel/kernel/clock.h"
#include "orvel/kernel/drafts_api.h"
#include "orvel/kernel/due.h"
#include "orvel/kernel/effect_ctx.h"
#include "orvel/kernel/effects.h"
#include "orvel/kernel/notifier.h"
#include "orvel/kernel/outcome_hooks.h"
#include "orvel/kernel/wake.h"

namespace orvel::actions {

struct ActionsDeps {
  std::shared_ptr<const kernel::EffectRegistry> effects;
  std::shared_ptr<kernel::DueScheduler> timers;
  std::shared_ptr<const kernel::Clock> clock;
  std::shared_ptr<kernel::SuggestionsApi> suggestions;  // none: "suggestions not wired"
  std::shared_ptr<kernel::FeedbackSink> feedback;       // none: undo records no feedback
  std::shared_ptr<kernel::ApprovalGate> approvals;
  std::shared_ptr<kernel::OutcomeHooks> outcome_hooks;
  std::shared_ptr<kernel::DraftsApi> drafts;  // none: sends fail "drafts not wired"
};

// Notifications raised inside a transaction, waiting for the actions worker to deliver them
// after the commit.
class PendingNotes {
 public:
  void push(kernel::Notification note);
  std::vector<kernel::Notification> drain();

 private:
  std::mutex mutex_;
  std::vector<kernel::Notification> notes_;
};

class Actions final : public kernel::ActionsApi {
 public:
  explicit Actions(ActionsDeps deps);

  Result<contract::actions::ActionResult> apply(
      store::WriteTx& tx, const kernel::Caller& caller,
      const contract::actions::ActionRequest& request) override;
  Result<contract::actions::ActionResult> apply_with(
      store::WriteTx& tx, const kernel::Caller& caller,
      const contract::actions::ActionRequest& request,
      const kernel::ApplyOptions& options) override;
  Result<contract::actions::UndoResult> undo(store::WriteTx& tx, const kernel::Caller& caller,
                                             const contract::ids::ActionId& action) override;
  // The same as undo.
  Result<contract::actions::UndoResult> undo_action(store::WriteTx& tx,
                                                    const kernel::Caller& caller,
                                                    const contract::ids::ActionId& action);

  const ActionsDeps& deps() const { return deps_; }
  // Rung by every applied or undone action: the worker writes back what it queued.
  kernel::WakeSignal& wake() const { return *wake_; }
  PendingNotes& notes() const { return *notes_; }

 private:
  ActionsDeps deps_;
  std::shared_ptr<kernel::WakeSignal> wake_ = std::make_shared<kernel::WakeSignal>();
  std::shared_ptr<PendingNotes> notes_ = std::make_shared<PendingNotes>();
};

// The journal origin of a request: a system caller's claimed ai or rule, else by caller kind.
[[nodiscard]] contract::enums::Origin origin_of(const kernel::Caller& caller,
                                                const kernel::ApplyOptions& options);
// "ui:<window>" ("ui:?" without one), "mcp:<n>", "workflow:<n>" or "system".
[[nodiscard]] std::string caller_text(const kernel::Caller& caller);
// The fan-out a kind uses when the request names none.
[[nodiscard]] contract::actions::FanOut default_fan_out(contract::actions::ActionKindTag kind);
// The undo class an action of the kind is journaled with.
[[nodiscard]] contract::actions::UndoClass undo_class_of(contract::actions::ActionKindTag kind);
// Kinds whose changes come only from effect functions other subsystems register.
[[nodiscard]] bool needs_registered_effect(contract::actions::ActionKindTag kind);

}  // namespace orvel::actions
