// What the calendar queries share inside the library: the stored event row and its one
// conversion, the owner's queued calendar changes, queued creations, and the proposed AI
// events, each read on the caller's reader connection.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/contract/json_int.h"
#include "orvel/contract/types/sync.h"
#include "orvel/query/events.h"
#include "orvel/store/connection.h"

namespace orvel::query::events {

using contract::types::sync::Recurrence;

// The column and table lists of a stored event with its calendar, account, series and
// linked conversation, in the order EventRow reads them.
inline constexpr std::string_view kEventColumns =
    "e.id, e.calendar_id, c.account_id, c.color, COALESCE(e.title,''), e.starts_at, e.ends_at, "
    "e.all_day,\n"
    "e.start_tz, e.location, e.description, e.conference_json, e.meet_url, e.recurring_event_id, "
    "s.recurrence_json,\n"
    "e.reminders_json, e.reminder_overrides_json, e.organizer_email, e.organizer_name, "
    "e.organizer_self, e.attendees_json,\n"
    "e.attendees_omitted, e.my_partstat, e.event_type, e.transparency, e.status, e.html_link, "
    "e.ai_event_id,\n"
    "c.access_role, a.granted_scopes,\n"
    "(SELECT v.id FROM v_conversation v WHERE v.account_id = c.account_id AND v.remote_id = "
    "e.orvel_thread),\n"
    "c.time_zone, e.remote_id, c.remote_id";
inline constexpr std::string_view kEventTables =
    "FROM v_calendar_event e JOIN v_calendar c ON c.id = e.calendar_id JOIN v_account a ON a.id = "
    "c.account_id\n"
    "LEFT JOIN v_calendar_series s ON s.calendar_id = e.calendar_id AND s.remote_id = "
    "e.recurring_event_id";

// One stored event as the statement of kEventColumns gives it.
struct EventRow {
  std::int64_t id = 0;
  std::int64_t calendar_id = 0;
  std::int64_t account_id = 0;
  std::optional<std::string> color;
  std::string title;
  std::optional<Ts> starts_at;
  std::optional<Ts> ends_at;
  bool all_day = false;
  std::optional<std::string> start_tz;
  std::optional<std::string> location;
  std::optional<std::string> description;
  std::optional<std::string> conference_json;
  std::optional<std::string> meet_url;
  std::optional<std::string> recurring_event_id;
  std::optional<std::string> recurrence_json;
  std::optional<std::string> reminders_json;
  std::optional<std::string> reminder_overrides_json;
  std::optional<std::string> organizer_email;
  std::optional<std::string> organizer_name;
  bool organizer_self = false;
  std::optional<std::string> attendees_json;
  bool attendees_omitted = false;
  std::optional<std::string> my_partstat;
  std::string event_type;
  std::optional<std::string> transparency;
  std::optional<std::string> status;
  std::optional<std::string> html_link;
  std::optional<std::int64_t> ai_event_id;
  std::optional<std::string> access_role;
  std::string granted_scopes;
  std::optional<std::int64_t> source_thread_id;
  std::optional<std::string> calendar_time_zone;
  std::string remote_id;
  std::string calendar_remote_id;
};

[[nodiscard]] EventRow read_event_row(const store::Statement& st);

// The owner's calendar changes still waiting in the remote-job queue, read once per call.
struct QueuedChanges {
  std::map<std::int64_t, nlohmann::json> patches;  // event id -> the look the edit previews
  std::set<std::int64_t> deletions;
  std::map<std::int64_t, std::string> answers;       // event id -> "accepted", ...
  std::map<std::int64_t, bool> conference_requests;  // event id -> the request failed
};

[[nodiscard]] ApiResult<QueuedChanges> queued_changes(const store::Connection& conn);
// Creations made on the Calendar screen that wait, run, or failed within the last day,
// overlapping [from, to).
[[nodiscard]] ApiResult<std::vector<CalendarEvent>> queued_creations(
    const store::Connection& conn, const store::AccountFilter& filter, Ts from, Ts to, Ts now);
// The entry shown for a queued creation.
struct QueuedJob {
  std::int64_t job_id = 0;
  std::int64_t account_id = 0;
  std::int64_t calendar_id = 0;
  std::optional<std::string> color;
  std::string state;
  std::optional<std::string> result_code;
};
[[nodiscard]] CalendarEvent queued_event(const QueuedJob& job, const nlohmann::json& payload);
// The columns and tables of a creation job with its calendar (QueuedJob, then the payload).
// SQLite's JSON functions fail on text they cannot read; the payload is read through
// json_valid so that one damaged job row cannot fail a whole listing. The flags (10: JSON5 text,
// which includes plain JSON, or a well-formed binary JSON value) pass everything json_extract
// reads, so a payload it reads but the JSON parser refuses still names its calendar and is
// shown with the defaults.
inline constexpr std::string_view kQueuedJobColumns =
    "j.id, j.account_id, j.payload_json, c.id, c.color, j.state, j.result_code";
inline constexpr std::string_view kQueuedJobTables =
    "FROM v_remote_job j\n"
    "JOIN v_calendar c ON c.account_id = j.account_id AND c.remote_id = "
    "json_extract(CASE WHEN json_valid(j.payload_json, 10) THEN j.payload_json END,'$.calendar')\n"
    "WHERE j.kind = 'event_insert' AND "
    "json_extract(CASE WHEN json_valid(j.payload_json, 10) THEN j.payload_json END,'$.screen') = "
    "1";
// Reads the row of kQueuedJobColumns: the job and its parsed payload (null when not JSON).
[[nodiscard]] std::pair<QueuedJob, nlohmann::json> read_queued_job(const store::Statement& st);

// The event of a stored row with the queued changes laid over it; none for a row without a
// start.
[[nodiscard]] ApiResult<std::optional<CalendarEvent>> event_from_row(const store::Connection& conn,
                                                                     const EventRow& row,
                                                                     const QueuedChanges& queued,
                                                                     PersonCache& people);
// The Meet request and the patch queued for the event id laid over a converted event (the
// queued answer is the conversion's own, as only a guest who can answer takes it).
void apply_queued(CalendarEvent& event, std::int64_t event_id, const QueuedChanges& queued);

// Proposed AI events: overlapping [start, end) when `id` is absent (and only while calendar
// AI from mail is on), else the one with that id whatever its time.
[[nodiscard]] ApiResult<std::vector<CalendarEvent>> ai_events(const store::Connection& conn,
                                                              const store::AccountFilter& filter,
                                                              Ts start, Ts end,
                                                              std::optional<std::int64_t> id);

// ---- JSON reading that never fails -----------------------------------------------------------

// The text parsed as JSON; null when it is not JSON.
[[nodiscard]] nlohmann::json parse_json(std::string_view text);
using contract::json_i64;
// A JSON array of texts as lines; none for anything else.
[[nodiscard]] std::optional<std::vector<std::string>> json_lines(const nlohmann::json& value);
// A non-blank text (Unicode white space only counts as blank), unchanged.
[[nodiscard]] std::optional<std::string> non_blank(std::optional<std::string> text);

}  // namespace orvel::query::events
