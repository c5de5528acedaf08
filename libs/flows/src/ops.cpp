/*
 * Registers the operations for workflows, MCP servers, knowledge and exports, and holds the bodies
 * for workflows and exports. register_operations joins a row of kOps to its body by operation
 * name. Bodies that take a connection or a write transaction work inside it, while the coroutine
 * bodies take the call by value and hand over to the service. flow_run has the longest path: it
 * starts the runs in one transaction, spawns drive_runs as a separate task and waits for it
 * through a shared Driving.
 */
#include "orvel/flows/ops.h"

#include <array>
#include <system_error>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include <nlohmann/json.hpp>

#include "knowledge_ops.h"
#include "mcp_client_ops.h"
#include "orvel/base/expected.h"
#include "orvel/base/unicode_space.h"
#include "orvel/base/utf8.h"
#include "orvel/flows/export.h"
#include "orvel/flows/flow_edit.h"
#include "orvel/flows/notarize_tsa.h"
#include "orvel/flows/reads.h"
#include "orvel/flows/records.h"
#include "orvel/flows/service.h"
#include "orvel/flows/templates.h"
#include "orvel/flows/writes.h"
#include "orvel/kernel/catalogue.h"
#include "orvel/kernel/op_frame.h"
#include "orvel/store/connection.h"
#include "orvel/store/write_tx.h"

namespace orvel::flows::ops {
namespace {

using contract::enums::Topic;
using contract::types::flows::KnowledgeItemInput;
using contract::wire::Empty;
using kernel::ApiResult;
using kernel::frame::Call;
using kernel::frame::NoService;
using FlowsCall = Call<Flows>;

// Compared with a count of characters, not bytes: a name of 120 two-byte letters takes 240 bytes
// and still fits.
constexpr std::size_t kNameLimit = 120;

// Topics and descriptions of the 25 operations, in registration order; the catalogue holds
// their callers, scopes and flags. Descriptions are stored with one leading blank.
constexpr auto kOps = std::to_array<kernel::catalogue::OwnRow>({
    {"flow.templates", {Topic::kFlow}, 1, {}, 0, " Built-in workflow templates (v0: all eight)."},
    {"flow.list", {Topic::kFlow}, 1, {}, 0, " Configured workflows."},
    {"flow.create", {}, 0, {Topic::kFlow}, 1, " Instantiate a template with parameters."},
    {"flow.update",
     {},
     0,
     {Topic::kFlow},
     1,
     " Edit a workflow's name/params/enabled (steps are not editable)."},
    {"flow.dryRun",
     {Topic::kFlow, Topic::kThread},
     2,
     {},
     0,
     " Evaluate trigger + condition on recent mail and show the steps that would run (no side "
     "effects)."},
    {"flow.runs", {Topic::kFlow}, 1, {}, 0, " Run history."},
    {"flow.runGet", {Topic::kFlow}, 1, {}, 0, " One run with its steps and results."},
    {"flow.run",
     {},
     0,
     {Topic::kFlow, Topic::kApproval},
     2,
     " Run a workflow now on selected messages (manual trigger); returns the started run."},
    {"mcpServer.list", {Topic::kMcp}, 1, {}, 0, " External MCP servers for workflows."},
    {"mcpServer.add",
     {},
     0,
     {Topic::kMcp},
     1,
     " Add an external MCP server (stdio command or HTTP + bearer)."},
    {"mcpServer.test", {}, 0, {Topic::kMcp}, 1, " Connect and list tools."},
    {"mcpServer.remove", {}, 0, {Topic::kMcp}, 1, " Remove a server and its secret."},
    {"mcpServer.tools",
     {Topic::kMcp},
     1,
     {},
     0,
     " Tools of a server with approval state and schema fingerprints."},
    {"mcpServer.approveTools",
     {},
     0,
     {Topic::kMcp},
     1,
     " Approve/revoke tools (pinned to server + schema fingerprint)."},
    {"knowledge.list",
     {Topic::kKnowledge},
     1,
     {},
     0,
     " Knowledge entities and items (same context group only)."},
    {"knowledge.addSource",
     {Topic::kMessage},
     1,
     {Topic::kKnowledge},
     1,
     " R10-06: \"Add to Knowledge Base\": keeps the message's copy and extracts its facts now "
     "(Interactive lane; the owner's note is a trusted line; facts accepted at once). One "
     "journaled `KnowledgeUpsert{addSource}`."},
    {"knowledge.preview",
     {Topic::kMessage, Topic::kKnowledge},
     2,
     {Topic::kLlm},
     1,
     " R11-16: Teach AI \"Knowledge base\" lane, one expanded row: the facts the knowledge base "
     "holds from the message, else a preview of what an extraction would keep (Interactive "
     "lane, asked only for that row, cached by message + prompt version; nothing is written)."},
    {"knowledge.rate",
     {},
     0,
     {Topic::kKnowledge},
     1,
     " R10-06: Teach AI rating of a message (\"Not for KB\") or a new note on it (journaled "
     "`KnowledgeUpsert{rate}`)."},
    {"knowledge.removeSource",
     {},
     0,
     {Topic::kKnowledge},
     1,
     " R10-06: remove a kept source, with its facts by default (journaled "
     "`KnowledgeUpsert{removeSource}`)."},
    {"knowledge.candidates",
     {Topic::kKnowledge, Topic::kMessage},
     2,
     {},
     0,
     " R10-06: Teach AI \"Knowledge base\" lane: messages from people (current mail of the "
     "caller's mailboxes) and every rated message, newest first."},
    {"knowledge.upsert",
     {},
     0,
     {Topic::kKnowledge},
     1,
     " Create/edit a knowledge item (journaled `KnowledgeUpsert`)."},
    {"knowledge.delete",
     {},
     0,
     {Topic::kKnowledge},
     1,
     " Delete a knowledge item (journaled `KnowledgeUpsert{delete}`)."},
    {"thread.notarize",
     {Topic::kMessage},
     1,
     {Topic::kMessage},
     1,
     " Raw EML + attachments + manifest + RFC 3161 timestamp (journaled, undo class none)."},
    {"thread.export",
     {Topic::kMessage},
     1,
     {Topic::kMessage},
     1,
     " EML + attachments to a folder or MCP target."},
    {"data.export",
     {Topic::kMessage, Topic::kThread, Topic::kContact},
     3,
     {},
     0,
     " All local data (JSON + EML)."},
});

// Fixed data: answered without the workflow service.
ApiResult<FlowTemplatesOutput> flow_templates(const Call<NoService>&, Empty) {
  // The Call<NoService> parameter lets this answer come without a store connection or a Flows
  // instance.
  return FlowTemplatesOutput{templates::all()};
}

ApiResult<FlowListOutput> flow_list(const ::orvel::store::Connection& conn, const FlowsCall&,
                                    const Empty&) {
  ORVEL_TRY(auto flows, reads::flow_list(conn));
  return FlowListOutput{std::move(flows)};
}

// Every check runs before writes::create_flow, so a refused request has written nothing to the
// transaction.
ApiResult<FlowInfo> flow_create(::orvel::store::WriteTx& tx, const FlowsCall& call,
                                const FlowCreateInput& in) {
  auto tpl = templates::get(in.template_id);
  if (!tpl) return std::unexpected(ApiError(ErrorCode::kNotFound, "workflow template not found"));
  // Needs the template intact, so it must stay ahead of the move of *tpl into the request below.
  ORVEL_TRY(auto params, templates::effective_params(*tpl, in.params));
  // The template id is the fallback name. A given name made only of blanks trims to nothing and
  // leaves the fallback in place.
  std::string name = tpl->id;
  if (in.name) {
    const auto trimmed = base::trim_unicode_space(*in.name);
    if (!trimmed.empty()) name = std::string(trimmed);
  }
  // Measured after trimming, so blanks around the name do not count: 120 letters with a space on
  // each side pass, 121 letters do not.
  if (base::utf8_char_count(name) > kNameLimit) {
    return std::unexpected(ApiError(ErrorCode::kValidationFailed, "workflow name too long"));
  }
  // name was copied out of tpl->id, so moving the template does not disturb it.
  const writes::CreateRequest request{.caller = call.caller,
                                      .tpl = std::move(*tpl),
                                      .account_ids = in.account_ids,
                                      .name = std::move(name),
                                      .params = std::move(params),
                                      .enabled = in.enabled};
  return writes::create_flow(tx, call.service->ports(), flow_edit::zone_of(call.zone), request);
}

// Carries no checks of its own; the raw input goes to writes::update_flow together with the
// caller, in the transaction opened for this call.
ApiResult<FlowInfo> flow_update(::orvel::store::WriteTx& tx, const FlowsCall& call,
                                const FlowUpdateInput& in) {
  return writes::update_flow(tx, call.service->ports(), flow_edit::zone_of(call.zone),
                             writes::UpdateRequest{call.caller, in});
}

ApiResult<contract::wire::Page<FlowRun>> flow_runs(const ::orvel::store::Connection& conn,
                                                   const FlowsCall&, const FlowRunsInput& in) {
  return reads::run_history(conn, in);
}

ApiResult<FlowRun> flow_run_get(const ::orvel::store::Connection& conn, const FlowsCall&,
                                const FlowRunIdInput& in) {
  return reads::run_get(conn, in.flow_run_id);
}

// Call and input are taken by value because a coroutine's reference parameters could dangle once
// it suspends.
asio::awaitable<ApiResult<FlowDryRunOutput>> flow_dry_run(FlowsCall call, FlowDryRunInput in) {
  auto running = call.service->dry_run(call.ctx, call.caller, std::move(in));
  co_return co_await std::move(running);
}

// The error text in flow_run spells this number out, so the two have to change together.
constexpr std::size_t kRunMessageLimit = 50;

// The runs' passes and what the first one gave, shared with the task that drives them.
struct Driving {
  kernel::CancelToken stop;      // the caller went away: no further step
  kernel::CancelToken finished;  // the passes ended
  // Empty until a run has been driven, then the answer for the caller. Read by flow_run only after
  // finished has fired, so the two tasks never use it at once.
  std::optional<ApiResult<FlowRun>> first;
};

// Fires `finished` however the task ends.
struct FinishOnExit {
  // A shared owner, so the Driving still exists when the destructor fires, even if flow_run has
  // long returned.
  std::shared_ptr<Driving> driving;
  ~FinishOnExit() { driving->finished.cancel(); }
};

// Drives the runs one after another, in the order they were started. It may outlive the call that
// spawned it, so it owns copies of the service, the context and the Driving instead of borrowing
// them.
asio::awaitable<void> drive_runs(std::shared_ptr<Flows> service, kernel::Ctx ctx,
                                 std::vector<FlowRunId> runs, std::shared_ptr<Driving> driving) {
  // Has to stand before the loop: if a drive throws, the unwinding still fires finished, and
  // flow_run does not wait forever.
  FinishOnExit finish{driving};
  for (const auto run : runs) {
    // Runs not reached are left to their queued jobs.
    if (driving->stop.cancelled()) break;
    // The same stop token goes into the pass, so a cancelled caller halts it between steps as well
    // as between runs.
    auto passes = service->drive(ctx, run, driving->stop);
    auto driven = co_await std::move(passes);
    if (!driven) {
      // A failed pass is the answer even after earlier runs went well; those keep their state.
      driving->first = std::unexpected(std::move(driven.error()));
      break;
    }
    // The first success is kept. With runs A, B and C all going well the answer is A; if B fails,
    // its error replaces A's result and C is not driven here.
    if (!driving->first) driving->first = std::move(*driven);
  }
}

// The runs start in one transaction; each is then executed here under its claim, between
// waits that hold no transaction. Runs another task holds are left to their queued jobs.
// The passes run on a task of their own, so the caller's cancellation never reaches a step
// in progress (an outside call half made): it only stops them before their next step.
asio::awaitable<ApiResult<FlowRun>> flow_run(FlowsCall call, FlowRunInput in) {
  // Checked before the ids are moved into the request below: 0 and 51 messages are refused, 1 and
  // 50 pass.
  if (in.message_ids.empty() || in.message_ids.size() > kRunMessageLimit) {
    co_return std::unexpected(ApiError(ErrorCode::kValidationFailed, "select 1 to 50 messages"));
  }
  // Moves the ids and the idempotency key out of in, so neither may be read from it afterwards.
  writes::RunRequest request{.flow = in.flow_id,
                             .message_ids = std::move(in.message_ids),
                             .idempotency_key = std::move(in.idempotency_key),
                             .caller_accounts = call.caller.accounts,
                             .started_at = call.now};
  auto service = call.service;
  // The lambda holds its own copies of the service pointer and the request, so it does not depend
  // on this frame's locals while the write is pending.
  auto starting = kernel::frame::write<std::vector<FlowRunId>>(
      service->db(), [service, request](::orvel::store::WriteTx& tx) {
        return writes::start_manual_runs(tx, service->ports(), request);
      });
  auto runs = co_await std::move(starting);
  if (!runs) co_return std::unexpected(std::move(runs.error()));
  // An empty list would give the task nothing to drive and leave no answer, so it ends here as an
  // internal error.
  if (runs->empty()) co_return std::unexpected(ApiError(ErrorCode::kInternal, "no run started"));
  auto driving = std::make_shared<Driving>();
  // Spawned with detached, the task has no cancellation slot tied to this call, which is what
  // keeps a cancelled caller from breaking into a step. detached also drops an exception thrown by
  // the task, so a failure has to travel through driving->first.
  asio::co_spawn(co_await asio::this_coro::executor,
                 drive_runs(service, call.ctx, std::move(*runs), driving), asio::detached);
  try {
    // finished is a cancel token used as a done signal: its cancel() means that the passes are
    // over, not that they were aborted.
    co_await driving->finished.wait();
  } catch (const std::system_error&) {
    // This call was cancelled while it waited.
  }
  // The token is asked, not the exception: if the passes ended just as the cancellation came in,
  // their real answer is still returned below.
  if (!driving->finished.cancelled()) {
    // Only a request to stop. The task goes on until its current step is done and keeps the
    // Driving alive through its own pointer.
    driving->stop.cancel();
    co_return std::unexpected(ApiError(ErrorCode::kCancelled, "cancelled"));
  }
  // Reached when the task ended without storing an answer, for instance because the first drive
  // threw.
  if (!driving->first) co_return std::unexpected(ApiError(ErrorCode::kInternal, "run not driven"));
  // Moving out is fine at this point, since the task no longer touches the Driving's answer once
  // finished has fired.
  co_return std::move(*driving->first);
}

asio::awaitable<ApiResult<ExportOutput>> thread_export(FlowsCall call, ThreadExportInput in) {
  auto running = exports::thread(call.ctx, call.service, call.caller, std::move(in), call.now);
  co_return co_await std::move(running);
}

asio::awaitable<ApiResult<NotarizeOutput>> thread_notarize(FlowsCall call, NotarizeInput in) {
  // An access object placed in the call's context takes the place of the default one, with its
  // settings and its trust.
  const auto given = call.ctx.get<notarize::TsaAccess>();
  // call.now is passed on instead of a fresh clock reading, so the manifest and the folder name
  // carry the operation's own time.
  auto running = notarize::notarize_with_trust(call.ctx, call.service, call.caller, std::move(in),
                                               call.now, given ? *given : notarize::TsaAccess{});
  co_return co_await std::move(running);
}

// As with thread_export, the shared service pointer itself is passed on, so the export can hold
// the service while it runs.
asio::awaitable<ApiResult<ExportOutput>> data_export(FlowsCall call, DataExportInput in) {
  auto running = exports::data(call.ctx, call.service, call.caller, std::move(in), call.now);
  co_return co_await std::move(running);
}

}  // namespace

// A name here must match its kOps row exactly, and a new operation needs both the row and a line
// below. In a row, the number after a topic list is that list's length: flow.dryRun names kFlow
// and kThread and so has 2.
void register_operations(kernel::Registry& registry) {
  using kernel::catalogue::spec_of;
  namespace frame = kernel::frame;
  // One add call takes bodies of several shapes: with no service, with a connection, with a write
  // transaction, or as a coroutine. A body's signature therefore settles what it is given, and
  // changing it changes how the operation runs.
  frame::add(registry, spec_of(kOps, "flow.templates"), &flow_templates);
  frame::add(registry, spec_of(kOps, "flow.list"), &flow_list);
  frame::add(registry, spec_of(kOps, "flow.create"), &flow_create);
  frame::add(registry, spec_of(kOps, "flow.update"), &flow_update);
  frame::add(registry, spec_of(kOps, "flow.dryRun"), &flow_dry_run);
  frame::add(registry, spec_of(kOps, "flow.runs"), &flow_runs);
  frame::add(registry, spec_of(kOps, "flow.runGet"), &flow_run_get);
  frame::add(registry, spec_of(kOps, "flow.run"), &flow_run);
  frame::add(registry, spec_of(kOps, "mcpServer.list"), &mcp::list);
  frame::add(registry, spec_of(kOps, "mcpServer.add"), &mcp::add);
  frame::add(registry, spec_of(kOps, "mcpServer.test"), &mcp::test);
  frame::add(registry, spec_of(kOps, "mcpServer.remove"), &mcp::remove);
  frame::add(registry, spec_of(kOps, "mcpServer.tools"), &mcp::tools);
  frame::add(registry, spec_of(kOps, "mcpServer.approveTools"), &mcp::approve_tools);
  frame::add(registry, spec_of(kOps, "knowledge.list"), &knowledge_bodies::list);
  frame::add(registry, spec_of(kOps, "knowledge.addSource"), &knowledge_bodies::add_source);
  frame::add(registry, spec_of(kOps, "knowledge.preview"), &knowledge_bodies::preview);
  frame::add(registry, spec_of(kOps, "knowledge.rate"), &knowledge_bodies::rate);
  frame::add(registry, spec_of(kOps, "knowledge.removeSource"), &knowledge_bodies::remove_source);
  frame::add(registry, spec_of(kOps, "knowledge.candidates"), &knowledge_bodies::candidates);
  frame::add(registry, spec_of(kOps, "knowledge.upsert"), &knowledge_bodies::upsert);
  // The body is called remove because delete is a reserved word in C++; the operation name keeps
  // delete.
  frame::add(registry, spec_of(kOps, "knowledge.delete"), &knowledge_bodies::remove);
  frame::add(registry, spec_of(kOps, "thread.notarize"), &thread_notarize);
  frame::add(registry, spec_of(kOps, "thread.export"), &thread_export);
  frame::add(registry, spec_of(kOps, "data.export"), &data_export);
}

}  // namespace orvel::flows::ops
