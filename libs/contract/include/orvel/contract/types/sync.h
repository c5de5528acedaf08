// Calendar records of the owner's edits: a new event (`CalendarEventDraft`), a change of
// one (`CalendarEventPatch`), repeat rules, reminders, guests and video calls, and the
// inputs of the calendar write operations; also `MessageIdInput` (message.body).
//
//   auto draft = contract::from_value<sync::CalendarEventDraft>(input);
//   if (!draft) return validation_error();   // any decode error refuses the input
//   bool invite = draft->send_updates.value_or(sync::SendUpdates::kNone) !=
//   sync::SendUpdates::kNone;
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "orvel/contract/codec.h"
#include "orvel/contract/enums.h"
#include "orvel/contract/ids.h"
#include "orvel/contract/wire.h"

namespace orvel::contract::types::sync {

// Which occurrences of a recurring event an edit or delete applies to.
enum class RecurrenceScope : std::uint8_t { kThis, kFollowing, kAll };
ORVEL_CONTRACT_TYPE(RecurrenceScope);

enum class RecurrenceFreq : std::uint8_t { kDaily, kWeekly, kMonthly, kYearly };
ORVEL_CONTRACT_TYPE(RecurrenceFreq);

// Monday first, as the wire names "mo" .. "su".
enum class RecurrenceWeekday : std::uint8_t { kMo, kTu, kWe, kTh, kFr, kSa, kSu };
ORVEL_CONTRACT_TYPE(RecurrenceWeekday);

enum class ReminderMethod : std::uint8_t { kPopup, kEmail };
ORVEL_CONTRACT_TYPE(ReminderMethod);

// Whom the provider tells about a change. Anything but None reaches other people, so only
// the owner's own save in the front end may ask for it.
enum class SendUpdates : std::uint8_t { kAll, kExternalOnly, kNone };
ORVEL_CONTRACT_TYPE(SendUpdates);

// One BYDAY entry: 2 with Th is the second Thursday, -1 with Fr the last Friday.
struct RecurrenceDay {
  RecurrenceWeekday weekday{};
  std::optional<std::int32_t> ordinal;
  friend bool operator==(const RecurrenceDay&, const RecurrenceDay&) = default;
};
ORVEL_CONTRACT_TYPE(RecurrenceDay);

// A repeat rule as the front end edits it. `rule` and `unsupported` are filled by the
// system on output; `rule` is ignored on input.
struct Recurrence {
  RecurrenceFreq freq{};
  std::uint32_t interval = 1;
  std::vector<RecurrenceDay> by_day;
  std::vector<std::int32_t> by_month_day;
  std::optional<wire::Ts> until;
  std::optional<std::uint32_t> count;
  std::optional<std::string> rule;
  bool unsupported = false;
  friend bool operator==(const Recurrence&, const Recurrence&) = default;
};
ORVEL_CONTRACT_TYPE(Recurrence);

struct EventReminder {
  ReminderMethod method{};
  std::uint32_t minutes = 0;
  friend bool operator==(const EventReminder&, const EventReminder&) = default;
};
ORVEL_CONTRACT_TYPE(EventReminder);

struct EventAttendeeInput {
  std::string email;
  std::optional<std::string> name;
  std::optional<bool> optional;
  friend bool operator==(const EventAttendeeInput&, const EventAttendeeInput&) = default;
};
ORVEL_CONTRACT_TYPE(EventAttendeeInput);

struct ConferenceMeet {
  friend bool operator==(const ConferenceMeet&, const ConferenceMeet&) = default;
};
struct ConferenceUrl {
  std::string url;
  friend bool operator==(const ConferenceUrl&, const ConferenceUrl&) = default;
};
struct ConferenceNone {
  friend bool operator==(const ConferenceNone&, const ConferenceNone&) = default;
};
// The video call an event gets on save; tag "type": meet, url, none.
using ConferenceInput = std::variant<ConferenceMeet, ConferenceUrl, ConferenceNone>;
ORVEL_CONTRACT_TYPE(ConferenceInput);

// A new event (calendar.eventCreate, action kind eventCreate).
struct CalendarEventDraft {
  ids::CalendarId calendar_id;
  std::string title;
  wire::Ts starts_at;
  wire::Ts ends_at;
  bool all_day = false;
  std::optional<std::string> time_zone;
  std::optional<std::string> location;
  std::optional<std::string> description;
  std::optional<Recurrence> recurrence;
  std::optional<std::vector<EventReminder>> reminders;  // none: the calendar's defaults
  std::optional<ConferenceInput> conference;
  std::optional<std::vector<EventAttendeeInput>> attendees;
  std::optional<bool> busy;                 // none: busy
  std::optional<SendUpdates> send_updates;  // none: nobody is told
  std::optional<ids::AiEventId> ai_event_id;
  friend bool operator==(const CalendarEventDraft&, const CalendarEventDraft&) = default;
};
ORVEL_CONTRACT_TYPE(CalendarEventDraft);

// The change of an existing event. Optional members keep the field when none; patches
// keep, set or clear it.
struct CalendarEventPatch {
  std::optional<std::string> title;
  std::optional<wire::Ts> starts_at;
  std::optional<wire::Ts> ends_at;
  std::optional<bool> all_day;
  wire::Patch<std::string> time_zone;
  wire::Patch<std::string> location;
  wire::Patch<std::string> description;
  wire::Patch<Recurrence> recurrence;
  wire::Patch<std::vector<EventReminder>> reminders;  // clear: the calendar's defaults
  wire::Patch<ConferenceInput> conference;
  std::optional<std::vector<EventAttendeeInput>> attendees;  // the complete new list
  std::optional<bool> busy;
  friend bool operator==(const CalendarEventPatch&, const CalendarEventPatch&) = default;
};
ORVEL_CONTRACT_TYPE(CalendarEventPatch);

struct CalendarEventUpdateInput {
  ids::EventId event_id;
  std::optional<RecurrenceScope> scope;
  CalendarEventPatch patch;
  std::optional<SendUpdates> send_updates;
  friend bool operator==(const CalendarEventUpdateInput&,
                         const CalendarEventUpdateInput&) = default;
};
ORVEL_CONTRACT_TYPE(CalendarEventUpdateInput);

struct CalendarEventDeleteInput {
  ids::EventId event_id;
  std::optional<RecurrenceScope> scope;
  std::optional<SendUpdates> send_updates;
  friend bool operator==(const CalendarEventDeleteInput&,
                         const CalendarEventDeleteInput&) = default;
};
ORVEL_CONTRACT_TYPE(CalendarEventDeleteInput);

struct CalendarRsvpInput {
  ids::EventId event_id;
  enums::PartStat partstat{};
  friend bool operator==(const CalendarRsvpInput&, const CalendarRsvpInput&) = default;
};
ORVEL_CONTRACT_TYPE(CalendarRsvpInput);

// The job is the failed create's remote job: a database row id, not a stream JobId.
struct CalendarEventRetryInput {
  std::int64_t job_id = 0;
  friend bool operator==(const CalendarEventRetryInput&, const CalendarEventRetryInput&) = default;
};
ORVEL_CONTRACT_TYPE(CalendarEventRetryInput);

// message.body and the MCP tool "get_message".
struct MessageIdInput {
  ids::MessageId message_id;
  friend bool operator==(const MessageIdInput&, const MessageIdInput&) = default;
};
ORVEL_CONTRACT_TYPE(MessageIdInput);

// The video service of an event's conference link.
enum class VideoKind : std::uint8_t { kMeet, kZoom, kTeams, kWebex, kOther };
ORVEL_CONTRACT_TYPE(VideoKind);

// An event's video call: the link and, when known, the provider's display name.
struct EventConference {
  std::string url;
  VideoKind kind{};
  std::optional<std::string> name;
  friend bool operator==(const EventConference&, const EventConference&) = default;
};
ORVEL_CONTRACT_TYPE(EventConference);

// A guest's answer to an invitation; "awaiting" until one is given.
enum class AttendeeStatus : std::uint8_t { kAccepted, kTentative, kDeclined, kAwaiting };
ORVEL_CONTRACT_TYPE(AttendeeStatus);

// One guest or the organizer of an event, matched to a known person when possible.
struct CalendarEventPerson {
  std::string email;
  std::optional<std::string> name;
  AttendeeStatus status = AttendeeStatus::kAwaiting;
  bool organizer = false;
  bool optional = false;
  bool is_self = false;
  bool resource = false;
  std::optional<ids::ContactId> contact_id;
  std::optional<ids::ParticipantId> participant_id;
  friend bool operator==(const CalendarEventPerson&, const CalendarEventPerson&) = default;
};
ORVEL_CONTRACT_TYPE(CalendarEventPerson);

enum class CalendarEventKind : std::uint8_t {
  kEvent,
  kBirthday,
  kFocusTime,
  kOutOfOffice,
  kFromGmail,
};
ORVEL_CONTRACT_TYPE(CalendarEventKind);

// Where an entry of the Calendar screen comes from: the provider's calendar or the AI's
// reading of mail.
enum class EventOrigin : std::uint8_t { kProvider, kAi };
ORVEL_CONTRACT_TYPE(EventOrigin);

// A new Meet link asked for and not yet seen on the event.
enum class ConferenceStatus : std::uint8_t { kCreating, kFailed };
ORVEL_CONTRACT_TYPE(ConferenceStatus);

// One entry of the Calendar screen: a stored event, a local occurrence of a series, a
// creation still queued, or an event the AI proposed. `key` is unique within one answer.
struct CalendarEvent {
  std::string key;
  std::optional<ids::EventId> event_id;
  std::optional<ids::AiEventId> ai_event_id;
  std::optional<ids::CalendarId> calendar_id;
  ids::AccountId account_id;
  std::optional<std::string> color;
  std::string title;
  wire::Ts starts_at;
  wire::Ts ends_at;
  bool all_day = false;
  std::optional<std::string> time_zone;
  std::optional<std::string> location;
  std::optional<std::string> description;
  std::optional<EventConference> conference;
  bool recurring = false;
  std::optional<Recurrence> recurrence;
  std::optional<std::vector<EventReminder>> reminders;
  std::optional<CalendarEventPerson> organizer;
  std::vector<CalendarEventPerson> attendees;
  bool attendees_omitted = false;
  std::optional<AttendeeStatus> my_response;
  bool needs_answer = false;
  CalendarEventKind kind = CalendarEventKind::kEvent;
  bool busy = true;
  bool tentative = false;
  EventOrigin origin = EventOrigin::kProvider;
  std::vector<ids::MessageId> source_message_ids;
  std::optional<ids::ThreadId> source_thread_id;
  std::optional<std::string> html_link;
  bool editable = false;
  bool pending = false;
  std::optional<std::string> save_error;              // left out when none
  std::optional<ConferenceStatus> conference_status;  // left out when none
  friend bool operator==(const CalendarEvent&, const CalendarEvent&) = default;
};
ORVEL_CONTRACT_TYPE(CalendarEvent);

// calendar.events: the entries of the range with the span the calendars are synchronised
// for.
struct CalendarEventsOutput {
  std::vector<CalendarEvent> events;
  wire::Ts synced_from;
  wire::Ts synced_to;
  friend bool operator==(const CalendarEventsOutput&, const CalendarEventsOutput&) = default;
};
ORVEL_CONTRACT_TYPE(CalendarEventsOutput);

// calendar.event: a stored event, an AI event or a queued creation (a remote-job row id);
// the first present of the three wins.
struct CalendarEventGetInput {
  std::optional<ids::EventId> event_id;
  std::optional<ids::AiEventId> ai_event_id;
  std::optional<std::int64_t> job_id;
  friend bool operator==(const CalendarEventGetInput&, const CalendarEventGetInput&) = default;
};
ORVEL_CONTRACT_TYPE(CalendarEventGetInput);

// A calendar event found by the words of a mail search.
struct EventSearchHit {
  std::string key;
  std::optional<ids::EventId> event_id;
  std::optional<ids::AiEventId> ai_event_id;
  ids::AccountId account_id;
  std::optional<ids::CalendarId> calendar_id;
  std::optional<std::string> color;
  std::string title;
  wire::Ts starts_at;
  wire::Ts ends_at;
  bool all_day = false;
  std::optional<std::string> location;
  bool recurring = false;
  friend bool operator==(const EventSearchHit&, const EventSearchHit&) = default;
};
ORVEL_CONTRACT_TYPE(EventSearchHit);

// The guests of a stored event that a change would notify: its stored attendee list less
// the owner ("self"), resources and, when the owner organises it, the organizer; addresses
// lower-cased, sorted by bytes, without repeats. Malformed entries are skipped.
[[nodiscard]] std::vector<std::string> guest_addresses(
    const nlohmann::json& attendees, const std::optional<std::string>& organizer_email,
    bool organizer_is_self);

}  // namespace orvel::contract::types::sync
