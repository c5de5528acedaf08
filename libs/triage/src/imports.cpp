#include "orvel/triage/imports.h"

#include "orvel/base/expected.h"
#include "orvel/store/api_error.h"
#include "orvel/store/sqlx.h"
#include "orvel/store/write_tx.h"

namespace orvel::triage::imports {
namespace {

using Sqlx = store::Sqlx<&store::to_api_error>;

// An unset value is bound as NULL, not 0, which lets the coalesce calls in put_ai_classification
// tell "not given" from "no".
std::optional<std::int64_t> flag(const std::optional<bool>& v) {
  if (!v) return std::nullopt;
  return *v ? 1 : 0;
}

std::int64_t flag(bool v) { return v ? 1 : 0; }

}  // namespace

Result<std::int64_t> put_rule(store::WriteTx& tx, OptId id, const Rule& o) {
  const auto& conn = tx.conn();
  if (id) {
    // Only scope, priority and the enabled flag can change on an existing rule; the predicate,
    // route, origin and creation time passed in are ignored.
    ORVEL_TRY_VOID(Sqlx::run(conn,
                             "UPDATE rule SET scope_json=?2, priority=?3, enabled=?4 WHERE id=?1",
                             *id, o.scope, o.priority, flag(o.enabled)));
    return *id;
  }
  ORVEL_TRY_VOID(Sqlx::run(conn,
                           "INSERT INTO rule(scope_json, priority, predicate_ast_json, route, "
                           "enabled, origin, created_at) VALUES(?1,?2,?3,?4,?5,?6,?7)",
                           o.scope, o.priority, o.predicate, o.route, flag(o.enabled), o.origin,
                           o.created_at));
  // Must be read before any other insert on this connection, which would replace the value.
  return conn.last_insert_rowid();
}

Result<void> put_manual_classification(store::WriteTx& tx, const ManualClassification& o) {
  // The user's choice wins over whatever is stored. Confidence, scores and reason described the
  // replaced decision, so they are cleared, while needs_reply, one_liner, model and prompt_version
  // stay as they were on an existing row.
  return Sqlx::run(tx.conn(),
                   "INSERT INTO classification(message_id, category, urgent, decided_by, "
                   "created_at) VALUES(?1,?2,?3,'user',?4) ON CONFLICT(message_id) DO "
                   "UPDATE SET category=excluded.category, urgent=excluded.urgent, "
                   "created_at=excluded.created_at, decided_by='user', confidence=NULL, "
                   "scores_json=NULL, why=NULL",
                   o.message, o.category, flag(o.urgent), tx.now());
}

Result<void> put_ai_classification(store::WriteTx& tx, bool replace, const AiClassification& o) {
  if (replace) {
    // Replacing overwrites every listed column, even a decision made by the user, and a value
    // absent from `o` erases the stored one.
    return Sqlx::run(
        tx.conn(),
        "INSERT INTO classification(message_id, category, urgent, confidence, scores_json, why, "
        "needs_reply, decided_by, model, prompt_version, one_liner, created_at) "
        "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12) ON CONFLICT(message_id) DO UPDATE SET "
        "category=excluded.category, urgent=excluded.urgent, confidence=excluded.confidence, "
        "scores_json=excluded.scores_json, why=excluded.why, needs_reply=excluded.needs_reply, "
        "decided_by=excluded.decided_by, model=excluded.model, "
        "prompt_version=excluded.prompt_version, one_liner=excluded.one_liner, "
        "created_at=excluded.created_at",
        o.message, o.category, flag(o.urgent), o.confidence, o.scores, o.why, flag(o.needs_reply),
        o.decided_by, o.model, o.prompt_version, o.one_liner, o.created_at);
  }
  // Without `replace` the decision itself stands: category, urgent, decided_by, confidence and why
  // are not touched. Scores, needs_reply and one_liner are filled in only where they are NULL, but
  // model and prompt_version are overwritten each time. A message with no classification row gets
  // none.
  return Sqlx::run(tx.conn(),
                   "UPDATE classification SET scores_json = coalesce(scores_json, ?2), "
                   "needs_reply = coalesce(needs_reply, ?3), one_liner = "
                   "coalesce(one_liner, ?4), model = ?5, prompt_version = ?6 WHERE "
                   "message_id = ?1",
                   o.message, o.scores, flag(o.needs_reply), o.one_liner, o.model,
                   o.prompt_version);
}

Result<void> add_extraction(store::WriteTx& tx, std::int64_t message, const Extraction& e) {
  // An extraction's id is the message id times 8 plus the kind's place among otp,
  // magic_link, paper, invite and meeting.
  std::int64_t code = 0;
  // Message 10 gives id 83 for a paper and 85 for a meeting. Ids 80 to 87 belong to that message
  // and the next one starts at 88, so two messages cannot share an id.
  if (e.kind == "paper") code = 3;
  if (e.kind == "meeting") code = 5;
  // Other kinds are skipped and reported as success.
  if (code == 0) return {};
  // Since the id follows from message and kind, adding the same pair again conflicts and is
  // dropped; the first row keeps its data and its consumed_at.
  return Sqlx::run(tx.conn(),
                   "INSERT INTO extraction(id, message_id, kind, data_json, trusted, "
                   "expires_at, consumed_at) VALUES(?1,?2,?3,?4,?5,?6,NULL) "
                   "ON CONFLICT DO NOTHING",
                   message * 8 + code, message, e.kind, e.data, flag(e.trusted), e.expires_at);
}

Result<void> put_todo(store::WriteTx& tx, const Todo& o) {
  if (o.id) {
    // An update leaves the text, account, message and creation time as first stored.
    return Sqlx::run(tx.conn(),
                     "UPDATE todo SET due_at = ?2, owner = ?3, status = ?4, confidence = "
                     "?5 WHERE id = ?1",
                     *o.id, o.due_at, o.owner, o.status, o.confidence);
  }
  return Sqlx::run(tx.conn(),
                   "INSERT INTO todo(account_id, message_id, text, due_at, owner, "
                   "status, confidence, created_at) VALUES(?1,?2,?3,?4,?5,?6,?7,?8)",
                   o.account, o.message, o.text, o.due_at, o.owner, o.status, o.confidence,
                   o.created_at);
}

Result<std::int64_t> put_ai_event(store::WriteTx& tx, const AiEvent& o) {
  const auto& conn = tx.conn();
  if (o.id) {
    // A missing calendar event, match or details time keeps the stored one, whereas the other
    // fields are overwritten even with NULL. While the status is 'dismissed' the first dismissal
    // time is kept; the CASE has no ELSE, so any other status clears it. Account, thread and
    // created_at do not change.
    ORVEL_TRY_VOID(Sqlx::run(
        conn,
        "UPDATE calendar_ai_event SET title=?2, starts_at=?3, ends_at=?4, all_day=?5, "
        "location=?6, status=?7, notes=?8, updated_at=?9, event_id=coalesce(?10, event_id), "
        "match_json=coalesce(?11, match_json), details_at=coalesce(?12, details_at), "
        "dismissed_at = CASE WHEN ?7 = 'dismissed' THEN coalesce(dismissed_at, ?13) END "
        "WHERE id=?1",
        *o.id, o.title, o.starts_at, o.ends_at, flag(o.all_day), o.location, o.status, o.notes,
        o.updated_at, o.calendar_event, o.match, o.details_at, o.dismissed_at));
    return *o.id;
  }
  // Here dismissed_at is stored as given, without regard to the status.
  ORVEL_TRY_VOID(Sqlx::run(
      conn,
      "INSERT INTO calendar_ai_event(account_id, thread_id, title, starts_at, ends_at, "
      "all_day, "
      "location, status, event_id, match_json, created_at, updated_at, dismissed_at, notes, "
      "details_at) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15)",
      o.account, o.conversation, o.title, o.starts_at, o.ends_at, flag(o.all_day), o.location,
      o.status, o.calendar_event, o.match, o.created_at, o.updated_at, o.dismissed_at, o.notes,
      o.details_at));
  return conn.last_insert_rowid();
}

Result<void> add_ai_event_source(store::WriteTx& tx, std::int64_t event, std::int64_t message,
                                 std::int64_t conversation, std::int64_t added_at) {
  // Adding a source that is already recorded changes nothing, so its first added_at stays.
  return Sqlx::run(tx.conn(),
                   "INSERT INTO calendar_ai_event_source(message_id, ai_event_id, "
                   "thread_id, added_at) VALUES(?1,?2,?3,?4) ON CONFLICT DO NOTHING",
                   message, event, conversation, added_at);
}

}  // namespace orvel::triage::imports
