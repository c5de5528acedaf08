#include "orvel/runtime/query_module.h"

#include <memory>
#include <string_view>
#include <utility>

#include "orvel/kernel/embedder.h"
#include "orvel/kernel/jobs.h"
#include "orvel/query/embed_worker.h"
#include "orvel/query/service.h"

namespace orvel::runtime::domains {
namespace {

class QueryModule final : public Module {
 public:
  explicit QueryModule(store::Db db)
      : db_(db), service_(std::make_shared<query::QueryService>(std::move(db))) {}

  std::string_view name() const override { return "query"; }
  // The one query service every query and calendar read operation looks up.
  void provide(kernel::CtxBuilder& builder) const override {
    builder.provide<query::QueryService>(service_);
  }
  std::expected<void, kernel::ApiError> register_hosts(const kernel::Ctx& ctx) const override {
    auto jobs = ctx.service<kernel::Jobs>();
    if (!jobs) return std::unexpected(std::move(jobs.error()));
    (*jobs)->register_worker(
        kernel::JobKind::kEmbed,
        std::make_shared<query::semantic::EmbedWorker>(db_, ctx.get<kernel::Embedder>()));
    return {};
  }

 private:
  store::Db db_;
  std::shared_ptr<query::QueryService> service_;
};

}  // namespace

std::expected<std::shared_ptr<Module>, kernel::ApiError> query_module(const DomainInputs& inputs) {
  return std::make_shared<QueryModule>(inputs.db);
}

}  // namespace orvel::runtime::domains
