/*
 * Takes one MCP tool call from the first check to its journal row. call_tool makes a reservation
 * in the journal queue, awaits answer_call, then awaits journal_call, and only then returns the
 * answer. Inside answer_call, run_call does the gating in a fixed order (client record, the MCP
 * switch, tool, scope, arguments, context) and hands the work either to request_send_step or to
 * the dispatcher. Refusals travel up as ApiError values and become an error answer in answer_call,
 * which also builds the row, so refused calls are journaled like successful ones as long as the
 * client's record can still be read.
 */
#include "orvel/mcp/pipeline.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "orvel/base/log.h"
#include "orvel/base/saturating.h"
#include "orvel/contract/actions.h"
#include "orvel/contract/operation.h"
#include "orvel/contract/types/compose.h"
#include "orvel/contract/types/draft.h"
#include "orvel/kernel/dispatcher.h"
#include "orvel/kernel/drafts_api.h"
#include "orvel/kernel/op_frame.h"
#include "orvel/mcp/filter.h"
#include "orvel/mcp/journal.h"
#include "orvel/mcp/request_send.h"
#include "orvel/mcp/scopes.h"
#include "orvel/mcp/tools.h"
#include "orvel/store/connection.h"
#include "orvel/store/write_tx.h"

namespace orvel::mcp {
namespace {

using nlohmann::json;
namespace cc = contract::types::compose;
template <class T>
using Task = asio::awaitable<Result<T>>;

constexpr std::string_view kPipelineTarget = "orvel_mcp::pipeline";
constexpr std::string_view kUnknownTool = "unknown";

ApiError denied(const char* message) { return fail(ErrorCode::kPermissionDenied, message); }
// Shared by a draft that does not exist and one in an account the client may not use, so the
// answer does not tell a client which of the two it hit.
ApiError draft_not_found() { return fail(ErrorCode::kNotFound, "draft not found"); }
ApiError not_wired() { return fail(ErrorCode::kInternal, "service not wired"); }

// What one call carries from step to step.
struct Run {
  std::shared_ptr<const Session> session;
  // A plain reference: the service is owned through the session, which the Run holds as well.
  const McpService& service;
  // May be null; dispatch, checked_draft and request_send_step each test it before use and answer
  // "service not wired".
  const kernel::Dispatcher* dispatcher = nullptr;
  ClientRecord record;
  kernel::Caller caller;
  // Refers to the JSON held in answer_call's frame, which stays suspended for as long as any step
  // uses this Run.
  const json& args;
};

// A system caller holding every scope: reads the draft whatever the client holds.
kernel::Caller draft_reader() {
  // This caller carries none of the client's limits, so whoever reads with it must compare the
  // account and the origin against the client, as checked_draft does.
  kernel::Caller caller = kernel::Caller::system();
  caller.scopes = {Scope::kRead, Scope::kDraft, Scope::kOrganize, Scope::kSend, Scope::kAdmin};
  return caller;
}

// Operation, caller and input are taken by value because the coroutine starts only when awaited,
// by which time temporaries from the calling expression are gone.
Task<json> dispatch(const kernel::Dispatcher* dispatcher, std::string op, kernel::Caller caller,
                    json input) {
  if (dispatcher == nullptr) co_return std::unexpected(not_wired());
  auto calling = dispatcher->call(std::move(op), std::move(caller), std::move(input));
  co_return co_await std::move(calling);
}

// The draft as draft.get answers it, read whole as the record: in one of the client's
// accounts and made over MCP.
Task<cc::Draft> checked_draft(const Run& run, const contract::ids::DraftId& id) {
  if (run.dispatcher == nullptr) co_return std::unexpected(not_wired());
  auto reading =
      run.dispatcher->call_typed<cc::Draft>("draft.get", draft_reader(), cc::DraftIdInput{id});
  auto draft = co_await std::move(reading);
  if (!draft) {
    if (draft.error().code == ErrorCode::kNotFound) co_return std::unexpected(draft_not_found());
    co_return std::unexpected(std::move(draft.error()));
  }
  const auto& accounts = run.caller.accounts;
  // An unset account list sets no limit, while an empty list matches no draft at all.
  if (accounts && std::find(accounts->begin(), accounts->end(), AccountId(draft->account_id)) ==
                      accounts->end()) {
    co_return std::unexpected(draft_not_found());
  }
  // Tested after the account, so a draft in a foreign account answers "not found" and its origin
  // is not revealed.
  if (draft->origin != contract::enums::Origin::kMcp) {
    co_return std::unexpected(
        denied("only drafts created over MCP can be changed or sent by a client"));
  }
  co_return std::move(*draft);
}

// One member of a tool's arguments, read before the operation reads them all; a refusal is
// the one the operation itself would give.
template <class T>
Result<T> member(const json& args, const std::string& key) {
  // On JSON that is not an object, find returns end(), so such arguments end as an input mismatch
  // too.
  const auto found = args.find(key);
  if (found == args.end()) return std::unexpected(contract::input_mismatch());
  auto read = contract::from_value<T>(*found);
  if (!read) return std::unexpected(contract::input_mismatch());
  return std::move(*read);
}

// Holding the organize scope is not enough for apply_action: the kind itself must be marked with
// that scope. A kind marked with any other scope is refused even if the client holds that scope as
// well.
Result<void> check_action_kind(const json& args) {
  ORVEL_TRY(auto kind, member<contract::actions::ActionKind>(args, "kind"));
  const auto& meta = contract::actions::meta(contract::actions::tag_of(kind));
  if (meta.mcp_scope != Scope::kOrganize)
    return std::unexpected(denied("action not available over MCP"));
  return {};
}

// request_send: files the approval request; nothing is sent here.
Task<json> request_send_step(const Run& run) {
  if (run.dispatcher == nullptr) co_return std::unexpected(not_wired());
  // A refusal for draft.send ends the step here, before the arguments are decoded or the draft is
  // read.
  ORVEL_CO_TRY_VOID(run.dispatcher->entry("draft.send", run.caller, json::object()));
  ORVEL_CO_TRY(auto in, contract::decode_input<contract::types::compose::DraftSendInput>(run.args));
  if (in.track_days) {
    co_return std::unexpected(
        fail(ErrorCode::kValidationFailed,
             "trackDays is not accepted by request_send; set it on the draft with update_draft"));
  }
  auto checking = checked_draft(run, in.draft_id);
  auto draft = co_await std::move(checking);
  if (!draft) co_return std::unexpected(std::move(draft.error()));
  // The client must name the revision it last saw. If it sends 4 and the draft is at 5, the call
  // ends in a conflict whose details carry both numbers, and no approval is filed for content the
  // client has not seen.
  if (draft->rev != in.rev) {
    ApiError changed(ErrorCode::kConflict, "draft changed");
    changed.details = contract::error::details::Revision{in.rev, draft->rev};
    co_return std::unexpected(std::move(changed));
  }
  const auto recipients = request_send::recipients(*draft);
  // Needed before the allowlist loop, which an empty list would pass without a single check.
  if (recipients.empty()) {
    co_return std::unexpected(fail(ErrorCode::kValidationFailed, "draft has no recipients"));
  }
  // One address off the list refuses the whole request; the recipients are not trimmed to the
  // permitted ones.
  for (const auto& address : recipients) {
    if (!scopes::allowlisted(run.record.send_allowlist, address)) {
      co_return std::unexpected(denied("a recipient is not on this client's send allowlist"));
    }
  }
  // The dereference relies on run_call, which refuses a session without a context before it builds
  // the Run.
  const auto& ctx = *run.session->ctx();
  auto kdb = ctx.get<kernel::KernelDb>();
  auto drafts = ctx.get<kernel::DraftsApi>();
  auto gate = ctx.get<kernel::ApprovalGate>();
  if (!kdb || !drafts || !gate) co_return std::unexpected(not_wired());
  auto service = run.session->service();
  const auto waiting = service->broker().waiting_for(draft->draft_id);
  // Preparation is skipped only when an approval already waits for this draft from the same client
  // at the same revision. With client A waiting at revision 3, a repeat by A at 3 skips it, while
  // A at 4 or client B at 3 prepares again.
  if (!waiting || waiting->client != run.record.id || waiting->revision != in.rev) {
    auto preparing = drafts->prepare_send(draft->draft_id, in.rev);
    ORVEL_CO_TRY_VOID(co_await std::move(preparing));
  }
  request_send::Ask ask{
      .caller = run.caller,
      .client = run.record.id,
      .draft = draft->draft_id,
      .account = AccountId(draft->account_id),
      .rev = in.rev,
      .recipients = recipients,
      .expires_at = base::sat_add(service->clock().now(), request_send::kValidityMs),
      .subject = draft->subject};
  // The write job's captures are const copies, so it reports the broker's approval id through this
  // shared object, which stays readable here even when the job fails.
  auto slot = std::make_shared<std::optional<contract::ids::ApprovalId>>();
  auto requesting = kernel::kstore::write<request_send::Requested>(
      *kdb, [service, gate, drafts, ask, slot](store::WriteTx& tx) {
        return request_send::request(tx, *service, *gate, *drafts, ask, *slot);
      });
  auto requested = co_await std::move(requesting);
  if (!requested) {
    // The broker is not rolled back with the transaction.
    if (*slot) service->broker().forget(**slot);
    co_return std::unexpected(std::move(requested.error()));
  }
  // Runs only after the write succeeded. A request that created nothing new still gets the
  // approval and its expiry as its answer, but causes no second notification.
  if (requested->created) {
    request_send::notify(ctx, run.record, requested->approval, AccountId(draft->account_id),
                         recipients);
    log::info(kPipelineTarget, "mcp send approval requested",
              {{"client", run.record.id.value()},
               {"recipients", static_cast<std::int64_t>(recipients.size())}});
  }
  co_return request_send::requested_json(requested->approval, AccountId(draft->account_id),
                                         requested->expires_at, recipients.size());
}

ApiError cancelled() { return fail(ErrorCode::kCancelled, "cancelled"); }

// Steps 2 to 9: the answer of the call, before it is journaled.
Task<json> run_call(const std::shared_ptr<const Session>& session, const ToolCall& call,
                    const json& args, std::optional<ClientRecord>& record_out) {
  ORVEL_CO_TRY(auto record, session->record());
  record_out = record;
  const auto& service = *session->service();
  auto reading = kernel::frame::read<bool>(
      service.db(),
      [](const store::Connection& conn) -> Result<bool> { return clients::mcp_enabled(conn); });
  auto enabled = co_await std::move(reading);
  // A failed read of the switch counts as off, so a database error refuses the call.
  if (!enabled || !*enabled) {
    co_return std::unexpected(
        ApiError(ErrorCode::kPermissionDenied, "MCP access is turned off in orvel"));
  }
  const ToolDef* tool = tools::find(call.name);
  if (tool == nullptr) co_return std::unexpected(fail(ErrorCode::kNotFound, "unknown tool"));
  // Scopes are compared for equality and none implies another: a client with only kSend cannot use
  // a kRead tool.
  if (std::find(record.scopes.begin(), record.scopes.end(), tool->scope) == record.scopes.end()) {
    co_return std::unexpected(
        fail(ErrorCode::kInsufficientScope, "client lacks the required scope"));
  }
  // Checked after tool and scope, so those refusals win over unreadable arguments.
  if (!call.arguments_readable) {
    co_return std::unexpected(contract::input_mismatch());
  }
  if (!session->ctx()) co_return std::unexpected(not_wired());
  Run run{session, service, service.dispatcher(), record, service.caller_for(record), args};
  if (tool->name == "request_send") {
    auto sending = request_send_step(run);
    auto out = co_await std::move(sending);
    if (!out) co_return out;
    co_return filter::filter_output(std::move(*out), run.caller.accounts);
  }
  if (tool->name == "update_draft") {
    // Only the id is read here, to check the draft before anything changes; the operation receives
    // the full arguments afterwards.
    auto id = member<contract::ids::DraftId>(args, "draftId");
    if (!id) co_return std::unexpected(std::move(id.error()));
    auto checking = checked_draft(run, *id);
    auto draft = co_await std::move(checking);
    if (!draft) co_return std::unexpected(std::move(draft.error()));
  } else if (tool->name == "apply_action") {
    ORVEL_CO_TRY_VOID(check_action_kind(args));
  }
  // A cancel that comes before the operation starts ends the call; once it runs, it runs to
  // its end, since what it changed (a queued write, an action) stays changed and the row
  // must say so.
  if (call.cancel.cancelled()) co_return std::unexpected(cancelled());
  auto running = dispatch(run.dispatcher, std::string(tool->operation), run.caller, args);
  auto out = co_await std::move(running);
  if (!out) co_return out;
  co_return filter::filter_output(std::move(*out), run.caller.accounts);
}

// Any output without a string actionId that parses as a UUID gives no id; that is normal and does
// not fail the call.
std::optional<contract::ids::ActionId> action_of(const json& output) {
  if (!output.is_object()) return std::nullopt;
  const auto found = output.find("actionId");
  if (found == output.end() || !found->is_string()) return std::nullopt;
  auto uuid = contract::Uuid::parse(found->get<std::string>());
  if (!uuid) return std::nullopt;
  return contract::ids::ActionId(*uuid);
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  const auto span = std::chrono::steady_clock::now() - start;
  // A negative span cast to unsigned would become a huge duration. Fractions are cut off: 1.9 ms
  // gives 1.
  if (span.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(span).count());
}

// The answer and the journal row, both made from the state at the call's end (no row when
// the client was revoked or re-keyed meanwhile).
struct AnsweredCall {
  ToolAnswer answer;
  std::optional<journal::McpCallRecord> row;
};

asio::awaitable<AnsweredCall> answer_call(std::shared_ptr<const Session> session, ToolCall call) {
  // Starts after call_tool's reservation, so waiting for the journal queue is not part of the
  // duration.
  const auto start = std::chrono::steady_clock::now();
  const json args = call.arguments ? call.arguments->json() : json::object();
  std::optional<ClientRecord> first;
  auto running = run_call(session, call, args, first);
  auto result = co_await std::move(running);

  AnsweredCall out;
  auto& answer = out.answer;
  journal::McpCallRecord row;
  if (result) {
    row.result_code = journal::kOk;
    // Must come before the next line, which moves the result away.
    row.action_id = action_of(*result);
    answer.value.json() = std::move(*result);  // an attachment's Base64 is not copied
  } else {
    row.result_code = journal::code_text(result.error().code);
    answer.value = error_json(result.error());
    answer.is_error = true;
  }
  // A client revoked or re-keyed meanwhile gets no row.
  if (auto record = session->record()) {
    std::vector<AccountId> mentioned;
    filter::mentioned_accounts(args, mentioned);
    if (!answer.is_error) filter::mentioned_accounts(answer.value.json(), mentioned);
    for (const auto account : mentioned) {
      // Keeps only accounts the client holds at the call's end. With A and B held, a call
      // mentioning A and C records A; one mentioning only C records nothing here and falls back to
      // both A and B below.
      if (std::find(record->accounts.begin(), record->accounts.end(), account) !=
          record->accounts.end()) {
        row.account_ids.push_back(account);
      }
    }
    if (row.account_ids.empty()) row.account_ids = record->accounts;
    row.client = record->id;
    // The name comes from the client, so it is stored only when it matches a known tool; other
    // text is recorded as "unknown".
    row.tool = tools::find(call.name) != nullptr ? call.name : std::string(kUnknownTool);
    row.digest = journal::digest(args);
    row.duration_ms = elapsed_ms(start);
    row.created_at = session->service()->clock().now();
    out.row = std::move(row);
  }
  co_return out;
}

asio::awaitable<void> journal_call(std::shared_ptr<const Session> session,
                                   std::optional<journal::McpCallRecord> row, bool ok) {
  if (row) {
    const auto& service = *session->service();
    auto writing = service.journal_queue().append(service.db(), std::move(*row));
    // A failed journal write is logged and goes no further: the operation has already run, and the
    // client still gets its answer.
    if (auto written = co_await std::move(writing); !written) {
      log::warn(kPipelineTarget, "mcp journal write failed",
                {{"code", contract::error::wire_name(written.error().code)}});
    }
  }
  log::info(kPipelineTarget, "mcp tool call", {{"client", session->client().value()}, {"ok", ok}});
}

}  // namespace

asio::awaitable<ToolAnswer> call_tool(std::shared_ptr<const Session> session, ToolCall call) {
  // The row's write job waits for the writer while the call runs.
  const auto& service = *session->service();
  co_await service.journal_queue().reserve(service.db());
  auto answering = answer_call(session, std::move(call));
  auto answered = co_await std::move(answering);
  // The row is moved out while is_error is read from the answer; they are separate members, so the
  // order in which the arguments are evaluated does not matter.
  auto journaling = journal_call(session, std::move(answered.row), !answered.answer.is_error);
  co_await std::move(journaling);
  co_return std::move(answered.answer);
}

}  // namespace orvel::mcp
