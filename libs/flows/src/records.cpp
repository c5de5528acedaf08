// Declarations of the workflow operation records: one list of keys per record, from which
// the strict readers of the inputs and the writers of the outputs follow.
#include "orvel/flows/records.h"

#include <array>
#include <string_view>

namespace orvel::flows {

using contract::EnumBuilder;
using contract::Presence;
using contract::RecordBuilder;
using contract::Strictness;
using contract::TypeInfo;
using contract::UnionBuilder;

// ---- enumerations -----------------------------------------------------------------------------

ORVEL_CONTRACT_TYPE(RunState) {
  // The builder is given only names, so a name is tied to its enumerator by position: running is
  // first, cancelled sixth. Reordering the list changes what is read and written without a compile
  // error. The size is a manual count too: dropping one name but leaving 6 still compiles, moves
  // the later names down and leaves an empty last entry, while a seventh name fails to compile.
  static constexpr std::array<std::string_view, 6> kNames = {"running", "paused",  "done",
                                                             "failed",  "unknown", "cancelled"};
  // A function-local static is built on the first call, and C++ makes concurrent first callers
  // wait for it, so these descriptions need no lock and no start-up order across files. kNames is
  // static as well, which keeps the names alive however the builder holds them.
  static const TypeInfo info = EnumBuilder<RunState>("RunState").values(kNames).build();
  return info;
}

// Not interchangeable with RunState: running is the first name there and the second here, so a
// position from one must not be used with the other. A step can be pending, awaiting_approval or
// skipped, which a run cannot, and it has no paused or cancelled.
ORVEL_CONTRACT_TYPE(StepState) {
  static constexpr std::array<std::string_view, 7> kNames = {
      "pending", "running", "awaiting_approval", "done", "skipped", "failed", "unknown"};
  static const TypeInfo info = EnumBuilder<StepState>("StepState").values(kNames).build();
  return info;
}

// needs_approval is kept apart from error, so a client can tell a server that waits for a decision
// from one that fails.
ORVEL_CONTRACT_TYPE(McpServerStatus) {
  static constexpr std::array<std::string_view, 4> kNames = {"ok", "error", "needs_approval",
                                                             "disabled"};
  static const TypeInfo info =
      EnumBuilder<McpServerStatus>("McpServerStatus").values(kNames).build();
  return info;
}

// Enumeration names use snake case, as in mcp_target, while union tags use camel case, as in
// mcpCall. bool is a C++ keyword, so the enumerator behind it must be spelled differently and only
// its position ties the two.
ORVEL_CONTRACT_TYPE(FlowParamKind) {
  static constexpr std::array<std::string_view, 7> kNames = {"text",       "number", "bool", "view",
                                                             "mcp_target", "folder", "list"};
  static const TypeInfo info = EnumBuilder<FlowParamKind>("FlowParamKind").values(kNames).build();
  return info;
}

// There is no name for a rejected item, so a refused proposal cannot be expressed through this
// status.
ORVEL_CONTRACT_TYPE(KnowledgeItemStatus) {
  static constexpr std::array<std::string_view, 2> kNames = {"proposed", "accepted"};
  static const TypeInfo info =
      EnumBuilder<KnowledgeItemStatus>("KnowledgeItemStatus").values(kNames).build();
  return info;
}

// Besides kb and preview, the list has skipped and failed, so the origin can also say that no
// facts were produced.
ORVEL_CONTRACT_TYPE(KnowledgePreviewOrigin) {
  static constexpr std::array<std::string_view, 4> kNames = {"kb", "preview", "skipped", "failed"};
  static const TypeInfo info =
      EnumBuilder<KnowledgePreviewOrigin>("KnowledgePreviewOrigin").values(kNames).build();
  return info;
}

// not is an operator token in C++, so no enumerator can carry that name; again the position makes
// the link. The filter is optional in KnowledgeCandidatesInput, and what its absence means is
// decided by the code that uses the input.
ORVEL_CONTRACT_TYPE(KnowledgeCandidateFilter) {
  static constexpr std::array<std::string_view, 4> kNames = {"unrated", "in", "not", "all"};
  static const TypeInfo info =
      EnumBuilder<KnowledgeCandidateFilter>("KnowledgeCandidateFilter").values(kNames).build();
  return info;
}

// ---- unions -----------------------------------------------------------------------------------

// An export's destination is operation input: a key it does not know is refused.
ORVEL_CONTRACT_TYPE(ExportDest) {
  // Each field call belongs to the variant call before it, so moving a line changes which tag owns
  // the key. folder may come without a path, and the exporting code must cope with that; mcp needs
  // both keys. Strictness is set per variant, so a new destination must state it too.
  static const TypeInfo info = UnionBuilder<ExportDest>("ExportDest")
                                   .variant<ExportToFolder>("folder", "Folder", Strictness::kStrict)
                                   .field("path", &ExportToFolder::path, Presence::kOptional)
                                   .variant<ExportToMcp>("mcp", "Mcp", Strictness::kStrict)
                                   .field("serverId", &ExportToMcp::server_id)
                                   .field("tool", &ExportToMcp::tool)
                                   .build();
  return info;
}

// The two alternatives share no key, so a reader must look at the tag first. The bearer is not
// part of the transport but a separate key of McpServerAddInput, which lets McpServerInfo show a
// transport without it.
ORVEL_CONTRACT_TYPE(McpTransport) {
  static const TypeInfo info = UnionBuilder<McpTransport>("McpTransport")
                                   .variant<McpStdio>("stdio", "Stdio")
                                   .field("command", &McpStdio::command)
                                   .field("args", &McpStdio::args)
                                   .variant<McpHttp>("http", "Http")
                                   .field("url", &McpHttp::url)
                                   .build();
  return info;
}

namespace trigger {
// view is optional for newMessage but required for classified, so changing a trigger from the
// first to the second may need a view that was never given. sent and manual carry nothing but
// their tag.
ORVEL_CONTRACT_TYPE(FlowTrigger) {
  static const TypeInfo info = UnionBuilder<FlowTrigger>("FlowTrigger")
                                   .variant<trigger::NewMessage>("newMessage", "NewMessage")
                                   .field("view", &trigger::NewMessage::view, Presence::kOptional)
                                   .variant<trigger::Sent>("sent", "Sent")
                                   .variant<trigger::Classified>("classified", "Classified")
                                   .field("view", &trigger::Classified::view)
                                   .variant<trigger::Daily>("daily", "Daily")
                                   .field("at", &trigger::Daily::at)
                                   .variant<trigger::Manual>("manual", "Manual")
                                   .build();
  return info;
}
}  // namespace trigger

namespace condition {
// FlowTemplate requires its condition key, so a template that should run without a test says
// always instead of leaving the key out.
ORVEL_CONTRACT_TYPE(FlowCondition) {
  static const TypeInfo info = UnionBuilder<FlowCondition>("FlowCondition")
                                   .variant<condition::Always>("always", "Always")
                                   .variant<condition::Rule>("rule", "Rule")
                                   .field("query", &condition::Rule::query)
                                   .variant<condition::Llm>("llm", "Llm")
                                   .field("question", &condition::Llm::question)
                                   .build();
  return info;
}
}  // namespace condition

namespace step {
// template_steps returns a list of these, and runs and previews show steps as well, so a changed
// tag or key reaches further than the templates. mcpCall uses serverParam and toolParam, not the
// serverId and tool of ExportDest's mcp variant; the two shapes cannot stand in for each other.
// createDraft, notify, approve and knowledge carry only their tag.
ORVEL_CONTRACT_TYPE(FlowStepDef) {
  static const TypeInfo info = UnionBuilder<FlowStepDef>("FlowStepDef")
                                   .variant<step::Action>("action", "Action")
                                   .field("kind", &step::Action::kind)
                                   .variant<step::McpCall>("mcpCall", "McpCall")
                                   .field("serverParam", &step::McpCall::server_param)
                                   .field("toolParam", &step::McpCall::tool_param)
                                   .field("argsMap", &step::McpCall::args_map)
                                   .variant<step::AiTask>("aiTask", "AiTask")
                                   .field("task", &step::AiTask::task)
                                   .variant<step::CreateDraft>("createDraft", "CreateDraft")
                                   .variant<step::Notify>("notify", "Notify")
                                   .variant<step::Approve>("approve", "Approve")
                                   .variant<step::SaveFiles>("saveFiles", "SaveFiles")
                                   .field("targetParam", &step::SaveFiles::target_param)
                                   .variant<step::Knowledge>("knowledge", "Knowledge")
                                   .build();
  return info;
}
}  // namespace step

namespace result {
// A note requires all four of its keys, so one without citations or attachments still has to write
// them as empty. text occurs in both note and taskBrief, so only the tag tells these apart. An
// externalRecord may lack its url, and a client cannot count on a link.
ORVEL_CONTRACT_TYPE(WorkflowResult) {
  static const TypeInfo info =
      UnionBuilder<WorkflowResult>("WorkflowResult")
          .variant<result::Note>("note", "Note")
          .field("text", &result::Note::text)
          .field("citations", &result::Note::citations)
          .field("messageIds", &result::Note::message_ids)
          .field("attachmentIds", &result::Note::attachment_ids)
          .variant<result::TaskBrief>("taskBrief", "TaskBrief")
          .field("text", &result::TaskBrief::text)
          .variant<result::ExternalRecord>("externalRecord", "ExternalRecord")
          .field("title", &result::ExternalRecord::title)
          .field("url", &result::ExternalRecord::url, Presence::kOptional)
          .build();
  return info;
}
}  // namespace result

// ---- records ----------------------------------------------------------------------------------

ORVEL_CONTRACT_TYPE(FlowCreateInput) {
  using R = FlowCreateInput;
  // A field call without a Presence makes the key required, so a create request may leave out only
  // name. In particular, enabled must be stated. templateVersion is not accepted, although
  // FlowInfo reports it, so a client cannot choose the version.
  static const TypeInfo info = RecordBuilder<R>("FlowCreateInput", Strictness::kStrict)
                                   .field("templateId", &R::template_id)
                                   .field("name", &R::name, Presence::kOptional)
                                   .field("params", &R::params)
                                   .field("enabled", &R::enabled)
                                   .field("accountIds", &R::account_ids)
                                   .build();
  return info;
}

// The four settings are patch fields: a missing key keeps the stored value, so a request with only
// flowId and enabled switches a flow without touching its params. This is the one record here that
// uses kPatchKeep; kOptional elsewhere marks a value that may simply be absent. templateId is
// refused, so this input cannot move a flow to another template.
ORVEL_CONTRACT_TYPE(FlowUpdateInput) {
  using R = FlowUpdateInput;
  static const TypeInfo info = RecordBuilder<R>("FlowUpdateInput", Strictness::kStrict)
                                   .field("flowId", &R::flow_id)
                                   .field("name", &R::name, Presence::kPatchKeep)
                                   .field("params", &R::params, Presence::kPatchKeep)
                                   .field("enabled", &R::enabled, Presence::kPatchKeep)
                                   .field("accountIds", &R::account_ids, Presence::kPatchKeep)
                                   .build();
  return info;
}

// An empty object satisfies this declaration. What happens when both flowId and templateId are
// sent, or neither, is left to the code that takes the input.
ORVEL_CONTRACT_TYPE(FlowDryRunInput) {
  using R = FlowDryRunInput;
  static const TypeInfo info = RecordBuilder<R>("FlowDryRunInput", Strictness::kStrict)
                                   .field("flowId", &R::flow_id, Presence::kOptional)
                                   .field("templateId", &R::template_id, Presence::kOptional)
                                   .field("params", &R::params, Presence::kOptional)
                                   .field("sample", &R::sample, Presence::kOptional)
                                   .field("accountIds", &R::account_ids, Presence::kOptional)
                                   .build();
  return info;
}

// run_history shows what absent keys mean: a missing flowId or threadId is passed on as no value,
// and a missing limit becomes 50. An empty object therefore asks for 50 runs without either
// filter. The cursor to send is the next_cursor of the page before.
ORVEL_CONTRACT_TYPE(FlowRunsInput) {
  using R = FlowRunsInput;
  static const TypeInfo info = RecordBuilder<R>("FlowRunsInput", Strictness::kStrict)
                                   .field("flowId", &R::flow_id, Presence::kOptional)
                                   .field("threadId", &R::thread_id, Presence::kOptional)
                                   .field("cursor", &R::cursor, Presence::kOptional)
                                   .field("limit", &R::limit, Presence::kOptional)
                                   .build();
  return info;
}

// messageIds must be sent even when the list is empty. Without an idempotencyKey, a repeated
// request carries no key of its own by which to recognise the repeat.
ORVEL_CONTRACT_TYPE(FlowRunInput) {
  using R = FlowRunInput;
  static const TypeInfo info =
      RecordBuilder<R>("FlowRunInput", Strictness::kStrict)
          .field("flowId", &R::flow_id)
          .field("messageIds", &R::message_ids)
          .field("idempotencyKey", &R::idempotency_key, Presence::kOptional)
          .build();
  return info;
}

// Names an existing run. The key is flowRunId, and a flowId sent by mistake is refused as unknown
// instead of being taken for a run.
ORVEL_CONTRACT_TYPE(FlowRunIdInput) {
  using R = FlowRunIdInput;
  static const TypeInfo info = RecordBuilder<R>("FlowRunIdInput", Strictness::kStrict)
                                   .field("flowRunId", &R::flow_run_id)
                                   .build();
  return info;
}

// bearer is accepted here, and none of the output records below has a key for it. An output that
// gained one would send the token back to clients.
ORVEL_CONTRACT_TYPE(McpServerAddInput) {
  using R = McpServerAddInput;
  static const TypeInfo info = RecordBuilder<R>("McpServerAddInput", Strictness::kStrict)
                                   .field("name", &R::name)
                                   .field("transport", &R::transport)
                                   .field("bearer", &R::bearer, Presence::kOptional)
                                   .build();
  return info;
}

ORVEL_CONTRACT_TYPE(McpServerIdInput) {
  using R = McpServerIdInput;
  static const TypeInfo info = RecordBuilder<R>("McpServerIdInput", Strictness::kStrict)
                                   .field("mcpServerId", &R::mcp_server_id)
                                   .build();
  return info;
}

// One approve value covers the whole tools list, so accepting one tool and refusing another takes
// two requests. Both keys are required, which leaves no default decision.
ORVEL_CONTRACT_TYPE(McpServerApproveInput) {
  using R = McpServerApproveInput;
  static const TypeInfo info = RecordBuilder<R>("McpServerApproveInput", Strictness::kStrict)
                                   .field("mcpServerId", &R::mcp_server_id)
                                   .field("tools", &R::tools)
                                   .field("approve", &R::approve)
                                   .build();
  return info;
}

// dest is required even though its folder variant may lack a path, so the shortest request still
// names the thread and a tagged destination.
ORVEL_CONTRACT_TYPE(ThreadExportInput) {
  using R = ThreadExportInput;
  static const TypeInfo info = RecordBuilder<R>("ThreadExportInput", Strictness::kStrict)
                                   .field("threadId", &R::thread_id)
                                   .field("dest", &R::dest)
                                   .build();
  return info;
}

// The same keys as ThreadExportInput, but a separate type, so one can gain a key without the other
// accepting it. The timestamp authority cannot be named per request; it comes from tsa_url.
ORVEL_CONTRACT_TYPE(NotarizeInput) {
  using R = NotarizeInput;
  static const TypeInfo info = RecordBuilder<R>("NotarizeInput", Strictness::kStrict)
                                   .field("threadId", &R::thread_id)
                                   .field("dest", &R::dest)
                                   .build();
  return info;
}

// A threadId is refused here, not ignored, so a caller who meant to export one thread gets an
// error instead of a wider export.
ORVEL_CONTRACT_TYPE(DataExportInput) {
  using R = DataExportInput;
  static const TypeInfo info =
      RecordBuilder<R>("DataExportInput", Strictness::kStrict).field("dest", &R::dest).build();
  return info;
}

// With no required key, an empty object is a valid request without filters. sourceId names a
// knowledge source, not the message behind it.
ORVEL_CONTRACT_TYPE(KnowledgeListInput) {
  using R = KnowledgeListInput;
  static const TypeInfo info =
      RecordBuilder<R>("KnowledgeListInput", Strictness::kStrict)
          .field("contextGroupId", &R::context_group_id, Presence::kOptional)
          .field("tier", &R::tier, Presence::kOptional)
          .field("entityId", &R::entity_id, Presence::kOptional)
          .field("q", &R::q, Presence::kOptional)
          .field("sourceId", &R::source_id, Presence::kOptional)
          .build();
  return info;
}

// A verdict is refused here; a client that has one to record must send KnowledgeRateInput, where
// it is required.
ORVEL_CONTRACT_TYPE(KnowledgeAddSourceInput) {
  using R = KnowledgeAddSourceInput;
  static const TypeInfo info = RecordBuilder<R>("KnowledgeAddSourceInput", Strictness::kStrict)
                                   .field("messageId", &R::message_id)
                                   .field("note", &R::note, Presence::kOptional)
                                   .build();
  return info;
}

ORVEL_CONTRACT_TYPE(KnowledgePreviewInput) {
  using R = KnowledgePreviewInput;
  static const TypeInfo info = RecordBuilder<R>("KnowledgePreviewInput", Strictness::kStrict)
                                   .field("messageId", &R::message_id)
                                   .build();
  return info;
}

// Deleting facts is a choice apart from the verdict: a request can set the verdict and say nothing
// about the facts.
ORVEL_CONTRACT_TYPE(KnowledgeRateInput) {
  using R = KnowledgeRateInput;
  static const TypeInfo info = RecordBuilder<R>("KnowledgeRateInput", Strictness::kStrict)
                                   .field("messageId", &R::message_id)
                                   .field("verdict", &R::verdict)
                                   .field("note", &R::note, Presence::kOptional)
                                   .field("deleteFacts", &R::delete_facts, Presence::kOptional)
                                   .build();
  return info;
}

// The source is named by its own id, not by messageId as in KnowledgeRateInput, which also reaches
// a source whose messageId is missing, as KnowledgeSource allows.
ORVEL_CONTRACT_TYPE(KnowledgeRemoveSourceInput) {
  using R = KnowledgeRemoveSourceInput;
  static const TypeInfo info = RecordBuilder<R>("KnowledgeRemoveSourceInput", Strictness::kStrict)
                                   .field("knowledgeSourceId", &R::knowledge_source_id)
                                   .field("deleteFacts", &R::delete_facts, Presence::kOptional)
                                   .build();
  return info;
}

// cursor and limit look like those of FlowRunsInput, but the default of 50 belongs to run_history
// and does not carry over to candidates.
ORVEL_CONTRACT_TYPE(KnowledgeCandidatesInput) {
  using R = KnowledgeCandidatesInput;
  static const TypeInfo info = RecordBuilder<R>("KnowledgeCandidatesInput", Strictness::kStrict)
                                   .field("filter", &R::filter, Presence::kOptional)
                                   .field("cursor", &R::cursor, Presence::kOptional)
                                   .field("limit", &R::limit, Presence::kOptional)
                                   .build();
  return info;
}

// Items, sources and entities each have their own id key, so an id sent under the key of another
// kind is refused.
ORVEL_CONTRACT_TYPE(KnowledgeIdInput) {
  using R = KnowledgeIdInput;
  static const TypeInfo info = RecordBuilder<R>("KnowledgeIdInput", Strictness::kStrict)
                                   .field("knowledgeItemId", &R::knowledge_item_id)
                                   .build();
  return info;
}

// From here on the records do not ask for kStrict; that is kept for the operation inputs above and
// the variants of ExportDest.
ORVEL_CONTRACT_TYPE(McpArgMapping) {
  using R = McpArgMapping;
  static const TypeInfo info =
      RecordBuilder<R>("McpArgMapping").field("arg", &R::arg).field("source", &R::source).build();
  return info;
}

// default is a C++ keyword, so the member is called default_value while the key stays default. The
// declaration does not link required and default: a required parameter may have a default, and an
// optional one may have none.
ORVEL_CONTRACT_TYPE(FlowParamDef) {
  using R = FlowParamDef;
  static const TypeInfo info = RecordBuilder<R>("FlowParamDef")
                                   .field("name", &R::name)
                                   .field("labelKey", &R::label_key)
                                   .field("kind", &R::kind)
                                   .field("required", &R::required)
                                   .field("default", &R::default_value, Presence::kOptional)
                                   .build();
  return info;
}

// No key is optional, so a template without parameters still writes an empty params. FlowInfo
// carries templateVersion next to templateId, which lets a client compare a flow with the version
// given here.
ORVEL_CONTRACT_TYPE(FlowTemplate) {
  using R = FlowTemplate;
  static const TypeInfo info = RecordBuilder<R>("FlowTemplate")
                                   .field("id", &R::id)
                                   .field("version", &R::version)
                                   .field("nameKey", &R::name_key)
                                   .field("descriptionKey", &R::description_key)
                                   .field("trigger", &R::trigger)
                                   .field("condition", &R::condition)
                                   .field("steps", &R::steps)
                                   .field("params", &R::params)
                                   .build();
  return info;
}

// No other record here calls objects_only(), so a copy of this field list must take that call
// along to keep the rule.
ORVEL_CONTRACT_TYPE(Citation) {
  using R = Citation;
  // A note's citations are objects; a bare list of values is no citation.
  static const TypeInfo info = RecordBuilder<R>("Citation")
                                   .field("title", &R::title)
                                   .field("url", &R::url)
                                   .field("snippet", &R::snippet, Presence::kOptional)
                                   .objects_only()
                                   .build();
  return info;
}

// flow_list gets one of these per row from store::flow_info. lastRunAt and lastStatus may be
// missing, as for a flow that has not run yet; nothing here ties the two together, so test each
// one by itself.
ORVEL_CONTRACT_TYPE(FlowInfo) {
  using R = FlowInfo;
  static const TypeInfo info = RecordBuilder<R>("FlowInfo")
                                   .field("flowId", &R::flow_id)
                                   .field("templateId", &R::template_id)
                                   .field("templateVersion", &R::template_version)
                                   .field("name", &R::name)
                                   .field("enabled", &R::enabled)
                                   .field("params", &R::params)
                                   .field("accountIds", &R::account_ids)
                                   .field("createdAt", &R::created_at)
                                   .field("lastRunAt", &R::last_run_at, Presence::kOptional)
                                   .field("lastStatus", &R::last_status, Presence::kOptional)
                                   .build();
  return info;
}

// A pending step has no error, result or finishedAt to show, hence the optional keys. The
// declaration does not tie them to status, so a reader should go by status first. index is written
// out, which spares clients from relying on list order.
ORVEL_CONTRACT_TYPE(FlowRunStep) {
  using R = FlowRunStep;
  static const TypeInfo info = RecordBuilder<R>("FlowRunStep")
                                   .field("index", &R::index)
                                   .field("step", &R::step)
                                   .field("status", &R::status)
                                   .field("inputHash", &R::input_hash, Presence::kOptional)
                                   .field("actionId", &R::action_id, Presence::kOptional)
                                   .field("approvalId", &R::approval_id, Presence::kOptional)
                                   .field("error", &R::error, Presence::kOptional)
                                   .field("result", &R::result, Presence::kOptional)
                                   .field("finishedAt", &R::finished_at, Presence::kOptional)
                                   .build();
  return info;
}

// run_history and run_get both build this record through store::run_dto. steps is required even
// when the template is unknown and template_steps supplies no definitions. messageId and threadId
// may be missing, so a client cannot assume that a run has a message to open. dryRun has to be
// checked before a listed run is reported as having done something.
ORVEL_CONTRACT_TYPE(FlowRun) {
  using R = FlowRun;
  static const TypeInfo info = RecordBuilder<R>("FlowRun")
                                   .field("flowRunId", &R::flow_run_id)
                                   .field("flowId", &R::flow_id)
                                   .field("triggerKey", &R::trigger_key)
                                   .field("status", &R::status)
                                   .field("dryRun", &R::dry_run)
                                   .field("accountIds", &R::account_ids)
                                   .field("messageId", &R::message_id, Presence::kOptional)
                                   .field("threadId", &R::thread_id, Presence::kOptional)
                                   .field("startedAt", &R::started_at)
                                   .field("finishedAt", &R::finished_at, Presence::kOptional)
                                   .field("steps", &R::steps)
                                   .build();
  return info;
}

// The list sits under a key instead of being the whole reply, so another key can be added later
// without changing the shape.
ORVEL_CONTRACT_TYPE(FlowListOutput) {
  using R = FlowListOutput;
  static const TypeInfo info = RecordBuilder<R>("FlowListOutput").field("flows", &R::flows).build();
  return info;
}

ORVEL_CONTRACT_TYPE(FlowTemplatesOutput) {
  using R = FlowTemplatesOutput;
  static const TypeInfo info =
      RecordBuilder<R>("FlowTemplatesOutput").field("templates", &R::templates).build();
  return info;
}

// There is no status as in FlowRunStep, since a preview has not run. A missing cost estimate is
// not the same as an estimate of 0. The key carries the unit: 250000 is 0.25 US dollars.
ORVEL_CONTRACT_TYPE(StepPreview) {
  using R = StepPreview;
  static const TypeInfo info =
      RecordBuilder<R>("StepPreview")
          .field("index", &R::index)
          .field("step", &R::step)
          .field("descriptionKey", &R::description_key)
          .field("costEstimateMicroUsd", &R::cost_estimate_micro_usd, Presence::kOptional)
          .build();
  return info;
}

// conditionMet is reported per entry, so a match may be a message that the condition turned down.
// The length of the list is not the number of messages the flow would handle.
ORVEL_CONTRACT_TYPE(DryRunMatch) {
  using R = DryRunMatch;
  static const TypeInfo info = RecordBuilder<R>("DryRunMatch")
                                   .field("messageId", &R::message_id)
                                   .field("threadId", &R::thread_id)
                                   .field("subject", &R::subject)
                                   .field("conditionMet", &R::condition_met)
                                   .field("steps", &R::steps)
                                   .build();
  return info;
}

// The total is required although a StepPreview may lack its estimate, so look at the steps to tell
// a cost of 0 from one that is not known.
ORVEL_CONTRACT_TYPE(FlowDryRunOutput) {
  using R = FlowDryRunOutput;
  static const TypeInfo info = RecordBuilder<R>("FlowDryRunOutput")
                                   .field("matches", &R::matches)
                                   .field("costEstimateMicroUsd", &R::cost_estimate_micro_usd)
                                   .build();
  return info;
}

// hasSecret reports that a secret exists without giving it. fingerprintChanged is separate from
// status, and the declaration does not make one follow from the other, so a client has to look at
// both.
ORVEL_CONTRACT_TYPE(McpServerInfo) {
  using R = McpServerInfo;
  static const TypeInfo info = RecordBuilder<R>("McpServerInfo")
                                   .field("mcpServerId", &R::mcp_server_id)
                                   .field("name", &R::name)
                                   .field("transport", &R::transport)
                                   .field("status", &R::status)
                                   .field("toolCount", &R::tool_count)
                                   .field("toolsApproved", &R::tools_approved)
                                   .field("fingerprintChanged", &R::fingerprint_changed)
                                   .field("hasSecret", &R::has_secret)
                                   .build();
  return info;
}

ORVEL_CONTRACT_TYPE(McpServerListOutput) {
  using R = McpServerListOutput;
  static const TypeInfo info =
      RecordBuilder<R>("McpServerListOutput").field("servers", &R::servers).build();
  return info;
}

// A failed test is still an ordinary reply, with ok set to false, so callers must check ok and not
// only that the call returned. toolCount is required in both cases, so a failure needs a number
// there too.
ORVEL_CONTRACT_TYPE(McpServerTestOutput) {
  using R = McpServerTestOutput;
  static const TypeInfo info = RecordBuilder<R>("McpServerTestOutput")
                                   .field("ok", &R::ok)
                                   .field("error", &R::error, Presence::kOptional)
                                   .field("toolCount", &R::tool_count)
                                   .build();
  return info;
}

ORVEL_CONTRACT_TYPE(McpToolInfo) {
  using R = McpToolInfo;
  static const TypeInfo info = RecordBuilder<R>("McpToolInfo")
                                   .field("name", &R::name)
                                   .field("description", &R::description)
                                   .field("approved", &R::approved)
                                   .field("fingerprint", &R::fingerprint)
                                   .field("inputSchema", &R::input_schema)
                                   .build();
  return info;
}

// Each entry has its own approved flag, so the list can hold tools that are not approved.
ORVEL_CONTRACT_TYPE(McpToolsOutput) {
  using R = McpToolsOutput;
  static const TypeInfo info = RecordBuilder<R>("McpToolsOutput").field("tools", &R::tools).build();
  return info;
}

// path may be missing: ExportDest also allows an mcp target, which has no folder path. files and
// bytes are present either way.
ORVEL_CONTRACT_TYPE(ExportOutput) {
  using R = ExportOutput;
  static const TypeInfo info = RecordBuilder<R>("ExportOutput")
                                   .field("path", &R::path, Presence::kOptional)
                                   .field("files", &R::files)
                                   .field("bytes", &R::bytes)
                                   .build();
  return info;
}

// timestampOk is required, while the key timestampVerified may be absent from a reply. They are
// separate answers, and a client must not take the first for the second.
ORVEL_CONTRACT_TYPE(NotarizeOutput) {
  using R = NotarizeOutput;
  static const TypeInfo info =
      RecordBuilder<R>("NotarizeOutput")
          .field("path", &R::path, Presence::kOptional)
          .field("files", &R::files)
          .field("manifestSha256", &R::manifest_sha256)
          .field("timestampOk", &R::timestamp_ok)
          .field("timestampVerified", &R::timestamp_verified, Presence::kOmitEmpty)
          .field("actionId", &R::action_id)
          .build();
  return info;
}

// The id key is knowledgeEntityId here, whereas KnowledgeItemInfo and KnowledgeListInput refer to
// an entity as entityId.
ORVEL_CONTRACT_TYPE(KnowledgeEntityInfo) {
  using R = KnowledgeEntityInfo;
  static const TypeInfo info = RecordBuilder<R>("KnowledgeEntityInfo")
                                   .field("knowledgeEntityId", &R::knowledge_entity_id)
                                   .field("kind", &R::kind)
                                   .field("name", &R::name)
                                   .field("contextGroupId", &R::context_group_id)
                                   .build();
  return info;
}

// sourceMessageId and sourceThreadId lead to mail, sourceId to a knowledge source; any of them may
// be missing. sourceId is kOmitEmpty and the others kOptional, and these are distinct modes, so
// making them uniform would change the declared output.
ORVEL_CONTRACT_TYPE(KnowledgeItemInfo) {
  using R = KnowledgeItemInfo;
  static const TypeInfo info =
      RecordBuilder<R>("KnowledgeItemInfo")
          .field("knowledgeItemId", &R::knowledge_item_id)
          .field("entityId", &R::entity_id, Presence::kOptional)
          .field("tier", &R::tier)
          .field("text", &R::text)
          .field("validUntil", &R::valid_until, Presence::kOptional)
          .field("sourceMessageId", &R::source_message_id, Presence::kOptional)
          .field("sourceThreadId", &R::source_thread_id, Presence::kOptional)
          .field("contextGroupId", &R::context_group_id)
          .field("status", &R::status)
          .field("createdAt", &R::created_at)
          .field("updatedAt", &R::updated_at)
          .field("sourceId", &R::source_id, Presence::kOmitEmpty)
          .build();
  return info;
}

// subject is required, and fromName and sentAt have their own keys, so a source can still be shown
// when messageId and threadId are missing. Deletion has a flag of its own and should not be
// guessed from a missing messageId.
ORVEL_CONTRACT_TYPE(KnowledgeSource) {
  using R = KnowledgeSource;
  static const TypeInfo info = RecordBuilder<R>("KnowledgeSource")
                                   .field("knowledgeSourceId", &R::knowledge_source_id)
                                   .field("accountId", &R::account_id)
                                   .field("contextGroupId", &R::context_group_id)
                                   .field("messageId", &R::message_id, Presence::kOptional)
                                   .field("threadId", &R::thread_id, Presence::kOptional)
                                   .field("verdict", &R::verdict)
                                   .field("state", &R::state)
                                   .field("subject", &R::subject)
                                   .field("fromName", &R::from_name, Presence::kOptional)
                                   .field("sentAt", &R::sent_at, Presence::kOptional)
                                   .field("note", &R::note, Presence::kOptional)
                                   .field("facts", &R::facts)
                                   .field("deletedInGmail", &R::deleted_in_gmail)
                                   .field("createdAt", &R::created_at)
                                   .field("updatedAt", &R::updated_at)
                                   .build();
  return info;
}

// A missing sources key means an empty list, while entities and items are written even when empty.
// To group items, match their entityId with an entity's knowledgeEntityId.
ORVEL_CONTRACT_TYPE(KnowledgeListOutput) {
  using R = KnowledgeListOutput;
  static const TypeInfo info = RecordBuilder<R>("KnowledgeListOutput")
                                   .field("entities", &R::entities)
                                   .field("items", &R::items)
                                   .field("sources", &R::sources, Presence::kOmitEmpty)
                                   .build();
  return info;
}

// Unlike a KnowledgeSource, a candidate must have its messageId and threadId. source is optional,
// since an unrated message may have none, but facts is required even then.
ORVEL_CONTRACT_TYPE(KnowledgeCandidate) {
  using R = KnowledgeCandidate;
  static const TypeInfo info = RecordBuilder<R>("KnowledgeCandidate")
                                   .field("messageId", &R::message_id)
                                   .field("threadId", &R::thread_id)
                                   .field("accountId", &R::account_id)
                                   .field("from", &R::from, Presence::kOptional)
                                   .field("subject", &R::subject)
                                   .field("snippet", &R::snippet)
                                   .field("sentAt", &R::sent_at)
                                   .field("source", &R::source, Presence::kOptional)
                                   .field("facts", &R::facts)
                                   .build();
  return info;
}

// The source is returned whether or not it was new, so its presence proves nothing; added carries
// that answer.
ORVEL_CONTRACT_TYPE(KnowledgeAddSourceOutput) {
  using R = KnowledgeAddSourceOutput;
  static const TypeInfo info = RecordBuilder<R>("KnowledgeAddSourceOutput")
                                   .field("source", &R::source)
                                   .field("added", &R::added)
                                   .field("action", &R::action)
                                   .build();
  return info;
}

// The whole item comes back, so a client can replace its copy without a second read.
ORVEL_CONTRACT_TYPE(KnowledgeUpsertOutput) {
  using R = KnowledgeUpsertOutput;
  static const TypeInfo info = RecordBuilder<R>("KnowledgeUpsertOutput")
                                   .field("item", &R::item)
                                   .field("action", &R::action)
                                   .build();
  return info;
}

// A previewed fact has no id and no status, so it cannot be used where a KnowledgeItemInfo is
// expected. It describes its entity by kind and name instead of an entityId, and either of the two
// may be missing.
ORVEL_CONTRACT_TYPE(KnowledgePreviewFact) {
  using R = KnowledgePreviewFact;
  static const TypeInfo info = RecordBuilder<R>("KnowledgePreviewFact")
                                   .field("tier", &R::tier)
                                   .field("text", &R::text)
                                   .field("entityKind", &R::entity_kind, Presence::kOptional)
                                   .field("entityName", &R::entity_name, Presence::kOptional)
                                   .field("validUntil", &R::valid_until, Presence::kOptional)
                                   .build();
  return info;
}

// facts is required for skipped and failed as well, so an empty list does not by itself mean that
// the message holds no facts; read origin first.
ORVEL_CONTRACT_TYPE(KnowledgePreviewOutput) {
  using R = KnowledgePreviewOutput;
  static const TypeInfo info = RecordBuilder<R>("KnowledgePreviewOutput")
                                   .field("origin", &R::origin)
                                   .field("facts", &R::facts)
                                   .build();
  return info;
}

}  // namespace orvel::flows
