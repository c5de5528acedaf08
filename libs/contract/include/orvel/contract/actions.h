// Journaled actions: the 53 action kinds (`ActionKind`, tagged by "kind") with their fixed
// per-kind facts, what an action applies to (`Target`, `ViewSelection`), label references,
// the fan-out choice and `ActionRequest`, the input of action.apply. The records of the
// action, audit and outbox operations come with it from <orvel/contract/action_ops.h>.
//
//   auto request = contract::decode_input<actions::ActionRequest>(op_input);
//   auto tag = actions::tag_of(request->kind);
//   journal_row.kind = actions::wire_kind(tag);        // "move_to_inbox"
//   if (actions::meta(tag).outbound) { ... }
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "orvel/contract/action_ops.h"
#include "orvel/contract/codec.h"
#include "orvel/contract/enums.h"
#include "orvel/contract/ids.h"
#include "orvel/contract/types/common.h"
#include "orvel/contract/types/flows.h"
#include "orvel/contract/types/knowledge.h"
#include "orvel/contract/types/settings_patch.h"
#include "orvel/contract/types/sync.h"
#include "orvel/contract/types/triage.h"
#include "orvel/contract/types/view_edits.h"
#include "orvel/contract/wire.h"

namespace orvel::contract::actions {

// Which copies of a thread held in several mailboxes an action touches.
enum class FanOut : std::uint8_t { kScope, kThis, kAllCopies };
// What a journal-only configuration record says happened.
enum class ConfigChange : std::uint8_t { kAdded, kEdited, kRemoved };
// What a to-do record says happened.
enum class TodoChange : std::uint8_t { kDone, kReopened, kDue, kText, kDismissed, kRestored };

ORVEL_CONTRACT_TYPE(FanOut);
ORVEL_CONTRACT_TYPE(ConfigChange);
ORVEL_CONTRACT_TYPE(TodoChange);

// ---- label references ---------------------------------------------------------------------

namespace label_ref {
struct Id {
  ids::LabelId label_id;
  friend bool operator==(const Id&, const Id&) = default;
};
// A label by name, created when no label of that name exists.
struct Name {
  std::string name;
  friend bool operator==(const Name&, const Name&) = default;
};
}  // namespace label_ref

using LabelRef = std::variant<label_ref::Id, label_ref::Name>;

namespace label_ref {
ORVEL_CONTRACT_TYPE(LabelRef);
}  // namespace label_ref

// ---- action kinds -------------------------------------------------------------------------

namespace kind {

#define ORVEL_UNIT_KIND(Name)                                   \
  struct Name {                                                 \
    friend bool operator==(const Name&, const Name&) = default; \
  }

ORVEL_UNIT_KIND(Archive);
ORVEL_UNIT_KIND(MoveToInbox);
ORVEL_UNIT_KIND(Trash);
ORVEL_UNIT_KIND(Untrash);
ORVEL_UNIT_KIND(Spam);
ORVEL_UNIT_KIND(NotSpam);
ORVEL_UNIT_KIND(SpamBlock);
ORVEL_UNIT_KIND(MarkRead);
ORVEL_UNIT_KIND(MarkUnread);
ORVEL_UNIT_KIND(Star);
ORVEL_UNIT_KIND(Unstar);
ORVEL_UNIT_KIND(Pin);
ORVEL_UNIT_KIND(Unpin);
ORVEL_UNIT_KIND(Aside);
ORVEL_UNIT_KIND(Unaside);
struct Snooze {
  std::optional<std::string> preset;  // the settings preset that was chosen
  wire::Ts until;                     // always resolved by the core
  friend bool operator==(const Snooze&, const Snooze&) = default;
};
ORVEL_UNIT_KIND(Unsnooze);
struct Track {
  std::uint16_t days = 0;
  friend bool operator==(const Track&, const Track&) = default;
};
ORVEL_UNIT_KIND(Untrack);
struct Label {
  std::vector<LabelRef> add;
  std::vector<LabelRef> remove;
  friend bool operator==(const Label&, const Label&) = default;
};
struct Recategorize {
  enums::ViewKey view;
  friend bool operator==(const Recategorize&, const Recategorize&) = default;
};
struct Vip {
  bool on = false;
  friend bool operator==(const Vip&, const Vip&) = default;
};
struct Block {
  bool on = false;
  friend bool operator==(const Block&, const Block&) = default;
};
struct NeverAi {
  bool on = false;
  enums::PolicyScope scope = enums::PolicyScope::kSender;
  friend bool operator==(const NeverAi&, const NeverAi&) = default;
};
struct ImagePolicy {
  enums::PolicyScope scope = enums::PolicyScope::kSender;
  enums::ImagePolicy policy = enums::ImagePolicy::kAlways;
  friend bool operator==(const ImagePolicy&, const ImagePolicy&) = default;
};
struct GateApprove {
  enums::ViewKey route;
  friend bool operator==(const GateApprove&, const GateApprove&) = default;
};
ORVEL_UNIT_KIND(GateBlock);
struct ContactMerge {
  ids::ContactId into;
  friend bool operator==(const ContactMerge&, const ContactMerge&) = default;
};
struct Unsubscribe {
  enums::UnsubMethod method = enums::UnsubMethod::kOneClick;
  friend bool operator==(const Unsubscribe&, const Unsubscribe&) = default;
};
struct Rsvp {
  enums::PartStat partstat = enums::PartStat::kAccepted;
  friend bool operator==(const Rsvp&, const Rsvp&) = default;
};
struct EventRsvp {
  ids::EventId event_id;
  enums::PartStat partstat = enums::PartStat::kAccepted;
  friend bool operator==(const EventRsvp&, const EventRsvp&) = default;
};
// The guest count and addresses the confirmation showed; both are bound to the payload.
struct EventCancel {
  ids::EventId event_id;
  std::uint32_t guests = 0;
  std::optional<std::vector<std::string>> guest_emails;
  friend bool operator==(const EventCancel&, const EventCancel&) = default;
};
struct EventRemove {
  ids::EventId event_id;
  friend bool operator==(const EventRemove&, const EventRemove&) = default;
};
struct EventAdd {
  ids::ThreadId thread_id;
  friend bool operator==(const EventAdd&, const EventAdd&) = default;
};
struct EventCreate {
  types::sync::CalendarEventDraft event;
  friend bool operator==(const EventCreate&, const EventCreate&) = default;
};
struct EventUpdate {
  ids::EventId event_id;
  types::sync::RecurrenceScope scope = types::sync::RecurrenceScope::kThis;
  types::sync::CalendarEventPatch patch;
  types::sync::SendUpdates send_updates = types::sync::SendUpdates::kAll;
  friend bool operator==(const EventUpdate&, const EventUpdate&) = default;
};
struct EventDelete {
  ids::EventId event_id;
  types::sync::RecurrenceScope scope = types::sync::RecurrenceScope::kThis;
  types::sync::SendUpdates send_updates = types::sync::SendUpdates::kAll;
  friend bool operator==(const EventDelete&, const EventDelete&) = default;
};
struct AcceptSuggestion {
  ids::SuggestionId id;
  friend bool operator==(const AcceptSuggestion&, const AcceptSuggestion&) = default;
};
struct RejectSuggestion {
  ids::SuggestionId id;
  std::optional<std::string> reason;
  friend bool operator==(const RejectSuggestion&, const RejectSuggestion&) = default;
};
struct OtpConsume {
  bool archive = false;
  friend bool operator==(const OtpConsume&, const OtpConsume&) = default;
};
struct Send {
  ids::DraftId draft_id;
  std::uint32_t rev = 0;
  friend bool operator==(const Send&, const Send&) = default;
};
struct DiscardDraft {
  ids::DraftId draft_id;
  friend bool operator==(const DiscardDraft&, const DiscardDraft&) = default;
};
struct ViewEdit {
  types::query::ViewEdit edit;
  friend bool operator==(const ViewEdit&, const ViewEdit&) = default;
};
struct RuleEdit {
  types::triage::RuleEdit edit;
  friend bool operator==(const RuleEdit&, const RuleEdit&) = default;
};
struct KnowledgeUpsert {
  types::flows::KnowledgeEdit edit;
  friend bool operator==(const KnowledgeUpsert&, const KnowledgeUpsert&) = default;
};
struct SettingsPatch {
  types::runtime::SettingsPatchInput patch;
  friend bool operator==(const SettingsPatch&, const SettingsPatch&) = default;
};
struct Notarize {
  ids::ThreadId thread_id;
  friend bool operator==(const Notarize&, const Notarize&) = default;
};
struct SavedSearchEdit {
  types::query::SavedSearchEdit edit;
  friend bool operator==(const SavedSearchEdit&, const SavedSearchEdit&) = default;
};
struct FlowEdit {
  types::flows::FlowEdit edit;
  friend bool operator==(const FlowEdit&, const FlowEdit&) = default;
};
struct SignatureEdit {
  ConfigChange change = ConfigChange::kAdded;
  std::string name;
  friend bool operator==(const SignatureEdit&, const SignatureEdit&) = default;
};
struct AccountDisconnect {
  std::string address;
  friend bool operator==(const AccountDisconnect&, const AccountDisconnect&) = default;
};
struct TodoEdit {
  ids::TodoId todo_id;
  TodoChange change = TodoChange::kDone;
  std::string text;
  friend bool operator==(const TodoEdit&, const TodoEdit&) = default;
};
ORVEL_UNIT_KIND(DeleteForever);

#undef ORVEL_UNIT_KIND

}  // namespace kind

// Every journaled mutation, with its payload. Alternative order is the wire order.
using ActionKind =
    std::variant<kind::Archive, kind::MoveToInbox, kind::Trash, kind::Untrash, kind::Spam,
                 kind::NotSpam, kind::SpamBlock, kind::MarkRead, kind::MarkUnread, kind::Star,
                 kind::Unstar, kind::Pin, kind::Unpin, kind::Aside, kind::Unaside, kind::Snooze,
                 kind::Unsnooze, kind::Track, kind::Untrack, kind::Label, kind::Recategorize,
                 kind::Vip, kind::Block, kind::NeverAi, kind::ImagePolicy, kind::GateApprove,
                 kind::GateBlock, kind::ContactMerge, kind::Unsubscribe, kind::Rsvp,
                 kind::EventRsvp, kind::EventCancel, kind::EventRemove, kind::EventAdd,
                 kind::EventCreate, kind::EventUpdate, kind::EventDelete, kind::AcceptSuggestion,
                 kind::RejectSuggestion, kind::OtpConsume, kind::Send, kind::DiscardDraft,
                 kind::ViewEdit, kind::RuleEdit, kind::KnowledgeUpsert, kind::SettingsPatch,
                 kind::Notarize, kind::SavedSearchEdit, kind::FlowEdit, kind::SignatureEdit,
                 kind::AccountDisconnect, kind::TodoEdit, kind::DeleteForever>;

namespace kind {
ORVEL_CONTRACT_TYPE(ActionKind);
}  // namespace kind

// The payload-free form of ActionKind: one value per kind, in the same order. Written as
// the kind's snake-case name (the journal's kind column); it has no schema.
enum class ActionKindTag : std::uint8_t {
  kArchive,
  kMoveToInbox,
  kTrash,
  kUntrash,
  kSpam,
  kNotSpam,
  kSpamBlock,
  kMarkRead,
  kMarkUnread,
  kStar,
  kUnstar,
  kPin,
  kUnpin,
  kAside,
  kUnaside,
  kSnooze,
  kUnsnooze,
  kTrack,
  kUntrack,
  kLabel,
  kRecategorize,
  kVip,
  kBlock,
  kNeverAi,
  kImagePolicy,
  kGateApprove,
  kGateBlock,
  kContactMerge,
  kUnsubscribe,
  kRsvp,
  kEventRsvp,
  kEventCancel,
  kEventRemove,
  kEventAdd,
  kEventCreate,
  kEventUpdate,
  kEventDelete,
  kAcceptSuggestion,
  kRejectSuggestion,
  kOtpConsume,
  kSend,
  kDiscardDraft,
  kViewEdit,
  kRuleEdit,
  kKnowledgeUpsert,
  kSettingsPatch,
  kNotarize,
  kSavedSearchEdit,
  kFlowEdit,
  kSignatureEdit,
  kAccountDisconnect,
  kTodoEdit,
  kDeleteForever,
};
inline constexpr std::size_t kActionKindCount = std::variant_size_v<ActionKind>;
ORVEL_CONTRACT_TYPE(ActionKindTag);

// How an applied action is undone.
enum class UndoClass : std::uint8_t {
  kReversible,       // provider-kept mail state; undo writes the previous state back
  kLocalReversible,  // local data only; undo restores it locally
  kCompensatable,    // remote calendar or draft operation; undo compensates once it ran
  kWindow,           // waits out the undo window; undo only until it runs
  kNone,             // cannot be undone
};

// The fixed facts of one kind.
struct ActionKindMeta {
  ActionKindTag kind;
  std::string_view toast;  // message key of the toast, "toast.<word>"
  UndoClass undo_class;
  std::optional<enums::Scope> mcp_scope;  // none: never available through MCP
  bool destructive;                       // discards, rejects or cancels something
  bool outbound;                          // can send something to other people or outside services
  bool thread_state;                      // a conversation-state switch
  bool settles_thread;                    // a decision that settles the conversation for sorting
  bool sender_scoped;                     // acts on senders rather than single conversations
};

[[nodiscard]] ActionKindTag tag_of(const ActionKind& kind);
// The snake-case name the journal stores in its kind column ("move_to_inbox").
[[nodiscard]] std::string wire_kind(ActionKindTag tag);
// The camel-case "kind" of the JSON form ("moveToInbox").
[[nodiscard]] std::string_view json_kind(ActionKindTag tag);
// A pure lookup; allocates nothing.
[[nodiscard]] const ActionKindMeta& meta(ActionKindTag tag);
// "undo_class" names as the journal stores them ("local_reversible").
[[nodiscard]] std::string_view undo_class_name(UndoClass undo_class);

// ---- targets ------------------------------------------------------------------------------

// Select-all-in-view: the rows of `scope` with revision at most `until_rev`, minus `exclude`.
struct ViewSelection {
  types::common::ThreadListScope scope;
  wire::Rev until_rev;
  std::vector<ids::ThreadId> exclude;
  friend bool operator==(const ViewSelection&, const ViewSelection&) = default;
};
ORVEL_CONTRACT_TYPE(ViewSelection);

namespace target {
struct Threads {
  std::vector<ids::ThreadId> thread_ids;
  friend bool operator==(const Threads&, const Threads&) = default;
};
struct Messages {
  std::vector<ids::MessageId> message_ids;
  friend bool operator==(const Messages&, const Messages&) = default;
};
struct Senders {
  std::vector<ids::ParticipantId> participant_ids;
  friend bool operator==(const Senders&, const Senders&) = default;
};
struct Contacts {
  std::vector<ids::ContactId> contact_ids;
  friend bool operator==(const Contacts&, const Contacts&) = default;
};
struct Draft {
  ids::DraftId draft_id;
  friend bool operator==(const Draft&, const Draft&) = default;
};
struct Selection {
  ViewSelection selection;
  friend bool operator==(const Selection&, const Selection&) = default;
};
struct None {
  friend bool operator==(const None&, const None&) = default;
};
}  // namespace target

// What an action applies to, tagged by "type".
using Target = std::variant<target::Threads, target::Messages, target::Senders, target::Contacts,
                            target::Draft, target::Selection, target::None>;

namespace target {
ORVEL_CONTRACT_TYPE(Target);
}  // namespace target

// ---- the request --------------------------------------------------------------------------

// The input of action.apply. The origin comes from the caller, never from the payload.
struct ActionRequest {
  ActionKind kind;
  Target target;
  std::optional<std::string> why;  // at most 140 characters, enforced by the action service
  std::optional<std::string> idempotency_key;
  std::optional<FanOut> fan_out;
  std::optional<std::vector<ids::AccountId>> account_ids;  // none: every account visible
  friend bool operator==(const ActionRequest&, const ActionRequest&) = default;
};
ORVEL_CONTRACT_TYPE(ActionRequest);

}  // namespace orvel::contract::actions
