#include "orvel/runtime/assist_module.h"

#include <memory>
#include <string_view>

#include "orvel/assist/assist.h"
#include "orvel/assist/erase.h"
#include "orvel/assist/language.h"
#include "orvel/assist/research.h"
#include "orvel/compose/drafts_api.h"
#include "orvel/kernel/approvals.h"
#include "orvel/kernel/jobs.h"
#include "orvel/kernel/llm_client.h"

namespace orvel::runtime::domains {
namespace {

class AssistModule final : public Module {
 public:
  AssistModule(std::shared_ptr<assist::Assist> assist,
               std::shared_ptr<kernel::ApprovalGate> approvals)
      : assist_(std::move(assist)), approvals_(std::move(approvals)) {}

  std::string_view name() const override { return "assist"; }
  void provide(kernel::CtxBuilder& builder) const override {
    builder.provide<assist::Assist>(assist_);
  }
  // The model client belongs to another module: bound once the context holds it, before any
  // operation runs.
  std::expected<void, kernel::ApiError> register_hosts(const kernel::Ctx& ctx) const override {
    if (!assist_->llm()) assist_->bind_llm(ctx.get<kernel::LlmClient>());
    // The owner's decision on research queries moves the note on and wakes its run.
    if (approvals_) {
      approvals_->on_decided(kernel::ApprovalKind::kResearchQueries,
                             assist::research::decision_handler(assist_));
    }
    return {};
  }
  std::vector<EraseCoordinator::Hook> erase_hooks() const override {
    return {{"assist", std::make_shared<assist::AssistErase>()}};
  }

 private:
  std::shared_ptr<assist::Assist> assist_;
  std::shared_ptr<kernel::ApprovalGate> approvals_;
};

}  // namespace

std::expected<std::shared_ptr<Module>, kernel::ApiError> assist_module(const DomainInputs& inputs) {
  std::shared_ptr<kernel::DraftsApi> drafts;
  if (inputs.compose) drafts = std::make_shared<compose::ComposeDrafts>(inputs.compose);
  auto ports = std::make_shared<assist::KernelPorts>(inputs.jobs, inputs.approvals, drafts);
  // A sent draft's grammar fixes are linked to the sent mail in the outbox's transaction.
  if (inputs.outcomes && inputs.clock) {
    inputs.outcomes->add("language",
                         std::make_shared<assist::language::LanguageHooks>(inputs.clock));
  }
  return std::make_shared<AssistModule>(
      std::make_shared<assist::Assist>(std::move(ports), nullptr, inputs.hub), inputs.approvals);
}

}  // namespace orvel::runtime::domains
