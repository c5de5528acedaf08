/*
 * Describes the calendar part of the contract: the accepted strings of each enum, and for records
 * and unions the outside key, the C++ member behind it and how the key may be missing.
 * register_calendar_types hands these types to a Catalogue. Requests come in as a draft, as a
 * patch inside an update, or as one of the small inputs that name an event or a job; events go out
 * as CalendarEvent or EventSearchHit. Separately, guest_addresses reduces a JSON guest list to a
 * normal form that can be compared.
 */
#include "orvel/contract/types/sync.h"
#include "orvel/contract/catalogue.h"

#include <algorithm>
#include <array>
#include <string_view>

#include <nlohmann/json.hpp>

#include "orvel/base/ascii.h"
#include "orvel/base/unicode_space.h"
#include "orvel/contract/text.h"
#include "type_registration.h"

namespace orvel::contract::types::sync {

namespace {

// The element count is part of the array type: one name too many does not compile, but one too few
// compiles and leaves an empty string_view at the end. Change the count together with the names.
constexpr std::array<std::string_view, 3> kRecurrenceScopeNames = {"this", "following", "all"};
constexpr std::array<std::string_view, 4> kRecurrenceFreqNames = {"daily", "weekly", "monthly",
                                                                  "yearly"};
// Monday is at index 0 and Sunday at 6, whereas tm_wday in the C library counts Sunday as 0. Going
// from tm_wday to an index here takes (d + 6) % 7: Sunday 0 gives 6, Monday 1 gives 0.
constexpr std::array<std::string_view, 7> kWeekdayNames = {"mo", "tu", "we", "th",
                                                           "fr", "sa", "su"};
constexpr std::array<std::string_view, 2> kReminderMethodNames = {"popup", "email"};
constexpr std::array<std::string_view, 3> kSendUpdatesNames = {"all", "external_only", "none"};
constexpr std::array<std::string_view, 5> kVideoKindNames = {"meet", "zoom", "teams", "webex",
                                                             "other"};
constexpr std::array<std::string_view, 4> kAttendeeStatusNames = {"accepted", "tentative",
                                                                  "declined", "awaiting"};
constexpr std::array<std::string_view, 5> kEventKindNames = {"event", "birthday", "focus_time",
                                                             "out_of_office", "from_gmail"};
constexpr std::array<std::string_view, 2> kEventOriginNames = {"provider", "ai"};
constexpr std::array<std::string_view, 2> kConferenceStatusNames = {"creating", "failed"};

}  // namespace

// For a series of ten occurrences edited at the fourth, "this" touches only number 4, "following"
// touches 4 to 10 and leaves 1 to 3 as the older part of the split series, and "all" touches the
// ten.
ORVEL_CONTRACT_TYPE(RecurrenceScope) {
  // The local static is built on the first call and reused afterwards; the language makes
  // concurrent first calls wait until it is complete. Nothing in a builder chain may therefore
  // depend on state that changes later.
  static const TypeInfo info =
      EnumBuilder<RecurrenceScope>("RecurrenceScope")
          .values(kRecurrenceScopeNames)
          .describe(
              "Which occurrences of a recurring event an edit or a delete applies to: "
              "this occurrence only; this one and the following ones (the series is "
              "split); the whole series. A single event ignores it.")
          .build();
  return info;
}

// SECONDLY, MINUTELY and HOURLY, which RFC 5545 also knows, have no value here, so a provider rule
// that uses one of them cannot be expressed through freq.
ORVEL_CONTRACT_TYPE(RecurrenceFreq) {
  static const TypeInfo info =
      EnumBuilder<RecurrenceFreq>("RecurrenceFreq")
          .values(kRecurrenceFreqNames)
          .describe("The repeat frequency (RFC 5545 FREQ: DAILY, WEEKLY, MONTHLY, YEARLY).")
          .build();
  return info;
}

ORVEL_CONTRACT_TYPE(RecurrenceWeekday) {
  static const TypeInfo info =
      EnumBuilder<RecurrenceWeekday>("RecurrenceWeekday")
          .values(kWeekdayNames)
          .describe("A weekday (RFC 5545 BYDAY codes MO to SU, Monday first), in lower case.")
          .build();
  return info;
}

ORVEL_CONTRACT_TYPE(ReminderMethod) {
  static const TypeInfo info =
      EnumBuilder<ReminderMethod>("ReminderMethod")
          .values(kReminderMethodNames)
          .describe(
              "How a reminder reaches the owner: the provider's pop-up or e-mail "
              "reminder.")
          .build();
  return info;
}

ORVEL_CONTRACT_TYPE(SendUpdates) {
  static const TypeInfo info =
      EnumBuilder<SendUpdates>("SendUpdates")
          .values(kSendUpdatesNames)
          .describe(
              "Whom the provider notifies of a created, changed or deleted event: every "
              "guest; only guests outside the provider's calendar; nobody. Anything but "
              "\"none\" reaches other people and is asked for only by the owner's own "
              "save.")
          .build();
  return info;
}

// Without an ordinal the weekday stands alone, as in a weekly rule: "mo" corresponds to BYDAY=MO.
// A negative ordinal counts from the end of the period, so -2 with "mo" corresponds to -2MO, the
// last Monday but one.
ORVEL_CONTRACT_TYPE(RecurrenceDay) {
  static const TypeInfo info =
      RecordBuilder<RecurrenceDay>("RecurrenceDay")
          .field("weekday", &RecurrenceDay::weekday)
          .field("ordinal", &RecurrenceDay::ordinal, Presence::kOptional)
          .describe(
              "One BYDAY entry: a weekday, with an ordinal for monthly and yearly rules "
              "(2 with \"th\" is the second Thursday, -1 with \"fr\" the last Friday).")
          .build();
  return info;
}

// Weekly with interval 2 and byDay "mo" and "we" means Monday and Wednesday of every second week.
// Monthly with byMonthDay 15 and -1 means the 15th and the last day. Monthly with both lists empty
// repeats on the start's date. Both lists are required keys, so an empty list, not a missing key,
// asks for that fallback.
ORVEL_CONTRACT_TYPE(Recurrence) {
  // In RFC 5545 one rule carries UNTIL or COUNT, not both. When unsupported is true, the
  // structured fields do not tell the whole rule; a patch that should preserve it must leave
  // recurrence out, because "set" puts a new rule in its place.
  static const TypeInfo info =
      RecordBuilder<Recurrence>("Recurrence")
          .field("freq", &Recurrence::freq)
          .field("interval", &Recurrence::interval, Presence::kRequired,
                 "Every N days, weeks, months or years; at least 1.")
          .field("byDay", &Recurrence::by_day, Presence::kRequired,
                 "Weekly: the weekdays; monthly or yearly: one weekday with an ordinal. "
                 "Empty: the start's weekday or date.")
          .field("byMonthDay", &Recurrence::by_month_day, Presence::kRequired,
                 "Monthly: these days of the month, -1 being the last day. Empty: by weekday, "
                 "or the start's date.")
          .field("until", &Recurrence::until, Presence::kOptional,
                 "The rule ends after this instant (UNTIL).")
          .field("count", &Recurrence::count, Presence::kOptional,
                 "The rule ends after this many occurrences (COUNT). With until and count both "
                 "null the rule never ends.")
          .field("rule", &Recurrence::rule, Presence::kOptional,
                 "Output only: the provider's rule as text, for example "
                 "\"RRULE:FREQ=WEEKLY;BYDAY=MO\"; ignored on input.")
          .field("unsupported", &Recurrence::unsupported, Presence::kRequired,
                 "Output only: the provider's rule has parts that this record cannot show "
                 "(such as BYSETPOS or RDATE); an edit that keeps the recurrence leaves such a "
                 "rule untouched.")
          .describe(
              "A repeat rule as the front end's repeat choices edit it; the core turns it "
              "into the provider's RRULE and back.")
          .build();
  return info;
}

// The time is relative to the start, so moving the event moves the reminder: 30 minutes before a
// 14:00 start is 13:30, and 0 is the start itself.
ORVEL_CONTRACT_TYPE(EventReminder) {
  static const TypeInfo info =
      RecordBuilder<EventReminder>("EventReminder")
          .field("method", &EventReminder::method)
          .field("minutes", &EventReminder::minutes)
          .describe("One reminder, the given number of minutes before the event's start.")
          .build();
  return info;
}

// Holds what the owner may say about a guest. The guest's answer and the organizer, self and
// resource marks are found on CalendarEventPerson and not here, so a request cannot set them.
ORVEL_CONTRACT_TYPE(EventAttendeeInput) {
  static const TypeInfo info =
      RecordBuilder<EventAttendeeInput>("EventAttendeeInput", Strictness::kStrict)
          .field("email", &EventAttendeeInput::email)
          .field("name", &EventAttendeeInput::name, Presence::kOptional)
          .field("optional", &EventAttendeeInput::optional, Presence::kOptional)
          .describe(
              "A guest to invite or to keep on the guest list: address, display name "
              "and whether attendance is optional.")
          .build();
  return info;
}

ORVEL_CONTRACT_TYPE(ConferenceInput) {
  // The position of field() matters: it follows the variant whose struct owns the member, here
  // ConferenceUrl. "meet" and "none" need no further data; the link of a new Meet call is not
  // known at this point, since the provider creates it.
  static const TypeInfo info =
      UnionBuilder<ConferenceInput>("ConferenceInput")
          .variant<ConferenceMeet>("meet", "Meet")
          .variant<ConferenceUrl>("url", "Url")
          .field("url", &ConferenceUrl::url)
          .variant<ConferenceNone>("none", "None")
          .describe(
              "The video call an event gets when it is saved: a new Google Meet call "
              "created by the provider, a link the owner typed (kept apart from the "
              "location and shown as the call), or none.")
          .build();
  return info;
}

// Calendar, title, start, end and the all-day flag carry no optional mark, unlike the other keys.
// The patch has no calendarId, so the calendar chosen here cannot be changed through it.
ORVEL_CONTRACT_TYPE(CalendarEventDraft) {
  using D = CalendarEventDraft;
  // An absent key must not be read as empty or false. No busy key means busy; no reminders key
  // means the calendar's defaults, while an empty list means no reminder at all. A save with
  // aiEventId leaves the proposal unconfirmed while the creation is still queued, because the mark
  // waits for the provider.
  static const TypeInfo info =
      RecordBuilder<D>("CalendarEventDraft", Strictness::kStrict)
          .field("calendarId", &D::calendar_id)
          .field("title", &D::title)
          .field("startsAt", &D::starts_at)
          .field("endsAt", &D::ends_at)
          .field("allDay", &D::all_day)
          .field("timeZone", &D::time_zone, Presence::kOptional,
                 "The IANA time zone of the times; absent: the application's time zone.")
          .field("location", &D::location, Presence::kOptional)
          .field("description", &D::description, Presence::kOptional)
          .field("recurrence", &D::recurrence, Presence::kOptional)
          .field("reminders", &D::reminders, Presence::kOptional,
                 "Absent: the calendar's default reminders; a present list gives exactly "
                 "these reminders.")
          .field("conference", &D::conference, Presence::kOptional)
          .field("attendees", &D::attendees, Presence::kOptional)
          .field("busy", &D::busy, Presence::kOptional,
                 "True: the event marks the owner's time as busy; false: as free; absent: "
                 "busy.")
          .field("sendUpdates", &D::send_updates, Presence::kOptional)
          .field("aiEventId", &D::ai_event_id, Presence::kOptional,
                 "The AI-proposed event that this save confirms; its source mail stays linked "
                 "to the new event, and it is marked confirmed once the provider has the "
                 "event.")
          .describe(
              "A new calendar event as the owner saves it. Absent sendUpdates notifies "
              "nobody.")
          .build();
  return info;
}

// Title, times and the all-day flag can be replaced but not cleared, since they are only
// kOptional. Keys marked kPatchKeep know three cases: for location, an absent or null key leaves
// the old place, "set" gives a new one and "clear" leaves the event without one.
ORVEL_CONTRACT_TYPE(CalendarEventPatch) {
  using P = CalendarEventPatch;
  // With guests A, B and C stored, an attendees list of A and B drops C, and an empty list drops
  // all three; to add one guest the caller sends the old ones too. An absent busy keeps the
  // current value here, whereas in the draft it means busy.
  static const TypeInfo info =
      RecordBuilder<P>("CalendarEventPatch", Strictness::kStrict)
          .field("title", &P::title, Presence::kOptional)
          .field("startsAt", &P::starts_at, Presence::kOptional)
          .field("endsAt", &P::ends_at, Presence::kOptional)
          .field("allDay", &P::all_day, Presence::kOptional)
          .field("timeZone", &P::time_zone, Presence::kPatchKeep)
          .field("location", &P::location, Presence::kPatchKeep)
          .field("description", &P::description, Presence::kPatchKeep)
          .field("recurrence", &P::recurrence, Presence::kPatchKeep,
                 "\"set\" gives a new rule; \"clear\" means the event does not repeat any "
                 "more.")
          .field("reminders", &P::reminders, Presence::kPatchKeep,
                 "\"clear\" goes back to the calendar's default reminders; \"set\" with an "
                 "empty list means no reminders.")
          .field("conference", &P::conference, Presence::kPatchKeep,
                 "\"clear\" removes the video call.")
          .field("attendees", &P::attendees, Presence::kOptional)
          .field("busy", &P::busy, Presence::kOptional)
          .describe(
              "The fields that a change of an existing event sets. An absent or null key "
              "keeps the current value; the patch keys may also clear a value. A present "
              "attendees list is the complete new guest list.")
          .build();
  return info;
}

// Scope and sendUpdates sit beside the patch because they steer this one change and are not
// properties of the event. Since each patch key may be absent, an empty patch is a valid shape
// that changes no field.
ORVEL_CONTRACT_TYPE(CalendarEventUpdateInput) {
  using U = CalendarEventUpdateInput;
  static const TypeInfo info = RecordBuilder<U>("CalendarEventUpdateInput", Strictness::kStrict)
                                   .field("eventId", &U::event_id)
                                   .field("scope", &U::scope, Presence::kOptional)
                                   .field("patch", &U::patch)
                                   .field("sendUpdates", &U::send_updates, Presence::kOptional)
                                   .build();
  return info;
}

ORVEL_CONTRACT_TYPE(CalendarEventDeleteInput) {
  using X = CalendarEventDeleteInput;
  static const TypeInfo info = RecordBuilder<X>("CalendarEventDeleteInput", Strictness::kStrict)
                                   .field("eventId", &X::event_id)
                                   .field("scope", &X::scope, Presence::kOptional)
                                   .field("sendUpdates", &X::send_updates, Presence::kOptional)
                                   .build();
  return info;
}

ORVEL_CONTRACT_TYPE(CalendarRsvpInput) {
  static const TypeInfo info =
      RecordBuilder<CalendarRsvpInput>("CalendarRsvpInput", Strictness::kStrict)
          .field("eventId", &CalendarRsvpInput::event_id)
          .field("partstat", &CalendarRsvpInput::partstat)
          .build();
  return info;
}

// Takes a job id and no event id: a creation that is still queued is known by its remote job, as
// the "p" keys of CalendarEvent show.
ORVEL_CONTRACT_TYPE(CalendarEventRetryInput) {
  static const TypeInfo info =
      RecordBuilder<CalendarEventRetryInput>("CalendarEventRetryInput", Strictness::kStrict)
          .field("jobId", &CalendarEventRetryInput::job_id)
          .build();
  return info;
}

ORVEL_CONTRACT_TYPE(VideoKind) {
  static const TypeInfo info = EnumBuilder<VideoKind>("VideoKind")
                                   .values(kVideoKindNames)
                                   .describe("The video service of a conference link, by its host.")
                                   .build();
  return info;
}

ORVEL_CONTRACT_TYPE(EventConference) {
  static const TypeInfo info = RecordBuilder<EventConference>("EventConference")
                                   .field("url", &EventConference::url)
                                   .field("kind", &EventConference::kind)
                                   .field("name", &EventConference::name, Presence::kOptional,
                                          "The provider's display name of the service, when known.")
                                   .describe("The video call of an event.")
                                   .build();
  return info;
}

ORVEL_CONTRACT_TYPE(AttendeeStatus) {
  static const TypeInfo info =
      EnumBuilder<AttendeeStatus>("AttendeeStatus")
          .values(kAttendeeStatusNames)
          .describe("A guest's answer to an invitation; \"awaiting\" while none is given.")
          .build();
  return info;
}

// The name may be missing, so code that shows a person needs the address as a fallback. The
// "optional" key has no optional mark here, while EventAttendeeInput lets the caller leave it out.
ORVEL_CONTRACT_TYPE(CalendarEventPerson) {
  using P = CalendarEventPerson;
  static const TypeInfo info =
      RecordBuilder<P>("CalendarEventPerson")
          .field("email", &P::email)
          .field("name", &P::name, Presence::kOptional)
          .field("status", &P::status)
          .field("organizer", &P::organizer)
          .field("optional", &P::optional)
          .field("isSelf", &P::is_self)
          .field("resource", &P::resource, Presence::kRequired, "A room or other resource.")
          .field("contactId", &P::contact_id, Presence::kOptional)
          .field("participantId", &P::participant_id, Presence::kOptional)
          .describe("A guest or the organizer of an event. Untrusted data from the provider.")
          .build();
  return info;
}

ORVEL_CONTRACT_TYPE(CalendarEventKind) {
  static const TypeInfo info =
      EnumBuilder<CalendarEventKind>("CalendarEventKind").values(kEventKindNames).build();
  return info;
}

ORVEL_CONTRACT_TYPE(EventOrigin) {
  static const TypeInfo info =
      EnumBuilder<EventOrigin>("EventOrigin")
          .values(kEventOriginNames)
          .describe("The provider's calendar, or an event the AI proposed from mail.")
          .build();
  return info;
}

// No value stands for a call that arrived. The field on CalendarEvent is kOmitEmpty, so readers
// must accept an event without this key and take the link from conference.
ORVEL_CONTRACT_TYPE(ConferenceStatus) {
  static const TypeInfo info =
      EnumBuilder<ConferenceStatus>("ConferenceStatus")
          .values(kConferenceStatusNames)
          .describe("A new Meet link was asked for: still being created, or it never came.")
          .build();
  return info;
}

// The prefix of key names the id space, so equal numbers do not collide: event 42 is "e42", AI
// event 42 is "a42" and queued job 42 is "p42". An occurrence of the series with template 7 gets
// "r7-" plus its start, which separates it from its siblings.
ORVEL_CONTRACT_TYPE(CalendarEvent) {
  using E = CalendarEvent;
  // The ids are optional because an entry can be a provider event, an AI proposal or a queued
  // creation; use key, which is required, to tell entries apart. Null is not simply "unknown"
  // here: in reminders and myResponse it has the meaning given beside the field.
  static const TypeInfo info =
      RecordBuilder<E>("CalendarEvent")
          .field("key", &E::key, Presence::kRequired,
                 "Unique within one answer and shared by listing, detail and search: \"e\" + "
                 "event id, \"r\" + template event id + \"-\" + occurrence start, \"p\" + "
                 "remote-job id of a queued creation, \"a\" + AI event id.")
          .field("eventId", &E::event_id, Presence::kOptional)
          .field("aiEventId", &E::ai_event_id, Presence::kOptional)
          .field("calendarId", &E::calendar_id, Presence::kOptional)
          .field("accountId", &E::account_id)
          .field("color", &E::color, Presence::kOptional)
          .field("title", &E::title)
          .field("startsAt", &E::starts_at)
          .field("endsAt", &E::ends_at)
          .field("allDay", &E::all_day)
          .field("timeZone", &E::time_zone, Presence::kOptional)
          .field("location", &E::location, Presence::kOptional)
          .field("description", &E::description, Presence::kOptional)
          .field("conference", &E::conference, Presence::kOptional)
          .field("recurring", &E::recurring)
          .field("recurrence", &E::recurrence, Presence::kOptional)
          .field("reminders", &E::reminders, Presence::kOptional,
                 "Null: the calendar's default reminders.")
          .field("organizer", &E::organizer, Presence::kOptional)
          .field("attendees", &E::attendees)
          .field("attendeesOmitted", &E::attendees_omitted)
          .field("myResponse", &E::my_response, Presence::kOptional,
                 "The owner's answer as a guest; null when the owner is not a guest who can "
                 "answer.")
          .field("needsAnswer", &E::needs_answer)
          .field("kind", &E::kind)
          .field("busy", &E::busy)
          .field("tentative", &E::tentative)
          .field("origin", &E::origin)
          .field("sourceMessageIds", &E::source_message_ids)
          .field("sourceThreadId", &E::source_thread_id, Presence::kOptional)
          .field("htmlLink", &E::html_link, Presence::kOptional)
          .field("editable", &E::editable)
          .field("pending", &E::pending, Presence::kRequired,
                 "A change of the owner's is queued and not yet confirmed by the provider.")
          .field("saveError", &E::save_error, Presence::kOmitEmpty)
          .field("conferenceStatus", &E::conference_status, Presence::kOmitEmpty)
          .describe(
              "One entry of the Calendar screen. Titles, descriptions and names are untrusted "
              "data from the provider and from mail.")
          .build();
  return info;
}

// The range is half open: with syncedFrom 100 and syncedTo 200, the instant 100 is covered and 200
// is not, so neighbouring ranges join without overlap. An empty events list says nothing about
// times outside the range.
ORVEL_CONTRACT_TYPE(CalendarEventsOutput) {
  using O = CalendarEventsOutput;
  static const TypeInfo info =
      RecordBuilder<O>("CalendarEventsOutput")
          .field("events", &O::events)
          .field("syncedFrom", &O::synced_from)
          .field("syncedTo", &O::synced_to, Presence::kRequired,
                 "The calendars are synchronised for [syncedFrom, syncedTo).")
          .build();
  return info;
}

// With eventId 5 and jobId 9 both sent, 5 is used and 9 is ignored. Each key is optional because
// one is enough, so the presence marks do not ensure that one is given.
ORVEL_CONTRACT_TYPE(CalendarEventGetInput) {
  using G = CalendarEventGetInput;
  static const TypeInfo info =
      RecordBuilder<G>("CalendarEventGetInput", Strictness::kStrict)
          .field("eventId", &G::event_id, Presence::kOptional)
          .field("aiEventId", &G::ai_event_id, Presence::kOptional)
          .field("jobId", &G::job_id, Presence::kOptional,
                 "The remote job of a creation still queued.")
          .describe("One of the three ids; the first present in this order wins.")
          .build();
  return info;
}

// A shorter form of CalendarEvent, without description, guests or reminders. Its key follows the
// same scheme, so a hit can be matched with an entry of the listing.
ORVEL_CONTRACT_TYPE(EventSearchHit) {
  using H = EventSearchHit;
  static const TypeInfo info =
      RecordBuilder<H>("EventSearchHit")
          .field("key", &H::key)
          .field("eventId", &H::event_id, Presence::kOptional)
          .field("aiEventId", &H::ai_event_id, Presence::kOptional)
          .field("accountId", &H::account_id)
          .field("calendarId", &H::calendar_id, Presence::kOptional)
          .field("color", &H::color, Presence::kOptional)
          .field("title", &H::title)
          .field("startsAt", &H::starts_at)
          .field("endsAt", &H::ends_at)
          .field("allDay", &H::all_day)
          .field("location", &H::location, Presence::kOptional)
          .field("recurring", &H::recurring)
          .describe("A calendar event whose texts hold the words searched.")
          .build();
  return info;
}

ORVEL_CONTRACT_TYPE(MessageIdInput) {
  static const TypeInfo info = RecordBuilder<MessageIdInput>("MessageIdInput", Strictness::kStrict)
                                   .field("messageId", &MessageIdInput::message_id)
                                   .build();
  return info;
}

namespace {

// True only for a key that holds the JSON value true. The end check guards the dereference, and
// the boolean check guards get<bool>, which throws on other types. A missing key, the text "true"
// and the number 1 thus give false and no exception.
bool flag_set(const nlohmann::json& entry, const char* key) {
  auto it = entry.find(key);
  return it != entry.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

// Returns the guests other than the owner, without rooms, in lower case, sorted and unique, so
// lists that name the same people compare equal whatever their order, case or repeats. Entries
// with the texts "B", "a" and " b " give "a", "b". Entries without a usable address are skipped,
// not reported.
std::vector<std::string> guest_addresses(const nlohmann::json& attendees,
                                         const std::optional<std::string>& organizer_email,
                                         bool organizer_is_self) {
  std::vector<std::string> out;
  // Null, an object or another non-array gives an empty list, the same result as an array without
  // usable guests, so a caller cannot tell these cases apart.
  if (!attendees.is_array()) return out;
  // Without an organizer address this is empty and can match only an entry without an address,
  // which would be dropped further down in any case.
  const std::string organizer = organizer_email.value_or(std::string());
  for (const auto& entry : attendees) {
    // Stays empty for an entry that is not an object or has no string under "email"; the type is
    // tested first because get<std::string> throws on other types.
    std::string email;
    if (entry.is_object()) {
      auto it = entry.find("email");
      if (it != entry.end() && it->is_string()) email = it->get<std::string>();
    }
    const bool is_object = entry.is_object();
    if (is_object && flag_set(entry, "self")) continue;
    // When the owner organises the event, his entry may lack the self flag, so the organizer flag
    // or the organizer's address also identifies him. When somebody else organises it, this test
    // is skipped and the organizer stays in the list like another guest.
    if (organizer_is_self &&
        ((is_object && flag_set(entry, "organizer")) || base::ascii_iequals(email, organizer))) {
      continue;
    }
    if (is_object && flag_set(entry, "resource")) continue;
    // Trimmed as the guest addresses a request carries are, so the two lists compare.
    std::string lowered = text::lower(base::trim_unicode_space(email));
    // Catches entries without an address and those holding only white space, since the trim comes
    // first.
    if (lowered.empty()) continue;
    out.push_back(std::move(lowered));
  }
  // std::unique removes only neighbouring equals, so the sort must come first: "b", "a", "b"
  // becomes "a", "b", "b" and then "a", "b".
  std::sort(out.begin(), out.end());
  // unique moves the kept strings to the front and returns their new end; the erase cuts off the
  // leftover tail, which size() would otherwise still count.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace orvel::contract::types::sync

namespace orvel::contract {

// Adds each type described above once. A new type needs its line here as well as its block:
// without the line it compiles but is not added by this function. The order is not that of the
// blocks; MessageIdInput is last above and in the middle here.
void register_calendar_types(Catalogue& catalogue) {
  namespace sync = types::sync;
  catalogue.add<sync::RecurrenceScope>();
  catalogue.add<sync::RecurrenceFreq>();
  catalogue.add<sync::RecurrenceWeekday>();
  catalogue.add<sync::ReminderMethod>();
  catalogue.add<sync::SendUpdates>();
  catalogue.add<sync::RecurrenceDay>();
  catalogue.add<sync::Recurrence>();
  catalogue.add<sync::EventReminder>();
  catalogue.add<sync::EventAttendeeInput>();
  catalogue.add<sync::ConferenceInput>();
  catalogue.add<sync::CalendarEventDraft>();
  catalogue.add<sync::CalendarEventPatch>();
  catalogue.add<sync::CalendarEventUpdateInput>();
  catalogue.add<sync::CalendarEventDeleteInput>();
  catalogue.add<sync::CalendarRsvpInput>();
  catalogue.add<sync::CalendarEventRetryInput>();
  catalogue.add<sync::MessageIdInput>();
  catalogue.add<sync::VideoKind>();
  catalogue.add<sync::EventConference>();
  catalogue.add<sync::AttendeeStatus>();
  catalogue.add<sync::CalendarEventPerson>();
  catalogue.add<sync::CalendarEventKind>();
  catalogue.add<sync::EventOrigin>();
  catalogue.add<sync::ConferenceStatus>();
  catalogue.add<sync::CalendarEvent>();
  catalogue.add<sync::CalendarEventsOutput>();
  catalogue.add<sync::CalendarEventGetInput>();
  catalogue.add<sync::EventSearchHit>();
}

}  // namespace orvel::contract
