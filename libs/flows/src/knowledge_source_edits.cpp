// The three source edits of the knowledgeUpsert action and their undo. A row with the
// verdict "in" holds exactly one counted claim on its message's raw blob; every change of a
// row is one "row" field effect whose before image the undo writes back, taking the old
// claim again while its blob still exists and releasing a claim taken since.
#include <variant>

#include "orvel/base/expected.h"
#include "orvel/flows/flow_edit.h"
#include "orvel/flows/knowledge.h"
#include "orvel/flows/knowledge_source.h"
#include "orvel/flows/store.h"
#include "orvel/store/blob.h"
#include "orvel/store/connection.h"
#include "orvel/store/write_tx.h"
#include "sqlx.h"

namespace orvel::flows::knowledge_source {
namespace {

using Tx = ::orvel::store::WriteTx;

// The database builds the image itself, so integers stay JSON integers and NULL becomes JSON null.
// The keys are the ones revert reads back with json_extract. A new column of the table has to be
// named here and in revert's INSERT, or an undo would lose its value.
constexpr const char* kRowImage =
    "SELECT json_object('id', id, 'account_id', account_id, 'context_group_id', "
    "context_group_id, 'message_id', message_id, 'conversation_id', conversation_id, "
    "'remote_message_id', remote_message_id, 'rfc_message_id', rfc_message_id, 'verdict', "
    "verdict, 'state', state, 'subject', subject, 'from_name', from_name, 'from_address', "
    "from_address, 'sent_at', sent_at, 'text', text, 'raw_blob_id', raw_blob_id, 'note', note, "
    "'created_at', created_at, 'updated_at', updated_at) FROM knowledge_source WHERE id = ?1";

// The switch has no default, so the compiler can point out a new state. kDone leaves by the break
// and shares the final return, which also catches a value outside the enum.
std::string_view state_text(tf::KnowledgeSourceState state) {
  switch (state) {
    case tf::KnowledgeSourceState::kExtracting:
      return "extracting";
    case tf::KnowledgeSourceState::kFailed:
      return "failed";
    case tf::KnowledgeSourceState::kSkipped:
      return "skipped";
    case tf::KnowledgeSourceState::kDone:
      break;
  }
  return "done";
}

void touch_source(Tx& tx, std::int64_t id) {
  tx.changed_id(contract::enums::Topic::kKnowledge, std::to_string(id));
}

Result<std::optional<std::string>> source_row_json(const ::orvel::store::Connection& conn,
                                                   std::int64_t id) {
  return sqlx::one_text(conn, kRowImage, id);
}

// Call it after the write, with a before image read ahead of that write: the after image is
// whatever the row holds now. An absent before image marks a row the edit created, and revert
// answers it with a delete.
Result<void> log_row(Tx& tx, kernel::EffectLog& log, std::int64_t id,
                     std::optional<std::string> before) {
  ORVEL_TRY(auto after, source_row_json(tx.conn(), id));
  log.push(kernel::FieldEffect{std::string(kSourceEntity), std::to_string(id), "row",
                               std::move(before), std::move(after)});
  touch_source(tx, id);
  return {};
}

// One counted claim on the blob, none when it is missing or its chunks are not all stored
// (the store never marks a blob complete that is not).
std::optional<std::int64_t> claim_blob(Tx& tx, std::int64_t blob) {
  if (!::orvel::store::blob::retain(tx, blob)) return std::nullopt;
  return blob;
}

// A message without a raw blob, or with one above kClaimBytes, is still kept, just without a
// claim, so no error is raised here. A blob of exactly kClaimBytes is still claimed.
std::optional<std::int64_t> claim_raw_blob(Tx& tx, const Snapshot& snap) {
  if (!snap.raw_blob_id || snap.raw_size > kClaimBytes) return std::nullopt;
  return claim_blob(tx, *snap.raw_blob_id);
}

// A release the store refuses becomes an error, because going on would leave the count of claims
// out of step with the rows.
Result<void> release_claim(Tx& tx, std::int64_t blob) {
  if (!::orvel::store::blob::release(tx, blob)) {
    return std::unexpected(ApiError(ErrorCode::kInternal, "blob release"));
  }
  return {};
}

// The facts of a source or of a message (an absent argument matches nothing), each logged.
Result<void> delete_source_facts(Tx& tx, kernel::EffectLog& log, std::optional<std::int64_t> source,
                                 std::optional<std::int64_t> message) {
  // The ids are collected before the first delete, so no cursor is open on the table while its
  // rows go. An absent argument binds as NULL, and a comparison with NULL is never true in SQL.
  ORVEL_TRY(auto items, sqlx::ints(tx.conn(),
                                   "SELECT id FROM knowledge_item WHERE source_id = ?1 OR "
                                   "source_message_id = ?2 ORDER BY id",
                                   source, message));
  for (const auto item : items) ORVEL_TRY_VOID(knowledge::delete_logged(tx, log, item));
  return {};
}

// What an edit has to know of the row as it was before the change. The verdict and the blob id
// tell whether a claim is held; group and account are the row's own and win over those of the
// message snapshot.
struct StoredSource {
  std::string verdict;
  std::optional<std::int64_t> raw_blob_id;
  std::int64_t group = 0;
  std::int64_t account = 0;
};

Result<StoredSource> stored_source(const ::orvel::store::Connection& conn, std::int64_t id) {
  // The columns are read by position, so their order here must match the members of StoredSource.
  ORVEL_TRY(auto st, sqlx::query(conn,
                                 "SELECT verdict, raw_blob_id, context_group_id, account_id FROM "
                                 "knowledge_source WHERE id = ?1",
                                 id));
  ORVEL_TRY(bool found, sqlx::step(st));
  if (!found) return std::unexpected(ApiError(ErrorCode::kNotFound, "knowledge source not found"));
  return StoredSource{st.column_text(0), sqlx::opt_int(st, 1), st.column_int64(2),
                      st.column_int64(3)};
}

// Neither takes the claim nor logs the row: the caller passes a claim it already holds, or none,
// and calls log_row with the returned id. The text is a separate argument because a "not" row
// stores an empty one instead of the snapshot's.
Result<std::int64_t> insert_row(Tx& tx, const Snapshot& snap, std::string_view verdict,
                                std::string_view state, const std::string& text,
                                std::optional<std::int64_t> claim,
                                const std::optional<std::string>& note) {
  const auto& conn = tx.conn();
  // Above every id the journal holds, so an undone removal never meets a newer row.
  ORVEL_TRY(const auto id, db::next_id(conn, JournaledTable::kKnowledgeSource));
  // The time is bound once as ?17 and fills both created_at and updated_at, so a new row starts
  // with the two equal.
  ORVEL_TRY_VOID(sqlx::run(
      conn,
      "INSERT INTO knowledge_source(id, account_id, context_group_id, message_id, "
      "conversation_id, remote_message_id, rfc_message_id, subject, from_name, from_address, "
      "sent_at, text, verdict, state, raw_blob_id, note, created_at, updated_at) VALUES(?1, ?2, "
      "?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?17)",
      id, snap.account_id, snap.group, snap.message_id, snap.conversation_id, snap.remote_id,
      snap.rfc_id, snap.subject, snap.from_name, snap.from_address, snap.sent_at, text, verdict,
      state, claim, note, tx.now()));
  return id;
}

Result<void> add_source(Tx& tx, const kernel::Caller& caller, const tf::KnowledgeEditAddSource& e,
                        kernel::EffectLog& log) {
  const auto& conn = tx.conn();
  ORVEL_TRY(auto snap, snapshot(conn, caller, e.message_id.value()));
  // Runs ahead of any claim or write, so a message that may not be added leaves nothing to take
  // back.
  ORVEL_TRY_VOID(check_addable(conn, snap));
  std::optional<std::string> note;
  if (e.note) note = clean_note(*e.note);
  ORVEL_TRY(auto existing, find_for_message(conn, snap.message_id));
  const std::string_view state = state_text(e.state);
  knowledge::SourceRef ref{
      .source_id = 0, .group = snap.group, .account = snap.account_id, .message = snap.message_id};
  if (existing) {
    ORVEL_TRY(auto before, source_row_json(conn, *existing));
    ORVEL_TRY(auto row, stored_source(conn, *existing));
    // A row that is already "in" keeps what it has, even when that is no claim; only a row coming
    // from another verdict takes one. If an "in" row with blob 7 claimed again on a repeated add,
    // the blob would count two claims while the row could release just one.
    const auto claim = row.verdict == "in" ? row.raw_blob_id : claim_raw_blob(tx, snap);
    // Rewritten only when something changes, so a repeated add records no row effect.
    ORVEL_TRY(const auto changed,
              sqlx::change(conn,
                           "UPDATE knowledge_source SET verdict = 'in', state = ?2, message_id = "
                           "?3, text = ?4, raw_blob_id = ?5, note = COALESCE(?6, note), subject = "
                           "?7, updated_at = ?8 WHERE id = ?1 AND NOT (verdict = 'in' AND state "
                           "IS ?2 AND message_id IS ?3 AND text IS ?4 AND raw_blob_id IS ?5 AND "
                           "note IS COALESCE(?6, note) AND subject IS ?7)",
                           *existing, state, snap.message_id, snap.text, claim, note, snap.subject,
                           tx.now()));
    if (changed > 0) ORVEL_TRY_VOID(log_row(tx, log, *existing, std::move(before)));
    ref.source_id = *existing;
    // Facts added to an existing source follow the group and account stored in its row, not those
    // of the snapshot.
    ref.group = row.group;
    ref.account = row.account;
  } else {
    const auto claim = claim_raw_blob(tx, snap);
    // The claim is taken before the insert so the row can be written with it, and the facts below
    // need the id that the insert returns.
    ORVEL_TRY(ref.source_id, insert_row(tx, snap, "in", state, snap.text, claim, note));
    ORVEL_TRY_VOID(log_row(tx, log, ref.source_id, std::nullopt));
  }
  // This runs for a repeated add too: new facts are inserted even when the source row itself did
  // not change.
  for (const auto& fact : e.facts) {
    ORVEL_TRY_VOID(knowledge::insert_source_fact(tx, log, ref, fact));
  }
  return {};
}

ApiError not_kept() {
  return ApiError(ErrorCode::kValidationFailed, "add the message to the knowledge base first");
}

// Only a "not" verdict may create a row here or change one that is not "in". Any other rating
// needs a row that is already "in", since taking the text and the claim is left to add_source.
Result<void> rate(Tx& tx, const kernel::Caller& caller, const tf::KnowledgeEditRate& e,
                  kernel::EffectLog& log) {
  const auto& conn = tx.conn();
  ORVEL_TRY(auto snap, snapshot(conn, caller, e.message_id.value()));
  std::optional<std::string> note;
  if (e.note) note = clean_note(*e.note);
  const bool not_in = e.verdict == tf::KnowledgeVerdict::kNot;
  ORVEL_TRY(auto existing, find_for_message(conn, snap.message_id));
  if (!existing) {
    if (!not_in) return std::unexpected(not_kept());
    // The row records the verdict alone: no text is copied and no claim is taken, so a later add
    // has to fetch both from its snapshot.
    ORVEL_TRY(const auto id, insert_row(tx, snap, "not", "skipped", "", std::nullopt, note));
    ORVEL_TRY_VOID(log_row(tx, log, id, std::nullopt));
    // The row was created a moment ago and has no facts under its id, so they are looked up by
    // message.
    if (e.delete_facts) ORVEL_TRY_VOID(delete_source_facts(tx, log, std::nullopt, snap.message_id));
    return {};
  }
  // The image has to be read before the UPDATE below, as log_row can only see the row as it is
  // afterwards.
  ORVEL_TRY(auto before, source_row_json(conn, *existing));
  ORVEL_TRY(auto row, stored_source(conn, *existing));
  const bool kept = row.verdict == "in";
  if (!not_in && !kept) return std::unexpected(not_kept());
  // "Not for KB" drops the copy and its claim; a note given that cleans to nothing clears
  // the stored one.
  const bool clear = not_in && kept;
  // A row that is "not" already makes clear false, so rating it "not" a second time releases
  // nothing twice.
  if (clear && row.raw_blob_id) ORVEL_TRY_VOID(release_claim(tx, *row.raw_blob_id));
  // ?4 tells whether a note was given and ?5 is the cleaned note, which keeps three cases apart:
  // no note leaves the stored one, a note cleaned to nothing writes NULL, any other replaces it.
  // Unlike add_source there is no test for a real change, so a repeated rating still moves
  // updated_at and logs a row effect.
  ORVEL_TRY_VOID(sqlx::run(
      conn,
      "UPDATE knowledge_source SET verdict = ?2, text = CASE WHEN ?3 THEN '' ELSE text END, "
      "raw_blob_id = CASE WHEN ?3 THEN NULL ELSE raw_blob_id END, state = CASE WHEN ?3 THEN "
      "'skipped' ELSE state END, note = CASE WHEN ?4 THEN ?5 ELSE note END, updated_at = ?6 "
      "WHERE id = ?1",
      *existing, std::string_view(not_in ? "not" : "in"), std::int64_t{clear ? 1 : 0},
      std::int64_t{e.note ? 1 : 0}, note, tx.now()));
  ORVEL_TRY_VOID(log_row(tx, log, *existing, std::move(before)));
  // Facts are matched by the source and by the message, which also catches those tied to the
  // message under another source id.
  if (not_in && e.delete_facts) {
    ORVEL_TRY_VOID(delete_source_facts(tx, log, *existing, snap.message_id));
  }
  return {};
}

Result<void> remove_source(Tx& tx, const kernel::Caller& caller,
                           const tf::KnowledgeEditRemoveSource& e, kernel::EffectLog& log) {
  const auto& conn = tx.conn();
  const std::int64_t id = e.knowledge_source_id.value();
  // A source the caller may not see gets the same code and text as a missing row does in
  // stored_source, so the answer does not tell the two apart.
  ORVEL_TRY(const bool visible, source_visible(conn, caller, id));
  if (!visible)
    return std::unexpected(ApiError(ErrorCode::kNotFound, "knowledge source not found"));
  // The facts go while their source row still exists. They are matched by source id alone, so
  // facts that merely name the message stay.
  if (e.delete_facts) ORVEL_TRY_VOID(delete_source_facts(tx, log, id, std::nullopt));
  ORVEL_TRY(auto before, source_row_json(conn, id));
  ORVEL_TRY(auto row, stored_source(conn, id));
  ORVEL_TRY_VOID(sqlx::run(conn, "DELETE FROM knowledge_source WHERE id = ?1", id));
  // Uses the blob id read before the DELETE; by now the row can no longer tell which claim it
  // held.
  if (row.raw_blob_id) ORVEL_TRY_VOID(release_claim(tx, *row.raw_blob_id));
  // A before image without an after image stands for a removal; from it revert writes the row back
  // under the same id.
  log.push(kernel::FieldEffect{std::string(kSourceEntity), std::to_string(id), "row",
                               std::move(before), std::nullopt});
  touch_source(tx, id);
  return {};
}

}  // namespace

// Handles three kinds of edit; whoever dispatches must send the other kinds elsewhere, as they end
// in an internal error here.
Result<void> apply(Tx& tx, const kernel::Caller& caller, const tf::KnowledgeEdit& edit,
                   kernel::EffectLog& log) {
  if (const auto* add = std::get_if<tf::KnowledgeEditAddSource>(&edit)) {
    return add_source(tx, caller, *add, log);
  }
  if (const auto* rating = std::get_if<tf::KnowledgeEditRate>(&edit)) {
    return rate(tx, caller, *rating, log);
  }
  if (const auto* removal = std::get_if<tf::KnowledgeEditRemoveSource>(&edit)) {
    return remove_source(tx, caller, *removal, log);
  }
  return std::unexpected(ApiError(ErrorCode::kInternal, "not a knowledge source edit"));
}

// No before image means the edit created the row, so undoing deletes it. Otherwise the claim is
// settled first and the image is then written over whatever is there, old updated_at included.
// Nothing is logged here, but the change is still published.
Result<void> revert(Tx& tx, std::string_view key, std::string_view field,
                    std::optional<std::string_view> before) {
  if (field != "row") {
    return std::unexpected(ApiError(ErrorCode::kInternal, "unknown knowledge source field"));
  }
  const auto id = db::decimal(key);
  if (!id) return std::unexpected(ApiError(ErrorCode::kInternal, "bad knowledge source key"));
  const auto& conn = tx.conn();
  // Empty both when the row is gone and when it holds no claim; either way there is nothing to
  // release.
  ORVEL_TRY(const auto current,
            sqlx::one_int(conn, "SELECT raw_blob_id FROM knowledge_source WHERE id = ?1", *id));
  if (!before) {
    // A row that is already gone is no error: the DELETE matches nothing and current is empty.
    ORVEL_TRY_VOID(sqlx::run(conn, "DELETE FROM knowledge_source WHERE id = ?1", *id));
    if (current) ORVEL_TRY_VOID(release_claim(tx, *current));
    touch_source(tx, *id);
    return {};
  }
  // The message kept again since under a newer row: writing the old image would replace that
  // row (one row per message) and orphan its claim and facts, so that keep is undone first.
  ORVEL_TRY(const auto newer,
            sqlx::one_int(conn,
                          "SELECT id FROM knowledge_source WHERE account_id = json_extract(?1, "
                          "'$.account_id') AND remote_message_id = json_extract(?1, "
                          "'$.remote_message_id') AND id <> ?2",
                          *before, *id));
  if (newer) {
    return std::unexpected(
        ApiError(ErrorCode::kUndoUnavailable, "the message was kept again since; undo that first"));
  }
  // An integer literal past 64 bits is of JSON type integer but reads back as a real.
  ORVEL_TRY(const auto held,
            sqlx::one_int(conn,
                          "SELECT CASE WHEN json_type(?1, '$.raw_blob_id') = 'integer' AND "
                          "typeof(json_extract(?1, '$.raw_blob_id')) = 'integer' THEN "
                          "json_extract(?1, '$.raw_blob_id') END",
                          *before));
  // Say the image names blob 7. If the row still holds 7, that claim is simply kept; if the row is
  // gone or holds none, 7 is claimed anew; if it holds 9, 7 is claimed and 9 is released below.
  // When 7 can no longer be claimed, the row comes back with a NULL raw_blob_id, which is why the
  // INSERT takes ?3 and not the image's value.
  std::optional<std::int64_t> claim;
  if (held && held == current) {
    claim = held;  // the row still holds that claim
  } else if (held) {
    claim = claim_blob(tx, *held);  // none when the blob was swept meanwhile
  }
  // Compared with the claim that will be stored, not with the image, so a claim that is carried
  // over is not released.
  if (current && current != claim) ORVEL_TRY_VOID(release_claim(tx, *current));
  // The database reads the image back, so every value keeps its stored type and NULLs.
  ORVEL_TRY_VOID(sqlx::run(
      conn,
      "INSERT OR REPLACE INTO knowledge_source(id, account_id, context_group_id, message_id, "
      "conversation_id, remote_message_id, rfc_message_id, verdict, state, subject, from_name, "
      "from_address, sent_at, text, raw_blob_id, note, created_at, updated_at) SELECT ?1, "
      "json_extract(j, '$.account_id'), json_extract(j, '$.context_group_id'), json_extract(j, "
      "'$.message_id'), json_extract(j, '$.conversation_id'), json_extract(j, "
      "'$.remote_message_id'), json_extract(j, '$.rfc_message_id'), json_extract(j, "
      "'$.verdict'), json_extract(j, '$.state'), json_extract(j, '$.subject'), json_extract(j, "
      "'$.from_name'), json_extract(j, '$.from_address'), json_extract(j, '$.sent_at'), "
      "json_extract(j, '$.text'), ?3, json_extract(j, '$.note'), json_extract(j, "
      "'$.created_at'), json_extract(j, '$.updated_at') FROM (SELECT ?2 AS j)",
      *id, *before, claim));
  touch_source(tx, *id);
  return {};
}

}  // namespace orvel::flows::knowledge_source
