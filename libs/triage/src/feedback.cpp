/*
 * Stores user feedback on triage as rows of the feedback table. The free function cleans the
 * values and inserts the row; the TriageFeedback method maps the kernel's record onto it, stamps
 * it with the transaction's time and drops the new row id.
 */
#include "orvel/triage/feedback.h"

#include <algorithm>
#include <cmath>

#include "orvel/store/write_tx.h"
#include "stmt.h"

namespace orvel::triage {

namespace feedback {

Result<std::int64_t> record(store::WriteTx& tx, const Record& r, std::int64_t now) {
  // Absent text stays absent and is not stored as an empty string.
  auto clip = [](const std::optional<std::string>& text, std::size_t max) {
    return text ? std::optional<std::string>(db::short_text(*text, max)) : std::nullopt;
  };
  std::optional<double> ratio;
  // std::clamp would let NaN through, so a NaN ratio is stored as no value; 1.7 becomes 1.0.
  if (r.edit_ratio && !std::isnan(*r.edit_ratio)) {
    ratio = std::clamp(static_cast<double>(*r.edit_ratio), 0.0, 1.0);
  }
  std::optional<std::string> draft;
  if (r.draft_id) {
    auto uuid = contract::Uuid::parse(*r.draft_id);
    // An id that does not parse as a UUID is kept as it came.
    draft = uuid ? uuid->to_string() : *r.draft_id;
  }
  auto ok = sqlx::run(tx.conn(),
                      "INSERT INTO feedback(account_id, message_id, participant_id, kind, "
                      "from_value, to_value, note, draft_id, edit_ratio, created_at) "
                      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
                      r.account_id, r.message_id, r.participant_id, r.kind, clip(r.from_value, 80),
                      clip(r.to_value, 80), clip(r.note, 280), draft, ratio, now);
  if (!ok) return std::unexpected(ok.error());
  // Read straight after the insert, since another insert on this connection would change it.
  return tx.conn().last_insert_rowid();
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
  auto id = feedback::record(tx, r, tx.now());
  if (!id) return std::unexpected(id.error());
  return {};
}

}  // namespace orvel::triage
