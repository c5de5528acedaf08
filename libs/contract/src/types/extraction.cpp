// Declarations of the extraction records, the code strip, paper and to-do records.
#include "orvel/contract/types/extraction.h"
#include "orvel/contract/catalogue.h"

#include <array>
#include <string_view>
#include "type_registration.h"

namespace orvel::contract::types::extraction {

namespace {
// These string arrays hold the outside spellings of the enums declared further down. No enumerator
// is named beside a string, so compare the order with the enum in the header before inserting or
// moving an entry. They are constexpr views of string literals, so they are ready before any
// dynamic initialisation runs and the text they point at lives as long as the program.
constexpr std::array<std::string_view, 3> kTodoStatusFilters = {"open", "done", "all"};
// The array size is written by hand, and the compiler catches a mismatch in one direction. A fifth
// string with the size left at 4 does not compile, but raising the size to 5 without adding a
// string does, and the last entry is then an empty view.
constexpr std::array<std::string_view, 4> kAiEventStatuses = {"proposed", "linked", "confirmed",
                                                              "dismissed"};
constexpr std::array<std::string_view, 3> kAiEventModes = {"off", "suggest", "create"};
// The word "proposed" also stands in kAiEventStatuses and kMeetingRoles. The three arrays feed
// three separate enums, so renaming it in one leaves the other two as they were.
constexpr std::array<std::string_view, 4> kMeetingSources = {"calendar", "invite", "proposed",
                                                             "added_from_mail"};
// Multi-word enum values use underscores, as in "invite_only" here and "added_from_mail" above,
// while record field names use camel case, as in "allDay". Both spellings are part of the
// contract, so bringing them into line would change what the other side reads.
constexpr std::array<std::string_view, 6> kMeetingRoles = {"guest",    "organizer",   "own",
                                                           "proposed", "invite_only", "readonly"};
// The same four words are the field names of MeetingTally. A status added here has no counter
// there until that record gains a matching field.
constexpr std::array<std::string_view, 4> kGuestStatuses = {"accepted", "tentative", "declined",
                                                            "awaiting"};
constexpr std::array<std::string_view, 2> kRsvpChannels = {"event", "mail"};
}  // namespace

// The code and the link are independent and both optional, so a reader must cope with either one
// alone. The link is described by a host and an index, with no field for its full address. The
// trusted and expiresAt fields carry no presence marker, unlike the three above them.
ORVEL_CONTRACT_TYPE(OtpExtraction) {
  // The description is built once, on the first call, and the language makes that first
  // initialisation thread-safe. Later calls return the same object, which is why a reference can
  // be returned. Keeping it inside the function also avoids depending on the order in which source
  // files initialise their globals. The builder chain must not lead back into this same function,
  // because re-entering a static's initialisation is undefined. The other declarations follow the
  // same pattern.
  static const TypeInfo info =
      RecordBuilder<OtpExtraction>("OtpExtraction")
          .field("code", &OtpExtraction::code, Presence::kOptional)
          .field("magicLinkHost", &OtpExtraction::magic_link_host, Presence::kOptional)
          .field("magicLinkIdx", &OtpExtraction::magic_link_idx, Presence::kOptional)
          .field("trusted", &OtpExtraction::trusted)
          .field("expiresAt", &OtpExtraction::expires_at)
          .describe("A one-time code and/or a sign-in link found in a message.")
          .build();
  return info;
}

// Start and end are optional while allDay is not, so a set allDay does not prove that a date was
// found. Whether an answer can be sent has its own field, rsvpPossible, and need not be inferred
// from the presence of eventId or organizer.
ORVEL_CONTRACT_TYPE(InviteExtraction) {
  static const TypeInfo info =
      RecordBuilder<InviteExtraction>("InviteExtraction")
          .field("eventId", &InviteExtraction::event_id, Presence::kOptional)
          .field("title", &InviteExtraction::title)
          .field("startsAt", &InviteExtraction::starts_at, Presence::kOptional)
          .field("endsAt", &InviteExtraction::ends_at, Presence::kOptional)
          .field("allDay", &InviteExtraction::all_day)
          .field("location", &InviteExtraction::location, Presence::kOptional)
          .field("organizer", &InviteExtraction::organizer, Presence::kOptional)
          .field("myStatus", &InviteExtraction::my_status, Presence::kOptional)
          .field("rsvpPossible", &InviteExtraction::rsvp_possible)
          .describe("The facts of a calendar invitation carried by a message.")
          .build();
  return info;
}

// All six fields are optional, so a record with none of them still has a valid shape. A receipt
// may, for example, give vendor and amount and leave out due. Code reading it has to check each
// field by itself.
ORVEL_CONTRACT_TYPE(PaperFields) {
  static const TypeInfo info = RecordBuilder<PaperFields>("PaperFields")
                                   .field("vendor", &PaperFields::vendor, Presence::kOptional)
                                   .field("amount", &PaperFields::amount, Presence::kOptional)
                                   .field("vat", &PaperFields::vat, Presence::kOptional)
                                   .field("number", &PaperFields::number, Presence::kOptional)
                                   .field("issued", &PaperFields::issued, Presence::kOptional)
                                   .field("due", &PaperFields::due, Presence::kOptional)
                                   .describe("Paper-trail fields of an invoice or receipt.")
                                   .build();
  return info;
}

// Either half may be missing: a message can propose a time without a topic, or a topic without a
// time. Compare AiEvent, where title and startsAt carry no optional marker.
ORVEL_CONTRACT_TYPE(MeetingExtraction) {
  static const TypeInfo info = RecordBuilder<MeetingExtraction>("MeetingExtraction")
                                   .field("when", &MeetingExtraction::when, Presence::kOptional)
                                   .field("what", &MeetingExtraction::what, Presence::kOptional)
                                   .describe("The time and topic of a meeting a message proposes.")
                                   .build();
  return info;
}

// The identifiers around otp lead from a strip entry back to its extraction, message, thread and
// account. None of the seven fields is marked optional, so the code that fills an entry needs a
// value for each.
ORVEL_CONTRACT_TYPE(OtpItem) {
  static const TypeInfo info = RecordBuilder<OtpItem>("OtpItem")
                                   .field("extractionId", &OtpItem::extraction_id)
                                   .field("messageId", &OtpItem::message_id)
                                   .field("threadId", &OtpItem::thread_id)
                                   .field("accountId", &OtpItem::account_id)
                                   .field("sender", &OtpItem::sender)
                                   .field("otp", &OtpItem::otp)
                                   .field("receivedAt", &OtpItem::received_at)
                                   .describe("One entry of the one-time-code strip.")
                                   .build();
  return info;
}

// The list is wrapped in a record instead of being the output itself, so another field can later
// stand beside items without changing the outer shape.
ORVEL_CONTRACT_TYPE(OtpListOutput) {
  static const TypeInfo info =
      RecordBuilder<OtpListOutput>("OtpListOutput").field("items", &OtpListOutput::items).build();
  return info;
}

// The edited field stands next to fields, not inside it, so it speaks for the record as a whole
// and cannot tell which field was changed. Since fields is not optional, a message with nothing
// found is expressed by an empty PaperFields and not by leaving the field out.
ORVEL_CONTRACT_TYPE(PaperInfo) {
  static const TypeInfo info = RecordBuilder<PaperInfo>("PaperInfo")
                                   .field("extractionId", &PaperInfo::extraction_id)
                                   .field("messageId", &PaperInfo::message_id)
                                   .field("fields", &PaperInfo::fields)
                                   .field("edited", &PaperInfo::edited)
                                   .describe("The paper-trail fields of one message.")
                                   .build();
  return info;
}

ORVEL_CONTRACT_TYPE(TodoStatusFilter) {
  static const TypeInfo info =
      EnumBuilder<TodoStatusFilter>("TodoStatusFilter").values(kTodoStatusFilters).build();
  return info;
}

ORVEL_CONTRACT_TYPE(TodoItem) {
  static const TypeInfo info = RecordBuilder<TodoItem>("TodoItem")
                                   .field("todoId", &TodoItem::todo_id)
                                   .field("text", &TodoItem::text)
                                   .field("due", &TodoItem::due, Presence::kOptional)
                                   .field("owner", &TodoItem::owner)
                                   .field("done", &TodoItem::done)
                                   .field("threadId", &TodoItem::thread_id, Presence::kOptional)
                                   .field("messageId", &TodoItem::message_id, Presence::kOptional)
                                   .field("accountId", &TodoItem::account_id)
                                   .field("createdAt", &TodoItem::created_at)
                                   .describe("One to-do.")
                                   .build();
  return info;
}

// Strictness::kStrict is passed here and for the other two inputs in this namespace, while the
// records that carry results leave the argument out. Both filters are optional, so an input with
// neither has a valid shape.
ORVEL_CONTRACT_TYPE(TodoListInput) {
  static const TypeInfo info =
      RecordBuilder<TodoListInput>("TodoListInput", Strictness::kStrict)
          .field("status", &TodoListInput::status, Presence::kOptional)
          .field("accountIds", &TodoListInput::account_ids, Presence::kOptional)
          .build();
  return info;
}

ORVEL_CONTRACT_TYPE(TodoUpdateInput) {
  static const TypeInfo info =
      RecordBuilder<TodoUpdateInput>("TodoUpdateInput", Strictness::kStrict)
          .field("todoId", &TodoUpdateInput::todo_id)
          .field("done", &TodoUpdateInput::done, Presence::kPatchKeep)
          .field("text", &TodoUpdateInput::text, Presence::kPatchKeep)
          .field("due", &TodoUpdateInput::due, Presence::kPatchKeep)
          .field("dismissed", &TodoUpdateInput::dismissed, Presence::kPatchKeep)
          .build();
  return info;
}

// Dismissal is a status of its own, so a dismissed meeting can still be described by an AiEvent
// record instead of having to vanish.
ORVEL_CONTRACT_TYPE(AiEventStatus) {
  static const TypeInfo info = EnumBuilder<AiEventStatus>("AiEventStatus")
                                   .values(kAiEventStatuses)
                                   .describe("Where a meeting read out of mail stands.")
                                   .build();
  return info;
}

// Being switched off is one of the modes and not a separate flag, so a single value settles both
// whether the feature runs and how far it goes.
ORVEL_CONTRACT_TYPE(AiEventMode) {
  static const TypeInfo info = EnumBuilder<AiEventMode>("AiEventMode")
                                   .values(kAiEventModes)
                                   .describe(
                                       "Whether calendar AI from mail is off, "
                                       "suggests or creates events.")
                                   .build();
  return info;
}

// The startsAt field is not optional, so a proposal whose time was not found cannot be expressed
// here, though MeetingExtraction can hold it. An unknown end is allowed. The single optional
// threadId is separate from the sourceThreadIds list, so do not take one for the other. The status
// is the one at read time: code that acts on it later may be working from an outdated value.
ORVEL_CONTRACT_TYPE(AiEvent) {
  static const TypeInfo info =
      RecordBuilder<AiEvent>("AiEvent")
          .field("aiEventId", &AiEvent::ai_event_id)
          .field("accountId", &AiEvent::account_id)
          .field("title", &AiEvent::title)
          .field("startsAt", &AiEvent::starts_at)
          .field("endsAt", &AiEvent::ends_at, Presence::kOptional)
          .field("allDay", &AiEvent::all_day)
          .field("location", &AiEvent::location, Presence::kOptional)
          .field("status", &AiEvent::status)
          .field("eventId", &AiEvent::event_id, Presence::kOptional)
          .field("threadId", &AiEvent::thread_id, Presence::kOptional)
          .field("sourceMessageIds", &AiEvent::source_message_ids)
          .field("sourceThreadIds", &AiEvent::source_thread_ids)
          .field("sender", &AiEvent::sender, Presence::kOptional)
          .field("notes", &AiEvent::notes, Presence::kOmitEmpty)
          .describe("A meeting read out of mail, with its status at read time.")
          .build();
  return info;
}

// The provider's identifier is returned beside the item and under a different name from AiEvent's
// eventId, so do not treat the two as interchangeable. It is optional, and callers must handle a
// dismissal that comes back without it.
ORVEL_CONTRACT_TYPE(AiEventDismissOutput) {
  static const TypeInfo info =
      RecordBuilder<AiEventDismissOutput>("AiEventDismissOutput")
          .field("item", &AiEventDismissOutput::item)
          .field("providerEventId", &AiEventDismissOutput::provider_event_id, Presence::kOptional)
          .build();
  return info;
}

// The source says how a meeting reached Home, while MeetingRole says what part the owner has in
// it. MeetingDetail carries both, so neither has to be derived from the other.
ORVEL_CONTRACT_TYPE(MeetingSource) {
  static const TypeInfo info = EnumBuilder<MeetingSource>("MeetingSource")
                                   .values(kMeetingSources)
                                   .describe("Where a meeting on Home comes from.")
                                   .build();
  return info;
}

ORVEL_CONTRACT_TYPE(MeetingRole) {
  static const TypeInfo info = EnumBuilder<MeetingRole>("MeetingRole")
                                   .values(kMeetingRoles)
                                   .describe("The owner's part in a meeting.")
                                   .build();
  return info;
}

ORVEL_CONTRACT_TYPE(GuestStatus) {
  static const TypeInfo info = EnumBuilder<GuestStatus>("GuestStatus")
                                   .values(kGuestStatuses)
                                   .describe("A guest's answer to a meeting.")
                                   .build();
  return info;
}

ORVEL_CONTRACT_TYPE(RsvpChannel) {
  static const TypeInfo info = EnumBuilder<RsvpChannel>("RsvpChannel")
                                   .values(kRsvpChannels)
                                   .describe("How an answer to an invitation is sent.")
                                   .build();
  return info;
}

// The outside name "short" is a C++ keyword and cannot name a member, hence short_name. The
// difference is in minutes because zones are not always whole hours apart: 5 hours 30 minutes is
// 330, which an hour count could not hold. The declaration does not say which zone is subtracted
// from which, so check the code that fills it before relying on the sign.
ORVEL_CONTRACT_TYPE(TzHint) {
  static const TypeInfo info = RecordBuilder<TzHint>("TzHint")
                                   .field("iana", &TzHint::iana)
                                   .field("short", &TzHint::short_name)
                                   .field("city", &TzHint::city)
                                   .field("diffMinutes", &TzHint::diff_minutes)
                                   .describe("The zone of an event set in another time zone.")
                                   .build();
  return info;
}

// The text and both links are unmarked, so they come as a set. The optional part is place in
// MeetingDetail, which lets a meeting without a location leave out the whole object instead of
// sending blank parts.
ORVEL_CONTRACT_TYPE(MeetingPlace) {
  static const TypeInfo info = RecordBuilder<MeetingPlace>("MeetingPlace")
                                   .field("text", &MeetingPlace::text)
                                   .field("googleUrl", &MeetingPlace::google_url)
                                   .field("appleUrl", &MeetingPlace::apple_url)
                                   .build();
  return info;
}

// A calendar may lack a name or a colour, but the account address is not optional, so a card can
// still tell which account the meeting belongs to.
ORVEL_CONTRACT_TYPE(MeetingCalendar) {
  static const TypeInfo info = RecordBuilder<MeetingCalendar>("MeetingCalendar")
                                   .field("name", &MeetingCalendar::name, Presence::kOptional)
                                   .field("color", &MeetingCalendar::color, Presence::kOptional)
                                   .field("accountAddress", &MeetingCalendar::account_address)
                                   .field("reminders", &MeetingCalendar::reminders)
                                   .build();
  return info;
}

// The name is optional, so a display needs another label when it is missing; kind and url are the
// two values it can count on.
ORVEL_CONTRACT_TYPE(MeetingVideo) {
  static const TypeInfo info = RecordBuilder<MeetingVideo>("MeetingVideo")
                                   .field("kind", &MeetingVideo::kind)
                                   .field("url", &MeetingVideo::url)
                                   .field("name", &MeetingVideo::name, Presence::kOptional)
                                   .build();
  return info;
}

// The field called optional is a property of the guest and has nothing to do with
// Presence::kOptional; it is itself a field without a marker. The name may be missing, which
// leaves email as the value to identify or show a guest by.
ORVEL_CONTRACT_TYPE(MeetingGuest) {
  static const TypeInfo info = RecordBuilder<MeetingGuest>("MeetingGuest")
                                   .field("name", &MeetingGuest::name, Presence::kOptional)
                                   .field("email", &MeetingGuest::email)
                                   .field("status", &MeetingGuest::status)
                                   .field("organizer", &MeetingGuest::organizer)
                                   .field("optional", &MeetingGuest::optional)
                                   .field("isSelf", &MeetingGuest::is_self)
                                   .build();
  return info;
}

// The counters stand apart from the guest list on purpose of shape: MeetingDetail also carries
// guestsOmitted beside guests, so the length of that list must not be taken for the sum of these
// four.
ORVEL_CONTRACT_TYPE(MeetingTally) {
  static const TypeInfo info = RecordBuilder<MeetingTally>("MeetingTally")
                                   .field("accepted", &MeetingTally::accepted)
                                   .field("tentative", &MeetingTally::tentative)
                                   .field("declined", &MeetingTally::declined)
                                   .field("awaiting", &MeetingTally::awaiting)
                                   .build();
  return info;
}

// MeetingDetail keeps this text in a field separate from notes, so set phrases can be shown
// differently or hidden without being lost. The kind travels with the text, so a reader need not
// work it out again.
ORVEL_CONTRACT_TYPE(MeetingBoilerplate) {
  static const TypeInfo info = RecordBuilder<MeetingBoilerplate>("MeetingBoilerplate")
                                   .field("text", &MeetingBoilerplate::text)
                                   .field("kind", &MeetingBoilerplate::kind)
                                   .build();
  return info;
}

// The reference is to a thread and not to a single message. Sender and subject may be missing, so
// a link to the mail has to work with the thread and the time alone.
ORVEL_CONTRACT_TYPE(MeetingMail) {
  static const TypeInfo info = RecordBuilder<MeetingMail>("MeetingMail")
                                   .field("threadId", &MeetingMail::thread_id)
                                   .field("sender", &MeetingMail::sender, Presence::kOptional)
                                   .field("subject", &MeetingMail::subject, Presence::kOptional)
                                   .field("at", &MeetingMail::at)
                                   .build();
  return info;
}

// The three fields are declared independently, and the builder ties free to neither conflict
// field. Their agreement rests on the code that fills the record. A conflict may also arrive with
// a title and no time, or the reverse.
ORVEL_CONTRACT_TYPE(MeetingHint) {
  static const TypeInfo info =
      RecordBuilder<MeetingHint>("MeetingHint")
          .field("free", &MeetingHint::free)
          .field("conflictTitle", &MeetingHint::conflict_title, Presence::kOptional)
          .field("conflictAt", &MeetingHint::conflict_at, Presence::kOptional)
          .build();
  return info;
}

// The rsvp field is optional while the other six are not, so its absence is a case of its own to
// handle. Since cancel and remove are separate fields, a reader must not offer one on the strength
// of the other.
ORVEL_CONTRACT_TYPE(MeetingActions) {
  static const TypeInfo info = RecordBuilder<MeetingActions>("MeetingActions")
                                   .field("rsvp", &MeetingActions::rsvp, Presence::kOptional)
                                   .field("emailGuests", &MeetingActions::email_guests)
                                   .field("cancel", &MeetingActions::cancel)
                                   .field("remove", &MeetingActions::remove)
                                   .field("addToCalendar", &MeetingActions::add_to_calendar)
                                   .field("replyToSender", &MeetingActions::reply_to_sender)
                                   .field("edit", &MeetingActions::edit)
                                   .build();
  return info;
}

// This record gathers the smaller meeting records into one card. The calendar, video, place, mail
// and hint parts are optional as whole objects, while guests, tally and actions are not, so a
// meeting without guests still needs a list and counters. Both eventId and threadId are optional,
// because a meeting may be known from a calendar, from mail or from both. Code that follows either
// one must check it first.
ORVEL_CONTRACT_TYPE(MeetingDetail) {
  static const TypeInfo info =
      RecordBuilder<MeetingDetail>("MeetingDetail")
          .field("title", &MeetingDetail::title)
          .field("startsAt", &MeetingDetail::starts_at)
          .field("endsAt", &MeetingDetail::ends_at, Presence::kOptional)
          .field("allDay", &MeetingDetail::all_day)
          .field("accountId", &MeetingDetail::account_id)
          .field("eventId", &MeetingDetail::event_id, Presence::kOptional)
          .field("threadId", &MeetingDetail::thread_id, Presence::kOptional)
          .field("localCity", &MeetingDetail::local_city)
          .field("organizerTz", &MeetingDetail::organizer_tz, Presence::kOptional)
          .field("organizerName", &MeetingDetail::organizer_name, Presence::kOptional)
          .field("recurring", &MeetingDetail::recurring)
          .field("calendar", &MeetingDetail::calendar, Presence::kOptional)
          .field("video", &MeetingDetail::video, Presence::kOptional)
          .field("place", &MeetingDetail::place, Presence::kOptional)
          .field("guests", &MeetingDetail::guests)
          .field("guestsOmitted", &MeetingDetail::guests_omitted)
          .field("tally", &MeetingDetail::tally)
          .field("notes", &MeetingDetail::notes, Presence::kOptional)
          .field("boilerplate", &MeetingDetail::boilerplate, Presence::kOptional)
          .field("source", &MeetingDetail::source)
          .field("mail", &MeetingDetail::mail, Presence::kOptional)
          .field("role", &MeetingDetail::role)
          .field("myStatus", &MeetingDetail::my_status, Presence::kOptional)
          .field("needsAnswer", &MeetingDetail::needs_answer)
          .field("hint", &MeetingDetail::hint, Presence::kOptional)
          .field("actions", &MeetingDetail::actions)
          .field("reconnect", &MeetingDetail::reconnect)
          .field("htmlLink", &MeetingDetail::html_link, Presence::kOptional)
          .field("pendingRemoval", &MeetingDetail::pending_removal)
          .describe("The Home card of one meeting.")
          .build();
  return info;
}

// Both identifiers are optional here, so an input with neither, or with both, passes as far as its
// shape goes. The builder states no rule that exactly one must be given and no order of preference
// between them.
ORVEL_CONTRACT_TYPE(MeetingGetInput) {
  static const TypeInfo info =
      RecordBuilder<MeetingGetInput>("MeetingGetInput", Strictness::kStrict)
          .field("eventId", &MeetingGetInput::event_id, Presence::kOptional)
          .field("threadId", &MeetingGetInput::thread_id, Presence::kOptional)
          .build();
  return info;
}

}  // namespace orvel::contract::types::extraction

namespace orvel::contract {

// This definition is written out as a member of the TypeOf specialisation and not through the
// macro. The language requires such a member to be defined in a namespace that encloses the
// template, which is why types::extraction is closed before it and the using-directive brings the
// short names back in.
const TypeInfo& TypeOf<types::extraction::Extraction>::get() {
  using namespace types::extraction;
  // A field call belongs to the variant opened just before it, as the member pointers show, so the
  // order of this chain carries meaning. Every variant wraps its payload in one field of the same
  // name: an invite names the variant "invite" and holds its facts under "invite" again. This
  // union is also marked unpublished, which the other declarations here are not, so keep that call
  // when editing the chain.
  static const TypeInfo info = UnionBuilder<Extraction>("Extraction")
                                   .variant<OtpVariant>("otp", "OtpVariant")
                                   .field("otp", &OtpVariant::otp)
                                   .variant<InviteVariant>("invite", "InviteVariant")
                                   .field("invite", &InviteVariant::invite)
                                   .variant<PaperVariant>("paper", "PaperVariant")
                                   .field("paper", &PaperVariant::paper)
                                   .variant<MeetingVariant>("meeting", "MeetingVariant")
                                   .field("meeting", &MeetingVariant::meeting)
                                   .describe("Facts triage read out of one message.")
                                   .unpublished()
                                   .build();
  return info;
}

}  // namespace orvel::contract
