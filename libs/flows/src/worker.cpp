#include "orvel/flows/worker.h"

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "orvel/base/log.h"
#include "orvel/base/saturating.h"
#include "orvel/contract/codec.h"

#include "orvel/base/expected.h"
#include "orvel/flows/flow_edit.h"
#include "orvel/flows/helpers.h"
#include "orvel/flows/runner.h"
#include "orvel/kernel/notifier.h"
#include "orvel/kernel/op_frame.h"
#include "orvel/store/connection.h"
#include "orvel/store/write_tx.h"
#include "sqlx.h"
#include "stored_json.h"

namespace orvel::flows {
namespace {

namespace frame = kernel::frame;
using nlohmann::json;

// Marks the run as changed under the flow topic, through the same transaction that changed its
// rows.
void touch(::orvel::store::WriteTx& tx, FlowRunId run) {
  tx.changed_id(contract::enums::Topic::kFlow, std::to_string(run.value()));
}

// The waiting step ends failed with the code, and the run with it.
Result<void> end_waiting(::orvel::store::WriteTx& tx, FlowRunId run, StepRow row, ErrorCode code,
                         RunState state) {
  // The step and the run are written through one transaction with the same code, so the reason for
  // the end can be read from either. The row is a copy taken by value, which lets callers pass one
  // from their own step map.
  row.state = std::string(step_state::kFailed);
  row.error_code = store::code_str(code);
  row.finished_at = tx.now();
  ORVEL_TRY_VOID(store::put_step(tx.conn(), run, row));
  ORVEL_TRY_VOID(store::set_run_state(tx.conn(), run, state, code, tx.now()));
  touch(tx, run);
  return {};
}

struct Reminder {
  std::int64_t account = 0;
  std::string text;
  std::optional<std::int64_t> conversation;
};

Result<std::optional<Reminder>> due_reminder(::orvel::store::WriteTx& tx, ports::FlowPorts& ports,
                                             std::int64_t todo, std::int64_t now) {
  ORVEL_TRY(auto st,
            sqlx::query(tx.conn(),
                        "SELECT t.account_id, t.text, t.due_at, m.conversation_id FROM v_todo t "
                        "LEFT JOIN v_message m ON m.id = t.message_id WHERE t.id = ?1 AND t.status "
                        "= 'open' AND t.owner = 'me' AND t.due_at IS NOT NULL",
                        todo));
  ORVEL_TRY(bool found, sqlx::step(st));
  if (!found) return std::optional<Reminder>{};
  const std::int64_t due = st.column_int64(2);
  // A due time up to the slack ahead still counts as due: exactly now plus kReminderSlackMs is
  // shown, one millisecond later is armed again. The saturating sum keeps a very large now from
  // overflowing.
  if (due > base::sat_add(now, FlowDue::kReminderSlackMs)) {
    // Fired early: armed again for the due time.
    ORVEL_TRY_VOID(
        ports.schedule(tx, kernel::DueKind::kTodoReminder, "todo:" + std::to_string(todo), due));
    return std::optional<Reminder>{};
  }
  return std::optional{Reminder{st.column_int64(0), st.column_text(1), sqlx::opt_int(st, 3)}};
}

// A run that is gone, or whose workflow is, has nothing left to do: the job or timer ends
// there instead of failing.
asio::awaitable<std::expected<void, ApiError>> drive_present(Flows& flows, kernel::Ctx ctx,
                                                             FlowRunId run) {
  // Flows is held by reference across the suspension, so the caller must keep it alive until this
  // coroutine finishes.
  auto driving = flows.drive(std::move(ctx), run);
  auto driven = co_await std::move(driving);
  if (!driven && driven.error().code != ErrorCode::kNotFound) {
    co_return std::unexpected(std::move(driven.error()));
  }
  co_return std::expected<void, ApiError>{};
}

}  // namespace

// Reads the number behind a key: run:12 with the prefix run: gives 12. A key with another prefix
// gives nothing, which callers treat as no work, not as a failure.
std::optional<std::int64_t> parse_subject(std::string_view text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return std::nullopt;
  return db::decimal(text.substr(prefix.size()));
}

asio::awaitable<std::expected<void, ApiError>> FlowWorker::run(kernel::Ctx ctx,
                                                               kernel::JobLease lease) {
  const auto id = parse_subject(lease.subject_key, "run:");
  if (!id) co_return std::expected<void, ApiError>{};
  auto driving = drive_present(*flows_, std::move(ctx), FlowRunId(*id));
  co_return co_await std::move(driving);
}

asio::awaitable<std::expected<void, ApiError>> FlowDue::fire(kernel::Ctx ctx, kernel::DueKind kind,
                                                             std::string target,
                                                             std::int64_t /*generation*/) {
  if (kind == kernel::DueKind::kFlowDaily) {
    const auto flow = parse_subject(target, "flow:");
    if (!flow) co_return std::expected<void, ApiError>{};
    // The clock and zone are read before ctx is moved into drive_present further down; after that
    // move ctx must not be used.
    const std::int64_t now = ctx.clock().now();
    const auto zone = flow_edit::zone_of(ctx.clock().tz());
    auto ports = flows_->ports_handle();
    // The lambda holds its own ports handle and plain values, so it does not depend on this
    // function's locals. Starting the run is one transaction, and driving it begins only once that
    // write has returned.
    auto starting = frame::write<std::optional<FlowRunId>>(
        flows_->db(), [ports, id = FlowId(*flow), now, zone](::orvel::store::WriteTx& tx) {
          return runner::daily_start(tx, *ports, id, now, zone);
        });
    auto started = co_await std::move(starting);
    if (!started) co_return std::unexpected(std::move(started.error()));
    // No run was started for this firing, so there is nothing to drive and the timer ends
    // successfully.
    if (!*started) co_return std::expected<void, ApiError>{};
    auto driving = drive_present(*flows_, std::move(ctx), **started);
    co_return co_await std::move(driving);
  }
  if (kind != kernel::DueKind::kTodoReminder) co_return std::expected<void, ApiError>{};
  const auto todo = parse_subject(target, "todo:");
  if (!todo) co_return std::expected<void, ApiError>{};
  const std::int64_t now = ctx.clock().now();
  auto ports = flows_->ports_handle();
  // A write frame although it mostly reads, because due_reminder may schedule the timer again in
  // the same transaction.
  auto reading = frame::write<std::optional<Reminder>>(
      flows_->db(), [ports, id = *todo, now](::orvel::store::WriteTx& tx) {
        return due_reminder(tx, *ports, id, now);
      });
  auto reminder = co_await std::move(reading);
  if (!reminder) co_return std::unexpected(std::move(reminder.error()));
  if (!*reminder) co_return std::expected<void, ApiError>{};
  // Shown after the transaction, outside the store. Without a notifier in the context the reminder
  // is dropped and the timer still succeeds; a failed notification is returned as the timer's
  // error.
  if (auto notifier = ctx.get<kernel::Notifier>()) {
    auto shown = notifier->notify(runner::todo_notification(
        *todo, (*reminder)->account, (*reminder)->text, (*reminder)->conversation));
    if (!shown) co_return std::unexpected(std::move(shown.error()));
  }
  co_return std::expected<void, ApiError>{};
}

// Applies a decision to the step that waits for it. Approval with an unchanged payload marks the
// step done and queues the run; another decision cancels the run, and a changed payload fails it
// with a conflict. A decision that matches no waiting step changes nothing, so a repeated decision
// has no second effect.
Result<std::optional<FlowRunId>> on_decided_store(::orvel::store::WriteTx& tx,
                                                  ports::FlowPorts& ports,
                                                  const kernel::ApprovalDecided& d) {
  using Out = std::optional<FlowRunId>;
  if (d.kind != kernel::ApprovalKind::kWorkflowStep &&
      d.kind != kernel::ApprovalKind::kExternalWrite) {
    return Out{};
  }
  const auto& conn = tx.conn();
  // The comparison in ORDER BY is 0 for a waiting step and 1 for others, so if several steps carry
  // this approval id, a waiting one comes first.
  ORVEL_TRY(auto waiting,
            sqlx::query(conn,
                        "SELECT run_id, step_id FROM flow_step WHERE approval_id=?1 ORDER BY "
                        "state <> 'awaiting_approval' LIMIT 1",
                        d.approval_id.to_string()));
  ORVEL_TRY(bool found, sqlx::step(waiting));
  if (!found) return Out{};
  const FlowRunId run(waiting.column_int64(0));
  const std::string step_id = waiting.column_text(1);
  ORVEL_TRY(auto steps, store::steps(conn, run));
  const auto it = steps.find(step_id);
  if (it == steps.end() || it->second.state != step_state::kAwaitingApproval) return Out{};
  StepRow row = it->second;
  if (d.decision != kernel::ApprovalDecision::kApprove) {
    ORVEL_TRY_VOID(
        end_waiting(tx, run, std::move(row), ErrorCode::kCancelled, RunState::kCancelled));
    return Out{run};
  }
  // The approval holds only for the payload that was shown, so its hash must equal the step's
  // current input hash. The sizes are compared first because this form of std::equal takes no end
  // for the second range and would read past a shorter one.
  const bool same =
      row.input_hash.size() == d.payload_hash.size() &&
      std::equal(row.input_hash.begin(), row.input_hash.end(), d.payload_hash.begin());
  if (!same) {
    ORVEL_TRY_VOID(end_waiting(tx, run, std::move(row), ErrorCode::kConflict, RunState::kFailed));
    return Out{};
  }
  // Keeps what the step already stored and adds one key: {"n":1} becomes {"n":1,"approved":true}.
  // A missing, unreadable or non-object result is replaced by an empty object first, since setting
  // a key on an array, for example, would throw.
  json result = row.result_json ? parse_or_discarded(*row.result_json) : json();
  if (!result.is_object()) result = json::object();
  result["approved"] = true;
  row.result_json = result.dump();
  row.state = std::string(step_state::kDone);
  row.finished_at = tx.now();
  // The finished step, the running state and the queued run go through the same transaction, so a
  // worker that picks up the run finds the approval already recorded.
  ORVEL_TRY_VOID(store::put_step(conn, run, row));
  ORVEL_TRY_VOID(store::set_run_state(conn, run, RunState::kRunning, std::nullopt, tx.now()));
  ORVEL_TRY_VOID(runner::queue_run(tx, ports, run, tx.now()));
  touch(tx, run);
  return Out{run};
}

// Hooks flows into the three kernel services. They are looked up one after another, and a missing
// one returns its error at once, before the later registrations are made.
Result<void> register_hosts(const kernel::Ctx& ctx, std::shared_ptr<Flows> flows) {
  ORVEL_TRY(auto jobs, ctx.service<kernel::Jobs>());
  jobs->register_worker(kernel::JobKind::kWorkflow, std::make_shared<FlowWorker>(flows));
  ORVEL_TRY(auto timers, ctx.service<kernel::DueScheduler>());
  // One FlowDue serves both timer kinds, as fire() branches on the kind.
  auto due = std::make_shared<FlowDue>(flows);
  timers->register_handler(kernel::DueKind::kFlowDaily, due);
  timers->register_handler(kernel::DueKind::kTodoReminder, due);
  ORVEL_TRY(auto gate, ctx.service<kernel::ApprovalGate>());
  // Runs inside the decision's transaction and holds its own ports handle. The returned run id is
  // dropped, because an approved run has already been queued there.
  kernel::DecisionHandler handler =
      [ports = flows->ports_handle()](
          ::orvel::store::WriteTx& tx,
          const kernel::ApprovalDecided& d) -> std::expected<void, ApiError> {
    ORVEL_TRY_VOID(on_decided_store(tx, *ports, d));
    return {};
  };
  // These two kinds match the filter at the top of on_decided_store; a further kind has to be
  // added in both places.
  gate->on_decided(kernel::ApprovalKind::kWorkflowStep, handler);
  gate->on_decided(kernel::ApprovalKind::kExternalWrite, handler);
  return {};
}

// Works in two phases: one read lists the waiting steps, then each gets its own write that checks
// it again. The result counts only runs ended here, so three listed runs with one decided
// meanwhile give 2. An error stops the sweep, and the steps left over are found again by the next
// one.
asio::awaitable<Result<std::size_t>> sweep_expired(kernel::Ctx ctx, const Flows& flows) {
  const std::int64_t now = ctx.clock().now();
  using Waiting = std::vector<std::pair<FlowRunId, std::string>>;
  auto listing = frame::read<Waiting>(
      flows.db(), [now](const ::orvel::store::Connection& conn) -> Result<Waiting> {
        // A pending approval past its expiry counts as well as one marked expired, so the sweep
        // does not depend on something else having marked it first.
        ORVEL_TRY(auto st,
                  sqlx::query(conn,
                              "SELECT s.run_id, s.step_id FROM flow_run r JOIN flow_step s ON "
                              "s.run_id = r.id JOIN v_approval a ON a.id = s.approval_id WHERE "
                              "r.state = 'paused' AND s.state = 'awaiting_approval' AND (a.state "
                              "= 'expired' OR (a.state = 'pending' AND a.expires_at <= ?1)) "
                              "ORDER BY s.run_id",
                              now));
        Waiting out;
        for (;;) {
          ORVEL_TRY(bool row, sqlx::step(st));
          if (!row) return out;
          out.emplace_back(FlowRunId(st.column_int64(0)), st.column_text(1));
        }
      });
  auto waiting = co_await std::move(listing);
  if (!waiting) co_return std::unexpected(std::move(waiting.error()));
  std::size_t ended = 0;
  for (const auto& [run, step] : *waiting) {
    auto closing =
        frame::write<bool>(flows.db(), [run, step](::orvel::store::WriteTx& tx) -> Result<bool> {
          // Decided meanwhile: left to the decision.
          ORVEL_TRY(auto state, sqlx::one_text(tx.conn(), "SELECT state FROM flow_run WHERE id=?1",
                                               run.value()));
          // Also covers a run with two expired steps: closing the first cancels the run, so the
          // second finds it no longer paused and is not counted again.
          if (!state || *state != "paused") return false;
          ORVEL_TRY(auto steps, store::steps(tx.conn(), run));
          const auto it = steps.find(step);
          if (it == steps.end() || it->second.state != step_state::kAwaitingApproval) return false;
          ORVEL_TRY_VOID(
              end_waiting(tx, run, it->second, ErrorCode::kCancelled, RunState::kCancelled));
          return true;
        });
    auto closed = co_await std::move(closing);
    if (!closed) co_return std::unexpected(std::move(closed.error()));
    if (*closed) ++ended;
  }
  co_return ended;
}

// Sweeps once at the start and then after each wait, until the token is cancelled. The shared
// pointer keeps Flows alive for the sweeps, which take it by reference.
asio::awaitable<void> sweep_loop(kernel::Ctx ctx, std::shared_ptr<Flows> flows,
                                 kernel::CancelToken token) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto id = token.on_cancel([&timer] { timer.cancel(); });
  while (!token.cancelled()) {
    auto sweeping = sweep_expired(ctx, *flows);
    auto swept = co_await std::move(sweeping);
    // A failed sweep is logged and the loop goes on, so a passing store error does not end
    // sweeping for good.
    if (!swept) {
      log::warn("orvel_flows::runner", "expired approval sweep failed",
                {{"code", store::code_str(swept.error().code)}});
    }
    timer.expires_after(kSweepEvery);
    std::error_code ec;
    // Cancelling the timer ends the wait early. The error goes into ec instead of being thrown, so
    // the loop condition decides whether to stop and the line after the loop is still reached.
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  // The callback refers to the local timer, so it has to be removed before the timer is destroyed.
  token.forget(id);
}

}  // namespace orvel::flows
