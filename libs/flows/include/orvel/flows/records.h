// The JSON records of the workflow, knowledge, outside-server and export operations: their
// inputs (strict readers: a key the record lacks, a missing required key, a wrong type or an
// unknown variant refuses the input; the array form lists every key in order) and their
// outputs (every key written, null where a value is absent, three keys left out instead).
//
//   auto in = contract::decode_input<FlowCreateInput>(json);   // VALIDATION_FAILED on misfit
//   auto out = contract::to_value(FlowInfo{...});
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "orvel/contract/action_ops.h"
#include "orvel/contract/codec.h"
#include "orvel/contract/enums.h"
#include "orvel/contract/ids.h"
#include "orvel/contract/types/common.h"
#include "orvel/contract/types/flows.h"
#include "orvel/contract/types/knowledge.h"
#include "orvel/contract/wire.h"

namespace orvel::flows {

namespace ids = contract::ids;
using contract::types::flows::FlowParams;
using contract::types::flows::FlowParamValue;
using contract::types::flows::KnowledgeEntityKind;
using contract::types::flows::KnowledgeSourceState;
using contract::types::flows::KnowledgeTier;
using contract::types::flows::KnowledgeVerdict;
using contract::wire::Patch;
using contract::wire::Ts;

// ---- enumerations -----------------------------------------------------------------------------

// States of a run and of a step, as stored in flow_run.state and flow_step.state.
enum class RunState : std::uint8_t { kRunning, kPaused, kDone, kFailed, kUnknown, kCancelled };
enum class StepState : std::uint8_t {
  kPending,
  kRunning,
  kAwaitingApproval,
  kDone,
  kSkipped,
  kFailed,
  kUnknown,
};
enum class McpServerStatus : std::uint8_t { kOk, kError, kNeedsApproval, kDisabled };
// The kind of value a template parameter takes ("mcp_target" in snake case).
enum class FlowParamKind : std::uint8_t {
  kText,
  kNumber,
  kBool,
  kView,
  kMcpTarget,
  kFolder,
  kList
};
enum class KnowledgeItemStatus : std::uint8_t { kProposed, kAccepted };
enum class KnowledgePreviewOrigin : std::uint8_t { kKb, kPreview, kSkipped, kFailed };
enum class KnowledgeCandidateFilter : std::uint8_t { kUnrated, kIn, kNot, kAll };

ORVEL_CONTRACT_TYPE(RunState);
ORVEL_CONTRACT_TYPE(StepState);
ORVEL_CONTRACT_TYPE(McpServerStatus);
ORVEL_CONTRACT_TYPE(FlowParamKind);
ORVEL_CONTRACT_TYPE(KnowledgeItemStatus);
ORVEL_CONTRACT_TYPE(KnowledgePreviewOrigin);
ORVEL_CONTRACT_TYPE(KnowledgeCandidateFilter);

// ---- unions of the inputs -----------------------------------------------------------------------

struct ExportToFolder {
  std::optional<std::string> path;  // absent, null or blank: the user picks the folder
  friend bool operator==(const ExportToFolder&, const ExportToFolder&) = default;
};
struct ExportToMcp {
  ids::McpServerId server_id;
  std::string tool;
  friend bool operator==(const ExportToMcp&, const ExportToMcp&) = default;
};
using ExportDest = std::variant<ExportToFolder, ExportToMcp>;
ORVEL_CONTRACT_TYPE(ExportDest);

struct McpStdio {
  std::string command;
  std::vector<std::string> args;
  friend bool operator==(const McpStdio&, const McpStdio&) = default;
};
struct McpHttp {
  std::string url;
  friend bool operator==(const McpHttp&, const McpHttp&) = default;
};
using McpTransport = std::variant<McpStdio, McpHttp>;
ORVEL_CONTRACT_TYPE(McpTransport);

// ---- inputs -------------------------------------------------------------------------------------

struct FlowCreateInput {
  std::string template_id;
  std::optional<std::string> name;
  FlowParams params;
  bool enabled = false;
  std::vector<ids::AccountId> account_ids;
  friend bool operator==(const FlowCreateInput&, const FlowCreateInput&) = default;
};
struct FlowUpdateInput {
  ids::FlowId flow_id;
  Patch<std::string> name;
  Patch<FlowParams> params;
  Patch<bool> enabled;
  Patch<std::vector<ids::AccountId>> account_ids;
};
struct FlowDryRunInput {
  std::optional<ids::FlowId> flow_id;
  std::optional<std::string> template_id;
  std::optional<FlowParams> params;
  std::optional<std::uint32_t> sample;
  std::optional<std::vector<ids::AccountId>> account_ids;
};
struct FlowRunsInput {
  std::optional<ids::FlowId> flow_id;
  std::optional<ids::ThreadId> thread_id;
  std::optional<std::string> cursor;
  std::optional<std::uint32_t> limit;
};
struct FlowRunInput {
  ids::FlowId flow_id;
  std::vector<ids::MessageId> message_ids;
  std::optional<std::string> idempotency_key;
};
struct FlowRunIdInput {
  ids::FlowRunId flow_run_id;
};
struct McpServerAddInput {
  std::string name;
  McpTransport transport;
  std::optional<std::string> bearer;
};
struct McpServerIdInput {
  ids::McpServerId mcp_server_id;
};
struct McpServerApproveInput {
  ids::McpServerId mcp_server_id;
  std::vector<std::string> tools;
  bool approve = false;
};
// The input of thread.export and of thread.notarize.
struct ThreadExportInput {
  ids::ThreadId thread_id;
  ExportDest dest;
};
struct NotarizeInput {
  ids::ThreadId thread_id;
  ExportDest dest;
};
struct DataExportInput {
  ExportDest dest;
};
struct KnowledgeListInput {
  std::optional<ids::ContextGroupId> context_group_id;
  std::optional<KnowledgeTier> tier;
  std::optional<ids::KnowledgeEntityId> entity_id;
  std::optional<std::string> q;
  std::optional<ids::KnowledgeSourceId> source_id;
};
struct KnowledgeAddSourceInput {
  ids::MessageId message_id;
  std::optional<std::string> note;
};
struct KnowledgePreviewInput {
  ids::MessageId message_id;
};
struct KnowledgeRateInput {
  ids::MessageId message_id;
  KnowledgeVerdict verdict = KnowledgeVerdict::kIn;
  std::optional<std::string> note;
  std::optional<bool> delete_facts;
};
struct KnowledgeRemoveSourceInput {
  ids::KnowledgeSourceId knowledge_source_id;
  std::optional<bool> delete_facts;  // not given: the facts go with the source
};
struct KnowledgeCandidatesInput {
  std::optional<KnowledgeCandidateFilter> filter;
  std::optional<std::string> cursor;
  std::optional<std::uint32_t> limit;
};
struct KnowledgeIdInput {
  ids::KnowledgeItemId knowledge_item_id;
};

ORVEL_CONTRACT_TYPE(FlowCreateInput);
ORVEL_CONTRACT_TYPE(FlowUpdateInput);
ORVEL_CONTRACT_TYPE(FlowDryRunInput);
ORVEL_CONTRACT_TYPE(FlowRunsInput);
ORVEL_CONTRACT_TYPE(FlowRunInput);
ORVEL_CONTRACT_TYPE(FlowRunIdInput);
ORVEL_CONTRACT_TYPE(McpServerAddInput);
ORVEL_CONTRACT_TYPE(McpServerIdInput);
ORVEL_CONTRACT_TYPE(McpServerApproveInput);
ORVEL_CONTRACT_TYPE(ThreadExportInput);
ORVEL_CONTRACT_TYPE(NotarizeInput);
ORVEL_CONTRACT_TYPE(DataExportInput);
ORVEL_CONTRACT_TYPE(KnowledgeListInput);
ORVEL_CONTRACT_TYPE(KnowledgeAddSourceInput);
ORVEL_CONTRACT_TYPE(KnowledgePreviewInput);
ORVEL_CONTRACT_TYPE(KnowledgeRateInput);
ORVEL_CONTRACT_TYPE(KnowledgeRemoveSourceInput);
ORVEL_CONTRACT_TYPE(KnowledgeCandidatesInput);
ORVEL_CONTRACT_TYPE(KnowledgeIdInput);

// ---- templates ----------------------------------------------------------------------------------

namespace trigger {
struct NewMessage {
  std::optional<std::string> view;  // a view key; none: every new message
  friend bool operator==(const NewMessage&, const NewMessage&) = default;
};
struct Sent {
  friend bool operator==(const Sent&, const Sent&) = default;
};
struct Classified {
  std::string view;
  friend bool operator==(const Classified&, const Classified&) = default;
};
struct Daily {
  std::string at;  // hours and minutes, "09:00"
  friend bool operator==(const Daily&, const Daily&) = default;
};
struct Manual {
  friend bool operator==(const Manual&, const Manual&) = default;
};
}  // namespace trigger
using FlowTrigger = std::variant<trigger::NewMessage, trigger::Sent, trigger::Classified,
                                 trigger::Daily, trigger::Manual>;

namespace condition {
struct Always {
  friend bool operator==(const Always&, const Always&) = default;
};
struct Rule {
  std::string query;
  friend bool operator==(const Rule&, const Rule&) = default;
};
struct Llm {
  std::string question;
  friend bool operator==(const Llm&, const Llm&) = default;
};
}  // namespace condition
using FlowCondition = std::variant<condition::Always, condition::Rule, condition::Llm>;

// One tool argument of an outside call and the context path its value comes from.
struct McpArgMapping {
  std::string arg;
  std::string source;  // "message.subject", "paper.amount", ...
  friend bool operator==(const McpArgMapping&, const McpArgMapping&) = default;
};

namespace step {
struct Action {
  std::string kind;  // the action kind's snake-case tag
  friend bool operator==(const Action&, const Action&) = default;
};
struct McpCall {
  std::string server_param;
  std::string tool_param;
  std::vector<McpArgMapping> args_map;
  friend bool operator==(const McpCall&, const McpCall&) = default;
};
struct AiTask {
  std::string task;  // the AI task's snake-case name
  friend bool operator==(const AiTask&, const AiTask&) = default;
};
struct CreateDraft {
  friend bool operator==(const CreateDraft&, const CreateDraft&) = default;
};
struct Notify {
  friend bool operator==(const Notify&, const Notify&) = default;
};
struct Approve {
  friend bool operator==(const Approve&, const Approve&) = default;
};
struct SaveFiles {
  std::string target_param;
  friend bool operator==(const SaveFiles&, const SaveFiles&) = default;
};
struct Knowledge {
  friend bool operator==(const Knowledge&, const Knowledge&) = default;
};
}  // namespace step
using FlowStepDef = std::variant<step::Action, step::McpCall, step::AiTask, step::CreateDraft,
                                 step::Notify, step::Approve, step::SaveFiles, step::Knowledge>;

struct FlowParamDef {
  std::string name;
  std::string label_key;
  FlowParamKind kind = FlowParamKind::kText;
  bool required = false;
  std::optional<FlowParamValue> default_value;  // JSON "default"
  friend bool operator==(const FlowParamDef&, const FlowParamDef&) = default;
};

struct FlowTemplate {
  std::string id;
  std::uint32_t version = 1;
  std::string name_key;
  std::string description_key;
  FlowTrigger trigger;
  FlowCondition condition;
  std::vector<FlowStepDef> steps;
  std::vector<FlowParamDef> params;
  friend bool operator==(const FlowTemplate&, const FlowTemplate&) = default;
};

namespace trigger {
ORVEL_CONTRACT_TYPE(FlowTrigger);  // beside the variants, where lookup finds it
}  // namespace trigger
namespace condition {
ORVEL_CONTRACT_TYPE(FlowCondition);  // beside the variants, where lookup finds it
}  // namespace condition
ORVEL_CONTRACT_TYPE(McpArgMapping);
namespace step {
ORVEL_CONTRACT_TYPE(FlowStepDef);  // beside the variants, where lookup finds it
}  // namespace step
ORVEL_CONTRACT_TYPE(FlowParamDef);
ORVEL_CONTRACT_TYPE(FlowTemplate);

// ---- workflows and runs -------------------------------------------------------------------------

struct Citation {
  std::string title;
  std::string url;
  std::optional<std::string> snippet;
  friend bool operator==(const Citation&, const Citation&) = default;
};
ORVEL_CONTRACT_TYPE(Citation);

namespace result {
// A note with the sources it cites and the messages and attachments it refers to.
struct Note {
  std::string text;
  std::vector<Citation> citations;
  std::vector<ids::MessageId> message_ids;
  std::vector<ids::AttachmentId> attachment_ids;
  friend bool operator==(const Note&, const Note&) = default;
};
// A brief for a coding agent.
struct TaskBrief {
  std::string text;
  friend bool operator==(const TaskBrief&, const TaskBrief&) = default;
};
struct ExternalRecord {
  std::string title;
  std::optional<std::string> url;
  friend bool operator==(const ExternalRecord&, const ExternalRecord&) = default;
};
}  // namespace result
// What a step of a run produced; stored under "workflowResult" of the step's result object.
using WorkflowResult = std::variant<result::Note, result::TaskBrief, result::ExternalRecord>;
namespace result {
ORVEL_CONTRACT_TYPE(WorkflowResult);  // beside the variants, where lookup finds it
}  // namespace result

struct FlowInfo {
  ids::FlowId flow_id;
  std::string template_id;
  std::uint32_t template_version = 0;
  std::string name;
  bool enabled = false;
  FlowParams params;
  std::vector<ids::AccountId> account_ids;
  Ts created_at;
  std::optional<Ts> last_run_at;  // the newest real run; dry runs never count
  std::optional<RunState> last_status;
  friend bool operator==(const FlowInfo&, const FlowInfo&) = default;
};

struct FlowRunStep {
  std::uint32_t index = 0;
  FlowStepDef step;
  StepState status = StepState::kPending;
  std::optional<std::string> input_hash;  // lower-case hexadecimal
  std::optional<ids::ActionId> action_id;
  std::optional<ids::ApprovalId> approval_id;
  std::optional<contract::error::ErrorCode> error;
  std::optional<WorkflowResult> result;
  std::optional<Ts> finished_at;
  friend bool operator==(const FlowRunStep&, const FlowRunStep&) = default;
};

struct FlowRun {
  ids::FlowRunId flow_run_id;
  ids::FlowId flow_id;
  std::string trigger_key;
  RunState status = RunState::kRunning;
  bool dry_run = false;
  std::vector<ids::AccountId> account_ids;
  std::optional<ids::MessageId> message_id;
  std::optional<ids::ThreadId> thread_id;
  Ts started_at;
  std::optional<Ts> finished_at;
  std::vector<FlowRunStep> steps;
  friend bool operator==(const FlowRun&, const FlowRun&) = default;
};

struct FlowListOutput {
  std::vector<FlowInfo> flows;
};
struct FlowTemplatesOutput {
  std::vector<FlowTemplate> templates;
};

struct StepPreview {
  std::uint32_t index = 0;
  FlowStepDef step;
  std::string description_key;
  std::optional<std::uint64_t> cost_estimate_micro_usd;
  friend bool operator==(const StepPreview&, const StepPreview&) = default;
};
struct DryRunMatch {
  ids::MessageId message_id;
  ids::ThreadId thread_id;
  std::string subject;
  bool condition_met = false;
  std::vector<StepPreview> steps;
  friend bool operator==(const DryRunMatch&, const DryRunMatch&) = default;
};
struct FlowDryRunOutput {
  std::vector<DryRunMatch> matches;
  std::uint64_t cost_estimate_micro_usd = 0;
};

ORVEL_CONTRACT_TYPE(FlowInfo);
ORVEL_CONTRACT_TYPE(FlowRunStep);
ORVEL_CONTRACT_TYPE(FlowRun);
ORVEL_CONTRACT_TYPE(FlowListOutput);
ORVEL_CONTRACT_TYPE(FlowTemplatesOutput);
ORVEL_CONTRACT_TYPE(StepPreview);
ORVEL_CONTRACT_TYPE(DryRunMatch);
ORVEL_CONTRACT_TYPE(FlowDryRunOutput);

// ---- outside MCP servers ------------------------------------------------------------------------

// The bearer token is never part of it; has_secret alone tells that one is kept.
struct McpServerInfo {
  ids::McpServerId mcp_server_id;
  std::string name;
  McpTransport transport;
  McpServerStatus status = McpServerStatus::kNeedsApproval;
  std::uint32_t tool_count = 0;
  std::uint32_t tools_approved = 0;
  bool fingerprint_changed = false;
  bool has_secret = false;
  friend bool operator==(const McpServerInfo&, const McpServerInfo&) = default;
};
struct McpServerListOutput {
  std::vector<McpServerInfo> servers;
};
struct McpServerTestOutput {
  bool ok = false;
  std::optional<contract::error::ErrorCode> error;
  std::uint32_t tool_count = 0;
};
struct McpToolInfo {
  std::string name;
  std::string description;
  bool approved = false;
  std::string fingerprint;
  std::string input_schema;  // JSON text
  friend bool operator==(const McpToolInfo&, const McpToolInfo&) = default;
};
struct McpToolsOutput {
  std::vector<McpToolInfo> tools;
};

ORVEL_CONTRACT_TYPE(McpServerInfo);
ORVEL_CONTRACT_TYPE(McpServerListOutput);
ORVEL_CONTRACT_TYPE(McpServerTestOutput);
ORVEL_CONTRACT_TYPE(McpToolInfo);
ORVEL_CONTRACT_TYPE(McpToolsOutput);

// ---- exports ------------------------------------------------------------------------------------

struct ExportOutput {
  std::optional<std::string> path;  // none for a delivery to an outside tool
  std::uint32_t files = 0;
  std::uint64_t bytes = 0;
};
struct NotarizeOutput {
  std::optional<std::string> path;
  std::uint32_t files = 0;  // messages and attachments; not the manifest or the stamp
  std::string manifest_sha256;
  bool timestamp_ok = false;
  std::optional<bool> timestamp_verified;  // left out when there is no outcome
  ids::ActionId action_id;
};

ORVEL_CONTRACT_TYPE(ExportOutput);
ORVEL_CONTRACT_TYPE(NotarizeOutput);

// ---- knowledge base -----------------------------------------------------------------------------

struct KnowledgeEntityInfo {
  ids::KnowledgeEntityId knowledge_entity_id;
  KnowledgeEntityKind kind = KnowledgeEntityKind::kPerson;
  std::string name;
  ids::ContextGroupId context_group_id;
  friend bool operator==(const KnowledgeEntityInfo&, const KnowledgeEntityInfo&) = default;
};
struct KnowledgeItemInfo {
  ids::KnowledgeItemId knowledge_item_id;
  std::optional<ids::KnowledgeEntityId> entity_id;
  KnowledgeTier tier = KnowledgeTier::kCurrent;
  std::string text;
  std::optional<Ts> valid_until;
  std::optional<ids::MessageId> source_message_id;
  std::optional<ids::ThreadId> source_thread_id;
  ids::ContextGroupId context_group_id;
  KnowledgeItemStatus status = KnowledgeItemStatus::kAccepted;
  Ts created_at;
  Ts updated_at;
  std::optional<ids::KnowledgeSourceId> source_id;  // left out when none
  friend bool operator==(const KnowledgeItemInfo&, const KnowledgeItemInfo&) = default;
};
struct KnowledgeSource {
  ids::KnowledgeSourceId knowledge_source_id;
  ids::AccountId account_id;
  ids::ContextGroupId context_group_id;
  std::optional<ids::MessageId> message_id;
  std::optional<ids::ThreadId> thread_id;
  KnowledgeVerdict verdict = KnowledgeVerdict::kIn;
  KnowledgeSourceState state = KnowledgeSourceState::kExtracting;
  std::string subject;
  std::optional<std::string> from_name;
  std::optional<Ts> sent_at;
  std::optional<std::string> note;
  std::uint32_t facts = 0;
  bool deleted_in_gmail = false;
  Ts created_at;
  Ts updated_at;
  friend bool operator==(const KnowledgeSource&, const KnowledgeSource&) = default;
};
struct KnowledgeListOutput {
  std::vector<KnowledgeEntityInfo> entities;
  std::vector<KnowledgeItemInfo> items;
  std::vector<KnowledgeSource> sources;  // left out when empty
};
struct KnowledgeCandidate {
  ids::MessageId message_id;
  ids::ThreadId thread_id;
  ids::AccountId account_id;
  std::optional<contract::types::common::AddressRef> from;
  std::string subject;
  std::string snippet;
  Ts sent_at;
  std::optional<KnowledgeSource> source;
  std::uint32_t facts = 0;
  friend bool operator==(const KnowledgeCandidate&, const KnowledgeCandidate&) = default;
};
struct KnowledgeAddSourceOutput {
  KnowledgeSource source;
  std::uint32_t added = 0;
  contract::actions::ActionResult action;
};
struct KnowledgeUpsertOutput {
  KnowledgeItemInfo item;
  contract::actions::ActionResult action;
};
struct KnowledgePreviewFact {
  KnowledgeTier tier = KnowledgeTier::kCurrent;
  std::string text;
  std::optional<KnowledgeEntityKind> entity_kind;
  std::optional<std::string> entity_name;
  std::optional<Ts> valid_until;
  friend bool operator==(const KnowledgePreviewFact&, const KnowledgePreviewFact&) = default;
};
struct KnowledgePreviewOutput {
  KnowledgePreviewOrigin origin = KnowledgePreviewOrigin::kKb;
  std::vector<KnowledgePreviewFact> facts;
};

ORVEL_CONTRACT_TYPE(KnowledgeEntityInfo);
ORVEL_CONTRACT_TYPE(KnowledgeItemInfo);
ORVEL_CONTRACT_TYPE(KnowledgeSource);
ORVEL_CONTRACT_TYPE(KnowledgeListOutput);
ORVEL_CONTRACT_TYPE(KnowledgeCandidate);
ORVEL_CONTRACT_TYPE(KnowledgeAddSourceOutput);
ORVEL_CONTRACT_TYPE(KnowledgeUpsertOutput);
ORVEL_CONTRACT_TYPE(KnowledgePreviewFact);
ORVEL_CONTRACT_TYPE(KnowledgePreviewOutput);

}  // namespace orvel::flows
