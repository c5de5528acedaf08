/*
 * Runs the single-purpose SQL writes on the calendar event, series and sync cursor tables. Each
 * function binds its values to a fixed statement and returns how run_cached ended. Rows are
 * addressed either by local id or by the provider's ids, which are resolved through the calendar
 * table within the statement. A target that doesn't exist matches no row and is no error, so
 * success doesn't prove that something changed. No transaction is opened here: callers that need
 * several writes to stand or fall together must provide one.
 */
#include "orvel/sync/calendar_rows.h"

#include "orvel/base/expected.h"
#include "orvel/store/connection.h"

namespace orvel::sync::calendar_rows {

namespace {

using store::run_cached;
using store::SqlValue;

// Makes an owned copy, so the bound value doesn't depend on the caller's buffer.
SqlValue text(std::string_view v) { return std::string(v); }
// SQLite has no boolean type of its own; flags are stored as 0 and 1.
SqlValue flag(bool v) { return std::int64_t{v ? 1 : 0}; }

}  // namespace

// The ids travel as one JSON array in a single parameter, so the same cached statement serves a
// list of any length. An empty list deletes nothing.
Done delete_events(const store::Connection& conn, std::span<const std::int64_t> ids) {
  return run_cached(conn,
                    "DELETE FROM calendar_event WHERE id IN (SELECT value FROM json_each(?1))",
                    {store::id_array(ids)});
}

Done set_title(const store::Connection& conn, std::int64_t id, std::string_view title) {
  return run_cached(conn, "UPDATE calendar_event SET title = ?2 WHERE id = ?1", {id, text(title)});
}

// Start, end and the all-day flag change in one statement, so a reader never sees a new start
// beside an old end.
Done set_times(const store::Connection& conn, std::int64_t id, std::int64_t starts_at,
               std::int64_t ends_at, bool all_day) {
  return run_cached(
      conn, "UPDATE calendar_event SET starts_at = ?2, ends_at = ?3, all_day = ?4 WHERE id = ?1",
      {id, starts_at, ends_at, flag(all_day)});
}

Done set_text(const store::Connection& conn, std::int64_t id, TextField field,
              const std::optional<std::string>& value) {
  // A column name can't be a bound parameter, hence two whole statements. Any field other than the
  // location is written to the description.
  const std::string_view sql = field == TextField::kLocation
                                   ? "UPDATE calendar_event SET location = ?2 WHERE id = ?1"
                                   : "UPDATE calendar_event SET description = ?2 WHERE id = ?1";
  return run_cached(conn, sql, {id, store::sql_value(value)});
}

// Clears meet_url along with the change, since a link from the earlier conference would otherwise
// remain beside the new data.
Done set_conference(const store::Connection& conn, std::span<const std::int64_t> ids,
                    const std::optional<std::string>& conference_json) {
  return run_cached(conn,
                    "UPDATE calendar_event SET conference_json = ?2, meet_url = NULL "
                    "WHERE id IN (SELECT value FROM json_each(?1))",
                    {store::id_array(ids), store::sql_value(conference_json)});
}

Done set_transparency(const store::Connection& conn, std::int64_t id,
                      const std::optional<std::string>& transparency) {
  return run_cached(conn, "UPDATE calendar_event SET transparency = ?2 WHERE id = ?1",
                    {id, store::sql_value(transparency)});
}

// An event's remote id is unique only within its calendar, so the account and the calendar's
// remote id narrow the match. The calendar is ?4 and is bound last, unlike its place in the
// argument list.
Done set_my_answer(const store::Connection& conn, std::int64_t account,
                   std::string_view calendar_remote, std::string_view event_remote,
                   std::string_view partstat) {
  return run_cached(
      conn,
      "UPDATE calendar_event SET my_partstat = ?3 WHERE remote_id = ?2 "
      "AND calendar_id IN (SELECT id FROM calendar WHERE account_id = ?1 AND remote_id = "
      "?4)",
      {account, text(event_remote), text(partstat), text(calendar_remote)});
}

// Finds the event as set_my_answer does, but here the calendar's remote id is ?3; the bound list
// has to follow the numbers, not the order of the arguments.
Done delete_event(const store::Connection& conn, std::int64_t account,
                  std::string_view calendar_remote, std::string_view event_remote) {
  return run_cached(
      conn,
      "DELETE FROM calendar_event WHERE remote_id = ?2 "
      "AND calendar_id IN (SELECT id FROM calendar WHERE account_id = ?1 AND remote_id = "
      "?3)",
      {account, text(event_remote), text(calendar_remote)});
}

// Selecting from calendar turns the remote calendar id into the local one; if the account has no
// such calendar, no row is inserted. If the event is already stored, for instance by a poll that
// came first, that row is kept untouched. The organizer_self value is a fixed 1, as the status is
// a fixed 'confirmed'.
Done insert_created(const store::Connection& conn, const CreatedEvent& e) {
  return run_cached(
      conn,
      "INSERT INTO calendar_event(calendar_id, remote_id, title, starts_at, ends_at, "
      "all_day, location, status, description, start_tz, orvel_thread, organizer_self, "
      "ai_event_id, recurring_event_id, conference_json, transparency) "
      "SELECT id, ?3, ?4, ?5, ?6, ?7, ?8, 'confirmed', ?9, ?10, ?11, 1, ?12, ?13, ?14, ?15 "
      "FROM calendar WHERE account_id = ?1 AND remote_id = ?2 "
      "ON CONFLICT(calendar_id, remote_id) DO NOTHING",
      {e.account, e.calendar_remote, e.remote_id, e.title, store::sql_value(e.starts_at),
       store::sql_value(e.ends_at), flag(e.all_day), store::sql_value(e.location),
       store::sql_value(e.description), store::sql_value(e.start_tz),
       store::sql_value(e.orvel_thread), store::sql_value(e.ai_event_id),
       store::sql_value(e.recurring_event_id), store::sql_value(e.conference_json),
       store::sql_value(e.transparency)});
}

// Resolves the calendar like insert_created, but a series already stored is overwritten with the
// new rules and master. The WHERE ahead of ON CONFLICT is also needed by the syntax: without it
// SQLite may read ON as a join condition of the SELECT.
Done put_created_series(const store::Connection& conn, std::int64_t account,
                        std::string_view calendar_remote, std::string_view remote_id,
                        std::string_view recurrence_json, std::string_view master_json,
                        std::int64_t fetched_at) {
  return run_cached(
      conn,
      "INSERT INTO calendar_series(calendar_id, remote_id, recurrence_json, master_json, "
      "fetched_at) SELECT id, ?3, ?4, ?5, ?6 FROM calendar WHERE account_id = ?1 AND "
      "remote_id = ?2 ON CONFLICT(calendar_id, remote_id) DO UPDATE SET recurrence_json = "
      "excluded.recurrence_json, master_json = excluded.master_json, fetched_at = "
      "excluded.fetched_at",
      {account, text(calendar_remote), text(remote_id), text(recurrence_json), text(master_json),
       fetched_at});
}

// Removes only the stored rules; the events of the series stay until delete_events or
// delete_occurrences takes them.
Done delete_series(const store::Connection& conn, std::int64_t calendar,
                   std::string_view remote_id) {
  return run_cached(conn, "DELETE FROM calendar_series WHERE calendar_id = ?1 AND remote_id = ?2",
                    {calendar, text(remote_id)});
}

// Takes the local calendar id, and on conflict keeps a master that is already stored: with A
// stored and B given, A stays, and B is used only where the column was NULL. The etag is cleared
// because it described the rules being replaced.
Done put_series_rules(const store::Connection& conn, std::int64_t calendar,
                      std::string_view remote_id, std::string_view recurrence_json,
                      std::string_view master_json, std::int64_t fetched_at) {
  return run_cached(
      conn,
      "INSERT INTO calendar_series(calendar_id, remote_id, recurrence_json, master_json, "
      "fetched_at) VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT(calendar_id, remote_id) DO "
      "UPDATE SET recurrence_json = excluded.recurrence_json, master_json = "
      "COALESCE(calendar_series.master_json, excluded.master_json), etag = NULL, "
      "fetched_at = excluded.fetched_at",
      {calendar, text(remote_id), text(recurrence_json), text(master_json), fetched_at});
}

// Copies an event to a new row under the master's remote id. That row also names itself as its
// recurring event, which marks it as part of the series. The end is computed from the new start:
// 1000 with a length of 600 ends at 1600, so both must be in the same unit. A row already stored
// under that id is left alone.
Done copy_as_master(const store::Connection& conn, std::int64_t event, std::string_view master,
                    std::int64_t starts_at, std::int64_t length) {
  return run_cached(
      conn,
      "INSERT INTO calendar_event(calendar_id, remote_id, ical_uid, title, starts_at, ends_at, "
      "all_day, location, meet_url, status, my_partstat, event_type, transparency, "
      "organizer_email, organizer_name, organizer_self, attendees_json, attendees_omitted, "
      "conference_json, start_tz, description, recurring_event_id, reminders_json, html_link, "
      "orvel_thread, reminder_overrides_json, ai_event_id) "
      "SELECT calendar_id, ?2, ical_uid, title, ?3, ?3 + ?4, all_day, location, meet_url, "
      "status, my_partstat, event_type, transparency, organizer_email, organizer_name, "
      "organizer_self, attendees_json, attendees_omitted, conference_json, start_tz, "
      "description, ?2, reminders_json, html_link, orvel_thread, reminder_overrides_json, "
      "ai_event_id FROM calendar_event WHERE id = ?1 ON CONFLICT(calendar_id, remote_id) DO "
      "NOTHING",
      {event, text(master), starts_at, length});
}

// Spares the row whose own remote id is the master's, such as the one copy_as_master writes;
// without the last condition it would go with the rest, since it carries the same
// recurring_event_id.
Done delete_occurrences(const store::Connection& conn, std::int64_t calendar,
                        std::string_view master) {
  return run_cached(
      conn,
      "DELETE FROM calendar_event WHERE calendar_id = ?1 AND recurring_event_id = ?2 AND "
      "remote_id <> ?2",
      {calendar, text(master)});
}

// Turns a stored single event into the master of a series: the event first points to itself, then
// its remote id becomes the key of the series row. These are two statements, so only a transaction
// of the caller's makes them one change.
Done make_series(const store::Connection& conn, std::int64_t calendar, std::int64_t event,
                 std::string_view recurrence_json, std::string_view master_json,
                 std::int64_t fetched_at) {
  // A failure here returns before the series row is written. Mind the numbering: the event is ?1
  // in this statement and ?2 in the next.
  ORVEL_TRY_VOID(
      run_cached(conn,
                 "UPDATE calendar_event SET recurring_event_id = remote_id WHERE id = ?1 AND "
                 "calendar_id = ?2",
                 {event, calendar}));
  return run_cached(
      conn,
      "INSERT INTO calendar_series(calendar_id, remote_id, recurrence_json, master_json, "
      "fetched_at) SELECT ?1, remote_id, ?3, ?4, ?5 FROM calendar_event WHERE id = ?2 "
      "ON CONFLICT(calendar_id, remote_id) DO UPDATE SET recurrence_json = "
      "excluded.recurrence_json, master_json = excluded.master_json, etag = NULL, "
      "fetched_at = excluded.fetched_at",
      {calendar, event, text(recurrence_json), text(master_json), fetched_at});
}

// Clears the sync mark of three groups: the given account, accounts that hold the same remote
// calendar, and accounts whose address is among the guests. Without a mark, calendar_due finds an
// account in good standing due at once. The CASE yields NULL for a guest without a text email, and
// a comparison with NULL matches nobody: ["x", {"email": 5}] adds no account.
Done forget_calendars_read(const store::Connection& conn, std::int64_t account,
                           std::string_view calendar_remote, std::string_view guests_json) {
  // Stored addresses are lower-cased beyond ASCII, which the engine's lower() is not. A guest
  // entry that is not an object is passed over first: a path read on a bare text fails the
  // whole statement.
  return run_cached(conn,
                    "UPDATE sync_cursor SET calendars_synced_at = NULL WHERE account_id = ?1 "
                    "OR account_id IN (SELECT account_id FROM calendar WHERE remote_id = ?2) "
                    "OR account_id IN (SELECT a.id FROM v_account a, json_each(?3) g "
                    "WHERE orvel_fold(a.address) = CASE WHEN g.type <> 'object' THEN NULL "
                    "WHEN json_type(g.value, '$.email') = 'text' "
                    "THEN orvel_fold(json_extract(g.value, '$.email')) END)",
                    {account, text(calendar_remote), text(guests_json)});
}

}  // namespace orvel::sync::calendar_rows
