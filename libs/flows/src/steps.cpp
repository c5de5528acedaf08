// The step dispatcher and the step kinds. The dispatcher is the only place that consumes an
// approval and commits the "running" row of a step that leaves the machine, and it does both
// before the step's outside call; the kinds then work with the approved inputs only.
#include <nlohmann/json.hpp>

#include "orvel/base/log.h"
#include "orvel/base/saturating.h"
#include "orvel/base/utf8.h"
#include "orvel/contract/ai_features.h"
#include "orvel/contract/codec.h"
#include "orvel/flows/ai.h"
#include "orvel/flows/files.h"
#include "orvel/flows/flow_edit.h"
#include "orvel/flows/helpers.h"
#include "orvel/flows/knowledge.h"
#include "orvel/flows/reads.h"
#include "orvel/flows/runner.h"
#include "orvel/flows/runs.h"
#include "orvel/flows/service.h"
#include "orvel/flows/steps.h"
#include "orvel/flows/triggers.h"
#include "orvel/flows/writes.h"
#include "orvel/kernel/errors.h"
#include "orvel/kernel/mcp_client_port.h"
#include "orvel/kernel/notifier.h"
#include "orvel/kernel/op_frame.h"
#include "orvel/mail/attachment.h"
#include "orvel/mail/notarize.h"
#include "orvel/mail/package.h"
#include "orvel/store/ai_gate.h"
#include "orvel/store/connection.h"
#include "orvel/store/write_tx.h"
#include "sqlx.h"
#include "step_kit.h"
#include "stored_json.h"

namespace orvel::flows {

namespace step_kit {

// The model call every AI step makes: nothing streamed, nothing cancels it once started.
asio::awaitable<Result<kernel::LlmResponse>> ask_model(kernel::LlmClient& llm,
                                                       kernel::LlmRequest request,
                                                       const kernel::Ctx& ctx) {
  request.job = kernel::jobs::current_job(ctx);
  auto asking = llm.run(std::move(request), nullptr, kernel::CancelToken());
  auto answer = co_await std::move(asking);
  if (!answer) co_return std::unexpected(kernel::to_api_error(answer.error()));
  co_return std::move(*answer);
}

}  // namespace step_kit

namespace {

namespace frame = kernel::frame;
using nlohmann::json;
using Outcome = Result<StepOutcome>;
using step_kit::approval_error;
using step_kit::changed;
using step_kit::done;
using step_kit::finish;
using step_kit::int_member;
using step_kit::kApprovalLifetime;
using step_kit::kStepLog;
using step_kit::prefix_chars;
using step_kit::read_job;
using step_kit::text_member;
using step_kit::unsupported_document;
using step_kit::write_job;
namespace act = contract::actions;

// ---- approval binding ---------------------------------------------------------------------

struct Bound {
  json inputs;
  contract::ids::ApprovalId approval;
};

asio::awaitable<Result<Bound>> check_approval(const Flows& flows, std::size_t s, kernel::Ctx ctx,
                                              RunEnv& env) {
  std::optional<std::size_t> approve;
  for (std::size_t i = s; i-- > 0;) {
    if (std::holds_alternative<step::Approve>(env.tpl.steps[i])) {
      approve = i;
      break;
    }
  }
  if (!approve) co_return std::unexpected(approval_error("external step without approval"));
  const auto row_it = env.steps.find(store::step_id(*approve));
  if (row_it == env.steps.end() || !row_it->second.approval_id) {
    co_return std::unexpected(approval_error("approval missing"));
  }
  const StepRow approve_row = row_it->second;
  if (approve_row.state != step_state::kDone) {
    co_return std::unexpected(approval_error("approval pending"));
  }
  auto payload_job = flows.approval_payload(*approve, env, ctx);
  auto payload = co_await std::move(payload_job);
  if (!payload) co_return std::unexpected(std::move(payload.error()));
  std::string approved = mail::notarize::hex(approve_row.input_hash);
  if (approve_row.result_json) {
    const auto result = parse_or_discarded(*approve_row.result_json);
    if (result.is_object() && result.contains("bound") && result["bound"].is_string()) {
      approved = result["bound"].get<std::string>();
    }
  }
  if (approve_row.input_hash.size() != 32 || mail::notarize::hex(payload->digest) != approved) {
    co_return std::unexpected(changed());
  }
  const auto rebuilt = json::parse(payload->text);
  std::optional<json> inputs;
  for (const auto& entry : rebuilt["steps"]) {
    const auto& index = entry["index"];
    if (index.is_number_unsigned() && index.get<std::uint64_t>() == s) {
      inputs = entry["payload"];
      break;
    }
  }
  if (!inputs) co_return std::unexpected(changed());
  const auto group = runner::group(env.tpl.steps, *approve, env.flow.params);
  writes::ExternalStart start{.caller = env.caller,
                              .run = env.run.id,
                              .step_id = store::step_id(s),
                              .input_hash = {},
                              .approval = approve_row.approval_id,
                              .bound_hash = {},
                              .consume = !group.empty() && group.front() == s};
  std::copy_n(approve_row.input_hash.begin(), 32, start.input_hash.begin());
  start.bound_hash = start.input_hash;
  auto ports = flows.ports_handle();
  auto awaiting2 =
      write_job<bool>(flows.db(), [ports, start](::orvel::store::WriteTx& tx) -> Result<bool> {
        ORVEL_TRY_VOID(writes::start_external_step(tx, *ports, start));
        return true;
      });
  auto marked = co_await std::move(awaiting2);
  if (!marked) co_return std::unexpected(std::move(marked.error()));
  auto row = runner::empty_step(start.step_id);
  row.state = std::string(step_state::kRunning);
  row.input_hash = approve_row.input_hash;
  row.approval_id = approve_row.approval_id;
  env.steps[start.step_id] = std::move(row);
  co_return Bound{std::move(*inputs), *approve_row.approval_id};
}

// ---- approve ------------------------------------------------------------------------------

std::string preview_source(const FlowStepDef& first, const json& payload) {
  if (const auto* task = std::get_if<step::AiTask>(&first)) {
    if (task->task == "contract_diff") {
      return runner::document_label(payload.value("previous", json())) + " -> " +
             runner::document_label(payload.value("new", json()));
    }
    if (task->task == "research") {
      std::string out;
      const auto it = payload.is_object() ? payload.find("queries") : payload.end();
      if (payload.is_object() && it != payload.end() && it->is_array()) {
        for (const auto& q : *it) {
          if (!q.is_string()) continue;
          if (!out.empty()) out += '\n';
          out += q.get<std::string>();
        }
      }
      return out;
    }
  }
  return payload.is_null() ? "" : db::canonical_json(payload);
}

// A workflow step's approval: its kind, its step and what it would write, when that shows.
void describe_workflow_step(kernel::ApprovalRequest& ask, const RunEnv& env, std::size_t subject,
                            const FlowStepDef& subject_step, bool grouped,
                            const json& first_payload, const kernel::Digest& digest) {
  ask.kind = kernel::ApprovalKind::kWorkflowStep;
  const contract::ids::FlowRunId run = env.run.id;
  const auto index = subject > UINT32_MAX ? 0U : static_cast<std::uint32_t>(subject);
  const std::string key = "flows.step." + std::string(runner::step_word(subject_step));
  const auto preview =
      runner::preview_text(!grouped ? "" : preview_source(subject_step, first_payload));
  if (preview) {
    ask.summary = kernel::WorkflowStepPreviewSummary{run, index, key, *preview};
    ask.payload_hash = kernel::approval::sha256(*preview);
  } else {
    ask.summary = kernel::WorkflowStepSummary{run, index, key};
    ask.payload_hash = digest;
  }
}

asio::awaitable<Outcome> approve_step(const Flows& flows, std::size_t a, kernel::Ctx ctx,
                                      RunEnv& env) {
  const auto group = runner::group(env.tpl.steps, a, env.flow.params);
  if (!group.empty()) {
    if (const auto* task = std::get_if<step::AiTask>(&env.tpl.steps[group.front()])) {
      if (task->task == "research") {
        std::optional<json> queries;
        for (const auto& [index, text] : env.results) {
          auto value = parse_or_discarded(text);
          if (value.is_object() && value.contains("queries") && value["queries"].is_array()) {
            queries = value["queries"];
            break;
          }
        }
        if (!queries || queries->empty()) co_return finish(json{{"queries", json::array()}});
      } else if (task->task == "contract_diff") {
        const json nothing{{"previous", nullptr}};
        if (!env.message || env.message->ai_blocked) co_return finish(nothing);
        auto pair_job = read_job<std::optional<runner::ContractPair>>(
            flows.db(), [msg = *env.message](const ::orvel::store::Connection& conn) {
              return runner::contract_pair(conn, msg);
            });
        auto pair = co_await std::move(pair_job);
        if (!pair) co_return std::unexpected(std::move(pair.error()));
        if (!*pair) co_return finish(nothing);
        if (!runner::is_pdf((*pair)->current) && !runner::is_docx((*pair)->current)) {
          co_return std::unexpected(unsupported_document());
        }
        if (!(*pair)->previous) co_return finish(nothing);
      }
    }
  }
  auto payload_job = flows.approval_payload(a, env, ctx);
  auto payload = co_await std::move(payload_job);
  if (!payload) co_return std::unexpected(std::move(payload.error()));
  const auto full = json::parse(payload->text);
  const json first_payload = group.empty() ? json() : full["steps"][0]["payload"];
  const std::size_t subject = group.empty() ? a : group.front();
  const FlowStepDef& subject_step = env.tpl.steps[subject];

  kernel::ApprovalRequest ask;
  ask.caller = env.caller;
  if (env.message) ask.account_id = AccountId(env.message->account_id);
  const bool mcp_write =
      !group.empty() && (std::holds_alternative<step::McpCall>(subject_step) ||
                         (std::holds_alternative<step::SaveFiles>(subject_step) &&
                          first_payload.is_object() && first_payload.contains("serverId")));
  if (mcp_write) {
    const auto server = int_member(first_payload, "serverId");
    auto name_job = read_job<std::string>(
        flows.db(), [server](const ::orvel::store::Connection& conn) -> Result<std::string> {
          auto found = sqlx::one_text(conn, "SELECT name FROM mcp_server WHERE id=?1", server);
          return found && *found ? **found : std::string();
        });
    auto name = co_await std::move(name_job);
    json shown;
    if (first_payload.contains("args")) {
      shown = first_payload["args"];
    } else if (first_payload.contains("files")) {
      shown = first_payload["files"];
    }
    ask.kind = kernel::ApprovalKind::kExternalWrite;
    ask.summary =
        kernel::ExternalWriteSummary{.server_name = name.value_or(""),
                                     .tool = text_member(first_payload, "tool"),
                                     .args_preview = prefix_chars(db::canonical_json(shown), 300)};
    ask.payload_hash = payload->digest;
  } else {
    describe_workflow_step(ask, env, subject, subject_step, !group.empty(), first_payload,
                           payload->digest);
  }
  ask.expires_at = base::sat_add(ctx.clock().now(), kApprovalLifetime);

  writes::ApprovalPause pause{.ask = ask,
                              .run = env.run.id,
                              .step_id = store::step_id(a),
                              .input_hash = ask.payload_hash,
                              .bound_hash = payload->digest};
  auto ports = flows.ports_handle();
  auto awaiting6 =
      write_job<contract::ids::ApprovalId>(flows.db(), [ports, pause](::orvel::store::WriteTx& tx) {
        return writes::pause_for_approval(tx, *ports, pause);
      });
  auto approval = co_await std::move(awaiting6);
  if (!approval) co_return std::unexpected(std::move(approval.error()));
  auto row = runner::empty_step(pause.step_id);
  row.state = std::string(step_state::kAwaitingApproval);
  row.input_hash.assign(ask.payload_hash.begin(), ask.payload_hash.end());
  row.result_json = json{{"bound", mail::notarize::hex(payload->digest)}}.dump();
  row.approval_id = *approval;
  env.steps[pause.step_id] = std::move(row);
  log::info(kStepLog, "workflow paused for approval",
            {{"run", env.run.id.value()}, {"step", static_cast<std::int64_t>(a)}});
  co_return StepOutcome{outcome::Paused{}};
}

// ---- action, draft, notify ------------------------------------------------------------------

std::optional<act::ActionKind> workflow_action(std::string_view kind, const FlowParams& params) {
  if (kind == "archive") return act::kind::Archive{};
  if (kind == "markRead") return act::kind::MarkRead{};
  if (kind == "star") return act::kind::Star{};
  if (kind == "pin") return act::kind::Pin{};
  if (kind == "aside") return act::kind::Aside{};
  if (kind == "track") {
    const double days = std::clamp(runner::num_param(params, "days", 3), 1.0, 365.0);
    return act::kind::Track{static_cast<std::uint16_t>(days)};
  }
  return std::nullopt;
}

asio::awaitable<Outcome> action_step(const Flows& flows, std::size_t index, const step::Action& a,
                                     RunEnv& env) {
  if (!env.message) co_return StepOutcome{outcome::Skipped{}};
  auto kind = workflow_action(a.kind, env.flow.params);
  if (!kind) {
    co_return std::unexpected(
        ApiError(ErrorCode::kUnsupported, "action kind not available to workflows"));
  }
  act::ActionRequest request{
      .kind = std::move(*kind),
      .target = act::target::Threads{{contract::ids::ThreadId(env.message->thread_id)}},
      .why = prefix_chars("Workflow: " + env.flow.name, 140),
      .idempotency_key = "flow:" + std::to_string(env.run.id.value()) + ":" + std::to_string(index),
      .fan_out = std::nullopt,
      .account_ids = env.run.account_ids};
  auto ports = flows.ports_handle();
  auto applied_job = write_job<act::ActionResult>(
      flows.db(), [ports, caller = env.caller, request](::orvel::store::WriteTx& tx) {
        return ports->apply_action(tx, caller, request);
      });
  auto applied = co_await std::move(applied_job);
  if (!applied) co_return std::unexpected(std::move(applied.error()));
  const auto id = contract::to_value(applied->action_id);
  co_return done(json{{"actionId", id ? *id : json(nullptr)}, {"affected", applied->affected}},
                 applied->action_id);
}

// The draft and its "done" row commit together: a pass after a crash finds the step done
// and never asks for a second draft.
asio::awaitable<Outcome> draft_step(const Flows& flows, std::size_t index, kernel::Ctx ctx,
                                    RunEnv& env) {
  if (!env.message) co_return StepOutcome{outcome::Skipped{}};
  const kernel::NewAiDraft request{.account = env.message->account_id,
                                   .conversation = env.message->thread_id,
                                   .message = env.message->message_id,
                                   .instruction = std::nullopt};
  auto ports = flows.ports_handle();
  const auto step = store::step_id(index);
  const auto base = env.steps.contains(step) ? env.steps.at(step) : runner::empty_step(step);
  const std::int64_t at = ctx.clock().now();
  auto awaiting8 =
      write_job<std::string>(flows.db(),
                             [ports, request, base, at, run = env.run.id](
                                 ::orvel::store::WriteTx& tx) -> Result<std::string> {
                               ORVEL_TRY(auto draft, ports->create_ai_draft(tx, request));
                               const auto id = contract::to_value(draft);
                               auto row = base;
                               row.state = std::string(step_state::kDone);
                               row.result_json = json{{"draftId", id ? *id : json(nullptr)}}.dump();
                               row.finished_at = at;
                               ORVEL_TRY_VOID(writes::record_step(tx, run, row));
                               return *row.result_json;
                             });
  auto result = co_await std::move(awaiting8);
  if (!result) co_return std::unexpected(std::move(result.error()));
  co_return StepOutcome{outcome::Done{std::move(*result), std::nullopt}};
}

asio::awaitable<Outcome> notify_step(const Flows& flows, kernel::Ctx ctx, RunEnv& env) {
  const std::int64_t now = ctx.clock().now();
  const auto zone = flow_edit::zone_of(ctx.clock().tz());
  const std::int64_t day_end = runner::next_daily(now, zone, "23:59");
  auto todos_job = read_job<std::vector<DueTodo>>(
      flows.db(),
      [accounts = env.run.account_ids, day_end, now](const ::orvel::store::Connection& conn) {
        return reads::due_todos(conn, accounts, day_end, now);
      });
  auto todos = co_await std::move(todos_job);
  if (!todos) co_return std::unexpected(std::move(todos.error()));
  const auto notifier = ctx.get<kernel::Notifier>();
  std::vector<std::pair<std::int64_t, std::int64_t>> timers;
  std::int64_t notified = 0;
  for (const auto& todo : *todos) {
    if (todo.due_at > now) {
      timers.emplace_back(todo.id, todo.due_at);
      continue;
    }
    if (!notifier) continue;
    auto shown = notifier->notify(
        runner::todo_notification(todo.id, todo.account_id.value(), todo.text, todo.thread_id));
    if (!shown) co_return std::unexpected(std::move(shown.error()));
    ++notified;
  }
  if (!timers.empty()) {
    auto ports = flows.ports_handle();
    auto awaiting10 =
        write_job<bool>(flows.db(), [ports, timers](::orvel::store::WriteTx& tx) -> Result<bool> {
          ORVEL_TRY_VOID(writes::schedule_todo_reminders(tx, *ports, timers));
          return true;
        });
    auto scheduled = co_await std::move(awaiting10);
    if (!scheduled) co_return std::unexpected(std::move(scheduled.error()));
  }
  co_return done(json{{"notified", notified}, {"scheduled", timers.size()}});
}

// ---- save files ---------------------------------------------------------------------------

asio::awaitable<Result<std::vector<std::uint8_t>>> verified_bytes(
    const context::AttachmentRef& attachment, std::string expected, kernel::Ctx ctx,
    kernel::Caller caller) {
  auto fetching = files::attachment_bytes(std::move(ctx), std::move(caller),
                                          contract::ids::AttachmentId(attachment.id));
  auto bytes = co_await std::move(fetching);
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  if (mail::notarize::hex(db::sha256(*bytes)) != expected) {
    co_return std::unexpected(ApiError(ErrorCode::kConflict, "attachment changed since approval"));
  }
  co_return std::move(*bytes);
}

// ---- outside tools ------------------------------------------------------------------------

std::string record_title(const RunEnv& env) {
  return env.message ? prefix_chars(env.message->subject, 120) : std::string();
}

ApiError tool_error() {
  ApiError error(ErrorCode::kProviderUnavailable, "external tool reported an error");
  error.retryable = true;
  return error;
}

json external_record(std::string title, const std::shared_ptr<const json>& content) {
  const auto url = content ? runner::record_url(*content) : std::nullopt;
  return json{{"workflowResult", json{{"title", std::move(title)},
                                      {"type", "externalRecord"},
                                      {"url", url ? json(*url) : json(nullptr)}}}};
}

asio::awaitable<Result<kernel::McpToolOutcome>> call_tool(
    const kernel::Ctx& ctx, std::int64_t server, std::string tool, json args,
    std::optional<contract::ids::ApprovalId> approval) {
  auto port = ctx.service<kernel::McpClientPort>();
  if (!port) co_return std::unexpected(std::move(port.error()));
  auto calling = (*port)->call_tool(kernel::McpServerId(server), std::move(tool), std::move(args),
                                    std::move(approval));
  co_return co_await std::move(calling);
}

asio::awaitable<Outcome> mcp_call_step(const kernel::Ctx& ctx, const RunEnv& env, json inputs,
                                       std::optional<contract::ids::ApprovalId> approval) {
  json args = inputs.is_object() && inputs.contains("args") ? inputs["args"] : json();
  auto calling = call_tool(ctx, int_member(inputs, "serverId"), text_member(inputs, "tool"),
                           std::move(args), approval);
  auto answer = co_await std::move(calling);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  if (answer->outcome_unknown) co_return StepOutcome{outcome::Unknown{}};
  if (answer->is_error) co_return std::unexpected(tool_error());
  co_return done(external_record(record_title(env), answer->content));
}

// One tool call per file, each checked against its approved digest first; an unknown outcome
// or a tool error stops before the next file.
asio::awaitable<Outcome> save_to_tool(const kernel::Ctx& ctx, const RunEnv& env, const json& inputs,
                                      const std::vector<const context::AttachmentRef*>& attachments,
                                      const std::vector<std::string>& expected,
                                      std::optional<contract::ids::ApprovalId> approval) {
  const auto server = int_member(inputs, "serverId");
  const auto tool = text_member(inputs, "tool");
  const json tags = inputs.is_object() && inputs.contains("tags") ? inputs["tags"] : json();
  const json title = inputs.is_object() && inputs.contains("title") ? inputs["title"] : json();
  std::shared_ptr<const json> last;
  for (std::size_t i = 0; i < attachments.size(); ++i) {
    const auto& a = *attachments[i];
    auto reading =
        verified_bytes(a, i < expected.size() ? expected[i] : std::string(), ctx, env.caller);
    auto bytes = co_await std::move(reading);
    if (!bytes) co_return std::unexpected(std::move(bytes.error()));
    json args{{"contentBase64", files::base64(*bytes)},
              {"filename", mail::attachment::sanitize_filename(a.filename, a.mime)},
              {"mimeType", a.mime},
              {"sha256", i < expected.size() ? json(expected[i]) : json(nullptr)},
              {"tags", tags},
              {"title", title}};
    auto calling = call_tool(ctx, server, tool, std::move(args), approval);
    auto answer = co_await std::move(calling);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    if (answer->outcome_unknown) co_return StepOutcome{outcome::Unknown{}};
    if (answer->is_error) co_return std::unexpected(tool_error());
    last = answer->content;
  }
  co_return done(
      external_record(title.is_string() ? title.get<std::string>() : record_title(env), last));
}

asio::awaitable<Outcome> save_step(const Flows& flows, std::size_t index, kernel::Ctx ctx,
                                   RunEnv& env, std::optional<json> approved,
                                   std::optional<contract::ids::ApprovalId> approval) {
  if (!env.message) co_return StepOutcome{outcome::Skipped{}};
  json inputs;
  if (approved) {
    inputs = std::move(*approved);
  } else {
    auto computed_job = flows.step_inputs(env, index, ctx);
    auto computed = co_await std::move(computed_job);
    if (!computed) co_return std::unexpected(std::move(computed.error()));
    inputs = std::move(*computed);
  }
  std::vector<const context::AttachmentRef*> attachments;
  for (const auto& a : env.message->attachments) {
    if (!a.inline_part) attachments.push_back(&a);
  }
  if (attachments.empty()) co_return StepOutcome{outcome::Skipped{}};
  const auto expected = runner::file_hashes(inputs);
  if (!inputs.is_object() || !inputs.contains("folder") || !inputs["folder"].is_string()) {
    auto handing = save_to_tool(ctx, env, inputs, attachments, expected, approval);
    co_return co_await std::move(handing);
  }
  const auto folder = inputs["folder"].get<std::string>();
  if (folder.empty() || folder.front() != '/') {
    co_return std::unexpected(
        ApiError(ErrorCode::kValidationFailed, "save folder must be absolute"));
  }
  std::int64_t saved = 0;
  for (std::size_t i = 0; i < attachments.size(); ++i) {
    const auto& a = *attachments[i];
    auto bytes_job = verified_bytes(a, i < expected.size() ? expected[i] : "", ctx, env.caller);
    auto bytes = co_await std::move(bytes_job);
    if (!bytes) co_return std::unexpected(std::move(bytes.error()));
    const auto name = mail::attachment::sanitize_filename(a.filename, a.mime);
    auto written = files::write_new(folder, name, *bytes);
    if (!written) co_return std::unexpected(std::move(written.error()));
    ++saved;
  }
  co_return done(json{{"saved", saved}});
}

// ---- knowledge ----------------------------------------------------------------------------

// The automatic extraction with its one repair request.
asio::awaitable<Result<kernel::LlmResponse>> ask_knowledge(kernel::LlmClient& llm,
                                                           const kernel::Ctx& ctx,
                                                           const context::MsgCtx& msg,
                                                           const std::string& sent_date) {
  auto request = ai::knowledge(msg, sent_date);
  request.job = kernel::jobs::current_job(ctx);
  auto asking = ai::ask_repaired(llm, std::move(request));
  co_return co_await std::move(asking);
}

asio::awaitable<Outcome> knowledge_step(const Flows& flows, const kernel::Ctx& ctx, RunEnv& env) {
  if (!env.message || env.message->ai_blocked) co_return StepOutcome{outcome::Skipped{}};
  const auto& msg = *env.message;
  // The feature switch and the automatic-extraction setting of the message's account.
  auto wanted_job = read_job<bool>(
      flows.db(),
      [account = msg.account_id](const ::orvel::store::Connection& conn) -> Result<bool> {
        return runner::knowledge_wanted(conn, account);
      });
  auto wanted = co_await std::move(wanted_job);
  if (!wanted) co_return std::unexpected(std::move(wanted.error()));
  if (!*wanted) co_return StepOutcome{outcome::Skipped{}};
  auto worth_job = read_job<bool>(
      flows.db(), [id = msg.message_id, text = msg.text](const ::orvel::store::Connection& conn) {
        return knowledge::worth_extracting(conn, id, text);
      });
  auto worth = co_await std::move(worth_job);
  if (!worth) co_return std::unexpected(std::move(worth.error()));
  if (!*worth) co_return StepOutcome{outcome::Skipped{}};
  auto llm = ctx.service<kernel::LlmClient>();
  if (!llm) co_return std::unexpected(std::move(llm.error()));
  const auto zone = flow_edit::zone_of(ctx.clock().tz());
  const std::string sent_date = knowledge::day_label(msg.sent_at, zone);
  auto answer_job = ask_knowledge(**llm, ctx, msg, sent_date);
  auto answer = co_await std::move(answer_job);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  auto kept =
      knowledge::kept_facts(msg.text, knowledge::facts_of(answer->tool ? &*answer->tool : nullptr));
  auto ports = flows.ports_handle();
  auto stored_job = write_job<std::size_t>(
      flows.db(),
      [&msg, kept = std::move(kept), zone,
       ports](::orvel::store::WriteTx& tx) -> Result<std::size_t> {
        ORVEL_TRY(auto inserted,
                  knowledge::insert_extracted(tx, msg.context_group_id, msg.account_id,
                                              msg.message_id, kept, zone));
        for (const auto& item : inserted) {
          if (!item.proposed) continue;
          namespace ca = contract::actions;
          const kernel::SuggestionProposal proposal{
              .account = kernel::AccountId(msg.account_id),
              .kind = "knowledge",
              .action = ca::kind::KnowledgeUpsert{contract::types::flows::KnowledgeEditAccept{
                  contract::ids::KnowledgeItemId(item.id)}},
              .target = ca::target::Messages{{contract::ids::MessageId(msg.message_id)}},
              .why = "Knowledge from this message",
              .confidence = 0.7F,
              .source_version = msg.message_id};
          ORVEL_TRY_VOID(ports->propose(tx, proposal));
        }
        return inserted.size();
      });
  auto stored = co_await std::move(stored_job);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  co_return done(json{{"created", *stored}});
}

}  // namespace

asio::awaitable<Result<StepOutcome>> Flows::dispatch(std::size_t index, kernel::Ctx ctx,
                                                     RunEnv& env) {
  const FlowStepDef def = env.tpl.steps.at(index);
  std::optional<Bound> bound;
  if (runner::approval_bound(env.tpl.steps, index, env.flow.params)) {
    auto checked_job = check_approval(*this, index, ctx, env);
    auto checked = co_await std::move(checked_job);
    if (!checked) co_return std::unexpected(std::move(checked.error()));
    bound = std::move(*checked);
  }
  std::optional<json> approved;
  std::optional<contract::ids::ApprovalId> approval;
  if (bound) {
    approved = std::move(bound->inputs);
    approval = bound->approval;
  }
  if (std::holds_alternative<step::McpCall>(def)) {
    auto calling = mcp_call_step(ctx, env, approved.value_or(json()), approval);
    co_return co_await std::move(calling);
  }
  if (const auto* a = std::get_if<step::Action>(&def)) {
    auto running = action_step(*this, index, *a, env);
    co_return co_await std::move(running);
  }
  if (const auto* task = std::get_if<step::AiTask>(&def)) {
    auto running = ai_task(ctx, env, task->task, index, approval, std::move(approved));
    co_return co_await std::move(running);
  }
  if (std::holds_alternative<step::CreateDraft>(def)) {
    auto running = draft_step(*this, index, ctx, env);
    co_return co_await std::move(running);
  }
  if (std::holds_alternative<step::Notify>(def)) co_return co_await notify_step(*this, ctx, env);
  if (std::holds_alternative<step::Approve>(def)) {
    auto running = approve_step(*this, index, ctx, env);
    co_return co_await std::move(running);
  }
  if (std::holds_alternative<step::SaveFiles>(def)) {
    auto running = save_step(*this, index, ctx, env, std::move(approved), approval);
    co_return co_await std::move(running);
  }
  if (std::holds_alternative<step::Knowledge>(def)) {
    auto running = knowledge_step(*this, ctx, env);
    co_return co_await std::move(running);
  }
  co_return std::unexpected(kernel::Ctx::not_wired());
}

}  // namespace orvel::flows