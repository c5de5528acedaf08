// The calendar event queries: the entries of a range for the Calendar screen (stored
// provider events with the owner's queued changes laid over them, local occurrences of
// recurring series, creations still queued, events the AI proposed from mail), one event
// with every field, and the events a mail search finds by its words; with the small text,
// conference and people helpers they share. Every query reads inside the caller's read
// transaction and writes nothing.
//
//   auto listed = events::list(conn, filter, input, now);     // CalendarEventsOutput
//   auto one = events::get(conn, filter, {.event_id = id});   // CalendarEvent or NOT_FOUND
//   auto hits = events::search(conn, filter, "team sync", now);  // at most six
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "orvel/contract/ids.h"
#include "orvel/contract/types/query.h"
#include "orvel/contract/types/sync.h"
#include "orvel/query/sql.h"
#include "orvel/store/account_filter.h"
#include "orvel/store/connection.h"

namespace orvel::query::events {

using contract::types::query::CalendarEventsInput;
using contract::types::sync::CalendarEvent;
using contract::types::sync::CalendarEventGetInput;
using contract::types::sync::CalendarEventsOutput;
using contract::types::sync::EventConference;
using contract::types::sync::EventReminder;
using contract::types::sync::EventSearchHit;
using contract::types::sync::VideoKind;
using Ts = std::int64_t;

inline constexpr Ts kDayMs = 86'400'000;
inline constexpr Ts kHourMs = 3'600'000;

// ---- text, conference and people helpers ---------------------------------------------------

// A description (plain text or simple HTML) as plain text: tags that break lines become
// line feeds, entities of markup decoded, controls dropped, blank runs collapsed to one
// line, at most 8000 characters. None when nothing but white space is left.
[[nodiscard]] std::optional<std::string> plain_text(std::string_view description);
// The text without control characters (tab and line feed stay) and without the
// bidirectional embedding and isolate controls.
[[nodiscard]] std::string strip_controls(std::string_view text);
// The video service of an https link, by its host.
[[nodiscard]] VideoKind video_kind(std::string_view url);

// A conference link the provider gave, with its display name when it gave one.
struct GivenConference {
  std::string url;
  std::optional<std::string> name;
};
// The given link, else the first meeting link of the location, else of the description.
[[nodiscard]] std::optional<EventConference> conference_of(
    const std::optional<GivenConference>& given, const std::optional<std::string>& location,
    const std::optional<std::string>& description);
// The reminder objects of a JSON array ({"method", "minutes"}); malformed ones are skipped.
// Anything but an array gives none.
[[nodiscard]] std::vector<EventReminder> reminders_of(const nlohmann::json& values);

// An e-mail address known as a participant, with its contact (merges followed).
struct KnownPerson {
  contract::ids::ParticipantId participant;
  std::optional<contract::ids::ContactId> contact;
  friend bool operator==(const KnownPerson&, const KnownPerson&) = default;
};
[[nodiscard]] ApiResult<std::optional<KnownPerson>> known_person(const store::Connection& conn,
                                                                 std::string_view email);
// The answers of known_person within one call, by normalised address; "unknown" is kept
// too, errors are not.
using PersonCache = std::map<std::string, std::optional<KnownPerson>, std::less<>>;
[[nodiscard]] ApiResult<std::optional<KnownPerson>> cached_person(PersonCache& cache,
                                                                  const store::Connection& conn,
                                                                  std::string_view email);

// [start, end) of the calendars' synchronised span around `now`, from the settings
// "calendar.syncMonthsBack" and "calendar.syncMonthsAhead".
[[nodiscard]] std::pair<Ts, Ts> synced_window(const store::Connection& conn, Ts now);
// Whether events of a calendar with this access role may be written under these granted
// OAuth scopes (white-space separated).
[[nodiscard]] bool writable(const std::optional<std::string>& access_role,
                            std::string_view granted_scopes);

// ---- the queries ----------------------------------------------------------------------------

// The calendar.events body: every entry overlapping [from, to), sorted by start then key,
// at most 3000. VALIDATION_FAILED "the range ends before it starts" when `to` < `from`.
[[nodiscard]] ApiResult<CalendarEventsOutput> list(const store::Connection& conn,
                                                   const store::AccountFilter& filter,
                                                   const CalendarEventsInput& input, Ts now);

// The calendar.event body: by stored event id, AI event id or queued creation job, the
// first given. NOT_FOUND "event not found"; VALIDATION_FAILED "an event id is required".
[[nodiscard]] ApiResult<CalendarEvent> get(const store::Connection& conn,
                                           const store::AccountFilter& filter,
                                           const CalendarEventGetInput& input);

// The words of a mail search that calendar events are matched by: operator words
// ("from:x") and exclusions ("-x") dropped, surrounding double quotes removed, lower-cased.
[[nodiscard]] std::vector<std::string> search_terms(std::string_view query);
// The calendar events whose texts hold every search term: events still to come first
// (soonest first), then ended ones (latest first); one hit per recurring series; at most 6.
[[nodiscard]] ApiResult<std::vector<EventSearchHit>> search(const store::Connection& conn,
                                                            const store::AccountFilter& filter,
                                                            std::string_view query, Ts now);

}  // namespace orvel::query::events
