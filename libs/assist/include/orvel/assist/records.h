// The JSON forms of what assist keeps in database columns, writes into its stream frames and
// reads from operation inputs. Each record is declared once with the contract's codec; the
// readers of stored columns skip keys they do not list, refuse repeated keys and text after
// the value, and give nothing on any failure (no partial list).
//
//   auto commitments = stored::commitments(row_text);        // DecodeError on failure
//   nlohmann::json frame = frame_error(error);               // "details": null when none
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "orvel/contract/codec.h"
#include "orvel/contract/docv1.h"
#include "orvel/contract/error.h"
#include "orvel/contract/ids.h"
#include "orvel/contract/types/body_facts.h"
#include "orvel/contract/types/common.h"

namespace orvel::assist {

// One commitment an AI draft makes, kept with the draft for its decision markers.
struct StoredCommitment {
  std::string commitment_id;
  std::string kind;
  std::string text;
  friend bool operator==(const StoredCommitment&, const StoredCommitment&) = default;
};
ORVEL_CONTRACT_TYPE(StoredCommitment);

// One paragraph of a message and its translation.
struct TranslationPair {
  std::string source;
  std::string target;
  friend bool operator==(const TranslationPair&, const TranslationPair&) = default;
};
ORVEL_CONTRACT_TYPE(TranslationPair);

// One source of a research note.
struct Citation {
  std::string title;
  std::string url;
  std::optional<std::string> snippet;
  friend bool operator==(const Citation&, const Citation&) = default;
};
ORVEL_CONTRACT_TYPE(Citation);

// ---- enumerations -------------------------------------------------------------------------

enum class ProofCheck : std::uint8_t {
  kGrammar,
  kReasonableness,
  kRightMailbox,
  kMissingAttachment,
  kRecipients,
  kSensitiveData,
  kOldThread,
  kUnresolvedCommitments,
  kAvailability,
  kSenderMailbox,
};
ORVEL_CONTRACT_TYPE(ProofCheck);
// The wire name of a check ("right_mailbox").
[[nodiscard]] std::string_view check_name(ProofCheck check);

enum class ProofVerdict : std::uint8_t { kAccepted, kDismissed };
ORVEL_CONTRACT_TYPE(ProofVerdict);

enum class FindingSeverity : std::uint8_t { kInfo, kWarning, kError };
ORVEL_CONTRACT_TYPE(FindingSeverity);

enum class FindingActionKind : std::uint8_t {
  kAccept,
  kAcceptAll,
  kDismiss,
  kAttach,
  kChangeFrom,
  kEditRecipients,
  kOpenCalendar,
  kRetry,
};
ORVEL_CONTRACT_TYPE(FindingActionKind);

enum class SenderBasis : std::uint8_t { kHistory, kDomain, kContent };
ORVEL_CONTRACT_TYPE(SenderBasis);

enum class AiJobStatus : std::uint8_t {
  kQueued,
  kRunning,
  kCheckpointed,
  kDone,
  kFailed,
  kCancelled
};
ORVEL_CONTRACT_TYPE(AiJobStatus);

enum class CoWriteEditAction : std::uint8_t { kFixGrammar, kFormat, kInstruct };
ORVEL_CONTRACT_TYPE(CoWriteEditAction);

// ---- style scope ----------------------------------------------------------------------------

namespace scope {
struct Global {
  friend bool operator==(const Global&, const Global&) = default;
};
struct Account {
  contract::ids::AccountId account_id;
  friend bool operator==(const Account&, const Account&) = default;
};
struct Recipient {
  contract::ids::ParticipantId participant_id;
  contract::ids::ContextGroupId context_group_id;
  friend bool operator==(const Recipient&, const Recipient&) = default;
};
}  // namespace scope

// Whose writing guide: every mailbox of a context group, one mailbox, or one correspondent.
using StyleScope = std::variant<scope::Global, scope::Account, scope::Recipient>;
namespace scope {
ORVEL_CONTRACT_TYPE(StyleScope);
}  // namespace scope

// The stored writing guide of one scope as operations return it.
struct StyleProfile {
  std::int64_t style_profile_id = 0;
  StyleScope scope;
  std::string text;
  std::vector<std::string> never_phrases;
  std::optional<std::string> preferred_language;
  std::optional<std::int64_t> built_at;
  std::uint32_t sample_count = 0;
  bool edited_by_user = false;
  friend bool operator==(const StyleProfile&, const StyleProfile&) = default;
};
ORVEL_CONTRACT_TYPE(StyleProfile);

struct StyleGetOutput {
  std::optional<StyleProfile> profile;
};
ORVEL_CONTRACT_TYPE(StyleGetOutput);

// ---- proofreading and AI job records ----------------------------------------------------------

struct FindingAction {
  FindingActionKind kind = FindingActionKind::kDismiss;
  std::optional<std::string> replacement;
  std::string label_key;
  friend bool operator==(const FindingAction&, const FindingAction&) = default;
};
ORVEL_CONTRACT_TYPE(FindingAction);

struct ProofFinding {
  contract::ids::FindingId id;
  ProofCheck check = ProofCheck::kGrammar;
  std::vector<std::uint32_t> block_path;
  std::uint32_t text_start = 0;
  std::uint32_t text_end = 0;
  std::string expected_text;
  std::optional<std::string> replacement;
  std::optional<std::string> message_key;
  std::optional<std::string> text;
  FindingSeverity severity = FindingSeverity::kInfo;
  bool blocking = false;
  std::vector<FindingAction> actions;
  friend bool operator==(const ProofFinding&, const ProofFinding&) = default;
};
ORVEL_CONTRACT_TYPE(ProofFinding);

// The final value of a proofreading run, and its "done" frame.
struct ProofRunSummary {
  std::uint32_t rev = 0;
  std::uint32_t findings = 0;
  std::uint32_t blocking = 0;
  friend bool operator==(const ProofRunSummary&, const ProofRunSummary&) = default;
};
ORVEL_CONTRACT_TYPE(ProofRunSummary);

namespace proof_frame {
struct CheckDone {
  ProofCheck check = ProofCheck::kGrammar;
  std::uint32_t count = 0;
};
struct Failed {
  contract::error::ApiError error;
};
}  // namespace proof_frame

// One frame of a proofreading stream, tagged by "type": "finding", "done", "checkDone",
// "failed".
using ProofFrame =
    std::variant<ProofFinding, ProofRunSummary, proof_frame::CheckDone, proof_frame::Failed>;
namespace proof_frame {
ORVEL_CONTRACT_TYPE(ProofFrame);
}  // namespace proof_frame

namespace presend {
struct SenderMailbox {
  std::string current;
  std::string suggested;
  contract::ids::AccountId suggested_account_id;
  std::string recipient;
  SenderBasis basis = SenderBasis::kHistory;
};
struct Busy {
  std::int64_t starts_at = 0;
  std::int64_t ends_at = 0;
  std::optional<std::string> event_title;
  std::optional<std::int64_t> event_starts_at;
  std::optional<std::int64_t> event_ends_at;
};
}  // namespace presend

using PresendWarning = std::variant<presend::SenderMailbox, presend::Busy>;
namespace presend {
ORVEL_CONTRACT_TYPE(PresendWarning);
}  // namespace presend

struct PresendResult {
  std::vector<PresendWarning> warnings;
  std::vector<ProofCheck> checked;
};
ORVEL_CONTRACT_TYPE(PresendResult);

struct AiJobStarted {
  contract::ids::JobId job_id;
  contract::ids::DraftId draft_id;
};
ORVEL_CONTRACT_TYPE(AiJobStarted);

// ---- AI draft jobs ------------------------------------------------------------------------------

namespace draft_frame {
// The draft as the job knows it; only an attach call sends it.
struct Snapshot {
  contract::ids::DraftId draft_id;
  std::uint32_t rev = 0;
  contract::docv1::DocV1 body;
  AiJobStatus status = AiJobStatus::kQueued;
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};
// Streamed text for block blockPath[0]; the text holds no line feed.
struct Delta {
  std::string text;
  std::vector<std::uint32_t> block_path;
  friend bool operator==(const Delta&, const Delta&) = default;
};
struct Status {
  AiJobStatus status = AiJobStatus::kQueued;
  std::optional<std::string> message_key;
  friend bool operator==(const Status&, const Status&) = default;
};
struct Done {
  contract::ids::DraftId draft_id;
  std::uint32_t rev = 0;
  friend bool operator==(const Done&, const Done&) = default;
};
struct Failed {
  contract::error::ApiError error;
};
}  // namespace draft_frame

// One frame of an AI draft job, tagged by "type": "snapshot", "delta", "status", "done",
// "failed".
using DraftFrame = std::variant<draft_frame::Snapshot, draft_frame::Delta, draft_frame::Status,
                                draft_frame::Done, draft_frame::Failed>;
namespace draft_frame {
ORVEL_CONTRACT_TYPE(DraftFrame);
}  // namespace draft_frame

// The final result of an AI draft job, and the output of attaching to one.
struct AiJobResult {
  contract::ids::JobId job_id;
  contract::ids::DraftId draft_id;
  AiJobStatus status = AiJobStatus::kQueued;
  std::uint32_t rev = 0;
  friend bool operator==(const AiJobResult&, const AiJobResult&) = default;
};
ORVEL_CONTRACT_TYPE(AiJobResult);

// ---- frames -------------------------------------------------------------------------------------

// The error record of a stream frame: all four keys, "details" null when there are none.
[[nodiscard]] nlohmann::json frame_error(const contract::error::ApiError& error);
// The same record read back when frames are replayed; names are matched exactly.
[[nodiscard]] std::expected<contract::error::ApiError, contract::DecodeError> read_frame_error(
    const nlohmann::json& value);
// A draft document for a frame: "type" and "content" always, every node with all its keys.
[[nodiscard]] nlohmann::json frame_document(const contract::docv1::DocV1& doc);

// ---- stored columns -----------------------------------------------------------------------------

namespace stored {
template <class T>
using Read = std::expected<T, contract::DecodeError>;

// assist_draft.commitments_json
[[nodiscard]] Read<std::vector<StoredCommitment>> commitments(std::string_view text);
// message_body.links_json
[[nodiscard]] Read<std::vector<contract::types::body::LinkEntry>> links(std::string_view text);
// translation.pairs_json
[[nodiscard]] Read<std::vector<TranslationPair>> pairs(std::string_view text);
// research_note.citations_json
[[nodiscard]] Read<std::vector<Citation>> citations(std::string_view text);
// draft.to_json, cc_json, bcc_json
[[nodiscard]] Read<std::vector<contract::types::common::AddressRef>> addresses(
    std::string_view text);
// draft.doc_json, draft_revision.doc_json, signature.doc_json
[[nodiscard]] Read<contract::docv1::DocV1> document(std::string_view text);
}  // namespace stored

}  // namespace orvel::assist
