/*
 * Small database lookups and updates that the passes over a run and other callers share. They work
 * on the connection they are given and open no transaction, so a caller that writes, as with
 * attach_message, supplies the one from its own transaction.
 */
#include "orvel/flows/runs.h"

#include <nlohmann/json.hpp>

#include "orvel/contract/ai_features.h"
#include "orvel/flows/reads.h"
#include "orvel/flows/templates.h"
#include "orvel/store/ai_gate.h"
#include "orvel/store/connection.h"
#include "sqlx.h"

namespace orvel::flows::runner {

Result<FlowRun> run_dto_by_id(const ::orvel::store::Connection& conn, FlowRunId run) {
  return reads::run_get(conn, run);
}

// Turns an unknown id into a not-found error, for callers that cannot go on without a template;
// daily_start and load_env ask templates::get themselves because they handle its absence
// differently.
Result<FlowTemplate> template_of(std::string_view id) {
  auto tpl = templates::get(id);
  if (!tpl) return std::unexpected(ApiError(ErrorCode::kNotFound, "workflow template not found"));
  return std::move(*tpl);
}

Result<std::optional<std::pair<std::int64_t, std::int64_t>>> sent_message_of_outbox(
    const ::orvel::store::Connection& conn, std::string_view outbox_id) {
  // An outbox row whose sent_remote_id is still NULL joins to nothing, so the result is empty
  // until the sent message is known. If several messages match, the lowest id wins, which keeps
  // the answer stable. The pair holds message id, then conversation id.
  ORVEL_TRY(auto st,
            sqlx::query(conn,
                        "SELECT m.id, m.conversation_id FROM v_outbox o JOIN v_message m ON "
                        "m.account_id = o.account_id AND m.remote_id = o.sent_remote_id "
                        "WHERE o.id = ?1 ORDER BY m.id LIMIT 1",
                        outbox_id));
  ORVEL_TRY(bool row, sqlx::step(st));
  if (!row) return std::optional<std::pair<std::int64_t, std::int64_t>>{};
  return std::optional{std::pair{st.column_int64(0), st.column_int64(1)}};
}

// Both ids are set together, replacing what the run held, so the thread always belongs to the
// message.
Result<void> attach_message(const ::orvel::store::Connection& conn, FlowRunId run,
                            std::int64_t message, std::int64_t conversation) {
  return sqlx::run(conn, "UPDATE flow_run SET message_id=?2, thread_id=?3 WHERE id=?1", run.value(),
                   message, conversation);
}

Result<bool> approval_running(const ::orvel::store::Connection& conn,
                              const contract::ids::ApprovalId& approval) {
  ORVEL_TRY(auto held, sqlx::one_int(conn,
                                     "SELECT EXISTS(SELECT 1 FROM flow_step WHERE approval_id=?1 "
                                     "AND state='running')",
                                     approval.to_string()));
  return held.value_or(0) != 0;
}

Result<std::optional<std::int64_t>> attachment_message(const ::orvel::store::Connection& conn,
                                                       std::int64_t attachment) {
  return sqlx::one_int(conn, "SELECT message_id FROM v_attachment WHERE id=?1", attachment);
}

bool knowledge_wanted(const ::orvel::store::Connection& conn, std::optional<std::int64_t> account) {
  namespace af = contract::ai_features;
  if (!af::enabled(af::AiFeature::kKnowledge, ::orvel::store::ai_gate::reader(conn, account))) {
    return false;
  }
  // Only an explicit false switches this off: an unset or non-boolean value counts as yes.
  const auto automatic = ::orvel::store::ai_gate::effective(conn, "ai.knowledgeAuto", account);
  return !automatic.is_boolean() || automatic.get<bool>();
}

}  // namespace orvel::flows::runner
