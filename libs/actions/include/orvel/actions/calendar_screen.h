// Calendar actions of the Calendar screen: a new event, a change (one occurrence, this and
// following, or the whole series) and a deletion each become one remote job whose JSON
// payload carries everything the run needs; no local calendar row changes until the job has
// run against Google, and undo compensates what already reached it.
//
//   auto payload = calendar_screen::create_payload(draft, "primary", "Europe/Berlin");
//   auto [forward, reverse, preview] = *calendar_screen::update_patch(row, patch, scope);
//   auto due = calendar_screen::plan(tx, caller, kind, accounts, action_id, zone, log);
//   auto outcome = co_await calendar_screen::execute(ctx, db, job);   // the worker's run
//   calendar_screen::after_done(tx, account, kind, payload);           // the finish job
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "orvel/actions/plan.h"
#include "orvel/actions/remote_jobs.h"
#include "orvel/actions/result.h"
#include "orvel/contract/actions.h"
#include "orvel/contract/error.h"
#include "orvel/contract/types/sync.h"
#include "orvel/kernel/caller.h"
#include "orvel/kernel/context.h"
#include "orvel/kernel/effect_log.h"
#include "orvel/kernel/errors.h"
#include "orvel/kernel/provider.h"
#include "orvel/store/write_tx.h"

namespace orvel::store {
class Connection;
class Db;
}  // namespace orvel::store

namespace orvel::actions::calendar_screen {

namespace csync = contract::types::sync;
namespace kp = kernel::provider;
using Json = nlohmann::json;

// The Google Meet address by which a stored or remote link counts as a Meet call.
inline constexpr std::string_view kMeetPrefix = "https://meet.google.com/";

// ---- payloads and field writers ----

// The checked `event_insert` payload of a new event; `clock_zone` is the kernel clock's zone
// name (none for a zone without one).
[[nodiscard]] Result<Json> create_payload(const csync::CalendarEventDraft& draft,
                                          std::string_view calendar,
                                          const std::optional<std::string>& clock_zone);
// Lenient readers of a job payload: wrong types fall back to defaults, never fail.
[[nodiscard]] kp::NewEvent new_event_of(const Json& payload);
[[nodiscard]] csync::SendUpdates send_of(const Json& payload);

[[nodiscard]] Result<Json> write_guests(const std::vector<csync::EventAttendeeInput>& guests);
[[nodiscard]] Result<Json> write_conference(const csync::ConferenceInput& conference);
[[nodiscard]] Result<Json> write_recurrence(const csync::Recurrence& rule, bool all_day);
[[nodiscard]] Result<Json> write_reminders(const std::vector<csync::EventReminder>& reminders);

// ---- the stored event and the update patch ----

struct EventRow {
  std::int64_t id = 0;
  std::int64_t account = 0;
  std::string calendar;  // the calendar's remote id
  std::string remote_id;
  std::optional<std::string> series;  // recurring_event_id
  std::string title;
  std::int64_t starts_at = 0;
  std::optional<std::int64_t> ends_at;
  bool all_day = false;
  std::optional<std::string> start_tz, location, description;
  std::shared_ptr<const Json> attendees;   // never null; JSON null when unreadable
  std::shared_ptr<const Json> conference;  // never null
  bool organizer_self = false;
  std::optional<std::string> organizer_email;
  std::optional<std::string> reminder_overrides, reminders, transparency;
  std::optional<std::string> access_role;
  std::string granted_scopes;
};

struct Patches {
  std::shared_ptr<Json> forward, reverse, preview;
};
// Forward patch, reverse patch and preview of a change, or the first refusal.
[[nodiscard]] Result<Patches> update_patch(const EventRow& row, const csync::CalendarEventPatch& p,
                                           csync::RecurrenceScope scope);
[[nodiscard]] Json patch_preview(const Json& forward, bool one_event);
[[nodiscard]] Json stored_reminders_json(const std::optional<std::string>& overrides,
                                         const std::optional<std::string>& minutes);
[[nodiscard]] Json stored_conference_json(const Json& conference);

// ---- planning, inside the action's write transaction ----

// Plans eventCreate, eventUpdate and eventDelete: one pending job and its two effects.
// Answers the due moment of a deletion, which becomes the action's undo deadline.
[[nodiscard]] Result<std::optional<std::int64_t>> plan(
    store::WriteTx& tx, const kernel::Caller& caller, const contract::actions::ActionKind& kind,
    std::vector<contract::ids::AccountId>& accounts, std::string_view action_id,
    const std::optional<std::string>& clock_zone, kernel::EffectLog& log);
[[nodiscard]] Result<std::optional<EventRow>> load_event(const store::Connection& conn,
                                                         std::int64_t event);
[[nodiscard]] Result<std::int64_t> queue_job(const store::Connection& conn, std::int64_t account,
                                             RemoteJobKind kind, const Json& payload,
                                             std::string_view action_id, std::int64_t next_at);
// "series:<account>:<calendar>:<series>" for a series change, else "event:<id>".
[[nodiscard]] std::string effect_key(const EventRow& row, csync::RecurrenceScope scope);

// ---- series changes ----

// The forward patch in the provider's terms; with `current` a "shift" moves its times.
[[nodiscard]] kp::EventPatch event_patch_of(const Json& patch, const kp::RemoteEvent* current);
// The new series of a split, from the series master as Google has it now.
[[nodiscard]] kp::NewEvent split_series(const kp::RemoteEvent& master, const Json& payload);
// The COUNT left for the new series of a split at `instance`.
struct RemainingCount {
  bool has_count = false;  // the master's rule ends after a number of occurrences
  bool exhausted = false;  // the split point is at or past that number: nothing is left
  std::optional<std::uint64_t> remaining;  // none without COUNT or when it cannot be counted
};
[[nodiscard]] RemainingCount remaining_count(const kp::RemoteEvent& master, std::int64_t instance);
[[nodiscard]] Result<bool> split_inserted(const store::Connection& conn, std::int64_t job);
[[nodiscard]] Result<void> apply_series_change(store::WriteTx& tx, std::int64_t account,
                                               const Json& payload,
                                               const std::vector<std::string>& lines);

// ---- running a job ----

[[nodiscard]] asio::awaitable<remote_jobs::JobOutcome> execute(kernel::Ctx ctx,
                                                               std::shared_ptr<store::Db> db,
                                                               const remote_jobs::Job& job);
// One progress key of a job's payload in its own write job; a failure is logged and answers
// false. The key is one of the run's fixed names, never data.
bool save(const store::Db& db, std::int64_t job, std::string_view key, const Json& value);
// The video call Google answered for a change that set or removed one, on the payload's
// "eventIds" rows; a failure is logged.
void store_call(const store::Db& db, const Json& payload, const Json& change,
                const std::optional<std::string>& url, const std::optional<std::string>& name);
// The general provider-error table; `tells` when the call tells the guests.
[[nodiscard]] remote_jobs::JobOutcome outcome_of(const kernel::PError& error, std::int64_t attempts,
                                                 bool tells);
[[nodiscard]] remote_jobs::JobOutcome insert_outcome(const kernel::PError& error,
                                                     std::int64_t attempts);
[[nodiscard]] remote_jobs::JobOutcome delete_outcome(const kernel::PError& error,
                                                     std::int64_t attempts, bool tells);

// ---- after the job ----

// Brings the local rows in line with a done job of the Calendar screen.
[[nodiscard]] Result<void> after_done(store::WriteTx& tx, std::int64_t account, RemoteJobKind kind,
                                      const Json& payload);

struct LoadedJob {
  std::int64_t id = 0;
  std::int64_t account = 0;
  std::string kind;
  std::shared_ptr<const Json> payload;  // never null
};
// The job that takes a change back at Google, queued under the undo action; none when the
// field and job need no compensation.
[[nodiscard]] Result<std::optional<std::int64_t>> compensate(
    const store::Connection& conn, std::string_view field, const Json& before, const LoadedJob& job,
    std::string_view undo_action, std::int64_t now);

}  // namespace orvel::actions::calendar_screen
