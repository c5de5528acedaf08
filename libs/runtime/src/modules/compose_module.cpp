#include "modules/compose_module.h"
#include "orvel/compose/drafts_api.h"

#include <memory>
#include <string_view>

#include "orvel/compose/effects.h"
#include "orvel/compose/hooks.h"
#include "orvel/compose/remote_pass.h"
#include "orvel/compose/service.h"
#include "orvel/kernel/outcome_hooks.h"
#include "orvel/kernel/task.h"

namespace orvel::runtime::domains {
namespace {

class ComposeModule final : public Module {
 public:
  explicit ComposeModule(std::shared_ptr<compose::Compose> service)
      : service_(service ? std::move(service) : std::make_shared<compose::Compose>()),
        hooks_(std::make_shared<compose::ComposeHooks>(service_)) {}

  std::string_view name() const override { return "compose"; }
  void provide(kernel::CtxBuilder& builder) const override {
    builder.provide<compose::Compose>(service_);
    // The drafts port for those who freeze drafts outside the outbox (outside send requests).
    builder.provide<kernel::DraftsApi>(std::make_shared<compose::ComposeDrafts>(service_));
  }
  std::vector<EraseCoordinator::Hook> erase_hooks() const override { return {{"compose", hooks_}}; }
  // The drafts port prepares sends with the context; the binding is let go at shutdown,
  // since the context holds the service in turn.
  std::vector<TaskHandle> spawn(const kernel::Ctx& ctx, const kernel::CancelToken& token,
                                const asio::any_io_executor& executor) const override {
    service_->bind(ctx);
    token.on_cancel([service = service_] { service->unbind(); });
    return {
        spawn_until_cancelled(executor, "compose-worker", token, compose::remote::run(ctx, token))};
  }
  const std::shared_ptr<compose::ComposeHooks>& hooks() const { return hooks_; }

 private:
  std::shared_ptr<compose::Compose> service_;
  std::shared_ptr<compose::ComposeHooks> hooks_;
};

}  // namespace

std::expected<std::shared_ptr<Module>, kernel::ApiError> compose_module(
    const DomainInputs& inputs) {
  if (inputs.effects) compose::effects::register_effects(*inputs.effects);
  auto module = std::make_shared<ComposeModule>(inputs.compose);
  // First among the listeners of sent mail: the draft is sent before others look at it.
  if (inputs.outcomes) inputs.outcomes->add("compose", module->hooks());
  return module;
}

}  // namespace orvel::runtime::domains
