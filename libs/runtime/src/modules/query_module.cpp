#include "modules/query_module.h"

#include <memory>
#include <string_view>
#include <utility>

#include "orvel/kernel/effects.h"
#include "orvel/kernel/embedder.h"
#include "orvel/kernel/jobs.h"
#include "orvel/query/effects.h"
#include "orvel/query/embed_worker.h"
#include "orvel/query/service.h"
#include "orvel/query/vector_cache.h"
#include "orvel/triage/sorting.h"

namespace orvel::runtime::domains {
namespace {

class QueryModule final : public Module {
 public:
  QueryModule(store::Db db, std::shared_ptr<kernel::ViewAnswers> answers)
      : db_(db),
        service_(std::make_shared<query::QueryService>(std::move(db))),
        answers_(std::move(answers)) {}

  std::string_view name() const override { return "query"; }
  // The one query service every query and calendar read operation looks up.
  void provide(kernel::CtxBuilder& builder) const override {
    builder.provide<query::QueryService>(service_);
    // How the view operations drop a prompt view's answers, which the classifier owns.
    builder.provide<kernel::ViewAnswers>(answers_);
  }
  std::expected<void, kernel::ApiError> register_hosts(const kernel::Ctx& ctx) const override {
    auto jobs = ctx.service<kernel::Jobs>();
    if (!jobs) return std::unexpected(std::move(jobs.error()));
    (*jobs)->register_worker(
        kernel::JobKind::kEmbed,
        std::make_shared<query::semantic::EmbedWorker>(db_, ctx.get<kernel::Embedder>()));
    return {};
  }
  // The memory copy of the message vectors loads in the background from the start, so
  // that the first semantic search does not wait for it.
  std::vector<TaskHandle> spawn(const kernel::Ctx& /*ctx*/, const kernel::CancelToken& token,
                                const asio::any_io_executor& /*executor*/) const override {
    if (!db_.vector_ready()) return {};
    service_->vectors().start_loading(db_);
    kernel::CancelToken ended;
    token.on_cancel([service = service_, ended] {
      service->vectors().stop_loading();
      ended.cancel();
    });
    return {TaskHandle::adopt("vector-loading", ended)};
  }
  // An erased account leaves the views, the saved searches and the semantic index.
  std::vector<EraseCoordinator::Hook> erase_hooks() const override {
    return {{"query", std::make_shared<query::QueryErase>()}};
  }

 private:
  store::Db db_;
  std::shared_ptr<query::QueryService> service_;
  std::shared_ptr<kernel::ViewAnswers> answers_;
};

}  // namespace

std::expected<std::shared_ptr<Module>, kernel::ApiError> query_module(const DomainInputs& inputs) {
  // View and saved-search edits are journaled actions whose effects this library applies.
  auto answers = std::make_shared<triage::sorting::ViewAnswerRows>();
  if (inputs.effects) query::effects::register_effects(*inputs.effects, answers);
  return std::make_shared<QueryModule>(inputs.db, std::move(answers));
}

}  // namespace orvel::runtime::domains
