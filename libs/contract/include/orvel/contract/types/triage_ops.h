// The records of the triage operations that the review, rule and Home inputs of triage.h
// and the to-do, paper and meeting records of extraction.h leave: the sorting, learning,
// notice, digest, paper, preview, evaluation, tracking and AI-event inputs (strict), the
// outputs of every triage operation, and the learning proposals that a system notice
// carries (stored as text, read back leniently).
//
//   auto input = contract::decode_input<types::triage::SortDecideInput>(json);
//   auto payload = contract::from_text<types::triage::NoticePayload>(row.payload_json);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "orvel/contract/actions.h"
#include "orvel/contract/codec.h"
#include "orvel/contract/enums.h"
#include "orvel/contract/ids.h"
#include "orvel/contract/types/common.h"
#include "orvel/contract/types/extraction.h"
#include "orvel/contract/types/knowledge.h"
#include "orvel/contract/types/query.h"
#include "orvel/contract/types/triage.h"
#include "orvel/contract/wire.h"

namespace orvel::contract::types::triage {

using query::ThreadRow;

// ---- enumerations --------------------------------------------------------------------------

// Where the owner's placement was made; "move" is an ordinary move between views.
enum class DecisionSource : std::uint8_t { kMove, kSort, kReview };
// Which placements the Teach AI list shows.
enum class DecidedFilter : std::uint8_t { kAll, kAi, kRule };
// The owner's label of one sent message.
enum class TrackVerdict : std::uint8_t { kTrack, kNotTrack, kClear };
// "update" builds on the current rules text; "range" takes the labels of a time range.
enum class TrackCollectMode : std::uint8_t { kUpdate, kRange };
// How one learning run ended.
enum class LearnOutcome : std::uint8_t {
  // A value-initialised LearnOutcome is this one, yet LearnProposeOutput and TrackCollectOutput
  // start at kNotEnough, so that an output nobody filled does not claim a proposal. Keep those
  // initialisers when members are added.
  kProposed,
  kNoChange,
  kNotEnough,
  kBudget,
  kFailed,
  kInvalid,
  kOff,
};
// RuleAddItem starts at kAdded, so code that reports a duplicate, a move or a refusal has to set
// the outcome itself; an untouched item reads as a success.
enum class RuleAddOutcome : std::uint8_t { kAdded, kDuplicate, kMoved, kInvalid };
// There is no value for "no problem": RuleAddItem holds this as an optional, and none says it.
enum class RuleAddProblem : std::uint8_t { kNotAnAddress, kPublicDomain, kTooLong };
// How the owner was addressed by a message.
enum class OwnerRole : std::uint8_t { kTo, kCc, kOther };
// What placed a conversation.
enum class DecidedBy : std::uint8_t { kRule, kLlm, kUser, kFallback, kGate, kVip };
// The values stand in the same order as the alternatives of NoticePayload. A Notice carries both,
// so a new kind needs a new alternative there too.
enum class NoticeKind : std::uint8_t { kViewsProposal, kTodosProposal };
enum class NoticeStatus : std::uint8_t { kPending, kAccepted, kDismissed, kSuperseded, kExpired };
// Why two contacts look like one person.
enum class MergeReason : std::uint8_t {
  // Reasons are collected in a vector in ContactMergeProposal, so several can hold at once.
  // Equality there depends on their order: same name then same domain differs from same domain
  // then same name.
  kSameName,
  kSameLocalPart,
  kNameInAddress,
  kSameDomain,
  kSameCompany,
  kWroteToBoth,
  kBothWroteToMe,
  kInAddressBook,
  kAi,
};
// Where a Track label came from.
enum class TrackLabelSource : std::uint8_t { kTeach, kReview, kManual, kCompose, kUndo };
// The kinds of review-queue items.
enum class SuggestionKind : std::uint8_t {
  // Not the same list as ReviewGroupKind, which has seven groups for these eight kinds. Map by
  // name and never by number: 5 is kReply here but kWorkflowApprovals there, and 6 is
  // kWorkflowApproval here but kMcpSends there.
  kAction,
  kRecategorize,
  kCreateSenderRule,
  kContactMerge,
  kKnowledge,
  kReply,
  kWorkflowApproval,
  kMcpSend,
};

ORVEL_CONTRACT_TYPE(DecisionSource);
ORVEL_CONTRACT_TYPE(DecidedFilter);
ORVEL_CONTRACT_TYPE(TrackVerdict);
ORVEL_CONTRACT_TYPE(TrackCollectMode);
ORVEL_CONTRACT_TYPE(LearnOutcome);
ORVEL_CONTRACT_TYPE(RuleAddOutcome);
ORVEL_CONTRACT_TYPE(RuleAddProblem);
ORVEL_CONTRACT_TYPE(OwnerRole);
ORVEL_CONTRACT_TYPE(DecidedBy);
ORVEL_CONTRACT_TYPE(NoticeKind);
ORVEL_CONTRACT_TYPE(NoticeStatus);
ORVEL_CONTRACT_TYPE(MergeReason);
ORVEL_CONTRACT_TYPE(TrackLabelSource);
ORVEL_CONTRACT_TYPE(SuggestionKind);

// ---- operation inputs ----------------------------------------------------------------------

struct SortQueueInput {
  std::optional<std::uint32_t> limit;
  // None and an empty list are different values, and the comparison below keeps them apart. Code
  // that builds this must not write an empty list when it means "not given".
  std::optional<std::vector<ids::AccountId>> account_ids;
  // Plain integers rather than ids::ThreadId, so the type does not say which id is wanted, and a
  // decision or digest id would compile just as well.
  std::optional<std::vector<std::int64_t>> exclude;  // conversation ids
  // Three states. `if (archived)` asks whether a value was given and is true for a given false;
  // use `*archived` or `value_or` to read the answer. The same holds for the other optional flags
  // in these records.
  std::optional<bool> archived;
  friend bool operator==(const SortQueueInput&, const SortQueueInput&) = default;
};
struct SortDecideInput {
  ids::ThreadId thread_id;
  // A plain string, while RuleInput::route is an enums::ViewKey. This record therefore does not
  // itself restrict the text to a known view.
  std::string view;
  // None is not kMove, although kMove is the enumeration's zero value. Whoever turns this into a
  // ViewDecision has to choose a source, because that record always holds one and starts at kSort.
  std::optional<DecisionSource> source;
  std::optional<std::string> note;
  friend bool operator==(const SortDecideInput&, const SortDecideInput&) = default;
};
struct SortUndoInput {
  // The same integer type as decision_id in SortDecision and ViewDecision. 0 is only the starting
  // value of a record nobody filled.
  std::int64_t decision_id = 0;
  friend bool operator==(const SortUndoInput&, const SortUndoInput&) = default;
};
// Holds the new text alone. NoteChange has the text before as well, so what an edit replaces has
// to come from somewhere else.
struct NoteEdit {
  std::string view;
  std::string text;
  friend bool operator==(const NoteEdit&, const NoteEdit&) = default;
};
struct LearningAcceptInput {
  ids::NoticeId notice_id;
  // Each of the three parts can be left out on its own. "Not given" and "given but empty" remain
  // distinct, for the lists as for the definition, and readers should not fold one into the other.
  std::optional<std::vector<NoteEdit>> notes;
  std::optional<std::vector<std::string>> senders;
  std::optional<std::string> definition;
  friend bool operator==(const LearningAcceptInput&, const LearningAcceptInput&) = default;
};
struct LearningDecidedInput {
  std::optional<std::vector<ids::AccountId>> account_ids;
  // None and kAll are separate values, so a reader has to handle both.
  std::optional<DecidedFilter> by;
  std::optional<bool> cc_only;
  std::optional<std::string> cursor;
  std::optional<std::uint32_t> limit;
  friend bool operator==(const LearningDecidedInput&, const LearningDecidedInput&) = default;
};
struct LearningProposeInput {
  std::optional<bool> force;
  friend bool operator==(const LearningProposeInput&, const LearningProposeInput&) = default;
};
// Same member as LearningProposeInput but a type of its own: neither converts to the other, and
// the compiler catches an input handed to the wrong kind of learning.
struct TodoLearningProposeInput {
  std::optional<bool> force;
  friend bool operator==(const TodoLearningProposeInput&,
                         const TodoLearningProposeInput&) = default;
};
struct NoticeListInput {
  std::optional<std::vector<ids::AccountId>> account_ids;
  friend bool operator==(const NoticeListInput&, const NoticeListInput&) = default;
};
struct NoticeIdInput {
  ids::NoticeId notice_id;
  friend bool operator==(const NoticeIdInput&, const NoticeIdInput&) = default;
};
struct AiEventsInput {
  // Both ends are bare integers, whereas times in the outputs are wire::Ts, so a caller converts
  // explicitly. Each end is optional by itself, which lets a range be open on one side, and the
  // record does not order the two.
  std::optional<std::int64_t> from;
  std::optional<std::int64_t> to;
  std::optional<common::AccountScope> scope;
  std::optional<bool> include_all;
  friend bool operator==(const AiEventsInput&, const AiEventsInput&) = default;
};
struct AiEventDismissInput {
  ids::AiEventId ai_event_id;
  std::optional<bool> restore;
  friend bool operator==(const AiEventDismissInput&, const AiEventDismissInput&) = default;
};
struct TrackTeachInput {
  std::optional<std::string> cursor;
  std::optional<std::uint32_t> limit;
  friend bool operator==(const TrackTeachInput&, const TrackTeachInput&) = default;
};
struct TrackLabelInput {
  ids::MessageId message_id;
  // Starts at kTrack, so a record with only message_id set asks for tracking. A caller that wants
  // to clear a label must set kClear explicitly.
  TrackVerdict verdict = TrackVerdict::kTrack;
  // 16 bits, the same as days in TrackAiDecision and TrackLabelRecord, so copying between them
  // never narrows; the largest value is 65535. None is not 0.
  std::optional<std::uint16_t> days;
  std::optional<std::string> note;
  friend bool operator==(const TrackLabelInput&, const TrackLabelInput&) = default;
};
struct TrackCollectInput {
  // The record does not tie the mode to the two times: kUpdate with a `from` is a value it can
  // hold, and so is kRange with neither end. The code that reads it has to settle those cases.
  TrackCollectMode mode = TrackCollectMode::kUpdate;
  std::optional<std::int64_t> from;
  std::optional<std::int64_t> to;
  friend bool operator==(const TrackCollectInput&, const TrackCollectInput&) = default;
};
// Here the id may be missing, and a reader can see that. DigestIdInput always holds a number, so
// use that one where an operation cannot work without a particular digest.
struct DigestGetInput {
  std::optional<std::int64_t> digest_id;
  friend bool operator==(const DigestGetInput&, const DigestGetInput&) = default;
};
struct DigestIdInput {
  std::int64_t digest_id = 0;
  friend bool operator==(const DigestIdInput&, const DigestIdInput&) = default;
};
struct PaperGetInput {
  ids::MessageId message_id;
  friend bool operator==(const PaperGetInput&, const PaperGetInput&) = default;
};
struct PaperUpdateInput {
  // Names the extraction and not the mail: PaperGetInput asks by message, and the two ids cannot
  // stand in for each other.
  std::int64_t extraction_id = 0;
  extraction::PaperFields fields;
  friend bool operator==(const PaperUpdateInput&, const PaperUpdateInput&) = default;
};
struct ViewPreviewInput {
  std::string prompt;
  std::optional<std::vector<ids::AccountId>> account_ids;
  // What was asked for. ViewPreviewOutput::sampled is a number of its own, so compute shares from
  // that and not from this.
  std::optional<std::uint32_t> sample_size;
  friend bool operator==(const ViewPreviewInput&, const ViewPreviewInput&) = default;
};
struct LabelForEvalInput {
  ids::MessageId message_id;
  enums::Category label = enums::Category::kPrimary;
  // Three states, so a label that says nothing about urgency differs from one that says "not
  // urgent".
  std::optional<bool> urgent;
  std::optional<std::string> note;
  friend bool operator==(const LabelForEvalInput&, const LabelForEvalInput&) = default;
};

ORVEL_CONTRACT_TYPE(SortQueueInput);
ORVEL_CONTRACT_TYPE(SortDecideInput);
ORVEL_CONTRACT_TYPE(SortUndoInput);
ORVEL_CONTRACT_TYPE(NoteEdit);
ORVEL_CONTRACT_TYPE(LearningAcceptInput);
ORVEL_CONTRACT_TYPE(LearningDecidedInput);
ORVEL_CONTRACT_TYPE(LearningProposeInput);
ORVEL_CONTRACT_TYPE(TodoLearningProposeInput);
ORVEL_CONTRACT_TYPE(NoticeListInput);
ORVEL_CONTRACT_TYPE(NoticeIdInput);
ORVEL_CONTRACT_TYPE(AiEventsInput);
ORVEL_CONTRACT_TYPE(AiEventDismissInput);
ORVEL_CONTRACT_TYPE(TrackTeachInput);
ORVEL_CONTRACT_TYPE(TrackLabelInput);
ORVEL_CONTRACT_TYPE(TrackCollectInput);
ORVEL_CONTRACT_TYPE(DigestGetInput);
ORVEL_CONTRACT_TYPE(DigestIdInput);
ORVEL_CONTRACT_TYPE(PaperGetInput);
ORVEL_CONTRACT_TYPE(PaperUpdateInput);
ORVEL_CONTRACT_TYPE(ViewPreviewInput);
ORVEL_CONTRACT_TYPE(LabelForEvalInput);

// ---- rules and the review queue ------------------------------------------------------------

// One stored rule as the rule operations show it.
struct RuleItem {
  ids::RuleId rule_id;
  RuleKind kind = RuleKind::kSender;
  std::string matcher;
  // Text here, but enums::ViewKey in RuleInput, so turning a shown rule back into an edit needs a
  // conversion of the route.
  std::string route;
  // Always an answer, unlike RuleInput::archive, where none means that the caller gave no value.
  // Copying this into an input therefore turns "unspecified" into an explicit yes or no.
  bool archive = false;
  bool learned = false;
  enums::Origin source = enums::Origin::kUser;
  std::optional<std::vector<ids::AccountId>> account_ids;  // none: every account
  wire::Ts created_at;
  std::optional<std::string> label;  // left out when none
  // Starts on, which agrees with RuleInput::ai_may_lift, where a new rule without the flag has it
  // on. Change the two together.
  bool ai_may_lift = true;
  friend bool operator==(const RuleItem&, const RuleItem&) = default;
};
struct RulesOutput {
  std::vector<RuleItem> rules;
  friend bool operator==(const RulesOutput&, const RulesOutput&) = default;
};
struct RuleEditOutput {
  RuleItem rule;
  ids::ActionId action_id;
  friend bool operator==(const RuleEditOutput&, const RuleEditOutput&) = default;
};
struct RulePreviewOutput {
  // Counts conversations and not messages; RuleProposal keeps separate numbers for the two.
  std::uint32_t conversations = 0;
  friend bool operator==(const RulePreviewOutput&, const RulePreviewOutput&) = default;
};
// What rule.addMany did with one entry.
struct RuleAddItem {
  // The one text that is always present. Kind, matcher and rule id are optional, so an entry that
  // led to no rule can still be reported by what was typed.
  std::string input;
  RuleAddOutcome outcome = RuleAddOutcome::kAdded;
  std::optional<RuleKind> kind;
  std::optional<std::string> matcher;
  // Nothing in the record links this to kMoved, nor `problem` to kInvalid. The producer has to
  // fill them consistently, and a reader should test the optional before using it.
  std::optional<std::string> previous_route;
  std::optional<RuleAddProblem> problem;
  std::optional<ids::RuleId> rule_id;
  friend bool operator==(const RuleAddItem&, const RuleAddItem&) = default;
};
struct RuleAddManyOutput {
  std::vector<RuleAddItem> items;
  // Not parallel to items: a RuleAddItem carries no action id, and entries may be duplicates or
  // invalid. Three items need not come with three ids, so never pair the lists by position.
  std::vector<ids::ActionId> action_ids;
  friend bool operator==(const RuleAddManyOutput&, const RuleAddManyOutput&) = default;
};
// A sender whose past view decisions point at one view.
struct RuleCandidate {
  RuleKind kind = RuleKind::kSender;
  std::string matcher;
  std::string route;
  std::uint32_t decisions = 0;
  std::uint32_t conflicting = 0;
  // None differs from an empty string. Comparing it with route is well defined without a check,
  // since an empty optional is never equal to a string.
  std::optional<std::string> existing_route;
  wire::Ts last_at;
  friend bool operator==(const RuleCandidate&, const RuleCandidate&) = default;
};
struct RuleCandidatesOutput {
  std::vector<RuleCandidate> items;
  friend bool operator==(const RuleCandidatesOutput&, const RuleCandidatesOutput&) = default;
};
struct AcceptAlwaysOutput {
  std::vector<ids::ActionId> action_ids;
  RuleItem rule;
  friend bool operator==(const AcceptAlwaysOutput&, const AcceptAlwaysOutput&) = default;
};
struct ReviewManyOutput {
  std::vector<common::ItemOutcome> items;
  friend bool operator==(const ReviewManyOutput&, const ReviewManyOutput&) = default;
};

// A proposed sender rule as the review queue shows it.
struct RuleProposal {
  RuleKind kind = RuleKind::kSender;
  std::string matcher;
  std::optional<std::string> matcher_label;
  // The route is the value to compare and pass on; route_label is the text beside it. The same
  // split holds for matcher and for the replaced route, whose label is optional separately and so
  // may be missing when the route is present.
  std::string route;
  std::string route_label;
  bool archive = false;
  std::optional<std::string> replaces_route;
  std::optional<std::string> replaces_label;
  std::optional<std::vector<ids::AccountId>> account_ids;
  // None and 0 say different things: no count was given, or the count found nothing. Do not show a
  // missing count as zero.
  std::optional<std::uint32_t> matching_messages;
  std::optional<std::uint32_t> matching_threads;
  std::vector<ThreadRow> examples;
  friend bool operator==(const RuleProposal&, const RuleProposal&) = default;
};
struct KnowledgeItemView {
  ids::KnowledgeItemId knowledge_item_id;
  std::string text;
  flows::KnowledgeTier tier = flows::KnowledgeTier::kCurrent;
  // Subject and subject_kind are optional independently, so the presence of one does not prove the
  // other.
  std::optional<std::string> subject;
  std::optional<flows::KnowledgeEntityKind> subject_kind;
  std::optional<wire::Ts> valid_until;
  std::optional<ids::MessageId> source_message_id;
  std::optional<ids::ThreadId> source_thread_id;
  ids::ContextGroupId context_group_id;
  std::optional<ids::KnowledgeEntityId> entity_id;
  friend bool operator==(const KnowledgeItemView&, const KnowledgeItemView&) = default;
};
// A wrapper with one member gives the proposal a named place beside the variant's tag, and gives
// the variant an alternative type of its own.
struct ReviewDetailRule {
  RuleProposal rule;
  friend bool operator==(const ReviewDetailRule&, const ReviewDetailRule&) = default;
};
struct ReviewDetailKnowledge {
  KnowledgeItemView knowledge;
  friend bool operator==(const ReviewDetailKnowledge&, const ReviewDetailKnowledge&) = default;
};
// Tagged by "type": "rule" or "knowledge".
using ReviewDetail = std::variant<ReviewDetailRule, ReviewDetailKnowledge>;

struct ContactMergeProposal {
  // The direction matters: several contacts go into the single one named by `into`. The record
  // does not itself keep that contact out of this list or remove repeats.
  std::vector<ids::ContactId> from;
  ids::ContactId into;
  std::vector<MergeReason> reasons;
  friend bool operator==(const ContactMergeProposal&, const ContactMergeProposal&) = default;
};
struct ReviewItem {
  ids::SuggestionId suggestion_id;
  SuggestionKind kind = SuggestionKind::kAction;
  // Which of the optional parts are filled varies between items, and no rule in the type links
  // them to kind. Test each before use, even after switching on the kind.
  std::optional<ThreadRow> thread;
  std::optional<actions::ActionKind> proposed;
  std::optional<ids::DraftId> draft_id;
  std::string why;
  // A NaN here makes the item unequal even to its own copy, because the defaulted comparison
  // compares the floats. Since it is written as null, neither NaN nor infinity survives being
  // written out.
  std::optional<float> confidence;  // null when not finite
  enums::Origin origin = enums::Origin::kAi;
  wire::Ts created_at;
  std::optional<ids::ApprovalId> approval_id;
  std::optional<ids::AccountId> account_id;
  std::optional<ContactMergeProposal> contact_merge;  // left out when none
  std::optional<ReviewDetail> detail;                 // left out when none
  friend bool operator==(const ReviewItem&, const ReviewItem&) = default;
};
struct ReviewGroup {
  ReviewGroupKind kind = ReviewGroupKind::kSuggestions;
  std::vector<ReviewItem> items;
  friend bool operator==(const ReviewGroup&, const ReviewGroup&) = default;
};
struct ReviewList {
  std::vector<ReviewGroup> groups;
  wire::Rev rev;
  // Separate from the sum of the groups' item counts, and optional: none says that no total was
  // given, which is not a total of 0.
  std::optional<std::uint32_t> total;
  friend bool operator==(const ReviewList&, const ReviewList&) = default;
};

ORVEL_CONTRACT_TYPE(RuleItem);
ORVEL_CONTRACT_TYPE(RulesOutput);
ORVEL_CONTRACT_TYPE(RuleEditOutput);
ORVEL_CONTRACT_TYPE(RulePreviewOutput);
ORVEL_CONTRACT_TYPE(RuleAddItem);
ORVEL_CONTRACT_TYPE(RuleAddManyOutput);
ORVEL_CONTRACT_TYPE(RuleCandidate);
ORVEL_CONTRACT_TYPE(RuleCandidatesOutput);
ORVEL_CONTRACT_TYPE(AcceptAlwaysOutput);
ORVEL_CONTRACT_TYPE(ReviewManyOutput);
ORVEL_CONTRACT_TYPE(RuleProposal);
ORVEL_CONTRACT_TYPE(KnowledgeItemView);
// Only the variant is listed; ReviewDetailRule and ReviewDetailKnowledge are not. They are meant
// to travel inside ReviewDetail, where the tag tells them apart.
ORVEL_CONTRACT_TYPE(ReviewDetail);
ORVEL_CONTRACT_TYPE(ContactMergeProposal);
ORVEL_CONTRACT_TYPE(ReviewItem);
ORVEL_CONTRACT_TYPE(ReviewGroup);
ORVEL_CONTRACT_TYPE(ReviewList);

// ---- digest and to-dos ---------------------------------------------------------------------

struct DigestItem {
  ids::MessageId message_id;
  ids::ThreadId thread_id;
  ids::AccountId account_id;
  common::AddressRef sender;
  std::string subject;
  std::optional<std::string> one_liner;
  std::optional<common::UnsubscribeRoutes> unsubscribe;
  friend bool operator==(const DigestItem&, const DigestItem&) = default;
};
struct Digest {
  std::int64_t digest_id = 0;
  wire::Ts built_at;
  std::vector<DigestItem> items;
  bool seen = false;
  friend bool operator==(const Digest&, const Digest&) = default;
};
struct DigestOutput {
  // Tells "no digest" from a digest whose items list is empty; both would look alike if only the
  // items were returned.
  std::optional<Digest> digest;
  friend bool operator==(const DigestOutput&, const DigestOutput&) = default;
};
struct TodosOutput {
  std::vector<extraction::TodoItem> items;
  friend bool operator==(const TodosOutput&, const TodosOutput&) = default;
};

ORVEL_CONTRACT_TYPE(DigestItem);
ORVEL_CONTRACT_TYPE(Digest);
ORVEL_CONTRACT_TYPE(DigestOutput);
ORVEL_CONTRACT_TYPE(TodosOutput);

// ---- learning proposals and notices --------------------------------------------------------

struct NoteChange {
  // One entry per view text. Before and after are plain strings, so a note that did not exist and
  // one that was empty both appear as an empty `before`.
  std::string view;
  std::string before;
  std::string after;
  friend bool operator==(const NoteChange&, const NoteChange&) = default;
};
struct SenderProposal {
  RuleKind kind = RuleKind::kSender;
  std::string matcher;
  std::string route;
  std::string why;
  // Counts for this one sender; ViewsProposal::decisions is the number for the whole proposal.
  std::uint32_t decisions = 0;
  std::optional<std::string> existing_route;
  friend bool operator==(const SenderProposal&, const SenderProposal&) = default;
};
struct ViewsProposal {
  std::string summary;
  std::vector<NoteChange> notes;
  std::vector<SenderProposal> senders;
  std::uint32_t decisions = 0;
  // None is not 0: the first says that no agreement was given, the second that it was none at all.
  // Test for presence before formatting it.
  std::optional<float> agreement;
  std::optional<std::vector<ids::AccountId>> account_ids;
  friend bool operator==(const ViewsProposal&, const ViewsProposal&) = default;
};
struct TodosProposal {
  std::string summary;
  std::string before;
  std::string after;
  std::uint32_t corrections = 0;
  std::optional<std::vector<ids::AccountId>> account_ids;
  friend bool operator==(const TodosProposal&, const TodosProposal&) = default;
};
// Notice payloads are stored as text and read back later, so renaming a member or a tag in these
// records changes stored data and not just the shape of an answer.
struct ViewsProposalPayload {
  ViewsProposal proposal;
  friend bool operator==(const ViewsProposalPayload&, const ViewsProposalPayload&) = default;
};
struct TodosProposalPayload {
  TodosProposal proposal;
  friend bool operator==(const TodosProposalPayload&, const TodosProposalPayload&) = default;
};
// What a notice proposes; tagged by "type": "viewsProposal" or "todosProposal".
using NoticePayload = std::variant<ViewsProposalPayload, TodosProposalPayload>;

struct Notice {
  ids::NoticeId notice_id;
  NoticeKind kind = NoticeKind::kViewsProposal;
  NoticeStatus status = NoticeStatus::kPending;
  wire::Ts created_at;
  // Passing this time does not change the record: status is a separate field, and kExpired has to
  // be set by whoever writes it.
  std::optional<wire::Ts> expires_at;
  NoticePayload payload;
  friend bool operator==(const Notice&, const Notice&) = default;
};
struct NoticeListOutput {
  std::vector<Notice> items;
  friend bool operator==(const NoticeListOutput&, const NoticeListOutput&) = default;
};

ORVEL_CONTRACT_TYPE(NoteChange);
ORVEL_CONTRACT_TYPE(SenderProposal);
ORVEL_CONTRACT_TYPE(ViewsProposal);
ORVEL_CONTRACT_TYPE(TodosProposal);
ORVEL_CONTRACT_TYPE(NoticePayload);
ORVEL_CONTRACT_TYPE(Notice);
ORVEL_CONTRACT_TYPE(NoticeListOutput);

// ---- learning, sorting and the preview -----------------------------------------------------

struct LearningStatus {
  std::uint32_t decisions_total = 0;
  std::uint32_t decisions_since_last = 0;
  // Starts at 0 like the counters, so in an unfilled record a test such as `decisions_since_last
  // >= threshold` already holds (0 >= 0). Fill all of them before comparing.
  std::uint32_t threshold = 0;
  // Read it together with agreement_sample: 0.5 over a sample of 2 says far less than 0.5 over
  // 200.
  std::optional<float> agreement;
  std::uint32_t agreement_sample = 0;
  std::optional<wire::Ts> last_run_at;
  std::optional<LearnOutcome> last_outcome;
  std::optional<ids::NoticeId> pending_notice;
  std::uint32_t forced_min = 0;
  friend bool operator==(const LearningStatus&, const LearningStatus&) = default;
};
struct TodoLearningStatus {
  std::uint32_t corrections_total = 0;
  std::uint32_t corrections_since_last = 0;
  std::uint32_t threshold = 0;
  std::optional<wire::Ts> last_run_at;
  std::optional<LearnOutcome> last_outcome;
  std::optional<ids::NoticeId> pending_notice;
  friend bool operator==(const TodoLearningStatus&, const TodoLearningStatus&) = default;
};
struct LearnProposeOutput {
  LearnOutcome outcome = LearnOutcome::kNotEnough;
  // Optional next to the outcome, so check it before opening a notice, whatever the outcome says.
  std::optional<ids::NoticeId> notice_id;
  friend bool operator==(const LearnProposeOutput&, const LearnProposeOutput&) = default;
};
struct LearningAcceptOutput {
  std::vector<ids::ActionId> action_ids;
  friend bool operator==(const LearningAcceptOutput&, const LearningAcceptOutput&) = default;
};
struct SortItem {
  ThreadRow thread;
  ids::MessageId message_id;
  std::string current;
  // None when there is no AI view to show. `ai_view == current` is then false, so test for
  // presence first, or a missing answer is counted as a disagreement.
  std::optional<std::string> ai_view;
  friend bool operator==(const SortItem&, const SortItem&) = default;
};
struct SortQueue {
  std::vector<SortItem> items;
  friend bool operator==(const SortQueue&, const SortQueue&) = default;
};
struct SortDecision {
  std::int64_t decision_id = 0;
  std::optional<ids::ActionId> action_id;
  // Three states: agreed, disagreed, or nothing to compare. `if (agreed)` is also true for a
  // stored false.
  std::optional<bool> agreed;
  friend bool operator==(const SortDecision&, const SortDecision&) = default;
};
struct ViewScore {
  std::string view;
  std::optional<float> confidence;  // null when not finite
  friend bool operator==(const ViewScore&, const ViewScore&) = default;
};
struct ViewDecision {
  std::int64_t decision_id = 0;
  std::string view;
  // Starts at kSort, which is not the enumeration's zero value, so ViewDecision{} and
  // DecisionSource{} give different sources.
  DecisionSource source = DecisionSource::kSort;
  wire::Ts at;
  std::optional<std::string> note;
  friend bool operator==(const ViewDecision&, const ViewDecision&) = default;
};
struct DecidedItem {
  ThreadRow thread;
  ids::MessageId message_id;
  std::string current;
  std::optional<std::string> ai_view;
  DecidedBy decided_by = DecidedBy::kLlm;
  std::optional<float> confidence;
  std::optional<std::string> why;
  // A list in the order the producer gave it; the type does not sort by confidence, and a score
  // may have none.
  std::vector<ViewScore> alternatives;
  OwnerRole owner_role = OwnerRole::kTo;
  std::optional<ViewDecision> review;
  friend bool operator==(const DecidedItem&, const DecidedItem&) = default;
};
struct ViewPreviewOutput {
  // For a share, convert to floating point and check `sampled` first: 12 of 50 is 24 percent, but
  // integer division gives 0, and an unfilled record would divide by zero.
  std::uint32_t matched = 0;
  std::uint32_t sampled = 0;
  // Whole millionths of a dollar, so sums stay exact: 1500000 is 1.50 USD. Divide only for
  // display.
  std::uint64_t cost_estimate_micro_usd = 0;
  friend bool operator==(const ViewPreviewOutput&, const ViewPreviewOutput&) = default;
};

ORVEL_CONTRACT_TYPE(LearningStatus);
ORVEL_CONTRACT_TYPE(TodoLearningStatus);
ORVEL_CONTRACT_TYPE(LearnProposeOutput);
ORVEL_CONTRACT_TYPE(LearningAcceptOutput);
ORVEL_CONTRACT_TYPE(SortItem);
ORVEL_CONTRACT_TYPE(SortQueue);
ORVEL_CONTRACT_TYPE(SortDecision);
ORVEL_CONTRACT_TYPE(ViewScore);
ORVEL_CONTRACT_TYPE(ViewDecision);
ORVEL_CONTRACT_TYPE(DecidedItem);
ORVEL_CONTRACT_TYPE(ViewPreviewOutput);

// ---- Home ----------------------------------------------------------------------------------

// One meeting of the Home "meetings" block.
struct MeetingItem {
  std::string title;
  wire::Ts starts_at;
  std::optional<wire::Ts> ends_at;
  bool all_day = false;
  ids::AccountId account_id;
  // The event, the thread and the AI event are each optional, so a row may link to several of them
  // or to none.
  std::optional<ids::EventId> event_id;
  std::optional<ids::ThreadId> thread_id;
  bool from_mail = false;
  extraction::MeetingSource source = extraction::MeetingSource::kCalendar;
  std::optional<extraction::TzHint> organizer_tz;
  // Only the kind of service; the link itself is in EventConference and is not carried here.
  std::optional<sync::VideoKind> video;
  std::uint32_t guest_count = 0;
  bool needs_answer = false;
  std::optional<ids::AiEventId> ai_event_id;  // left out when none
  friend bool operator==(const MeetingItem&, const MeetingItem&) = default;
};

// HomeImportant and HomeTracking have the same members but must stay separate types: the
// alternative held is what tells the blocks apart, and selecting by type would not compile if one
// type were listed three times.
struct HomeUrgent {
  std::vector<ThreadRow> rows;
  std::uint32_t more = 0;
  friend bool operator==(const HomeUrgent&, const HomeUrgent&) = default;
};
struct HomeTodos {
  std::vector<extraction::TodoItem> today;
  std::vector<extraction::TodoItem> overdue;
  // A number of its own and not upcoming.size(), so the block can report 4 upcoming to-dos while
  // the list below is empty.
  std::uint32_t upcoming_count = 0;
  std::vector<extraction::TodoItem> upcoming;
  friend bool operator==(const HomeTodos&, const HomeTodos&) = default;
};
struct HomeReplies {
  std::vector<ThreadRow> i_owe;
  std::vector<ThreadRow> they_owe;
  friend bool operator==(const HomeReplies&, const HomeReplies&) = default;
};
struct HomeDigest {
  // A summary without the items. DigestGetInput takes the same kind of id to ask for the digest
  // itself.
  std::int64_t digest_id = 0;
  std::string headline;
  std::uint32_t count = 0;
  friend bool operator==(const HomeDigest&, const HomeDigest&) = default;
};
struct HomeMeetings {
  std::vector<MeetingItem> today;
  std::vector<MeetingItem> week;
  friend bool operator==(const HomeMeetings&, const HomeMeetings&) = default;
};
struct HomeImportant {
  std::vector<ThreadRow> rows;
  std::uint32_t more = 0;
  friend bool operator==(const HomeImportant&, const HomeImportant&) = default;
};
struct HomeTracking {
  std::vector<ThreadRow> rows;
  std::uint32_t more = 0;
  friend bool operator==(const HomeTracking&, const HomeTracking&) = default;
};
struct HomeBackToday {
  std::vector<ThreadRow> rows;
  friend bool operator==(const HomeBackToday&, const HomeBackToday&) = default;
};
// One block of the Home brief, tagged by "type".
using HomeBlock = std::variant<HomeUrgent, HomeTodos, HomeReplies, HomeDigest, HomeMeetings,
                               HomeImportant, HomeTracking, HomeBackToday>;

struct HomeBrief {
  // Blocks come in list order, and the type forbids neither a missing nor a repeated one. A new
  // alternative of HomeBlock has to be handled by every visitor, or std::visit does not compile.
  std::vector<HomeBlock> blocks;
  std::optional<std::string> empty_headline;
  wire::Rev rev;
  friend bool operator==(const HomeBrief&, const HomeBrief&) = default;
};

ORVEL_CONTRACT_TYPE(MeetingItem);
ORVEL_CONTRACT_TYPE(HomeBlock);
ORVEL_CONTRACT_TYPE(HomeBrief);

// ---- AI calendar events --------------------------------------------------------------------

struct AiEventsOutput {
  std::vector<extraction::AiEvent> items;
  // Sent with the items so that an empty list can be understood: with kOff it does not mean that
  // the mail held no events.
  extraction::AiEventMode mode = extraction::AiEventMode::kOff;
  friend bool operator==(const AiEventsOutput&, const AiEventsOutput&) = default;
};
ORVEL_CONTRACT_TYPE(AiEventsOutput);

// ---- Track teaching ------------------------------------------------------------------------

struct TrackAiDecision {
  bool track = false;
  std::optional<std::uint16_t> days;
  std::optional<std::string> why;
  // Apart from `track`, so a decision to track that was not put into effect can be shown as such.
  bool applied = false;
  friend bool operator==(const TrackAiDecision&, const TrackAiDecision&) = default;
};
struct TrackLabelRecord {
  std::optional<std::uint16_t> days;
  std::optional<std::string> note;
  TrackLabelSource source = TrackLabelSource::kTeach;
  wire::Ts at;
  friend bool operator==(const TrackLabelRecord&, const TrackLabelRecord&) = default;
};
struct TrackTeachItem {
  ThreadRow thread;
  ids::MessageId message_id;
  ids::AccountId account_id;
  wire::Ts sent_at;
  bool tracking = false;
  // The AI's decision and the owner's label are independently optional, which gives four cases;
  // both can be present and disagree.
  std::optional<TrackAiDecision> ai;
  std::optional<TrackLabelRecord> label;
  friend bool operator==(const TrackTeachItem&, const TrackTeachItem&) = default;
};
struct TrackLabelOutput {
  ids::MessageId message_id;
  // Optional so that the answer can also say that the message carries no label, as after kClear.
  std::optional<TrackLabelRecord> label;
  friend bool operator==(const TrackLabelOutput&, const TrackLabelOutput&) = default;
};
struct TrackLearningStatus {
  std::uint32_t labels_total = 0;
  std::uint32_t labels_since = 0;
  // How far the labels were taken in, as distinct from last_run_at, the time of the run; do not
  // use one for the other.
  std::optional<wire::Ts> through;
  std::optional<wire::Ts> oldest_label;
  std::optional<wire::Ts> last_run_at;
  std::optional<LearnOutcome> last_outcome;
  std::optional<wire::Ts> enabled_since;
  friend bool operator==(const TrackLearningStatus&, const TrackLearningStatus&) = default;
};
struct TrackCollectOutput {
  LearnOutcome outcome = LearnOutcome::kNotEnough;
  // A plain string, so "no rules" and "rules not given" look the same; consult the outcome to tell
  // them apart.
  std::string rules;
  std::uint32_t labels = 0;
  std::optional<wire::Ts> through;
  std::optional<ids::ActionId> action_id;  // the run's first settings patch
  friend bool operator==(const TrackCollectOutput&, const TrackCollectOutput&) = default;
};

ORVEL_CONTRACT_TYPE(TrackAiDecision);
ORVEL_CONTRACT_TYPE(TrackLabelRecord);
ORVEL_CONTRACT_TYPE(TrackTeachItem);
ORVEL_CONTRACT_TYPE(TrackLabelOutput);
ORVEL_CONTRACT_TYPE(TrackLearningStatus);
ORVEL_CONTRACT_TYPE(TrackCollectOutput);

}  // namespace orvel::contract::types::triage
