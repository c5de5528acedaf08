// Language feedback: what Proof's grammar pass showed, what the owner made of it and which
// sent mail it belonged to.
#include "orvel/assist/language.h"

#include <nlohmann/json.hpp>

#include "orvel/assist/context.h"
#include "orvel/kernel/clock.h"
#include "orvel/store/write_tx.h"
#include "sqlx.h"

namespace orvel::assist::language {
namespace {

std::optional<std::string> clipped(const std::optional<std::string>& text, std::size_t max) {
  if (!text) return std::nullopt;
  return context::clip(*text, max);
}

}  // namespace

Result<void> record(store::WriteTx& tx, const std::string& draft, std::int64_t account,
                    const std::vector<GrammarNote>& fixes, bool replace, std::int64_t now) {
  const auto& conn = tx.conn();
  if (replace) {
    ORVEL_TRY_VOID(sqlx::run(
        conn, "DELETE FROM language_feedback WHERE draft_id = ?1 AND verdict = 'shown'", draft));
  }
  for (const auto& fix : fixes) {
    const auto original = context::clip(fix.original, 200);
    const auto corrected = context::clip(fix.corrected, 200);
    ORVEL_TRY_VOID(sqlx::run(conn,
                             "DELETE FROM language_feedback WHERE draft_id = ?1 AND verdict = "
                             "'shown' AND original = ?2 AND corrected = ?3 AND finding_id <> ?4",
                             draft, original, corrected, fix.finding_id));
    std::optional<std::string> model;
    if (!fix.model.empty()) model = context::clip(fix.model, 80);
    // The fixes are kept after the model call: a draft discarded (or an account erased)
    // meanwhile must leave no rows behind.
    ORVEL_TRY_VOID(sqlx::run(
        conn,
        "INSERT OR IGNORE INTO language_feedback(account_id, draft_id, finding_id, lang, "
        "category, original, corrected, explanation, context, verdict, model, prompt_version, "
        "created_at, updated_at) SELECT ?1,?2,?3,?4,?5,?6,?7,?8,?9,'shown',?10,?11,?12,?12 "
        "WHERE EXISTS(SELECT 1 FROM v_draft WHERE id = ?2 AND account_id = ?1)",
        account, draft, fix.finding_id, fix.lang, fix.category, original, corrected,
        clipped(fix.explanation, 160), context::clip(fix.context, 400), model,
        static_cast<std::int64_t>(kGrammarPromptVersion), now));
  }
  return {};
}

Result<std::int64_t> set_verdict(store::WriteTx& tx, const std::string& draft,
                                 const std::vector<std::string>& finding_ids, bool dismissed,
                                 std::int64_t now) {
  const nlohmann::json ids(finding_ids);
  return sqlx::change(tx.conn(),
                      "UPDATE language_feedback SET verdict = ?3, updated_at = ?4 WHERE "
                      "draft_id = ?1 AND finding_id IN (SELECT value FROM json_each(?2)) AND "
                      "verdict <> 'ignored' AND message_id IS NULL AND rfc_message_id IS NULL",
                      draft, ids.dump(), dismissed ? "dismissed" : "accepted", now);
}

Result<void> on_sent(store::WriteTx& tx, const std::string& outbox,
                     std::optional<std::int64_t> message, std::int64_t now) {
  const auto& conn = tx.conn();
  ORVEL_TRY(
      auto st,
      sqlx::query(conn, "SELECT draft_id, rfc_message_id FROM v_outbox WHERE id = ?1", outbox));
  ORVEL_TRY(bool row, sqlx::step(st));
  if (!row) return {};
  const auto draft = st.column_text(0);
  const auto rfc = sqlx::opt_text(st, 1);
  return sqlx::run(conn,
                   "UPDATE language_feedback SET message_id = ?2, rfc_message_id = ?3, "
                   "updated_at = ?4, verdict = CASE verdict WHEN 'shown' THEN 'ignored' ELSE "
                   "verdict END WHERE draft_id = ?1 AND rfc_message_id IS NULL",
                   draft, message, rfc, now);
}

std::expected<void, kernel::ApiError> LanguageHooks::on_sent(
    store::WriteTx& tx, kernel::OutboxId outbox, std::optional<kernel::MessageId> message) {
  std::optional<std::int64_t> id;
  if (message) id = message->value();
  return language::on_sent(tx, outbox.to_string(), id, clock_->now());
}

}  // namespace orvel::assist::language
