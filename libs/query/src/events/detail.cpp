// One calendar event with every field, named the way the Calendar screen shows it: a stored
// event, an AI proposal, or a creation still in the remote-job queue.
#include <string>
#include <utility>

#include "../db.h"
#include "event_rows.h"
#include "orvel/base/expected.h"

namespace orvel::query::events {

namespace {

using contract::error::ErrorCode;

// Looks up one event by the first id the request carries: stored event, then AI proposal, then
// creation job. A row outside the account filter, one waiting for deletion and one that does not
// exist all give the same not-found error. A finished creation job is handed on to the stored
// event it made, so a job id keeps working after synchronisation.
constexpr std::string_view kUndoneJobSql =
    "SELECT EXISTS(SELECT 1 FROM v_remote_job j JOIN v_action ac ON ac.id = j.action_id\n"
    "WHERE j.id = ?1 AND ac.status IN ('undone','partially_undone'))";

// The created id may be an event's own or that of a series. An exact match wins, else the earliest
// instance: with instances starting at 100 and 200, the one at 100.
constexpr std::string_view kCreatedEventSql =
    "SELECT id FROM v_calendar_event WHERE calendar_id = ?1 AND (remote_id = ?2 OR "
    "recurring_event_id = ?2)\n"
    "ORDER BY (remote_id = ?2) DESC, starts_at LIMIT 1";

ApiError event_not_found() { return ApiError(ErrorCode::kNotFound, "event not found"); }

ApiResult<CalendarEvent> stored_event(const store::Connection& conn,
                                      const store::AccountFilter& filter, std::int64_t id) {
  ORVEL_TRY(const auto queued, queued_changes(conn));
  // A queued deletion hides the event although its row is still stored.
  if (queued.deletions.contains(id)) return std::unexpected(event_not_found());
  std::string sql = "SELECT ";
  sql.append(kEventColumns).append(" ").append(kEventTables);
  sql.append(" WHERE e.id = ?1 AND ").append(filter.clause("c.account_id"));
  ORVEL_TRY_MAP(auto st, db::bound(conn, sql, {id}, db::Prepare::kFresh), sql::sql_err);
  ORVEL_TRY_MAP(const bool row, st.step(), sql::sql_err);
  if (!row) return std::unexpected(event_not_found());
  PersonCache people;
  ORVEL_TRY(auto event, event_from_row(conn, read_event_row(st), queued, people));
  // A row without a start converts to no event, which counts as not found here.
  if (!event) return std::unexpected(event_not_found());
  return std::move(*event);
}

ApiResult<CalendarEvent> queued_creation(const store::Connection& conn,
                                         const store::AccountFilter& filter, std::int64_t job_id) {
  std::string sql = "SELECT ";
  sql.append(kQueuedJobColumns).append(" ").append(kQueuedJobTables);
  sql.append(" AND j.id = ?1 AND ").append(filter.clause("j.account_id"));
  ORVEL_TRY_MAP(auto st, db::bound(conn, sql, {job_id}, db::Prepare::kFresh), sql::sql_err);
  ORVEL_TRY_MAP(const bool row, st.step(), sql::sql_err);
  if (!row) return std::unexpected(event_not_found());
  auto [job, payload] = read_queued_job(st);
  if (job.state == "pending" || job.state == "running") return queued_event(job, payload);
  // A creation that failed or ended unknown stays visible until its action is undone. A job with
  // no action row makes EXISTS give 0 and is still shown.
  if (job.state == "failed" || job.state == "unknown") {
    ORVEL_TRY_MAP(auto undone, db::bound(conn, kUndoneJobSql, {job_id}), sql::sql_err);
    ORVEL_TRY_MAP(const bool answered, undone.step(), sql::sql_err);
    if (answered && undone.column_int64(0) != 0) return std::unexpected(event_not_found());
    return queued_event(job, payload);
  }
  // The type checks come before the read of createdId, because get throws on a value that is not a
  // string.
  if (job.state == "done") {
    // Synchronisation may have stored the created event already: then that is the event.
    const auto created =
        payload.is_object() && payload.contains("createdId") && payload["createdId"].is_string()
            ? payload["createdId"].get<std::string>()
            : std::string();
    ORVEL_TRY_MAP(auto found, db::bound(conn, kCreatedEventSql, {job.calendar_id, created}),
                  sql::sql_err);
    ORVEL_TRY_MAP(const bool stored, found.step(), sql::sql_err);
    // Going through stored_event applies the account filter and the queued changes to the created
    // event as well.
    if (stored) return stored_event(conn, filter, found.column_int64(0));
    // The job is done but its event is not stored yet, so the entry is built as if the job were
    // still running.
    job.state = "running";
    return queued_event(job, payload);
  }
  return std::unexpected(event_not_found());
}

}  // namespace

ApiResult<CalendarEvent> get(const store::Connection& conn, const store::AccountFilter& filter,
                             const CalendarEventGetInput& input) {
  if (input.event_id) return stored_event(conn, filter, input.event_id->value());
  if (input.ai_event_id) {
    // With an id given, the zero times are not used and the calendar AI settings are not
    // consulted, so a proposal can be opened while the list is off.
    ORVEL_TRY(auto proposed, ai_events(conn, filter, 0, 0, input.ai_event_id->value()));
    if (proposed.empty()) return std::unexpected(event_not_found());
    return std::move(proposed.front());
  }
  if (input.job_id) return queued_creation(conn, filter, *input.job_id);
  return std::unexpected(ApiError(ErrorCode::kValidationFailed, "an event id is required"));
}

}  // namespace orvel::query::events
