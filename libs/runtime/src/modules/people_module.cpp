/*
 * Builds the people module in two stages. The factory first hooks contact effects and feedback
 * into whichever of those inputs are present, then creates the module around its own database
 * handle. Through the module's overrides the runtime later gets the suggestion store, the contact
 * enrichment worker, the erase hook and two name repairs. Registering the worker needs a Jobs
 * service in the context, so that has to be provided beforehand.
 */
#include "modules/people_module.h"

#include <memory>
#include <string_view>
#include <utility>

#include "orvel/base/expected.h"
#include "orvel/kernel/effects.h"
#include "orvel/kernel/jobs.h"
#include "orvel/people/hooks.h"
#include "orvel/people/ingest.h"
#include "orvel/people/relay.h"
#include "orvel/people/sender_names.h"
#include "orvel/store/write_tx.h"
#include "orvel/triage/suggestions.h"

namespace orvel::runtime::domains {
namespace {

class PeopleModule final : public Module {
 public:
  explicit PeopleModule(store::Db db) : db_(std::move(db)) {}

  std::string_view name() const override { return "people"; }
  // Triage is not assembled as a module; its suggestion store takes the merge proposals.
  void provide(kernel::CtxBuilder& builder) const override {
    builder.provide<kernel::SuggestionsApi>(suggestions_);
  }
  std::expected<void, kernel::ApiError> register_hosts(const kernel::Ctx& ctx) const override {
    auto jobs = ctx.service<kernel::Jobs>();
    // A missing Jobs service is passed on as the error, so no worker is registered in that case.
    if (!jobs) return std::unexpected(std::move(jobs.error()));
    (*jobs)->register_worker(kernel::JobKind::kContactEnrich,
                             std::make_shared<people::ContactEnrichWorker>(
                                 db_, std::dynamic_pointer_cast<kernel::JobsHost>(*jobs)));
    return {};
  }
  std::vector<EraseCoordinator::Hook> erase_hooks() const override {
    return {{"people", std::make_shared<people::PeopleErase>()}};
  }
  // The address book's one-time repairs of seen and contact names.
  std::vector<RepairBody> repairs() const override {
    // Both bodies work inside the transaction they are handed and commit nothing themselves.
    return {
        {.step = 22,
         .in_tx = [](store::WriteTx& tx, const RepairEnv&) -> RepairResult {
           ORVEL_TRY(auto repaired, people::relay::repair(tx));
           RepairCounts counts;
           // An empty result still counts as success and reports no fields; a failed repair has
           // already returned through ORVEL_TRY.
           if (repaired) {
             counts.fields = {{"participants", static_cast<std::int64_t>(repaired->participants)},
                              {"contacts", static_cast<std::int64_t>(repaired->contacts)},
                              {"detached", static_cast<std::int64_t>(repaired->links)}};
           }
           return counts;
         }},
        {.step = 23, .in_tx = [](store::WriteTx& tx, const RepairEnv&) -> RepairResult {
           ORVEL_TRY(auto repaired, people::sender_names::repair(tx));
           RepairCounts counts;
           if (repaired) {
             counts.fields = {{"participants", static_cast<std::int64_t>(repaired->participants)},
                              {"contacts", static_cast<std::int64_t>(repaired->contacts)}};
           }
           return counts;
         }}};
  }

 private:
  store::Db db_;
  // Created with the module and shared, so each provide call hands out this same instance.
  std::shared_ptr<triage::TriageSuggestions> suggestions_ =
      std::make_shared<triage::TriageSuggestions>();
};

}  // namespace

std::expected<std::shared_ptr<Module>, kernel::ApiError> people_module(const DomainInputs& inputs) {
  // Effects and feedback are both optional: a null input skips its registration and the module is
  // still built.
  if (inputs.effects) people::hooks::register_effects(*inputs.effects);
  // The screener's approvals and blocks teach triage who matters.
  if (inputs.feedback) people::hooks::install_feedback(inputs.feedback);
  return std::make_shared<PeopleModule>(inputs.db);
}

}  // namespace orvel::runtime::domains
