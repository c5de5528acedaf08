// The Calendar provider's operations: paging, sync tokens, If-Match guards and free/busy.
#include "orvel/google/calendar.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "orvel/base/expected.h"
#include "orvel/base/log.h"
#include "orvel/base/unicode_case.h"
#include "orvel/base/unicode_space.h"

namespace orvel::google {
namespace {

namespace kp = kernel::provider;
using Json = nlohmann::json;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// A value outside the enum also ends at "none", so an unknown setting mails nobody.
std::string_view send_updates_text(kp::csync::SendUpdates value) {
  switch (value) {
    case kp::csync::SendUpdates::kAll:
      return "all";
    case kp::csync::SendUpdates::kExternalOnly:
      return "externalOnly";
    case kp::csync::SendUpdates::kNone:
      break;
  }
  return "none";
}

// Absent, null and non-string members all give null. The contains test must come first, because
// operator[] on a const Json needs the key to exist.
std::optional<std::string> string_of(const Json& value, const char* key) {
  if (!value.is_object() || !value.contains(key) || !value[key].is_string()) return std::nullopt;
  return value[key].get<std::string>();
}

}  // namespace

// The result carries no query, so callers append their own beginning with "?".
std::string GoogleCalendar::event_url(std::string_view calendar_id,
                                      std::string_view event_id) const {
  return client_->endpoints.www + "/calendar/v3/calendars/" + client::seg(calendar_id) +
         "/events/" + client::seg(event_id);
}

kp::Result<std::vector<kp::RemoteCalendar>> GoogleCalendar::calendars() {
  std::vector<kp::RemoteCalendar> out;
  std::optional<std::string> token;
  for (int page = 1;; ++page) {
    // Built anew for each page, so the page token replaces the previous one instead of being added
    // beside it.
    Pairs pairs{{"maxResults", "250"}};
    if (token) pairs.emplace_back("pageToken", *token);
    Call call = Call::get(
        client_->endpoints.www + "/calendar/v3/users/me/calendarList" + client::query(pairs),
        ApiMethod::kCalendarListList, priority_);
    ORVEL_CO_TRY(auto answer,
                 co_await client_->call_json<calendar::CalendarListPage>(std::move(call)));
    for (auto& entry : answer.items) out.push_back(calendar::into_remote(std::move(entry)));
    // An empty token counts as no token; sending it on would ask for the first page again.
    if (!answer.next_page_token || answer.next_page_token->empty()) co_return out;
    // At most 10 pages of 250 are read, 2500 calendars. If the tenth page still names a successor,
    // the call fails rather than return a list that looks complete.
    if (page >= 10) {
      co_return std::unexpected(PError::transient("calendar list pagination did not end"));
    }
    token = std::move(answer.next_page_token);
  }
}

// Works in two modes: with a sync token it asks for the changes since that token and ignores the
// window; without one it reads the window. Pages are gathered until one names no successor, and an
// error on any page discards those already read.
kp::Result<kp::RemoteEventPage> GoogleCalendar::events(std::string calendar_id,
                                                       std::int64_t window_start,
                                                       std::int64_t window_end,
                                                       std::optional<std::string> sync_token) {
  kp::RemoteEventPage out;
  std::optional<std::string> token;
  for (int page = 1;; ++page) {
    Pairs pairs{{"singleEvents", "true"}, {"maxResults", "2500"}};
    // The Calendar API refuses time bounds and showDeleted=false beside a sync token, so the two
    // sets of parameters must stay apart. Deletions have to come through in a sync, or the local
    // copy would keep removed events.
    if (sync_token) {
      pairs.emplace_back("syncToken", *sync_token);
    } else {
      ORVEL_CO_TRY(auto from, calendar::format_rfc3339(window_start));
      ORVEL_CO_TRY(auto to, calendar::format_rfc3339(window_end));
      pairs.emplace_back("timeMin", std::move(from));
      pairs.emplace_back("timeMax", std::move(to));
      pairs.emplace_back("showDeleted", "false");
    }
    // Added to the same parameters as on the first page, because a page token is valid only for an
    // unchanged query.
    if (token) pairs.emplace_back("pageToken", *token);
    Call call = Call::get(client_->endpoints.www + "/calendar/v3/calendars/" +
                              client::seg(calendar_id) + "/events" + client::query(pairs),
                          ApiMethod::kEventsList, priority_);
    // Set only when a sync token was sent, so errors of a plain window read do not carry this
    // context.
    if (sync_token) call.error_context = ErrorContext::kCalendarSyncToken;
    ORVEL_CO_TRY(auto answer, co_await client_->call_json<calendar::EventsPage>(std::move(call)));
    // `calendar_id` is passed on without a move because later events and the URL of the next page
    // still need it.
    for (auto& e : answer.items)
      out.events.push_back(calendar::into_remote(std::move(e), calendar_id));
    if (!answer.next_page_token || answer.next_page_token->empty()) {
      // Taken from the last page only. A caller thus gets a new sync token only together with all
      // the events before it, and cannot skip some after a failed page.
      if (answer.next_sync_token && !answer.next_sync_token->empty()) {
        out.next_sync_token = std::move(answer.next_sync_token);
      }
      co_return out;
    }
    // 40 pages of 2500 allow 100000 events before the read is given up.
    if (page >= 40) co_return std::unexpected(PError::transient("event pagination did not end"));
    token = std::move(answer.next_page_token);
  }
}

kp::Result<kp::RemoteEvent> GoogleCalendar::get_event(std::string calendar_id,
                                                      std::string event_id) {
  Call call = Call::get(event_url(calendar_id, event_id), ApiMethod::kEventsGet, priority_);
  ORVEL_CO_TRY(auto answer, co_await client_->call_json<calendar::Event>(std::move(call)));
  // `calendar_id` may be moved from here because the URL has already been built.
  co_return calendar::into_remote(std::move(answer), std::move(calendar_id));
}

// Returns the raw JSON instead of a calendar::Event, since patch_event and respond send attendee
// entries back and must keep fields they do not know. It runs at interactive priority like the
// writes that wait for it.
kp::Result<Json> GoogleCalendar::read_event_value(std::string calendar_id, std::string event_id) {
  Call call =
      Call::get(event_url(calendar_id, event_id), ApiMethod::kEventsGet, Priority::kInteractive);
  ORVEL_CO_TRY(auto answer, co_await client_->execute(std::move(call)));
  co_return client::parse_value(answer.body);
}

kp::Result<std::string> GoogleCalendar::insert(std::string calendar_id, kp::NewEvent event) {
  // Without an explicit choice no guest is notified.
  const std::string updates(
      send_updates_text(event.send_updates.value_or(kp::csync::SendUpdates::kNone)));
  // Built before the call, so an event with an invalid time or too many reminders fails without a
  // request.
  ORVEL_CO_TRY(auto body, calendar::insert_body(event));
  // The API ignores conferenceData in the body unless conferenceDataVersion=1 is in the query, and
  // no Meet link would be created.
  Call call =
      Call::make(HttpVerb::kPost,
                 client_->endpoints.www + "/calendar/v3/calendars/" + client::seg(calendar_id) +
                     "/events?sendUpdates=" + updates + "&conferenceDataVersion=1",
                 ApiMethod::kEventsInsert, Priority::kInteractive);
  call.json(body);
  ORVEL_CO_TRY(auto answer, co_await client_->execute(std::move(call)));
  ORVEL_CO_TRY(auto value, client::parse_value(answer.body));
  auto id = string_of(value, "id");
  if (!id || id->empty())
    co_return std::unexpected(PError::transient("insert answer without an id"));
  co_return std::move(*id);
}

// Reads the event first only if needed, then sends one PATCH guarded by an etag where there is
// one. A change of the title alone costs a single request.
kp::Result<kp::RemoteEvent> GoogleCalendar::patch_event(std::string calendar_id,
                                                        std::string event_id, kp::EventPatch patch,
                                                        kp::csync::SendUpdates send_updates) {
  std::optional<Json> current;
  // A patch replaces the attendee list as a whole, so the present entries are needed for the
  // merge. A Meet request needs the present etag for its request id.
  if (patch.attendees || patch.conference.op == kp::ConferenceChange::Op::kMeet) {
    ORVEL_CO_TRY(auto value, co_await read_event_value(calendar_id, event_id));
    current = std::move(value);
  }
  ORVEL_CO_TRY(auto body, calendar::patch_body(event_id, patch, current ? &*current : nullptr));
  Call call = Call::make(HttpVerb::kPatch,
                         event_url(calendar_id, event_id) +
                             "?sendUpdates=" + std::string(send_updates_text(send_updates)) +
                             "&conferenceDataVersion=1",
                         ApiMethod::kEventsPatch, Priority::kInteractive);
  call.json(body);
  // The caller's etag wins over the one just read. If it is given but empty, no guard is sent at
  // all, even when the event was read above.
  if (patch.expected_etag) {
    if (!patch.expected_etag->empty()) call.header("if-match", *patch.expected_etag);
  } else if (current) {
    // Guards the time between the read and the write: a merge based on an outdated guest list is
    // refused by the server.
    if (auto etag = string_of(*current, "etag"); etag && !etag->empty()) {
      call.header("if-match", *etag);
    }
  }
  auto answer = co_await client_->call_json<calendar::Event>(std::move(call));
  if (!answer) {
    // Recognized by comparing the whole error, text included, so this wording must stay equal to
    // what the client produces for a failed If-Match.
    if (answer.error() == PError::permanent("precondition failed")) {
      co_return std::unexpected(PError::permanent("the event changed meanwhile"));
    }
    co_return std::unexpected(answer.error());
  }
  co_return calendar::into_remote(std::move(*answer), std::move(calendar_id));
}

// Finds the caller's own entry in the event, changes its response and sends back that entry alone.
kp::Result<void> GoogleCalendar::respond(std::string calendar_id, std::string event_id,
                                         kp::PartStat answer) {
  ORVEL_CO_TRY(auto event, co_await read_event_value(calendar_id, event_id));
  std::optional<Json> mine;
  if (event.is_object() && event.contains("attendees") && event["attendees"].is_array()) {
    for (const auto& a : event["attendees"]) {
      // Compared with the JSON value true, so a string "true" or a number does not mark the entry.
      if (a.is_object() && a.contains("self") && a["self"] == true) {
        mine = a;
        break;
      }
    }
  }
  if (!mine) co_return std::unexpected(PError::permanent("not an attendee of this event"));
  auto email = string_of(*mine, "email");
  if (!email || email->empty()) {
    co_return std::unexpected(PError::permanent("self attendee without an address"));
  }
  // Indexed by the numeric value of kp::PartStat, so the order here must follow the enum: 2 gives
  // "tentative". A further enumerator needs an entry here, or the lookup reads past the end.
  static constexpr std::string_view kAnswers[] = {"accepted", "declined", "tentative"};
  (*mine)["responseStatus"] = kAnswers[static_cast<int>(answer)];
  Call call = Call::make(HttpVerb::kPatch, event_url(calendar_id, event_id) + "?sendUpdates=all",
                         ApiMethod::kEventsPatch, Priority::kInteractive);
  // attendeesOmitted tells the API that the list is partial. Without it, this array of one would
  // replace all the other guests.
  call.json({{"attendees", Json::array({*mine})}, {"attendeesOmitted", true}});
  ORVEL_CO_TRY_VOID(co_await client_->execute(std::move(call)));
  co_return std::expected<void, PError>{};
}

// Sends the delete without reading the event and without an etag, so unlike in cancel_for_guests a
// change made meanwhile does not stop it.
kp::Result<void> GoogleCalendar::remove(std::string calendar_id, std::string event_id,
                                        bool notify_guests) {
  Call call = Call::make(
      HttpVerb::kDelete,
      event_url(calendar_id, event_id) + "?sendUpdates=" + (notify_guests ? "all" : "none"),
      ApiMethod::kEventsDelete, Priority::kInteractive);
  ORVEL_CO_TRY_VOID(co_await client_->execute(std::move(call)));
  co_return std::expected<void, PError>{};
}

// Deletes the event and notifies everyone, but only if its guests are still those in
// `expected_guests`. That list must be prepared as the one here: trimmed, in lower case, sorted,
// without duplicates and without self, organizer and rooms.
kp::Result<void> GoogleCalendar::cancel_for_guests(std::string calendar_id, std::string event_id,
                                                   std::vector<std::string> expected_guests) {
  ORVEL_CO_TRY(auto event, co_await read_event_value(calendar_id, event_id));
  // A cancelled event can still be read, so it is reported as not found instead of being cancelled
  // a second time.
  if (string_of(event, "status") == "cancelled") co_return std::unexpected(PError::not_found());
  std::vector<std::string> guests;
  if (event.is_object() && event.contains("attendees") && event["attendees"].is_array()) {
    for (const auto& a : event["attendees"]) {
      if (!a.is_object()) continue;
      auto flag = [&](const char* key) { return a.contains(key) && a[key] == true; };
      if (flag("self") || flag("organizer") || flag("resource")) continue;
      std::string email =
          base::unicode_lower(base::trim_unicode_space(string_of(a, "email").value_or("")),
                              base::IllFormedUtf8::kReplace);
      if (!email.empty()) guests.push_back(std::move(email));
    }
  }
  // std::unique removes only neighbours, so the sort must come first. Guests read as b, a, b
  // become a, b; an expected list of b, a would not match.
  std::sort(guests.begin(), guests.end());
  guests.erase(std::unique(guests.begin(), guests.end()), guests.end());
  if (guests != expected_guests) {
    co_return std::unexpected(PError::permanent("the guest list changed"));
  }
  Call call = Call::make(HttpVerb::kDelete, event_url(calendar_id, event_id) + "?sendUpdates=all",
                         ApiMethod::kEventsDelete, Priority::kInteractive);
  // The guest list was checked on this version, and the etag makes the server refuse the delete if
  // the event has changed since.
  if (auto etag = string_of(event, "etag"); etag && !etag->empty()) call.header("if-match", *etag);
  ORVEL_CO_TRY_VOID(co_await client_->execute(std::move(call)));
  co_return std::expected<void, PError>{};
}

kp::Result<std::vector<kp::Busy>> GoogleCalendar::free_busy(std::vector<std::string> calendar_ids,
                                                            std::int64_t window_start,
                                                            std::int64_t window_end) {
  std::vector<kp::Busy> all;
  // The API takes at most 50 calendars in a query by default, so 120 ids go out as 50, 50 and 20.
  // An empty list sends no request.
  for (std::size_t start = 0; start < calendar_ids.size(); start += 50) {
    const std::size_t end = std::min(calendar_ids.size(), start + 50);
    ORVEL_CO_TRY(auto from, calendar::format_rfc3339(window_start));
    ORVEL_CO_TRY(auto to, calendar::format_rfc3339(window_end));
    Json items = Json::array();
    for (std::size_t k = start; k < end; ++k) items.push_back({{"id", calendar_ids[k]}});
    Call call = Call::make(HttpVerb::kPost, client_->endpoints.www + "/calendar/v3/freeBusy",
                           ApiMethod::kFreeBusy, Priority::kDelta);
    call.json({{"timeMin", from}, {"timeMax", to}, {"items", items}});
    ORVEL_CO_TRY(auto answer, co_await client_->execute(std::move(call)));
    ORVEL_CO_TRY(auto value, client::parse_value(answer.body));
    if (!value.is_object() || !value.contains("calendars") || !value["calendars"].is_object()) {
      co_return std::unexpected(PError::transient("freeBusy answer without calendars"));
    }
    const Json& calendars = value["calendars"];
    // Walks the ids that were asked for, not those in the answer, so a calendar left out is an
    // error instead of passing for free time.
    for (std::size_t k = start; k < end; ++k) {
      auto found = calendars.find(calendar_ids[k]);
      if (found == calendars.end()) {
        co_return std::unexpected(PError::transient("freeBusy answer incomplete"));
      }
      const Json& cal = *found;
      if (cal.is_object() && cal.contains("errors") && cal["errors"].is_array() &&
          !cal["errors"].empty()) {
        for (const auto& e : cal["errors"]) {
          // Only "notFound" is tolerated, and such a calendar adds no busy time. Another reason,
          // or an error without one, fails the whole call.
          if (string_of(e, "reason") != "notFound") {
            co_return std::unexpected(PError::transient("freeBusy calendar reported an error"));
          }
        }
        log::debug("orvel_google::calendar", "freeBusy calendar not found; skipped");
        continue;
      }
      if (!cal.is_object() || !cal.contains("busy") || !cal["busy"].is_array()) continue;
      for (const auto& b : cal["busy"]) {
        auto s = string_of(b, "start");
        auto e = string_of(b, "end");
        auto s_ms = s ? calendar::parse_rfc3339(*s) : std::nullopt;
        auto e_ms = e ? calendar::parse_rfc3339(*e) : std::nullopt;
        // One unreadable interval fails the call, since skipping it would show busy time as free.
        if (!s_ms || !e_ms) {
          co_return std::unexpected(PError::permanent("freeBusy interval unparsable"));
        }
        all.push_back({*s_ms, *e_ms});
      }
    }
  }
  // Merged only after the last batch, because intervals of calendars from different batches can
  // overlap.
  co_return calendar::merge_busy(std::move(all));
}

}  // namespace orvel::google
