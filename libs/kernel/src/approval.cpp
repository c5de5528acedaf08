/*
 * Describes the approval types to the contract layer and derives values from approval rows. The
 * codec bodies pair wire names with members, while the approval namespace hashes payloads,
 * validates research queries, turns a stored row into the record a client receives and applies a
 * user's edit. The payload hash ties an approval to exact content, so an edit replaces queries and
 * hash together. Nothing here writes to storage: a caller that changes a row must store it itself.
 */
#include "orvel/kernel/approval.h"

#include <charconv>
#include <string>

#include <openssl/sha.h>

#include "orvel/kernel/hex_digest.h"
#include "refusal.h"
#include "text_rules.h"

namespace orvel::kernel {

namespace {

// to_text uses the state's numeric value as the index, so these texts must stay in the enumerator
// order of ApprovalState. The codec takes the same table, which keeps both spellings equal.
constexpr std::array<std::string_view, 5> kApprovalStateTexts = {"pending", "approved", "rejected",
                                                                 "expired", "consumed"};
constexpr std::array<std::string_view, 2> kListStatusTexts = {"pending", "all"};
constexpr std::array<std::string_view, 2> kDecisionTexts = {"approve", "reject"};

// Both refusal messages that quote "1-5" and "200 chars", in apply_edit and in the summary check
// of a new request, spell the numbers out, so changing a limit here means changing them too.
constexpr std::size_t kMaxQueries = 5;
constexpr std::size_t kMaxQueryChars = 200;

}  // namespace

std::string_view to_text(ApprovalState state) {
  // at() throws std::out_of_range for a value outside the table instead of reading past its end.
  return kApprovalStateTexts.at(static_cast<std::size_t>(state));
}

// ---- codecs --------------------------------------------------------------------------------

ORVEL_CONTRACT_TYPE(ApprovalKind) {
  static const contract::TypeInfo info = [] {
    contract::EnumBuilder<ApprovalKind> builder("ApprovalKind");
    // The kinds are listed by hand because their texts come from to_text one at a time. A new kind
    // needs an entry here to be part of the codec.
    for (auto kind : {ApprovalKind::kMcpSend, ApprovalKind::kWorkflowStep,
                      ApprovalKind::kResearchQueries, ApprovalKind::kExternalWrite})
      builder.value(std::string(to_text(kind)));
    return builder.build();
  }();
  return info;
}

ORVEL_CONTRACT_TYPE(ApprovalState) {
  static const contract::TypeInfo info =
      contract::EnumBuilder<ApprovalState>("ApprovalState").values(kApprovalStateTexts).build();
  return info;
}

ORVEL_CONTRACT_TYPE(ApprovalListStatus) {
  static const contract::TypeInfo info =
      contract::EnumBuilder<ApprovalListStatus>("ApprovalListStatus")
          .values(kListStatusTexts)
          .build();
  return info;
}

ORVEL_CONTRACT_TYPE(ApprovalDecision) {
  static const contract::TypeInfo info =
      contract::EnumBuilder<ApprovalDecision>("ApprovalDecision").values(kDecisionTexts).build();
  return info;
}

// Each field call belongs to the variant call before it, so the order of the chain decides which
// alternative owns a field. That is how "flowRunId" can appear under two variants, each with its
// own member pointer.
ORVEL_CONTRACT_TYPE(ApprovalSummary) {
  using contract::UnionBuilder;
  static const contract::TypeInfo info =
      UnionBuilder<ApprovalSummary>("ApprovalSummary")
          .variant<SendSummary>("send", "Send")
          .field("draftId", &SendSummary::draft_id)
          .field("rev", &SendSummary::rev)
          .field("accountId", &SendSummary::account_id)
          .field("to", &SendSummary::to)
          .field("subject", &SendSummary::subject)
          .variant<ResearchQueriesSummary>("researchQueries", "ResearchQueries")
          .field("researchId", &ResearchQueriesSummary::research_id)
          .field("threadId", &ResearchQueriesSummary::thread_id)
          .field("queries", &ResearchQueriesSummary::queries)
          .variant<WorkflowStepSummary>("workflowStep", "WorkflowStep")
          .field("flowRunId", &WorkflowStepSummary::flow_run_id)
          .field("stepIndex", &WorkflowStepSummary::step_index)
          .field("descriptionKey", &WorkflowStepSummary::description_key)
          .variant<WorkflowStepPreviewSummary>("workflowStepPreview", "WorkflowStepPreview")
          .field("flowRunId", &WorkflowStepPreviewSummary::flow_run_id)
          .field("stepIndex", &WorkflowStepPreviewSummary::step_index)
          .field("descriptionKey", &WorkflowStepPreviewSummary::description_key)
          .field("preview", &WorkflowStepPreviewSummary::preview)
          .variant<ExternalWriteSummary>("externalWrite", "ExternalWrite")
          .field("serverName", &ExternalWriteSummary::server_name)
          .field("tool", &ExternalWriteSummary::tool)
          .field("argsPreview", &ExternalWriteSummary::args_preview)
          .build();
  return info;
}

ORVEL_CONTRACT_TYPE(ApprovalEdit) {
  static const contract::TypeInfo info =
      contract::UnionBuilder<ApprovalEdit>("ApprovalEdit")
          .variant<ResearchQueriesEdit>("researchQueries", "ResearchQueries")
          .field("queries", &ResearchQueriesEdit::queries)
          .build();
  return info;
}

// The optional fields follow what requester_of can fill: it sets an MCP client id only when the
// stored caller text holds a readable number, and it leaves the name unset.
ORVEL_CONTRACT_TYPE(ApprovalRequester) {
  using contract::Presence;
  static const contract::TypeInfo info =
      contract::RecordBuilder<ApprovalRequester>("ApprovalRequester")
          .field("origin", &ApprovalRequester::origin)
          .field("name", &ApprovalRequester::name, Presence::kOptional)
          .field("mcpClientId", &ApprovalRequester::mcp_client_id, Presence::kOptional)
          .build();
  return info;
}

ORVEL_CONTRACT_TYPE(ApprovalInfo) {
  using contract::Presence;
  static const contract::TypeInfo info =
      contract::RecordBuilder<ApprovalInfo>("ApprovalInfo")
          .field("approvalId", &ApprovalInfo::approval_id)
          .field("kind", &ApprovalInfo::kind)
          .field("requester", &ApprovalInfo::requester)
          .field("summary", &ApprovalInfo::summary)
          .field("payloadHash", &ApprovalInfo::payload_hash)
          .field("status", &ApprovalInfo::status)
          .field("createdAt", &ApprovalInfo::created_at)
          .field("expiresAt", &ApprovalInfo::expires_at)
          .field("decidedAt", &ApprovalInfo::decided_at, Presence::kOptional)
          .field("accountIds", &ApprovalInfo::account_ids)
          .build();
  return info;
}

ORVEL_CONTRACT_TYPE(ApprovalListInput) {
  using contract::Presence;
  static const contract::TypeInfo info =
      contract::RecordBuilder<ApprovalListInput>("ApprovalListInput", contract::Strictness::kStrict)
          .field("status", &ApprovalListInput::status, Presence::kOptional)
          .field("kinds", &ApprovalListInput::kinds, Presence::kOptional)
          .build();
  return info;
}

ORVEL_CONTRACT_TYPE(ApprovalListOutput) {
  static const contract::TypeInfo info =
      contract::RecordBuilder<ApprovalListOutput>("ApprovalListOutput")
          .field("items", &ApprovalListOutput::items)
          .build();
  return info;
}

ORVEL_CONTRACT_TYPE(ApprovalDecideInput) {
  using contract::Presence;
  static const contract::TypeInfo info =
      contract::RecordBuilder<ApprovalDecideInput>("ApprovalDecideInput",
                                                   contract::Strictness::kStrict)
          .field("approvalId", &ApprovalDecideInput::approval_id)
          .field("decision", &ApprovalDecideInput::decision)
          .field("edit", &ApprovalDecideInput::edit, Presence::kOptional)
          .build();
  return info;
}

// ---- digests and derived records ------------------------------------------------------------

namespace approval {

// The length is passed explicitly, so zero bytes inside the text are hashed like any others.
// SHA256 writes 32 bytes, which Digest must have room for.
Digest sha256(std::string_view bytes) {
  Digest digest{};
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
  return digest;
}

// Hashes the JSON array of the queries, not their joined text, so order and boundaries count:
// {"ab"} and {"a","b"} give different input.
Digest research_queries_hash(const std::vector<std::string>& queries) {
  if (auto text = contract::to_text(queries)) return sha256(*text);
  // Text that is not UTF-8 has no JSON form; its digest still depends on every byte and
  // can never equal the digest of a JSON array (which starts with "[").
  std::string raw = "\x01";
  // The zero byte after each query marks where it ends: "a","b" becomes 01 61 00 62 00, while "ab"
  // becomes 01 61 62 00.
  for (const auto& query : queries) raw.append(query).push_back('\0');
  return sha256(raw);
}

// One bad query fails the whole list. Exactly 5 queries of exactly 200 characters pass; a sixth
// query or a 201st character does not. Duplicates are accepted, since queries are not compared
// with each other.
bool research_queries_valid(const std::vector<std::string>& queries) {
  if (queries.empty() || queries.size() > kMaxQueries) return false;
  for (const auto& query : queries) {
    if (text_rules::is_blank(query) || text_rules::char_count(query) > kMaxQueryChars) return false;
  }
  return true;
}

namespace {

// Reads back the text made by Caller::encode: "ui:main" gives a user, "mcp:7" gives an MCP origin
// with client id 7, and "system" has no colon and keeps the default. The two formats must change
// together.
ApprovalRequester requester_of(std::string_view caller) {
  using contract::enums::Origin;
  ApprovalRequester out;
  // A caller without a "kind:" head, or with one not listed here, is the system.
  out.origin = Origin::kSystem;
  auto colon = caller.find(':');
  if (colon == std::string_view::npos) return out;
  std::string_view head = caller.substr(0, colon);
  if (head == "ui") {
    out.origin = Origin::kUser;
  } else if (head == "workflow") {
    out.origin = Origin::kWorkflow;
  } else if (head == "mcp") {
    out.origin = Origin::kMcp;
    std::string_view rest = caller.substr(colon + 1);
    // One optional sign; from_chars takes no '+' and would take the '-' of "+-3".
    if (!rest.empty() && rest.front() == '+') {
      // "+3" goes on as "3", while "+-3" returns here with the MCP origin set but no client id.
      rest.remove_prefix(1);
      if (!rest.empty() && rest.front() == '-') return out;
    }
    std::int64_t id = 0;
    // The number must fill the whole remainder. For "7x" parsing stops before the x, and a value
    // too large for 64 bits sets ec; in both cases the origin stays MCP and the id stays unset.
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), id);
    if (ec == std::errc() && end == rest.data() + rest.size() && !rest.empty())
      out.mcp_client_id = contract::ids::McpClientId(id);
  }
  return out;
}

}  // namespace

ApprovalInfo info(const ApprovalRow& row) {
  ApprovalInfo out;
  out.approval_id = row.id;
  out.kind = row.kind;
  out.requester = requester_of(row.caller);
  out.summary = row.summary;
  out.payload_hash = kstore::hex32(row.payload_hash);
  out.status = row.state;
  out.created_at = row.created_at;
  out.expires_at = row.expires_at;
  out.decided_at = row.decided_at;
  // A row names at most one account, so this list has one entry, or none when the approval is not
  // tied to an account.
  if (row.account_id) out.account_ids.push_back(*row.account_id);
  return out;
}

// Validates before it changes anything, so a refused edit leaves the row as it was. The change is
// made in memory only; decide_body stores the row afterwards.
std::expected<void, ApiError> apply_edit(ApprovalRow& row, const ApprovalEdit& edit) {
  // The stored summary decides whether an edit is possible, not row.kind. The pointer leads into
  // the row, so assigning through it changes the row itself.
  auto* summary = std::get_if<ResearchQueriesSummary>(&row.summary);
  if (!summary) {
    return std::unexpected(
        detail::refusal(ErrorCode::kValidationFailed, "this approval cannot be edited"));
  }
  const auto& queries = std::get<ResearchQueriesEdit>(edit).queries;
  if (!research_queries_valid(queries)) {
    return std::unexpected(
        detail::refusal(ErrorCode::kValidationFailed,
                        "research queries: 1-5 non-empty queries of at most 200 chars"));
  }
  summary->queries = queries;
  // The hash must follow the new queries. With the old one kept, a later consume using the digest
  // of the edited queries would be refused as a different payload.
  row.payload_hash = research_queries_hash(queries);
  return {};
}

}  // namespace approval
}  // namespace orvel::kernel
