// The remote-job queue: the worker's claim, the start mark, the outcome record and the
// return of claimed jobs that a pass never started.
#include <nlohmann/json.hpp>

#include "orvel/actions/calendar_jobs.h"
#include "orvel/actions/db.h"
#include "orvel/actions/delete_forever.h"
#include "orvel/actions/journal.h"
#include "orvel/actions/notify.h"
#include "orvel/actions/remote_jobs.h"
#include "orvel/base/saturating.h"
#include "orvel/contract/enums.h"
#include "stmt.h"

namespace orvel::actions::remote_jobs {
namespace {

constexpr std::int64_t kRetryBaseMs = 30'000;
constexpr std::int64_t kRetryCapMs = 300'000;

std::int64_t retry_after(std::int64_t attempts) {
  if (attempts < 0 || attempts > static_cast<std::int64_t>(UINT32_MAX)) return kRetryBaseMs;
  const std::int64_t e = std::clamp<std::int64_t>(attempts - 1, 0, 4);
  return std::min(kRetryBaseMs << e, kRetryCapMs);
}

}  // namespace

Result<std::vector<Job>> claim(store::WriteTx& tx) {
  const auto& conn = tx.conn();
  struct Row {
    std::int64_t id, account;
    std::string kind, payload;
    std::int64_t attempts;
  };
  std::vector<Row> rows;
  {
    // Only the kinds this version knows: rows of a newer kind wait for a version that does,
    // without starving the queue.
    ORVEL_TRY(auto st, sqlx::query(conn,
                                   "SELECT id, account_id, kind, payload_json, attempts FROM "
                                   "remote_job\n                     WHERE state='pending' AND "
                                   "next_at<=?1 AND kind IN ('unsubscribe_post', "
                                   "'unsubscribe_mailto', 'rsvp_api', 'rsvp_mail', "
                                   "'gmail_filter_create', 'gmail_filter_delete', 'event_insert', "
                                   "'event_delete', 'event_patch', 'gmail_delete_forever') ORDER "
                                   "BY next_at LIMIT 20",
                                   tx.now()));
    for (;;) {
      ORVEL_TRY(bool row, sqlx::step(st));
      if (!row) break;
      rows.push_back({st.column_int64(0), st.column_int64(1), st.column_text(2), st.column_text(3),
                      st.column_int64(4)});
    }
  }
  std::vector<Job> out;
  for (auto& r : rows) {
    auto kind = parse_remote_job_kind(r.kind);
    if (!kind) continue;
    if (*kind == RemoteJobKind::kRsvpApi) {
      ORVEL_TRY(bool newer, newer_answer(conn, r.id, r.account, r.payload));
      if (newer) {
        ORVEL_TRY_VOID(sqlx::run(conn,
                                 "UPDATE remote_job SET state='cancelled', "
                                 "result_code='superseded' WHERE id=?1",
                                 r.id));
        continue;
      }
    }
    // Running, with a mark that it has not started: a pass that ends early, or a process
    // that stops, gives it back as never sent. A count at the top of its range stays there:
    // adding to it would fail this claim and every later one, holding back the whole queue.
    ORVEL_TRY_VOID(sqlx::run(conn,
                             "UPDATE remote_job SET state='running', "
                             "attempts=attempts+(attempts<9223372036854775807), "
                             "result_code='claimed' WHERE id=?1",
                             r.id));
    auto payload = db::parse_json(r.payload);
    out.push_back({r.id, r.account, *kind,
                   std::make_shared<const nlohmann::json>(std::move(payload)),
                   base::sat_add(r.attempts, std::int64_t{1})});
  }
  return out;
}

Result<bool> start(store::WriteTx& tx, const Job& job) {
  ORVEL_TRY(auto n, sqlx::change(tx.conn(),
                                 "UPDATE remote_job SET result_code=NULL WHERE id=?1 AND "
                                 "state='running' AND result_code='claimed'",
                                 job.id));
  return n > 0;
}

Result<void> unclaim(store::WriteTx& tx, const std::vector<Job>& jobs) {
  for (const auto& job : jobs) {
    ORVEL_TRY_VOID(sqlx::run(tx.conn(),
                             "UPDATE remote_job SET state='pending', result_code=NULL, "
                             "attempts=max(attempts-1, 0) WHERE id=?1 AND state='running' AND "
                             "result_code='claimed'",
                             job.id));
  }
  return {};
}

Result<std::optional<kernel::Notification>> finish(store::WriteTx& tx, const Job& job,
                                                   const JobOutcome& outcome) {
  const auto& conn = tx.conn();
  if (const auto* f = std::get_if<outcome::FilterCreated>(&outcome)) {
    ORVEL_TRY_VOID(sqlx::run(conn,
                             "UPDATE remote_job SET payload_json=json_set(payload_json,'$."
                             "filterId',?2) WHERE id=?1",
                             job.id, f->filter_id));
  } else if (const auto* e = std::get_if<outcome::EventCreated>(&outcome)) {
    ORVEL_TRY_VOID(sqlx::run(conn,
                             "UPDATE remote_job SET payload_json=json_set(payload_json,'$."
                             "createdId',?2) WHERE id=?1",
                             job.id, e->event_id));
  } else if (const auto* p = std::get_if<outcome::Payload>(&outcome)) {
    ORVEL_TRY_VOID(
        sqlx::run(conn, "UPDATE remote_job SET payload_json=?2 WHERE id=?1", job.id, p->json));
  }
  std::string_view state = "done";
  std::optional<std::string> code;
  std::int64_t next_at = tx.now();
  if (std::holds_alternative<outcome::Unknown>(outcome)) {
    state = "unknown";
    code = "sendOutcomeUnknown";
  } else if (const auto* f = std::get_if<outcome::Failed>(&outcome)) {
    state = "failed";
    code = f->code;
  } else if (std::holds_alternative<outcome::Retry>(outcome)) {
    state = "pending";
    next_at = base::sat_add(tx.now(), retry_after(job.attempts));
  }
  ORVEL_TRY_VOID(sqlx::run(conn,
                           "UPDATE remote_job SET state=?2, result_code=?3, next_at=?4 WHERE id=?1",
                           job.id, state, code, next_at));
  const bool calendar_kind =
      job.kind == RemoteJobKind::kEventInsert || job.kind == RemoteJobKind::kEventDelete ||
      job.kind == RemoteJobKind::kEventPatch || job.kind == RemoteJobKind::kRsvpApi;
  if (calendar_kind && state == "done") {
    // The payload as the run left it: progress keys saved while it ran count.
    ORVEL_TRY(auto stored,
              sqlx::one_text(conn, "SELECT payload_json FROM remote_job WHERE id=?1", job.id));
    std::optional<std::string> created;
    if (const auto* e = std::get_if<outcome::EventCreated>(&outcome)) created = e->event_id;
    ORVEL_TRY_VOID(
        calendar_jobs::after_done(tx, job.account_id, job.kind, db::parse_json(stored), created));
  }
  if (job.kind == RemoteJobKind::kGmailDeleteForever) {
    if (state == "done") {
      if (const auto* p = std::get_if<outcome::Payload>(&outcome)) {
        ORVEL_TRY_VOID(delete_forever::after_done(tx, job.account_id,
                                                  nlohmann::json::parse(p->json, nullptr, false)));
      } else {
        ORVEL_TRY_VOID(delete_forever::after_done(tx, job.account_id, *job.payload));
      }
    }
    ORVEL_TRY(auto action, delete_forever::job_action(conn, job.id));
    if (action) {
      if (auto uuid = contract::Uuid::parse(*action)) tx.set_cause(contract::ids::ActionId(*uuid));
    }
  }
  if (state == "failed") {
    ORVEL_TRY_VOID(sqlx::run(conn,
                             "UPDATE action SET status='partially_failed', error_code=?2\n"
                             "                     WHERE id=(SELECT action_id FROM remote_job "
                             "WHERE id=?1) AND status='applied'",
                             job.id, *code));
  }
  std::optional<kernel::Notification> note;
  if (state == "unknown") {
    ORVEL_TRY(auto st, sqlx::query(conn,
                                   "SELECT a.id, a.target_json FROM action a JOIN remote_job j ON "
                                   "j.action_id=a.id WHERE j.id=?1",
                                   job.id));
    ORVEL_TRY(bool row, sqlx::step(st));
    // A job whose action is gone is the store's database error, logged like any other.
    if (!row) return std::unexpected(db::sql(store::StoreError::query("remote job has no action")));
    const std::string action = st.column_text(0);
    const std::string target = st.column_text(1);
    ORVEL_TRY_VOID(journal::mark_outcome_unknown(conn, std::string_view(action)));
    ORVEL_TRY(auto conversation, thread_of(conn, target));
    note = notify::remote_unknown(job.account_id, job.id, conversation);
  }
  tx.changed(contract::enums::Topic::kThread);
  tx.changed_account(job.account_id);
  if (job.kind == RemoteJobKind::kEventInsert || job.kind == RemoteJobKind::kEventDelete ||
      job.kind == RemoteJobKind::kEventPatch ||
      (job.kind == RemoteJobKind::kRsvpApi && job.payload->is_object() &&
       job.payload->contains("eventId"))) {
    tx.changed_id(contract::enums::Topic::kAccount, std::to_string(job.account_id));
  }
  return note;
}

}  // namespace orvel::actions::remote_jobs
