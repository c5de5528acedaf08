#include "orvel/flows/knowledge_source.h"

#include <limits>
#include <string>

#include "orvel/base/expected.h"
#include "orvel/kernel/op_frame.h"
#include "orvel/store/connection.h"
#include "sqlx.h"

namespace orvel::flows::knowledge_source {
namespace {

std::string id_list(std::span<const std::int64_t> ids) {
  std::string out;
  for (const auto id : ids) {
    if (!out.empty()) out += ',';
    out += std::to_string(id);
  }
  return out;
}

KnowledgeVerdict verdict_of(std::string_view text) {
  return text == "in" ? KnowledgeVerdict::kIn : KnowledgeVerdict::kNot;
}

KnowledgeSourceState state_of(std::string_view text) {
  if (text == "extracting") return KnowledgeSourceState::kExtracting;
  if (text == "failed") return KnowledgeSourceState::kFailed;
  if (text == "skipped") return KnowledgeSourceState::kSkipped;
  return KnowledgeSourceState::kDone;
}

}  // namespace

ApiError feature_off() {
  return ApiError::fields({contract::error::FieldError{"ai.knowledge", "feature_off"}});
}

Result<std::vector<KnowledgeSource>> sources(const ::orvel::store::Connection& conn,
                                             const kernel::Caller& caller,
                                             std::span<const std::int64_t> ids, std::int64_t now) {
  std::vector<KnowledgeSource> out;
  if (ids.empty()) return out;
  // The ids are integers written as decimals; nothing of the input reaches the text otherwise.
  ORVEL_TRY(auto st,
            sqlx::bound(conn,
                        "SELECT s.id, s.account_id, s.context_group_id, s.message_id, "
                        "s.conversation_id, s.verdict, s.state, s.subject, s.from_name, s.sent_at, "
                        "s.note, s.created_at, s.updated_at, (SELECT count(*) FROM knowledge_item "
                        "k WHERE k.source_id = s.id AND NOT (k.tier = 'current' AND "
                        "k.valid_until IS NOT NULL AND k.valid_until <= ?1)), NOT EXISTS (SELECT "
                        "1 FROM message m WHERE m.id = s.message_id AND m.deleted_at IS NULL) "
                        "FROM knowledge_source s WHERE s.id IN (" +
                            id_list(ids) + ") ORDER BY s.id",
                        sqlx::Cache::kFresh, now));
  for (;;) {
    ORVEL_TRY(bool more, sqlx::step(st));
    if (!more) break;
    const std::int64_t account = st.column_int64(1);
    if (!kernel::frame::may_touch(caller, kernel::AccountId(account))) continue;
    KnowledgeSource s;
    s.knowledge_source_id = ids::KnowledgeSourceId(st.column_int64(0));
    s.account_id = ids::AccountId(account);
    s.context_group_id = ids::ContextGroupId(st.column_int64(2));
    if (auto v = sqlx::opt_int(st, 3)) s.message_id = ids::MessageId(*v);
    if (auto v = sqlx::opt_int(st, 4)) s.thread_id = ids::ThreadId(*v);
    s.verdict = verdict_of(st.column_text(5));
    s.state = state_of(st.column_text(6));
    s.subject = st.column_text(7);
    s.from_name = sqlx::opt_text(st, 8);
    if (auto v = sqlx::opt_int(st, 9)) s.sent_at = Ts(*v);
    s.note = sqlx::opt_text(st, 10);
    s.created_at = Ts(st.column_int64(11));
    s.updated_at = Ts(st.column_int64(12));
    const std::int64_t facts = st.column_int64(13);
    s.facts = facts >= 0 && facts <= std::numeric_limits<std::uint32_t>::max()
                  ? static_cast<std::uint32_t>(facts)
                  : 0;
    s.deleted_in_gmail = st.column_int64(14) != 0;
    out.push_back(std::move(s));
  }
  return out;
}

Result<KnowledgeSource> source(const ::orvel::store::Connection& conn, const kernel::Caller& caller,
                               std::int64_t id, std::int64_t now) {
  const std::int64_t one[] = {id};
  ORVEL_TRY(auto found, sources(conn, caller, one, now));
  if (found.empty()) {
    return std::unexpected(ApiError(ErrorCode::kNotFound, "knowledge source not found"));
  }
  return std::move(found.front());
}

}  // namespace orvel::flows::knowledge_source
