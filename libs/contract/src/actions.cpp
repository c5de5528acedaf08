// Declarations of the action kinds, targets and the action request, and the one table of
// per-kind facts that names, toasts, undo classes, MCP scopes and flags come from.
#include "orvel/contract/actions.h"
#include "orvel/contract/action_ops.h"
#include "orvel/contract/catalogue.h"

#include <array>
#include <cstddef>
#include <string_view>
#include "orvel/base/ascii.h"

namespace orvel::contract::actions {

namespace {

using enums::Scope;
using Tag = ActionKindTag;
using enum UndoClass;

// Flag bits of a table row.
constexpr unsigned kDestructive = 1U << 0U;
// Each flag owns one bit, so a row joins them with | and none hides another: archive has
// kThreadState | kSettles, 4 + 8 = 12. A new flag needs the next free bit, 1U << 5U, plus a
// matching test in row().
constexpr unsigned kOutbound = 1U << 1U;
constexpr unsigned kThreadState = 1U << 2U;
constexpr unsigned kSettles = 1U << 3U;
constexpr unsigned kSenderScoped = 1U << 4U;

// Both spellings sit side by side because they differ for kinds of several words: "moveToInbox" in
// JSON, "move_to_inbox" in the journal. Neither is computed from the other, so a new row must
// spell out both.
struct KindRow {
  std::string_view json;  // the "kind" of the JSON form
  std::string_view wire;  // the journal's snake-case kind
  // This part is handed out by reference through meta(). The table is a namespace-scope constant,
  // so such a reference stays valid for the whole run.
  ActionKindMeta meta;
};

// Being constexpr, this lets the table be built at compile time and checked by the static_assert
// below. The string views point at literals, so no row owns memory.
constexpr KindRow row(Tag tag, std::string_view json, std::string_view wire, std::string_view toast,
                      UndoClass undo, std::optional<Scope> mcp, unsigned flags) {
  // The flags are unpacked by position into ActionKindMeta, so the order of these tests must equal
  // the order of its members; two swapped booleans would still compile. For spamBlock the flags
  // are 1 + 8 + 16 = 25, giving true, false, false, true, true.
  return KindRow{json, wire,
                 ActionKindMeta{tag, toast, undo, mcp, (flags & kDestructive) != 0,
                                (flags & kOutbound) != 0, (flags & kThreadState) != 0,
                                (flags & kSettles) != 0, (flags & kSenderScoped) != 0}};
}

// An empty optional in the MCP column means the kind has no MCP scope. That is a different
// statement from naming a scope, so readers of the column must test for a value first.
constexpr std::optional<Scope> kNoMcp = std::nullopt;
// Wraps the scope in the optional type the column uses. The send row passes Scope::kSend directly
// and relies on the implicit conversion; it is the only row with that scope.
constexpr std::optional<Scope> kOrganize = Scope::kOrganize;

// One row per kind, in ActionKind's order.
constexpr std::array<KindRow, kActionKindCount> kKinds = {{
    row(Tag::kArchive, "archive", "archive", "toast.archived", kReversible, kOrganize,
        kThreadState | kSettles),
    row(Tag::kMoveToInbox, "moveToInbox", "move_to_inbox", "toast.movedToInbox", kReversible,
        kNoMcp, kThreadState),
    row(Tag::kTrash, "trash", "trash", "toast.trashed", kReversible, kNoMcp,
        kDestructive | kSettles),
    row(Tag::kUntrash, "untrash", "untrash", "toast.untrashed", kReversible, kNoMcp, 0),
    row(Tag::kSpam, "spam", "spam", "toast.spam", kReversible, kNoMcp, kDestructive | kSettles),
    row(Tag::kNotSpam, "notSpam", "not_spam", "toast.notSpam", kReversible, kNoMcp, kSettles),
    row(Tag::kSpamBlock, "spamBlock", "spam_block", "toast.spamBlocked", kReversible, kNoMcp,
        kDestructive | kSettles | kSenderScoped),
    row(Tag::kMarkRead, "markRead", "mark_read", "toast.read", kReversible, kOrganize,
        kThreadState),
    row(Tag::kMarkUnread, "markUnread", "mark_unread", "toast.unread", kReversible, kOrganize,
        kThreadState),
    row(Tag::kStar, "star", "star", "toast.starred", kReversible, kNoMcp, kThreadState),
    row(Tag::kUnstar, "unstar", "unstar", "toast.unstarred", kReversible, kNoMcp, kThreadState),
    row(Tag::kPin, "pin", "pin", "toast.pinned", kLocalReversible, kOrganize, kThreadState),
    row(Tag::kUnpin, "unpin", "unpin", "toast.unpinned", kLocalReversible, kOrganize, kThreadState),
    row(Tag::kAside, "aside", "aside", "toast.aside", kLocalReversible, kNoMcp,
        kThreadState | kSettles),
    row(Tag::kUnaside, "unaside", "unaside", "toast.unaside", kLocalReversible, kNoMcp,
        kThreadState | kSettles),
    row(Tag::kSnooze, "snooze", "snooze", "toast.snoozed", kLocalReversible, kOrganize,
        kThreadState | kSettles),
    row(Tag::kUnsnooze, "unsnooze", "unsnooze", "toast.unsnoozed", kLocalReversible, kNoMcp,
        kThreadState),
    row(Tag::kTrack, "track", "track", "toast.tracking", kLocalReversible, kNoMcp, kThreadState),
    row(Tag::kUntrack, "untrack", "untrack", "toast.untracked", kLocalReversible, kNoMcp,
        kThreadState),
    row(Tag::kLabel, "label", "label", "toast.labeled", kReversible, kOrganize, 0),
    row(Tag::kRecategorize, "recategorize", "recategorize", "toast.recategorized", kLocalReversible,
        kNoMcp, kThreadState | kSettles),
    row(Tag::kVip, "vip", "vip", "toast.vip", kLocalReversible, kNoMcp, kSenderScoped),
    row(Tag::kBlock, "block", "block", "toast.blocked", kLocalReversible, kNoMcp,
        kDestructive | kSettles | kSenderScoped),
    row(Tag::kNeverAi, "neverAi", "never_ai", "toast.neverAi", kLocalReversible, kNoMcp,
        kSenderScoped),
    row(Tag::kImagePolicy, "imagePolicy", "image_policy", "toast.imagePolicy", kLocalReversible,
        kNoMcp, kSenderScoped),
    row(Tag::kGateApprove, "gateApprove", "gate_approve", "toast.gateApproved", kLocalReversible,
        kNoMcp, kSettles | kSenderScoped),
    row(Tag::kGateBlock, "gateBlock", "gate_block", "toast.gateBlocked", kLocalReversible, kNoMcp,
        kDestructive | kSettles | kSenderScoped),
    row(Tag::kContactMerge, "contactMerge", "contact_merge", "toast.contactsMerged",
        kLocalReversible, kNoMcp, 0),
    row(Tag::kUnsubscribe, "unsubscribe", "unsubscribe", "toast.unsubscribed", kNone, kNoMcp,
        kDestructive | kOutbound | kSettles),
    row(Tag::kRsvp, "rsvp", "rsvp", "toast.rsvp", kCompensatable, kNoMcp, kOutbound),
    row(Tag::kEventRsvp, "eventRsvp", "event_rsvp", "toast.eventRsvp", kCompensatable, kNoMcp,
        kOutbound),
    row(Tag::kEventCancel, "eventCancel", "event_cancel", "toast.eventCancelling", kWindow, kNoMcp,
        kDestructive | kOutbound),
    row(Tag::kEventRemove, "eventRemove", "event_remove", "toast.eventRemoved", kCompensatable,
        kNoMcp, kDestructive),
    row(Tag::kEventAdd, "eventAdd", "event_add", "toast.eventAdded", kCompensatable, kNoMcp, 0),
    row(Tag::kEventCreate, "eventCreate", "event_create", "toast.eventCreated", kCompensatable,
        kNoMcp, kOutbound),
    row(Tag::kEventUpdate, "eventUpdate", "event_update", "toast.eventUpdated", kCompensatable,
        kNoMcp, kOutbound),
    row(Tag::kEventDelete, "eventDelete", "event_delete", "toast.eventDeleted", kCompensatable,
        kNoMcp, kDestructive | kOutbound),
    row(Tag::kAcceptSuggestion, "acceptSuggestion", "accept_suggestion", "toast.accepted",
        kLocalReversible, kNoMcp, kSettles),
    row(Tag::kRejectSuggestion, "rejectSuggestion", "reject_suggestion", "toast.rejected",
        kLocalReversible, kNoMcp, 0),
    row(Tag::kOtpConsume, "otpConsume", "otp_consume", "toast.otpCopied", kReversible, kNoMcp,
        kSettles),
    row(Tag::kSend, "send", "send", "toast.sending", kWindow, Scope::kSend, kOutbound),
    row(Tag::kDiscardDraft, "discardDraft", "discard_draft", "toast.draftDiscarded", kCompensatable,
        kNoMcp, kDestructive | kSettles),
    row(Tag::kViewEdit, "viewEdit", "view_edit", "toast.viewSaved", kLocalReversible, kNoMcp, 0),
    row(Tag::kRuleEdit, "ruleEdit", "rule_edit", "toast.ruleSaved", kLocalReversible, kNoMcp, 0),
    row(Tag::kKnowledgeUpsert, "knowledgeUpsert", "knowledge_upsert", "toast.knowledgeSaved",
        kLocalReversible, kNoMcp, 0),
    row(Tag::kSettingsPatch, "settingsPatch", "settings_patch", "toast.settingsSaved",
        kLocalReversible, kNoMcp, 0),
    row(Tag::kNotarize, "notarize", "notarize", "toast.notarized", kNone, kNoMcp, 0),
    row(Tag::kSavedSearchEdit, "savedSearchEdit", "saved_search_edit", "toast.savedSearchSaved",
        kLocalReversible, kNoMcp, 0),
    row(Tag::kFlowEdit, "flowEdit", "flow_edit", "toast.workflowSaved", kLocalReversible, kNoMcp,
        0),
    row(Tag::kSignatureEdit, "signatureEdit", "signature_edit", "toast.signatureSaved", kNone,
        kNoMcp, 0),
    row(Tag::kAccountDisconnect, "accountDisconnect", "account_disconnect",
        "toast.accountDisconnected", kNone, kNoMcp, 0),
    row(Tag::kTodoEdit, "todoEdit", "todo_edit", "toast.todoUpdated", kNone, kNoMcp, 0),
    row(Tag::kDeleteForever, "deleteForever", "delete_forever", "toast.deletedForever", kNone,
        kNoMcp, kDestructive | kSettles),
}};

// Each row sits at the position of its own tag, so indexing by tag finds the right row.
constexpr bool rows_in_tag_order() {
  for (std::size_t k = 0; k < kKinds.size(); ++k) {
    // Compares the stored tag with the position. If the spam and notSpam rows were swapped, index
    // 4 would hold the tag with value 5 and the function would return false there.
    if (static_cast<std::size_t>(kKinds[k].meta.kind) != k) return false;
  }
  return true;
}
// Turns a misplaced row into a build error, which matters because the lookups below index the
// table without searching or checking. It compares rows with ActionKindTag only; the alternatives
// of ActionKind need the same order too, since tag_of and row_of use the variant position.
static_assert(rows_in_tag_order());

// Indexed directly by the UndoClass value in undo_class_name, so the order must follow that enum.
// The static_assert above covers kKinds and says nothing about this list.
constexpr std::array<std::string_view, 5> kUndoClassNames = {"reversible", "local_reversible",
                                                             "compensatable", "window", "none"};

// The variant position of alternative A.
template <class A, class V>
struct AltIndex;
// Only this specialisation has a body. The general template is declared without one, so using
// AltIndex with something other than a std::variant stops the build.
template <class A, class... Alts>
struct AltIndex<A, std::variant<Alts...>> {
  // The lambda is called on the spot to run a loop inside a constant initialiser. The result is a
  // compile-time number, so looking up a row by type costs no search at run time.
  static constexpr std::size_t value = [] {
    // The pack expands to one boolean per alternative. For a type in third place the array begins
    // false, false, true, and the loop below returns 2.
    constexpr bool kSame[] = {std::is_same_v<A, Alts>...};
    for (std::size_t k = 0; k < sizeof...(Alts); ++k) {
      // Returns at the first match, so a type listed twice in the variant would resolve to its
      // earlier position. The alternatives therefore have to be distinct types.
      if (kSame[k]) return k;
    }
    // Reached when A is not an alternative. The value is one past the last position and not a
    // usable row index, so row_of must be called with real alternatives of ActionKind.
    return sizeof...(Alts);
  }();
};

template <class A>
const KindRow& row_of() {
  // Goes from a C++ type to its row by way of the variant position. This gives the right names
  // only while variant, tag enum and table share one order.
  return kKinds[AltIndex<A, ActionKind>::value];
}

// The name in error texts: the JSON name with its first letter in upper case.
std::string contract_name(std::string_view json) {
  // Makes an owned copy because a string_view gives no write access to its characters, and the
  // table's literals must stay as they are.
  std::string name(json);
  // Only the first letter changes, so inner capitals survive: "moveToInbox" becomes "MoveToInbox"
  // and "neverAi" becomes "NeverAi". The input must not be empty, as there would be no first
  // letter to replace; the JSON names in the table all have one.
  name[0] = base::ascii_upper(name[0]);
  return name;
}

// Opens the variant of A with its names taken from the table.
template <class A>
UnionBuilder<ActionKind>& open_kind(UnionBuilder<ActionKind>& builder,
                                    std::string description = {}) {
  // Names are looked up by type, so the declarations below never repeat a JSON name. Renaming a
  // kind in the table changes its tag and its error name together.
  const KindRow& r = row_of<A>();
  // Returning the builder is what lets a caller chain .field() calls, which then belong to the
  // variant just opened. Kinds are opened as kLenient, whereas the surrounding ActionRequest is
  // declared kStrict.
  return builder.template variant<A>(std::string(r.json), contract_name(r.json),
                                     Strictness::kLenient, std::move(description));
}

}  // namespace

ORVEL_CONTRACT_TYPE(FanOut) {
  // Position gives the value here as well: 0 is "scope", 1 is "this", 2 is "all_copies". The last
  // is the one the description calls destructive, so a slip in the order would widen what an
  // action touches.
  static constexpr std::array<std::string_view, 3> kNames = {"scope", "this", "all_copies"};
  static const TypeInfo info =
      EnumBuilder<FanOut>("FanOut")
          .values(kNames)
          .describe(
              "Which copies of a thread held in several mailboxes an action touches: the "
              "copies inside the view's account scope, this copy only, or all copies "
              "(destructive).")
          .build();
  return info;
}

ORVEL_CONTRACT_TYPE(ConfigChange) {
  // These are past-tense facts for the journal, not commands: the record says what has already
  // happened to the configuration.
  static constexpr std::array<std::string_view, 3> kNames = {"added", "edited", "removed"};
  static const TypeInfo info =
      EnumBuilder<ConfigChange>("ConfigChange")
          .values(kNames)
          .describe("What a journal-only configuration record says happened.")
          .build();
  return info;
}

ORVEL_CONTRACT_TYPE(TodoChange) {
  // The names are laid out in two rows but count straight through: "done" 0, "reopened" 1, "due"
  // 2, "text" 3, "dismissed" 4, "restored" 5. Reading down the columns gives the wrong order.
  static constexpr std::array<std::string_view, 6> kNames = {"done", "reopened",  "due",
                                                             "text", "dismissed", "restored"};
  static const TypeInfo info =
      EnumBuilder<TodoChange>("TodoChange")
          .values(kNames)
          .describe(
              "What a to-do record says happened: done, reopened, a new due date, a new "
              "text, dismissed or restored.")
          .build();
  return info;
}

ORVEL_CONTRACT_TYPE(ActionKindTag) {
  // The names come from the table's wire column through a loop, so the enum has no second list
  // that could drift from it. The loop needs statements, hence the lambda that is called at once.
  static const TypeInfo info = [] {
    EnumBuilder<ActionKindTag> builder("ActionKindTag");
    // Row order equals tag order, as asserted above, so the name added in round k belongs to the
    // tag with value k. For example, round 1 adds "move_to_inbox".
    for (const KindRow& r : kKinds) builder.value(std::string(r.wire));
    // Built as unpublished, and register_action_types does not add this type to the catalogue.
    // Keep the two in agreement if that changes.
    return builder.unpublished().build();
  }();
  return info;
}

// Works without a visitor because the tag values follow the variant's alternatives. The variant
// must hold a value: a valueless one reports variant_npos, which matches no row.
ActionKindTag tag_of(const ActionKind& kind) { return static_cast<ActionKindTag>(kind.index()); }

// Returns an owned string, while json_kind returns a view of the literal. Like the two functions
// after it, it does not check the range, so a tag cast from an outside number has to be validated
// before the call.
std::string wire_kind(ActionKindTag tag) {
  return std::string(kKinds[static_cast<std::size_t>(tag)].wire);
}

std::string_view json_kind(ActionKindTag tag) { return kKinds[static_cast<std::size_t>(tag)].json; }

const ActionKindMeta& meta(ActionKindTag tag) { return kKinds[static_cast<std::size_t>(tag)].meta; }

// Gives the snake-case spelling, such as "local_reversible" for the value 1. The view points at a
// literal and may be kept; the argument must be one of the five classes.
std::string_view undo_class_name(UndoClass undo_class) {
  return kUndoClassNames[static_cast<std::size_t>(undo_class)];
}

// ---- label references, kinds --------------------------------------------------------------

namespace label_ref {
// Declared inside label_ref so that Id and Name can be written without a prefix. Each .field()
// belongs to the .variant() before it, so moving a line can attach a key to the wrong alternative.
ORVEL_CONTRACT_TYPE(LabelRef) {
  static const TypeInfo info =
      UnionBuilder<LabelRef>("LabelRef")
          .variant<Id>("id", "Id")
          .field("labelId", &Id::label_id)
          .variant<Name>("name", "Name")
          .field("name", &Name::name)
          .describe("A provider label: a known label id, or a name to use, created when missing.")
          .build();
  return info;
}
}  // namespace label_ref

namespace kind {

namespace {

// The 53 variants in order, with the keys of those that carry data.
void declare_kinds(UnionBuilder<ActionKind>& b) {
  // The variants are split over three functions: 30 here, from Archive to Rsvp, then 7 calendar
  // kinds, then 16 others, which makes 53. Kinds without a payload need only the open call, since
  // their names come from the table.
  open_kind<Archive>(b);
  open_kind<MoveToInbox>(b);
  open_kind<Trash>(b);
  open_kind<Untrash>(b);
  open_kind<Spam>(b);
  open_kind<NotSpam>(b);
  // The ban on MCP in this text is mirrored by kNoMcp in the table row. The text only documents
  // the rule; the row is what meta() reports, so change both together.
  open_kind<SpamBlock>(b,
                       "Spam the targets and block their senders everywhere, as one journal entry "
                       "with one undo. Only a caller whose accounts cover every account may apply "
                       "it; AI may at most suggest it; never available through MCP.");
  open_kind<MarkRead>(b);
  open_kind<MarkUnread>(b);
  open_kind<Star>(b);
  open_kind<Unstar>(b);
  open_kind<Pin>(b);
  open_kind<Unpin>(b);
  open_kind<Aside>(b);
  open_kind<Unaside>(b);
  // `preset` is optional but `until` is not, so a request that names just a preset is incomplete:
  // the time has to be resolved before the action is sent.
  open_kind<Snooze>(
      b,
      "Snooze until `until`. `preset` is the id of a snooze preset of the settings; the "
      "core resolves `until` (snooze.presets.resolve) and the request always carries it.")
      .field("preset", &Snooze::preset, Presence::kOptional)
      .field("until", &Snooze::until);
  open_kind<Unsnooze>(b);
  open_kind<Track>(b).field("days", &Track::days);
  open_kind<Untrack>(b);
  // Additions and removals travel in one payload, so a single label action, and one journal entry,
  // can do both.
  open_kind<Label>(b).field("add", &Label::add).field("remove", &Label::remove);
  open_kind<Recategorize>(b).field("view", &Recategorize::view);
  // Vip, Block and NeverAi carry `on`, where star and pin have a separate opposite kind. Table
  // facts are per kind and cannot see this field, so Block counts as destructive whichever way
  // `on` is set.
  open_kind<Vip>(b).field("on", &Vip::on);
  open_kind<Block>(b).field("on", &Block::on);
  open_kind<NeverAi>(b).field("on", &NeverAi::on).field("scope", &NeverAi::scope);
  // `scope` also appears in NeverAi. Keys belong to their own variant, so the two do not collide
  // and may differ in type.
  open_kind<ImagePolicy>(b)
      .field("scope", &ImagePolicy::scope)
      .field("policy", &ImagePolicy::policy);
  open_kind<GateApprove>(b).field("route", &GateApprove::route);
  open_kind<GateBlock>(b);
  open_kind<ContactMerge>(b).field("into", &ContactMerge::into);
  // The table gives Unsubscribe the undo class kNone, while Rsvp, also outbound, is
  // kCompensatable. Being outbound does not by itself decide whether a kind can be undone.
  open_kind<Unsubscribe>(b).field("method", &Unsubscribe::method);
  open_kind<Rsvp>(b).field("partstat", &Rsvp::partstat);
}

void declare_calendar_kinds(UnionBuilder<ActionKind>& b) {
  // Carries an `eventId` next to `partstat`, which Rsvp does not. The event is named in the
  // payload because the target is none.
  open_kind<EventRsvp>(
      b,
      "Answer a calendar event from the Home event card through the calendar "
      "provider. The organiser is notified (outbound, user only). Target: none. Undo "
      "cancels a queued answer and compensates a sent one with the previous answer.")
      .field("eventId", &EventRsvp::event_id)
      .field("partstat", &EventRsvp::partstat);
  // The only calendar kind with undo class kWindow: it can be stopped before it runs but not
  // compensated afterwards, unlike EventRemove and EventDelete. The guest count is a plain field,
  // while the address list is left out when empty.
  open_kind<EventCancel>(
      b,
      "The organiser cancels an event and the provider notifies its guests "
      "(outbound, user only). `guests` and `guestEmails` are what the confirmation "
      "showed and are bound to the payload: a request whose count or list no "
      "longer matches the guest list is refused. Runs after the undo window; "
      "cannot be undone once it ran.")
      .field("eventId", &EventCancel::event_id)
      .field("guests", &EventCancel::guests)
      .field("guestEmails", &EventCancel::guest_emails, Presence::kOmitEmpty,
             "The guests' addresses the confirmation showed, rooms and the user left out.");
  open_kind<EventRemove>(
      b,
      "Remove the user's own event without guests; nobody is notified. Runs after "
      "the undo window; once it ran, undo re-creates it as a new event.")
      .field("eventId", &EventRemove::event_id);
  // The payload names the conversation, not a date or title, so the event's details have to come
  // from the mail. Its row sets no flags: nobody is notified and nothing is removed.
  open_kind<EventAdd>(
      b,
      "Add the meeting proposed in a mail of the conversation to the primary calendar "
      "of the receiving mailbox, without guests, one hour when the mail gives no end. "
      "Undo deletes the added event.")
      .field("threadId", &EventAdd::thread_id);
  open_kind<EventCreate>(b,
                         "A new event from the calendar screen. Guests are invited only when the "
                         "draft asks for it. User only: never AI, a rule, a workflow or MCP. Undo "
                         "deletes the created event.")
      .field("event", &EventCreate::event);
  // The row marks this kind kOutbound as a whole, though the text exempts `sendUpdates` none. Code
  // that must tell the two apart has to look at the payload, because meta() knows only the kind.
  open_kind<EventUpdate>(
      b,
      "Change an event's fields for this occurrence, this and the following ones "
      "(the series is split) or the whole series. Outbound unless `sendUpdates` is "
      "none. Undo puts the previous values back.")
      .field("eventId", &EventUpdate::event_id)
      .field("scope", &EventUpdate::scope)
      .field("patch", &EventUpdate::patch)
      .field("sendUpdates", &EventUpdate::send_updates);
  // The table says kCompensatable, but the text limits that to a best effort and excludes the case
  // where guests were told. Do not read the undo class as a promise that the event returns.
  open_kind<EventDelete>(
      b,
      "Delete an event, an occurrence, the following occurrences or the series. "
      "Runs after the undo window; once it ran, undo restores it on a best-effort "
      "basis, never when guests were told.")
      .field("eventId", &EventDelete::event_id)
      .field("scope", &EventDelete::scope)
      .field("sendUpdates", &EventDelete::send_updates);
}

void declare_other_kinds(UnionBuilder<ActionKind>& b) {
  open_kind<AcceptSuggestion>(b).field("id", &AcceptSuggestion::id);
  // `reason` is optional, so a rejection without one is valid and readers must allow for its
  // absence.
  open_kind<RejectSuggestion>(b)
      .field("id", &RejectSuggestion::id)
      .field("reason", &RejectSuggestion::reason, Presence::kOptional);
  open_kind<OtpConsume>(b).field("archive", &OtpConsume::archive);
  // The one kind with the MCP scope kSend, and one of two with undo class kWindow. The payload
  // holds a draft id and `rev`, not the mail's text.
  open_kind<Send>(b).field("draftId", &Send::draft_id).field("rev", &Send::rev);
  open_kind<DiscardDraft>(b).field("draftId", &DiscardDraft::draft_id);
  open_kind<ViewEdit>(b).field("edit", &ViewEdit::edit);
  open_kind<RuleEdit>(b).field("edit", &RuleEdit::edit);
  open_kind<KnowledgeUpsert>(b).field("edit", &KnowledgeUpsert::edit);
  open_kind<SettingsPatch>(b).field("patch", &SettingsPatch::patch);
  // The conversation is named twice, in `threadId` and in the target, and the text requires them
  // to agree. The declaration alone does not compare them.
  open_kind<Notarize>(b,
                      "Records that a notarised export of the conversation was produced. No field "
                      "effects; never through MCP. Target: threads, exactly this conversation.")
      .field("threadId", &Notarize::thread_id);
  open_kind<SavedSearchEdit>(b,
                             "A saved search was created, renamed or deleted. Journaled and "
                             "undoable; user only, never through MCP. Target: none.")
      .field("edit", &SavedSearchEdit::edit);
  open_kind<FlowEdit>(
      b,
      "A workflow was created, updated or deleted. Journaled and undoable; user only, "
      "never through MCP. Target: none.")
      .field("edit", &FlowEdit::edit);
  // The name is stored in the record itself, so the entry stays readable after the signature is
  // deleted. The undo class is kNone.
  open_kind<SignatureEdit>(b,
                           "Journal-only record that a signature was created, changed or deleted; "
                           "`name` is the signature's name. No field effects.")
      .field("change", &SignatureEdit::change)
      .field("name", &SignatureEdit::name);
  open_kind<AccountDisconnect>(b,
                               "Journal-only record that a mailbox was disconnected, written after "
                               "the erase finished; `address` is the mailbox's address.")
      .field("address", &AccountDisconnect::address);
  open_kind<TodoEdit>(
      b,
      "Journal-only record that a Home to-do was changed; `text` is the to-do's text. "
      "It cannot be undone: the toast's undo is a reverse todo.update.")
      .field("todoId", &TodoEdit::todo_id)
      .field("change", &TodoEdit::change)
      .field("text", &TodoEdit::text);
  // The last kind, at position 52. A new kind needs an enum value, a variant alternative, a table
  // row at the matching position and an open_kind call; a row out of place fails the
  // static_assert.
  open_kind<DeleteForever>(b,
                           "Delete for good the target's messages that lie in the provider's Spam "
                           "folder (the provider's batch delete). Needs the mailbox's full mail "
                           "scope, else INSUFFICIENT_SCOPE with no fallback to Trash. Cannot be "
                           "undone. User only: never AI, a rule, a workflow or MCP.");
}

}  // namespace

ORVEL_CONTRACT_TYPE(ActionKind) {
  static const TypeInfo info = [] {
    // The second argument names the key that holds the tag. LabelRef and Target are built without
    // one, so this shape is not shared by the three unions.
    UnionBuilder<ActionKind> b("ActionKind", "kind");
    // The three calls follow the table's order, so the declared variants run from "archive" to
    // "deleteForever" without a jump.
    declare_kinds(b);
    declare_calendar_kinds(b);
    declare_other_kinds(b);
    return b
        .describe(
            "One journaled mutation with its payload, tagged by \"kind\". A kind without "
            "payload is the object holding only its tag, e.g. {\"kind\": \"archive\"}.")
        .build();
  }();
  return info;
}

}  // namespace kind

// ---- targets and the request --------------------------------------------------------------

ORVEL_CONTRACT_TYPE(ViewSelection) {
  // The revision bound is inclusive. With `untilRev` 120 a row at revision 120 is taken and one at
  // 121 is not, so a conversation that changed after the user's click drops out of the selection.
  static const TypeInfo info =
      RecordBuilder<ViewSelection>("ViewSelection")
          .field("scope", &ViewSelection::scope)
          .field("untilRev", &ViewSelection::until_rev)
          .field("exclude", &ViewSelection::exclude)
          .describe(
              "Select all in a view: the rows of the list `scope` (as the user saw it) whose "
              "revision is at most `untilRev`, the store revision at which the user selected "
              "all, minus the conversations the user deselected (`exclude`).")
          .build();
  return info;
}

namespace target {
ORVEL_CONTRACT_TYPE(Target) {
  // None has no field, so its variant carries only its name. The 5,000 limit is stated in the text
  // and is not passed to the builder as a rule; the resolving code has to keep it.
  static const TypeInfo info =
      UnionBuilder<Target>("Target")
          .variant<Threads>("threads", "Threads")
          .field("threadIds", &Threads::thread_ids)
          .variant<Messages>("messages", "Messages")
          .field("messageIds", &Messages::message_ids)
          .variant<Senders>("senders", "Senders")
          .field("participantIds", &Senders::participant_ids)
          .variant<Contacts>("contacts", "Contacts")
          .field("contactIds", &Contacts::contact_ids)
          .variant<Draft>("draft", "Draft")
          .field("draftId", &Draft::draft_id)
          .variant<Selection>("selection", "Selection")
          .field("selection", &Selection::selection)
          .variant<None>("none", "None")
          .describe(
              "What an action applies to: conversations, messages, senders or contacts (each "
              "list under a named key), one draft, a select-all-in-view selection that the "
              "core resolves to at most 5,000 conversations, or none when the kind needs no "
              "target.")
          .build();
  return info;
}
}  // namespace target

ORVEL_CONTRACT_TYPE(ActionRequest) {
  // kStrict applies to the request itself, kLenient to the kinds inside it, so the two levels are
  // held to different rules. The limit of 140 characters for `why` is likewise description text,
  // not a constraint given to the builder.
  static const TypeInfo info =
      RecordBuilder<ActionRequest>("ActionRequest", Strictness::kStrict)
          .field("kind", &ActionRequest::kind)
          .field("target", &ActionRequest::target)
          .field("why", &ActionRequest::why, Presence::kOptional,
                 "The rationale an AI, a rule or a workflow gives, at most 140 characters.")
          .field("idempotencyKey", &ActionRequest::idempotency_key, Presence::kOptional)
          .field("fanOut", &ActionRequest::fan_out, Presence::kOptional)
          .field("accountIds", &ActionRequest::account_ids, Presence::kOptional,
                 "The account scope of the view the action was issued from; the fan-out stays "
                 "inside it. Absent: every account the caller may see. Always intersected with "
                 "the caller's accounts.")
          .describe(
              "The input of action.apply. The origin of an action comes from the caller, "
              "never from the payload.")
          .build();
  return info;
}

}  // namespace orvel::contract::actions

namespace orvel::contract {

void register_action_types(Catalogue& catalogue) {
  // Declaring a type does not list it here; a new published type needs its own add line. Small
  // types used inside others, such as LabelRef and FanOut, are added separately as well.
  catalogue.add<actions::ActionKind>();
  catalogue.add<actions::LabelRef>();
  catalogue.add<actions::FanOut>();
  catalogue.add<actions::ConfigChange>();
  catalogue.add<actions::TodoChange>();
  catalogue.add<actions::Target>();
  catalogue.add<actions::ViewSelection>();
  catalogue.add<actions::ActionRequest>();
  catalogue.add<actions::UndoOffer>();
  catalogue.add<actions::ActionResult>();
  catalogue.add<actions::UndoSkip>();
  catalogue.add<actions::AuditKind>();
  catalogue.add<actions::OutboxResolution>();
  catalogue.add<actions::OutboxReviewDecision>();
  catalogue.add<actions::ActionIdInput>();
  catalogue.add<actions::OutboxIdInput>();
  catalogue.add<actions::OutboxResendInput>();
  catalogue.add<actions::OutboxResolveInput>();
  catalogue.add<actions::OutboxReviewInput>();
  catalogue.add<actions::AuditListInput>();
  catalogue.add<actions::AuditGetInput>();
  catalogue.add<actions::ActionJournalInput>();
}

}  // namespace orvel::contract
