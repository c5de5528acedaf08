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
#include "orvel/contract/types/triage.h"
#include "orvel/contract/wire.h"

namespace orvel::contract::types::extraction {

struct OtpExtraction {
  std::optional<std::string> code;
  std::optional<std::string> magic_link_host;
  std::optional<std::uint32_t> magic_link_idx;
  bool trusted = false;
  std::int64_t expires_at = 0;
  friend bool operator==(const OtpExtraction&, const OtpExtraction&) = default;
};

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

struct PaperFields {
  std::optional<std::string> vendor;
  std::optional<wire::Money> amount;
  std::optional<wire::Money> vat;
  std::optional<std::string> number;
  std::optional<std::string> issued;  // YYYY-MM-DD
  std::optional<std::string> due;     // YYYY-MM-DD
  friend bool operator==(const PaperFields&, const PaperFields&) = default;
};

struct MeetingExtraction {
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
  std::optional<ids::ThreadId> thread_id;
  std::optional<ids::MessageId> message_id;
  ids::AccountId account_id;
  wire::Ts created_at;
  friend bool operator==(const TodoItem&, const TodoItem&) = default;
};

struct TodoListInput {
  std::optional<std::vector<ids::AccountId>> account_ids;
  std::optional<TodoStatusFilter> status;
  friend bool operator==(const TodoListInput&, const TodoListInput&) = default;
};

struct TodoUpdateInput {
  ids::TodoId todo_id;
  std::optional<bool> done;
  wire::Patch<std::string> text;
  wire::Patch<wire::Ts> due;
  std::optional<bool> dismissed;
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
  std::optional<std::int64_t> event_id;  // calendar_event row id
  std::optional<std::int64_t> thread_id;
  std::vector<ids::MessageId> source_message_ids;
  std::vector<std::int64_t> source_thread_ids;
  std::optional<common::AddressRef> sender;
  std::optional<std::string> notes;
  friend bool operator==(const AiEvent&, const AiEvent&) = default;
};

struct AiEventDismissOutput {
  AiEvent item;
  std::optional<std::int64_t> provider_event_id;
  friend bool operator==(const AiEventDismissOutput&, const AiEventDismissOutput&) = default;
};

ORVEL_CONTRACT_TYPE(AiEvent);
ORVEL_CONTRACT_TYPE(AiEventDismissOutput);

}  // namespace orvel::contract::types::extraction

namespace orvel::contract {
template <>
struct TypeOf<types::extraction::Extraction> {
  static const TypeInfo& get();
};
}  // namespace orvel::contract
