// What follows a calendar job: a done job writes its change into the local calendar at once,
// a failed create of the Calendar screen can be sent again, and undo cancels, compensates or
// queues again what an action asked of Google.
#include <nlohmann/json.hpp>

#include "calendar/calendar_internal.h"
#include "orvel/actions/actions.h"
#include "orvel/actions/calendar_jobs.h"
#include "orvel/actions/calendar_screen.h"
#include "orvel/actions/db.h"
#include "orvel/base/ascii.h"
#include "orvel/base/saturating.h"
#include "orvel/store/sql_value.h"
#include "orvel/sync/calendar_rows.h"
#include "stmt.h"

namespace orvel::actions {

namespace {

namespace cd = calendar_detail;
using contract::error::ErrorCode;
using Json = nlohmann::json;

namespace rows = sync::calendar_rows;

// Removes local rows by id. A store error is converted by db::sql, so callers can pass it on with
// ORVEL_TRY_VOID like their other steps.
Result<void> delete_rows(const store::Connection& conn, const std::vector<std::int64_t>& ids) {
  ORVEL_TRY_VOID_MAP(rows::delete_events(conn, ids), db::sql);
  return {};
}

// The new values of a change, field by field, on one local row.
Result<void> apply_preview(const store::Connection& conn, std::int64_t id, const Json& preview) {
  // The preview holds just the fields that changed, so a missing key, or one of an unexpected
  // type, leaves the stored value alone.
  if (const Json* t = cd::member(preview, "title"); t && t->is_string()) {
    ORVEL_TRY_VOID_MAP(rows::set_title(conn, id, t->get<std::string>()), db::sql);
  }
  // Start and end are written as a pair or not at all. A preview of a whole series carries neither
  // (see patch_preview), so each row keeps its own times while the other fields still change.
  auto start = cd::integer(preview, "startsAt");
  auto end = cd::integer(preview, "endsAt");
  if (start && end) {
    ORVEL_TRY_VOID_MAP(rows::set_times(conn, id, *start, *end, cd::is_true(preview, "allDay")),
                       db::sql);
  }
  // For these two fields null and absent differ: null clears the stored text, an absent key keeps
  // it, and a value of another type is skipped.
  for (const auto& [key, field] : {std::pair{"location", rows::TextField::kLocation},
                                   std::pair{"description", rows::TextField::kDescription}}) {
    const Json* v = cd::member(preview, key);
    if (!v) continue;
    if (v->is_null()) {
      ORVEL_TRY_VOID_MAP(rows::set_text(conn, id, field, std::nullopt), db::sql);
    } else if (v->is_string()) {
      ORVEL_TRY_VOID_MAP(rows::set_text(conn, id, field, v->get<std::string>()), db::sql);
    }
  }
  // Null clears the call and an object with "url" stores that link. The text "meet" has no "url"
  // member, so it matches neither branch and the row keeps the conference it has.
  if (const Json* c = cd::member(preview, "conference")) {
    const std::int64_t one[] = {id};
    if (c->is_null()) {
      ORVEL_TRY_VOID_MAP(rows::set_conference(conn, one, std::nullopt), db::sql);
    } else if (const Json* url = cd::member(*c, "url")) {
      ORVEL_TRY_VOID_MAP(rows::set_conference(conn, one, Json{{"url", *url}}.dump()), db::sql);
    }
  }
  // Busy is stored as no transparency at all, free as "transparent". A missing or non-boolean key
  // changes nothing.
  if (auto busy = cd::boolean(preview, "busy")) {
    ORVEL_TRY_VOID_MAP(rows::set_transparency(conn, id,
                                              *busy ? std::optional<std::string>()
                                                    : std::optional<std::string>("transparent")),
                       db::sql);
  }
  return {};
}

// Reads one job back for undo and requeue. A missing row gives an empty optional, not an error,
// which the callers turn into "nothing to do". The payload sits behind a shared pointer to const,
// so a caller that wants to alter it must copy it first, as compensate and revert do.
Result<std::optional<calendar_screen::LoadedJob>> load_job(const store::Connection& conn,
                                                           std::int64_t job) {
  ORVEL_TRY(auto st, sqlx::query(conn,
                                 "SELECT account_id, kind, payload_json FROM remote_job WHERE id "
                                 "= ?1",
                                 job));
  ORVEL_TRY(bool row, sqlx::step(st));
  if (!row) return std::optional<calendar_screen::LoadedJob>{};
  calendar_screen::LoadedJob out;
  out.id = job;
  out.account = st.column_int64(0);
  out.kind = st.column_text(1);
  out.payload = std::make_shared<const Json>(db::parse_json(sqlx::opt_text(st, 2)));
  return std::optional<calendar_screen::LoadedJob>(std::move(out));
}

// Queues a new job for the account of an earlier one. The result is an optional only so that
// callers can return or assign it next to their "no job" cases; on success it always holds the new
// id.
Result<std::optional<std::int64_t>> queue_as(const store::Connection& conn,
                                             const calendar_screen::LoadedJob& job,
                                             RemoteJobKind kind, const Json& payload,
                                             std::string_view action, std::int64_t due) {
  ORVEL_TRY(auto id, calendar_screen::queue_job(conn, job.account, kind, payload, action, due));
  return std::optional<std::int64_t>(id);
}

// Copies a value with its JSON type intact, unlike cd::text. A missing key and an explicit null
// look the same afterwards, so use it only where the two mean the same.
Json or_null(const Json& payload, std::string_view key) {
  const Json* v = cd::member(payload, key);
  return v ? *v : Json(nullptr);
}

}  // namespace

namespace calendar_screen {

// Applies a finished delete or patch to the rows named in "eventIds", then makes the calendars be
// read again. Other kinds skip straight to that last step; an insert's row was already written by
// calendar_jobs::after_done. All of it runs on the caller's write transaction.
Result<void> after_done(store::WriteTx& tx, std::int64_t account, RemoteJobKind kind,
                        const Json& payload) {
  const auto& conn = tx.conn();
  const auto ids = cd::ints(payload, "eventIds");
  const Json* patch = cd::member(payload, "patch");
  if (kind == RemoteJobKind::kEventDelete) {
    ORVEL_TRY_VOID(delete_rows(conn, ids));
  } else if (kind == RemoteJobKind::kEventPatch) {
    // Ops other than "patch", such as "unsplit", carry no preview to apply. Unless "delete" is set
    // they change no rows here and rely on the calendars being read again.
    const bool op_patch = cd::text(payload, "op") == "patch";
    // The "delete" flag wins over the op: the rows go away and no preview is applied to them.
    if (cd::is_true(payload, "delete")) {
      ORVEL_TRY_VOID(delete_rows(conn, ids));
    } else if (op_patch) {
      const Json preview = or_null(payload, "preview");
      for (std::int64_t id : ids) ORVEL_TRY_VOID(apply_preview(conn, id, preview));
    }
    // Tests that the key is present, not that it has content. A patch that ends the repetition
    // holds an empty array, and it must still reach apply_series_change, with an empty list of
    // lines.
    if (op_patch && patch && patch->is_object() && patch->contains("recurrence")) {
      ORVEL_TRY_VOID(apply_series_change(tx, account, payload, cd::texts(*patch, "recurrence")));
    }
  }
  // Every mailbox the event involves reads its calendars again.
  Json guests = Json::array();
  // A create keeps its guests at the top level, a change keeps them inside "patch". The top level
  // is tried first; when neither is an array the list stays empty.
  if (const Json* a = cd::member(payload, "attendees"); a && a->is_array()) {
    guests = *a;
  } else if (const Json* pa = patch ? cd::member(*patch, "attendees") : nullptr;
             pa && pa->is_array()) {
    guests = *pa;
  }
  ORVEL_TRY_VOID_MAP(
      rows::forget_calendars_read(conn, account, cd::text(payload, "calendar"), guests.dump()),
      db::sql);
  return {};
}

// Chooses the job that reverses a job of the Calendar screen that already ran, and queues it.
// Field and job kind must fit together; a pair that does not, or a change that cannot be taken
// back, gives an empty optional, which revert reports as kNothingToDo.
Result<std::optional<std::int64_t>> compensate(const store::Connection& conn,
                                               std::string_view field, const Json& before,
                                               const LoadedJob& job, std::string_view undo_action,
                                               std::int64_t now) {
  const Json& p = *job.payload;
  // The delete names the create job rather than an event id. The id that came from Google is
  // stored in the create job's payload as "createdId" and is looked up from there, as
  // calendar_jobs::after_done does.
  if (field == "create" && job.kind == "event_insert") {
    const std::string send = cd::text(p, "sendUpdates");
    const Json* guests = cd::member(p, "attendees");
    // Guests are told of the removal only if the create was to tell them and there are any: "all"
    // with an empty guest list gives notify = false.
    const bool notify = (send == "externalOnly" || send == "all") && guests && guests->is_array() &&
                        !guests->empty();
    return queue_as(
        conn, job, RemoteJobKind::kEventDelete,
        {{"calendar", or_null(p, "calendar")}, {"createJob", job.id}, {"notify", notify}},
        undo_action, now);
  }
  if (field == "update" && job.kind == "event_patch") {
    const std::string op = cd::text(p, "op");
    if (op == "patch") {
      // Starts from a full copy so the calendar, event ids, scope and send setting stay as they
      // were. Only the patch and its preview are replaced by the earlier values.
      Json back = p;
      back["patch"] = before;
      const Json* scope = cd::member(p, "scope");
      // A missing scope counts as a single event. For "all" the preview leaves the times out,
      // since one start and end written to each row would put the whole series on the same day.
      const bool all = scope && scope->is_string() && scope->get<std::string>() == "all";
      back["preview"] = patch_preview(before, !all);
      return queue_as(conn, job, RemoteJobKind::kEventPatch, back, undo_action, now);
    }
    const Json old = or_null(p, "oldRecurrence");
    // A split that recorded neither the old recurrence nor the id of a created event holds nothing
    // to reverse, so it falls through to the empty result below.
    if (op == "split" && (!old.is_null() || !cd::text(p, "createdId").empty())) {
      return queue_as(conn, job, RemoteJobKind::kEventPatch,
                      {{"op", "unsplit"},
                       {"calendar", or_null(p, "calendar")},
                       {"master", or_null(p, "master")},
                       {"recurrence", old},
                       {"createdId", or_null(p, "createdId")},
                       {"sendUpdates", or_null(p, "sendUpdates")}},
                      undo_action, now);
    }
    return std::optional<std::int64_t>{};
  }
  // A deleted event can only be created anew, so this is limited to a single event whose guests
  // were not notified and whose earlier state was kept as an object.
  if (field == "delete" && job.kind == "event_delete") {
    if (cd::is_true(p, "notify") || cd::is_true(p, "series") || !before.is_object()) {
      return std::optional<std::int64_t>{};
    }
    Json again = before;
    // Clearing "screen" keeps the new job out of retry_create, whose query asks for screen = 1,
    // and stops the flag from sending it through the screen's after_done.
    again["screen"] = false;
    return queue_as(conn, job, RemoteJobKind::kEventInsert, again, undo_action, now);
  }
  // Here the delete was made by changing the recurrence of a series, so the old recurrence is put
  // back on the master. Without a stored one, or if guests were to be told, nothing is queued. A
  // payload with no "sendUpdates" reads as kNone and may be undone.
  if (field == "delete" && job.kind == "event_patch") {
    const Json old = or_null(p, "oldRecurrence");
    if (old.is_null() || send_of(p) != csync::SendUpdates::kNone) {
      return std::optional<std::int64_t>{};
    }
    return queue_as(conn, job, RemoteJobKind::kEventPatch,
                    {{"op", "unsplit"},
                     {"calendar", or_null(p, "calendar")},
                     {"master", or_null(p, "master")},
                     {"recurrence", old},
                     {"sendUpdates", "none"}},
                    undo_action, now);
  }
  return std::optional<std::int64_t>{};
}

}  // namespace calendar_screen

namespace calendar_jobs {

// The three event kinds always count. An RSVP counts only if its payload has an "eventId" key;
// even a JSON null there counts, because json_type then returns the text 'null', not SQL NULL.
Result<bool> is_calendar_job(const store::Connection& conn, std::int64_t job) {
  // A payload that does not read has no "eventId": guarded with CASE, since the engine may
  // evaluate the JSON test before the kind test.
  ORVEL_TRY(auto yes,
            sqlx::one_int(conn,
                          "SELECT kind IN ('event_insert','event_delete','event_patch') OR "
                          "(kind = 'rsvp_api' AND CASE WHEN json_valid(payload_json) THEN "
                          "json_type(payload_json, '$.eventId') IS NOT NULL ELSE 0 END) FROM "
                          "remote_job WHERE id = ?1",
                          job));
  // A job id without a row yields no value and so reads as false.
  return yes.value_or(0) != 0;
}

// Entry point after any calendar job succeeds. It writes the result into the local rows first,
// then passes jobs of the Calendar screen on to calendar_screen::after_done. Only an insert uses
// `created`, the remote id of the new event.
Result<void> after_done(store::WriteTx& tx, std::int64_t account, RemoteJobKind kind,
                        const Json& payload, const std::optional<std::string>& created) {
  const auto& conn = tx.conn();
  const std::string calendar = cd::text(payload, "calendar");
  if (kind == RemoteJobKind::kRsvpApi) {
    // An answer that does not parse leaves the local row alone. Local rows hold the answer in
    // lower case, while revert writes it into payloads in upper case.
    auto answer = remote_jobs::parse_partstat(cd::text(payload, "partstat"));
    if (payload.is_object() && answer) {
      ORVEL_TRY_VOID_MAP(
          rows::set_my_answer(conn, account, calendar, cd::text(payload, "event"),
                              base::ascii_lower(remote_jobs::partstat_text(*answer))),
          db::sql);
    }
  } else if (kind == RemoteJobKind::kEventInsert) {
    // Without a remote id there is no key for a local row, so the function stops here and also
    // skips the screen step at the end.
    if (!created) return {};
    const auto recurrence = cd::texts(payload, "recurrence");
    // The link comes from the payload when the user typed one. A "meet" conference has no "url",
    // so the link is taken from "meetUrl" in the create job whose "createdId" matches. Both must
    // therefore be stored in that job before this runs; otherwise the row gets no conference.
    std::optional<std::string> address;
    if (const Json* c = cd::member(payload, "conference")) {
      if (const Json* url = cd::member(*c, "url"); url && url->is_string()) {
        address = url->get<std::string>();
      }
    }
    if (!address) {
      // Creates whose payload does not read made no event we know of (CASE, not AND).
      ORVEL_TRY(address, sqlx::one_text(conn,
                                        "SELECT json_extract(payload_json,'$.meetUrl') FROM "
                                        "remote_job\n                     WHERE kind = "
                                        "'event_insert' AND account_id = ?1 AND CASE WHEN "
                                        "json_valid(payload_json) THEN "
                                        "json_extract(payload_json,'$.createdId') = ?2 ELSE 0 END",
                                        account, *created));
    }
    // An empty time zone or thread id means none, so it is stored as null.
    auto nonempty = [&](std::string_view key) -> std::optional<std::string> {
      std::string s = cd::text(payload, key);
      return s.empty() ? std::nullopt : std::optional<std::string>(std::move(s));
    };
    // In contrast to nonempty, this keeps an empty text as it is and turns only a missing or
    // non-text value into null.
    auto text_or_null = [&](std::string_view key) -> std::optional<std::string> {
      const Json* v = cd::member(payload, key);
      return v && v->is_string() ? std::optional<std::string>(v->get<std::string>()) : std::nullopt;
    };
    // Missing times stay empty here instead of becoming 0 as in new_event_of. A repeating event
    // carries its own remote id as recurring_event_id, which ties this row to the series written
    // below.
    ORVEL_TRY_VOID_MAP(
        rows::insert_created(
            conn,
            {.account = account,
             .calendar_remote = calendar,
             .remote_id = *created,
             .title = cd::text(payload, "title"),
             .starts_at = cd::integer(payload, "startsAt"),
             .ends_at = cd::integer(payload, "endsAt"),
             .all_day = cd::is_true(payload, "allDay"),
             .location = text_or_null("location"),
             .description = text_or_null("description"),
             .start_tz = nonempty("timeZone"),
             .orvel_thread = nonempty("sourceThread"),
             .ai_event_id = cd::integer(payload, "aiEventId"),
             .recurring_event_id =
                 recurrence.empty() ? std::nullopt : std::optional<std::string>(*created),
             .conference_json = address ? std::optional<std::string>(Json{{"url", *address}}.dump())
                                        : std::nullopt,
             .transparency = cd::is_true(payload, "transparent")
                                 ? std::optional<std::string>("transparent")
                                 : std::nullopt}),
        db::sql);
    // A repeating event also needs a series record: its recurrence lines as a JSON array text, and
    // a master with the times and zone of the first event.
    if (!recurrence.empty()) {
      const Json master = {{"startsAt", or_null(payload, "startsAt")},
                           {"endsAt", or_null(payload, "endsAt")},
                           {"allDay", cd::is_true(payload, "allDay")},
                           {"timeZone", or_null(payload, "timeZone")}};
      ORVEL_TRY_VOID_MAP(rows::put_created_series(conn, account, calendar, *created,
                                                  Json(recurrence).dump(), master.dump(), tx.now()),
                         db::sql);
    }
  } else if (kind == RemoteJobKind::kEventDelete) {
    // A delete names its event directly, or through the job that created it. If that job has no
    // "createdId", the text of "event" is kept.
    std::string remote = cd::text(payload, "event");
    if (auto create = cd::integer(payload, "createJob")) {
      ORVEL_TRY(auto id, sqlx::one_text(conn,
                                        "SELECT CASE WHEN json_valid(payload_json) THEN "
                                        "json_extract(payload_json,'$.createdId') END FROM "
                                        "remote_job WHERE id = ?1",
                                        *create));
      if (id) remote = *id;
    }
    ORVEL_TRY_VOID_MAP(rows::delete_event(conn, account, calendar, remote), db::sql);
  } else if (kind == RemoteJobKind::kEventPatch) {
    // Patches have no work of their own here. They always go to the screen step, whether or not
    // the payload passes the test below.
    return calendar_screen::after_done(tx, account, kind, payload);
  } else {
    return {};
  }
  // Either key marks a job of the Calendar screen. Jobs without them, such as the delete that
  // revert queues for an "add", are finished once their row is written.
  if (cd::member(payload, "eventIds") || cd::is_true(payload, "screen")) {
    return calendar_screen::after_done(tx, account, kind, payload);
  }
  return {};
}

// Sends a failed create again by resetting the same job, so its id, payload and action stay the
// same. Each check must pass before the first write; a refusal changes nothing.
Result<void> retry_create(store::WriteTx& tx, const kernel::Caller& caller, std::int64_t job) {
  if (caller.kind != kernel::CallerKind::kUi) {
    return std::unexpected(
        ApiError(ErrorCode::kPermissionDenied, "only the user can change a calendar"));
  }
  const auto& conn = tx.conn();
  // The LEFT JOIN keeps a job whose action row is gone. Its status is then null and the status
  // check below refuses it. JSON true extracts as 1, which is what the screen test compares with.
  ORVEL_TRY(auto st, sqlx::query(conn,
                                 "SELECT j.account_id, j.kind, j.state, j.action_id, a.status "
                                 "FROM remote_job j\n               LEFT JOIN action a ON a.id = "
                                 "j.action_id\n             WHERE j.id = ?1 AND CASE WHEN "
                                 "json_valid(j.payload_json) THEN json_extract(j.payload_json, "
                                 "'$.screen') = 1 ELSE 0 END",
                                 job));
  ORVEL_TRY(bool row, sqlx::step(st));
  const ApiError not_found(ErrorCode::kNotFound, "event not found");
  if (!row) return std::unexpected(not_found);
  const std::int64_t account = st.column_int64(0);
  const std::string kind = st.column_text(1);
  const std::string state = st.column_text(2);
  const auto action = sqlx::opt_text(st, 3);
  const auto status = sqlx::opt_text(st, 4);
  const contract::ids::AccountId id(account);
  // A job of another kind, or of an account outside the caller's list, gives the same error as a
  // missing one, so the answer does not reveal that it exists. A caller with no account list is
  // not limited.
  if (kind != "event_insert" ||
      (caller.accounts &&
       std::find(caller.accounts->begin(), caller.accounts->end(), id) == caller.accounts->end())) {
    return std::unexpected(not_found);
  }
  // Tested ahead of the general state check to give its own message: the outcome of this create is
  // not known, and sending it again could make a second event.
  if (state == "unknown") {
    return std::unexpected(
        ApiError(ErrorCode::kConflict,
                 "Google may have created this event already: check the calendar before saving "
                 "it again"));
  }
  if (state != "failed") {
    return std::unexpected(cd::invalid("this event is not a failed save"));
  }
  // The action must still stand. Any other status, or none, means the create was taken back, and
  // sending it again would bring back an event the user had undone.
  if (!status || (*status != "applied" && *status != "failed" && *status != "partially_failed")) {
    return std::unexpected(cd::invalid("this event was undone"));
  }
  // Zeroing the attempts gives the job a fresh set of tries, and next_at = now makes it due at
  // once. The old result code is removed with the failure it described.
  ORVEL_TRY_VOID(sqlx::run(conn,
                           "UPDATE remote_job SET state = 'pending', attempts = 0, next_at = ?2, "
                           "result_code = NULL WHERE id = ?1",
                           job, tx.now()));
  // The action no longer counts as failed. The status filter leaves an action that is already
  // 'applied' untouched.
  ORVEL_TRY_VOID(sqlx::run(conn,
                           "UPDATE action SET status = 'applied', error_code = NULL WHERE id = ?1 "
                           "AND status IN ('partially_failed', 'failed')",
                           action));
  tx.changed_id(contract::enums::Topic::kAccount, std::to_string(account));
  tx.changed_account(account);
  tx.mark_changed();
  return {};
}

// Tells whether a cancellation that notifies guests may already be out. Any state besides pending,
// cancelled and failed counts, so "unknown" is treated as sent too. Deletes without notify = true
// are ignored.
Result<bool> cancel_sent(const store::Connection& conn, std::string_view action_id) {
  ORVEL_TRY(auto yes, sqlx::one_int(conn,
                                    "SELECT EXISTS(SELECT 1 FROM remote_job WHERE action_id = ?1 "
                                    "AND kind = 'event_delete'\n           AND CASE WHEN "
                                    "json_valid(payload_json) THEN "
                                    "json_extract(payload_json,'$.notify') = 1 ELSE 0 END AND "
                                    "state NOT IN ('pending','cancelled','failed'))",
                                    action_id));
  return yes.value_or(0) != 0;
}

// Undoes one calendar effect. If the job never ran, swapping the recorded values is enough; if it
// ran, an opposite job is queued. Effects are appended only when something was really undone, so
// kNothingToDo leaves the list as it was.
Result<RevertOutcome> revert(const store::Connection& conn, const Effect& effect,
                             std::optional<std::int64_t> job, bool ran,
                             std::string_view undo_action, std::int64_t now,
                             std::vector<kernel::FieldEffect>& effects) {
  // The same effect with its two values exchanged: the old "after" takes the place of "before".
  const kernel::FieldEffect inverse{"calendar_write", effect.entity_key, effect.field, effect.after,
                                    effect.before};
  if (!ran) {
    effects.push_back(inverse);
    return RevertOutcome::kRevertedLocally;
  }
  if (!job) return RevertOutcome::kNothingToDo;
  ORVEL_TRY(auto loaded, load_job(conn, *job));
  if (!loaded) return RevertOutcome::kNothingToDo;
  const Json& p = *loaded->payload;
  const Json before = db::parse_json(effect.before);
  const std::string& field = effect.field;
  std::optional<std::int64_t> queued;
  if (field == "rsvp" && loaded->kind == "rsvp_api") {
    // The earlier answer must be known and valid. An event that had no answer before gives no text
    // here, so nothing is queued.
    if (before.is_string()) {
      if (auto answer = remote_jobs::parse_partstat(before.get<std::string>())) {
        // A stored payload that is no object has no members to keep, as one that does not
        // read; setting a member on it would throw and fail the whole undo.
        Json again = p.is_object() ? p : Json::object();
        again["partstat"] = base::ascii_upper(remote_jobs::partstat_text(*answer));
        ORVEL_TRY(queued,
                  queue_as(conn, *loaded, RemoteJobKind::kRsvpApi, again, undo_action, now));
      }
    }
  } else if ((field == "add" || field == "remove") && loaded->kind == "event_insert") {
    // Undoing an insert means deleting what it made. The delete refers to the create job by id,
    // and no guest is notified.
    ORVEL_TRY(queued, queue_as(conn, *loaded, RemoteJobKind::kEventDelete,
                               {{"calendar", or_null(p, "calendar")},
                                {"createJob", loaded->id},
                                {"notify", false}},
                               undo_action, now));
  } else if ((field == "add" || field == "remove") && loaded->kind == "event_delete") {
    // Follows a delete back to its create. If job 7 inserted an event and job 9 deleted it with
    // createJob = 7, undoing job 9 queues an insert with the payload of job 7. A delete without
    // "createJob" uses the recorded earlier state instead.
    if (auto create = cd::integer(p, "createJob")) {
      ORVEL_TRY(auto origin, load_job(conn, *create));
      if (origin && origin->kind == "event_insert") {
        ORVEL_TRY(queued, queue_as(conn, *loaded, RemoteJobKind::kEventInsert, *origin->payload,
                                   undo_action, now));
      }
    } else if (before.is_object()) {
      ORVEL_TRY(queued,
                queue_as(conn, *loaded, RemoteJobKind::kEventInsert, before, undo_action, now));
    }
  } else if (field == "create" || field == "update" || field == "delete") {
    ORVEL_TRY(queued, calendar_screen::compensate(conn, field, before, *loaded, undo_action, now));
  }
  // Covers each branch above that found no way back, including a field and job kind that do not
  // belong together.
  if (!queued) return RevertOutcome::kNothingToDo;
  effects.push_back(inverse);
  effects.push_back(remote_jobs::job_effect(*queued));
  return RevertOutcome::kCompensated;
}

// Queues the payload of an earlier job again under a new action. A missing job, or one that is not
// a calendar job, gives an empty optional and adds no effect.
Result<std::optional<std::int64_t>> requeue(const store::Connection& conn, std::int64_t job,
                                            std::string_view action_id, std::int64_t now,
                                            std::vector<kernel::FieldEffect>& effects) {
  ORVEL_TRY(auto loaded, load_job(conn, job));
  if (!loaded) return std::optional<std::int64_t>{};
  const Json& p = *loaded->payload;
  const auto kind = parse_remote_job_kind(loaded->kind);
  std::int64_t delay = 0;
  // Deletes are held back by undo_delay, which leaves time to cancel them before they run. For a
  // patch the mere presence of "delete" decides, not its value.
  if (kind == RemoteJobKind::kEventPatch) {
    if (p.is_object() && p.contains("delete")) delay = undo_delay(conn);
  } else if (kind == RemoteJobKind::kEventDelete) {
    // A delete that names a create job takes back an event made here, so it runs without delay.
    if (!(p.is_object() && p.contains("createJob"))) delay = undo_delay(conn);
  } else if (kind == RemoteJobKind::kRsvpApi) {
    // The same "eventId" test as in is_calendar_job: an RSVP without it does not belong to the
    // calendar.
    if (!(p.is_object() && p.contains("eventId"))) return std::optional<std::int64_t>{};
  } else if (kind != RemoteJobKind::kEventInsert) {
    // An unreadable kind is an empty optional, which also compares unequal and returns here. That
    // is why *kind can be read below.
    return std::optional<std::int64_t>{};
  }
  // The saturating sum keeps a due time near the integer limit from wrapping into the past.
  ORVEL_TRY(auto queued, queue_as(conn, *loaded, *kind, p, action_id, base::sat_add(now, delay)));
  effects.push_back(remote_jobs::job_effect(*queued));
  return queued;
}

}  // namespace calendar_jobs
}  // namespace orvel::actions
