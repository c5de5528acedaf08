// The stored calendar rows as the owner's own calendar changes leave them once Google has
// taken them (an edit, an answer, a creation, a deletion, a series' new rules): the one way
// other areas change stored events, series and the calendars' read mark. Each function runs
// on the connection it is given, so a write stays inside the caller's transaction.
//
//   ORVEL_TRY_VOID_MAP(sync::calendar_rows::set_title(tx.conn(), id, "Lunch"), db::sql);
//   ORVEL_TRY_VOID_MAP(sync::calendar_rows::delete_events(tx.conn(), ids), db::sql);
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "orvel/store/error.h"

namespace orvel::store {
class Connection;
}

namespace orvel::sync::calendar_rows {

using Done = std::expected<void, store::StoreError>;

// ---- stored events, by id ----

[[nodiscard]] Done delete_events(const store::Connection& conn, std::span<const std::int64_t> ids);
[[nodiscard]] Done set_title(const store::Connection& conn, std::int64_t id,
                             std::string_view title);
[[nodiscard]] Done set_times(const store::Connection& conn, std::int64_t id, std::int64_t starts_at,
                             std::int64_t ends_at, bool all_day);

// The free texts of an event that a change may set or clear.
enum class TextField : std::uint8_t { kLocation, kDescription };
[[nodiscard]] Done set_text(const store::Connection& conn, std::int64_t id, TextField field,
                            const std::optional<std::string>& value);
// The conference (JSON, or none) of the events; a stored Meet address gives way to it.
[[nodiscard]] Done set_conference(const store::Connection& conn, std::span<const std::int64_t> ids,
                                  const std::optional<std::string>& conference_json);
// "transparent", or none for an event that shows as busy.
[[nodiscard]] Done set_transparency(const store::Connection& conn, std::int64_t id,
                                    const std::optional<std::string>& transparency);

// ---- stored events, by their provider ids ----

// The owner's answer (a lower-case partstat) on the event of the account's calendar.
[[nodiscard]] Done set_my_answer(const store::Connection& conn, std::int64_t account,
                                 std::string_view calendar_remote, std::string_view event_remote,
                                 std::string_view partstat);
[[nodiscard]] Done delete_event(const store::Connection& conn, std::int64_t account,
                                std::string_view calendar_remote, std::string_view event_remote);

// An event the owner created and Google confirmed, stored at once as confirmed and organised
// by the owner; an event already stored under the id is left as it is.
struct CreatedEvent {
  std::int64_t account = 0;
  std::string calendar_remote;
  std::string remote_id;
  std::string title;
  std::optional<std::int64_t> starts_at;
  std::optional<std::int64_t> ends_at;
  bool all_day = false;
  std::optional<std::string> location;
  std::optional<std::string> description;
  std::optional<std::string> start_tz;
  std::optional<std::string> orvel_thread;
  std::optional<std::int64_t> ai_event_id;
  std::optional<std::string> recurring_event_id;
  std::optional<std::string> conference_json;
  std::optional<std::string> transparency;
};
[[nodiscard]] Done insert_created(const store::Connection& conn, const CreatedEvent& event);

// ---- series ----

// The rules and master times of the series `remote_id` of the account's calendar, replacing
// what was stored.
[[nodiscard]] Done put_created_series(const store::Connection& conn, std::int64_t account,
                                      std::string_view calendar_remote, std::string_view remote_id,
                                      std::string_view recurrence_json,
                                      std::string_view master_json, std::int64_t fetched_at);
[[nodiscard]] Done delete_series(const store::Connection& conn, std::int64_t calendar,
                                 std::string_view remote_id);
// New rules of a stored series; its master times stay as stored, else `master_json` fills
// them; the series' version mark is dropped so that the next read takes Google's.
[[nodiscard]] Done put_series_rules(const store::Connection& conn, std::int64_t calendar,
                                    std::string_view remote_id, std::string_view recurrence_json,
                                    std::string_view master_json, std::int64_t fetched_at);
// A copy of the stored event `event` as the series master `master`, from `starts_at` for
// `length` ms; a master already stored stays.
[[nodiscard]] Done copy_as_master(const store::Connection& conn, std::int64_t event,
                                  std::string_view master, std::int64_t starts_at,
                                  std::int64_t length);
// The stored occurrences of the series, its master kept.
[[nodiscard]] Done delete_occurrences(const store::Connection& conn, std::int64_t calendar,
                                      std::string_view master);
// The single event `event` of the calendar becomes the master of its own series, with the
// rules and master times given.
[[nodiscard]] Done make_series(const store::Connection& conn, std::int64_t calendar,
                               std::int64_t event, std::string_view recurrence_json,
                               std::string_view master_json, std::int64_t fetched_at);

// ---- the calendars' read mark ----

// The calendars of the account, of the accounts that hold the calendar, and of the accounts
// whose address is one of the guests (a JSON array of objects with "email") are read again
// at the next poll.
[[nodiscard]] Done forget_calendars_read(const store::Connection& conn, std::int64_t account,
                                         std::string_view calendar_remote,
                                         std::string_view guests_json);

}  // namespace orvel::sync::calendar_rows
