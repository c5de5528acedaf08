/*
 * Keeps the AI record of a draft in assist_draft (status, generation, commitments, the time its
 * facts changed) and a log of automatic drafts in assist_auto_draft. Reads take a connection;
 * writes take the caller's WriteTx and mostly its clock, so several of them can belong to one
 * transaction. The daily cap counts only what record_auto_draft has written, so a caller that
 * makes an automatic draft has to record it as well as ask auto_drafts_capped.
 */
#include "orvel/assist/refresh.h"

#include <nlohmann/json.hpp>

#include "orvel/base/log.h"
#include "orvel/base/saturating.h"
#include "orvel/store/api_error.h"
#include "orvel/store/connection.h"
#include "orvel/store/meta.h"
#include "orvel/store/write_tx.h"
#include "sqlx.h"

namespace orvel::assist::refresh {
namespace {

constexpr std::int64_t kDayMs = 86'400'000;

std::string refresh_key(const contract::ids::DraftId& draft) { return draft.to_string(); }

// Called after the statement has succeeded, since ORVEL_TRY_VOID returns early on an error. It
// does not look at whether a row was matched.
void refresh_changed(store::WriteTx& tx, const contract::ids::DraftId& draft) {
  tx.changed_id(store::Topic::kDraft, draft.to_string());
}

}  // namespace

Result<std::optional<AssistDraftRow>> get(const store::Connection& conn,
                                          const contract::ids::DraftId& draft) {
  ORVEL_TRY(auto st, sqlx::query(conn, R"(
    SELECT account_id, conversation_id, reply_to_message_id, instruction, facts_changed_at,
           generation, status
      FROM assist_draft WHERE draft_id = ?1)",
                                 refresh_key(draft)));
  ORVEL_TRY(bool row, sqlx::step(st));
  // A draft without an AI record is an empty optional, not an error; reply::load_context turns it
  // into kNotFound.
  if (!row) return std::optional<AssistDraftRow>{};
  AssistDraftRow out;
  out.draft_id = draft;
  // The indexes follow the column order of the SELECT above; a column put in the middle shifts
  // those after it.
  out.account_id = st.column_int64(0);
  out.conversation_id = st.column_int64(1);
  out.reply_to_message_id = sqlx::opt_int(st, 2);
  out.instruction = sqlx::opt_text(st, 3);
  out.facts_changed_at = sqlx::opt_int(st, 4);
  out.generation = st.column_int64(5);
  out.status = st.column_text(6);
  return std::optional(std::move(out));
}

// A new record starts queued at generation 1. Inserting the same draft again leaves the stored row
// as it is, its generation and status included, so a repeated call cannot reset work under way.
Result<void> insert(store::WriteTx& tx, const contract::ids::DraftId& draft, std::int64_t account,
                    std::int64_t conversation, std::optional<std::int64_t> reply_to,
                    const std::optional<std::string>& instruction) {
  ORVEL_TRY_VOID(sqlx::run(tx.conn(), R"(
    INSERT INTO assist_draft(draft_id, account_id, conversation_id, reply_to_message_id,
                             instruction, generation, status, created_at, updated_at)
    VALUES(?1, ?2, ?3, ?4, ?5, 1, 'queued', ?6, ?6) ON CONFLICT(draft_id) DO NOTHING)",
                           refresh_key(draft), account, conversation, reply_to, instruction,
                           tx.now()));
  refresh_changed(tx, draft);
  return {};
}

Result<void> set_status(store::WriteTx& tx, const contract::ids::DraftId& draft,
                        std::string_view status, std::optional<std::uint32_t> rev) {
  std::optional<std::int64_t> last;
  // Without a revision NULL is bound, and COALESCE then keeps the last_rev already stored.
  if (rev) last = *rev;
  ORVEL_TRY_VOID(
      sqlx::run(tx.conn(),
                "UPDATE assist_draft SET status = ?2, last_rev = COALESCE(?3, last_rev), "
                "updated_at = ?4 WHERE draft_id = ?1",
                refresh_key(draft), status, last, tx.now()));
  refresh_changed(tx, draft);
  return {};
}

Result<std::optional<std::int64_t>> current_generation(const store::Connection& conn,
                                                       const contract::ids::DraftId& draft) {
  return sqlx::one_int(conn, "SELECT generation FROM assist_draft WHERE draft_id = ?1",
                       refresh_key(draft));
}

// Queues the draft again under the next number: generation 3 becomes 4, and a 3 read earlier no
// longer equals current_generation. The database does the adding and the new value is read back
// through the same transaction. clear_facts also empties facts_changed_at; otherwise that time
// stays.
Result<std::int64_t> bump_generation(store::WriteTx& tx, const contract::ids::DraftId& draft,
                                     bool clear_facts) {
  ORVEL_TRY_VOID(sqlx::run(tx.conn(), R"(
    UPDATE assist_draft SET generation = generation + 1, status = 'queued', updated_at = ?2,
           facts_changed_at = CASE WHEN ?3 THEN NULL ELSE facts_changed_at END
     WHERE draft_id = ?1)",
                           refresh_key(draft), tx.now(), clear_facts ? 1 : 0));
  refresh_changed(tx, draft);
  ORVEL_TRY(auto generation, current_generation(tx.conn(), draft));
  // The update passes without error when the draft has no record; the missing number shows it
  // here.
  if (!generation) return std::unexpected(error(ErrorCode::kInternal, "database error"));
  return *generation;
}

Result<void> set_commitments(store::WriteTx& tx, const contract::ids::DraftId& draft,
                             const std::vector<StoredCommitment>& commitments) {
  // Encoded before the write, so a failure leaves the stored commitments as they were.
  auto text = contract::to_text(commitments);
  if (!text) return std::unexpected(error(ErrorCode::kInternal, "encoding failed"));
  return sqlx::run(tx.conn(),
                   "UPDATE assist_draft SET commitments_json = ?2, updated_at = ?3 "
                   "WHERE draft_id = ?1",
                   refresh_key(draft), *text, tx.now());
}

Result<std::vector<StoredCommitment>> stored_commitments(const store::Connection& conn,
                                                         const contract::ids::DraftId& draft) {
  ORVEL_TRY(auto text,
            sqlx::one_text(conn, "SELECT commitments_json FROM assist_draft WHERE draft_id = ?1",
                           refresh_key(draft)));
  // No text and text that cannot be read back both give an empty list; a failed query is the case
  // that comes back as an error.
  if (!text) return std::vector<StoredCommitment>{};
  auto read = stored::commitments(*text);
  return read ? std::move(*read) : std::vector<StoredCommitment>{};
}

// The NOT NULL condition leaves a row that is already clear untouched. updated_at is not moved,
// and no draft change is announced.
Result<void> clear_facts_changed(store::WriteTx& tx, const contract::ids::DraftId& draft) {
  return sqlx::run(tx.conn(),
                   "UPDATE assist_draft SET facts_changed_at = NULL "
                   "WHERE draft_id = ?1 AND facts_changed_at IS NOT NULL",
                   refresh_key(draft));
}

Result<void> set_preview_flag(store::WriteTx& tx, const contract::ids::DraftId& draft, bool on) {
  // The flag is a key in the meta store, one per draft, not a column of assist_draft: on marks the
  // key, off erases it.
  const auto key = "assist.previewDraft:" + draft.to_string();
  if (on) {
    ORVEL_TRY_VOID_MAP(store::meta::mark(tx.conn(), key), db::sql);
  } else {
    ORVEL_TRY_VOID_MAP(store::meta::erase(tx.conn(), key), db::sql);
  }
  return {};
}

// Counts over the last 24 hours, not since midnight. A draft made exactly 24 hours ago is already
// out, and the saturating subtraction keeps an extreme clock value from wrapping the limit around.
Result<std::int64_t> drafts_today(const store::Connection& conn, std::int64_t conversation,
                                  std::int64_t now) {
  ORVEL_TRY(auto count, sqlx::one_int(conn,
                                      "SELECT COUNT(*) FROM assist_auto_draft "
                                      "WHERE conversation_id = ?1 AND created_at > ?2",
                                      conversation, base::sat_sub(now, kDayMs)));
  return count.value_or(0);
}

Result<bool> auto_drafts_capped(const store::Connection& conn, std::int64_t conversation,
                                std::int64_t now) {
  ORVEL_TRY(auto count, drafts_today(conn, conversation, now));
  // Reaching the cap is enough: with kDailyCap drafts in the window the next one is refused. This
  // reports and logs; stopping is up to the caller.
  if (count < kDailyCap) return false;
  log::warn("orvel_diag::ai", "ai guard: automatic draft cap reached",
            {{"conversation", conversation}, {"drafts_24h", count}, {"cap", kDailyCap}});
  return true;
}

Result<void> record_auto_draft(store::WriteTx& tx, std::int64_t account, std::int64_t conversation,
                               std::string_view kind) {
  // Old rows of all accounts and conversations go at each insert, which keeps the table small. Two
  // days are kept while drafts_today looks back one, so nothing it still counts is deleted.
  ORVEL_TRY_VOID(sqlx::run(tx.conn(), "DELETE FROM assist_auto_draft WHERE created_at <= ?1",
                           base::sat_sub(tx.now(), 2 * kDayMs)));
  return sqlx::run(tx.conn(),
                   "INSERT INTO assist_auto_draft(account_id, conversation_id, kind, created_at) "
                   "VALUES(?1, ?2, ?3, ?4)",
                   account, conversation, kind, tx.now());
}

// One statement withdraws all matching drafts; those the user has touched keep their status.
// Running it twice gives the same status again, with a newer updated_at.
Result<void> withdraw_for_resync(store::WriteTx& tx) {
  // The same drafts that compose's clean-resync discard names.
  return store::Sqlx<&store::to_api_error>::run(
      tx.conn(),
      "UPDATE assist_draft SET status = 'withdrawn:resync', updated_at = ?1 WHERE draft_id IN "
      "(SELECT id FROM v_draft WHERE origin = 'ai' AND state = 'ai_proposed' AND "
      "untouched_by_user = 1)",
      tx.now());
}

}  // namespace orvel::assist::refresh
