// Running one calendar job against the account's calendar provider. The job's progress lives
// in its payload, each key saved in its own write job before the next call, so a run after a
// retry never repeats a call whose effect is recorded; an answer that may hide a create or a
// message to guests ends the job unknown instead of being repeated.
#include <nlohmann/json.hpp>

#include "calendar/calendar_internal.h"
#include "orvel/actions/calendar_screen.h"
#include "orvel/actions/write_job.h"
#include "orvel/base/log.h"
#include "orvel/core/rrule.h"
#include "orvel/kernel/provider_hub.h"
#include "orvel/store/sql_value.h"
#include "orvel/sync/calendar_rows.h"
#include "stmt.h"

namespace orvel::actions::calendar_screen {

namespace {

namespace cd = calendar_detail;
namespace out = remote_jobs::outcome;
using kernel::PError;
using remote_jobs::JobOutcome;

constexpr std::string_view kRunLog = "orvel_actions::calendar_screen";
// A job is retried while its attempts are below this number: at 7 it goes back for another run, at
// 8 it ends. A missing provider in execute() and a shift that could not be saved retry without
// looking at it.
constexpr std::int64_t kAttempts = 8;
// This text and the next are compared whole with the text of a PError::Permanent, so they must
// match what the provider reports letter for letter. A changed wording would turn a conflict into
// "providerUnavailable".
constexpr std::string_view kChangedMeanwhile = "the event changed meanwhile";
constexpr std::string_view kGuestListChanged = "the guest list changed";

JobOutcome failed(std::string code) { return out::Failed{std::move(code)}; }

JobOutcome retry_or_give_up(std::int64_t attempts) {
  if (attempts < kAttempts) return out::Retry{};
  return failed("providerUnavailable");
}

// These errors are taken to mean that the call had no effect. They are therefore retried even for
// a create or a change that tells guests.
bool is_retry_later(const PError& e) {
  return e.is<PError::ReauthRequired>() || e.is<PError::RateLimited>() || e.is<PError::Offline>();
}

// After these errors the call may have gone through although no good answer came back. Repeating
// it could make a second event or write to the guests twice.
bool may_hide_success(const PError& e) {
  return e.is<PError::CursorExpired>() || e.is<PError::Transient>();
}

// The pointer leads into the error passed in, so it must not outlive that error. It is null for
// errors of another type.
const std::string* permanent_text(const PError& e) {
  const auto* p = std::get_if<PError::Permanent>(&e.value);
  return p ? &p->text : nullptr;
}

// The state of one run. It holds references to the database, the job and the payload, so these
// must live until the last co_await is over; execute() keeps the Run in its own coroutine frame
// for that time.
struct Run {
  std::shared_ptr<kp::CalendarProvider> cal;
  const store::Db& db;
  const remote_jobs::Job& job;
  // The payload as it was when the run began. save() writes to the database and does not change
  // this object, so a value saved during the run has to be handed on as an argument.
  const Json& p;
  std::string calendar;

  asio::awaitable<JobOutcome> insert() const {
    kp::NewEvent event = new_event_of(p);
    // Read before the event is moved into insert(); afterwards its conference could no longer be
    // relied on.
    const bool meet = std::holds_alternative<csync::ConferenceMeet>(event.conference);
    auto inserting = cal->insert(calendar, std::move(event));
    auto created = co_await std::move(inserting);
    if (!created) co_return insert_outcome(created.error(), job.attempts);
    // The link of a new meeting is fetched with a second read. If that read fails or holds no link
    // the job still ends as created, since the event exists and another run would insert it again.
    if (meet) {
      auto reading = cal->get_event(calendar, *created);
      auto read = co_await std::move(reading);
      if (read && read->video_link) save(db, job.id, "meetUrl", *read->video_link);
    }
    co_return out::EventCreated{std::move(*created)};
  }

  asio::awaitable<JobOutcome> remove() const {
    const bool tell = cd::is_true(p, "notify");
    std::string target;
    // The event to delete may come from a create job whose id was not known when this job was
    // written. The id is then taken from that job's payload, otherwise from "event".
    if (auto create = cd::integer(p, "createJob")) {
      auto found = read_job(db, [&](const store::Connection& c) {
        // A create whose payload does not read, or whose created id is not a text, made no
        // event we know of: a number read as text could name another event.
        return sqlx::one_text(c,
                              "SELECT CASE WHEN json_valid(payload_json) AND "
                              "json_type(payload_json,'$.createdId') = 'text' THEN "
                              "json_extract(payload_json,'$.createdId') END FROM remote_job "
                              "WHERE id = ?1",
                              *create);
      });
      if (!found || !*found) co_return failed("notFound");
      target = **found;
    } else {
      target = cd::text(p, "event");
    }
    // An empty id names no event, so the job ends before a call to the provider is made.
    if (target.empty()) co_return failed("notFound");
    const Json* guests = cd::member(p, "guests");
    std::expected<void, PError> done;
    // cancel_for_guests is used only when a guest list is given and the guests are to be told. In
    // the other cases the event is simply removed, with `tell` passed along.
    if (guests && guests->is_array() && tell) {
      auto cancelling = cal->cancel_for_guests(calendar, target, cd::texts(p, "guests"));
      done = co_await std::move(cancelling);
    } else {
      auto deleting = cal->remove(calendar, target, tell);
      done = co_await std::move(deleting);
    }
    // An event that is already gone is what the job wanted, so a run after a delete that went
    // through unseen also ends done.
    if (done || done.error().is<PError::NotFound>()) co_return out::Done{};
    co_return delete_outcome(done.error(), job.attempts, tell);
  }

  // Ends the master's rule just before the occurrence, guarded by the master's version.
  asio::awaitable<JobOutcome> end_series(const kp::RemoteEvent& master, std::int64_t instance,
                                         csync::SendUpdates send, bool conflict_retry) const {
    const bool tells = send != csync::SendUpdates::kNone;
    auto lines =
        core::rrule::end_before(master.recurrence, contract::wire::Ts(instance), master.all_day);
    if (!lines) co_return failed("validationFailed");
    // The rule already ends before the occurrence, so there is nothing to send. A run after a
    // patch that took effect ends here and, since it stops before the save below, leaves the saved
    // oldRecurrence alone.
    if (*lines == master.recurrence) co_return out::Done{};
    // Kept before the patch goes out, because afterwards the master holds the shortened rule and
    // no longer the old one.
    save(db, job.id, "oldRecurrence", Json(master.recurrence));
    kp::EventPatch changes;
    changes.recurrence = std::move(*lines);
    changes.expected_etag = master.etag;
    auto patching = cal->patch_event(calendar, master.id, std::move(changes), send);
    auto patched = co_await std::move(patching);
    if (patched) co_return out::Done{};
    const std::string* text = permanent_text(patched.error());
    // A conflict means that the master changed between the read and the patch. A split may run
    // again, since its new series is recorded and the next run reads the master afresh; "end"
    // passes false and ends with "conflict".
    if (text && *text == kChangedMeanwhile && conflict_retry && job.attempts < kAttempts) {
      co_return out::Retry{};
    }
    co_return outcome_of(patched.error(), job.attempts, tells);
  }

  asio::awaitable<JobOutcome> change(const std::string& target, const Json& patch,
                                     const kp::RemoteEvent* current,
                                     csync::SendUpdates send) const {
    if (current && patch.is_object() && patch.contains("shift") && patch.contains("times")) {
      // A shift moves the times Google has now; once sent, a second run would move them
      // again. The moved times are kept as absolute ones before the change goes out.
      const kp::EventPatch moved = event_patch_of(patch, current);
      // `fixed` is a copy without the shift and with absolute times. For an event at 10:00 moved
      // by an hour it says 11:00, however often it is sent.
      Json fixed = patch;
      fixed.erase("shift");
      // Times of another type read as none given (no all-day flag, no zone); an object in
      // their place carries the same reading and can take the moved times.
      if (!fixed["times"].is_object()) fixed["times"] = Json::object();
      fixed["times"]["startsAt"] = moved.times->starts_at;
      fixed["times"]["endsAt"] = moved.times->ends_at;
      // Nothing has gone to the provider yet, so a failed save can simply be retried.
      if (!save(db, job.id, "patch", fixed)) co_return out::Retry{};
      // The call goes one level deep: with a null `current` the branch above is not taken again.
      co_return co_await change(target, fixed, nullptr, send);
    }
    auto patching = cal->patch_event(calendar, target, event_patch_of(patch, current), send);
    auto patched = co_await std::move(patching);
    if (!patched) {
      co_return outcome_of(patched.error(), job.attempts, send != csync::SendUpdates::kNone);
    }
    store_call(db, p, patch, patched->video_link, patched->conference_name);
    co_return out::Done{};
  }

  // Runs one of four operations, "patch", "split", "end" and "unsplit"; a payload without a text
  // in "op" counts as "patch". Split creates the new series first and then ends the old one, and
  // unsplit undoes the two steps in the same order.
  asio::awaitable<JobOutcome> patch() const {
    const csync::SendUpdates send = send_of(p);
    const bool tells = send != csync::SendUpdates::kNone;
    const std::int64_t instance = cd::integer(p, "instanceStart").value_or(0);
    const Json* op_value = cd::member(p, "op");
    const std::string op =
        op_value && op_value->is_string() ? op_value->get<std::string>() : std::string("patch");
    const Json* patch_value = cd::member(p, "patch");
    const Json patch = patch_value ? *patch_value : Json(nullptr);

    if (op == "patch") {
      const std::string target = cd::text(p, "event");
      std::optional<kp::RemoteEvent> current;
      // The event is read first only when the times of a whole series change, as a shift there
      // needs the times it has now.
      if (cd::text(p, "scope") == "all" && patch.is_object() && patch.contains("times")) {
        auto reading = cal->get_event(calendar, target);
        auto read = co_await std::move(reading);
        // A read tells no guest, so `tells` is false and an unclear answer is retried instead of
        // ending unknown.
        if (!read) co_return outcome_of(read.error(), job.attempts, false);
        current = std::move(*read);
      }
      co_return co_await change(target, patch, current ? &*current : nullptr, send);
    }
    if (op == "split" || op == "end") {
      const std::string master_id = cd::text(p, "master");
      auto reading = cal->get_event(calendar, master_id);
      auto master = co_await std::move(reading);
      if (!master) co_return outcome_of(master.error(), job.attempts, false);
      const Json* created = cd::member(p, "createdId");
      const bool has_created = created && created->is_string();
      if (op == "end") {
        // Ending a series at its first occurrence would leave none, so the whole series is
        // removed.
        if (master->starts_at == instance) {
          auto deleting = cal->remove(calendar, master_id, tells);
          auto deleted = co_await std::move(deleting);
          if (deleted || deleted.error().is<PError::NotFound>()) co_return out::Done{};
          co_return outcome_of(deleted.error(), job.attempts, tells);
        }
        co_return co_await end_series(*master, instance, send, false);
      }
      // Once the new series exists this shortcut is closed: the run must go on to end the old
      // series, or both would remain.
      if (master->starts_at == instance && !has_created) {
        // The change starts at the first occurrence: it is a change of the whole series.
        save(db, job.id, "op", "patch");
        // With "op", "scope" and "event" saved, a retry enters the "patch" branch and treats the
        // job as a change of the whole series. This run still holds the old payload, so it calls
        // change() directly.
        save(db, job.id, "scope", "all");
        save(db, job.id, "event", master_id);
        co_return co_await change(master_id, patch, &*master, send);
      }
      if (!has_created) {
        // Refused before anything is written: a series that cannot be ended there, or a
        // split point past the series' last occurrence, would leave two series running.
        if (!core::rrule::end_before(master->recurrence, contract::wire::Ts(instance),
                                     master->all_day) ||
            remaining_count(*master, instance).exhausted) {
          co_return failed("validationFailed");
        }
        auto inserting = cal->insert(calendar, split_series(*master, p));
        auto inserted = co_await std::move(inserting);
        if (!inserted) {
          // An unclear answer to the insert ends the job at once, whatever the attempts, because a
          // second insert could add a second copy of the new series.
          if (may_hide_success(inserted.error())) co_return out::Unknown{};
          co_return outcome_of(inserted.error(), job.attempts, false);
        }
        if (!save(db, job.id, "createdId", *inserted)) co_return out::Unknown{};
      }
      co_return co_await end_series(*master, instance, send, true);
    }
    if (op == "unsplit") {
      const std::string created = cd::text(p, "createdId");
      if (!created.empty()) {
        auto deleting = cal->remove(calendar, created, tells);
        auto deleted = co_await std::move(deleting);
        // A series that is already gone does not stop the run, so a retry after the delete still
        // reaches the step that restores the old rule.
        if (!deleted && !deleted.error().is<PError::NotFound>()) {
          co_return outcome_of(deleted.error(), job.attempts, tells);
        }
      }
      const Json* recurrence = cd::member(p, "recurrence");
      if (!recurrence || recurrence->is_null()) co_return out::Done{};
      kp::EventPatch changes;
      changes.recurrence = cd::texts(p, "recurrence");
      auto patching = cal->patch_event(calendar, cd::text(p, "master"), std::move(changes), send);
      auto patched = co_await std::move(patching);
      if (patched) co_return out::Done{};
      co_return outcome_of(patched.error(), job.attempts, tells);
    }
    co_return failed("internal");
  }
};

}  // namespace

// Writes one key of the payload and leaves its other keys as they are. The key becomes part of the
// SQL text, so it must be a plain fixed name, as in the calls here. The value is bound and passed
// through json(), without which an object would be stored as a quoted string.
bool save(const store::Db& db, std::int64_t job, std::string_view key, const Json& value) {
  const std::string sql = "UPDATE remote_job SET payload_json = json_set(payload_json, '$." +
                          std::string(key) + "', json(?2)) WHERE id = ?1";
  // Provider text that is not UTF-8 is kept replaced rather than losing the progress.
  const std::string text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  auto saved =
      write_job(db, [&](store::WriteTx& tx) { return sqlx::run(tx.conn(), sql, job, text); });
  if (!saved) {
    log::warn(kRunLog, "calendar job progress not saved", {{"job", job}});
    return false;
  }
  return true;
}

void store_call(const store::Db& db, const Json& payload, const Json& change,
                const std::optional<std::string>& url, const std::optional<std::string>& name) {
  // A change without a "conference" member leaves the stored conference rows untouched.
  if (!change.is_object() || !change.contains("conference")) return;
  const auto ids = cd::ints(payload, "eventIds");
  std::optional<std::string> conference;
  if (url) {
    conference = Json{{"url", *url}, {"name", cd::opt_json(name)}}.dump(
        -1, ' ', false, Json::error_handler_t::replace);
  }
  auto stored = write_job(db, [&](store::WriteTx& tx) -> Result<void> {
    ORVEL_TRY_VOID_MAP(sync::calendar_rows::set_conference(tx.conn(), ids, conference), db::sql);
    return {};
  });
  // A failed write is logged and not returned: the provider has already made the change, and a
  // retry of the job would send it again.
  if (!stored) log::warn(kRunLog, "calendar call answer not stored");
}

// Decides how a failed read or change ends. With a Transient error at 3 attempts the job is
// retried if no guests are told and unknown if they are; at 8 attempts it is unknown in both
// cases.
JobOutcome outcome_of(const PError& error, std::int64_t attempts, bool tells) {
  if (is_retry_later(error)) return retry_or_give_up(attempts);
  if (error.is<PError::InsufficientScope>()) return failed("insufficientScope");
  if (may_hide_success(error)) {
    if (attempts < kAttempts && !tells) return out::Retry{};
    return out::Unknown{};
  }
  if (error.is<PError::NotFound>()) return failed("notFound");
  if (const std::string* text = permanent_text(error); text && *text == kChangedMeanwhile) {
    return failed("conflict");
  }
  return failed("providerUnavailable");
}

// Stricter than outcome_of: an answer that may hide a created event ends unknown on the first
// attempt, as repeating an insert is not harmless.
JobOutcome insert_outcome(const PError& error, std::int64_t attempts) {
  if (is_retry_later(error)) return retry_or_give_up(attempts);
  if (error.is<PError::InsufficientScope>()) return failed("insufficientScope");
  if (may_hide_success(error)) return out::Unknown{};
  return failed("providerUnavailable");
}

// An unclear delete that tells no guests may be repeated, because a second delete finds the event
// gone and counts as done. At the limit it fails with "providerUnavailable" and not as unknown.
JobOutcome delete_outcome(const PError& error, std::int64_t attempts, bool tells) {
  if (error.is<PError::NotFound>()) return out::Done{};
  if (is_retry_later(error)) return retry_or_give_up(attempts);
  if (error.is<PError::InsufficientScope>()) return failed("insufficientScope");
  if (may_hide_success(error)) {
    if (tells) return out::Unknown{};
    return retry_or_give_up(attempts);
  }
  if (const std::string* text = permanent_text(error); text && *text == kGuestListChanged) {
    return failed("conflict");
  }
  return failed("providerUnavailable");
}

// `job` is taken by reference, so the caller must keep it alive until the coroutine ends. The
// shared_ptr to the database is held by value in the frame, which covers the plain reference
// inside Run.
asio::awaitable<JobOutcome> execute(kernel::Ctx ctx, std::shared_ptr<store::Db> db,
                                    const remote_jobs::Job& job) {
  auto hub = ctx.get<kernel::ProviderHub>();
  if (!hub) co_return failed("internal");
  // No provider for the account now: try again later, however often.
  auto cal = hub->calendar(job.account_id);
  if (!cal) co_return out::Retry{};
  // The payload is dereferenced without a test, so a job must arrive here with one.
  const Json& p = *job.payload;
  Run run{*cal, *db, job, p, cd::text(p, "calendar")};
  switch (job.kind) {
    case RemoteJobKind::kEventInsert:
      co_return co_await run.insert();
    case RemoteJobKind::kEventDelete:
      co_return co_await run.remove();
    case RemoteJobKind::kEventPatch:
      co_return co_await run.patch();
    default:
      break;
  }
  co_return failed("internal");
}

}  // namespace orvel::actions::calendar_screen
