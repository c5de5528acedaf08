// The views and to-do learning operations: status, a run over the caller's context groups,
// and accepting a proposal, edited or not, as journaled actions.
#include <nlohmann/json.hpp>

#include "ops/ops_bodies.h"
#include "orvel/kernel/llm_client.h"
#include "orvel/store/connection.h"
#include "orvel/store/db.h"
#include "orvel/store/write_tx.h"
#include "orvel/triage/learning.h"
#include "orvel/triage/learning_run.h"
#include "orvel/triage/teach.h"
#include "orvel/triage/todo_learning.h"

namespace orvel::triage::ops::bodies {

namespace {

// The shared path of both learning operations; only the loop value tells them apart. The call is
// taken by value, so its accounts stay alive in the coroutine frame while the run is awaited.
asio::awaitable<ApiResult<ct::LearnProposeOutput>> propose_with(Call<> call, learning::Loop loop,
                                                                bool force) {
  ORVEL_CO_TRY(const store::Db* db, kernel::frame::detail::context_db(call.ctx));
  // A missing model client ends the call here, before a run is started. The local also keeps the
  // client available until the awaited run is over.
  auto llm = call.ctx.service<kernel::LlmClient>();
  if (!llm) co_return std::unexpected(std::move(llm.error()));
  auto running = learning::propose(*db, *llm, loop, call.accounts, call.now, force);
  auto ran = co_await std::move(running);
  if (!ran) co_return std::unexpected(std::move(ran.error()));
  ct::LearnProposeOutput out;
  out.outcome = ran->outcome;
  // A run can succeed without leaving a notice. The id is then unset and the outcome alone tells
  // the client what happened.
  if (ran->notice) out.notice_id = contract::ids::NoticeId(*ran->notice);
  co_return out;
}

}  // namespace

ApiResult<ct::LearningStatus> learning_status(const store::Connection& conn, const Call<>& call,
                                              const Empty& /*input*/) {
  // The call's time is passed in, so the status is worked out for one fixed instant.
  return learning::status(conn, call.accounts, call.now);
}

asio::awaitable<ApiResult<ct::LearnProposeOutput>> learning_propose(
    Call<> call, ct::LearningProposeInput input) {
  // Without an explicit force the run is an ordinary one; the decision whether there is enough to
  // learn from is left to learning::propose.
  co_return co_await propose_with(std::move(call), learning::Loop::kViews,
                                  input.force.value_or(false));
}

ApiResult<ct::TodoLearningStatus> todo_learning_status(const store::Connection& conn,
                                                       const Call<>& call, const Empty& /*input*/) {
  return todo_learning::status(conn, call.accounts, call.now);
}

asio::awaitable<ApiResult<ct::LearnProposeOutput>> todo_learning_propose(
    Call<> call, ct::TodoLearningProposeInput input) {
  // Passes kTodos where learning_propose passes kViews; a change to error handling or output
  // belongs in propose_with, so that both stay alike.
  co_return co_await propose_with(std::move(call), learning::Loop::kTodos,
                                  input.force.value_or(false));
}

ApiResult<contract::wire::Page<ct::DecidedItem>> learning_decided(
    const store::Connection& conn, const Call<>& call, const ct::LearningDecidedInput& input) {
  // An absent list has to stay absent here, just as an empty one has to stay present, because
  // db::narrowed receives the optional itself. That is why the vector is created before the loop
  // and not by the first id.
  std::optional<std::vector<std::int64_t>> requested;
  if (input.account_ids) {
    requested.emplace();
    for (const auto& a : *input.account_ids) requested->push_back(a.value());
  }
  return teach::decided(conn, db::narrowed(call.accounts, requested), input);
}

ApiResult<ct::LearningAcceptOutput> learning_accept(store::WriteTx& tx,
                                                    const Call<kernel::ActionsApi>& call,
                                                    const ct::LearningAcceptInput& input) {
  // Accepting writes through the actions service on behalf of the caller, in the transaction given
  // by the frame. An error returned from here fails the operation as a whole.
  return learning::accept(tx, call.accounts, input, call.now, *call.service, call.caller);
}

}  // namespace orvel::triage::ops::bodies
