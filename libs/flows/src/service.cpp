/*
 * Carries a workflow run forward in passes that can stop and resume. Flows::drive claims the run,
 * then execute_once loads its stored state, settles the condition and works through the steps in
 * order, storing each outcome before the next step begins. A later pass therefore skips what is
 * done or skipped and picks up at the first open step. A claim made while the run is taken leaves
 * a request behind, and the holder answers it with another pass. A small cache of knowledge
 * previews sits beside this under its own mutex.
 */
#include "orvel/flows/service.h"

#include <nlohmann/json.hpp>

#include "orvel/base/log.h"
#include "orvel/contract/ai_features.h"
#include "orvel/contract/codec.h"
#include "orvel/flows/ai.h"
#include "orvel/flows/flow_edit.h"
#include "orvel/flows/helpers.h"
#include "orvel/flows/runner.h"
#include "orvel/flows/runs.h"
#include "orvel/flows/templates.h"
#include "orvel/flows/triggers.h"
#include "orvel/flows/writes.h"
#include "orvel/kernel/errors.h"
#include "orvel/kernel/llm_client.h"
#include "orvel/kernel/op_frame.h"
#include "orvel/store/ai_gate.h"
#include "orvel/store/connection.h"
#include "orvel/store/write_tx.h"
#include "stored_json.h"

namespace orvel::flows {
namespace {

namespace frame = kernel::frame;
using nlohmann::json;
constexpr std::string_view kRunnerLog = "orvel_flows::runner";
constexpr std::string_view kCondId = "cond";

// A pass's environment, or the run alone when its template is not a built-in one.
struct Loaded {
  // Read by execute_once only when env is empty; otherwise env.run, a copy of it, is the one used
  // and updated.
  RunRow run;
  std::optional<RunEnv> env;
};

// Gathers what a pass needs within one read: run, flow, template, message and stored steps. A
// missing run or flow is an error, but a missing template is not, so that execute_once can still
// close the run.
Result<Loaded> load_env(const ::orvel::store::Connection& conn, FlowRunId id) {
  ORVEL_TRY(auto run, store::run(conn, id));
  if (!run) return std::unexpected(ApiError(ErrorCode::kNotFound, "workflow run not found"));
  ORVEL_TRY(auto flow, store::flow(conn, run->flow_id));
  if (!flow) return std::unexpected(ApiError(ErrorCode::kNotFound, "workflow not found"));
  auto tpl = templates::get(flow->template_id);
  if (!tpl) return Loaded{std::move(*run), std::nullopt};

  RunEnv env;
  // A run without a thread id has not had its message linked fully, so execute_once is told to
  // store the ids once the message loads.
  env.record_message = !run->thread_id.has_value();
  auto message = run->message_id;
  // The rest of a "sent:" key is the outbox id: "sent:abc" looks up "abc". Until the message turns
  // up, message_id stays empty and execute_once leaves the run waiting.
  if (!message && run->trigger_key.starts_with("sent:")) {
    ORVEL_TRY(auto sent,
              runner::sent_message_of_outbox(conn, std::string_view(run->trigger_key).substr(5)));
    if (sent) {
      // The run has its message for this pass even when the message is deleted and loads no
      // context: nothing would ever link it later, and the run must not wait for good.
      message = sent->first;
      run->message_id = sent->first;
      run->thread_id = sent->second;
      env.record_message = true;
    }
  }
  if (message) {
    ORVEL_TRY(env.message, context::load(conn, *message));
  }
  ORVEL_TRY(env.steps, store::steps(conn, id));
  // Results are keyed by step index and restored from the stored rows, so steps that run in this
  // pass can use what earlier passes produced.
  for (std::size_t i = 0; i < tpl->steps.size(); ++i) {
    const auto found = env.steps.find(store::step_id(i));
    if (found != env.steps.end() && found->second.result_json) {
      env.results.emplace(i, *found->second.result_json);
    }
  }
  // Built from the account ids stored with the run, not the flow's present ones, so editing the
  // flow does not change which accounts a started run names.
  env.caller = runner::workflow_caller(run->id, run->account_ids);
  env.flow = std::move(*flow);
  env.tpl = std::move(*tpl);
  // Copied, not moved, because the next line still moves the same run into Loaded.
  env.run = *run;
  return Loaded{std::move(*run), std::move(env)};
}

// Depends on the flow's parameters as well as the step's place, so the same template can give
// different answers for two flows. execute_once uses it to decide whether an interrupted step may
// run again.
bool is_bound(const RunEnv& env, std::size_t index) {
  return runner::approval_bound(env.tpl.steps, index, env.flow.params);
}

// A stored decision: met only for {"met": true}.
bool answer_met(const StepRow& row) {
  if (!row.result_json) return false;
  const auto value = parse_or_discarded(*row.result_json);
  if (!value.is_object()) return false;
  const auto met = value.find("met");
  return met != value.end() && met->is_boolean() && met->get<bool>();
}

// Writes the form answer_met reads back. The state is done for either answer, so only the result
// tells met from not met.
StepRow cond_row(bool met, std::int64_t at) {
  auto row = runner::empty_step(std::string(kCondId));
  row.state = std::string(step_state::kDone);
  row.result_json = json{{"met", met}}.dump();
  row.finished_at = at;
  return row;
}

}  // namespace

// ---- claims -------------------------------------------------------------------------------

ActiveGuard::~ActiveGuard() {
  // Covers every early exit from drive, including errors. A pointer that is already null means the
  // claim was given up before.
  if (flows_ != nullptr) flows_->release(run_);
}

bool ActiveGuard::take_rerun() noexcept { return flows_ != nullptr && flows_->take_rerun(run_); }

bool ActiveGuard::release_or_rerun() noexcept {
  if (flows_ == nullptr) return false;
  if (flows_->release_or_rerun(run_)) return true;
  // The claim is gone from the map now. Were the pointer kept, the destructor would erase by run
  // id and could remove a claim someone else has taken since.
  flows_ = nullptr;
  return false;
}

// The map value says whether another pass was asked for. The first caller inserts false and gets
// the guard; a second sets it to true and gets nothing, trusting the holder to see the request.
std::optional<ActiveGuard> Flows::claim(FlowRunId run) noexcept {
  std::lock_guard lock(active_mutex_);
  // try_emplace may throw only for lack of memory, which ends the process here (noexcept)
  // rather than leaving the map half changed.
  auto [it, inserted] = active_.try_emplace(run.value(), false);
  if (!inserted) {
    it->second = true;
    return std::nullopt;
  }
  return std::optional<ActiveGuard>(ActiveGuard(*this, run));
}

bool Flows::take_rerun(FlowRunId run) noexcept {
  std::lock_guard lock(active_mutex_);
  const auto it = active_.find(run.value());
  if (it == active_.end()) return false;
  // Reads and clears the request in one go, so three claims refused during a pass lead to one more
  // pass, not three.
  return std::exchange(it->second, false);
}

// Testing for a request and giving up the claim happen under one lock. With a gap between them, a
// claim arriving there would be refused, and its request erased unseen. True means the run is
// still held and needs another pass.
bool Flows::release_or_rerun(FlowRunId run) noexcept {
  std::lock_guard lock(active_mutex_);
  const auto it = active_.find(run.value());
  if (it == active_.end()) return false;
  if (std::exchange(it->second, false)) return true;
  active_.erase(it);
  return false;
}

void Flows::release(FlowRunId run) noexcept {
  std::lock_guard lock(active_mutex_);
  active_.erase(run.value());
}

// ---- knowledge previews ---------------------------------------------------------------------

// Neither answer may leave the cache unusable: a failure (no memory, a lock refused) reads
// as a miss or drops the facts, and the map stays whole.
std::optional<std::vector<contract::types::flows::KnowledgeFactInput>> Flows::preview_get(
    const PreviewKey& key) const noexcept {
  try {
    std::lock_guard lock(preview_mutex_);
    const auto it = previews_.find(key);
    if (it == previews_.end()) return std::nullopt;
    // The facts are copied out before the lock is released, so a later clear cannot touch what the
    // caller holds.
    return it->second;
  } catch (...) {
    return std::nullopt;
  }
}

void Flows::preview_put(PreviewKey key,
                        std::vector<contract::types::flows::KnowledgeFactInput> facts) noexcept {
  try {
    std::lock_guard lock(preview_mutex_);
    // Emptied whole when full, whatever the key: no eviction bookkeeping on the insertion
    // path. Below that, a put for a key already held replaces its facts.
    if (previews_.size() >= kPreviewLimit) previews_.clear();
    previews_.insert_or_assign(std::move(key), std::move(facts));
  } catch (...) {
    // The facts are dropped; a later preview asks the model again.
  }
}

// ---- passes -------------------------------------------------------------------------------

asio::awaitable<Result<FlowRun>> Flows::load_run(FlowRunId run) const {
  // Named first: g++ 12 can destroy a temporary argument of a co_await expression twice.
  auto reading = frame::read<FlowRun>(db_, [run](const ::orvel::store::Connection& conn) {
    return runner::run_dto_by_id(conn, run);
  });
  co_return co_await std::move(reading);
}

// Passes repeat until no request is left. A caller that finds the run claimed gets its stored
// state at once and does not wait for the pass in progress.
asio::awaitable<Result<FlowRun>> Flows::drive(kernel::Ctx ctx, FlowRunId run,
                                              std::optional<kernel::CancelToken> stop) {
  auto guard = claim(run);
  if (!guard) co_return co_await load_run(run);
  for (;;) {
    auto pass = co_await execute_once(ctx, run, stop);
    if (!pass) co_return pass;  // the guard's end releases the run, requests or not
    if (stop && stop->cancelled()) {
      // A stop that came after the run had ended or paused leaves nothing to take up again.
      if (pass->status != RunState::kRunning) co_return pass;
      // Its queued job may have been taken already and found the run claimed: the worker
      // gets it again, or the rest of the run would wait for the next restart.
      auto requeue =
          frame::write<bool>(db_, [this, run](::orvel::store::WriteTx& tx) -> Result<bool> {
            ORVEL_TRY_VOID(runner::queue_run(tx, *ports_, run, tx.now()));
            return true;
          });
      auto queued = co_await std::move(requeue);
      if (!queued) co_return std::unexpected(std::move(queued.error()));
      co_return pass;
    }
    if (guard->take_rerun()) continue;
    // The hook runs while the run is still claimed. A claim made during it is refused but sets the
    // request, which release_or_rerun below then finds.
    if (release_hook_) release_hook_(run);
    if (guard->release_or_rerun()) continue;
    co_return pass;
  }
}

// When step_kinds_ is set it replaces dispatch for every step, while claims, condition and storing
// results stay the same.
asio::awaitable<Result<StepOutcome>> Flows::run_step(std::size_t index, kernel::Ctx ctx,
                                                     RunEnv& env) {
  if (step_kinds_) co_return co_await step_kinds_(index, std::move(ctx), env);
  co_return co_await dispatch(index, std::move(ctx), env);
}

namespace {

// Each write is its own transaction on the single writer.
asio::awaitable<Result<void>> write_job(const ::orvel::store::Db& db,
                                        std::function<Result<void>(::orvel::store::WriteTx&)> f) {
  auto writing =
      frame::write<bool>(db, [f = std::move(f)](::orvel::store::WriteTx& tx) -> Result<bool> {
        ORVEL_TRY_VOID(f(tx));
        return true;
      });
  auto done = co_await std::move(writing);
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> write_step(const ::orvel::store::Db& db, FlowRunId run, StepRow row) {
  auto job = write_job(db, [run, row = std::move(row)](::orvel::store::WriteTx& tx) {
    return writes::record_step(tx, run, row);
  });
  co_return co_await std::move(job);
}

asio::awaitable<Result<void>> write_state(const ::orvel::store::Db& db, FlowRunId run,
                                          RunState state, std::optional<ErrorCode> code) {
  auto job = write_job(db, [run, state, code](::orvel::store::WriteTx& tx) {
    return writes::record_run_state(tx, run, state, code);
  });
  co_return co_await std::move(job);
}

// Every step from `from` on whose row is not "done" gets a "skipped" row, one write each.
asio::awaitable<Result<void>> skip_rest(const ::orvel::store::Db& db, RunEnv& env, std::size_t from,
                                        std::int64_t at) {
  for (std::size_t i = from; i < env.tpl.steps.size(); ++i) {
    const auto id = store::step_id(i);
    const auto stored = env.steps.find(id);
    if (stored != env.steps.end() && stored->second.state == step_state::kDone) continue;
    // Starts from an empty row, so whatever an unfinished step had stored is replaced. If a write
    // fails midway, the rows before it stay skipped, and calling this again simply writes them
    // once more.
    auto row = runner::empty_step(id);
    row.state = std::string(step_state::kSkipped);
    row.finished_at = at;
    auto written = co_await write_step(db, env.run.id, row);
    if (!written) co_return written;
    env.steps[id] = std::move(row);
  }
  co_return Result<void>{};
}

// The condition's decision: met, not met, or the error that kept it from being decided.
asio::awaitable<Result<bool>> decide(const ::orvel::store::Db& db, const kernel::Ctx& ctx,
                                     const RunEnv& env, std::int64_t now) {
  if (std::holds_alternative<condition::Always>(env.tpl.condition)) co_return true;
  if (!env.message) co_return false;
  const auto& msg = *env.message;
  if (const auto* rule = std::get_if<condition::Rule>(&env.tpl.condition)) {
    const auto zone = flow_edit::zone_of(ctx.clock().tz());
    // The query, thread, time and zone are captured by value, so the read does not depend on
    // references into env.
    auto reading = frame::read<bool>(db, [query = rule->query, thread = msg.thread_id, now,
                                          zone](const ::orvel::store::Connection& conn) {
      return runner::eval_rule(conn, query, thread, now, zone);
    });
    co_return co_await std::move(reading);
  }
  // Expects the question form to be the only one left. A further kind of condition needs its own
  // branch above, since std::get throws on a mismatch.
  const auto& question = std::get<condition::Llm>(env.tpl.condition).question;
  if (msg.ai_blocked) co_return false;
  auto switch_on = frame::read<bool>(
      db, [account = msg.account_id](const ::orvel::store::Connection& conn) -> Result<bool> {
        namespace af = contract::ai_features;
        return af::enabled(af::AiFeature::kWorkflows,
                           ::orvel::store::ai_gate::reader(conn, account));
      });
  auto on = co_await std::move(switch_on);
  if (!on) co_return std::unexpected(std::move(on.error()));
  if (!*on) co_return false;
  auto llm = ctx.service<kernel::LlmClient>();
  if (!llm) co_return std::unexpected(std::move(llm.error()));
  auto request = ai::condition(msg, question);
  request.job = kernel::jobs::current_job(ctx);
  // The call gets a fresh cancel token, not the one given to drive, so a stop during the question
  // takes effect only after the answer.
  auto asking = (*llm)->run(std::move(request), nullptr, kernel::CancelToken());
  auto answer = co_await std::move(asking);
  if (!answer) co_return std::unexpected(kernel::to_api_error(answer.error()));
  switch (ai::parse_yes(*answer)) {
    case ai::Yes::kYes:
      co_return true;
    case ai::Yes::kNo:
      co_return false;
    case ai::Yes::kUndecided:
      break;
  }
  // An unclear answer is not taken as no: the run fails with this code and its steps are not
  // marked skipped.
  co_return std::unexpected(ApiError(ErrorCode::kLlmInvalidOutput, "condition answer missing"));
}

// Proceed (true), or the run was closed here (false).
asio::awaitable<Result<bool>> condition_gate(const ::orvel::store::Db& db, const kernel::Ctx& ctx,
                                             RunEnv& env, std::int64_t now) {
  // A stored decision is final, so a resumed run never asks the model twice or changes its mind
  // halfway. If it was not met, the skipping and closing are simply carried out from the start.
  if (const auto stored = env.steps.find(std::string(kCondId)); stored != env.steps.end()) {
    if (answer_met(stored->second)) co_return true;
    auto skipped = co_await skip_rest(db, env, 0, now);
    if (!skipped) co_return std::unexpected(std::move(skipped.error()));
    auto closed = co_await write_state(db, env.run.id, RunState::kDone, std::nullopt);
    if (!closed) co_return std::unexpected(std::move(closed.error()));
    co_return false;
  }
  auto decided = co_await decide(db, ctx, env, now);
  if (!decided) {
    auto failed = co_await write_state(db, env.run.id, RunState::kFailed, decided.error().code);
    if (!failed) co_return std::unexpected(std::move(failed.error()));
    co_return false;
  }
  auto row = cond_row(*decided, now);
  if (*decided) {
    // Stored before the first step runs; a pass that ends right after this resumes with the
    // decision in place.
    auto written = co_await write_step(db, env.run.id, row);
    if (!written) co_return std::unexpected(std::move(written.error()));
    env.steps[row.step_id] = std::move(row);
    co_return true;
  }
  // The decision and the skipped steps go into one transaction. env.steps needs no update, because
  // the pass ends here.
  auto job = write_job(
      db, [run = env.run.id, row, count = env.tpl.steps.size(), now](::orvel::store::WriteTx& tx) {
        return writes::skip_unmet_steps(tx, run, row, count, now);
      });
  auto closed = co_await std::move(job);
  if (!closed) co_return std::unexpected(std::move(closed.error()));
  co_return false;
}

// A failed, waiting, running or unknown step is not passed: execute_once has to handle it first.
bool walk_past(std::string_view state) {
  return state == step_state::kDone || state == step_state::kSkipped;
}

// Records how step `i` ran: true when the run goes on to the next step, false when it
// stopped here (failed, finished, paused or unknown).
asio::awaitable<Result<bool>> settle_step(const ::orvel::store::Db& db, RunEnv& env, FlowRunId id,
                                          std::size_t i, const std::string& step,
                                          const Result<StepOutcome>& ran, std::int64_t finished) {
  const auto base_it = env.steps.find(step);
  // Starting from the stored row keeps fields that this function does not set, such as an action
  // id from earlier.
  StepRow row = base_it != env.steps.end() ? base_it->second : runner::empty_step(step);
  row.step_id = step;
  row.finished_at = finished;
  if (!ran) {
    const auto code = ran.error().code;
    log::info(kRunnerLog, "workflow step failed",
              {{"run", id.value()},
               {"step", static_cast<std::int64_t>(i)},
               {"code", store::code_str(code)}});
    row.state = std::string(step_state::kFailed);
    row.error_code = store::code_str(code);
    // The step goes first, then the run. If only the first write succeeds, the next pass finds a
    // failed step in a running run and closes it as failed.
    auto written = co_await write_step(db, id, row);
    if (!written) co_return std::unexpected(std::move(written.error()));
    auto failed = co_await write_state(db, id, RunState::kFailed, code);
    if (!failed) co_return std::unexpected(std::move(failed.error()));
    co_return false;
  }
  if (auto* done = std::get_if<outcome::Done>(&*ran)) {
    row.state = std::string(step_state::kDone);
    row.result_json = done->result;
    // A result without an action id leaves the stored one in place.
    if (done->action_id) row.action_id = done->action_id;
    auto written = co_await write_step(db, id, row);
    if (!written) co_return std::unexpected(std::move(written.error()));
    // Memory follows only after the write has succeeded, so later steps never build on a result
    // that was not stored.
    env.results[i] = done->result;
    env.steps[step] = std::move(row);
    co_return true;
  }
  // Ends the run early but successfully. If step 1 of four finishes it, steps 2 and 3 counted from
  // zero are marked skipped before the run is set to done.
  if (auto* finish = std::get_if<outcome::Finish>(&*ran)) {
    row.state = std::string(step_state::kDone);
    row.result_json = finish->result;
    auto written = co_await write_step(db, id, row);
    if (!written) co_return std::unexpected(std::move(written.error()));
    env.results[i] = finish->result;
    env.steps[step] = std::move(row);
    auto skipped = co_await skip_rest(db, env, i + 1, finished);
    if (!skipped) co_return std::unexpected(std::move(skipped.error()));
    auto closed = co_await write_state(db, id, RunState::kDone, std::nullopt);
    if (!closed) co_return std::unexpected(std::move(closed.error()));
    co_return false;
  }
  // The run goes on, but env.results gets no entry, so a later step cannot count on a result at
  // this index.
  if (std::holds_alternative<outcome::Skipped>(*ran)) {
    row.state = std::string(step_state::kSkipped);
    auto written = co_await write_step(db, id, row);
    if (!written) co_return std::unexpected(std::move(written.error()));
    env.steps[step] = std::move(row);
    co_return true;
  }
  // Nothing is written here, not even finished_at; the rows stay as they are stored.
  if (std::holds_alternative<outcome::Paused>(*ran)) co_return false;
  // Whatever outcome is left lands here, so a newly added kind would be recorded as unknown until
  // it gets its own branch.
  row.state = std::string(step_state::kUnknown);
  auto written = co_await write_step(db, id, row);
  if (!written) co_return std::unexpected(std::move(written.error()));
  auto unknown = co_await write_state(db, id, RunState::kUnknown, std::nullopt);
  if (!unknown) co_return std::unexpected(std::move(unknown.error()));
  co_return false;
}

}  // namespace

// The checks run in a fixed order: template, run state, message, accounts, condition, then steps.
// Every normal way out reads the run again, so the caller sees what is stored and not this pass's
// copy. Errors are returned only when reading or storing fails; a failing step shows in the run's
// state.
asio::awaitable<Result<FlowRun>> Flows::execute_once(kernel::Ctx ctx, FlowRunId id,
                                                     std::optional<kernel::CancelToken> stop) {
  auto loading = frame::read<Loaded>(
      db_, [id](const ::orvel::store::Connection& conn) { return load_env(conn, id); });
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  if (!loaded->env) {
    // A run that has ended or waits keeps its state: a pass never rewrites one that is not
    // running, not even when its template has gone since.
    if (loaded->run.state != run_state_text(RunState::kRunning)) co_return co_await load_run(id);
    auto failed = co_await write_state(db_, id, RunState::kFailed, ErrorCode::kUnsupported);
    if (!failed) co_return std::unexpected(std::move(failed.error()));
    co_return co_await load_run(id);
  }
  RunEnv& env = *loaded->env;
  // The stored text itself: one that does not read is not "running" and is left alone.
  if (env.run.state != run_state_text(RunState::kRunning)) {
    co_return co_await load_run(id);
  }
  const bool has_message = env.run.message_id.has_value() || env.message.has_value();
  // The sent message is not known yet. The run stays in the running state, untouched, for a later
  // pass to try again.
  if (!has_message && env.run.trigger_key.size() >= 5 && env.run.trigger_key.starts_with("sent:")) {
    co_return co_await load_run(id);
  }
  // Waiting for the body matters only before the condition is decided; once its row exists, the
  // run goes on regardless.
  if (!env.steps.contains(std::string(kCondId)) &&
      runner::waits_for_body(env.run.trigger_key, env.message ? &*env.message : nullptr)) {
    co_return co_await load_run(id);
  }
  // One time serves the condition and the rows it skips, while each step that runs takes its own
  // finishing time.
  const std::int64_t now = ctx.clock().now();
  if (env.message && env.record_message) {
    auto attach = write_job(db_, [id, message = env.message->message_id,
                                  thread = env.message->thread_id](::orvel::store::WriteTx& tx) {
      return runner::attach_message(tx.conn(), id, message, thread);
    });
    auto attached = co_await std::move(attach);
    if (!attached) co_return std::unexpected(std::move(attached.error()));
    env.run.message_id = env.message->message_id;
    env.run.thread_id = env.message->thread_id;
  }
  // Checked before the condition, so a message from an account outside the run never reaches the
  // model or a step.
  if (env.message && std::ranges::find(env.run.account_ids, AccountId(env.message->account_id)) ==
                         env.run.account_ids.end()) {
    auto failed = co_await write_state(db_, id, RunState::kFailed, ErrorCode::kPermissionDenied);
    if (!failed) co_return std::unexpected(std::move(failed.error()));
    co_return co_await load_run(id);
  }
  auto proceed = co_await condition_gate(db_, ctx, env, now);
  if (!proceed) co_return std::unexpected(std::move(proceed.error()));
  if (!*proceed) co_return co_await load_run(id);

  for (std::size_t i = 0; i < env.tpl.steps.size(); ++i) {
    const auto step = store::step_id(i);
    const auto stored = env.steps.find(step);
    const std::string state = stored == env.steps.end() ? "" : stored->second.state;
    // Comes before the stop check on purpose of order: if all steps are passed already, a stopped
    // pass still reaches the end and closes the run as done.
    if (walk_past(state)) continue;
    if (stop && stop->cancelled()) co_return co_await load_run(id);
    if (state == step_state::kFailed) {
      // No code is given for the run here, as the step's own row is where settle_step put it.
      auto failed = co_await write_state(db_, id, RunState::kFailed, std::nullopt);
      if (!failed) co_return std::unexpected(std::move(failed.error()));
      co_return co_await load_run(id);
    }
    if (state == step_state::kAwaitingApproval) {
      auto paused = co_await write_state(db_, id, RunState::kPaused, std::nullopt);
      if (!paused) co_return std::unexpected(std::move(paused.error()));
      co_return co_await load_run(id);
    }
    // A step that is not bound to approval may run again after an interruption and falls through
    // to run_step. The stored row is sure to exist here, since a missing one gives an empty state.
    if ((state == step_state::kRunning || state == step_state::kUnknown) && is_bound(env, i)) {
      // It may have written outside the machine: never repeated.
      auto row = stored->second;
      row.state = std::string(step_state::kUnknown);
      auto written = co_await write_step(db_, id, row);
      if (!written) co_return std::unexpected(std::move(written.error()));
      auto unknown = co_await write_state(db_, id, RunState::kUnknown, std::nullopt);
      if (!unknown) co_return std::unexpected(std::move(unknown.error()));
      co_return co_await load_run(id);
    }

    auto ran = co_await run_step(i, ctx, env);
    const std::int64_t finished = ctx.clock().now();
    auto settled = co_await settle_step(db_, env, id, i, step, ran, finished);
    if (!settled) co_return std::unexpected(std::move(settled.error()));
    // The run stopped at this step, and settle_step has already stored whatever state it needed.
    if (!*settled) co_return co_await load_run(id);
  }
  // Reached only when every step is done or skipped, including a template with no steps at all.
  auto done = co_await write_state(db_, id, RunState::kDone, std::nullopt);
  if (!done) co_return std::unexpected(std::move(done.error()));
  log::info(kRunnerLog, "workflow run done", {{"run", id.value()}});
  co_return co_await load_run(id);
}

}  // namespace orvel::flows
