/*
 * Writes parked answers, kept as JSON text, back into their tables for one message, and deletes
 * the stored answers of one view.
 */
#include "orvel/triage/sorting.h"

#include "orvel/store/api_error.h"
#include "orvel/store/sqlx.h"
#include "orvel/store/write_tx.h"

namespace orvel::triage::sorting {
namespace {

using Sqlx = store::Sqlx<&store::to_api_error>;

}  // namespace

// Text that is not valid JSON inserts nothing, because the WHERE clause then yields no row. OR
// IGNORE skips a row that conflicts with a uniqueness rule, so a stored one is kept and the call
// does not fail over it.
Result<std::int64_t> restore_classification(store::WriteTx& tx, std::int64_t message,
                                            std::string_view parked) {
  return Sqlx::change(
      tx.conn(),
      "INSERT OR IGNORE INTO classification(message_id, category, urgent, confidence, "
      "scores_json, why, needs_reply, decided_by, model, prompt_version, one_liner, "
      "created_at) SELECT ?1, json_extract(?2, '$.category'), json_extract(?2, "
      "'$.urgent'), json_extract(?2, '$.confidence'), json_extract(?2, "
      "'$.scores_json'), json_extract(?2, '$.why'), json_extract(?2, "
      "'$.needs_reply'), json_extract(?2, '$.decided_by'), json_extract(?2, "
      "'$.model'), json_extract(?2, '$.prompt_version'), json_extract(?2, "
      "'$.one_liner'), json_extract(?2, '$.created_at') WHERE json_valid(?2)",
      message, parked);
}

// parked is an array of arrays in the order view id, yes, confidence, why, source version:
// [[7,1,0.9,"x",3]] gives one row for view 7. The CASE is needed because json_each raises an error
// on malformed text; with it such text acts as an empty array.
Result<std::int64_t> restore_views(store::WriteTx& tx, std::int64_t message,
                                   std::string_view parked) {
  return Sqlx::change(tx.conn(),
                      "INSERT OR IGNORE INTO view_membership(view_id, message_id, yes, confidence, "
                      "why, source_version) SELECT json_extract(e.value, '$[0]'), ?1, "
                      "json_extract(e.value, '$[1]'), json_extract(e.value, '$[2]'), "
                      "json_extract(e.value, '$[3]'), json_extract(e.value, '$[4]') FROM "
                      "json_each(CASE WHEN json_valid(?2) THEN ?2 ELSE '[]' END) e",
                      message, parked);
}

// Removes the view's rows for every message, not for a single one.
std::expected<void, ApiError> ViewAnswerRows::forget(store::WriteTx& tx,
                                                     std::int64_t view_id) const {
  return Sqlx::run(tx.conn(), "DELETE FROM view_membership WHERE view_id = ?1", view_id);
}

}  // namespace orvel::triage::sorting
