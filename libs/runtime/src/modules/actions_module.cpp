/*
 * Builds the actions service from the domain inputs and wraps it in a module that the runtime
 * drives through its virtual methods. The factory fills the dependencies first, then passes the
 * finished service to the sync store and the ingest hook, and last moves it into the module. From
 * there the context carries it under two types, the repair step fetches it back out of the context
 * inside a write transaction, and the worker coroutine runs on it until the token is cancelled.
 */
#include "modules/actions_module.h"

#include <string_view>
#include <utility>

#include "orvel/actions/actions.h"
#include "orvel/actions/due.h"
#include "orvel/actions/hooks.h"
#include "orvel/actions/outbox.h"
#include "orvel/actions/worker.h"
#include "orvel/actions/write_job.h"
#include "orvel/base/log.h"
#include "orvel/compose/drafts_api.h"
#include "orvel/kernel/actions_api.h"
#include "orvel/kernel/task.h"
#include "orvel/store/write_tx.h"
#include "orvel/sync/sql_store.h"

namespace orvel::runtime::domains {
namespace {

class ActionsModule final : public Module {
 public:
  ActionsModule(std::shared_ptr<actions::Actions> actions, store::Db db)
      : actions_(std::move(actions)), db_(std::move(db)) {}

  std::string_view name() const override { return "actions"; }
  void provide(kernel::CtxBuilder& builder) const override {
    // Both entries point at one object, so callers of either type share its state. The repair step
    // looks it up by the concrete type, so that entry has to stay.
    builder.provide<actions::Actions>(actions_);
    builder.provide<kernel::ActionsApi>(actions_);
  }
  std::expected<void, kernel::ApiError> register_hosts(const kernel::Ctx&) const override {
    // The timers pointer is dereferenced without a test, so the inputs must carry timers whenever
    // this module is built.
    actions::due::register_kinds(*actions_->deps().timers);
    return {};
  }
  // What the last run left in flight is settled before any timer fires or the worker starts:
  // label writes go back to pending, interrupted sends turn unknown or wait for review,
  // interrupted remote jobs are settled, starred conversations are pinned once.
  std::vector<RepairBody> repairs() const override {
    return {{.step = 7, .in_tx = [](store::WriteTx& tx, const RepairEnv& env) -> RepairResult {
               // The service comes from the context and not from actions_, so a context without it
               // makes the step fail with the lookup's error.
               auto service = env.ctx.service<actions::Actions>();
               if (!service) return std::unexpected(std::move(service.error()));
               auto recovered = actions::worker::recover_in(tx, **service);
               if (!recovered) return std::unexpected(std::move(recovered.error()));
               RepairCounts counts;
               counts.fields = {{"intents", static_cast<std::int64_t>(recovered->intents)},
                                {"unknown", static_cast<std::int64_t>(recovered->unknown)},
                                {"review", static_cast<std::int64_t>(recovered->review)},
                                {"remote", static_cast<std::int64_t>(recovered->remote)}};
               return counts;
             }}};
  }
  std::vector<EraseCoordinator::Hook> erase_hooks() const override {
    return {{"actions", std::make_shared<actions::ActionsErase>()}};
  }
  std::vector<TaskHandle> spawn(const kernel::Ctx& ctx, const kernel::CancelToken& token,
                                const asio::any_io_executor& executor) const override {
    return {
        spawn_until_cancelled(executor, "actions-worker", token, actions::worker::run(ctx, token))};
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
  deps.feedback = inputs.feedback;
  if (inputs.compose) deps.drafts = std::make_shared<compose::ComposeDrafts>(inputs.compose);
  // deps is moved from here, so a dependency set after this line would not reach the service.
  auto actions = std::make_shared<actions::Actions>(std::move(deps));
  // Copies of the sync store share its ports: the settings patches that sync applies are
  // journaled actions from here on.
  if (auto store = std::dynamic_pointer_cast<sync::SqlStore>(inputs.sync_store)) {
    (void)sync::SqlStore(*store).with_actions(actions);
  }
  // The return below moves actions out and leaves it null, so anything that needs the pointer has
  // to come before it.
  if (inputs.actions_ingest) inputs.actions_ingest->bind(actions);
  return std::make_shared<ActionsModule>(std::move(actions), inputs.db);
}

}  // namespace orvel::runtime::domains
