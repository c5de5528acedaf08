// Facts triage reads out of one message and keeps as JSON text in its extraction rows (a
// one-time code or sign-in link, an invitation, paper-trail fields, a meeting), the code
// strip and paper outputs built from them, and the to-do records of the to-do operations.
//
//   auto x = contract::from_text<types::extraction::Extraction>(row.data_json);
//   if (auto* otp = std::get_if<types::extraction::OtpVariant>(&*x)) use(otp->otp.code);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "orvel/contract/codec.h"
#include "orvel/contract/enums.h"
#include "orvel/contract/ids.h"
#include "orvel/contract/types/common.h"
#include "orvel/contract/types/sync.h"
#include "orvel/contract/types/triage.h"
#include "orvel/contract/wire.h"

namespace orvel::contract::types::extraction {

// The code and the sign-in link are separate optionals, and the type rules out neither both nor
// neither, so test each one before use. The link is held as a host and an index, not as a URL; a
// consumer that needs the full link has to get it from somewhere other than this record.
struct OtpExtraction {
  std::optional<std::string> code;
  std::optional<std::string> magic_link_host;
  // 0 is a value here and differs from absent, so test for presence and not for a non-zero number.
  std::optional<std::uint32_t> magic_link_idx;
  bool trusted = false;
  // Not optional, unlike the fields above: a record nobody filled in reads as 0, which cannot be
  // told from a stored 0.
  std::int64_t expires_at = 0;
  // Defaulted, so a field added later joins the comparison by itself. Its type needs an equality
  // of its own, or this operator is deleted and comparing records stops compiling.
  friend bool operator==(const OtpExtraction&, const OtpExtraction&) = default;
};

// The event id and the times are plain 64-bit integers here, while `AiEvent` and `MeetingDetail`
// use `ids::EventId` and `wire::Ts`. Mind the conversion when moving a value from one to the
// other.
struct InviteExtraction {
  std::optional<std::int64_t> event_id;
  std::string title;
  std::optional<std::int64_t> starts_at;
  std::optional<std::int64_t> ends_at;
  bool all_day = false;
  std::optional<std::string> location;
  std::optional<common::AddressRef> organizer;
  std::optional<enums::PartStat> my_status;
  bool rsvp_possible = false;
  friend bool operator==(const InviteExtraction&, const InviteExtraction&) = default;
};

// One record serves two places: `PaperVariant` holds it inside an extraction and `PaperInfo` hands
// it out. Changing a field therefore changes both the JSON text kept in rows and the answer of the
// paper operations. Each field is optional because a document may show only some of them.
struct PaperFields {
  std::optional<std::string> vendor;
  std::optional<wire::Money> amount;
  std::optional<wire::Money> vat;
  std::optional<std::string> number;
  // Text in fixed-width form, so plain string comparison gives date order: "2024-09-30" sorts
  // before "2024-10-01". The type itself does not check the format.
  std::optional<std::string> issued;  // YYYY-MM-DD
  std::optional<std::string> due;     // YYYY-MM-DD
  friend bool operator==(const PaperFields&, const PaperFields&) = default;
};

struct MeetingExtraction {
  // May be absent, whereas `AiEvent` and `MeetingDetail` require a start; code that builds either
  // from this record has to handle a meeting without a time.
  std::optional<std::int64_t> when;
  std::optional<std::string> what;
  friend bool operator==(const MeetingExtraction&, const MeetingExtraction&) = default;
};

ORVEL_CONTRACT_TYPE(OtpExtraction);
ORVEL_CONTRACT_TYPE(InviteExtraction);
ORVEL_CONTRACT_TYPE(PaperFields);
ORVEL_CONTRACT_TYPE(MeetingExtraction);

// The variants of `Extraction`: each holds its record under the key named like its tag.
struct OtpVariant {
  // As the first alternative, this is what a default-constructed `Extraction` holds: a
  // one-time-code record with no code, no link and an expiry of 0. The variant has no separate
  // empty state.
  OtpExtraction otp;
  friend bool operator==(const OtpVariant&, const OtpVariant&) = default;
};
struct InviteVariant {
  InviteExtraction invite;
  friend bool operator==(const InviteVariant&, const InviteVariant&) = default;
};
struct PaperVariant {
  PaperFields paper;
  friend bool operator==(const PaperVariant&, const PaperVariant&) = default;
};
struct MeetingVariant {
  MeetingExtraction meeting;
  friend bool operator==(const MeetingVariant&, const MeetingVariant&) = default;
};

// Tagged by "type": {"type":"paper","paper":{...}}.
using Extraction = std::variant<OtpVariant, InviteVariant, PaperVariant, MeetingVariant>;

// One entry of the one-time-code strip.
struct OtpItem {
  std::int64_t extraction_id = 0;
  ids::MessageId message_id;
  ids::ThreadId thread_id;
  ids::AccountId account_id;
  common::AddressRef sender;
  // The whole stored record is nested, so the code can still be absent. Its expiry is a plain
  // integer, while `received_at` below is a `wire::Ts`.
  OtpExtraction otp;
  wire::Ts received_at;
  friend bool operator==(const OtpItem&, const OtpItem&) = default;
};

struct OtpListOutput {
  std::vector<OtpItem> items;
  friend bool operator==(const OtpListOutput&, const OtpListOutput&) = default;
};

// The paper-trail fields of one message as paper.get and paper.update return them.
struct PaperInfo {
  std::int64_t extraction_id = 0;
  ids::MessageId message_id;
  PaperFields fields;
  bool edited = false;
  friend bool operator==(const PaperInfo&, const PaperInfo&) = default;
};

ORVEL_CONTRACT_TYPE(OtpItem);
ORVEL_CONTRACT_TYPE(OtpListOutput);
ORVEL_CONTRACT_TYPE(PaperInfo);

// ---- to-dos --------------------------------------------------------------------------------

using triage::TodoOwner;

enum class TodoStatusFilter : std::uint8_t { kOpen, kDone, kAll };
ORVEL_CONTRACT_TYPE(TodoStatusFilter);

struct TodoItem {
  ids::TodoId todo_id;
  std::string text;
  std::optional<wire::Ts> due;
  TodoOwner owner = TodoOwner::kMe;
  bool done = false;
  // The links to mail are optional while the account is not: a to-do can stand without a thread or
  // message but still belongs to an account.
  std::optional<ids::ThreadId> thread_id;
  std::optional<ids::MessageId> message_id;
  ids::AccountId account_id;
  wire::Ts created_at;
  friend bool operator==(const TodoItem&, const TodoItem&) = default;
};

struct TodoListInput {
  std::optional<TodoStatusFilter> status;
  std::optional<std::vector<ids::AccountId>> account_ids;
  friend bool operator==(const TodoListInput&, const TodoListInput&) = default;
};

// Each patch either keeps, sets or clears its field, so an update that sets only `done` leaves
// text and due date alone. Because a clear of a flag counts as a keep, reopening a to-do takes an
// explicit false.
struct TodoUpdateInput {
  ids::TodoId todo_id;
  wire::Patch<bool> done;  // clear reads like keep
  wire::Patch<std::string> text;
  wire::Patch<wire::Ts> due;
  wire::Patch<bool> dismissed;  // clear reads like keep
  friend bool operator==(const TodoUpdateInput&, const TodoUpdateInput&) = default;
};

ORVEL_CONTRACT_TYPE(TodoItem);
ORVEL_CONTRACT_TYPE(TodoListInput);
ORVEL_CONTRACT_TYPE(TodoUpdateInput);

// ---- AI calendar events --------------------------------------------------------------------

// Stored as the row's status text; "confirmed" is otherwise reported from the calendar.
enum class AiEventStatus : std::uint8_t { kProposed, kLinked, kConfirmed, kDismissed };
ORVEL_CONTRACT_TYPE(AiEventStatus);
// Calendar AI from mail: off, proposing, or creating.
enum class AiEventMode : std::uint8_t { kOff, kSuggest, kCreate };
ORVEL_CONTRACT_TYPE(AiEventMode);

// One meeting read out of mail, with the status it has at read time.
struct AiEvent {
  ids::AiEventId ai_event_id;
  ids::AccountId account_id;
  std::string title;
  wire::Ts starts_at;
  std::optional<wire::Ts> ends_at;
  bool all_day = false;
  std::optional<std::string> location;
  AiEventStatus status = AiEventStatus::kProposed;
  std::optional<ids::EventId> event_id;
  std::optional<ids::ThreadId> thread_id;
  // A meeting can rest on several mails, hence the lists; `thread_id` above names at most one
  // thread. Nothing in the type ties it to the lists, so whoever fills the record keeps them
  // consistent.
  std::vector<ids::MessageId> source_message_ids;
  std::vector<ids::ThreadId> source_thread_ids;
  std::optional<common::AddressRef> sender;
  std::optional<std::string> notes;
  friend bool operator==(const AiEvent&, const AiEvent&) = default;
};

struct AiEventDismissOutput {
  AiEvent item;
  // Separate from `item.event_id`, though of the same id type; either can be present without the
  // other, so do not read one in place of the other.
  std::optional<ids::EventId> provider_event_id;
  friend bool operator==(const AiEventDismissOutput&, const AiEventDismissOutput&) = default;
};

ORVEL_CONTRACT_TYPE(AiEvent);
ORVEL_CONTRACT_TYPE(AiEventDismissOutput);

// ---- the Home meeting card -----------------------------------------------------------------

enum class MeetingSource : std::uint8_t { kCalendar, kInvite, kProposed, kAddedFromMail };
ORVEL_CONTRACT_TYPE(MeetingSource);
enum class MeetingRole : std::uint8_t {
  kGuest,
  kOrganizer,
  kOwn,
  kProposed,
  kInviteOnly,
  kReadonly
};
ORVEL_CONTRACT_TYPE(MeetingRole);
// These four values match the four counters of `MeetingTally` one for one; a new status needs a
// counter there too. The owner's own answer uses `enums::PartStat` instead.
enum class GuestStatus : std::uint8_t { kAccepted, kTentative, kDeclined, kAwaiting };
ORVEL_CONTRACT_TYPE(GuestStatus);
// How an answer to the invitation is sent: through the calendar or as a reply mail.
enum class RsvpChannel : std::uint8_t { kEvent, kMail };
ORVEL_CONTRACT_TYPE(RsvpChannel);

// The zone an event is set in, when its clock differs from the owner's.
struct TzHint {
  std::string iana;
  std::string short_name;
  std::string city;
  // Minutes, because zone offsets need not differ by whole hours: UTC+5:30 and UTC are 330 apart.
  // Signed, since either clock may be ahead.
  std::int32_t diff_minutes = 0;
  friend bool operator==(const TzHint&, const TzHint&) = default;
};
struct MeetingPlace {
  std::string text;
  std::string google_url;
  std::string apple_url;
  friend bool operator==(const MeetingPlace&, const MeetingPlace&) = default;
};
struct MeetingCalendar {
  std::optional<std::string> name;
  std::optional<std::string> color;
  std::string account_address;
  std::vector<std::uint32_t> reminders;
  friend bool operator==(const MeetingCalendar&, const MeetingCalendar&) = default;
};
struct MeetingVideo {
  sync::VideoKind kind = sync::VideoKind::kOther;
  std::string url;
  std::optional<std::string> name;
  friend bool operator==(const MeetingVideo&, const MeetingVideo&) = default;
};
struct MeetingGuest {
  std::optional<std::string> name;
  std::string email;
  GuestStatus status = GuestStatus::kAwaiting;
  bool organizer = false;
  bool optional = false;
  bool is_self = false;
  friend bool operator==(const MeetingGuest&, const MeetingGuest&) = default;
};
// Nothing here derives the counts from the guest list, so the code that builds the card fills
// both. Two accepted guests and one declined give 2, 0, 1, 0.
struct MeetingTally {
  std::uint32_t accepted = 0;
  std::uint32_t tentative = 0;
  std::uint32_t declined = 0;
  std::uint32_t awaiting = 0;
  friend bool operator==(const MeetingTally&, const MeetingTally&) = default;
};
// The conference block video services paste into invitations.
struct MeetingBoilerplate {
  std::string text;
  sync::VideoKind kind = sync::VideoKind::kOther;
  friend bool operator==(const MeetingBoilerplate&, const MeetingBoilerplate&) = default;
};
struct MeetingMail {
  ids::ThreadId thread_id;
  std::optional<common::AddressRef> sender;
  std::optional<std::string> subject;
  wire::Ts at;
  friend bool operator==(const MeetingMail&, const MeetingMail&) = default;
};
struct MeetingHint {
  // True by default and not tied to the conflict fields: code that fills in a conflict must also
  // set this to false, or the hint contradicts itself.
  bool free = true;
  std::optional<std::string> conflict_title;
  std::optional<wire::Ts> conflict_at;
  friend bool operator==(const MeetingHint&, const MeetingHint&) = default;
};
// The defaults offer nothing: no answer channel and every flag false. An action that the builder
// forgets to set is therefore missing from the card, not wrongly offered.
struct MeetingActions {
  std::optional<RsvpChannel> rsvp;
  bool email_guests = false;
  bool cancel = false;
  bool remove = false;
  bool add_to_calendar = false;
  bool reply_to_sender = false;
  bool edit = false;
  friend bool operator==(const MeetingActions&, const MeetingActions&) = default;
};

// The Home event card of a calendar event or of a meeting found in mail.
struct MeetingDetail {
  std::string title;
  wire::Ts starts_at;
  std::optional<wire::Ts> ends_at;
  bool all_day = false;
  ids::AccountId account_id;
  std::optional<ids::EventId> event_id;
  std::optional<ids::ThreadId> thread_id;
  std::string local_city;
  std::optional<TzHint> organizer_tz;
  std::optional<std::string> organizer_name;
  bool recurring = false;
  std::optional<MeetingCalendar> calendar;
  std::optional<MeetingVideo> video;
  std::optional<MeetingPlace> place;
  std::vector<MeetingGuest> guests;
  // An empty guest list does not tell by itself whether there are no guests or they were left out;
  // read this flag with it.
  bool guests_omitted = false;
  MeetingTally tally;
  std::optional<std::string> notes;
  std::optional<MeetingBoilerplate> boilerplate;
  MeetingSource source = MeetingSource::kCalendar;
  std::optional<MeetingMail> mail;
  MeetingRole role = MeetingRole::kReadonly;
  std::optional<enums::PartStat> my_status;
  bool needs_answer = false;
  // Absent is not the same as free. Replacing a missing hint with a default `MeetingHint` would
  // claim free time, since `free` starts true.
  std::optional<MeetingHint> hint;
  MeetingActions actions;
  bool reconnect = false;
  std::optional<std::string> html_link;
  bool pending_removal = false;
  friend bool operator==(const MeetingDetail&, const MeetingDetail&) = default;
};

// The type accepts both keys, one or neither, so the code that serves the request has to settle
// which one counts and what to do when none is given.
struct MeetingGetInput {
  std::optional<ids::EventId> event_id;
  std::optional<ids::ThreadId> thread_id;
  friend bool operator==(const MeetingGetInput&, const MeetingGetInput&) = default;
};

ORVEL_CONTRACT_TYPE(TzHint);
ORVEL_CONTRACT_TYPE(MeetingPlace);
ORVEL_CONTRACT_TYPE(MeetingCalendar);
ORVEL_CONTRACT_TYPE(MeetingVideo);
ORVEL_CONTRACT_TYPE(MeetingGuest);
ORVEL_CONTRACT_TYPE(MeetingTally);
ORVEL_CONTRACT_TYPE(MeetingBoilerplate);
ORVEL_CONTRACT_TYPE(MeetingMail);
ORVEL_CONTRACT_TYPE(MeetingHint);
ORVEL_CONTRACT_TYPE(MeetingActions);
ORVEL_CONTRACT_TYPE(MeetingDetail);
ORVEL_CONTRACT_TYPE(MeetingGetInput);

}  // namespace orvel::contract::types::extraction

namespace orvel::contract {
// `Extraction` is only an alias, so this specialization belongs to the `std::variant` of those
// four types in that order; another alias of the same list would share it. It must be visible
// before `TypeOf` is first used for the variant, and it stands here because a specialization has
// to be declared in a namespace that encloses the template.
template <>
struct TypeOf<types::extraction::Extraction> {
  static const TypeInfo& get();
};
}  // namespace orvel::contract
