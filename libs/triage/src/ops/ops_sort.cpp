// The hand-sorting session operations: the queue of recent conversations, one decision
// (moved by a journaled recategorize when the view changes) and taking one back.
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ops/ops_bodies.h"
#include "orvel/contract/actions.h"
#include "orvel/contract/types/triage_ops.h"
#include "orvel/kernel/actions_api.h"
#include "orvel/kernel/op_frame.h"
#include "orvel/store/connection.h"
#include "orvel/store/db.h"
#include "orvel/store/write_tx.h"
#include "orvel/triage/db.h"
#include "orvel/triage/sort.h"

namespace orvel::triage::ops::bodies {

namespace {

namespace act = contract::actions;
namespace ct = contract::types::triage;
using kernel::ApiResult;
using kernel::frame::Call;

// Nothing is recorded about what was handed out: conversations to be skipped have to be named by
// the caller in the exclude list, and an absent list skips none.
ApiResult<ct::SortQueue> sort_queue(const store::Connection& conn, const Call<>& call,
                                    const ct::SortQueueInput& input) {
  // Absent and empty are kept apart: without a list in the input this stays unset, while an empty
  // list becomes an empty vector, and db::narrowed receives the difference.
  std::optional<std::vector<std::int64_t>> requested;
  if (input.account_ids) {
    requested.emplace();
    for (const auto& a : *input.account_ids) requested->push_back(a.value());
  }
  // The front end sends the flag; without it the session sorts the Inbox.
  ORVEL_TRY(auto items, sort::queue(conn, db::narrowed(call.accounts, requested), input.limit,
                                    call.now, input.exclude.value_or(std::vector<std::int64_t>{}),
                                    input.archived.value_or(false)));
  ct::SortQueue out;
  out.items.reserve(items.size());
  // The items are moved from, which is fine because the local list is not read again.
  for (auto& item : items) {
    out.items.push_back({std::move(item.thread), contract::ids::MessageId(item.message_id),
                         std::move(item.current), std::move(item.ai_view)});
  }
  return out;
}

// Holds what both writing operations of the session need. The service is shared so that the write
// closures can keep it alive; the store is only pointed to.
struct SortServices {
  std::shared_ptr<kernel::ActionsApi> actions;
  const store::Db* db = nullptr;
};

// Stops at the first lookup that fails, so neither operation opens a write unless both are found.
ApiResult<SortServices> sort_services(const Call<>& call) {
  SortServices out;
  ORVEL_TRY(out.actions, call.ctx.service<kernel::ActionsApi>());
  ORVEL_TRY(out.db, kernel::frame::detail::context_db(call.ctx));
  return out;
}

// The decision and the move it may cause share one write transaction, so a failed move does not
// leave a decision behind. sort::decide_with judges the decision and calls back into the actions
// service when it has something to apply.
asio::awaitable<ApiResult<ct::SortDecision>> sort_decide(Call<> call, ct::SortDecideInput input) {
  // "move" is refused by the decision itself, inside the write, after the services are found.
  const auto given = input.source.value_or(ct::DecisionSource::kSort);
  // Translates the contract's source into the module's own type. Whatever is neither review nor
  // move counts as sort, which is also what an absent source becomes.
  const DecisionSource source = given == ct::DecisionSource::kReview ? DecisionSource::kReview
                                : given == ct::DecisionSource::kMove ? DecisionSource::kMove
                                                                     : DecisionSource::kSort;
  ORVEL_CO_TRY(auto services, sort_services(call));
  auto writing = kernel::frame::write<ct::SortDecision>(
      *services.db,
      [actions = services.actions, caller = call.caller, accounts = call.accounts, now = call.now,
       source, input = std::move(input)](store::WriteTx& tx) -> ApiResult<ct::SortDecision> {
        // The options come from sort::decide_with and must be passed through unchanged; the other
        // callers of apply_with in these operations pass empty ones. The callback refers to the
        // closure's captures and may only be used during the call below.
        const SortApply apply = [&](const act::ActionRequest& request,
                                    const kernel::ApplyOptions& options) {
          return actions->apply_with(tx, caller, request, options);
        };
        ORVEL_TRY(auto decided, sort::decide_with(tx, accounts, input.thread_id.value(), input.view,
                                                  now, source, input.note, apply));
        // The action id starts out absent and stays so when the decision moved nothing.
        ct::SortDecision out{.decision_id = decided.decision_id,
                             .action_id = std::nullopt,
                             .agreed = decided.agreed};
        // The decision holds its action id as text, while the output needs a typed one. Text that
        // does not parse leaves the field absent, and the decision still succeeds.
        if (decided.action_id) {
          if (auto uuid = contract::Uuid::parse(*decided.action_id)) {
            out.action_id = contract::ids::ActionId(*uuid);
          }
        }
        return out;
      });
  co_return co_await std::move(writing);
}

// Taking back the decision and undoing its action happen in one transaction, so an error in either
// leaves both as they were.
asio::awaitable<ApiResult<contract::wire::Empty>> sort_undo(Call<> call, ct::SortUndoInput input) {
  ORVEL_CO_TRY(auto services, sort_services(call));
  auto writing = kernel::frame::write<contract::wire::Empty>(
      *services.db,
      [actions = services.actions, caller = call.caller, accounts = call.accounts,
       id = input.decision_id](store::WriteTx& tx) -> ApiResult<contract::wire::Empty> {
        // sort::undo needs to know only whether the undo worked, so the result is dropped and an
        // error is passed on. That error then ends the whole write.
        const SortUndo undo = [&](const contract::ids::ActionId& action) -> Result<void> {
          ORVEL_TRY(auto undone, actions->undo(tx, caller, action));
          (void)undone;
          return {};
        };
        // The caller's accounts go along because this body does not itself check whose decision
        // the id names.
        ORVEL_TRY_VOID(sort::undo(tx, accounts, id, undo));
        return contract::wire::Empty{};
      });
  co_return co_await std::move(writing);
}

}  // namespace

void add_sort_queue(kernel::Registry& registry, kernel::OpSpec spec) {
  kernel::frame::add(registry, std::move(spec), &sort_queue);
}
void add_sort_decide(kernel::Registry& registry, kernel::OpSpec spec) {
  kernel::frame::add(registry, std::move(spec), &sort_decide);
}
void add_sort_undo(kernel::Registry& registry, kernel::OpSpec spec) {
  kernel::frame::add(registry, std::move(spec), &sort_undo);
}

}  // namespace orvel::triage::ops::bodies
