// Planning of the calendar actions inside the action's write transaction: the checks in the
// order the refusals are tested, one pending remote job with its payload, and the two field
// effects by which undo finds that job. Nothing reaches Google here.
#include <algorithm>
#include <limits>
#include <set>

#include <nlohmann/json.hpp>

#include "calendar/calendar_internal.h"
#include "orvel/actions/actions.h"
#include "orvel/actions/calendar_jobs.h"
#include "orvel/actions/calendar_screen.h"
#include "orvel/actions/db.h"
#include "orvel/actions/remote_jobs.h"
#include "orvel/base/ascii.h"
#include "orvel/base/saturating.h"
#include "orvel/base/unicode_space.h"
#include "orvel/base/utf8.h"
#include "orvel/contract/text.h"
#include "stmt.h"

namespace orvel::actions {

namespace {

namespace cd = calendar_detail;
namespace k = contract::actions::kind;
using contract::error::ErrorCode;
using Scope = calendar_screen::csync::RecurrenceScope;
using Json = nlohmann::json;

constexpr std::string_view kCalendarScope = "https://www.googleapis.com/auth/calendar";
constexpr std::string_view kEventsScope = "https://www.googleapis.com/auth/calendar.events";
constexpr std::string_view kWebMail = "https://mail.google.com";

ApiError cal_refuse(ErrorCode code, std::string message) {
  return ApiError(code, std::move(message));
}

// ScreenPlanner answers this for a missing grant alone. MailPlanner also answers it when the grant
// is there but the calendar's role does not write.
ApiError no_calendar_scope() {
  return cal_refuse(ErrorCode::kInsufficientScope,
                    "this mailbox does not allow calendar changes; reconnect it");
}

// One of the white-space separated words of the grant is a calendar write scope.
bool calendar_scope_granted(std::string_view granted) {
  // Whole words are compared, not prefixes, so a grant such as ".../auth/calendar.readonly" does
  // not pass merely because it begins like kCalendarScope. An empty grant has no words and is
  // refused.
  const auto words = base::split_unicode_space(granted);
  return std::any_of(words.begin(), words.end(),
                     [](std::string_view w) { return w == kCalendarScope || w == kEventsScope; });
}

// An unknown role counts as one that may write, and only a stored role other than these two
// refuses: no role gives true, "writer" gives true, "reader" gives false.
// ScreenPlanner::write_access spells out the same rule, so the two must change together.
bool role_writes(const std::optional<std::string>& role) {
  return !role || *role == "owner" || *role == "writer";
}

// A caller without an account list may use every account. A caller with one gets the same "event
// not found" as for an id that does not exist, so the answer does not reveal that the event is
// there.
Result<void> check_caller_account(const kernel::Caller& caller, std::int64_t account,
                                  std::vector<contract::ids::AccountId>& accounts) {
  const contract::ids::AccountId id(account);
  if (caller.accounts &&
      std::find(caller.accounts->begin(), caller.accounts->end(), id) == caller.accounts->end()) {
    return std::unexpected(cal_refuse(ErrorCode::kNotFound, "event not found"));
  }
  // The account is noted once, however many checks it passes. It is added as soon as this check
  // succeeds, before the later checks have run, so the list may hold an account whose action is
  // then refused.
  if (std::find(accounts.begin(), accounts.end(), id) == accounts.end()) accounts.push_back(id);
  return {};
}

// The text goes into the job payload as "scope", so these words are part of the stored format and
// not just labels.
std::string_view scope_text(calendar_screen::csync::RecurrenceScope s) {
  switch (s) {
    case Scope::kThis:
      return "this";
    case Scope::kFollowing:
      return "following";
    case Scope::kAll:
      return "all";
  }
  // Reached only by a value outside the three enumerators; without it the function could end
  // without returning anything.
  return "this";
}

// The guests a change of the stored event would notify.
std::vector<std::string> guest_emails(const calendar_screen::EventRow& row) {
  // The attendees pointer is followed without a test, so the row must come from event_row, which
  // always sets it. The partly filled row in EventCreate must not be passed here.
  return calendar_screen::csync::guest_addresses(*row.attendees, row.organizer_email,
                                                 row.organizer_self);
}

// The guest addresses a request carries, in the form of the event's guest list.
std::vector<std::string> normalised(const std::vector<std::string>& list) {
  // The set sorts the addresses and drops repeats: {" Bob ", "amy", "bob", ""} becomes {"amy",
  // "bob"}. EventCancel compares the result as a whole vector, where order and duplicates would
  // otherwise count as a changed guest list.
  std::set<std::string> out;
  for (const auto& e : list) {
    std::string t = contract::text::lower(base::trim_unicode_space(e));
    if (!t.empty()) out.insert(std::move(t));
  }
  return {out.begin(), out.end()};
}

Json column_json(const store::Statement& st, int col) {
  return db::parse_json(sqlx::opt_text(st, col));
}

// event_row reads these columns by position, 0 to 20, so a column added anywhere but at the end
// shifts every index after it. The joins are inner ones: an event whose calendar or account has no
// row is treated as not found.
constexpr const char* kEventColumns =
    "SELECT e.id, c.account_id, c.remote_id, e.remote_id, e.recurring_event_id, "
    "COALESCE(e.title,''), e.starts_at,\n                e.ends_at, e.all_day, e.start_tz, "
    "e.location, e.description, e.attendees_json, e.organizer_self,\n                "
    "e.organizer_email, e.conference_json, e.reminder_overrides_json, e.reminders_json, "
    "e.transparency,\n                c.access_role, a.granted_scopes\n         FROM "
    "v_calendar_event e JOIN v_calendar c ON c.id = e.calendar_id JOIN v_account a ON a.id = "
    "c.account_id\n         WHERE e.id = ?1";

// The stored event; `timed` leaves out an event without a start, as the screen's changes do.
Result<std::optional<calendar_screen::EventRow>> event_row(const store::Connection& conn,
                                                           std::int64_t event, bool timed) {
  // The extra condition continues the WHERE clause, so kEventColumns has to end with that clause
  // and cannot take an ORDER BY or LIMIT.
  const std::string sql =
      std::string(kEventColumns) + (timed ? " AND e.starts_at IS NOT NULL" : "");
  ORVEL_TRY(auto st, sqlx::query(conn, sql, event));
  ORVEL_TRY(bool row, sqlx::step(st));
  // No row is a normal result here, not an error. The callers turn it into their own kNotFound
  // refusal.
  if (!row) return std::optional<calendar_screen::EventRow>{};
  calendar_screen::EventRow r;
  r.id = st.column_int64(0);
  r.account = st.column_int64(1);
  r.calendar = st.column_text(2);
  r.remote_id = st.column_text(3);
  r.series = sqlx::opt_text(st, 4);
  r.title = st.column_text(5);
  // A NULL start becomes 0, so an untimed event can no longer be told from one that starts at the
  // epoch. With `timed` set the query has already left such events out; EventRemove, which loads
  // without it, reads the start again.
  r.starts_at = sqlx::opt_int(st, 6).value_or(0);
  r.ends_at = sqlx::opt_int(st, 7);
  r.all_day = st.column_int64(8) != 0;
  r.start_tz = sqlx::opt_text(st, 9);
  r.location = sqlx::opt_text(st, 10);
  r.description = sqlx::opt_text(st, 11);
  // The pointer is always set, whatever the column holds; what varies is the JSON behind it. Code
  // that walks the list therefore checks for an array but not for a null pointer.
  r.attendees = std::make_shared<const Json>(column_json(st, 12));
  r.organizer_self = st.column_int64(13) != 0;
  r.organizer_email = sqlx::opt_text(st, 14);
  r.conference = std::make_shared<const Json>(column_json(st, 15));
  r.reminder_overrides = sqlx::opt_text(st, 16);
  r.reminders = sqlx::opt_text(st, 17);
  r.transparency = sqlx::opt_text(st, 18);
  r.access_role = sqlx::opt_text(st, 19);
  r.granted_scopes = st.column_text(20);
  if (!timed && st.is_null(6)) r.starts_at = 0;
  return std::optional<calendar_screen::EventRow>(std::move(r));
}

// What undo needs to create a deleted event again. A stored time past the calendar's span
// would give an end that wraps into the past, so such an event is refused.
// The snapshot carries stored titles and texts, which may not be UTF-8 (rows of older
// versions); it is written with replacement characters rather than failing the write.
Result<Json> snapshot_of(const calendar_screen::EventRow& row, std::int64_t start) {
  // This test has to come before the default end is computed below, because that sum is a plain
  // addition that does not saturate. An event without an end is judged by its start alone.
  if (!cd::in_calendar(start) || (row.ends_at && !cd::in_calendar(*row.ends_at))) {
    return std::unexpected(cd::time_out_of_range());
  }
  return Json{{"calendar", row.calendar},
              {"title", row.title},
              {"startsAt", start},
              {"endsAt", row.ends_at.value_or(start + cd::kHourMs)},
              {"allDay", row.all_day},
              {"location", cd::opt_json(row.location)},
              {"description", cd::opt_json(row.description)},
              {"timeZone", cd::opt_json(row.start_tz)}};
}

// ---- the Calendar screen ----

struct ScreenPlanner {
  // One planner is built for each plan call and lives only for its std::visit, so it borrows
  // everything and owns nothing. It is filled by position in calendar_screen::plan, so the field
  // order must match the list there.
  store::WriteTx& tx;
  const kernel::Caller& caller;
  std::vector<contract::ids::AccountId>& accounts;
  std::string_view action_id;
  const std::optional<std::string>& zone;
  kernel::EffectLog& log;

  const store::Connection& conn() const { return tx.conn(); }

  // The grant is tested before the role, so a mailbox that lacks the scope is told to reconnect
  // even if the calendar is read-only as well. Only a stored role that is neither owner nor writer
  // gives the read-only refusal.
  Result<void> write_access(const calendar_screen::EventRow& row) const {
    if (!calendar_scope_granted(row.granted_scopes)) return std::unexpected(no_calendar_scope());
    if (row.access_role && *row.access_role != "owner" && *row.access_role != "writer") {
      return std::unexpected(
          cal_refuse(ErrorCode::kPermissionDenied, "this calendar is read-only"));
    }
    return {};
  }

  // Three cases count as organizing: the stored flag, an event that names no organizer, and an
  // organizer address equal to the calendar's remote id. The last works because a Google
  // calendar's id can be an email address; ASCII case is ignored.
  static bool organizes(const calendar_screen::EventRow& row) {
    return row.organizer_self || !row.organizer_email ||
           base::ascii_iequals(*row.organizer_email, row.calendar);
  }

  // The account check comes before the access check, so a caller limited to other accounts sees
  // "event not found" and learns nothing about the calendar's role or grant. An event without a
  // start is also not found here, since load_event leaves it out.
  Result<calendar_screen::EventRow> event(std::int64_t id) const {
    ORVEL_TRY(auto row, calendar_screen::load_event(conn(), id));
    if (!row) return std::unexpected(cal_refuse(ErrorCode::kNotFound, "event not found"));
    ORVEL_TRY_VOID(check_caller_account(caller, row->account, accounts));
    ORVEL_TRY_VOID(write_access(*row));
    return std::move(*row);
  }

  Result<std::vector<std::int64_t>> covered(const calendar_screen::EventRow& row,
                                            Scope scope) const {
    // A single event, or one instance of a series, covers just itself and needs no query.
    if (scope == Scope::kThis || !row.series) return std::vector<std::int64_t>{row.id};
    // The series id matches both the instances and the master's own row. ?4 switches the start
    // limit on: with instances at 100, 200 and 300 and the chosen one at 200, kFollowing gives 200
    // and 300, while kAll gives all three. An untimed row is never in the kFollowing result,
    // because a comparison with NULL is not true.
    ORVEL_TRY(auto st,
              sqlx::query(conn(),
                          "SELECT e.id FROM v_calendar_event e JOIN v_calendar c ON c.id = "
                          "e.calendar_id\n             WHERE c.account_id = ?1 AND "
                          "c.remote_id = ?2 AND (e.recurring_event_id = ?3 OR "
                          "e.remote_id = ?3)\n               AND (?4 = 0 OR e.starts_at "
                          ">= ?5) ORDER BY e.starts_at",
                          row.account, row.calendar, *row.series,
                          scope == Scope::kFollowing ? 1 : 0, row.starts_at));
    std::vector<std::int64_t> out;
    while (true) {
      ORVEL_TRY(bool more, sqlx::step(st));
      if (!more) break;
      out.push_back(st.column_int64(0));
    }
    return out;
  }

  // The job is written through the transaction's own connection, so it is kept or rolled back
  // together with the rest of the action. `due` is the earliest time in milliseconds stored with
  // the job; tx.now() means no waiting period.
  Result<std::int64_t> queue(std::int64_t account, RemoteJobKind kind, const Json& payload,
                             std::int64_t due) const {
    return calendar_screen::queue_job(conn(), account, kind, payload, action_id, due);
  }

  Result<std::optional<std::int64_t>> operator()(const k::EventCreate& c) const {
    ORVEL_TRY(auto st,
              sqlx::query(conn(),
                          "SELECT c.account_id, c.remote_id, c.access_role, "
                          "a.granted_scopes FROM v_calendar c\n         JOIN v_account a ON "
                          "a.id = c.account_id WHERE c.id = ?1",
                          c.event.calendar_id.value()));
    ORVEL_TRY(bool found, sqlx::step(st));
    if (!found) return std::unexpected(cal_refuse(ErrorCode::kNotFound, "calendar not found"));
    // There is no event yet, so only the four fields that the account and access checks and the
    // payload need are filled. The rest of this row must not be relied on.
    calendar_screen::EventRow cal;
    cal.account = st.column_int64(0);
    cal.calendar = st.column_text(1);
    cal.access_role = sqlx::opt_text(st, 2);
    cal.granted_scopes = st.column_text(3);
    ORVEL_TRY_VOID(check_caller_account(caller, cal.account, accounts));
    ORVEL_TRY_VOID(write_access(cal));
    ORVEL_TRY(Json payload, calendar_screen::create_payload(c.event, cal.calendar, zone));
    ORVEL_TRY(auto job, queue(cal.account, RemoteJobKind::kEventInsert, payload, tx.now()));
    // The new event has no local id, so the action id serves as the key. The before value is the
    // JSON text null, as nothing existed.
    calendar_jobs::record_effect(log, "create:" + std::string(action_id), job, "create", "null",
                                 payload["title"].dump());
    return std::optional<std::int64_t>{};
  }

  Result<std::optional<std::int64_t>> operator()(const k::EventUpdate& u) const {
    ORVEL_TRY(auto row, event(u.event_id.value()));
    if (!organizes(row)) {
      return std::unexpected(
          cal_refuse(ErrorCode::kPermissionDenied, "only the organizer can change this event"));
    }
    // A scope sent for an event that does not repeat is ignored, so below here any scope other
    // than kThis implies that row.series is set.
    const Scope scope = row.series ? u.scope : Scope::kThis;
    // One instance cannot carry its own repeat rule, so a changed rule is refused for kThis. For a
    // single event the change is allowed, and is how it becomes a series.
    if (row.series && scope == Scope::kThis && !u.patch.recurrence.is_keep()) {
      return std::unexpected(
          cd::invalid("a repeat change applies to this and following events or to all"));
    }
    // update_patch gives the change, its opposite for undo, and the preview. The references below
    // point into `patches`, so edits to `reverse` are made in place and `patches` must outlive
    // them.
    ORVEL_TRY(auto patches, calendar_screen::update_patch(row, u.patch, scope));
    Json& forward = *patches.forward;
    Json& reverse = *patches.reverse;
    if (forward.contains("recurrence")) {
      if (!row.series) {
        // The event did not repeat before, so undo has to clear the rule, which an empty list
        // expresses.
        reverse["recurrence"] = Json::array();
      } else {
        // The old rule is not part of the event row; it is stored with the series. A remote id is
        // looked up together with its account and calendar, not on its own.
        ORVEL_TRY(
            auto stored,
            sqlx::one_text(conn(),
                           "SELECT s.recurrence_json FROM v_calendar_series s JOIN v_calendar c "
                           "ON c.id = s.calendar_id\n                             WHERE "
                           "c.account_id = ?1 AND c.remote_id = ?2 AND s.remote_id = ?3",
                           row.account, row.calendar, *row.series));
        const Json lines = db::parse_json(stored);
        // The stored rule is used only if it is a non-empty list of strings. The emptiness test is
        // needed because all_of is true for an empty list. Otherwise `reverse` stays as
        // update_patch made it.
        if (lines.is_array() && !lines.empty() &&
            std::all_of(lines.begin(), lines.end(), [](const Json& l) { return l.is_string(); })) {
          reverse["recurrence"] = lines;
        }
      }
    }
    ORVEL_TRY(auto ids, covered(row, scope));
    // For a series, kFollowing gives "split" on the instance's id, kAll gives "patch" on the
    // series id, and kThis gives "patch" on the instance's id. An event that does not repeat is
    // always a "patch" on its own id.
    Json payload = {{"op", row.series && scope == Scope::kFollowing ? "split" : "patch"},
                    {"calendar", row.calendar},
                    {"event", row.series && scope == Scope::kAll ? *row.series : row.remote_id},
                    {"master", cd::opt_json(row.series)},
                    {"scope", scope_text(scope)},
                    {"instanceStart", row.starts_at},
                    {"patch", forward},
                    {"sendUpdates", cd::send_text(u.send_updates)},
                    {"eventId", row.id},
                    {"eventIds", ids},
                    {"preview", *patches.preview},
                    {"guests", guest_emails(row)}};
    ORVEL_TRY(auto job, queue(row.account, RemoteJobKind::kEventPatch, payload, tx.now()));
    // The before value is the reverse patch and the after value the forward one. The key depends
    // on the scope, so a change to following or all events is recorded under the series and not
    // under this instance.
    calendar_jobs::record_effect(log, calendar_screen::effect_key(row, scope), job, "update",
                                 reverse.dump(-1, ' ', false, Json::error_handler_t::replace),
                                 forward.dump(-1, ' ', false, Json::error_handler_t::replace));
    return std::optional<std::int64_t>{};
  }

  Result<std::optional<std::int64_t>> operator()(const k::EventDelete& d) const {
    ORVEL_TRY(auto row, event(d.event_id.value()));
    if (!organizes(row)) {
      return std::unexpected(
          cd::invalid("only the organizer can delete this event; decline it instead"));
    }
    // The job waits for the undo delay, and the same time is returned to the caller. With a delay
    // of 10 seconds, a deletion planned at 50000 falls due at 60000. The sum stops at the limit
    // instead of wrapping to a time already past.
    const std::int64_t due = base::sat_add(tx.now(), calendar_jobs::undo_delay(conn()));
    bool notify = false;
    auto send = calendar_screen::csync::SendUpdates::kNone;
    // Both conditions are needed: the request asks for mail and the event has guests. Otherwise
    // the job carries kNone and notify false, whatever mode was requested.
    if (d.send_updates != calendar_screen::csync::SendUpdates::kNone &&
        !guest_emails(row).empty()) {
      notify = true;
      send = d.send_updates;
    }
    const Scope scope = row.series ? d.scope : Scope::kThis;
    ORVEL_TRY(auto ids, covered(row, scope));
    // The snapshot describes the chosen event even when the scope covers a series. It is built
    // before the job is queued, so times out of range refuse the action with no job written.
    ORVEL_TRY(Json snapshot, snapshot_of(row, row.starts_at));
    // These two values are added here rather than in snapshot_of, which EventRemove also uses and
    // whose snapshot does not hold them.
    snapshot["reminders"] =
        calendar_screen::stored_reminders_json(row.reminder_overrides, row.reminders);
    snapshot["transparent"] = row.transparency.value_or("") == "transparent";
    std::int64_t job = 0;
    // Deleting this and the following events shortens the series rather than deleting an event, so
    // it is queued as a patch job with op "end" on the series id. The "delete" flag marks it as
    // coming from a deletion.
    if (row.series && scope == Scope::kFollowing) {
      Json payload = {{"op", "end"},
                      {"calendar", row.calendar},
                      {"event", *row.series},
                      {"master", *row.series},
                      {"instanceStart", row.starts_at},
                      {"allDay", row.all_day},
                      {"sendUpdates", cd::send_text(send)},
                      {"eventId", row.id},
                      {"eventIds", ids},
                      {"delete", true}};
      ORVEL_TRY(job, queue(row.account, RemoteJobKind::kEventPatch, payload, due));
    } else {
      // Following row.series for kAll is valid because the scope was set to kThis above when there
      // is no series. With kThis the instance's own id is sent, so the rest of the series stays.
      Json payload = {{"calendar", row.calendar},
                      {"event", scope == Scope::kAll ? *row.series : row.remote_id},
                      {"notify", notify},
                      {"eventId", row.id},
                      {"eventIds", ids},
                      {"scope", scope_text(scope)},
                      {"series", row.series.has_value()}};
      ORVEL_TRY(job, queue(row.account, RemoteJobKind::kEventDelete, payload, due));
    }
    // The before value is the snapshot and the after value tells whether guests are to be
    // notified.
    calendar_jobs::record_effect(log, calendar_screen::effect_key(row, scope), job, "delete",
                                 snapshot.dump(-1, ' ', false, Json::error_handler_t::replace),
                                 notify ? "true" : "false");
    return std::optional<std::int64_t>(due);
  }

  template <class Other>
  Result<std::optional<std::int64_t>> operator()(const Other&) const {
    // std::visit needs an overload for every action kind. The exact overloads above win over this
    // template, so only kinds that this planner does not handle arrive here.
    return std::unexpected(cal_refuse(ErrorCode::kInternal, "not a calendar screen action"));
  }
};

// ---- actions from mail ----

struct MailPlanner {
  // Filled by position in calendar_jobs::plan, in this order, and used for a single std::visit;
  // everything is borrowed from the caller.
  store::WriteTx& tx;
  const kernel::Caller& caller;
  std::vector<contract::ids::AccountId>& accounts;
  std::string_view action_id;
  const std::optional<std::string>& zone;
  kernel::EffectLog& log;

  const store::Connection& conn() const { return tx.conn(); }

  // The event, its account among the caller's, and the scope half of the write test; the
  // full test adds the calendar's role.
  Result<calendar_screen::EventRow> event(std::int64_t id, bool full) const {
    // Events without a start are accepted here, unlike on the Calendar screen. An action that
    // needs the time has to check for it itself, as EventRemove does.
    ORVEL_TRY(auto row, event_row(conn(), id, false));
    if (!row) return std::unexpected(cal_refuse(ErrorCode::kNotFound, "event not found"));
    ORVEL_TRY_VOID(check_caller_account(caller, row->account, accounts));
    // The role counts only when `full` is set: cancelling and removing ask for it, while answering
    // an invitation needs just the grant.
    if (!calendar_scope_granted(row->granted_scopes) || (full && !role_writes(row->access_role))) {
      return std::unexpected(no_calendar_scope());
    }
    return std::move(*row);
  }

  Result<std::int64_t> queue(std::int64_t account, RemoteJobKind kind, const Json& payload,
                             std::int64_t due) const {
    return calendar_screen::queue_job(conn(), account, kind, payload, action_id, due);
  }

  // Same form as effect_key gives for a single event, for example "event:42", so effects from mail
  // and from the Calendar screen share one key for that event.
  static std::string event_key(const calendar_screen::EventRow& row) {
    return "event:" + std::to_string(row.id);
  }

  Result<std::optional<std::int64_t>> operator()(const k::EventRsvp& r) const {
    ORVEL_TRY(auto row, event(r.event_id.value(), false));
    // The user is a guest only if an entry of the list is marked "self". A list that is missing or
    // not an array makes nobody a guest.
    const bool guest = row.attendees->is_array() &&
                       std::any_of(row.attendees->begin(), row.attendees->end(),
                                   [](const Json& a) { return cd::is_true(a, "self"); });
    if (row.organizer_self || !guest) {
      return std::unexpected(cd::invalid("not a guest of this event"));
    }
    // A job whose payload does not read (an older version's, a damaged page) is passed over:
    // unguarded, the JSON functions would fail every later answer to any event.
    ORVEL_TRY(auto earlier,
              sqlx::one_text(conn(),
                             "SELECT json_extract(payload_json,'$.partstat') FROM remote_job\n   "
                             "          WHERE kind = 'rsvp_api' AND CASE WHEN "
                             "json_valid(payload_json) THEN json_extract(payload_json,'$.eventId') "
                             "= ?1 ELSE 0 END\n               AND "
                             "state IN ('pending','running','done','unknown') ORDER BY id DESC "
                             "LIMIT 1",
                             row.id));
    ORVEL_TRY(
        auto stored,
        sqlx::one_text(conn(), "SELECT my_partstat FROM v_calendar_event WHERE id = ?1", row.id));
    // The newest queued or sent answer wins over the stored one, which may not show it yet. If the
    // event still says accepted but a pending job says DECLINED, the previous answer is DECLINED.
    // Jobs in states outside the four listed are ignored.
    const std::optional<std::string>& text = earlier ? earlier : stored;
    Json previous = nullptr;
    // Text that does not parse leaves the previous answer null. There is no second try with the
    // stored answer when the job's text is the unreadable one.
    if (text) {
      if (auto p = remote_jobs::parse_partstat(*text)) {
        previous = base::ascii_upper(remote_jobs::partstat_text(*p));
      }
    }
    const std::string answer = base::ascii_upper(remote_jobs::partstat_text(r.partstat));
    // The query above finds earlier answers by "eventId" and "partstat" in this payload, so
    // renaming either key would hide them from later answers.
    Json payload = {{"calendar", row.calendar},
                    {"event", row.remote_id},
                    {"partstat", answer},
                    {"eventId", row.id}};
    ORVEL_TRY(auto job, queue(row.account, RemoteJobKind::kRsvpApi, payload, tx.now()));
    calendar_jobs::record_effect(log, event_key(row), job, "rsvp", previous.dump(),
                                 Json(answer).dump());
    return std::optional<std::int64_t>{};
  }

  Result<std::optional<std::int64_t>> operator()(const k::EventCancel& c) const {
    ORVEL_TRY(auto row, event(c.event_id.value(), true));
    // Stricter than ScreenPlanner::organizes: an event that names no organizer is not enough, the
    // stored flag must be set.
    if (!row.organizer_self) {
      return std::unexpected(cd::invalid("only the organiser can cancel this event"));
    }
    const auto guests = guest_emails(row);
    // The count is always compared, the addresses only if the request carries them. A request made
    // for 2 guests is refused once the stored event has 3, so nobody is notified whom the user had
    // not been shown.
    if (c.guests != guests.size() || (c.guest_emails && normalised(*c.guest_emails) != guests)) {
      return std::unexpected(cd::invalid("the guest list changed; open the event again"));
    }
    const std::int64_t due = base::sat_add(tx.now(), calendar_jobs::undo_delay(conn()));
    Json payload = {{"calendar", row.calendar},
                    {"event", row.remote_id},
                    {"notify", true},
                    {"eventId", row.id},
                    {"guests", guests}};
    ORVEL_TRY(auto job, queue(row.account, RemoteJobKind::kEventDelete, payload, due));
    calendar_jobs::record_effect(log, event_key(row), job, "cancel", "null",
                                 std::to_string(guests.size()));
    return std::optional<std::int64_t>(due);
  }

  Result<std::optional<std::int64_t>> operator()(const k::EventRemove& r) const {
    ORVEL_TRY(auto row, event(r.event_id.value(), true));
    // An event that names no organizer counts as the user's own here.
    const bool others_event = !row.organizer_self && row.organizer_email.has_value();
    if (others_event || !guest_emails(row).empty()) {
      return std::unexpected(cd::invalid("only my own event without guests can be removed"));
    }
    // row.starts_at cannot answer this, because event_row turns a missing start into 0. Without
    // this second read, an untimed event would get a snapshot dated at the epoch.
    ORVEL_TRY(auto start, sqlx::one_int(conn(),
                                        "SELECT starts_at FROM v_calendar_event WHERE id = ?1 AND "
                                        "starts_at IS NOT NULL",
                                        row.id));
    if (!start) return std::unexpected(cd::invalid("event without a time"));
    ORVEL_TRY(const Json snapshot, snapshot_of(row, *start));
    const std::int64_t due = base::sat_add(tx.now(), calendar_jobs::undo_delay(conn()));
    Json payload = {{"calendar", row.calendar},
                    {"event", row.remote_id},
                    {"notify", false},
                    {"eventId", row.id}};
    ORVEL_TRY(auto job, queue(row.account, RemoteJobKind::kEventDelete, payload, due));
    calendar_jobs::record_effect(log, event_key(row), job, "remove",
                                 snapshot.dump(-1, ' ', false, Json::error_handler_t::replace),
                                 "null");
    return std::optional<std::int64_t>{};
  }

  Result<std::optional<std::int64_t>> operator()(const k::EventAdd& a) const {
    const std::int64_t thread = a.thread_id.value();
    // The account comes from the conversation, since the request names no calendar. The primary
    // calendar of that account is chosen further down.
    ORVEL_TRY(auto st,
              sqlx::query(conn(),
                          "SELECT c.account_id, c.remote_id, a.address, a.granted_scopes "
                          "FROM v_conversation c\n                     JOIN v_account a ON "
                          "a.id = c.account_id WHERE c.id = ?1",
                          thread));
    ORVEL_TRY(bool found, sqlx::step(st));
    if (!found) return std::unexpected(cal_refuse(ErrorCode::kNotFound, "conversation not found"));
    const std::int64_t account = st.column_int64(0);
    const std::string remote = st.column_text(1);
    const std::string address = st.column_text(2);
    const std::string granted = st.column_text(3);
    // Another account's conversation is answered as one that does not exist.
    if (caller.accounts && std::find(caller.accounts->begin(), caller.accounts->end(),
                                     contract::ids::AccountId(account)) == caller.accounts->end()) {
      return std::unexpected(cal_refuse(ErrorCode::kNotFound, "conversation not found"));
    }
    // The account has already been found allowed, so this call only adds it to the list of
    // accounts touched.
    ORVEL_TRY_VOID(check_caller_account(caller, account, accounts));
    if (!calendar_scope_granted(granted)) return std::unexpected(no_calendar_scope());
    // If several messages name a meeting, the one sent last counts, and the higher message id
    // breaks a tie. Deleted messages are left out.
    ORVEL_TRY(auto data,
              sqlx::one_text(conn(),
                             "SELECT x.data_json FROM v_extraction x JOIN v_message m ON m.id = "
                             "x.message_id\n                     WHERE m.conversation_id = ?1 AND "
                             "x.kind = 'meeting' AND m.deleted_at IS NULL\n                     "
                             "ORDER BY m.sent_at DESC, m.id DESC LIMIT 1",
                             thread));
    const Json extracted = db::parse_json(data);
    // This points into `extracted`, which must therefore stay alive and unchanged while `meeting`
    // is used.
    const Json* meeting = cd::member(extracted, "meeting");
    const std::optional<std::int64_t> when =
        meeting ? cd::integer(*meeting, "when") : std::optional<std::int64_t>{};
    // Covers both a missing meeting and one without a usable time, so *when can be read freely
    // from here on.
    if (!when) return std::unexpected(cd::invalid("no meeting time in this conversation"));
    std::string title = meeting ? cd::text(*meeting, "what") : std::string();
    if (base::trim_unicode_space(title).empty()) title = "Meeting";
    // Jobs whose payload does not read name no conversation (guarded as the answers' test).
    ORVEL_TRY(
        auto twice,
        sqlx::one_int(conn(),
                      "SELECT EXISTS(SELECT 1 FROM remote_job WHERE kind = 'event_insert'\n "
                      "                      AND state IN ('pending','running','unknown') "
                      "AND CASE WHEN json_valid(payload_json) THEN "
                      "json_extract(payload_json,'$.threadId') = ?1 ELSE 0 END)\n         "
                      "         "
                      "   OR EXISTS(SELECT 1 FROM v_calendar_event e JOIN v_conversation c ON "
                      "c.remote_id = e.orvel_thread\n                       JOIN v_calendar k "
                      "ON k.id = e.calendar_id AND k.account_id = c.account_id WHERE c.id "
                      "= ?1)",
                      thread));
    // Either sign is enough: an insert job for this conversation that is waiting, running or of
    // unknown outcome, or a stored event of the same account linked to the conversation. A
    // finished job alone does not block, so the meeting can be added again once its event is gone.
    if (twice.value_or(0) != 0) {
      return std::unexpected(cd::invalid("this meeting was already added to the calendar"));
    }
    // Should more than one calendar be marked primary, the lowest id is taken, so the choice stays
    // the same from call to call.
    ORVEL_TRY(auto cal,
              sqlx::query(conn(),
                          "SELECT remote_id, access_role FROM v_calendar WHERE account_id "
                          "= ?1 AND is_primary = 1 ORDER BY id LIMIT 1",
                          account));
    ORVEL_TRY(bool primary, sqlx::step(cal));
    if (!primary) return std::unexpected(cd::invalid("this mailbox has no calendar"));
    const std::string calendar = cal.column_text(0);
    if (!role_writes(sqlx::opt_text(cal, 1))) return std::unexpected(no_calendar_scope());
    // Adds details if a suggested event starts at exactly this time and belongs to the
    // conversation, directly or as one of its sources. The most recently updated one is used;
    // finding none is no error.
    ORVEL_TRY(auto ai,
              sqlx::query(conn(),
                          "SELECT e.location, e.ends_at, e.notes FROM v_calendar_ai_event "
                          "e\n                      WHERE e.starts_at = ?2 AND "
                          "(e.thread_id = ?1 OR EXISTS(SELECT 1 FROM "
                          "v_calendar_ai_event_source s\n                                  "
                          "                 WHERE s.ai_event_id = e.id AND s.thread_id = "
                          "?1))\n                      ORDER BY e.updated_at DESC, e.id "
                          "DESC LIMIT 1",
                          thread, *when));
    ORVEL_TRY(bool has_ai, sqlx::step(ai));
    std::optional<std::string> location, notes;
    // A time read out of mail may lie at the end of the range: the hour stops there rather
    // than wrapping into the past.
    std::int64_t ends = base::sat_add(*when, cd::kHourMs);
    if (has_ai) {
      location = sqlx::opt_text(ai, 0);
      notes = sqlx::opt_text(ai, 2);
      // Blank text is treated as absent, so the payload gets a null location, and the description
      // is just the closing line without an empty paragraph before it.
      if (location && base::trim_unicode_space(*location).empty()) location.reset();
      if (notes && base::trim_unicode_space(*notes).empty()) notes.reset();
      // An end at or before the start is ignored and the one-hour default stays: for a start of
      // 1000, an end of 900 changes nothing, while 5000 is taken.
      if (auto end = sqlx::opt_int(ai, 1); end && *end > *when) ends = *end;
    }
    // "threadId" is what the duplicate test above reads from waiting jobs. Without it, a second
    // add made before the first job finishes would pass.
    Json payload = {{"calendar", calendar},
                    {"title", title},
                    {"startsAt", *when},
                    {"endsAt", ends},
                    {"allDay", false},
                    {"timeZone", cd::opt_json(zone)},
                    {"sourceThread", remote},
                    {"threadId", thread},
                    {"sourceUrl", std::string(kWebMail) + "/mail/u/" + address + "/#all/" + remote},
                    {"description",
                     notes ? *notes + "\n\nAdded from mail by orvel" : "Added from mail by orvel"},
                    {"location", cd::opt_json(location)}};
    ORVEL_TRY(auto job, queue(account, RemoteJobKind::kEventInsert, payload, tx.now()));
    calendar_jobs::record_effect(log, "thread:" + std::to_string(thread), job, "add", "null",
                                 std::to_string(thread));
    return std::optional<std::int64_t>{};
  }

  template <class Other>
  Result<std::optional<std::int64_t>> operator()(const Other&) const {
    return std::unexpected(cal_refuse(ErrorCode::kInternal, "not a calendar action"));
  }
};

}  // namespace

namespace calendar_screen {

Result<std::optional<EventRow>> load_event(const store::Connection& conn, std::int64_t event) {
  return event_row(conn, event, true);
}

Result<std::int64_t> queue_job(const store::Connection& conn, std::int64_t account,
                               RemoteJobKind kind, const Json& payload, std::string_view action_id,
                               std::int64_t next_at) {
  // The text is written with replacement characters, because dump would otherwise throw on stored
  // titles that are not valid UTF-8. RETURNING gives the new job's id, which record_effect needs.
  ORVEL_TRY(auto id, sqlx::one_int(conn,
                                   "INSERT INTO remote_job(account_id, kind, payload_json, "
                                   "action_id, state, next_at)\n                     "
                                   "VALUES(?1,?2,?3,?4,'pending',?5) RETURNING id",
                                   account, to_text(kind),
                                   payload.dump(-1, ' ', false, Json::error_handler_t::replace),
                                   action_id, next_at));
  if (!id) return std::unexpected(ApiError(ErrorCode::kInternal, "database error"));
  return *id;
}

// Following and all share one key per series, for example "series:3:work:abc", whichever instance
// was chosen. The account and calendar are part of it because the remote id is only looked up
// within them. Anything else is keyed by the local id, as in "event:42".
std::string effect_key(const EventRow& row, csync::RecurrenceScope scope) {
  if (row.series && scope != csync::RecurrenceScope::kThis) {
    return "series:" + std::to_string(row.account) + ":" + row.calendar + ":" + *row.series;
  }
  return "event:" + std::to_string(row.id);
}

Result<std::optional<std::int64_t>> plan(store::WriteTx& tx, const kernel::Caller& caller,
                                         const contract::actions::ActionKind& kind,
                                         std::vector<contract::ids::AccountId>& accounts,
                                         std::string_view action_id,
                                         const std::optional<std::string>& clock_zone,
                                         kernel::EffectLog& log) {
  // Tested before any planner runs, so another kind of caller is refused without a database read
  // and learns nothing about which events exist.
  if (caller.kind != kernel::CallerKind::kUi) {
    return std::unexpected(
        cal_refuse(ErrorCode::kPermissionDenied, "only the user can change a calendar"));
  }
  return std::visit(ScreenPlanner{tx, caller, accounts, action_id, clock_zone, log}, kind);
}

}  // namespace calendar_screen

namespace calendar_jobs {

// `before` and `after` are stored as given, so callers pass finished JSON text, with the word null
// for no value.
void record_effect(kernel::EffectLog& log, std::string_view entity_key, std::int64_t job,
                   std::string_view field, std::string before, std::string after) {
  log.push({"calendar_write", std::string(entity_key), std::string(field), std::move(before),
            std::move(after)});
  // The job's effect directly follows the change it belongs to; both are needed for undo to get
  // from the change to its job.
  log.push(remote_jobs::job_effect(job));
}

// The setting is in seconds and the result in milliseconds: 10 by default gives 10000, 0 is raised
// to 1000 and 300 is cut to 60000. Clamping before the multiplication also keeps a huge setting
// from overflowing.
std::int64_t undo_delay(const store::Connection& conn) {
  return std::clamp<std::int64_t>(db::setting_i64(conn, "compose.undoSendSeconds", 10), 1, 60) *
         1000;
}

Result<std::optional<std::int64_t>> plan(store::WriteTx& tx, const kernel::Caller& caller,
                                         const contract::actions::ActionKind& kind,
                                         std::vector<contract::ids::AccountId>& accounts,
                                         std::string_view action_id,
                                         const std::optional<std::string>& time_zone,
                                         kernel::EffectLog& log) {
  using Tag = contract::actions::ActionKindTag;
  const Tag tag = contract::actions::tag_of(kind);
  // Only these three kinds go to ScreenPlanner. A new screen action has to be added here as well,
  // or it ends in MailPlanner's catch-all as an internal error.
  if (tag == Tag::kEventCreate || tag == Tag::kEventUpdate || tag == Tag::kEventDelete) {
    return calendar_screen::plan(tx, caller, kind, accounts, action_id, time_zone, log);
  }
  // Repeated here because calendar_screen::plan makes this test only for its own three kinds.
  if (caller.kind != kernel::CallerKind::kUi) {
    return std::unexpected(
        cal_refuse(ErrorCode::kPermissionDenied, "only the user can change a calendar"));
  }
  return std::visit(MailPlanner{tx, caller, accounts, action_id, time_zone, log}, kind);
}

}  // namespace calendar_jobs
}  // namespace orvel::actions
