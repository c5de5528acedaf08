// The owner's calendar changes still in the remote-job queue, shown (never applied) by the
// calendar queries: edits, deletions and answers of stored events, Meet links asked for,
// and events created on the Calendar screen that the provider has not confirmed yet.
#include <algorithm>
#include <string>
#include <utility>

#include "../db.h"
#include "event_rows.h"
#include "orvel/base/expected.h"
#include "orvel/base/saturating.h"
#include "orvel/core/rrule.h"

namespace orvel::query::events {

namespace {

namespace csync = contract::types::sync;

// Payload texts are written by our own calendar actions, but one damaged row must not take
// the whole Calendar screen down: SQLite's JSON functions fail on text they cannot read, so
// every statement reads the payload through this guard (NULL for such text). It passes what
// json_extract reads (the flags of kQueuedJobTables), so a creation found by its calendar is
// also matched against the stored events by the same reading.
#define ORVEL_QUEUED_PAYLOAD "(CASE WHEN json_valid(j.payload_json, 10) THEN j.payload_json END)"

// Job order matters to queued_changes: a later job for the same event overwrites an earlier one.
// An unknown outcome still counts as waiting here.
constexpr std::string_view kWaitingChangesSql =
    "SELECT kind, payload_json FROM v_remote_job\n"
    "WHERE kind IN ('event_patch','event_delete','rsvp_api') AND state IN "
    "('pending','running','unknown')\n"
    "ORDER BY id";

// json_type gives the text 'null' for a JSON null and SQL NULL only for a missing key, so a job
// that cleared the conference is found as well. Jobs count if they finished less than ?1 before
// the account's last calendar reading: with a reading at 500 and ?1 of 100, next_at must be above
// 400. An account never read is measured from its newest finished job.
constexpr std::string_view kConferenceJobsSql =
    "SELECT j.id, j.kind, j.account_id, j.payload_json, j.next_at, s.calendars_synced_at\n"
    "FROM v_remote_job j LEFT JOIN v_sync_cursor s ON s.account_id = j.account_id\n"
    "WHERE j.state = 'done' AND j.kind IN ('event_insert','event_patch')\n"
    "AND json_type(" ORVEL_QUEUED_PAYLOAD
    ",\n"
    "CASE j.kind WHEN 'event_patch' THEN '$.patch.conference' ELSE '$.conference' END) IS NOT "
    "NULL\n"
    "AND j.next_at > COALESCE(s.calendars_synced_at,\n"
    "(SELECT MAX(x.next_at) FROM v_remote_job x\n"
    "WHERE x.state = 'done' AND x.account_id = j.account_id)) - ?1\n"
    "ORDER BY j.id";

// The created id may belong to a single event or to a series, so the occurrences that point to it
// are matched too.
constexpr std::string_view kCreatedEventsSql =
    "SELECT e.id FROM v_calendar_event e JOIN v_calendar c ON c.id = e.calendar_id\n"
    "WHERE c.account_id = ?1 AND c.remote_id = ?2 AND (e.remote_id = ?3 OR e.recurring_event_id "
    "= ?3)";

// Waiting creations are listed whatever their age. Failed and unknown ones stay only since ?1 and
// while their action isn't undone. An unknown one also goes once its calendar holds an event with
// the same start and title, a sign that it arrived after all; a missing title equals an empty one.
// The aliases j and c must come from kQueuedJobTables.
constexpr std::string_view kCreationStates =
    "(j.state IN ('pending','running')\n"
    "OR (j.state IN ('failed','unknown') AND j.next_at >= ?1\n"
    "AND NOT EXISTS(SELECT 1 FROM v_action ac WHERE ac.id = j.action_id\n"
    "AND ac.status IN ('undone','partially_undone'))\n"
    "AND NOT (j.state = 'unknown' AND EXISTS(SELECT 1 FROM v_calendar_event x WHERE x.calendar_id "
    "= "
    "c.id\n"
    "AND x.starts_at = json_extract(" ORVEL_QUEUED_PAYLOAD
    ",'$.startsAt')\n"
    "AND COALESCE(x.title,'') = COALESCE(json_extract(" ORVEL_QUEUED_PAYLOAD ",'$.title'),'')))))";

// The event ids a job names: "eventIds" when it is an array, else "eventId".
std::vector<std::int64_t> named_events(const nlohmann::json& payload) {
  // An "eventIds" array decides even when it is empty; "eventId" is then not consulted. Ids that
  // can't be read are left out.
  std::vector<std::int64_t> ids;
  if (!payload.is_object()) return ids;
  if (const auto many = payload.find("eventIds"); many != payload.end() && many->is_array()) {
    for (const auto& id : *many) {
      if (auto value = json_i64(id)) ids.push_back(*value);
    }
    return ids;
  }
  if (const auto one = payload.find("eventId"); one != payload.end()) {
    if (auto value = json_i64(*one)) ids.push_back(*value);
  }
  return ids;
}

// Points into the object, which must outlive the result. A key holding JSON null gives a pointer,
// not nullptr, and apply_queued relies on that to tell "clear this" from "not mentioned".
const nlohmann::json* member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> member_text(const nlohmann::json& object, std::string_view key) {
  const auto* value = member(object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// For fields where an empty text means the same as none.
std::optional<std::string> non_empty_text(const nlohmann::json& object, std::string_view key) {
  auto text = member_text(object, key);
  if (text && text->empty()) return std::nullopt;
  return text;
}

// Missing and unreadable times both become 0; queued_creations allows for an end that does.
Ts member_time(const nlohmann::json& object, std::string_view key) {
  const auto* value = member(object, key);
  return value == nullptr ? 0 : json_i64(*value).value_or(0);
}

// The link of a conference value that is an object with a "url" text.
std::optional<GivenConference> given_link(const nlohmann::json* value) {
  if (value == nullptr) return std::nullopt;
  // No name is given, so conference_of derives one from the link.
  if (auto url = member_text(*value, "url")) return GivenConference{std::move(*url), std::nullopt};
  return std::nullopt;
}

// A conference value takes two forms: the text "meet" asks for a new link, an object with a "url"
// carries an existing one.
bool is_meet_request(const nlohmann::json* value) {
  return value != nullptr && value->is_string() && *value == "meet";
}

// The finished jobs that asked for a conference, in job order: a Meet request marks the
// events it created or edited, any other conference ends an earlier request.
ApiResult<void> read_conference_requests(const store::Connection& conn, QueuedChanges& out) {
  // The jobs must be read in id order, since the last one that touched an event decides whether
  // its request still stands.
  ORVEL_TRY_MAP(auto st, db::bound(conn, kConferenceJobsSql, {kDayMs}), sql::sql_err);
  for (;;) {
    ORVEL_TRY_MAP(const bool row, st.step(), sql::sql_err);
    if (!row) break;
    const std::string kind = st.column_text(1);
    const std::int64_t account = st.column_int64(2);
    const nlohmann::json payload = parse_json(st.column_text(3));
    const Ts finished = st.column_int64(4);
    const auto calendars_read = db::opt_int(st, 5);
    const bool patch = kind == "event_patch";
    // An edit keeps its conference inside "patch", a creation at the top level.
    const nlohmann::json* conference =
        patch
            ? (member(payload, "patch") ? member(*member(payload, "patch"), "conference") : nullptr)
            : member(payload, "conference");
    std::vector<std::int64_t> ids;
    if (patch) {
      if (const auto* many = member(payload, "eventIds"); many != nullptr && many->is_array()) {
        for (const auto& id : *many) {
          if (auto value = json_i64(id)) ids.push_back(*value);
        }
      }
    } else if (auto created = non_empty_text(payload, "createdId")) {
      ORVEL_TRY_MAP(auto found,
                    db::bound(conn, kCreatedEventsSql,
                              {account, member_text(payload, "calendar").value_or(""), *created}),
                    sql::sql_err);
      ORVEL_TRY_MAP(ids, db::ints(found), sql::sql_err);
    }
    // Saturating: stored times at the ends of the range must not wrap into a failure.
    const bool failed = calendars_read && base::sat_sub(*calendars_read, finished) > 59'999;
    for (const auto id : ids) {
      if (is_meet_request(conference)) {
        out.conference_requests[id] = failed;
      } else {
        // A later link or a cleared conference replaces the earlier request.
        out.conference_requests.erase(id);
      }
    }
  }
  return {};
}

}  // namespace

ApiResult<QueuedChanges> queued_changes(const store::Connection& conn) {
  QueuedChanges out;
  // The text is constant, so the prepared statement can be reused between calls.
  ORVEL_TRY_MAP(auto st, conn.prepare_cached(kWaitingChangesSql), sql::sql_err);
  for (;;) {
    ORVEL_TRY_MAP(const bool row, st.step(), sql::sql_err);
    if (!row) break;
    const std::string kind = st.column_text(0);
    const nlohmann::json payload = parse_json(st.column_text(1));
    for (const auto id : named_events(payload)) {
      if (kind == "event_patch") {
        // The last preview replaces earlier ones as a whole; they aren't merged. A patch job
        // without a preview leaves no mark on its events.
        if (const auto* preview = member(payload, "preview")) out.patches[id] = *preview;
      } else if (kind == "event_delete") {
        out.deletions.insert(id);
      } else if (auto answer = member_text(payload, "partstat")) {
        out.answers[id] = std::move(*answer);
      }
    }
  }
  ORVEL_TRY_VOID(read_conference_requests(conn, out));
  return out;
}

// Changes the copy to be shown, not the stored row. The finished requests are looked at before the
// patch, so a preview that mentions a conference has the last word on its status.
void apply_queued(CalendarEvent& event, std::int64_t event_id, const QueuedChanges& queued) {
  if (!event.conference) {
    if (const auto request = queued.conference_requests.find(event_id);
        request != queued.conference_requests.end()) {
      event.conference_status =
          request->second ? csync::ConferenceStatus::kFailed : csync::ConferenceStatus::kCreating;
    }
  }
  const auto patch = queued.patches.find(event_id);
  if (patch == queued.patches.end()) return;
  event.pending = true;
  const nlohmann::json& preview = patch->second;
  // The event is already marked pending, so a waiting edit is visible even when its preview can't
  // be used.
  if (!preview.is_object()) return;
  if (auto title = member_text(preview, "title")) event.title = std::move(*title);
  const auto* starts = member(preview, "startsAt");
  const auto* ends = member(preview, "endsAt");
  // Both times change together or not at all; one new time beside an old one could put the end
  // before the start.
  if (starts != nullptr && ends != nullptr) {
    const auto start = json_i64(*starts);
    const auto end = json_i64(*ends);
    if (start && end) {
      event.starts_at = contract::wire::Ts(*start);
      event.ends_at = contract::wire::Ts(*end);
    }
  }
  if (const auto* all_day = member(preview, "allDay");
      all_day != nullptr && all_day->is_boolean()) {
    event.all_day = all_day->get<bool>();
  }
  // An absent key leaves the location alone, null or an empty text clears it, and a value of
  // another type is ignored. The description below follows the same pattern.
  if (const auto* location = member(preview, "location")) {
    if (location->is_null()) {
      event.location.reset();
    } else if (location->is_string()) {
      auto text = location->get<std::string>();
      event.location = text.empty() ? std::nullopt : std::optional<std::string>(std::move(text));
    }
  }
  if (const auto* description = member(preview, "description")) {
    if (description->is_null()) {
      event.description.reset();
    } else if (description->is_string()) {
      // Goes through plain_text, so markup in the preview becomes text and a blank description
      // becomes none.
      event.description = plain_text(description->get<std::string>());
    }
  }
  // Must follow the location and description: without a given link, conference_of searches the two
  // for one, and it has to see the new texts.
  if (const auto* conference = member(preview, "conference")) {
    if (is_meet_request(conference)) {
      // The old link is hidden while the new one is being made.
      event.conference.reset();
      event.conference_status = csync::ConferenceStatus::kCreating;
    } else {
      event.conference_status.reset();
      event.conference = conference_of(given_link(conference), event.location, event.description);
    }
  }
  if (const auto* busy = member(preview, "busy"); busy != nullptr && busy->is_boolean()) {
    event.busy = busy->get<bool>();
  }
  if (const auto* recurrence = member(preview, "recurrence")) {
    if (auto lines = json_lines(*recurrence)) {
      event.recurrence = core::rrule::parse(*lines);
      // Rules that parse make the event recurring. Lines that don't parse keep an already
      // recurring event so, since it still has rules, just none that can be described.
      event.recurring = event.recurrence.has_value() || (event.recurring && !lines->empty());
    }
  }
}

// The statement must stand on a row, and the positions must match the order of kQueuedJobColumns.
// The payload is returned beside the job, already parsed.
std::pair<QueuedJob, nlohmann::json> read_queued_job(const store::Statement& st) {
  QueuedJob job;
  job.job_id = st.column_int64(0);
  job.account_id = st.column_int64(1);
  nlohmann::json payload = parse_json(st.column_text(2));
  job.calendar_id = st.column_int64(3);
  job.color = db::opt_text(st, 4);
  job.state = st.column_text(5);
  job.result_code = db::opt_text(st, 6);
  return {std::move(job), std::move(payload)};
}

// Builds an event for which no stored row is known, so no event id is set; the key comes from the
// job, "p42" for job 42.
CalendarEvent queued_event(const QueuedJob& job, const nlohmann::json& payload) {
  CalendarEvent e;
  e.key = "p" + std::to_string(job.job_id);
  if (const auto* ai = member(payload, "aiEventId")) {
    if (auto id = json_i64(*ai)) e.ai_event_id = contract::ids::AiEventId(*id);
  }
  e.calendar_id = contract::ids::CalendarId(job.calendar_id);
  e.account_id = contract::ids::AccountId(job.account_id);
  e.color = job.color;
  e.title = member_text(payload, "title").value_or("");
  e.starts_at = contract::wire::Ts(member_time(payload, "startsAt"));
  e.ends_at = contract::wire::Ts(member_time(payload, "endsAt"));
  if (const auto* all_day = member(payload, "allDay");
      all_day != nullptr && all_day->is_boolean()) {
    e.all_day = all_day->get<bool>();
  }
  e.time_zone = non_empty_text(payload, "timeZone");
  e.location = non_empty_text(payload, "location");
  e.description = non_empty_text(payload, "description");
  // Uses the location and description set just above, so their order matters. A Meet request is no
  // link, so a link found in those texts is shown instead.
  e.conference =
      conference_of(given_link(member(payload, "conference")), e.location, e.description);
  if (const auto* recurrence = member(payload, "recurrence")) {
    // Set from the raw list, so a series whose rule can't be parsed is still marked as recurring.
    e.recurring = recurrence->is_array() && !recurrence->empty();
    if (auto lines = json_lines(*recurrence)) e.recurrence = core::rrule::parse(*lines);
  }
  e.reminders = std::vector<EventReminder>{};
  if (const auto* transparent = member(payload, "transparent");
      transparent != nullptr && transparent->is_boolean()) {
    // The payload says whether the time is free, the event whether it is busy, hence the negation.
    // Without the key the event's default stands.
    e.busy = !transparent->get<bool>();
  }
  e.kind = csync::CalendarEventKind::kEvent;
  e.origin = csync::EventOrigin::kProvider;
  e.pending = job.state == "pending" || job.state == "running";
  // A creation with no recorded result code still gets an error, so that it doesn't look saved.
  if (job.state == "failed" || job.state == "unknown") {
    e.save_error = job.result_code.value_or("providerUnavailable");
  }
  // Only while the job waits: a failed creation must not promise a link that nothing is making.
  if (e.pending && is_meet_request(member(payload, "conference"))) {
    e.conference_status = csync::ConferenceStatus::kCreating;
  }
  return e;
}

ApiResult<std::vector<CalendarEvent>> queued_creations(const store::Connection& conn,
                                                       const store::AccountFilter& filter, Ts from,
                                                       Ts to, Ts now) {
  std::string sql = "SELECT ";
  sql.append(kQueuedJobColumns).append(" ").append(kQueuedJobTables);
  // Starts with AND, as kQueuedJobTables already ends in a condition. kCreationStates takes ?1,
  // bound below to now less kDayMs with saturation.
  sql.append(" AND ").append(kCreationStates).append(" AND ").append(filter.clause("j.account_id"));
  ORVEL_TRY_MAP(auto st, db::bound(conn, sql, {base::sat_sub(now, kDayMs)}, db::Prepare::kFresh),
                sql::sql_err);
  std::vector<CalendarEvent> out;
  for (;;) {
    ORVEL_TRY_MAP(const bool row, st.step(), sql::sql_err);
    if (!row) break;
    auto [job, payload] = read_queued_job(st);
    const Ts start = member_time(payload, "startsAt");
    const Ts end = member_time(payload, "endsAt");
    // The times are inside the payload, so the range is tested here rather than in the statement.
    // The larger of the two times covers a missing end: with start 500, end 0 and a range of 400
    // to 600, max gives 500 and the event is listed.
    if (start < to && std::max(start, end) >= from) out.push_back(queued_event(job, payload));
  }
  return out;
}

#undef ORVEL_QUEUED_PAYLOAD

}  // namespace orvel::query::events
