// Declarations of the records of the triage operations: inputs, outputs and the learning
// proposals that notices carry.
#include "orvel/contract/types/triage_ops.h"

#include <array>
#include <string_view>

#include "type_registration.h"

namespace orvel::contract::types::triage {

namespace {

constexpr std::array<std::string_view, 3> kDecisionSourceNames = {
    "move",
    "sort",
    "review",
};
constexpr std::array<std::string_view, 3> kDecidedFilterNames = {
    "all",
    "ai",
    "rule",
};
constexpr std::array<std::string_view, 3> kTrackVerdictNames = {
    "track",
    "not_track",
    "clear",
};
constexpr std::array<std::string_view, 2> kTrackCollectModeNames = {
    "update",
    "range",
};
constexpr std::array<std::string_view, 7> kLearnOutcomeNames = {
    "proposed", "no_change", "not_enough", "budget", "failed", "invalid", "off",
};
constexpr std::array<std::string_view, 4> kRuleAddOutcomeNames = {
    "added",
    "duplicate",
    "moved",
    "invalid",
};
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
constexpr std::array<std::string_view, 6> kDecidedByNames = {
    "rule", "llm", "user", "fallback", "gate", "vip",
};
constexpr std::array<std::string_view, 2> kNoticeKindNames = {
    "views_proposal",
    "todos_proposal",
};
constexpr std::array<std::string_view, 5> kNoticeStatusNames = {
    "pending", "accepted", "dismissed", "superseded", "expired",
};
constexpr std::array<std::string_view, 9> kMergeReasonNames = {
    "same_name",     "same_local_part",  "name_in_address", "same_domain", "same_company",
    "wrote_to_both", "both_wrote_to_me", "in_address_book", "ai",
};
constexpr std::array<std::string_view, 5> kTrackLabelSourceNames = {
    "teach", "review", "manual", "compose", "undo",
};
constexpr std::array<std::string_view, 8> kReviewItemKindNames = {
    "action",    "recategorize", "create_sender_rule", "contact_merge",
    "knowledge", "reply",        "workflow_approval",  "mcp_send",
};

}  // namespace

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

ORVEL_CONTRACT_TYPE(ReviewItemKind) {
  static const TypeInfo info =
      EnumBuilder<ReviewItemKind>("ReviewItemKind").values(kReviewItemKindNames).build();
  return info;
}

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

ORVEL_CONTRACT_TYPE(NoticeIdInput) {
  static const TypeInfo info = RecordBuilder<NoticeIdInput>("NoticeIdInput", Strictness::kStrict)
                                   .field("noticeId", &NoticeIdInput::notice_id)
                                   .build();
  return info;
}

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

ORVEL_CONTRACT_TYPE(TrackCollectInput) {
  static const TypeInfo info =
      RecordBuilder<TrackCollectInput>("TrackCollectInput", Strictness::kStrict)
          .field("mode", &TrackCollectInput::mode)
          .field("from", &TrackCollectInput::from, Presence::kOptional)
          .field("to", &TrackCollectInput::to, Presence::kOptional)
          .build();
  return info;
}

ORVEL_CONTRACT_TYPE(DigestGetInput) {
  static const TypeInfo info =
      RecordBuilder<DigestGetInput>("DigestGetInput", Strictness::kStrict)
          .field("digestId", &DigestGetInput::digest_id, Presence::kOptional)
          .build();
  return info;
}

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

ORVEL_CONTRACT_TYPE(PaperUpdateInput) {
  static const TypeInfo info =
      RecordBuilder<PaperUpdateInput>("PaperUpdateInput", Strictness::kStrict)
          .field("extractionId", &PaperUpdateInput::extraction_id)
          .field("fields", &PaperUpdateInput::fields)
          .build();
  return info;
}

ORVEL_CONTRACT_TYPE(ViewPreviewInput) {
  static const TypeInfo info =
      RecordBuilder<ViewPreviewInput>("ViewPreviewInput", Strictness::kStrict)
          .field("prompt", &ViewPreviewInput::prompt)
          .field("accountIds", &ViewPreviewInput::account_ids, Presence::kOptional)
          .field("sampleSize", &ViewPreviewInput::sample_size, Presence::kOptional)
          .build();
  return info;
}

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

ORVEL_CONTRACT_TYPE(RuleItem) {
  static const TypeInfo info = RecordBuilder<RuleItem>("RuleItem")
                                   .field("ruleId", &RuleItem::rule_id)
                                   .field("kind", &RuleItem::kind)
                                   .field("matcher", &RuleItem::matcher)
                                   .field("route", &RuleItem::route)
                                   .field("archive", &RuleItem::archive)
                                   .field("learned", &RuleItem::learned)
                                   .field("source", &RuleItem::source)
                                   .field("accountIds", &RuleItem::account_ids, Presence::kOptional)
                                   .field("createdAt", &RuleItem::created_at)
                                   .field("label", &RuleItem::label, Presence::kOmitEmpty)
                                   .field("aiMayLift", &RuleItem::ai_may_lift)
                                   .build();
  return info;
}

ORVEL_CONTRACT_TYPE(RulesOutput) {
  static const TypeInfo info =
      RecordBuilder<RulesOutput>("RulesOutput").field("rules", &RulesOutput::rules).build();
  return info;
}

ORVEL_CONTRACT_TYPE(RuleEditOutput) {
  static const TypeInfo info = RecordBuilder<RuleEditOutput>("RuleEditOutput")
                                   .field("rule", &RuleEditOutput::rule)
                                   .field("actionId", &RuleEditOutput::action_id)
                                   .build();
  return info;
}

ORVEL_CONTRACT_TYPE(RulePreviewOutput) {
  static const TypeInfo info = RecordBuilder<RulePreviewOutput>("RulePreviewOutput")
                                   .field("conversations", &RulePreviewOutput::conversations)
                                   .build();
  return info;
}

ORVEL_CONTRACT_TYPE(RuleAddItem) {
  static const TypeInfo info =
      RecordBuilder<RuleAddItem>("RuleAddItem")
          .field("input", &RuleAddItem::input)
          .field("outcome", &RuleAddItem::outcome)
          .field("kind", &RuleAddItem::kind, Presence::kOptional)
          .field("matcher", &RuleAddItem::matcher, Presence::kOptional)
          .field("previousRoute", &RuleAddItem::previous_route, Presence::kOptional)
          .field("problem", &RuleAddItem::problem, Presence::kOptional)
          .field("ruleId", &RuleAddItem::rule_id, Presence::kOptional)
          .build();
  return info;
}

ORVEL_CONTRACT_TYPE(RuleAddManyOutput) {
  static const TypeInfo info = RecordBuilder<RuleAddManyOutput>("RuleAddManyOutput")
                                   .field("items", &RuleAddManyOutput::items)
                                   .field("actionIds", &RuleAddManyOutput::action_ids)
                                   .build();
  return info;
}

ORVEL_CONTRACT_TYPE(RuleCandidate) {
  static const TypeInfo info =
      RecordBuilder<RuleCandidate>("RuleCandidate")
          .field("kind", &RuleCandidate::kind)
          .field("matcher", &RuleCandidate::matcher)
          .field("route", &RuleCandidate::route)
          .field("decisions", &RuleCandidate::decisions)
          .field("conflicting", &RuleCandidate::conflicting)
          .field("existingRoute", &RuleCandidate::existing_route, Presence::kOptional)
          .field("lastAt", &RuleCandidate::last_at)
          .build();
  return info;
}

ORVEL_CONTRACT_TYPE(RuleCandidatesOutput) {
  static const TypeInfo info = RecordBuilder<RuleCandidatesOutput>("RuleCandidatesOutput")
                                   .field("items", &RuleCandidatesOutput::items)
                                   .build();
  return info;
}

ORVEL_CONTRACT_TYPE(AcceptAlwaysOutput) {
  static const TypeInfo info = RecordBuilder<AcceptAlwaysOutput>("AcceptAlwaysOutput")
                                   .field("actionIds", &AcceptAlwaysOutput::action_ids)
                                   .field("rule", &AcceptAlwaysOutput::rule)
                                   .build();
  return info;
}

ORVEL_CONTRACT_TYPE(ReviewManyOutput) {
  static const TypeInfo info = RecordBuilder<ReviewManyOutput>("ReviewManyOutput")
                                   .field("items", &ReviewManyOutput::items)
                                   .build();
  return info;
}

ORVEL_CONTRACT_TYPE(RuleProposal) {
  static const TypeInfo info =
      RecordBuilder<RuleProposal>("RuleProposal")
          .field("kind", &RuleProposal::kind)
          .field("matcher", &RuleProposal::matcher)
          .field("matcherLabel", &RuleProposal::matcher_label, Presence::kOptional)
          .field("route", &RuleProposal::route)
          .field("routeLabel", &RuleProposal::route_label)
          .field("archive", &RuleProposal::archive)
          .field("replacesRoute", &RuleProposal::replaces_route, Presence::kOptional)
          .field("replacesLabel", &RuleProposal::replaces_label, Presence::kOptional)
          .field("accountIds", &RuleProposal::account_ids, Presence::kOptional)
          .field("matchingMessages", &RuleProposal::matching_messages, Presence::kOptional)
          .field("matchingThreads", &RuleProposal::matching_threads, Presence::kOptional)
          .field("examples", &RuleProposal::examples)
          .build();
  return info;
}

ORVEL_CONTRACT_TYPE(KnowledgeItemView) {
  static const TypeInfo info =
      RecordBuilder<KnowledgeItemView>("KnowledgeItemView")
          .field("knowledgeItemId", &KnowledgeItemView::knowledge_item_id)
          .field("text", &KnowledgeItemView::text)
          .field("tier", &KnowledgeItemView::tier)
          .field("subject", &KnowledgeItemView::subject, Presence::kOptional)
          .field("subjectKind", &KnowledgeItemView::subject_kind, Presence::kOptional)
          .field("validUntil", &KnowledgeItemView::valid_until, Presence::kOptional)
          .field("sourceMessageId", &KnowledgeItemView::source_message_id, Presence::kOptional)
          .field("sourceThreadId", &KnowledgeItemView::source_thread_id, Presence::kOptional)
          .field("contextGroupId", &KnowledgeItemView::context_group_id)
          .field("entityId", &KnowledgeItemView::entity_id, Presence::kOptional)
          .build();
  return info;
}

ORVEL_CONTRACT_TYPE(ContactMergeProposal) {
  static const TypeInfo info = RecordBuilder<ContactMergeProposal>("ContactMergeProposal")
                                   .field("from", &ContactMergeProposal::from)
                                   .field("into", &ContactMergeProposal::into)
                                   .field("reasons", &ContactMergeProposal::reasons)
                                   .build();
  return info;
}

ORVEL_CONTRACT_TYPE(ReviewItem) {
  static const TypeInfo info =
      RecordBuilder<ReviewItem>("ReviewItem")
          .field("suggestionId", &ReviewItem::suggestion_id)
          .field("kind", &ReviewItem::kind)
          .field("thread", &ReviewItem::thread, Presence::kOptional)
          .field("proposed", &ReviewItem::proposed, Presence::kOptional)
          .field("draftId", &ReviewItem::draft_id, Presence::kOptional)
          .field("why", &ReviewItem::why)
          .field("confidence", &ReviewItem::confidence, Presence::kOptional)
          .field("origin", &ReviewItem::origin)
          .field("createdAt", &ReviewItem::created_at)
          .field("approvalId", &ReviewItem::approval_id, Presence::kOptional)
          .field("accountId", &ReviewItem::account_id, Presence::kOptional)
          .field("contactMerge", &ReviewItem::contact_merge, Presence::kOmitEmpty)
          .field("detail", &ReviewItem::detail, Presence::kOmitEmpty)
          .build();
  return info;
}

ORVEL_CONTRACT_TYPE(ReviewGroup) {
  static const TypeInfo info = RecordBuilder<ReviewGroup>("ReviewGroup")
                                   .field("kind", &ReviewGroup::kind)
                                   .field("items", &ReviewGroup::items)
                                   .build();
  return info;
}

ORVEL_CONTRACT_TYPE(ReviewList) {
  static const TypeInfo info = RecordBuilder<ReviewList>("ReviewList")
                                   .field("groups", &ReviewList::groups)
                                   .field("rev", &ReviewList::rev)
                                   .field("total", &ReviewList::total, Presence::kOptional)
                                   .build();
  return info;
}

ORVEL_CONTRACT_TYPE(DigestItem) {
  static const TypeInfo info =
      RecordBuilder<DigestItem>("DigestItem")
          .field("messageId", &DigestItem::message_id)
          .field("threadId", &DigestItem::thread_id)
          .field("accountId", &DigestItem::account_id)
          .field("sender", &DigestItem::sender)
          .field("subject", &DigestItem::subject)
          .field("oneLiner", &DigestItem::one_liner, Presence::kOptional)
          .field("unsubscribe", &DigestItem::unsubscribe, Presence::kOptional)
          .build();
  return info;
}

ORVEL_CONTRACT_TYPE(Digest) {
  static const TypeInfo info = RecordBuilder<Digest>("Digest")
                                   .field("digestId", &Digest::digest_id)
                                   .field("builtAt", &Digest::built_at)
                                   .field("items", &Digest::items)
                                   .field("seen", &Digest::seen)
                                   .build();
  return info;
}

ORVEL_CONTRACT_TYPE(DigestOutput) {
  static const TypeInfo info = RecordBuilder<DigestOutput>("DigestOutput")
                                   .field("digest", &DigestOutput::digest, Presence::kOptional)
                                   .build();
  return info;
}

ORVEL_CONTRACT_TYPE(TodosOutput) {
  static const TypeInfo info =
      RecordBuilder<TodosOutput>("TodosOutput").field("items", &TodosOutput::items).build();
  return info;
}

ORVEL_CONTRACT_TYPE(NoteChange) {
  static const TypeInfo info = RecordBuilder<NoteChange>("NoteChange")
                                   .field("view", &NoteChange::view)
                                   .field("before", &NoteChange::before)
                                   .field("after", &NoteChange::after)
                                   .build();
  return info;
}

ORVEL_CONTRACT_TYPE(SenderProposal) {
  static const TypeInfo info =
      RecordBuilder<SenderProposal>("SenderProposal")
          .field("kind", &SenderProposal::kind)
          .field("matcher", &SenderProposal::matcher)
          .field("route", &SenderProposal::route)
          .field("why", &SenderProposal::why)
          .field("decisions", &SenderProposal::decisions)
          .field("existingRoute", &SenderProposal::existing_route, Presence::kOptional)
          .build();
  return info;
}

ORVEL_CONTRACT_TYPE(ViewsProposal) {
  static const TypeInfo info =
      RecordBuilder<ViewsProposal>("ViewsProposal")
          .field("summary", &ViewsProposal::summary)
          .field("notes", &ViewsProposal::notes)
          .field("senders", &ViewsProposal::senders)
          .field("decisions", &ViewsProposal::decisions)
          .field("agreement", &ViewsProposal::agreement, Presence::kOptional)
          .field("accountIds", &ViewsProposal::account_ids, Presence::kOptional)
          .build();
  return info;
}

ORVEL_CONTRACT_TYPE(TodosProposal) {
  static const TypeInfo info =
      RecordBuilder<TodosProposal>("TodosProposal")
          .field("summary", &TodosProposal::summary)
          .field("before", &TodosProposal::before)
          .field("after", &TodosProposal::after)
          .field("corrections", &TodosProposal::corrections)
          .field("accountIds", &TodosProposal::account_ids, Presence::kOptional)
          .build();
  return info;
}

ORVEL_CONTRACT_TYPE(Notice) {
  static const TypeInfo info = RecordBuilder<Notice>("Notice")
                                   .field("noticeId", &Notice::notice_id)
                                   .field("kind", &Notice::kind)
                                   .field("status", &Notice::status)
                                   .field("createdAt", &Notice::created_at)
                                   .field("expiresAt", &Notice::expires_at, Presence::kOptional)
                                   .field("payload", &Notice::payload)
                                   .build();
  return info;
}

ORVEL_CONTRACT_TYPE(NoticeListOutput) {
  static const TypeInfo info = RecordBuilder<NoticeListOutput>("NoticeListOutput")
                                   .field("items", &NoticeListOutput::items)
                                   .build();
  return info;
}

ORVEL_CONTRACT_TYPE(LearningStatus) {
  static const TypeInfo info =
      RecordBuilder<LearningStatus>("LearningStatus")
          .field("decisionsTotal", &LearningStatus::decisions_total)
          .field("decisionsSinceLast", &LearningStatus::decisions_since_last)
          .field("threshold", &LearningStatus::threshold)
          .field("agreement", &LearningStatus::agreement, Presence::kOptional)
          .field("agreementSample", &LearningStatus::agreement_sample)
          .field("lastRunAt", &LearningStatus::last_run_at, Presence::kOptional)
          .field("lastOutcome", &LearningStatus::last_outcome, Presence::kOptional)
          .field("pendingNotice", &LearningStatus::pending_notice, Presence::kOptional)
          .field("forcedMin", &LearningStatus::forced_min)
          .build();
  return info;
}

ORVEL_CONTRACT_TYPE(TodoLearningStatus) {
  static const TypeInfo info =
      RecordBuilder<TodoLearningStatus>("TodoLearningStatus")
          .field("correctionsTotal", &TodoLearningStatus::corrections_total)
          .field("correctionsSinceLast", &TodoLearningStatus::corrections_since_last)
          .field("threshold", &TodoLearningStatus::threshold)
          .field("lastRunAt", &TodoLearningStatus::last_run_at, Presence::kOptional)
          .field("lastOutcome", &TodoLearningStatus::last_outcome, Presence::kOptional)
          .field("pendingNotice", &TodoLearningStatus::pending_notice, Presence::kOptional)
          .build();
  return info;
}

ORVEL_CONTRACT_TYPE(LearnProposeOutput) {
  static const TypeInfo info =
      RecordBuilder<LearnProposeOutput>("LearnProposeOutput")
          .field("outcome", &LearnProposeOutput::outcome)
          .field("noticeId", &LearnProposeOutput::notice_id, Presence::kOptional)
          .build();
  return info;
}

ORVEL_CONTRACT_TYPE(LearningAcceptOutput) {
  static const TypeInfo info = RecordBuilder<LearningAcceptOutput>("LearningAcceptOutput")
                                   .field("actionIds", &LearningAcceptOutput::action_ids)
                                   .build();
  return info;
}

ORVEL_CONTRACT_TYPE(SortItem) {
  static const TypeInfo info = RecordBuilder<SortItem>("SortItem")
                                   .field("thread", &SortItem::thread)
                                   .field("messageId", &SortItem::message_id)
                                   .field("current", &SortItem::current)
                                   .field("aiView", &SortItem::ai_view, Presence::kOptional)
                                   .build();
  return info;
}

ORVEL_CONTRACT_TYPE(SortQueue) {
  static const TypeInfo info =
      RecordBuilder<SortQueue>("SortQueue").field("items", &SortQueue::items).build();
  return info;
}

ORVEL_CONTRACT_TYPE(SortDecision) {
  static const TypeInfo info = RecordBuilder<SortDecision>("SortDecision")
                                   .field("decisionId", &SortDecision::decision_id)
                                   .field("actionId", &SortDecision::action_id, Presence::kOptional)
                                   .field("agreed", &SortDecision::agreed, Presence::kOptional)
                                   .build();
  return info;
}

ORVEL_CONTRACT_TYPE(ViewScore) {
  static const TypeInfo info = RecordBuilder<ViewScore>("ViewScore")
                                   .field("view", &ViewScore::view)
                                   .field("confidence", &ViewScore::confidence, Presence::kOptional)
                                   .build();
  return info;
}

ORVEL_CONTRACT_TYPE(ViewDecision) {
  static const TypeInfo info = RecordBuilder<ViewDecision>("ViewDecision")
                                   .field("decisionId", &ViewDecision::decision_id)
                                   .field("view", &ViewDecision::view)
                                   .field("source", &ViewDecision::source)
                                   .field("at", &ViewDecision::at)
                                   .field("note", &ViewDecision::note, Presence::kOptional)
                                   .build();
  return info;
}

ORVEL_CONTRACT_TYPE(DecidedItem) {
  static const TypeInfo info =
      RecordBuilder<DecidedItem>("DecidedItem")
          .field("thread", &DecidedItem::thread)
          .field("messageId", &DecidedItem::message_id)
          .field("current", &DecidedItem::current)
          .field("aiView", &DecidedItem::ai_view, Presence::kOptional)
          .field("decidedBy", &DecidedItem::decided_by)
          .field("confidence", &DecidedItem::confidence, Presence::kOptional)
          .field("why", &DecidedItem::why, Presence::kOptional)
          .field("alternatives", &DecidedItem::alternatives)
          .field("ownerRole", &DecidedItem::owner_role)
          .field("review", &DecidedItem::review, Presence::kOptional)
          .build();
  return info;
}

ORVEL_CONTRACT_TYPE(ViewPreviewOutput) {
  static const TypeInfo info =
      RecordBuilder<ViewPreviewOutput>("ViewPreviewOutput")
          .field("matched", &ViewPreviewOutput::matched)
          .field("sampled", &ViewPreviewOutput::sampled)
          .field("costEstimateMicroUsd", &ViewPreviewOutput::cost_estimate_micro_usd)
          .build();
  return info;
}

ORVEL_CONTRACT_TYPE(MeetingItem) {
  static const TypeInfo info =
      RecordBuilder<MeetingItem>("MeetingItem")
          .field("title", &MeetingItem::title)
          .field("startsAt", &MeetingItem::starts_at)
          .field("endsAt", &MeetingItem::ends_at, Presence::kOptional)
          .field("allDay", &MeetingItem::all_day)
          .field("accountId", &MeetingItem::account_id)
          .field("eventId", &MeetingItem::event_id, Presence::kOptional)
          .field("threadId", &MeetingItem::thread_id, Presence::kOptional)
          .field("fromMail", &MeetingItem::from_mail)
          .field("source", &MeetingItem::source)
          .field("organizerTz", &MeetingItem::organizer_tz, Presence::kOptional)
          .field("video", &MeetingItem::video, Presence::kOptional)
          .field("guestCount", &MeetingItem::guest_count)
          .field("needsAnswer", &MeetingItem::needs_answer)
          .field("aiEventId", &MeetingItem::ai_event_id, Presence::kOmitEmpty)
          .build();
  return info;
}

ORVEL_CONTRACT_TYPE(HomeBrief) {
  static const TypeInfo info =
      RecordBuilder<HomeBrief>("HomeBrief")
          .field("blocks", &HomeBrief::blocks)
          .field("emptyHeadline", &HomeBrief::empty_headline, Presence::kOptional)
          .field("rev", &HomeBrief::rev)
          .build();
  return info;
}

ORVEL_CONTRACT_TYPE(AiEventsOutput) {
  static const TypeInfo info = RecordBuilder<AiEventsOutput>("AiEventsOutput")
                                   .field("items", &AiEventsOutput::items)
                                   .field("mode", &AiEventsOutput::mode)
                                   .build();
  return info;
}

ORVEL_CONTRACT_TYPE(TrackAiDecision) {
  static const TypeInfo info = RecordBuilder<TrackAiDecision>("TrackAiDecision")
                                   .field("track", &TrackAiDecision::track)
                                   .field("days", &TrackAiDecision::days, Presence::kOptional)
                                   .field("why", &TrackAiDecision::why, Presence::kOptional)
                                   .field("applied", &TrackAiDecision::applied)
                                   .build();
  return info;
}

ORVEL_CONTRACT_TYPE(TrackLabelRecord) {
  static const TypeInfo info = RecordBuilder<TrackLabelRecord>("TrackLabelRecord")
                                   .field("days", &TrackLabelRecord::days, Presence::kOptional)
                                   .field("note", &TrackLabelRecord::note, Presence::kOptional)
                                   .field("source", &TrackLabelRecord::source)
                                   .field("at", &TrackLabelRecord::at)
                                   .build();
  return info;
}

ORVEL_CONTRACT_TYPE(TrackTeachItem) {
  static const TypeInfo info = RecordBuilder<TrackTeachItem>("TrackTeachItem")
                                   .field("thread", &TrackTeachItem::thread)
                                   .field("messageId", &TrackTeachItem::message_id)
                                   .field("accountId", &TrackTeachItem::account_id)
                                   .field("sentAt", &TrackTeachItem::sent_at)
                                   .field("tracking", &TrackTeachItem::tracking)
                                   .field("ai", &TrackTeachItem::ai, Presence::kOptional)
                                   .field("label", &TrackTeachItem::label, Presence::kOptional)
                                   .build();
  return info;
}

ORVEL_CONTRACT_TYPE(TrackLabelOutput) {
  static const TypeInfo info = RecordBuilder<TrackLabelOutput>("TrackLabelOutput")
                                   .field("messageId", &TrackLabelOutput::message_id)
                                   .field("label", &TrackLabelOutput::label, Presence::kOptional)
                                   .build();
  return info;
}

ORVEL_CONTRACT_TYPE(TrackLearningStatus) {
  static const TypeInfo info =
      RecordBuilder<TrackLearningStatus>("TrackLearningStatus")
          .field("labelsTotal", &TrackLearningStatus::labels_total)
          .field("labelsSince", &TrackLearningStatus::labels_since)
          .field("through", &TrackLearningStatus::through, Presence::kOptional)
          .field("oldestLabel", &TrackLearningStatus::oldest_label, Presence::kOptional)
          .field("lastRunAt", &TrackLearningStatus::last_run_at, Presence::kOptional)
          .field("lastOutcome", &TrackLearningStatus::last_outcome, Presence::kOptional)
          .field("enabledSince", &TrackLearningStatus::enabled_since, Presence::kOptional)
          .build();
  return info;
}

ORVEL_CONTRACT_TYPE(TrackCollectOutput) {
  static const TypeInfo info =
      RecordBuilder<TrackCollectOutput>("TrackCollectOutput")
          .field("outcome", &TrackCollectOutput::outcome)
          .field("rules", &TrackCollectOutput::rules)
          .field("labels", &TrackCollectOutput::labels)
          .field("through", &TrackCollectOutput::through, Presence::kOptional)
          .field("actionId", &TrackCollectOutput::action_id, Presence::kOptional)
          .field("actionIds", &TrackCollectOutput::action_ids)
          .build();
  return info;
}
ORVEL_CONTRACT_TYPE(ReviewDetail) {
  static const TypeInfo info =
      UnionBuilder<ReviewDetail>("ReviewDetail")
          .variant<ReviewDetailRule>("rule", "ReviewDetailRule")
          .field("rule", &ReviewDetailRule::rule)
          .variant<ReviewDetailKnowledge>("knowledge", "ReviewDetailKnowledge")
          .field("knowledge", &ReviewDetailKnowledge::knowledge)
          .build();
  return info;
}

// Stored as text in a notice row; read back with the tag anywhere in the object.
ORVEL_CONTRACT_TYPE(NoticePayload) {
  static const TypeInfo info =
      UnionBuilder<NoticePayload>("NoticePayload")
          .always_buffered()
          .variant<ViewsProposalPayload>("viewsProposal", "ViewsProposalPayload")
          .field("proposal", &ViewsProposalPayload::proposal)
          .variant<TodosProposalPayload>("todosProposal", "TodosProposalPayload")
          .field("proposal", &TodosProposalPayload::proposal)
          .describe(
              "What a system notice proposes: new view notes and sender lists, or a new "
              "to-do definition.")
          .build();
  return info;
}

ORVEL_CONTRACT_TYPE(HomeBlock) {
  static const TypeInfo info = UnionBuilder<HomeBlock>("HomeBlock")
                                   .variant<HomeUrgent>("urgent", "HomeUrgent")
                                   .field("rows", &HomeUrgent::rows)
                                   .field("more", &HomeUrgent::more)
                                   .variant<HomeTodos>("todos", "HomeTodos")
                                   .field("today", &HomeTodos::today)
                                   .field("overdue", &HomeTodos::overdue)
                                   .field("upcomingCount", &HomeTodos::upcoming_count)
                                   .field("upcoming", &HomeTodos::upcoming)
                                   .variant<HomeReplies>("replies", "HomeReplies")
                                   .field("iOwe", &HomeReplies::i_owe)
                                   .field("theyOwe", &HomeReplies::they_owe)
                                   .variant<HomeDigest>("digest", "HomeDigest")
                                   .field("digestId", &HomeDigest::digest_id)
                                   .field("headline", &HomeDigest::headline)
                                   .field("count", &HomeDigest::count)
                                   .variant<HomeMeetings>("meetings", "HomeMeetings")
                                   .field("today", &HomeMeetings::today)
                                   .field("week", &HomeMeetings::week)
                                   .variant<HomeImportant>("important", "HomeImportant")
                                   .field("rows", &HomeImportant::rows)
                                   .field("more", &HomeImportant::more)
                                   .variant<HomeTracking>("tracking", "HomeTracking")
                                   .field("rows", &HomeTracking::rows)
                                   .field("more", &HomeTracking::more)
                                   .variant<HomeBackToday>("backToday", "HomeBackToday")
                                   .field("rows", &HomeBackToday::rows)
                                   .describe("One block of the Home brief.")
                                   .build();
  return info;
}

}  // namespace orvel::contract::types::triage

namespace orvel::contract {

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
  catalogue.add<t::ReviewItemKind>();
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
