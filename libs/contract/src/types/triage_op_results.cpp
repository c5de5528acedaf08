// The records the triage operations answer with: rules, review, digests, notices and the
// learning proposals they carry, the sort queue, the Home brief and tracking.
#include <string_view>

#include "orvel/contract/catalogue.h"
#include "orvel/contract/types/triage_ops.h"
#include "type_registration.h"

namespace orvel::contract::types::triage {

// Ties published field names to C++ struct members for the triage answers. Each body chains calls
// on a RecordBuilder, or on a UnionBuilder for a type with several variants, and keeps the
// finished TypeInfo in a function-local static, so the chain runs on the first call and later
// calls reuse the result. Member pointers are checked by the compiler but the quoted names are
// plain text: renaming a struct member leaves the published name alone, and a typo in the text
// still compiles. A Presence argument marks a field that may be missing.
ORVEL_CONTRACT_TYPE(RuleItem) {
  // Two different presence marks appear here: accountIds is kOptional and label is kOmitEmpty.
  // They are separate settings and should not be treated as interchangeable.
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
  // C++ runs the initialiser of a function-local static once, even when several threads make the
  // first call together, so no lock is needed around it.
  return info;
}

// Wraps rules in a named record, so another field can be added beside it later without changing
// the outer shape of the answer.
ORVEL_CONTRACT_TYPE(RulesOutput) {
  static const TypeInfo info =
      RecordBuilder<RulesOutput>("RulesOutput").field("rules", &RulesOutput::rules).build();
  return info;
}

// Neither field is marked optional, unlike actionId in SortDecision, so an edit is answered with
// both the rule and its action.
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

// Only input and outcome carry no presence mark, so an entry can be described even when no kind,
// matcher or rule id came of it. Read outcome first and treat the rest as details that may be
// missing.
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

// The entries and the action ids are two separate fields. Nothing in this description pairs them
// by position or makes their lengths match.
ORVEL_CONTRACT_TYPE(RuleAddManyOutput) {
  static const TypeInfo info = RecordBuilder<RuleAddManyOutput>("RuleAddManyOutput")
                                   .field("items", &RuleAddManyOutput::items)
                                   .field("actionIds", &RuleAddManyOutput::action_ids)
                                   .build();
  return info;
}

// Only existingRoute may be missing, so a candidate that meets no earlier route is complete
// without it. A zero in decisions or conflicting is sent as a value and not signalled by leaving
// the field out.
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

// One rule sits beside a plural actionIds, so a single answer can report several actions together
// with the same rule. RuleEditOutput names just one action.
ORVEL_CONTRACT_TYPE(AcceptAlwaysOutput) {
  static const TypeInfo info = RecordBuilder<AcceptAlwaysOutput>("AcceptAlwaysOutput")
                                   .field("actionIds", &AcceptAlwaysOutput::action_ids)
                                   .field("rule", &AcceptAlwaysOutput::rule)
                                   .build();
  return info;
}

// There is no overall status field, so what happened to one entry has to be read from that entry.
ORVEL_CONTRACT_TYPE(ReviewManyOutput) {
  static const TypeInfo info = RecordBuilder<ReviewManyOutput>("ReviewManyOutput")
                                   .field("items", &ReviewManyOutput::items)
                                   .build();
  return info;
}

// Nothing here ties replacesRoute to replacesLabel, or matchingMessages to matchingThreads. Each
// is optional by itself, so a reader has to test each one before using it.
ORVEL_CONTRACT_TYPE(RuleProposal) {
  // The route's label is unmarked while matcherLabel is optional. A display can count on text for
  // the route but needs a fallback, such as the plain matcher, for the other side.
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

// contextGroupId is unmarked while the subject, entity and source fields are optional, so an item
// with no known subject or source still names its context group.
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

// Direction matters in this record. If the two members share a type, swapping the pointers behind
// from and into would still compile and would turn the proposal round.
ORVEL_CONTRACT_TYPE(ContactMergeProposal) {
  static const TypeInfo info = RecordBuilder<ContactMergeProposal>("ContactMergeProposal")
                                   .field("from", &ContactMergeProposal::from)
                                   .field("into", &ContactMergeProposal::into)
                                   .field("reasons", &ContactMergeProposal::reasons)
                                   .build();
  return info;
}

// One record serves different kinds of suggestion. The id, kind, why, origin and creation time are
// unmarked, while the thread, draft, approval and other parts may be missing, so a reader must
// check for a part before using it.
ORVEL_CONTRACT_TYPE(ReviewItem) {
  // contactMerge and detail are marked kOmitEmpty where the other fields that may be missing use
  // kOptional. Choose the mark for a new field by how its struct member expresses having no value.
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

// The kind sits on the group as well as on each ReviewItem, so a group can be recognised even when
// its items are empty.
ORVEL_CONTRACT_TYPE(ReviewGroup) {
  static const TypeInfo info = RecordBuilder<ReviewGroup>("ReviewGroup")
                                   .field("kind", &ReviewGroup::kind)
                                   .field("items", &ReviewGroup::items)
                                   .build();
  return info;
}

// total is optional although groups and rev are not. A missing total means the number was not
// given, and must not be read as zero.
ORVEL_CONTRACT_TYPE(ReviewList) {
  static const TypeInfo info = RecordBuilder<ReviewList>("ReviewList")
                                   .field("groups", &ReviewList::groups)
                                   .field("rev", &ReviewList::rev)
                                   .field("total", &ReviewList::total, Presence::kOptional)
                                   .build();
  return info;
}

// The one-line summary and the unsubscribe part may be missing, but sender and subject may not,
// which leaves enough to show a row when there is no summary.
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

// seen is an unmarked field, so an unseen digest says so outright and a reader need not guess from
// a missing field.
ORVEL_CONTRACT_TYPE(Digest) {
  static const TypeInfo info = RecordBuilder<Digest>("Digest")
                                   .field("digestId", &Digest::digest_id)
                                   .field("builtAt", &Digest::built_at)
                                   .field("items", &Digest::items)
                                   .field("seen", &Digest::seen)
                                   .build();
  return info;
}

// Having no digest is an ordinary answer. The optional field sits inside a record, so the reader
// gets an object without a digest and not a missing answer.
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

// Both before and after are unmarked, so a change to a view that had no earlier note must still
// supply something for before.
ORVEL_CONTRACT_TYPE(NoteChange) {
  static const TypeInfo info = RecordBuilder<NoteChange>("NoteChange")
                                   .field("view", &NoteChange::view)
                                   .field("before", &NoteChange::before)
                                   .field("after", &NoteChange::after)
                                   .build();
  return info;
}

// Shares kind, matcher, route, decisions and the optional existingRoute with RuleCandidate, and
// has why where that record has conflicting and lastAt. The two chains are independent, so a field
// added to one does not reach the other.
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

// notes and senders are both unmarked, so a proposal that touches only one of them still carries
// the other, presumably empty. agreement and accountIds may be left out.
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

// before and after sit directly on the proposal, so it describes one replacement of a single
// definition, whereas ViewsProposal has plural notes and senders.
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

// A notice may lack an expiry but not a payload. Its kind is an ordinary field, separate from the
// tag that NoticePayload carries, and nothing in this description checks that the two agree.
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

// agreement is optional but agreementSample is not, so a status without an agreement figure still
// states its sample. A sample of 0, for instance, can be sent with agreement left out.
ORVEL_CONTRACT_TYPE(LearningStatus) {
  // No readiness flag is derived here. If decisionsSinceLast is 12 and threshold is 20, those go
  // out as two separate values and any comparison is left to the reader.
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

// Counts corrections where LearningStatus counts decisions, and has no agreement, agreementSample
// or forcedMin. Code written for one status cannot be applied unchanged to the other.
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

// A run that leads to no notice is still answered: noticeId is left out and outcome is the field
// that tells what happened.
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

// aiView may be missing while current may not, so a thread can be queued for sorting before there
// is any AI view to compare with.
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

// A missing agreed is a state of its own. Counting it as a disagreement would distort any rate
// worked out from these answers. actionId may also be absent, so a decision can be reported
// without an action.
ORVEL_CONTRACT_TYPE(SortDecision) {
  static const TypeInfo info = RecordBuilder<SortDecision>("SortDecision")
                                   .field("decisionId", &SortDecision::decision_id)
                                   .field("actionId", &SortDecision::action_id, Presence::kOptional)
                                   .field("agreed", &SortDecision::agreed, Presence::kOptional)
                                   .build();
  return info;
}

// A view may be listed without a confidence, so code that ranks these entries needs a rule for the
// ones that have none.
ORVEL_CONTRACT_TYPE(ViewScore) {
  static const TypeInfo info = RecordBuilder<ViewScore>("ViewScore")
                                   .field("view", &ViewScore::view)
                                   .field("confidence", &ViewScore::confidence, Presence::kOptional)
                                   .build();
  return info;
}

// source and at are unmarked, so a list of decisions can be put in time order without a fallback.
// Only the note may be left out.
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

// Repeats the four SortItem fields under the same names, with the same optional aiView, and adds
// how the choice was made. The chains are separate, so a change to a shared field has to be made
// in both.
ORVEL_CONTRACT_TYPE(DecidedItem) {
  // alternatives is unmarked while confidence, why and review are optional. An item with no other
  // view to offer therefore sends it empty and does not drop it.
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

// The cost is named in millionths of a US dollar, so a value of 2500 reads as 0.0025 dollars.
// Showing the raw number as dollars or cents would be far too high.
ORVEL_CONTRACT_TYPE(ViewPreviewOutput) {
  static const TypeInfo info =
      RecordBuilder<ViewPreviewOutput>("ViewPreviewOutput")
          .field("matched", &ViewPreviewOutput::matched)
          .field("sampled", &ViewPreviewOutput::sampled)
          .field("costEstimateMicroUsd", &ViewPreviewOutput::cost_estimate_micro_usd)
          .build();
  return info;
}

// eventId and threadId are each optional, so neither can serve as the only key for a meeting. The
// account, title and start are unmarked.
ORVEL_CONTRACT_TYPE(MeetingItem) {
  // A missing endsAt does not by itself mean a whole-day meeting, because allDay is unmarked and
  // says so directly. aiEventId uses kOmitEmpty, unlike the kOptional eventId.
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

// blocks is unmarked even though emptyHeadline exists, so a brief with nothing to show still has a
// blocks field, and the headline is an optional extra.
ORVEL_CONTRACT_TYPE(HomeBrief) {
  static const TypeInfo info =
      RecordBuilder<HomeBrief>("HomeBrief")
          .field("blocks", &HomeBrief::blocks)
          .field("emptyHeadline", &HomeBrief::empty_headline, Presence::kOptional)
          .field("rev", &HomeBrief::rev)
          .build();
  return info;
}

// mode travels beside items, so an empty result can be read together with the mode it was produced
// under.
ORVEL_CONTRACT_TYPE(AiEventsOutput) {
  static const TypeInfo info = RecordBuilder<AiEventsOutput>("AiEventsOutput")
                                   .field("items", &AiEventsOutput::items)
                                   .field("mode", &AiEventsOutput::mode)
                                   .build();
  return info;
}

// track and applied are separate unmarked fields, so a decision and whether it was applied can
// differ. days is optional, and a reader must not assume a number when track is set.
ORVEL_CONTRACT_TYPE(TrackAiDecision) {
  static const TypeInfo info = RecordBuilder<TrackAiDecision>("TrackAiDecision")
                                   .field("track", &TrackAiDecision::track)
                                   .field("days", &TrackAiDecision::days, Presence::kOptional)
                                   .field("why", &TrackAiDecision::why, Presence::kOptional)
                                   .field("applied", &TrackAiDecision::applied)
                                   .build();
  return info;
}

// Has no yes or no field of its own, unlike TrackAiDecision with its track. days and note may both
// be missing, which leaves source and at as the smallest complete record.
ORVEL_CONTRACT_TYPE(TrackLabelRecord) {
  static const TypeInfo info = RecordBuilder<TrackLabelRecord>("TrackLabelRecord")
                                   .field("days", &TrackLabelRecord::days, Presence::kOptional)
                                   .field("note", &TrackLabelRecord::note, Presence::kOptional)
                                   .field("source", &TrackLabelRecord::source)
                                   .field("at", &TrackLabelRecord::at)
                                   .build();
  return info;
}

// ai and label are optional independently, which gives four cases: neither, either one alone, or
// both. tracking is unmarked and is stated in all four.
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

// The message id is unmarked, so the answer still says which message it concerns when there is no
// label to return.
ORVEL_CONTRACT_TYPE(TrackLabelOutput) {
  static const TypeInfo info = RecordBuilder<TrackLabelOutput>("TrackLabelOutput")
                                   .field("messageId", &TrackLabelOutput::message_id)
                                   .field("label", &TrackLabelOutput::label, Presence::kOptional)
                                   .build();
  return info;
}

// Only the two counts are unmarked. A status with labelsTotal 0, labelsSince 0 and nothing else is
// already complete, so readers must accept missing times and outcomes.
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

// outcome, rules and labels are present even when a run changed nothing, while actionId and
// through may be missing and have to be checked before use.
ORVEL_CONTRACT_TYPE(TrackCollectOutput) {
  static const TypeInfo info =
      RecordBuilder<TrackCollectOutput>("TrackCollectOutput")
          .field("outcome", &TrackCollectOutput::outcome)
          .field("rules", &TrackCollectOutput::rules)
          .field("labels", &TrackCollectOutput::labels)
          .field("through", &TrackCollectOutput::through, Presence::kOptional)
          .field("actionId", &TrackCollectOutput::action_id, Presence::kOptional)
          .build();
  return info;
}
// The order of the chain carries meaning: a field call describes the variant opened just before
// it, as the member pointers show. A new field for the rule variant therefore goes before the
// knowledge variant starts.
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

// Stored as text in a notice row; read back with the tag anywhere in the object. Read on its
// own, not inside a buffered body, so its tag is a name and never a position.
ORVEL_CONTRACT_TYPE(NoticePayload) {
  // Both variants publish their content under the one name proposal, through pointers into
  // different structs, so the tag has to be looked at before the content can be understood. Since
  // payloads are stored, renaming a tag would leave older rows holding text that this description
  // no longer lists.
  static const TypeInfo info =
      UnionBuilder<NoticePayload>("NoticePayload")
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
