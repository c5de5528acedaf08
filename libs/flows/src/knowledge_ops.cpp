#include "knowledge_ops.h"

#include "orvel/base/expected.h"
#include "orvel/contract/ai_features.h"
#include "orvel/flows/knowledge.h"
#include "orvel/flows/knowledge_source.h"
#include "orvel/store/ai_gate.h"
#include "orvel/store/connection.h"
#include "orvel/store/write_tx.h"
#include "sqlx.h"

namespace orvel::flows::ops::knowledge_bodies {
namespace {

namespace ca = contract::actions;

Result<std::int64_t> highest_item(const ::orvel::store::Connection& conn) {
  ORVEL_TRY(auto id, sqlx::one_int(conn, "SELECT COALESCE(MAX(id), 0) FROM knowledge_item"));
  return id.value_or(0);
}

}  // namespace

kernel::ApiResult<KnowledgeListOutput> list(const ::orvel::store::Connection& conn,
                                            const FlowsCall& call, const KnowledgeListInput& in) {
  return knowledge::list(conn, call.caller, in, call.now);
}

kernel::ApiResult<KnowledgeUpsertOutput> upsert(
    ::orvel::store::WriteTx& tx, const FlowsCall& call,
    const contract::types::flows::KnowledgeItemInput& in) {
  const auto& conn = tx.conn();
  if (call.caller.kind != kernel::CallerKind::kUi) {
    namespace af = contract::ai_features;
    if (!af::enabled(af::AiFeature::kKnowledge,
                     ::orvel::store::ai_gate::reader(conn, std::nullopt))) {
      return std::unexpected(knowledge_source::feature_off());
    }
  }
  // A bad item fails with its own words before anything is journaled.
  ORVEL_TRY_VOID(knowledge::validate(conn, call.caller, in));
  ORVEL_TRY(const auto before, highest_item(conn));
  const ca::ActionRequest request{
      .kind = ca::kind::KnowledgeUpsert{contract::types::flows::KnowledgeEditUpsert{in}},
      .target = ca::target::None{},
      .why = std::nullopt,
      .idempotency_key = std::nullopt,
      .fan_out = std::nullopt,
      .account_ids = std::nullopt};
  ORVEL_TRY(auto action, call.service->ports().apply_action(tx, call.caller, request));
  std::int64_t id = 0;
  if (in.knowledge_item_id) {
    id = in.knowledge_item_id->value();
  } else {
    ORVEL_TRY(const auto after, highest_item(conn));
    if (after <= before) {
      return std::unexpected(ApiError(ErrorCode::kInternal, "knowledge item not created"));
    }
    id = after;
  }
  ORVEL_TRY(auto stored, knowledge::item(conn, id));
  if (!stored) return std::unexpected(ApiError(ErrorCode::kNotFound, "knowledge item not found"));
  return KnowledgeUpsertOutput{.item = std::move(*stored), .action = std::move(action)};
}

kernel::ApiResult<ca::ActionResult> remove(::orvel::store::WriteTx& tx, const FlowsCall& call,
                                           const KnowledgeIdInput& in) {
  ORVEL_TRY(auto request, knowledge::delete_request(tx.conn(), in.knowledge_item_id.value()));
  return call.service->ports().apply_action(tx, call.caller, request);
}

}  // namespace orvel::flows::ops::knowledge_bodies
