#include "orvel/runtime/people_module.h"

#include <memory>
#include <string_view>
#include <utility>

#include "orvel/kernel/effects.h"
#include "orvel/kernel/jobs.h"
#include "orvel/people/hooks.h"
#include "orvel/people/ingest.h"

namespace orvel::runtime::domains {
namespace {

class PeopleModule final : public Module {
 public:
  explicit PeopleModule(store::Db db) : db_(std::move(db)) {}

  std::string_view name() const override { return "people"; }
  std::expected<void, kernel::ApiError> register_hosts(const kernel::Ctx& ctx) const override {
    auto jobs = ctx.service<kernel::Jobs>();
    if (!jobs) return std::unexpected(std::move(jobs.error()));
    (*jobs)->register_worker(kernel::JobKind::kContactEnrich,
                             std::make_shared<people::ContactEnrichWorker>(
                                 db_, std::dynamic_pointer_cast<kernel::JobsHost>(*jobs)));
    return {};
  }
  std::vector<EraseCoordinator::Hook> erase_hooks() const override {
    return {{"people", std::make_shared<people::PeopleErase>()}};
  }

 private:
  store::Db db_;
};

}  // namespace

std::expected<std::shared_ptr<Module>, kernel::ApiError> people_module(const DomainInputs& inputs) {
  if (inputs.effects) people::hooks::register_effects(*inputs.effects);
  // The screener's approvals and blocks teach triage who matters.
  if (inputs.feedback) people::hooks::install_feedback(inputs.feedback);
  return std::make_shared<PeopleModule>(inputs.db);
}

}  // namespace orvel::runtime::domains
