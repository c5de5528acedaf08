#include "orvel/runtime/actions_module.h"

#include <string_view>
#include <utility>

#include "orvel/actions/actions.h"
#include "orvel/actions/due.h"
#include "orvel/actions/outbox.h"
#include "orvel/actions/write_job.h"
#include "orvel/compose/drafts_api.h"
#include "orvel/kernel/actions_api.h"
#include "orvel/sync/sql_store.h"

namespace orvel::runtime::domains {
namespace {

class ActionsModule final : public Module {
 public:
  ActionsModule(std::shared_ptr<actions::Actions> actions, store::Db db)
      : actions_(std::move(actions)), db_(std::move(db)) {}

  std::string_view name() const override { return "actions"; }
  void provide(kernel::CtxBuilder& builder) const override {
    builder.provide<actions::Actions>(actions_);
    builder.provide<kernel::ActionsApi>(actions_);
  }
  // The outbox's rows left open by the last run are settled before any timer fires: sends
  // interrupted mid-call turn unknown, sends that fell due meanwhile wait for review.
  std::expected<void, kernel::ApiError> register_hosts(const kernel::Ctx&) const override {
    const auto services = actions::outbox::clone_services(*actions_);
    auto recovered = actions::write_job(
        db_, [&](store::WriteTx& tx) { return actions::outbox::recover(services, tx, tx.now()); });
    if (!recovered) return std::unexpected(std::move(recovered.error()));
    actions::due::register_kinds(*actions_->deps().timers);
    return {};
  }

 private:
  std::shared_ptr<actions::Actions> actions_;
  store::Db db_;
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
  if (inputs.compose) deps.drafts = std::make_shared<compose::ComposeDrafts>(inputs.compose);
  auto actions = std::make_shared<actions::Actions>(std::move(deps));
  // Copies of the sync store share its ports: the settings patches that sync applies are
  // journaled actions from here on.
  if (auto store = std::dynamic_pointer_cast<sync::SqlStore>(inputs.sync_store)) {
    (void)sync::SqlStore(*store).with_actions(actions);
  }
  return std::make_shared<ActionsModule>(std::move(actions), inputs.db);
}

}  // namespace orvel::runtime::domains
