// The input records of the assist operations. Every reader is strict: an object with
// exactly the record's keys (optional ones may be absent or null, a Patch absent is keep),
// or an array of its fields in the order declared here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orvel/assist/records.h"
#include "orvel/contract/wire.h"

namespace orvel::assist {

namespace ids = contract::ids;

struct StyleBuildInput {
  StyleScope scope;
  std::int64_t from = 0;
  std::int64_t to = 0;
};
struct JobIdInput {
  ids::JobId job_id;
};
struct CoWriteEditInput {
  ids::DraftId draft_id;
  std::string text;
  CoWriteEditAction action = CoWriteEditAction::kFixGrammar;
  std::optional<std::string> instruction;
};
struct ResearchGetInput {
  std::optional<std::int64_t> research_id;
  std::optional<ids::ThreadId> thread_id;
};
struct StyleUpdateInput {
  StyleScope scope;
  contract::wire::Patch<std::string> text;
  contract::wire::Patch<std::vector<std::string>> never_phrases;
  contract::wire::Patch<std::string> preferred_language;
};
struct AiDraftStartInput {
  ids::ThreadId thread_id;
  std::optional<ids::MessageId> message_id;
  std::optional<std::string> instruction;
};
struct CoWriteStartInput {
  ids::DraftId draft_id;
};
struct ProofPresendInput {
  ids::DraftId draft_id;
  std::uint32_t rev = 0;
};
struct CoWriteCancelInput {
  contract::Uuid session_id;
};
struct CoWriteInsertInput {
  contract::Uuid session_id;
  std::uint32_t proposal_id = 0;
};
struct ProofFeedbackInput {
  ids::DraftId draft_id;
  std::vector<ids::FindingId> finding_ids;
  ProofVerdict verdict = ProofVerdict::kAccepted;
};
struct AiDraftRefreshInput {
  ids::DraftId draft_id;
  std::uint32_t base_rev = 0;
};
struct DraftTranslateInput {
  ids::DraftId draft_id;
  std::uint32_t rev = 0;
  std::string lang;
};
struct QuickAddInput {
  std::string text;
  std::optional<ids::AccountId> account_id;
  std::optional<ids::CalendarId> calendar_id;
};
struct MessageTranslateInput {
  ids::MessageId message_id;
  std::string lang;
  std::optional<std::string> source_lang;
};
struct EventFromMailInput {
  ids::MessageId message_id;
};
struct StyleGetInput {
  StyleScope scope;
};
struct AiJobAttachInput {
  ids::JobId job_id;
  std::optional<std::uint64_t> from_seq;
};
struct CoWriteTurnInput {
  contract::Uuid session_id;
  std::string text;
  std::optional<bool> instruction;
};
struct ResearchRunInput {
  ids::ThreadId thread_id;
};
struct ProofRunInput {
  ids::DraftId draft_id;
  std::uint32_t rev = 0;
  std::optional<std::vector<ProofCheck>> checks;
  std::optional<std::vector<std::vector<std::uint32_t>>> blocks;
};

ORVEL_CONTRACT_TYPE(StyleBuildInput);
ORVEL_CONTRACT_TYPE(JobIdInput);
ORVEL_CONTRACT_TYPE(CoWriteEditInput);
ORVEL_CONTRACT_TYPE(ResearchGetInput);
ORVEL_CONTRACT_TYPE(StyleUpdateInput);
ORVEL_CONTRACT_TYPE(AiDraftStartInput);
ORVEL_CONTRACT_TYPE(CoWriteStartInput);
ORVEL_CONTRACT_TYPE(ProofPresendInput);
ORVEL_CONTRACT_TYPE(CoWriteCancelInput);
ORVEL_CONTRACT_TYPE(CoWriteInsertInput);
ORVEL_CONTRACT_TYPE(ProofFeedbackInput);
ORVEL_CONTRACT_TYPE(AiDraftRefreshInput);
ORVEL_CONTRACT_TYPE(DraftTranslateInput);
ORVEL_CONTRACT_TYPE(QuickAddInput);
ORVEL_CONTRACT_TYPE(MessageTranslateInput);
ORVEL_CONTRACT_TYPE(EventFromMailInput);
ORVEL_CONTRACT_TYPE(StyleGetInput);
ORVEL_CONTRACT_TYPE(AiJobAttachInput);
ORVEL_CONTRACT_TYPE(CoWriteTurnInput);
ORVEL_CONTRACT_TYPE(ResearchRunInput);
ORVEL_CONTRACT_TYPE(ProofRunInput);

}  // namespace orvel::assist
