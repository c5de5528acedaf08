// Approval records: what an approval asks the user (the summary union stored as JSON in
// approval.summary_json), the edit the user may apply, the listed record ApprovalInfo and
// the inputs and output of "approval.list" and "approval.decide"; plus the payload digest
// rules that bind an approval to exactly one payload.
//
//   auto text = contract::to_text(ApprovalSummary{SendSummary{...}});   // stored form
//   auto digest = approval::research_queries_hash({"flights to Oslo"});
//   ApprovalInfo shown = approval::info(row);
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "orvel/contract/codec.h"
#include "orvel/contract/enums.h"
#include "orvel/contract/types/common.h"
#include "orvel/kernel/clock.h"
#include "orvel/kernel/contract_types.h"
#include "orvel/kernel/event.h"

namespace orvel::kernel {

// A SHA-256 digest: the payload an approval is bound to.
using Digest = std::array<std::uint8_t, 32>;

ORVEL_CONTRACT_TYPE(ApprovalKind);

enum class ApprovalState : std::uint8_t { kPending, kApproved, kRejected, kExpired, kConsumed };
ORVEL_CONTRACT_TYPE(ApprovalState);
std::string_view to_text(ApprovalState state);

enum class ApprovalListStatus : std::uint8_t { kPending, kAll };
ORVEL_CONTRACT_TYPE(ApprovalListStatus);

enum class ApprovalDecision : std::uint8_t { kApprove, kReject };
ORVEL_CONTRACT_TYPE(ApprovalDecision);

// An outside client's request to send one revision of a draft.
struct SendSummary {
  contract::ids::DraftId draft_id;
  std::uint32_t rev = 0;
  AccountId account_id;
  std::vector<contract::types::common::AddressRef> to;
  std::string subject;
  friend bool operator==(const SendSummary&, const SendSummary&) = default;
};
// The exact web searches research wants to send out.
struct ResearchQueriesSummary {
  contract::ids::ResearchId research_id;
  ThreadId thread_id;
  std::vector<std::string> queries;
  friend bool operator==(const ResearchQueriesSummary&, const ResearchQueriesSummary&) = default;
};
struct WorkflowStepSummary {
  contract::ids::FlowRunId flow_run_id;
  std::uint32_t step_index = 0;
  std::string description_key;
  friend bool operator==(const WorkflowStepSummary&, const WorkflowStepSummary&) = default;
};
// A workflow step with the text of what it will do; the digest binds that text.
struct WorkflowStepPreviewSummary {
  contract::ids::FlowRunId flow_run_id;
  std::uint32_t step_index = 0;
  std::string description_key;
  std::string preview;
  friend bool operator==(const WorkflowStepPreviewSummary&,
                         const WorkflowStepPreviewSummary&) = default;
};
// A write through a tool of an outside MCP server.
struct ExternalWriteSummary {
  std::string server_name;
  std::string tool;
  std::string args_preview;
  friend bool operator==(const ExternalWriteSummary&, const ExternalWriteSummary&) = default;
};

// What the user is shown, tagged by "type": send, researchQueries, workflowStep,
// workflowStepPreview, externalWrite.
using ApprovalSummary = std::variant<SendSummary, ResearchQueriesSummary, WorkflowStepSummary,
                                     WorkflowStepPreviewSummary, ExternalWriteSummary>;
ORVEL_CONTRACT_TYPE(ApprovalSummary);

// The research queries the user settled on while approving.
struct ResearchQueriesEdit {
  std::vector<std::string> queries;
  friend bool operator==(const ResearchQueriesEdit&, const ResearchQueriesEdit&) = default;
};
using ApprovalEdit = std::variant<ResearchQueriesEdit>;
ORVEL_CONTRACT_TYPE(ApprovalEdit);

struct ApprovalRequester {
  contract::enums::Origin origin = contract::enums::Origin::kSystem;
  std::optional<std::string> name;
  std::optional<contract::ids::McpClientId> mcp_client_id;
  friend bool operator==(const ApprovalRequester&, const ApprovalRequester&) = default;
};
ORVEL_CONTRACT_TYPE(ApprovalRequester);

// One approval as the user sees it.
struct ApprovalInfo {
  ApprovalId approval_id;
  ApprovalKind kind = ApprovalKind::kMcpSend;
  ApprovalRequester requester;
  ApprovalSummary summary;
  std::string payload_hash;  // 64 lowercase hexadecimal digits
  ApprovalState status = ApprovalState::kPending;
  TimeMs created_at = 0;
  TimeMs expires_at = 0;
  std::optional<TimeMs> decided_at;
  std::vector<AccountId> account_ids;
  friend bool operator==(const ApprovalInfo&, const ApprovalInfo&) = default;
};
ORVEL_CONTRACT_TYPE(ApprovalInfo);

struct ApprovalListInput {
  std::optional<ApprovalListStatus> status;        // absent or null: pending
  std::optional<std::vector<ApprovalKind>> kinds;  // absent or null: every kind
};
ORVEL_CONTRACT_TYPE(ApprovalListInput);

struct ApprovalListOutput {
  std::vector<ApprovalInfo> items;
};
ORVEL_CONTRACT_TYPE(ApprovalListOutput);

struct ApprovalDecideInput {
  ApprovalId approval_id;
  ApprovalDecision decision = ApprovalDecision::kApprove;
  std::optional<ApprovalEdit> edit;
};
ORVEL_CONTRACT_TYPE(ApprovalDecideInput);

// One row of the approval table (the kernel's stored approval).
struct ApprovalRow {
  ApprovalId id;
  ApprovalKind kind = ApprovalKind::kMcpSend;
  std::string caller;  // Caller::encode of the requester
  std::optional<AccountId> account_id;
  Digest payload_hash{};
  ApprovalSummary summary;
  ApprovalState state = ApprovalState::kPending;
  TimeMs expires_at = 0;
  std::optional<TimeMs> decided_at;
  TimeMs created_at = 0;
  friend bool operator==(const ApprovalRow&, const ApprovalRow&) = default;
};
using ApprovalRecord = ApprovalRow;

namespace approval {

// SHA-256 of `bytes`: the shared digest function.
Digest sha256(std::string_view bytes);

// SHA-256 of the queries as a compact JSON array ("[" each as a JSON string "," ... "]"),
// escaping only the quotation mark, the reverse solidus and control characters.
Digest research_queries_hash(const std::vector<std::string>& queries);

// True when there are 1 to 5 queries, each non-blank and at most 200 characters.
bool research_queries_valid(const std::vector<std::string>& queries);

// The listed record of a row: requester from the caller text ("ui:" user, "workflow:"
// workflow, "mcp:<id>" mcp, anything else system), the digest in hexadecimal.
ApprovalInfo info(const ApprovalRow& row);

// Puts the user's edit in place: only research-queries approvals can be edited, and the
// edited queries must be valid; the payload digest is recomputed from them. Stores nothing.
[[nodiscard]] std::expected<void, ApiError> apply_edit(ApprovalRow& row, const ApprovalEdit& edit);

}  // namespace approval
}  // namespace orvel::kernel
