// The one conversion of a stored event row into a Calendar screen entry: texts cleaned,
// conference found, guests matched to known people, the owner's answer and editability
// worked out, and the owner's queued changes laid over the result.
#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "../db.h"
#include "event_rows.h"
#include "orvel/base/ascii.h"
#include "orvel/base/expected.h"
#include "orvel/base/saturating.h"
#include "orvel/base/unicode_space.h"
#include "orvel/contract/codec.h"
#include "orvel/core/rrule.h"

namespace orvel::query::events {

namespace {

namespace csync = contract::types::sync;
using csync::AttendeeStatus;
using csync::CalendarEventKind;
using csync::CalendarEventPerson;

// Turns one row into one entry in steps that build on each other. read_event_row copies the
// columns by position, then event_from_row parses the JSON texts, where damaged text counts as
// absent and does not fail the event. Guests come first, because the owner's answer and the
// organiser are found among them; the answer then decides whether one is still needed. Queued
// changes go on last. The person cache is the caller's and may serve many rows, while database
// errors pass straight up.
AttendeeStatus answer_status(std::string_view text) {
  if (text == "accepted") return AttendeeStatus::kAccepted;
  if (text == "tentative") return AttendeeStatus::kTentative;
  if (text == "declined") return AttendeeStatus::kDeclined;
  return AttendeeStatus::kAwaiting;
}

// An unlisted type is shown as an ordinary event.
CalendarEventKind kind_of(std::string_view event_type) {
  if (event_type == "birthday") return CalendarEventKind::kBirthday;
  if (event_type == "focusTime") return CalendarEventKind::kFocusTime;
  if (event_type == "outOfOffice") return CalendarEventKind::kOutOfOffice;
  if (event_type == "fromGmail") return CalendarEventKind::kFromGmail;
  return CalendarEventKind::kEvent;
}

// A missing key or a value that is not a boolean, such as 1 or "true", reads as false.
bool json_flag(const nlohmann::json& object, std::string_view key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

std::optional<std::string> json_text(const nlohmann::json& object, std::string_view key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// An unknown address is no error: the ids stay unset and the guest is still shown. A known
// participant may also have no contact.
ApiResult<void> attach_person(CalendarEventPerson& person, const store::Connection& conn,
                              PersonCache& people) {
  ORVEL_TRY(auto known, cached_person(people, conn, person.email));
  if (known) {
    person.participant_id = known->participant;
    person.contact_id = known->contact;
  }
  return {};
}

ApiResult<std::vector<CalendarEventPerson>> attendees_of(const store::Connection& conn,
                                                         const EventRow& row, PersonCache& people) {
  std::vector<CalendarEventPerson> out;
  if (!row.attendees_json) return out;
  const nlohmann::json list = parse_json(*row.attendees_json);
  if (!list.is_array()) return out;
  for (const auto& entry : list) {
    if (!entry.is_object()) continue;
    auto email = non_blank(json_text(entry, "email"));
    // The address identifies a guest, so an entry without one is dropped and the rest of the list
    // is kept.
    if (!email) continue;
    CalendarEventPerson person;
    person.email = std::move(*email);
    person.name = non_blank(json_text(entry, "name"));
    person.status = answer_status(json_text(entry, "status").value_or(""));
    person.organizer = json_flag(entry, "organizer");
    person.optional = json_flag(entry, "optional");
    person.resource = json_flag(entry, "resource");
    // The organiser's entry also counts as the owner when the row says the owner organises, even
    // if the entry lacks its own self flag.
    person.is_self = json_flag(entry, "self") || (row.organizer_self && person.organizer);
    // Rooms and other resources are not people, so they are not looked up.
    if (!person.resource) ORVEL_TRY_VOID(attach_person(person, conn, people));
    out.push_back(std::move(person));
  }
  // Organiser first, then the owner, then the others in stored order. The flags are negated
  // because false sorts before true: guest A, owner B, organiser C become C, B, A.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return std::pair(!a.organizer, !a.is_self) < std::pair(!b.organizer, !b.is_self);
  });
  return out;
}

// The stored conference wins if it is an object with a text url; otherwise the separate meeting
// link is used, which has no name.
std::optional<GivenConference> given_conference(const EventRow& row) {
  if (row.conference_json) {
    const nlohmann::json value = parse_json(*row.conference_json);
    if (value.is_object()) {
      if (auto url = json_text(value, "url")) {
        return GivenConference{std::move(*url), json_text(value, "name")};
      }
    }
  }
  if (row.meet_url) return GivenConference{*row.meet_url, std::nullopt};
  return std::nullopt;
}

// Overrides first; else the default minutes as pop-ups; else the calendar's defaults (null).
std::optional<std::vector<EventReminder>> reminders_of_row(const EventRow& row) {
  if (row.reminder_overrides_json) {
    const nlohmann::json overrides = parse_json(*row.reminder_overrides_json);
    // Any array settles it, even an empty one: the default minutes are then not read. Damaged
    // overrides fall through to them.
    if (overrides.is_array()) return reminders_of(overrides);
  }
  if (!row.reminders_json) return std::nullopt;
  const nlohmann::json minutes = parse_json(*row.reminders_json);
  if (!minutes.is_array()) return std::nullopt;
  std::vector<EventReminder> out;
  for (const auto& m : minutes) {
    const auto count = json_i64(m);
    // One bad entry voids the whole list, so [10, -5] gives the calendar's defaults and not a lone
    // 10. The range check must come before the cast, which would wrap a larger number.
    if (!count || *count < 0 || *count > std::numeric_limits<std::uint32_t>::max()) {
      return std::nullopt;
    }
    out.push_back({csync::ReminderMethod::kPopup, static_cast<std::uint32_t>(*count)});
  }
  return out;
}

// The rule comes from the series row joined by the recurring event id, so an event outside a
// series has none.
std::optional<Recurrence> recurrence_of_row(const EventRow& row) {
  if (!row.recurrence_json) return std::nullopt;
  const auto lines = json_lines(parse_json(*row.recurrence_json));
  if (!lines) return std::nullopt;
  return core::rrule::parse(*lines);
}

}  // namespace

// Callers cannot tell damaged text from a JSON null, so each tests for the type it needs before
// reading.
nlohmann::json parse_json(std::string_view text) {
  // The shared reader: a damaged stored text (a byte-order mark, a NUL, too deep) is not JSON.
  return contract::parse_json(text).value_or(nullptr);
}

std::optional<std::vector<std::string>> json_lines(const nlohmann::json& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<std::string> lines;
  for (const auto& line : value) {
    // A single entry that is not text rejects the list, as a rule with a line left out could mean
    // something else. An empty array gives an empty list, not none.
    if (!line.is_string()) return std::nullopt;
    lines.push_back(line.get<std::string>());
  }
  return lines;
}

std::optional<std::string> non_blank(std::optional<std::string> text) {
  // Trimming only serves the test: a wholly blank text becomes empty from either end, and any
  // other text keeps its outer spaces.
  if (!text || base::trim_unicode_space_end(*text).empty()) return std::nullopt;
  return text;
}

// The numbers are positions in kEventColumns. A column added in the middle there shifts all later
// ones here, and a wrong match would still compile.
EventRow read_event_row(const store::Statement& st) {
  EventRow r;
  r.id = st.column_int64(0);
  r.calendar_id = st.column_int64(1);
  r.account_id = st.column_int64(2);
  r.color = db::opt_text(st, 3);
  r.title = st.column_text(4);
  r.starts_at = db::opt_int(st, 5);
  r.ends_at = db::opt_int(st, 6);
  r.all_day = st.column_int64(7) != 0;
  r.start_tz = db::opt_text(st, 8);
  r.location = db::opt_text(st, 9);
  r.description = db::opt_text(st, 10);
  r.conference_json = db::opt_text(st, 11);
  r.meet_url = db::opt_text(st, 12);
  r.recurring_event_id = db::opt_text(st, 13);
  r.recurrence_json = db::opt_text(st, 14);
  r.reminders_json = db::opt_text(st, 15);
  r.reminder_overrides_json = db::opt_text(st, 16);
  r.organizer_email = db::opt_text(st, 17);
  r.organizer_name = db::opt_text(st, 18);
  r.organizer_self = st.column_int64(19) != 0;
  r.attendees_json = db::opt_text(st, 20);
  r.attendees_omitted = st.column_int64(21) != 0;
  r.my_partstat = db::opt_text(st, 22);
  r.event_type = st.column_text(23);
  r.transparency = db::opt_text(st, 24);
  r.status = db::opt_text(st, 25);
  r.html_link = db::opt_text(st, 26);
  r.ai_event_id = db::opt_int(st, 27);
  r.access_role = db::opt_text(st, 28);
  r.granted_scopes = st.column_text(29);
  r.source_thread_id = db::opt_int(st, 30);
  r.calendar_time_zone = db::opt_text(st, 31);
  r.remote_id = st.column_text(32);
  r.calendar_remote_id = st.column_text(33);
  return r;
}

ApiResult<std::optional<CalendarEvent>> event_from_row(const store::Connection& conn,
                                                       const EventRow& row,
                                                       const QueuedChanges& queued,
                                                       PersonCache& people) {
  if (!row.starts_at) return std::optional<CalendarEvent>{};
  const Ts start = *row.starts_at;
  CalendarEvent e;
  // The prefix keeps keys apart across sources: stored event 7 is "e7", AI proposal 7 is "a7".
  e.key = "e" + std::to_string(row.id);
  e.event_id = contract::ids::EventId(row.id);
  e.calendar_id = contract::ids::CalendarId(row.calendar_id);
  e.account_id = contract::ids::AccountId(row.account_id);
  if (row.ai_event_id) e.ai_event_id = contract::ids::AiEventId(*row.ai_event_id);
  if (row.source_thread_id) e.source_thread_id = contract::ids::ThreadId(*row.source_thread_id);
  e.color = row.color;
  e.title = row.title;
  e.starts_at = contract::wire::Ts(start);
  // An open all-day event lasts its day; at the end of time it stops there instead of wrapping.
  e.ends_at =
      contract::wire::Ts(row.ends_at.value_or(row.all_day ? base::sat_add(start, kDayMs) : start));
  e.all_day = row.all_day;
  e.attendees_omitted = row.attendees_omitted;
  // A timed event without a zone takes the calendar's; an all-day one does not, and its zone then
  // stays unset.
  e.time_zone = row.all_day ? row.start_tz : (row.start_tz ? row.start_tz : row.calendar_time_zone);
  e.location = non_blank(row.location);
  if (row.description) e.description = plain_text(*row.description);
  // The search gets the stored description, not the plain text made for display.
  e.conference = conference_of(given_conference(row), row.location, row.description);
  e.recurring = row.recurring_event_id.has_value();
  e.recurrence = recurrence_of_row(row);
  e.reminders = reminders_of_row(row);
  ORVEL_TRY(e.attendees, attendees_of(conn, row, people));

  const auto self =
      std::find_if(e.attendees.begin(), e.attendees.end(), [](const auto& p) { return p.is_self; });
  // Only a guest has an answer to give. The row's flag is tested as well, because the guest list
  // may lack an organiser entry. For an organiser my_response stays unset.
  const bool guest = self != e.attendees.end() && !self->organizer && !row.organizer_self;
  if (guest) {
    // The Calendar screen queues its answer in the upper case it sends ("DECLINED"); read
    // exactly, the user's own answer would show as still awaited until the next sync.
    const auto answer = queued.answers.find(row.id);
    // A queued answer goes before the stored one. "DECLINED" is lowered and read as declined; with
    // no answer in either place the status is awaiting.
    e.my_response = answer_status(answer != queued.answers.end() ? base::ascii_lower(answer->second)
                                                                 : row.my_partstat.value_or(""));
    // The owner's entry in the guest list must show the same answer as my_response.
    for (auto& person : e.attendees) {
      if (person.is_self) person.status = *e.my_response;
    }
  }

  const auto organizer = std::find_if(e.attendees.begin(), e.attendees.end(),
                                      [](const auto& p) { return p.organizer; });
  if (organizer != e.attendees.end()) {
    // The list entry is preferred, as it already carries the matched person and the answer.
    e.organizer = *organizer;
  } else if (row.organizer_email) {
    // With no organiser in the list, one is built from the row's own columns and takes accepted as
    // its status.
    CalendarEventPerson person;
    person.email = *row.organizer_email;
    person.name = row.organizer_name;
    person.status = AttendeeStatus::kAccepted;
    person.organizer = true;
    person.is_self = row.organizer_self;
    ORVEL_TRY_VOID(attach_person(person, conn, people));
    e.organizer = std::move(person);
  }

  e.kind = kind_of(row.event_type);
  // An unset answer does not equal awaiting, so an event the owner organises does not ask. Other
  // kinds, such as birthdays, do not ask either.
  e.needs_answer =
      e.my_response == AttendeeStatus::kAwaiting && e.kind == CalendarEventKind::kEvent;
  // An absent transparency differs from "transparent", so the event counts as busy.
  e.busy = row.transparency != "transparent";
  e.tentative = row.status == "tentative";
  e.origin = csync::EventOrigin::kProvider;
  e.html_link = row.html_link;
  // Write access alone is not enough: the owner must be the organiser, the organiser unknown, or
  // its address the calendar's own id in any letter case. A meeting organised by someone else on a
  // writable calendar is therefore not editable.
  e.editable = writable(row.access_role, row.granted_scopes) &&
               (row.organizer_self || !row.organizer_email ||
                base::ascii_iequals(*row.organizer_email, row.calendar_remote_id));
  e.pending = false;
  // This runs last, because an assignment after it would overwrite what the queued edit previews.
  apply_queued(e, row.id, queued);
  return std::optional<CalendarEvent>(std::move(e));
}

}  // namespace orvel::query::events
