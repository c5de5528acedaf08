/*
 * Ties the C++ types of the assistant to their JSON form and converts frames and stored columns
 * with them. Each type description lists the JSON names next to the members or enum values they
 * stand for, is built on first use and is then shared for the life of the program. The contract
 * library's generic readers and writers, called at the end for error frames, documents and stored
 * columns, work on types described in this way. Findings appear both as a record and inside a
 * stream frame, so their field list is shared between the two. The JSON names are what stored rows
 * and readers of the frames depend on, so renaming one breaks data already written.
 */
#include "orvel/assist/records.h"

#include <array>

#include <nlohmann/json.hpp>

namespace orvel::assist {

using contract::Presence;
using contract::RecordBuilder;
using contract::Strictness;
using contract::TypeInfo;

// Stored records skip keys they do not list: a newer build may have written more.
ORVEL_CONTRACT_TYPE(StoredCommitment) {
  // A function-local static is initialised once, even when several threads come here first, so the
  // returned reference stays valid. The same pattern serves the descriptions below.
  static const TypeInfo info = RecordBuilder<StoredCommitment>("StoredCommitment")
                                   .field("commitmentId", &StoredCommitment::commitment_id)
                                   .field("kind", &StoredCommitment::kind)
                                   .field("text", &StoredCommitment::text)
                                   .unpublished()
                                   .build();
  return info;
}

// Element type of the list that stored::pairs reads, so both keys are part of the stored text.
ORVEL_CONTRACT_TYPE(TranslationPair) {
  static const TypeInfo info = RecordBuilder<TranslationPair>("TranslationPair")
                                   .field("source", &TranslationPair::source)
                                   .field("target", &TranslationPair::target)
                                   .build();
  return info;
}

// Used in the stored citations column and inside ResearchNote, so a change here affects both. The
// snippet may be absent; title and url are what synth_request prints for a source.
ORVEL_CONTRACT_TYPE(Citation) {
  static const TypeInfo info = RecordBuilder<Citation>("Citation")
                                   .field("title", &Citation::title)
                                   .field("url", &Citation::url)
                                   .field("snippet", &Citation::snippet, Presence::kOptional)
                                   .build();
  return info;
}

namespace {
// The position is the link to ProofCheck: entry 0 is "grammar" and entry 9 is "sender_mailbox". A
// new check needs its name at the same position as its enum value and a larger array size; raising
// the size without adding a name leaves an empty one at the end.
constexpr std::array<std::string_view, 10> kCheckNames = {
    "grammar",      "reasonableness", "right_mailbox", "missing_attachment",
    "recipients",   "sensitive_data", "old_thread",    "unresolved_commitments",
    "availability", "sender_mailbox"};
}  // namespace

// Indexes without a range check, so the value must be one of the ten named checks. The returned
// view points to a string literal and does not expire.
std::string_view check_name(ProofCheck check) {
  return kCheckNames[static_cast<std::size_t>(check)];
}

// Takes its names from the array check_name uses, so the JSON form and the name given to other
// code cannot drift apart.
ORVEL_CONTRACT_TYPE(ProofCheck) {
  static const TypeInfo info =
      contract::EnumBuilder<ProofCheck>("ProofCheck").values(kCheckNames).build();
  return info;
}

// Names are matched to enum values by position alone, here and in the enums below. Reordering
// either side would silently change the meaning of written values.
ORVEL_CONTRACT_TYPE(ProofVerdict) {
  static constexpr std::array<std::string_view, 2> kNames = {"accepted", "dismissed"};
  static const TypeInfo info =
      contract::EnumBuilder<ProofVerdict>("ProofVerdict").values(kNames).build();
  return info;
}

ORVEL_CONTRACT_TYPE(FindingSeverity) {
  static constexpr std::array<std::string_view, 3> kNames = {"info", "warning", "error"};
  static const TypeInfo info =
      contract::EnumBuilder<FindingSeverity>("FindingSeverity").values(kNames).build();
  return info;
}

// The array size is spelled out, so an added action needs both the name and a new count.
ORVEL_CONTRACT_TYPE(FindingActionKind) {
  static constexpr std::array<std::string_view, 8> kNames = {
      "accept",      "accept_all",      "dismiss",       "attach",
      "change_from", "edit_recipients", "open_calendar", "retry"};
  static const TypeInfo info =
      contract::EnumBuilder<FindingActionKind>("FindingActionKind").values(kNames).build();
  return info;
}

// Tells what a mailbox suggestion rests on: vote gives history or domain, content_answer gives
// content. It reaches the reader through the senderMailbox warning.
ORVEL_CONTRACT_TYPE(SenderBasis) {
  static constexpr std::array<std::string_view, 3> kNames = {"history", "domain", "content"};
  static const TypeInfo info =
      contract::EnumBuilder<SenderBasis>("SenderBasis").values(kNames).build();
  return info;
}

// The list is wrapped three to a line, but the order still counts: "done" is the fourth name,
// index 3.
ORVEL_CONTRACT_TYPE(AiJobStatus) {
  static constexpr std::array<std::string_view, 6> kNames = {"queued", "running", "checkpointed",
                                                             "done",   "failed",  "cancelled"};
  static const TypeInfo info =
      contract::EnumBuilder<AiJobStatus>("AiJobStatus").values(kNames).build();
  return info;
}

ORVEL_CONTRACT_TYPE(CoWriteEditAction) {
  static constexpr std::array<std::string_view, 3> kNames = {"fix_grammar", "format", "instruct"};
  static const TypeInfo info =
      contract::EnumBuilder<CoWriteEditAction>("CoWriteEditAction").values(kNames).build();
  return info;
}

namespace scope {
// In a union each variant call opens an alternative, and the field calls after it belong to that
// alternative until the next variant. Moving a field line therefore moves the field to another
// alternative. The global scope has no fields of its own.
ORVEL_CONTRACT_TYPE(StyleScope) {
  static const TypeInfo info = contract::UnionBuilder<StyleScope>("StyleScope")
                                   .variant<Global>("global", "Global")
                                   .variant<Account>("account", "Account")
                                   .field("accountId", &Account::account_id)
                                   .variant<Recipient>("recipient", "Recipient")
                                   .field("participantId", &Recipient::participant_id)
                                   .field("contextGroupId", &Recipient::context_group_id)
                                   .build();
  return info;
}
}  // namespace scope

// preferredLanguage and builtAt are the fields marked optional, so code that reads a profile has
// to cope without a language or a build time.
ORVEL_CONTRACT_TYPE(StyleProfile) {
  static const TypeInfo info =
      RecordBuilder<StyleProfile>("StyleProfile")
          .field("styleProfileId", &StyleProfile::style_profile_id)
          .field("scope", &StyleProfile::scope)
          .field("text", &StyleProfile::text)
          .field("neverPhrases", &StyleProfile::never_phrases)
          .field("preferredLanguage", &StyleProfile::preferred_language, Presence::kOptional)
          .field("builtAt", &StyleProfile::built_at, Presence::kOptional)
          .field("sampleCount", &StyleProfile::sample_count)
          .field("editedByUser", &StyleProfile::edited_by_user)
          .build();
  return info;
}

// The profile is optional, so an output without one is a valid answer and not an error.
ORVEL_CONTRACT_TYPE(StyleGetOutput) {
  static const TypeInfo info = RecordBuilder<StyleGetOutput>("StyleGetOutput")
                                   .field("profile", &StyleGetOutput::profile, Presence::kOptional)
                                   .build();
  return info;
}

// The replacement is optional, as an action such as "dismiss" or "retry" has no text to put in.
ORVEL_CONTRACT_TYPE(FindingAction) {
  static const TypeInfo info =
      RecordBuilder<FindingAction>("FindingAction")
          .field("kind", &FindingAction::kind)
          .field("replacement", &FindingAction::replacement, Presence::kOptional)
          .field("labelKey", &FindingAction::label_key)
          .build();
  return info;
}

namespace {
// Adds the fields of a finding to either kind of builder, since both offer field calls that chain
// on the builder itself. T cannot be deduced from the argument, so callers name both template
// arguments. A field added here shows up in the record and in the frame alike.
template <class B, class T>
B& finding_fields(B& builder) {
  return builder.field("id", &T::id)
      .field("check", &T::check)
      .field("blockPath", &T::block_path)
      .field("textStart", &T::text_start)
      .field("textEnd", &T::text_end)
      .field("expectedText", &T::expected_text)
      .field("replacement", &T::replacement, Presence::kOptional)
      .field("messageKey", &T::message_key, Presence::kOptional)
      .field("text", &T::text, Presence::kOptional)
      .field("severity", &T::severity)
      .field("blocking", &T::blocking)
      .field("actions", &T::actions);
}
}  // namespace

// The builder needs a name to be passed by reference, so the static is initialised by a lambda
// called on the spot. build() runs while the builder is still alive.
ORVEL_CONTRACT_TYPE(ProofFinding) {
  static const TypeInfo info = [] {
    RecordBuilder<ProofFinding> builder("ProofFinding");
    return finding_fields<RecordBuilder<ProofFinding>, ProofFinding>(builder).build();
  }();
  return info;
}

// The done alternative of ProofFrame repeats these three fields by hand, so a change has to be
// made in both places.
ORVEL_CONTRACT_TYPE(ProofRunSummary) {
  static const TypeInfo info = RecordBuilder<ProofRunSummary>("ProofRunSummary")
                                   .field("rev", &ProofRunSummary::rev)
                                   .field("findings", &ProofRunSummary::findings)
                                   .field("blocking", &ProofRunSummary::blocking)
                                   .build();
  return info;
}

namespace proof_frame {
ORVEL_CONTRACT_TYPE(ProofFrame) {
  static const TypeInfo info = [] {
    contract::UnionBuilder<ProofFrame> builder("ProofFrame");
    // The finding alternative must be opened before finding_fields runs, because the fields attach
    // to the alternative opened last.
    builder.variant<ProofFinding>("finding", "Finding");
    // The returned reference can be dropped, because the call changes the builder itself and the
    // chain below carries on from it.
    finding_fields<contract::UnionBuilder<ProofFrame>, ProofFinding>(builder);
    return builder.variant<ProofRunSummary>("done", "Done")
        .field("rev", &ProofRunSummary::rev)
        .field("findings", &ProofRunSummary::findings)
        .field("blocking", &ProofRunSummary::blocking)
        .variant<CheckDone>("checkDone", "CheckDone")
        .field("check", &CheckDone::check)
        .field("count", &CheckDone::count)
        .variant<Failed>("failed", "Failed")
        .field("error", &Failed::error)
        .unpublished()
        .build();
  }();
  return info;
}
}  // namespace proof_frame

namespace presend {
// A sender warning carries both addresses and the account to switch to, so it can be acted on
// without another lookup. The event fields of a busy warning are optional: a clash can be reported
// by its time span alone.
ORVEL_CONTRACT_TYPE(PresendWarning) {
  static const TypeInfo info =
      contract::UnionBuilder<PresendWarning>("PresendWarning")
          .variant<SenderMailbox>("senderMailbox", "SenderMailbox")
          .field("current", &SenderMailbox::current)
          .field("suggested", &SenderMailbox::suggested)
          .field("suggestedAccountId", &SenderMailbox::suggested_account_id)
          .field("recipient", &SenderMailbox::recipient)
          .field("basis", &SenderMailbox::basis)
          .variant<Busy>("busy", "Busy")
          .field("startsAt", &Busy::starts_at)
          .field("endsAt", &Busy::ends_at)
          .field("eventTitle", &Busy::event_title, Presence::kOptional)
          .field("eventStartsAt", &Busy::event_starts_at, Presence::kOptional)
          .field("eventEndsAt", &Busy::event_ends_at, Presence::kOptional)
          .build();
  return info;
}
}  // namespace presend

ORVEL_CONTRACT_TYPE(PresendResult) {
  static const TypeInfo info = RecordBuilder<PresendResult>("PresendResult")
                                   .field("warnings", &PresendResult::warnings)
                                   .field("checked", &PresendResult::checked)
                                   .build();
  return info;
}

ORVEL_CONTRACT_TYPE(AiJobStarted) {
  static const TypeInfo info = RecordBuilder<AiJobStarted>("AiJobStarted")
                                   .field("jobId", &AiJobStarted::job_id)
                                   .field("draftId", &AiJobStarted::draft_id)
                                   .build();
  return info;
}

// ---- AI draft jobs --------------------------------------------------------------------------

namespace draft_frame {
// A snapshot carries the whole body with its revision, while a delta carries a text and the block
// it belongs to. "status" names an alternative as well as a field in two of them, so check which
// one is meant before renaming.
ORVEL_CONTRACT_TYPE(DraftFrame) {
  static const TypeInfo info = contract::UnionBuilder<DraftFrame>("DraftFrame")
                                   .variant<Snapshot>("snapshot", "Snapshot")
                                   .field("draftId", &Snapshot::draft_id)
                                   .field("rev", &Snapshot::rev)
                                   .field("body", &Snapshot::body)
                                   .field("status", &Snapshot::status)
                                   .variant<Delta>("delta", "Delta")
                                   .field("text", &Delta::text)
                                   .field("blockPath", &Delta::block_path)
                                   .variant<Status>("status", "Status")
                                   .field("status", &Status::status)
                                   .field("messageKey", &Status::message_key)
                                   .variant<Done>("done", "Done")
                                   .field("draftId", &Done::draft_id)
                                   .field("rev", &Done::rev)
                                   .variant<Failed>("failed", "Failed")
                                   .field("error", &Failed::error)
                                   .unpublished()
                                   .build();
  return info;
}
}  // namespace draft_frame

// Shares jobId and draftId with AiJobStarted, which lets a result be matched to the job that was
// started.
ORVEL_CONTRACT_TYPE(AiJobResult) {
  static const TypeInfo info = RecordBuilder<AiJobResult>("AiJobResult")
                                   .field("jobId", &AiJobResult::job_id)
                                   .field("draftId", &AiJobResult::draft_id)
                                   .field("status", &AiJobResult::status)
                                   .field("rev", &AiJobResult::rev)
                                   .build();
  return info;
}

// ---- frames ---------------------------------------------------------------------------------

nlohmann::json frame_error(const contract::error::ApiError& error) {
  // The error record's writers never fail: its texts are the system's own.
  auto value = contract::to_value(error);
  // If the writer does fail, an empty object takes the error's place, so the frame still holds
  // valid JSON.
  nlohmann::json out = value ? std::move(*value) : nlohmann::json::object();
  // The details key is present in every error frame: a value the writer put there is kept, and a
  // missing one becomes null. Readers need not tell an absent key from a null one.
  if (!out.contains("details")) out["details"] = nullptr;
  return out;
}

// The reading counterpart of frame_error. A value that does not fit the error record comes back as
// a decode error for the caller to handle.
std::expected<contract::error::ApiError, contract::DecodeError> read_frame_error(
    const nlohmann::json& value) {
  return contract::from_value<contract::error::ApiError>(value);
}

// A document that cannot be written becomes an empty object, so the result is JSON in either case,
// but then without content.
nlohmann::json frame_document(const contract::docv1::DocV1& doc) {
  auto value = contract::to_value(doc);
  return value ? std::move(*value) : nlohmann::json::object();
}

// ---- stored columns ---------------------------------------------------------------------------

namespace stored {

// This reader and those below decode the text of one JSON column and hand a decode failure back
// unchanged, leaving the caller to choose the error or fallback.
Read<std::vector<StoredCommitment>> commitments(std::string_view text) {
  return contract::from_text<std::vector<StoredCommitment>>(text);
}

Read<std::vector<contract::types::body::LinkEntry>> links(std::string_view text) {
  return contract::from_text<std::vector<contract::types::body::LinkEntry>>(text);
}

Read<std::vector<TranslationPair>> pairs(std::string_view text) {
  return contract::from_text<std::vector<TranslationPair>>(text);
}

// read_row uses this for a note's sources and reports a failure as an internal error.
Read<std::vector<Citation>> citations(std::string_view text) {
  return contract::from_text<std::vector<Citation>>(text);
}

Read<std::vector<contract::types::common::AddressRef>> addresses(std::string_view text) {
  return contract::from_text<std::vector<contract::types::common::AddressRef>>(text);
}

// Expects a single document object, unlike the list readers above.
Read<contract::docv1::DocV1> document(std::string_view text) {
  return contract::from_text<contract::docv1::DocV1>(text);
}

}  // namespace stored
}  // namespace orvel::assist
