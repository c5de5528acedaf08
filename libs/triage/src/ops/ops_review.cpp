// The review queue operations: the grouped listing, and the decisions on suggestions, each
// one journaled acceptSuggestion or rejectSuggestion whose triage effect decides the row.
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "ops/ops_bodies.h"
#include "orvel/base/log.h"
#include "orvel/contract/actions.h"
#include "orvel/contract/types/triage.h"
#include "orvel/contract/types/triage_ops.h"
#include "orvel/kernel/actions_api.h"
#include "orvel/kernel/op_frame.h"
#include "orvel/store/connection.h"
#include "orvel/store/db.h"
#include "orvel/store/write_tx.h"
#include "orvel/triage/review.h"
#include "orvel/triage/senders.h"
#include "orvel/triage/suggestions.h"

namespace orvel::triage::ops::bodies {

namespace {

namespace act = contract::actions;
namespace ct = contract::types::triage;
using kernel::ApiResult;
using kernel::frame::Call;

// The bound is inclusive: 500 ids pass and 501 are refused. The message in review_many spells the
// same number out by hand, so the two must change together.
constexpr std::size_t kMostDecided = 500;

ApiResult<ct::ReviewList> review_list(const store::Connection& conn, const Call<>& call,
                                      const ct::ReviewListInput& input) {
  return suggestions::list(conn, call.accounts, input);
}

// The two overloads let review_many serve both operations, with the input type alone choosing the
// action. An accept carries nothing but the id.
act::ActionKind decision_of(const ct::SuggestionIdsInput& /*input*/,
                            contract::ids::SuggestionId id) {
  return act::kind::AcceptSuggestion{id};
}
// The one reason given for the batch is copied into the action of each suggestion in it.
act::ActionKind decision_of(const ct::RejectManyInput& input, contract::ids::SuggestionId id) {
  return act::kind::RejectSuggestion{id, input.reason};
}

// One write transaction per suggestion, in input order: a failed item rolls back alone and
// is reported in its outcome; the call itself succeeds.
template <class In>
asio::awaitable<ApiResult<ct::ReviewManyOutput>> review_many(Call<> call, In input) {
  // An empty list is refused as invalid input instead of succeeding with no items. The check comes
  // before any lookup, so a call refused here has written nothing.
  if (input.suggestion_ids.empty() || input.suggestion_ids.size() > kMostDecided) {
    co_return std::unexpected(ApiError(ErrorCode::kValidationFailed, "1\u2013500 suggestions"));
  }
  // Both lookups happen once, ahead of the loop. A failure here fails the whole call, while a
  // failure inside the loop touches only its own item.
  ORVEL_CO_TRY(const store::Db* db, kernel::frame::detail::context_db(call.ctx));
  ORVEL_CO_TRY(auto actions, call.ctx.service<kernel::ActionsApi>());
  ct::ReviewManyOutput out;
  out.items.reserve(input.suggestion_ids.size());
  for (const auto& id : input.suggestion_ids) {
    // The request is built anew on each pass because the closure below takes it over by move.
    act::ActionRequest request;
    request.kind = decision_of(input, id);
    request.target = act::target::None{};
    auto writing = kernel::frame::write<contract::ids::ActionId>(
        *db,
        [actions, caller = call.caller, accounts = call.accounts, id,
         request = std::move(request)](store::WriteTx& tx) -> ApiResult<contract::ids::ActionId> {
          // The suggestion is read in the same transaction that applies the decision, so the
          // account check and the change see the same row. A missing suggestion and one in an
          // account the caller does not hold give the same error, so the answer does not reveal
          // that a foreign id exists.
          ORVEL_TRY(auto found, suggestions::get(tx.conn(), id.value()));
          if (!found || !accounts.allows(found->account_id)) {
            return std::unexpected(ApiError(ErrorCode::kNotFound, "suggestion not found"));
          }
          ORVEL_TRY(auto applied, actions->apply_with(tx, caller, request, {}));
          return applied.action_id;
        });
    // Each write is awaited before the next one starts. If an id is listed twice, the second pass
    // therefore meets whatever the first one left behind.
    auto done = co_await std::move(writing);
    contract::types::common::ItemOutcome item;
    item.id = std::to_string(id.value());
    if (done) {
      item.ok = true;
      item.action_id = *done;
    } else {
      // The log line has to come before the move below, because it still reads the error's code.
      log::warn("orvel_triage::ops", "review bulk item failed",
                {{"suggestion", id.value()},
                 {"code", std::string_view(contract::error::wire_name(done.error().code))}});
      item.error = std::move(done.error());
    }
    out.items.push_back(std::move(item));
  }
  // There is one outcome for each id given, in the same order. With ids 7, 8 and 9 where 8 is not
  // found, the result holds a success, an error and a success, and the decisions on 7 and 9 stay
  // committed.
  co_return out;
}

// Unlike the bulk decisions, everything done here shares one write transaction, so an error
// returned from any step fails the operation as a whole.
asio::awaitable<ApiResult<ct::AcceptAlwaysOutput>> review_accept_always(
    Call<> call, ct::AcceptAlwaysInput input) {
  ORVEL_CO_TRY(auto actions, call.ctx.service<kernel::ActionsApi>());
  ORVEL_CO_TRY(const store::Db* db, kernel::frame::detail::context_db(call.ctx));
  auto writing = kernel::frame::write<ct::AcceptAlwaysOutput>(
      *db,
      [actions, caller = call.caller, accounts = call.accounts,
       id = input.suggestion_id.value()](store::WriteTx& tx) -> ApiResult<ct::AcceptAlwaysOutput> {
        // The callback lets senders::accept_always journal actions without knowing the actions
        // service or the caller. It captures by reference, which holds because it is used only
        // during the call below, while the closure's captures are alive.
        const senders::Journal journal =
            [&](store::WriteTx& in,
                const act::ActionRequest& request) -> Result<contract::ids::ActionId> {
          ORVEL_TRY(auto applied, actions->apply_with(in, caller, request, {}));
          return applied.action_id;
        };
        // No account check is made in this body, so the caller's account filter has to be handed
        // on together with the id.
        return senders::accept_always(tx, accounts, id, journal);
      });
  co_return co_await std::move(writing);
}

}  // namespace

void add_review_list(kernel::Registry& registry, kernel::OpSpec spec) {
  kernel::frame::add(registry, std::move(spec), &review_list);
}
void add_review_accept_many(kernel::Registry& registry, kernel::OpSpec spec) {
  kernel::frame::add(registry, std::move(spec), &review_many<ct::SuggestionIdsInput>);
}
void add_review_reject_many(kernel::Registry& registry, kernel::OpSpec spec) {
  kernel::frame::add(registry, std::move(spec), &review_many<ct::RejectManyInput>);
}
void add_review_accept_always(kernel::Registry& registry, kernel::OpSpec spec) {
  kernel::frame::add(registry, std::move(spec), &review_accept_always);
}

}  // namespace orvel::triage::ops::bodies
