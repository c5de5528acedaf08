// Declarations of the records of the triage operations: their enumerations and inputs, and
// the one list that registers every record (the results are in triage_op_results.cpp).
#include "orvel/contract/types/triage_ops.h"
#include "orvel/contract/catalogue.h"

#include <array>
#include <string_view>

#include "type_registration.h"

namespace orvel::contract::types::triage {

namespace {

// Each table below holds the names of one enumeration as bare strings, so only a name's position
// can tie it to an enumerator: inserting or reordering entries changes which value a name stands
// for unless the enumeration changes with it. The array size is written by hand. A fourth name
// here without raising the 3 does not compile, while a size of 4 with three names compiles and
// leaves an empty string_view at the end.
constexpr std::array<std::string_view, 3> kDecisionSourceNames = {
    "move",
    "sort",
    "review",
};
// These are not the words of kDecidedByNames: the filter says "ai" where that table says "llm",
// and "all" has no counterpart there. Only "rule" is spelled alike, so the two texts cannot be
// compared directly.
constexpr std::array<std::string_view, 3> kDecidedFilterNames = {
    "all",
    "ai",
    "rule",
};
// "not_track" and "clear" are separate values, so code that handles a verdict cannot reduce it to
// a yes or no flag.
constexpr std::array<std::string_view, 3> kTrackVerdictNames = {
    "track",
    "not_track",
    "clear",
};
constexpr std::array<std::string_view, 2> kTrackCollectModeNames = {
    "update",
    "range",
};
// "invalid" is also a name in kRuleAddOutcomeNames, but it sits at index 5 here and at index 3
// there. A number taken from one enumeration must not be looked up in the other table.
constexpr std::array<std::string_view, 7> kLearnOutcomeNames = {
    "proposed", "no_change", "not_enough", "budget", "failed", "invalid", "off",
};
constexpr std::array<std::string_view, 4> kRuleAddOutcomeNames = {
    "added",
    "duplicate",
    "moved",
    "invalid",
};
// The outcome table above has a single "invalid" and gives no detail. The detail has its own
// enumeration, so a new problem is added here without moving the outcome names.
constexpr std::array<std::string_view, 3> kRuleAddProblemNames = {
    "not_an_address",
    "public_domain",
    "too_long",
};
constexpr std::array<std::string_view, 3> kOwnerRoleNames = {
    "to",
    "cc",
    "other",
};
// "user", "fallback", "gate" and "vip" have no filter of the same name in kDecidedFilterNames, so
// code that maps a decider to a filter has to choose a place for each of them.
constexpr std::array<std::string_view, 6> kDecidedByNames = {
    "rule", "llm", "user", "fallback", "gate", "vip",
};
constexpr std::array<std::string_view, 2> kNoticeKindNames = {
    "views_proposal",
    "todos_proposal",
};
// A notice that is no longer pending need not have been accepted: three of the four other values
// say something else.
constexpr std::array<std::string_view, 5> kNoticeStatusNames = {
    "pending", "accepted", "dismissed", "superseded", "expired",
};
// Positions run on across the rows: "same_company" is index 4, "wrote_to_both" starts the second
// row at 5 and "ai" is 8.
constexpr std::array<std::string_view, 9> kMergeReasonNames = {
    "same_name",     "same_local_part",  "name_in_address", "same_domain", "same_company",
    "wrote_to_both", "both_wrote_to_me", "in_address_book", "ai",
};
constexpr std::array<std::string_view, 5> kTrackLabelSourceNames = {
    "teach", "review", "manual", "compose", "undo",
};
// A new kind takes three matching edits: the enumerator, the name at the same position and the
// size. Appending at the end leaves the positions of the existing eight as they are.
constexpr std::array<std::string_view, 8> kSuggestionKindNames = {
    "action",    "recategorize", "create_sender_rule", "contact_merge",
    "knowledge", "reply",        "workflow_approval",  "mcp_send",
};

}  // namespace

// The description is a function-local static: the builder runs on the first call, once even if
// several threads arrive together, and later calls return from the same object. The name table has
// static storage, so views into it stay valid for the life of the program. The quoted name is
// independent of the template argument, so renaming the C++ type does not change the text. The
// other declarations here follow the same pattern.
ORVEL_CONTRACT_TYPE(DecisionSource) {
  static const TypeInfo info =
      EnumBuilder<DecisionSource>("DecisionSource").values(kDecisionSourceNames).build();
  return info;
}

ORVEL_CONTRACT_TYPE(DecidedFilter) {
  static const TypeInfo info =
      EnumBuilder<DecidedFilter>("DecidedFilter").values(kDecidedFilterNames).build();
  return info;
}

ORVEL_CONTRACT_TYPE(TrackVerdict) {
  static const TypeInfo info =
      EnumBuilder<TrackVerdict>("TrackVerdict").values(kTrackVerdictNames).build();
  return info;
}

ORVEL_CONTRACT_TYPE(TrackCollectMode) {
  static const TypeInfo info =
      EnumBuilder<TrackCollectMode>("TrackCollectMode").values(kTrackCollectModeNames).build();
  return info;
}

ORVEL_CONTRACT_TYPE(LearnOutcome) {
  static const TypeInfo info =
      EnumBuilder<LearnOutcome>("LearnOutcome").values(kLearnOutcomeNames).build();
  return info;
}

ORVEL_CONTRACT_TYPE(RuleAddOutcome) {
  static const TypeInfo info =
      EnumBuilder<RuleAddOutcome>("RuleAddOutcome").values(kRuleAddOutcomeNames).build();
  return info;
}

ORVEL_CONTRACT_TYPE(RuleAddProblem) {
  static const TypeInfo info =
      EnumBuilder<RuleAddProblem>("RuleAddProblem").values(kRuleAddProblemNames).build();
  return info;
}

ORVEL_CONTRACT_TYPE(OwnerRole) {
  static const TypeInfo info = EnumBuilder<OwnerRole>("OwnerRole").values(kOwnerRoleNames).build();
  return info;
}

ORVEL_CONTRACT_TYPE(DecidedBy) {
  static const TypeInfo info = EnumBuilder<DecidedBy>("DecidedBy").values(kDecidedByNames).build();
  return info;
}

ORVEL_CONTRACT_TYPE(NoticeKind) {
  static const TypeInfo info =
      EnumBuilder<NoticeKind>("NoticeKind").values(kNoticeKindNames).build();
  return info;
}

ORVEL_CONTRACT_TYPE(NoticeStatus) {
  static const TypeInfo info =
      EnumBuilder<NoticeStatus>("NoticeStatus").values(kNoticeStatusNames).build();
  return info;
}

ORVEL_CONTRACT_TYPE(MergeReason) {
  static const TypeInfo info =
      EnumBuilder<MergeReason>("MergeReason").values(kMergeReasonNames).build();
  return info;
}

ORVEL_CONTRACT_TYPE(TrackLabelSource) {
  static const TypeInfo info =
      EnumBuilder<TrackLabelSource>("TrackLabelSource").values(kTrackLabelSourceNames).build();
  return info;
}

ORVEL_CONTRACT_TYPE(SuggestionKind) {
  static const TypeInfo info =
      EnumBuilder<SuggestionKind>("SuggestionKind").values(kSuggestionKindNames).build();
  return info;
}

// Each field line binds an external key to a C++ member, and this is where the two spellings, such
// as accountIds and account_ids, are linked. Renaming only the member stops the build, but
// changing only the string compiles and silently changes the contract. All four fields are
// optional, so an input that sets none of them still fits.
ORVEL_CONTRACT_TYPE(SortQueueInput) {
  static const TypeInfo info =
      RecordBuilder<SortQueueInput>("SortQueueInput", Strictness::kStrict)
          .field("limit", &SortQueueInput::limit, Presence::kOptional)
          .field("accountIds", &SortQueueInput::account_ids, Presence::kOptional)
          .field("exclude", &SortQueueInput::exclude, Presence::kOptional)
          .field("archived", &SortQueueInput::archived, Presence::kOptional)
          .build();
  return info;
}

// threadId and view name no Presence and take the builder's default. source and note use
// kOmitEmpty, where the other inputs in this file use kOptional; the mode is part of the contract,
// so do not swap one for the other to make the records look alike.
ORVEL_CONTRACT_TYPE(SortDecideInput) {
  static const TypeInfo info =
      RecordBuilder<SortDecideInput>("SortDecideInput", Strictness::kStrict)
          .field("threadId", &SortDecideInput::thread_id)
          .field("view", &SortDecideInput::view)
          .field("source", &SortDecideInput::source, Presence::kOmitEmpty)
          .field("note", &SortDecideInput::note, Presence::kOmitEmpty)
          .build();
  return info;
}

// An undo is addressed by the decision's id. The threadId and view of SortDecideInput are not part
// of this record, so a caller has to keep the decision's id to be able to undo it.
ORVEL_CONTRACT_TYPE(SortUndoInput) {
  static const TypeInfo info = RecordBuilder<SortUndoInput>("SortUndoInput", Strictness::kStrict)
                                   .field("decisionId", &SortUndoInput::decision_id)
                                   .build();
  return info;
}

ORVEL_CONTRACT_TYPE(NoteEdit) {
  static const TypeInfo info = RecordBuilder<NoteEdit>("NoteEdit", Strictness::kStrict)
                                   .field("view", &NoteEdit::view)
                                   .field("text", &NoteEdit::text)
                                   .build();
  return info;
}

// Only noticeId is declared without kOptional, so an accept that carries nothing but the id fits
// the record. Code that reads it has to handle notes, senders and definition each being absent on
// its own.
ORVEL_CONTRACT_TYPE(LearningAcceptInput) {
  static const TypeInfo info =
      RecordBuilder<LearningAcceptInput>("LearningAcceptInput", Strictness::kStrict)
          .field("noticeId", &LearningAcceptInput::notice_id)
          .field("notes", &LearningAcceptInput::notes, Presence::kOptional)
          .field("senders", &LearningAcceptInput::senders, Presence::kOptional)
          .field("definition", &LearningAcceptInput::definition, Presence::kOptional)
          .build();
  return info;
}

// cursor is optional because a caller asking for the first page has no earlier page to continue
// from. Every other field may be left out as well, so an empty input fits.
ORVEL_CONTRACT_TYPE(LearningDecidedInput) {
  static const TypeInfo info =
      RecordBuilder<LearningDecidedInput>("LearningDecidedInput", Strictness::kStrict)
          .field("accountIds", &LearningDecidedInput::account_ids, Presence::kOptional)
          .field("by", &LearningDecidedInput::by, Presence::kOptional)
          .field("ccOnly", &LearningDecidedInput::cc_only, Presence::kOptional)
          .field("cursor", &LearningDecidedInput::cursor, Presence::kOptional)
          .field("limit", &LearningDecidedInput::limit, Presence::kOptional)
          .build();
  return info;
}

ORVEL_CONTRACT_TYPE(LearningProposeInput) {
  static const TypeInfo info =
      RecordBuilder<LearningProposeInput>("LearningProposeInput", Strictness::kStrict)
          .field("force", &LearningProposeInput::force, Presence::kOptional)
          .build();
  return info;
}

// This has the same single field as LearningProposeInput but is a separate type with its own name
// and its own catalogue entry. A field added to one does not reach the other.
ORVEL_CONTRACT_TYPE(TodoLearningProposeInput) {
  static const TypeInfo info =
      RecordBuilder<TodoLearningProposeInput>("TodoLearningProposeInput", Strictness::kStrict)
          .field("force", &TodoLearningProposeInput::force, Presence::kOptional)
          .build();
  return info;
}

ORVEL_CONTRACT_TYPE(NoticeListInput) {
  static const TypeInfo info =
      RecordBuilder<NoticeListInput>("NoticeListInput", Strictness::kStrict)
          .field("accountIds", &NoticeListInput::account_ids, Presence::kOptional)
          .build();
  return info;
}

// LearningAcceptInput spells the same key, noticeId, in its own declaration. The two strings are
// independent, so a rename has to be made in both.
ORVEL_CONTRACT_TYPE(NoticeIdInput) {
  static const TypeInfo info = RecordBuilder<NoticeIdInput>("NoticeIdInput", Strictness::kStrict)
                                   .field("noticeId", &NoticeIdInput::notice_id)
                                   .build();
  return info;
}

// from and to are optional independently of each other, so a reader has four cases to handle: both
// bounds, only a start, only an end, or neither.
ORVEL_CONTRACT_TYPE(AiEventsInput) {
  static const TypeInfo info =
      RecordBuilder<AiEventsInput>("AiEventsInput", Strictness::kStrict)
          .field("from", &AiEventsInput::from, Presence::kOptional)
          .field("to", &AiEventsInput::to, Presence::kOptional)
          .field("scope", &AiEventsInput::scope, Presence::kOptional)
          .field("includeAll", &AiEventsInput::include_all, Presence::kOptional)
          .build();
  return info;
}

// restore is an optional field of the dismiss input and not a record of its own, so a handler has
// to look at it before it acts on aiEventId.
ORVEL_CONTRACT_TYPE(AiEventDismissInput) {
  static const TypeInfo info =
      RecordBuilder<AiEventDismissInput>("AiEventDismissInput", Strictness::kStrict)
          .field("aiEventId", &AiEventDismissInput::ai_event_id)
          .field("restore", &AiEventDismissInput::restore, Presence::kOptional)
          .build();
  return info;
}

ORVEL_CONTRACT_TYPE(TrackTeachInput) {
  static const TypeInfo info =
      RecordBuilder<TrackTeachInput>("TrackTeachInput", Strictness::kStrict)
          .field("cursor", &TrackTeachInput::cursor, Presence::kOptional)
          .field("limit", &TrackTeachInput::limit, Presence::kOptional)
          .build();
  return info;
}

// Field declarations do not see each other's values: days may be absent or present with any of the
// three verdicts, and the code that uses the input has to decide what each combination means.
ORVEL_CONTRACT_TYPE(TrackLabelInput) {
  static const TypeInfo info =
      RecordBuilder<TrackLabelInput>("TrackLabelInput", Strictness::kStrict)
          .field("messageId", &TrackLabelInput::message_id)
          .field("verdict", &TrackLabelInput::verdict)
          .field("days", &TrackLabelInput::days, Presence::kOptional)
          .field("note", &TrackLabelInput::note, Presence::kOptional)
          .build();
  return info;
}

// mode is the one field without kOptional. from and to are optional in both modes, so code that
// handles "range" still has to expect a missing bound.
ORVEL_CONTRACT_TYPE(TrackCollectInput) {
  static const TypeInfo info =
      RecordBuilder<TrackCollectInput>("TrackCollectInput", Strictness::kStrict)
          .field("mode", &TrackCollectInput::mode)
          .field("from", &TrackCollectInput::from, Presence::kOptional)
          .field("to", &TrackCollectInput::to, Presence::kOptional)
          .build();
  return info;
}

// The id may be left out, so whoever serves this input needs an answer for the case where no
// digest is named.
ORVEL_CONTRACT_TYPE(DigestGetInput) {
  static const TypeInfo info =
      RecordBuilder<DigestGetInput>("DigestGetInput", Strictness::kStrict)
          .field("digestId", &DigestGetInput::digest_id, Presence::kOptional)
          .build();
  return info;
}

// The key is the same as in DigestGetInput, but without kOptional. Merging the two records would
// either make the id optional for the users of this one or take that choice away from the users of
// the other.
ORVEL_CONTRACT_TYPE(DigestIdInput) {
  static const TypeInfo info = RecordBuilder<DigestIdInput>("DigestIdInput", Strictness::kStrict)
                                   .field("digestId", &DigestIdInput::digest_id)
                                   .build();
  return info;
}

ORVEL_CONTRACT_TYPE(PaperGetInput) {
  static const TypeInfo info = RecordBuilder<PaperGetInput>("PaperGetInput", Strictness::kStrict)
                                   .field("messageId", &PaperGetInput::message_id)
                                   .build();
  return info;
}

// An update is keyed by extractionId, while PaperGetInput is keyed by messageId. The id used to
// fetch a paper is therefore not the one to send back with changed fields.
ORVEL_CONTRACT_TYPE(PaperUpdateInput) {
  static const TypeInfo info =
      RecordBuilder<PaperUpdateInput>("PaperUpdateInput", Strictness::kStrict)
          .field("extractionId", &PaperUpdateInput::extraction_id)
          .field("fields", &PaperUpdateInput::fields)
          .build();
  return info;
}

// The input carries the prompt itself and no view id, so a preview request does not have to point
// at a stored view.
ORVEL_CONTRACT_TYPE(ViewPreviewInput) {
  static const TypeInfo info =
      RecordBuilder<ViewPreviewInput>("ViewPreviewInput", Strictness::kStrict)
          .field("prompt", &ViewPreviewInput::prompt)
          .field("accountIds", &ViewPreviewInput::account_ids, Presence::kOptional)
          .field("sampleSize", &ViewPreviewInput::sample_size, Presence::kOptional)
          .build();
  return info;
}

// Like TrackLabelInput this has a messageId and an optional note, but the judgement is under label
// and not verdict, so the two inputs are not interchangeable.
ORVEL_CONTRACT_TYPE(LabelForEvalInput) {
  static const TypeInfo info =
      RecordBuilder<LabelForEvalInput>("LabelForEvalInput", Strictness::kStrict)
          .field("messageId", &LabelForEvalInput::message_id)
          .field("label", &LabelForEvalInput::label)
          .field("urgent", &LabelForEvalInput::urgent, Presence::kOptional)
          .field("note", &LabelForEvalInput::note, Presence::kOptional)
          .build();
  return info;
}

}  // namespace orvel::contract::types::triage

namespace orvel::contract {

// None of the declarations above touches a catalogue, so a new type needs its own line here. A
// misspelt type name stops the build, but a forgotten line does not, so add the line together with
// the declaration.
void register_triage_op_types(Catalogue& catalogue) {
  namespace t = types::triage;
  catalogue.add<t::DecisionSource>();
  catalogue.add<t::DecidedFilter>();
  catalogue.add<t::TrackVerdict>();
  catalogue.add<t::TrackCollectMode>();
  catalogue.add<t::LearnOutcome>();
  catalogue.add<t::RuleAddOutcome>();
  catalogue.add<t::RuleAddProblem>();
  catalogue.add<t::OwnerRole>();
  catalogue.add<t::DecidedBy>();
  catalogue.add<t::NoticeKind>();
  catalogue.add<t::NoticeStatus>();
  catalogue.add<t::MergeReason>();
  catalogue.add<t::TrackLabelSource>();
  catalogue.add<t::SuggestionKind>();
  catalogue.add<t::SortQueueInput>();
  catalogue.add<t::SortDecideInput>();
  catalogue.add<t::SortUndoInput>();
  catalogue.add<t::NoteEdit>();
  catalogue.add<t::LearningAcceptInput>();
  catalogue.add<t::LearningDecidedInput>();
  catalogue.add<t::LearningProposeInput>();
  catalogue.add<t::TodoLearningProposeInput>();
  catalogue.add<t::NoticeListInput>();
  catalogue.add<t::NoticeIdInput>();
  catalogue.add<t::AiEventsInput>();
  catalogue.add<t::AiEventDismissInput>();
  catalogue.add<t::TrackTeachInput>();
  catalogue.add<t::TrackLabelInput>();
  catalogue.add<t::TrackCollectInput>();
  catalogue.add<t::DigestGetInput>();
  catalogue.add<t::DigestIdInput>();
  catalogue.add<t::PaperGetInput>();
  catalogue.add<t::PaperUpdateInput>();
  catalogue.add<t::ViewPreviewInput>();
  catalogue.add<t::LabelForEvalInput>();
  // Up to here the lines follow the declarations above one for one, 14 enumerations and then 21
  // records, which makes a gap easy to spot. The result types start here.
  catalogue.add<t::RuleItem>();
  catalogue.add<t::RulesOutput>();
  catalogue.add<t::RuleEditOutput>();
  catalogue.add<t::RulePreviewOutput>();
  catalogue.add<t::RuleAddItem>();
  catalogue.add<t::RuleAddManyOutput>();
  catalogue.add<t::RuleCandidate>();
  catalogue.add<t::RuleCandidatesOutput>();
  catalogue.add<t::AcceptAlwaysOutput>();
  catalogue.add<t::ReviewManyOutput>();
  catalogue.add<t::RuleProposal>();
  catalogue.add<t::KnowledgeItemView>();
  catalogue.add<t::ContactMergeProposal>();
  catalogue.add<t::ReviewItem>();
  catalogue.add<t::ReviewGroup>();
  catalogue.add<t::ReviewList>();
  catalogue.add<t::DigestItem>();
  catalogue.add<t::Digest>();
  catalogue.add<t::DigestOutput>();
  catalogue.add<t::TodosOutput>();
  catalogue.add<t::NoteChange>();
  catalogue.add<t::SenderProposal>();
  catalogue.add<t::ViewsProposal>();
  catalogue.add<t::TodosProposal>();
  catalogue.add<t::Notice>();
  catalogue.add<t::NoticeListOutput>();
  catalogue.add<t::LearningStatus>();
  catalogue.add<t::TodoLearningStatus>();
  catalogue.add<t::LearnProposeOutput>();
  catalogue.add<t::LearningAcceptOutput>();
  catalogue.add<t::SortItem>();
  catalogue.add<t::SortQueue>();
  catalogue.add<t::SortDecision>();
  catalogue.add<t::ViewScore>();
  catalogue.add<t::ViewDecision>();
  catalogue.add<t::DecidedItem>();
  catalogue.add<t::ViewPreviewOutput>();
  catalogue.add<t::MeetingItem>();
  catalogue.add<t::HomeBrief>();
  catalogue.add<t::AiEventsOutput>();
  catalogue.add<t::TrackAiDecision>();
  catalogue.add<t::TrackLabelRecord>();
  catalogue.add<t::TrackTeachItem>();
  catalogue.add<t::TrackLabelOutput>();
  catalogue.add<t::TrackLearningStatus>();
  catalogue.add<t::TrackCollectOutput>();
  catalogue.add<t::ReviewDetail>();
  catalogue.add<t::NoticePayload>();
  catalogue.add<t::HomeBlock>();
}

}  // namespace orvel::contract
