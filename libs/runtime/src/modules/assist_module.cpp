#include "modules/assist_module.h"

#include <memory>
#include <string_view>

#include "orvel/assist/assist.h"
#include "orvel/assist/assist_ingest.h"
#include "orvel/assist/draft_reply.h"
#include "orvel/assist/erase.h"
#include "orvel/assist/language.h"
#include "orvel/assist/research.h"
#include "orvel/base/expected.h"
#include "orvel/compose/drafts_api.h"
#include "orvel/kernel/approvals.h"
#include "orvel/kernel/jobs.h"
#include "orvel/kernel/llm_client.h"
#include "orvel/store/write_tx.h"
#include "orvel/triage/suggestions.h"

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
    if (auto jobs = ctx.get<kernel::Jobs>()) {
      jobs->register_worker(kernel::JobKind::kDraftReply,
                            std::make_shared<assist::DraftReplyWorker>());
      jobs->register_worker(kernel::JobKind::kFactRefresh,
                            std::make_shared<assist::FactRefreshWorker>());
    }
    return {};
  }
  // The one-time withdrawal of unusable AI drafts, under its mark in the start-up pass.
  std::vector<RepairBody> repairs() const override {
    return {{.step = 21,
             .in_tx = [assist = assist_](store::WriteTx& tx, const RepairEnv&) -> RepairResult {
               ORVEL_TRY(auto withdrawn,
                         assist::draft_reply::cleanup_empty_ai_drafts(tx, *assist->ports()));
               return counted("drafts", static_cast<std::int64_t>(withdrawn));
             }}};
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
  auto ports = std::make_shared<assist::KernelPorts>(inputs.jobs, inputs.approvals, drafts,
                                                     std::make_shared<triage::TriageSuggestions>());
  // A sent draft's grammar fixes are linked to the sent mail in the outbox's transaction.
  if (inputs.outcomes && inputs.clock) {
    inputs.outcomes->add("assist", std::make_shared<assist::language::LanguageHooks>(inputs.clock));
  }
  return std::make_shared<AssistModule>(
      std::make_shared<assist::Assist>(std::move(ports), nullptr, inputs.hub), inputs.approvals);
}

}  // namespace orvel::runtime::domains
