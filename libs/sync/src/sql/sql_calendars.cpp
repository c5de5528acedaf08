// Calendars, their events and the rules of recurring series.
#include <nlohmann/json.hpp>

#include <array>

#include "orvel/base/expected.h"
#include "orvel/sync/sql_tx.h"
#include "sql_common.h"

namespace orvel::sync {

namespace {

// Column positions matter here: calendar_of reads these fifteen columns by number, from 0 for id
// to 14 for position. A column added in the middle shifts the numbers behind it, so change both
// together.
constexpr std::string_view kCalendarColumns =
    "id, account_id, remote_id, name, color, is_primary, selected_home, selected_availability, "
    "sync_token, access_role, time_zone, default_reminders_json, sync_from, sync_to, position";

// The order is the binding order of write_event, which fills ?1 to ?28 from it; event_type, for
// instance, is the twelfth name and is bound to ?12. The first two names form the conflict key,
// and the rest are repeated in kEventValueColumns.
constexpr std::string_view kEventColumns =
    "calendar_id, remote_id, ical_uid, title, starts_at, ends_at, all_day, location, meet_url, "
    "status, my_partstat, event_type, transparency, organizer_email, organizer_name, "
    "organizer_self, attendees_json, attendees_omitted, conference_json, start_tz, description, "
    "recurring_event_id, reminders_json, html_link, orvel_thread, etag, reminder_overrides_json, "
    "ai_event_id";

// The 26 columns after the key, each compared so that NULL equals NULL.
constexpr std::array<std::string_view, 26> kEventValueColumns = {"ical_uid",
                                                                 "title",
                                                                 "starts_at",
                                                                 "ends_at",
                                                                 "all_day",
                                                                 "location",
                                                                 "meet_url",
                                                                 "status",
                                                                 "my_partstat",
                                                                 "event_type",
                                                                 "transparency",
                                                                 "organizer_email",
                                                                 "organizer_name",
                                                                 "organizer_self",
                                                                 "attendees_json",
                                                                 "attendees_omitted",
                                                                 "conference_json",
                                                                 "start_tz",
                                                                 "description",
                                                                 "recurring_event_id",
                                                                 "reminders_json",
                                                                 "html_link",
                                                                 "orvel_thread",
                                                                 "etag",
                                                                 "reminder_overrides_json",
                                                                 "ai_event_id"};

// Shared head of both queries in event_priors, which append their own conditions with AND;
// prior_of reads the result by position. The fifth column is computed: 1 when the event takes up
// time in a calendar chosen for availability. COALESCE is needed because a NULL transparency
// compared with <> would give NULL; as '' it differs from 'transparent', so such an event still
// counts as busy.
constexpr std::string_view kPriorSelect =
    "SELECT e.remote_id, e.id, c.account_id, e.ical_uid, "
    "c.selected_availability = 1 AND e.all_day = 0 AND e.starts_at IS NOT NULL "
    "AND COALESCE(e.transparency, '') <> 'transparent' AND e.event_type <> 'workingLocation', "
    "e.starts_at, e.ends_at FROM calendar_event e JOIN calendar c ON c.id = e.calendar_id "
    "WHERE e.calendar_id = ?1";

// Decodes the current row of a SELECT over kCalendarColumns. The caller must have stepped onto a
// row first. Nullable columns go through opt_text and opt_int, so NULL comes back as an empty
// optional and stays distinct from '' or 0.
CalendarRow calendar_of(const store::Statement& st) {
  CalendarRow row;
  row.id = CalendarId(st.column_int64(0));
  row.account_id = AccountId(st.column_int64(1));
  row.remote_id = st.column_text(2);
  row.name = opt_text(st, 3);
  row.color = opt_text(st, 4);
  row.is_primary = st.column_int64(5) != 0;
  row.selected_home = st.column_int64(6) != 0;
  row.selected_availability = st.column_int64(7) != 0;
  row.sync_token = opt_text(st, 8);
  row.access_role = opt_text(st, 9);
  row.time_zone = opt_text(st, 10);
  row.default_reminders_json = opt_text(st, 11);
  row.sync_from = opt_int(st, 12);
  row.sync_to = opt_int(st, 13);
  row.position = opt_int(st, 14);
  return row;
}

// Builds the insert-or-update text for one event. On a conflict the stored row is updated in
// place, so it keeps its id, and the key columns are left out of the SET list.
std::string event_upsert(bool only_if_changed) {
  std::string sql = "INSERT INTO calendar_event(" + std::string(kEventColumns) +
                    ") VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, "
                    "?16, ?17, ?18, ?19, ?20, ?21, ?22, ?23, ?24, ?25, ?26, ?27, ?28) "
                    "ON CONFLICT(calendar_id, remote_id) DO UPDATE SET ";
  // Gives "ical_uid = excluded.ical_uid, title = excluded.title, ..."; excluded is SQLite's name
  // for the row that could not be inserted.
  for (std::size_t i = 0; i < kEventValueColumns.size(); ++i) {
    if (i) sql += ", ";
    sql += std::string(kEventValueColumns[i]) + " = excluded." + std::string(kEventValueColumns[i]);
  }
  // The condition joins the comparisons with OR, so one differing column is enough to update, even
  // if that is just etag. IS NOT also sees a change between NULL and a value: NULL against 'x' is
  // true, NULL against NULL is false, while <> would yield NULL for both.
  if (only_if_changed) {
    for (std::size_t i = 0; i < kEventValueColumns.size(); ++i) {
      const std::string_view column = kEventValueColumns[i];
      sql += i ? " OR calendar_event." : " WHERE calendar_event.";
      sql += column;
      sql += " IS NOT excluded.";
      sql += column;
    }
  }
  // RETURNING gives a row for an insert or an update made, but none when the WHERE of the update
  // is false. write_event relies on this to tell an unchanged event from a written one.
  return sql + " RETURNING id";
}

// Common path of put_event and put_event_if_changed. An empty optional means that the event was
// already stored with the same values; a failure travels separately as an error. The callers check
// for a write transaction, this function does not.
Result<std::optional<EventId>> write_event(const store::Connection& conn, const EventRow& e,
                                           bool only_if_changed) {
  // Run once per listed event: a calendar's import writes thousands in one transaction.
  static const std::string kPut = event_upsert(false);
  static const std::string kPutIfChanged = event_upsert(true);
  // The two texts are built once and stay the same, so repeated calls find their compiled
  // statement in the connection's cache.
  ORVEL_TRY(auto st, prepare_cached(conn, only_if_changed ? kPutIfChanged : kPut));
  // An empty type is stored as "default", and the comparison sees that value too: writing the same
  // event with an empty type twice counts as unchanged the second time. The view points into e or
  // at a literal, both of which outlive the binding.
  std::string_view type = e.event_type.empty() ? std::string_view("default") : e.event_type;
  ORVEL_TRY_VOID(bind_all(
      st, e.calendar_id, e.remote_id, e.ical_uid, e.title, e.starts_at, e.ends_at, e.all_day,
      e.location, e.meet_url, e.status, e.my_partstat, type, e.transparency, e.organizer_email,
      e.organizer_name, e.organizer_self, e.attendees_json, e.attendees_omitted, e.conference_json,
      e.start_tz, e.description, e.recurring_event_id, e.reminders_json, e.html_link,
      e.orvel_thread, e.etag, e.reminder_overrides_json, e.ai_event_id));
  // One step is enough, since SQLite carries out the whole change before it hands over the first
  // RETURNING row.
  ORVEL_TRY(bool row, step(st));
  if (!row) return std::optional<EventId>();
  return std::optional<EventId>(EventId(st.column_int64(0)));
}

// Decodes a row of kPriorSelect into the remote id and what was stored under it. Column 0 becomes
// the first half of the pair, so the fields of PriorEvent start at column 1.
std::pair<std::string, PriorEvent> prior_of(const store::Statement& st) {
  PriorEvent prior;
  prior.id = EventId(st.column_int64(1));
  prior.account = AccountId(st.column_int64(2));
  prior.ical_uid = opt_text(st, 3);
  prior.busy = st.column_int64(4) != 0;
  prior.starts_at = opt_int(st, 5);
  prior.ends_at = opt_int(st, 6);
  return {st.column_text(0), prior};
}

}  // namespace

// Lists the calendars of one account, or of all accounts when none is given, in id order so that
// repeated reads agree.
Result<std::vector<CalendarRow>> SqlTx::calendars(std::optional<AccountId> account) {
  std::string sql = "SELECT " + std::string(kCalendarColumns) + " FROM calendar";
  sql += account ? " WHERE account_id = ?1 ORDER BY id" : " ORDER BY id";
  ORVEL_TRY(auto st, prepare_cached(conn(), sql));
  // The text without an account has no ?1, and binding a parameter that a statement lacks is an
  // error in SQLite.
  if (account) ORVEL_TRY_VOID(bind_all(st, *account));
  return collect_rows<CalendarRow>(
      st, [](const store::Statement& row) -> CalendarRow { return calendar_of(row); });
}

Result<std::optional<CalendarRow>> SqlTx::calendar(CalendarId id) {
  ORVEL_TRY(auto st, prepare(conn(), "SELECT " + std::string(kCalendarColumns) +
                                         " FROM calendar WHERE id = ?1"));
  ORVEL_TRY_VOID(bind_all(st, id));
  ORVEL_TRY(bool row, step(st));
  if (!row) return std::optional<CalendarRow>();
  return calendar_of(st);
}

// Writes the row by id when it has one, otherwise by its account and remote id. Both ways replace
// each listed field, so the caller must pass a complete row: an empty sync_token clears the stored
// one.
Result<CalendarId> SqlTx::put_calendar(const CalendarRow& row) {
  ORVEL_TRY_VOID(require_write());
  // An id of 0 marks a row not yet tied to a stored one. The update leaves account_id alone, so a
  // calendar cannot change accounts here. The id must exist, because an update that matches
  // nothing still succeeds and returns it.
  if (row.id.value() != 0) {
    ORVEL_TRY(auto st,
              prepare(conn(),
                      "UPDATE calendar SET remote_id = ?2, name = ?3, color = ?4, is_primary = ?5, "
                      "selected_home = ?6, selected_availability = ?7, sync_token = ?8, "
                      "access_role = ?9, time_zone = ?10, default_reminders_json = ?11, "
                      "sync_from = ?12, sync_to = ?13, position = ?14 WHERE id = ?1"));
    ORVEL_TRY_VOID(bind_all(st, row.id, row.remote_id, row.name, row.color, row.is_primary,
                            row.selected_home, row.selected_availability, row.sync_token,
                            row.access_role, row.time_zone, row.default_reminders_json,
                            row.sync_from, row.sync_to, row.position));
    ORVEL_TRY_VOID(run(st));
    return row.id;
  }
  // A calendar already known under the same account and remote id is updated and keeps its id,
  // which RETURNING gives back in place of a new one.
  ORVEL_TRY(auto st,
            prepare(conn(),
                    "INSERT INTO calendar(account_id, remote_id, name, color, is_primary, "
                    "selected_home, selected_availability, sync_token, access_role, time_zone, "
                    "default_reminders_json, sync_from, sync_to, position) VALUES(?1, ?2, ?3, "
                    "?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14) ON CONFLICT(account_id, "
                    "remote_id) DO UPDATE SET name = excluded.name, color = excluded.color, "
                    "is_primary = excluded.is_primary, selected_home = excluded.selected_home, "
                    "selected_availability = excluded.selected_availability, "
                    "sync_token = excluded.sync_token, access_role = excluded.access_role, "
                    "time_zone = excluded.time_zone, "
                    "default_reminders_json = excluded.default_reminders_json, "
                    "sync_from = excluded.sync_from, sync_to = excluded.sync_to, "
                    "position = excluded.position RETURNING id"));
  // Here ?1 is the account, whereas in the update above it is the calendar id; the two binding
  // lists are not interchangeable.
  ORVEL_TRY_VOID(bind_all(st, row.account_id, row.remote_id, row.name, row.color, row.is_primary,
                          row.selected_home, row.selected_availability, row.sync_token,
                          row.access_role, row.time_zone, row.default_reminders_json, row.sync_from,
                          row.sync_to, row.position));
  ORVEL_TRY(bool returned, step(st));
  if (!returned) return std::unexpected(sql_error(store::StoreError::query("no calendar id")));
  return CalendarId(st.column_int64(0));
}

Result<EventId> SqlTx::put_event(const EventRow& row) {
  ORVEL_TRY_VOID(require_write());
  ORVEL_TRY(auto id, write_event(conn(), row, false));
  // The unconditional upsert returns a row whether it inserts or updates, so a missing id is an
  // error here, unlike in put_event_if_changed.
  if (!id) return std::unexpected(sql_error(store::StoreError::query("no event id")));
  return *id;
}

// Writes the event when it is new or differs in a compared column, and returns its id in those
// cases. An empty answer lets the caller skip follow-up work for an event that stayed the same.
Result<std::optional<EventId>> SqlTx::put_event_if_changed(const EventRow& row) {
  ORVEL_TRY_VOID(require_write());
  return write_event(conn(), row, true);
}

// Removes one event by its remote id and returns the id it had, or an empty optional when there is
// none. drop_series_masters builds on this.
Result<std::optional<EventId>> SqlTx::delete_event(CalendarId calendar,
                                                   std::string_view remote_id) {
  // The id is copied out of the block so that the reading statement is gone before the delete
  // starts.
  std::int64_t id = 0;
  {
    ORVEL_TRY(auto st, prepare_cached(conn(),
                                      "SELECT id FROM calendar_event WHERE calendar_id = ?1 AND "
                                      "remote_id = ?2"));
    ORVEL_TRY_VOID(bind_all(st, calendar, remote_id));
    ORVEL_TRY(bool row, step(st));
    if (!row) return std::optional<EventId>();
    id = st.column_int64(0);
  }
  // Checked after the lookup, so asking to delete an unknown event succeeds without a write
  // transaction.
  ORVEL_TRY_VOID(require_write());
  ORVEL_TRY(auto st, prepare_cached(conn(), "DELETE FROM calendar_event WHERE id = ?1"));
  ORVEL_TRY_VOID(bind_all(st, id));
  ORVEL_TRY_VOID(run(st));
  return std::optional<EventId>(EventId(id));
}

// Reads just the times of a calendar's events. A NULL start or end stays an empty optional, so it
// cannot be mistaken for time 0.
Result<std::vector<EventSpan>> SqlTx::event_spans(CalendarId calendar) {
  ORVEL_TRY(auto st, prepare_cached(conn(),
                                    "SELECT remote_id, starts_at, ends_at FROM calendar_event "
                                    "WHERE calendar_id = ?1"));
  ORVEL_TRY_VOID(bind_all(st, calendar));
  return collect_rows<EventSpan>(st, [](const store::Statement& row) -> EventSpan {
    return {row.column_text(0), opt_int(row, 1), opt_int(row, 2)};
  });
}

// Condenses the listed columns of each event into one comparable text. json_array keeps the
// borders between values and tells NULL from '': the pair NULL, '' gives [null,""]. Columns
// outside the list, such as etag or html_link, do not affect it, and reordering the list changes
// each fingerprint.
Result<std::vector<EventFingerprint>> SqlTx::event_fingerprints(CalendarId calendar) {
  ORVEL_TRY(auto st,
            prepare_cached(conn(),
                           "SELECT remote_id, json_array(title, starts_at, ends_at, all_day, "
                           "location, meet_url, status, my_partstat, recurring_event_id, "
                           "attendees_json, conference_json, description, transparency, "
                           "start_tz) FROM calendar_event WHERE calendar_id = ?1"));
  ORVEL_TRY_VOID(bind_all(st, calendar));
  return collect_rows<EventFingerprint>(st, [](const store::Statement& row) -> EventFingerprint {
    return {row.column_text(0), row.column_text(1)};
  });
}

// Reads the stored state of events in one of two ways. Without a list it returns the busy events
// that end after the given time; with a list it returns the named events, busy or not, and ignores
// the time. An empty list is still a list and gives an empty answer.
Result<std::vector<std::pair<std::string, PriorEvent>>> SqlTx::event_priors(
    CalendarId calendar, std::optional<std::vector<std::string>> remote_ids, Ts ending_after) {
  std::vector<std::pair<std::string, PriorEvent>> out;
  if (!remote_ids) {
    // The busy test is repeated as a filter because the head merely computes it as a column;
    // change both places together. An event without an end is measured by its start. The bound is
    // exclusive: with ending_after 100, an end of 100 is left out and 101 is kept.
    static const std::string kWindow =
        std::string(kPriorSelect) +
        " AND c.selected_availability = 1 AND e.all_day = 0 AND e.starts_at IS NOT NULL AND "
        "COALESCE(e.transparency, '') <> 'transparent' AND e.event_type <> 'workingLocation' "
        "AND COALESCE(e.ends_at, e.starts_at) > ?2";
    ORVEL_TRY(auto st, prepare_cached(conn(), kWindow));
    ORVEL_TRY_VOID(bind_all(st, calendar, ending_after));
    for (;;) {
      ORVEL_TRY(bool row, step(st));
      if (!row) return out;
      out.push_back(prior_of(st));
    }
  }
  // One keyed lookup per id, answered in the order given. Ids with no stored event are skipped, so
  // the result can be shorter than the list and must be matched by remote id, not by position.
  for (const auto& remote_id : *remote_ids) {
    static const std::string kListed = std::string(kPriorSelect) + " AND e.remote_id = ?2";
    ORVEL_TRY(auto st, prepare_cached(conn(), kListed));
    ORVEL_TRY_VOID(bind_all(st, calendar, remote_id));
    ORVEL_TRY(bool row, step(st));
    if (row) out.push_back(prior_of(st));
  }
  return out;
}

// Deletes a calendar with its events and returns the ids the events had.
Result<std::vector<EventId>> SqlTx::delete_calendar(CalendarId id) {
  ORVEL_TRY(auto st,
            prepare_cached(conn(), "SELECT id FROM calendar_event WHERE calendar_id = ?1"));
  ORVEL_TRY_VOID(bind_all(st, id));
  // Collected before the deletes, since afterwards nothing would tell which events were removed.
  ORVEL_TRY(auto ids, collect_ids(st));
  ORVEL_TRY_VOID(require_write());
  // The events go before the calendar row they refer to.
  ORVEL_TRY(auto events, prepare(conn(), "DELETE FROM calendar_event WHERE calendar_id = ?1"));
  ORVEL_TRY_VOID(bind_all(events, id));
  ORVEL_TRY_VOID(run(events));
  ORVEL_TRY(auto cal, prepare(conn(), "DELETE FROM calendar WHERE id = ?1"));
  ORVEL_TRY_VOID(bind_all(cal, id));
  ORVEL_TRY_VOID(run(cal));
  return std::vector<EventId>(ids.begin(), ids.end());
}

// Lists the series whose master has to be fetched: those named by an event but without a series
// row, with a row lacking master_json, or marked stale. Ten events of one series yield its id
// once.
Result<std::vector<std::string>> SqlTx::series_missing(CalendarId calendar, std::int64_t limit) {
  ORVEL_TRY(auto st,
            prepare_cached(conn(),
                           "SELECT DISTINCT e.recurring_event_id FROM calendar_event e "
                           "WHERE e.calendar_id = ?1 AND e.recurring_event_id IS NOT NULL AND "
                           "e.recurring_event_id <> '' AND NOT EXISTS(SELECT 1 FROM "
                           "calendar_series s WHERE s.calendar_id = e.calendar_id AND "
                           "s.remote_id = e.recurring_event_id AND s.master_json IS NOT NULL "
                           "AND NOT EXISTS(SELECT 1 FROM calendar_series_stale x WHERE "
                           "x.series_id = s.id)) "
                           "ORDER BY e.recurring_event_id LIMIT ?2"));
  // The sorted order makes the limit repeatable: the same ids come first until put_series stores a
  // master for them. A negative limit means no limit in SQLite.
  ORVEL_TRY_VOID(bind_all(st, calendar, limit));
  return collect_rows<std::string>(
      st, [](const store::Statement& row) -> std::string { return row.column_text(0); });
}

// Stores the recurrence lines and master of a series and clears its stale mark. Passing no
// master_json or etag overwrites the stored one with NULL, and without a master series_missing
// goes on listing the series.
Result<void> SqlTx::put_series(CalendarId calendar, std::string_view remote_id,
                               std::span<const std::string> recurrence,
                               std::optional<std::string_view> etag,
                               std::optional<std::string_view> master_json, Ts fetched_at) {
  ORVEL_TRY_VOID(require_write());
  std::string lines;
  // The JSON library throws when dumping text that is not valid UTF-8; the catch turns this into
  // an error result. No lines at all are stored as [].
  try {
    lines = nlohmann::json(std::vector<std::string>(recurrence.begin(), recurrence.end())).dump();
  } catch (...) {
    return std::unexpected(SyncError::internal("series lines"));
  }
  // The upsert keeps the id of an existing series, so a stale mark stored under that id can still
  // be found and removed below.
  ORVEL_TRY(auto st,
            prepare(conn(),
                    "INSERT INTO calendar_series(calendar_id, remote_id, recurrence_json, etag, "
                    "master_json, fetched_at) VALUES(?1, ?2, ?3, ?4, ?5, ?6) "
                    "ON CONFLICT(calendar_id, remote_id) DO UPDATE SET "
                    "recurrence_json = excluded.recurrence_json, etag = excluded.etag, "
                    "master_json = excluded.master_json, fetched_at = excluded.fetched_at"));
  ORVEL_TRY_VOID(bind_all(st, calendar, remote_id, lines, etag, master_json, fetched_at));
  ORVEL_TRY_VOID(run(st));
  // The rule is read: the series is no longer stale.
  ORVEL_TRY(auto fresh, prepare_cached(conn(),
                                       "DELETE FROM calendar_series_stale WHERE series_id = "
                                       "(SELECT id FROM calendar_series WHERE calendar_id = ?1 "
                                       "AND remote_id = ?2)"));
  ORVEL_TRY_VOID(bind_all(fresh, calendar, remote_id));
  return run(fresh);
}

// Deletes the events stored under the given remote ids and returns the ids of those that existed.
// A remote id listed twice is reported once, because the second lookup finds nothing.
Result<std::vector<EventId>> SqlTx::drop_series_masters(CalendarId calendar,
                                                        std::span<const std::string> remote_ids) {
  std::vector<EventId> out;
  for (const auto& remote_id : remote_ids) {
    if (remote_id.empty()) continue;
    ORVEL_TRY(auto id, delete_event(calendar, remote_id));
    if (id) out.push_back(*id);
  }
  return out;
}

// Marks known series for another fetch while keeping their stored rule and master; series_missing
// lists them again as long as an event refers to them, until put_series removes the mark.
Result<void> SqlTx::mark_series_stale(CalendarId calendar,
                                      std::span<const std::string> remote_ids) {
  ORVEL_TRY_VOID(require_write());
  for (const auto& remote_id : remote_ids) {
    // A series without a row selects nothing and gets no mark; it needs none, as series_missing
    // already counts it as missing. Marking twice is harmless through DO NOTHING. The WHERE also
    // matters to the parser: after a SELECT without one, SQLite can read ON as a join condition.
    ORVEL_TRY(auto st, prepare_cached(conn(),
                                      "INSERT INTO calendar_series_stale(series_id) SELECT id "
                                      "FROM calendar_series WHERE calendar_id = ?1 AND "
                                      "remote_id = ?2 ON CONFLICT DO NOTHING"));
    ORVEL_TRY_VOID(bind_all(st, calendar, remote_id));
    ORVEL_TRY_VOID(run(st));
  }
  return {};
}

// Drops the series of a calendar that none of its events refers to any more. Run it after the
// event changes are written, because a series whose events are not stored yet would be removed as
// well.
Result<void> SqlTx::retain_series(CalendarId calendar) {
  ORVEL_TRY_VOID(require_write());
  ORVEL_TRY(auto st, prepare(conn(),
                             "DELETE FROM calendar_series WHERE calendar_id = ?1 AND NOT EXISTS("
                             "SELECT 1 FROM calendar_event e WHERE e.calendar_id = "
                             "calendar_series.calendar_id AND e.recurring_event_id = "
                             "calendar_series.remote_id)"));
  ORVEL_TRY_VOID(bind_all(st, calendar));
  return run(st);
}

}  // namespace orvel::sync
