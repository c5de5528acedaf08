// Declarations of the extraction records, the code strip, paper and to-do records.
#include "orvel/contract/types/extraction.h"

#include <array>
#include <string_view>
#include "type_registration.h"

namespace orvel::contract::types::extraction {

namespace {
constexpr std::array<std::string_view, 3> kTodoStatusFilters = {"open", "done", "all"};
constexpr std::array<std::string_view, 4> kAiEventStatuses = {"proposed", "linked", "confirmed",
                                                              "dismissed"};
constexpr std::array<std::string_view, 3> kAiEventModes = {"off", "suggest", "create"};
}  // namespace

ORVEL_CONTRACT_TYPE(OtpExtraction) {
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

ORVEL_CONTRACT_TYPE(MeetingExtraction) {
  static const TypeInfo info = RecordBuilder<MeetingExtraction>("MeetingExtraction")
                                   .field("when", &MeetingExtraction::when, Presence::kOptional)
                                   .field("what", &MeetingExtraction::what, Presence::kOptional)
                                   .describe("The time and topic of a meeting a message proposes.")
                                   .build();
  return info;
}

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

ORVEL_CONTRACT_TYPE(OtpListOutput) {
  static const TypeInfo info =
      RecordBuilder<OtpListOutput>("OtpListOutput").field("items", &OtpListOutput::items).build();
  return info;
}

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
                                   .field("due", &TodoItem::due, Presence::kOmitEmpty)
                                   .field("owner", &TodoItem::owner)
                                   .field("done", &TodoItem::done)
                                   .field("threadId", &TodoItem::thread_id, Presence::kOmitEmpty)
                                   .field("messageId", &TodoItem::message_id, Presence::kOmitEmpty)
                                   .field("accountId", &TodoItem::account_id)
                                   .field("createdAt", &TodoItem::created_at)
                                   .describe("One to-do.")
                                   .build();
  return info;
}

ORVEL_CONTRACT_TYPE(TodoListInput) {
  static const TypeInfo info =
      RecordBuilder<TodoListInput>("TodoListInput", Strictness::kStrict)
          .field("accountIds", &TodoListInput::account_ids, Presence::kOptional)
          .field("status", &TodoListInput::status, Presence::kOptional)
          .build();
  return info;
}

ORVEL_CONTRACT_TYPE(TodoUpdateInput) {
  static const TypeInfo info =
      RecordBuilder<TodoUpdateInput>("TodoUpdateInput", Strictness::kStrict)
          .field("todoId", &TodoUpdateInput::todo_id)
          .field("done", &TodoUpdateInput::done, Presence::kOptional)
          .field("text", &TodoUpdateInput::text, Presence::kPatchKeep)
          .field("due", &TodoUpdateInput::due, Presence::kPatchKeep)
          .field("dismissed", &TodoUpdateInput::dismissed, Presence::kOptional)
          .build();
  return info;
}


ORVEL_CONTRACT_TYPE(AiEventStatus) {
  static const TypeInfo info = EnumBuilder<AiEventStatus>("AiEventStatus")
                                   .values(kAiEventStatuses)
                                   .describe("Where a meeting read out of mail stands.")
                                   .build();
  return info;
}

ORVEL_CONTRACT_TYPE(AiEventMode) {
  static const TypeInfo info = EnumBuilder<AiEventMode>("AiEventMode")
                                   .values(kAiEventModes)
                                   .describe("Whether calendar AI from mail is off, "
                                             "suggests or creates events.")
                                   .build();
  return info;
}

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

ORVEL_CONTRACT_TYPE(AiEventDismissOutput) {
  static const TypeInfo info =
      RecordBuilder<AiEventDismissOutput>("AiEventDismissOutput")
          .field("item", &AiEventDismissOutput::item)
          .field("providerEventId", &AiEventDismissOutput::provider_event_id, Presence::kOptional)
          .build();
  return info;
}

}  // namespace orvel::contract::types::extraction

namespace orvel::contract {

const TypeInfo& TypeOf<types::extraction::Extraction>::get() {
  using namespace types::extraction;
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
