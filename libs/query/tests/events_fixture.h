// The calendar query tests' fixture: calendars and events written through the sync store's
// calendar import (the provider's events, the series rules and their master summaries), and
// the rows of other areas that the queries read (queued remote jobs and their actions, AI
// events and their letters, contacts, settings) written straight.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "fixture.h"
#include "orvel/query/events.h"
#include "orvel/sync/calendar.h"
#include "orvel/sync/calendar_import.h"

namespace orvel::query::testing {

using kernel::provider::RemoteAttendee;
using kernel::provider::RemoteEvent;

// Times in this fixture are epoch milliseconds, so an hour is 60 * 60 * 1000 = 3,600,000.
inline constexpr std::int64_t kHour = 3'600'000;
// Exactly 24 * kHour. Adding it moves an instant by 24 hours, which is not the same local time
// next day across a clock change in a zone such as Europe/Berlin.
inline constexpr std::int64_t kDay = 86'400'000;
inline constexpr std::string_view kWriteScope = "https://www.googleapis.com/auth/calendar";

// A test first calls add_calendar and passes the returned id to import or series, adds rows of
// other areas with job, action, setting or ai_event, then reads back through listed, keys, entry,
// detail or found. The id helpers return 0 when their insert fails.
class EventsTest : public QueryTest {
 protected:
  // Creates account 1, the default account of the specs and helpers below. A derived fixture that
  // overrides SetUp has to call this one to keep it.
  void SetUp() override { calendar_account(1, std::string(kWriteScope)); }

  // An account whose grant holds the given scopes.
  void calendar_account(std::int64_t id, const std::string& scopes) {
    add_account(id);
    // The UPDATE changes only a row that exists, so add_account has to run first. The scopes are
    // pasted into the SQL text and must not contain a single quote.
    exec("UPDATE account SET granted_scopes = '" + scopes + "' WHERE id = " + std::to_string(id));
  }

  // The default remote id equals the self attendee's address in invitation(), so an invitation
  // imported into a default calendar belongs to its owner. Setting an optional field to nullopt
  // leaves it absent in the row.
  struct CalendarSpec {
    std::int64_t account = 1;
    std::string remote_id = "owner1@example.com";
    std::optional<std::string> access_role = "owner";
    std::optional<std::string> time_zone = "Europe/Berlin";
    std::optional<std::string> color = "#3366ff";
  };
  std::int64_t add_calendar(const CalendarSpec& spec) {
    // Filled from inside the callback, because the transaction itself returns no value; it stays 0
    // if put_calendar fails.
    std::int64_t id = 0;
    auto r = write([&](sync::SyncTx& tx) -> sync::Result<void> {
      sync::CalendarRow row;
      row.account_id = sync::AccountId(spec.account);
      row.remote_id = spec.remote_id;
      row.name = spec.remote_id;
      row.access_role = spec.access_role;
      row.time_zone = spec.time_zone;
      row.color = spec.color;
      ORVEL_TRY(auto made, tx.put_calendar(row));
      id = made.value();
      return {};
    });
    // EXPECT rather than ASSERT: a fatal assertion returns without a value, so it compiles only in
    // void functions.
    EXPECT_TRUE(r.has_value()) << sync::to_text(r.error());
    return id;
  }

  // The provider's listing of the calendar for [start, end): the calendar's synchronised span
  // becomes that window.
  void import(std::int64_t calendar, std::vector<RemoteEvent> events, std::int64_t start,
              std::int64_t end, std::int64_t account = 1) {
    sync::calendar::ListedEvents listed;
    listed.account = sync::AccountId(account);
    listed.calendar = sync::CalendarId(calendar);
    listed.now = kNow;
    listed.window = {start, end};
    // Marks the listing as a full one for the window, not an increment; `now` is the fixed kNow,
    // so the import does not depend on the wall clock.
    listed.full = true;
    listed.events = std::move(events);
    auto r = write([&](sync::SyncTx& tx) -> sync::Result<void> {
      ORVEL_TRY_VOID(sync::calendar::import_listing(tx, listed));
      return {};
    });
    // A fatal failure leaves only this helper; the calling test carries on with its next
    // statement.
    ASSERT_TRUE(r.has_value()) << sync::to_text(r.error());
  }

  // The rule of a series as read from its master; with `store_master` the master is also
  // kept as an event row of its own.
  void series(std::int64_t calendar, const RemoteEvent& master, bool store_master = false) {
    auto r = write([&](sync::SyncTx& tx) -> sync::Result<void> {
      ORVEL_TRY_VOID(sync::calendar::store_series(tx, sync::CalendarId(calendar), master.id,
                                                  master.recurrence, master.etag,
                                                  sync::calendar::master_json(master), kNow));
      if (store_master) {
        RemoteEvent row = master;
        // The stored copy names itself as its series, which ties the master's own row to the rule
        // saved under the same id above. The caller's master is left unchanged.
        row.recurring_event_id = master.id;
        ORVEL_TRY_VOID(tx.put_event(sync::calendar::event_row_of(sync::CalendarId(calendar), row)));
      }
      return {};
    });
    ASSERT_TRUE(r.has_value()) << sync::to_text(r.error());
  }

  // The end is start plus length: a start of 1,000 with the default length ends at 3,601,000.
  // Passing nullopt leaves the end unset, which differs from a length of 0, where the end equals
  // the start.
  static RemoteEvent timed(const std::string& id, const std::string& title, std::int64_t start,
                           std::optional<std::int64_t> length = kHour) {
    RemoteEvent e;
    e.id = id;
    e.title = title;
    e.starts_at = start;
    if (length) e.ends_at = start + *length;
    return e;
  }

  // An invitation from boss@example.com, who organises it, to the owner (the self attendee).
  static RemoteEvent invitation(const std::string& id, const std::string& title,
                                std::int64_t start) {
    RemoteEvent event = timed(id, title, start);
    RemoteAttendee boss;
    boss.email = "boss@example.com";
    boss.organizer = true;
    RemoteAttendee me;
    me.email = "owner1@example.com";
    me.self = true;
    event.attendees = {boss, me};
    // Copied after the boss's fields are set, so the organizer and the first attendee agree.
    event.organizer = boss;
    return event;
  }

  // Looks up by remote id alone, across calendars and accounts, so a test should give each event
  // it looks up a distinct remote id.
  std::int64_t event_id(const std::string& remote_id) {
    return count("SELECT id FROM calendar_event WHERE remote_id = '" + remote_id + "'");
  }

  // A remote job; `payload` is stored as given (it need not be JSON).
  std::int64_t job(const std::string& kind, const std::string& payload, const std::string& state,
                   std::int64_t next_at = kNow, std::int64_t account = 1,
                   const std::string& action = "00000000-0000-7000-8000-000000000001",
                   std::optional<std::string> result_code = std::nullopt) {
    // The default action id is only a text value here; no action row is written. A test that needs
    // the job's action calls action() with the same id.
    auto r = db().write([&](store::WriteTx& tx) -> std::expected<std::int64_t, store::StoreError> {
      ORVEL_TRY(auto st, tx.conn().prepare(
                             "INSERT INTO remote_job(account_id, kind, payload_json, action_id, "
                             "state, next_at, result_code) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)"));
      ORVEL_TRY_VOID(st.bind(1, account));
      ORVEL_TRY_VOID(st.bind(2, kind));
      ORVEL_TRY_VOID(st.bind(3, payload));
      ORVEL_TRY_VOID(st.bind(4, action));
      ORVEL_TRY_VOID(st.bind(5, state));
      ORVEL_TRY_VOID(st.bind(6, next_at));
      if (result_code) {
        ORVEL_TRY_VOID(st.bind(7, *result_code));
      } else {
        ORVEL_TRY_VOID(st.bind_null(7));
      }
      ORVEL_TRY_VOID(st.run());
      // Read inside the transaction and on its connection, so no other insert can come in between.
      return tx.conn().last_insert_rowid();
    });
    EXPECT_TRUE(r.has_value()) << r.error().display();
    return r.value_or(0);
  }
  // Serialises the payload and uses account 1 and the default action. Raw text for the other
  // overload should be a std::string: with four or fewer arguments a bare literal converts equally
  // well to either type and the call is ambiguous.
  std::int64_t job(const std::string& kind, const nlohmann::json& payload, const std::string& state,
                   std::int64_t next_at = kNow) {
    return job(kind, payload.dump(), state, next_at);
  }

  void action(const std::string& id, const std::string& status) {
    // Shared by all tests in the process and never reset, so seq values keep rising from 1; rely
    // on their order, not on exact numbers.
    static int seq = 0;
    exec(
        "INSERT INTO action(id, seq, kind, origin, caller, account_ids_json, target_json, "
        "params_json, undo_class, status, device_id, created_at) VALUES ('" +
        id + "', " + std::to_string(++seq) +
        ", 'eventCreate', 'user', 'ui:main', '[1]', '{}', '{}', 'window', '" + status +
        "', 'd', 0)");
  }

  // The value is JSON text, so a string setting needs its own double quotes inside the argument.
  // OR REPLACE lets a test overwrite a conflicting row instead of failing.
  void setting(const std::string& key, const std::string& value_json) {
    exec("INSERT OR REPLACE INTO setting(scope, key, value_json, updated_at) VALUES ('global', '" +
         key + "', '" + value_json + "', 0)");
  }

  // starts_at defaults to the epoch, so a test that lists a window around kNow has to set it.
  struct AiEventSpec {
    std::int64_t account = 1;
    std::optional<std::int64_t> thread;
    std::string title = "Lunch";
    std::int64_t starts_at = 0;
    std::optional<std::int64_t> ends_at;
    bool all_day = false;
    std::optional<std::string> location;
    std::optional<std::string> notes;
    std::string status = "proposed";
  };
  std::int64_t ai_event(const AiEventSpec& spec) {
    auto r = db().write([&](store::WriteTx& tx) -> std::expected<std::int64_t, store::StoreError> {
      ORVEL_TRY(auto st,
                tx.conn().prepare("INSERT INTO calendar_ai_event(account_id, thread_id, title, "
                                  "starts_at, ends_at, all_day, location, notes, status, "
                                  "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, "
                                  "?8, ?9, 0, 0)"));
      ORVEL_TRY_VOID(st.bind(1, spec.account));
      // An absent optional is stored as NULL, not as 0 or an empty string; the same holds for the
      // end, location and notes below.
      ORVEL_TRY_VOID(spec.thread ? st.bind(2, *spec.thread) : st.bind_null(2));
      ORVEL_TRY_VOID(st.bind(3, spec.title));
      ORVEL_TRY_VOID(st.bind(4, spec.starts_at));
      ORVEL_TRY_VOID(spec.ends_at ? st.bind(5, *spec.ends_at) : st.bind_null(5));
      ORVEL_TRY_VOID(st.bind(6, spec.all_day ? 1 : 0));
      ORVEL_TRY_VOID(spec.location ? st.bind(7, *spec.location) : st.bind_null(7));
      ORVEL_TRY_VOID(spec.notes ? st.bind(8, *spec.notes) : st.bind_null(8));
      ORVEL_TRY_VOID(st.bind(9, spec.status));
      ORVEL_TRY_VOID(st.run());
      return tx.conn().last_insert_rowid();
    });
    EXPECT_TRUE(r.has_value()) << r.error().display();
    return r.value_or(0);
  }
  // The event comes first in the arguments but second in the column list; all three are plain
  // integers, so swapped arguments would compile.
  void ai_source(std::int64_t ai_event, std::int64_t message, std::int64_t thread) {
    exec(
        "INSERT INTO calendar_ai_event_source(message_id, ai_event_id, thread_id, added_at) "
        "VALUES (" +
        std::to_string(message) + ", " + std::to_string(ai_event) + ", " + std::to_string(thread) +
        ", 0)");
  }
  // Sets only the plain text; the other fields of the body row keep their defaults.
  void body(MessageId message, const std::string& text) {
    auto r = write([&](sync::SyncTx& tx) -> sync::Result<void> {
      sync::BodyRow row;
      row.text_plain = text;
      return tx.put_body(message, row);
    });
    ASSERT_TRUE(r.has_value()) << sync::to_text(r.error());
  }

  ApiResult<events::CalendarEventsOutput> listed(
      std::int64_t from, std::int64_t to, bool include_ai = false,
      std::optional<std::vector<std::int64_t>> calendars = std::nullopt,
      store::AccountFilter filter = store::AccountFilter::all()) {
    events::CalendarEventsInput input;
    input.from = contract::wire::Ts(from);
    input.to = contract::wire::Ts(to);
    input.include_ai = include_ai;
    if (calendars) {
      // Engages the list before filling it, so an empty vector asks for an empty selection while
      // nullopt leaves the filter unset.
      input.calendar_ids.emplace();
      for (auto id : *calendars) input.calendar_ids->emplace_back(id);
    }
    return query([&](const store::Connection& c) { return events::list(c, filter, input, kNow); });
  }
  // The keys of a listing, in order.
  std::vector<std::string> keys(std::int64_t from, std::int64_t to, bool include_ai = false) {
    auto out = listed(from, to, include_ai);
    EXPECT_THAT(out, IsOk());
    std::vector<std::string> k;
    // A failed listing is recorded as a test failure and gives an empty vector, so the loop never
    // touches a missing value.
    if (out) {
      for (const auto& e : out->events) k.push_back(e.key);
    }
    return k;
  }
  // Returns the first entry with the key. nullopt means no such entry or a failed listing, but
  // only the latter also records a failure, so a test can check for absence.
  std::optional<events::CalendarEvent> entry(std::int64_t from, std::int64_t to,
                                             const std::string& key, bool include_ai = false) {
    auto out = listed(from, to, include_ai);
    EXPECT_THAT(out, IsOk());
    if (!out) return std::nullopt;
    for (auto& e : out->events) {
      if (e.key == key) return e;
    }
    return std::nullopt;
  }
  // Returns the result unchecked, so a test can assert on errors as well as on the event.
  ApiResult<events::CalendarEvent> detail(
      const events::CalendarEventGetInput& input,
      store::AccountFilter filter = store::AccountFilter::all()) {
    return query([&](const store::Connection& c) { return events::get(c, filter, input); });
  }
  ApiResult<std::vector<events::EventSearchHit>> found(
      const std::string& q, store::AccountFilter filter = store::AccountFilter::all()) {
    return query([&](const store::Connection& c) { return events::search(c, filter, q, kNow); });
  }
};

}  // namespace orvel::query::testing
