/*
 * Stores user feedback rows and turns past category corrections into examples, newest first.
 * TriageFeedback::record maps the kernel's record onto the local one, and feedback::record then
 * shortens and normalizes the values before the insert. few_shots reads those rows back and
 * filters them twice: in SQL by account, context group and eligibility, then in code by the owning
 * account's AI switch and the message text.
 */
#include "orvel/triage/feedback.h"

#include <algorithm>
#include <cmath>
#include <map>

#include <nlohmann/json.hpp>

#include "orvel/store/write_tx.h"
#include "orvel/triage/eligibility.h"
#include "stmt.h"

namespace orvel::triage {

namespace feedback {

Result<std::int64_t> record(store::WriteTx& tx, const Record& r, std::int64_t now) {
  // Absent text stays NULL; present text is cut to the given limit.
  auto clip = [](const std::optional<std::string>& text, std::size_t max) {
    return text ? std::optional<std::string>(db::short_text(*text, max)) : std::nullopt;
  };
  std::optional<double> ratio;
  // NaN has to be dropped before the clamp, which would let it through. A ratio of 1.7 is stored
  // as 1.0, and a dropped one as NULL.
  if (r.edit_ratio && !std::isnan(*r.edit_ratio)) {
    ratio = std::clamp(static_cast<double>(*r.edit_ratio), 0.0, 1.0);
  }
  std::optional<std::string> draft;
  if (r.draft_id) {
    auto uuid = contract::Uuid::parse(*r.draft_id);
    // A draft id that is not a UUID is still stored, as given.
    draft = uuid ? uuid->to_string() : *r.draft_id;
  }
  auto ok = sqlx::run(tx.conn(),
                      "INSERT INTO feedback(account_id, message_id, participant_id, kind, "
                      "from_value, to_value, note, draft_id, edit_ratio, created_at) "
                      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
                      r.account_id, r.message_id, r.participant_id, r.kind, clip(r.from_value, 80),
                      clip(r.to_value, 80), clip(r.note, 280), draft, ratio, now);
  if (!ok) return std::unexpected(ok.error());
  return tx.conn().last_insert_rowid();
}

Result<std::vector<FewShot>> few_shots(const store::Connection& conn,
                                       std::optional<std::int64_t> account, std::size_t count) {
  // Built once, on the first call. The sender is shown by domain, or by its normalized value when
  // the domain is empty. Feedback tied to a message counts only while that message exists, is not
  // deleted and is eligible, and, if an account is given, only when the message's account shares
  // its context group. Feedback without a message skips those tests, but the never-AI test applies
  // whenever a participant is known.
  static const std::string kSql =
      "SELECT COALESCE(NULLIF(p.domain, ''), p.value_norm, ''), m.list_id, COALESCE(m.subject, "
      "''),\n"
      "       COALESCE(f.from_value, ''), COALESCE(f.to_value, ''), m.account_id,\n"
      "       COALESCE(m.snippet, '')\n"
      "  FROM feedback f\n"
      "  LEFT JOIN v_message m ON m.id = f.message_id\n"
      "  LEFT JOIN v_account a ON a.id = m.account_id\n"
      "  LEFT JOIN v_participant p ON p.id = COALESCE(f.participant_id, m.from_participant)\n"
      " WHERE f.kind IN ('recategorize', 'eval_label')\n"
      "   AND (?1 IS NULL OR f.account_id = ?1 OR f.account_id IS NULL)\n"
      "   AND (f.message_id IS NULL\n"
      "        OR (m.id IS NOT NULL AND m.deleted_at IS NULL AND " +
      eligibility::sql_condition("m", "a") +
      "\n"
      "            AND (?1 IS NULL OR a.context_group_id =\n"
      "                 (SELECT context_group_id FROM v_account WHERE id = ?1))))\n"
      "   AND NOT (p.id IS NOT NULL AND " +
      eligibility::never_ai_condition("p.id") +
      ")\n"
      " ORDER BY f.created_at DESC, f.id DESC LIMIT ?2";
  // The selection below is costly to start (its never-AI tests read the sender view);
  // most accounts have no correction at all.
  ORVEL_TRY(const bool any, sqlx::exists(conn,
                                         "SELECT 1 FROM feedback WHERE kind IN ('recategorize', "
                                         "'eval_label') AND (?1 IS NULL OR account_id = ?1 OR "
                                         "account_id IS NULL) LIMIT 1",
                                         account));
  if (!any) return std::vector<FewShot>{};
  // Reads more rows than asked for, because the loop still drops some: a count of 5 fetches up to
  // 25. If too many are dropped, the result is shorter than `count`.
  ORVEL_TRY(auto st, sqlx::query(conn, kSql, account, static_cast<std::int64_t>(count * 3 + 10)));
  // Remembers the AI switch per account, so each owner is looked up once per call.
  std::map<std::int64_t, bool> on;
  std::vector<FewShot> out;
  while (out.size() < count) {
    ORVEL_TRY(const bool row, sqlx::step(st));
    if (!row) break;
    // The owner is NULL when the feedback has no message, and then there is no switch to test.
    if (const auto owner = sqlx::opt_int(st, 5)) {
      auto found = on.find(*owner);
      if (found == on.end()) {
        ORVEL_TRY(const bool yes, eligibility::ai_on(conn, *owner));
        found = on.emplace(*owner, yes).first;
      }
      if (!found->second) continue;
    }
    std::string subject = st.column_text(2);
    const std::vector<std::string> bodies{st.column_text(6)};
    // Tests the whole subject, before it is cut to 60 characters for the example, so the cut
    // cannot hide text that rules the message out. The snippet serves as the body.
    if (!eligibility::text_eligible(subject, bodies)) continue;
    out.push_back({st.column_text(0), sqlx::opt_text(st, 1), db::short_text(subject, 60),
                   st.column_text(3), st.column_text(4)});
  }
  return out;
}

}  // namespace feedback

std::expected<void, ApiError> TriageFeedback::record(store::WriteTx& tx,
                                                     const kernel::FeedbackRecord& in) {
  feedback::Record r;
  if (in.account_id) r.account_id = in.account_id->value();
  if (in.message_id) r.message_id = in.message_id->value();
  if (in.participant_id) r.participant_id = in.participant_id->value();
  r.kind = in.kind;
  r.from_value = in.from_value;
  r.to_value = in.to_value;
  // The kernel's record carries a draft's id and edit ratio in its details; the row keeps
  // them in columns of their own.
  if (in.detail_json) {
    // Malformed JSON yields a discarded value instead of throwing. It is not an object, so the
    // feedback is still stored, without draft id and ratio.
    const auto detail = nlohmann::json::parse(*in.detail_json, nullptr, /*allow_exceptions=*/false);
    if (detail.is_object()) {
      if (auto d = detail.find("draftId"); d != detail.end() && d->is_string()) {
        r.draft_id = d->get<std::string>();
      }
      // Only a JSON number is taken, so a ratio sent as the string "0.5" is ignored;
      // feedback::record does the range check.
      if (auto e = detail.find("editRatio"); e != detail.end() && e->is_number()) {
        r.edit_ratio = e->get<float>();
      }
    }
  }
  auto id = feedback::record(tx, r, tx.now());
  // The new row's id is dropped, since this interface reports only success or an error.
  if (!id) return std::unexpected(id.error());
  return {};
}

}  // namespace orvel::triage
