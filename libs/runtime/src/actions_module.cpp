#include "orvel/runtime/actions_module.h"

#include <string_view>
#include <utility>

#include "orvel/actions/actions.h"
#include "orvel/kernel/actions_api.h"
#include "orvel/sync/sql_store.h"

namespace orvel::runtime::domains {
namespace {

class ActionsModule final : public Module {
 public:
  explicit ActionsModule(std::shared_ptr<actions::Actions> actions)
      : actions_(std::move(actions)) {}

  std::string_view name() const override { return "actions"; }
  void provide(kernel::CtxBuilder& builder) const override {
    builder.provide<actions::Actions>(actions_);
    builder.provide<kernel::ActionsApi>(actions_);
  }

 private:
  std::shared_ptr<actions::Actions> actions_;
};

}  // namespace

std::expected<std::shared_ptr<Module>, kernel::ApiError> actions_module(
    const DomainInputs& inputs) {
  actions::ActionsDeps deps;
  deps.effects = inputs.effects;
  deps.timers = inputs.timers;
  deps.clock = inputs.clock;
  deps.approvals = inputs.approvals;
  deps.outcome_hooks = inputs.outcomes;
  auto actions = std::make_shared<actions::Actions>(std::move(deps));
  // Copies of the sync store share its ports: the settings patches that sync applies are
  // journaled actions from here on.
  if (auto store = std::dynamic_pointer_cast<sync::SqlStore>(inputs.sync_store)) {
    (void)sync::SqlStore(*store).with_actions(actions);
  }
  return std::make_shared<ActionsModule>(std::move(actions));
}

}  // namespace orvel::runtime::domains
