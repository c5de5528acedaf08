/*
 * Describes the assist request inputs to the contract layer, tying each wire field name to the
 * struct member that holds it. Every type is built through the strict helper, and a field is
 * required unless a Presence argument says otherwise. Each descriptor is a function-local static,
 * so it is built on the first call and reused afterwards. The descriptors state shape only; rules
 * that link two fields are not expressed here.
 */
#include "orvel/assist/inputs.h"

namespace orvel::assist {

using contract::Presence;
using contract::RecordBuilder;
using contract::Strictness;
using contract::TypeInfo;

namespace {
// T appears only in the return type, so callers must name it explicitly. Going through this helper
// keeps the strictness the same for all inputs, and changing it here changes it for every one of
// them.
template <class T>
RecordBuilder<T> strict(const char* name) {
  return RecordBuilder<T>(name, Strictness::kStrict);
}
}  // namespace

// The quoted names are what clients send and the member pointers are where values land, so a
// member can be renamed freely while changing a string changes the contract.
ORVEL_CONTRACT_TYPE(StyleBuildInput) {
  // Initialisation of a local static is thread-safe in C++, so concurrent first calls still build
  // one descriptor.
  static const TypeInfo info = strict<StyleBuildInput>("StyleBuildInput")
                                   .field("scope", &StyleBuildInput::scope)
                                   .field("from", &StyleBuildInput::from)
                                   .field("to", &StyleBuildInput::to)
                                   .build();
  return info;
}

ORVEL_CONTRACT_TYPE(JobIdInput) {
  static const TypeInfo info =
      strict<JobIdInput>("JobIdInput").field("jobId", &JobIdInput::job_id).build();
  return info;
}

// The instruction may be absent whatever the action is, because the descriptor cannot make one
// field depend on the value of another.
ORVEL_CONTRACT_TYPE(CoWriteEditInput) {
  static const TypeInfo info =
      strict<CoWriteEditInput>("CoWriteEditInput")
          .field("draftId", &CoWriteEditInput::draft_id)
          .field("text", &CoWriteEditInput::text)
          .field("action", &CoWriteEditInput::action)
          .field("instruction", &CoWriteEditInput::instruction, Presence::kOptional)
          .build();
  return info;
}

// Both ids are optional, so the shape allows researchId alone, threadId alone, both or neither.
// Code that reads this input has to cover all four cases.
ORVEL_CONTRACT_TYPE(ResearchGetInput) {
  static const TypeInfo info =
      strict<ResearchGetInput>("ResearchGetInput")
          .field("researchId", &ResearchGetInput::research_id, Presence::kOptional)
          .field("threadId", &ResearchGetInput::thread_id, Presence::kOptional)
          .build();
  return info;
}

// The three patch fields use kPatchKeep rather than kOptional, so leaving one out of the object
// form means keep the stored value. An object with scope and text, for example, changes the text
// and keeps neverPhrases and preferredLanguage. Scope is required, since it is not part of the
// patch.
ORVEL_CONTRACT_TYPE(StyleUpdateInput) {
  static const TypeInfo info =
      strict<StyleUpdateInput>("StyleUpdateInput")
          .field("scope", &StyleUpdateInput::scope)
          .field("text", &StyleUpdateInput::text, Presence::kPatchKeep)
          .field("neverPhrases", &StyleUpdateInput::never_phrases, Presence::kPatchKeep)
          .field("preferredLanguage", &StyleUpdateInput::preferred_language, Presence::kPatchKeep)
          // Like every assist input, its array form holds each field: a keep is written out
          // there, only the object form may leave a patch off.
          .whole_array()
          .build();
  return info;
}

// Only the thread is required; a request may name one message in it, add an instruction, do both
// or do neither.
ORVEL_CONTRACT_TYPE(AiDraftStartInput) {
  static const TypeInfo info =
      strict<AiDraftStartInput>("AiDraftStartInput")
          .field("threadId", &AiDraftStartInput::thread_id)
          .field("messageId", &AiDraftStartInput::message_id, Presence::kOptional)
          .field("instruction", &AiDraftStartInput::instruction, Presence::kOptional)
          .build();
  return info;
}

ORVEL_CONTRACT_TYPE(CoWriteStartInput) {
  static const TypeInfo info = strict<CoWriteStartInput>("CoWriteStartInput")
                                   .field("draftId", &CoWriteStartInput::draft_id)
                                   .build();
  return info;
}

// The draft id travels with a revision, and both are required, so a request always says which
// state of the draft it refers to.
ORVEL_CONTRACT_TYPE(ProofPresendInput) {
  static const TypeInfo info = strict<ProofPresendInput>("ProofPresendInput")
                                   .field("draftId", &ProofPresendInput::draft_id)
                                   .field("rev", &ProofPresendInput::rev)
                                   .build();
  return info;
}

ORVEL_CONTRACT_TYPE(CoWriteCancelInput) {
  static const TypeInfo info = strict<CoWriteCancelInput>("CoWriteCancelInput")
                                   .field("sessionId", &CoWriteCancelInput::session_id)
                                   .build();
  return info;
}

// A proposal is addressed together with its session, so proposalId alone is not a complete
// request.
ORVEL_CONTRACT_TYPE(CoWriteInsertInput) {
  static const TypeInfo info = strict<CoWriteInsertInput>("CoWriteInsertInput")
                                   .field("sessionId", &CoWriteInsertInput::session_id)
                                   .field("proposalId", &CoWriteInsertInput::proposal_id)
                                   .build();
  return info;
}

// One verdict covers the whole findingIds list; findings that need different verdicts take
// separate requests.
ORVEL_CONTRACT_TYPE(ProofFeedbackInput) {
  static const TypeInfo info = strict<ProofFeedbackInput>("ProofFeedbackInput")
                                   .field("draftId", &ProofFeedbackInput::draft_id)
                                   .field("findingIds", &ProofFeedbackInput::finding_ids)
                                   .field("verdict", &ProofFeedbackInput::verdict)
                                   .build();
  return info;
}

// The revision is called baseRev on the wire here, while the proof and draft translation inputs
// call it rev. The two names are not interchangeable.
ORVEL_CONTRACT_TYPE(AiDraftRefreshInput) {
  static const TypeInfo info = strict<AiDraftRefreshInput>("AiDraftRefreshInput")
                                   .field("draftId", &AiDraftRefreshInput::draft_id)
                                   .field("baseRev", &AiDraftRefreshInput::base_rev)
                                   .build();
  return info;
}

// The target language must be given, with no default at this level.
ORVEL_CONTRACT_TYPE(DraftTranslateInput) {
  static const TypeInfo info = strict<DraftTranslateInput>("DraftTranslateInput")
                                   .field("draftId", &DraftTranslateInput::draft_id)
                                   .field("rev", &DraftTranslateInput::rev)
                                   .field("lang", &DraftTranslateInput::lang)
                                   .build();
  return info;
}

// Just the text is required. The account and the calendar are optional independently of each
// other, so a calendarId can arrive without an accountId.
ORVEL_CONTRACT_TYPE(QuickAddInput) {
  static const TypeInfo info =
      strict<QuickAddInput>("QuickAddInput")
          .field("text", &QuickAddInput::text)
          .field("accountId", &QuickAddInput::account_id, Presence::kOptional)
          .field("calendarId", &QuickAddInput::calendar_id, Presence::kOptional)
          .build();
  return info;
}

// Unlike the draft translation input this one carries no revision, but it can name the source
// language. When sourceLang is absent, the reader of the input must cope without it.
ORVEL_CONTRACT_TYPE(MessageTranslateInput) {
  static const TypeInfo info =
      strict<MessageTranslateInput>("MessageTranslateInput")
          .field("messageId", &MessageTranslateInput::message_id)
          .field("lang", &MessageTranslateInput::lang)
          .field("sourceLang", &MessageTranslateInput::source_lang, Presence::kOptional)
          .build();
  return info;
}

ORVEL_CONTRACT_TYPE(EventFromMailInput) {
  static const TypeInfo info = strict<EventFromMailInput>("EventFromMailInput")
                                   .field("messageId", &EventFromMailInput::message_id)
                                   .build();
  return info;
}

ORVEL_CONTRACT_TYPE(StyleGetInput) {
  static const TypeInfo info =
      strict<StyleGetInput>("StyleGetInput").field("scope", &StyleGetInput::scope).build();
  return info;
}

// Takes the same jobId as JobIdInput plus an optional starting sequence number. A missing fromSeq
// is a different input from an explicit 0, so readers should keep the two apart until they choose
// a default.
ORVEL_CONTRACT_TYPE(AiJobAttachInput) {
  static const TypeInfo info =
      strict<AiJobAttachInput>("AiJobAttachInput")
          .field("jobId", &AiJobAttachInput::job_id)
          .field("fromSeq", &AiJobAttachInput::from_seq, Presence::kOptional)
          .build();
  return info;
}

// Text is required on each turn even when an instruction is sent with it.
ORVEL_CONTRACT_TYPE(CoWriteTurnInput) {
  static const TypeInfo info =
      strict<CoWriteTurnInput>("CoWriteTurnInput")
          .field("sessionId", &CoWriteTurnInput::session_id)
          .field("text", &CoWriteTurnInput::text)
          .field("instruction", &CoWriteTurnInput::instruction, Presence::kOptional)
          .build();
  return info;
}

ORVEL_CONTRACT_TYPE(ResearchRunInput) {
  static const TypeInfo info = strict<ResearchRunInput>("ResearchRunInput")
                                   .field("threadId", &ResearchRunInput::thread_id)
                                   .build();
  return info;
}

// Adds two optional narrowing fields to the draft and revision pair. Either can be sent without
// the other, and an absent list is distinct from an empty one, so the reader has to decide on both
// cases.
ORVEL_CONTRACT_TYPE(ProofRunInput) {
  static const TypeInfo info = strict<ProofRunInput>("ProofRunInput")
                                   .field("draftId", &ProofRunInput::draft_id)
                                   .field("rev", &ProofRunInput::rev)
                                   .field("checks", &ProofRunInput::checks, Presence::kOptional)
                                   .field("blocks", &ProofRunInput::blocks, Presence::kOptional)
                                   .build();
  return info;
}

}  // namespace orvel::assist
