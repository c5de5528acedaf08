// The rule operations that change or preview rules: every change is one journaled ruleEdit
// applied through the actions service inside the operation's write transaction, so the
// triage effect stores the rule, re-routes the Inbox and logs what undo needs.
#include <algorithm>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ops/ops_bodies.h"
#include "orvel/contract/action_ops.h"
#include "orvel/contract/actions.h"
#include "orvel/contract/types/triage.h"
#include "orvel/contract/types/triage_ops.h"
#include "orvel/kernel/actions_api.h"
#include "orvel/kernel/op_frame.h"
#include "orvel/store/connection.h"
#include "orvel/store/db.h"
#include "orvel/store/write_tx.h"
#include "orvel/triage/effects.h"
#include "orvel/triage/rules.h"
#include "orvel/triage/senders.h"

namespace orvel::triage::ops::bodies {

namespace {

namespace act = contract::actions;
namespace ct = contract::types::triage;
using kernel::ApiResult;
using kernel::frame::Call;

// A rule may only be scoped to accounts the caller holds; an empty or absent list is the
// effect's to judge.
ApiResult<void> rule_scope(const Call<>& call,
                           const std::optional<std::vector<contract::ids::AccountId>>& ids) {
  // Absent ids and a caller who holds all accounts pass at once. An empty list passes too, since
  // the loop below then has nothing to check.
  if (!ids || call.accounts.is_all()) return {};
  // One foreign account refuses the whole rule; the list is not cut down to the permitted part. A
  // caller holding accounts 1 and 2 who asks for 1 and 3 is refused at 3.
  for (const auto& id : *ids) {
    if (!call.accounts.allows(id.value())) {
      return std::unexpected(
          ApiError(ErrorCode::kPermissionDenied, "rule scope outside the caller's accounts"));
    }
  }
  return {};
}

// The actions service, then the store: the order every journaling rule body looks them up.
struct RuleServices {
  // The write closures copy this shared pointer, so the service stays alive until the write has
  // run. The store pointer beside it is not owned.
  std::shared_ptr<kernel::ActionsApi> actions;
  const store::Db* db = nullptr;
};

// The first lookup that fails ends the function, so when both would fail the caller sees the error
// for the actions service.
ApiResult<RuleServices> rule_services(const Call<>& call) {
  RuleServices out;
  ORVEL_TRY(out.actions, call.ctx.service<kernel::ActionsApi>());
  ORVEL_TRY(out.db, kernel::frame::detail::context_db(call.ctx));
  return out;
}

// Turns a stored rule back into the input form, so that a delete action can carry the rule it
// removes, including its id.
RuleInput rule_input_of(const StoredRule& rule) {
  RuleInput out{.rule_id = contract::ids::RuleId(rule.id),
                .kind = rule.kind,
                .matcher = rule.matcher,
                .route = contract::enums::ViewKey(rule.route),
                .archive = rule.archive,
                .account_ids = std::nullopt,
                .apply_to_past = std::nullopt,
                .ai_may_lift = rule.ai_may_lift};
  // A rule without an account list stays without one and does not become a rule with an empty
  // list, because the two are different values to whoever reads the input. A list of 4 and 9 comes
  // out as those same two ids.
  if (rule.account_ids) {
    out.account_ids.emplace();
    for (auto a : *rule.account_ids) out.account_ids->emplace_back(a);
  }
  return out;
}

// The rule the upsert stored: the one named, else the enabled rule of that kind and matcher
// with the highest id. Creation times do not decide: a restored rule may carry a later one.
Result<std::optional<StoredRule>> rule_stored(const store::Connection& conn,
                                              const RuleInput& input) {
  // When an id is named, kind and matcher are not compared, and the result is empty if no such
  // rule exists.
  if (input.rule_id) return rules::get(conn, input.rule_id->value());
  ORVEL_TRY(auto enabled, rules::enabled(conn));
  std::optional<StoredRule> newest;
  for (auto& rule : enabled) {
    // The matcher is compared exactly, so it must arrive already normalized. rule_upsert sees to
    // that before it opens the write.
    if (rule.kind != input.kind || rule.matcher != input.matcher) continue;
    // Comparing ids makes the result independent of the order in which the rules are listed: with
    // ids 12, 31 and 20, rule 12 is taken first, 31 replaces it and 20 is passed over.
    if (!newest || rule.id > newest->id) newest = std::move(rule);
  }
  return newest;
}

// The matcher, the account scope and the services are all settled before the write begins, so a
// bad request never opens a transaction.
asio::awaitable<ApiResult<ct::RuleEditOutput>> rule_upsert(Call<> call, ct::RuleInput input) {
  // The normalized matcher replaces the one given, so the journaled edit and the later search in
  // rule_stored work with the same text.
  ORVEL_CO_TRY(input.matcher, rules::normalize(input.kind, input.matcher));
  ORVEL_CO_TRY_VOID(rule_scope(call, input.account_ids));
  ORVEL_CO_TRY(auto services, rule_services(call));
  auto writing = kernel::frame::write<ct::RuleEditOutput>(
      *services.db,
      [actions = services.actions, caller = call.caller,
       input = std::move(input)](store::WriteTx& tx) -> ApiResult<ct::RuleEditOutput> {
        act::ActionRequest request;
        // The input is copied into the edit, not moved, because rule_stored still needs its id,
        // kind and matcher after the apply.
        request.kind = act::kind::RuleEdit{ct::RuleEditUpsert{input}};
        // A rule edit acts on no conversation; left alone the request would name an empty
        // list of threads.
        request.target = act::target::None{};
        ORVEL_TRY(auto applied, actions->apply_with(tx, caller, request, {}));
        // The lookup goes through the transaction's own connection, which is what lets it see the
        // rule before the commit.
        ORVEL_TRY(auto stored, rule_stored(tx.conn(), input));
        // Returning an error from inside the closure also rolls the edit back, so the caller is
        // never told of a failure while the change stays.
        if (!stored) return std::unexpected(ApiError(ErrorCode::kInternal, "rule not stored"));
        return ct::RuleEditOutput{senders::rule_item(*stored), applied.action_id};
      });
  co_return co_await std::move(writing);
}

asio::awaitable<ApiResult<act::ActionResult>> rule_delete(Call<> call, ct::RuleIdInput input) {
  ORVEL_CO_TRY(auto services, rule_services(call));
  auto writing = kernel::frame::write<act::ActionResult>(
      *services.db,
      [actions = services.actions, caller = call.caller,
       id = input.rule_id](store::WriteTx& tx) -> ApiResult<act::ActionResult> {
        // The rule must be read before the action is applied, while it is still there to be copied
        // into the edit.
        ORVEL_TRY(auto existing, rules::get(tx.conn(), id.value()));
        ct::RuleEditDelete edit{.rule_id = id, .rule = std::nullopt};
        // If there is no such rule, the edit goes out with the id alone, and the actions service
        // decides what that means. This body does not report a missing rule itself.
        if (existing) edit.rule = rule_input_of(*existing);
        act::ActionRequest request;
        request.kind = act::kind::RuleEdit{std::move(edit)};
        request.target = act::target::None{};
        return actions->apply_with(tx, caller, request, {});
      });
  co_return co_await std::move(writing);
}

// The whole batch runs in one write transaction, unlike review_many, which opens one for each
// item.
asio::awaitable<ApiResult<ct::RuleAddManyOutput>> rule_add_many(Call<> call,
                                                                ct::RuleAddManyInput input) {
  ORVEL_CO_TRY_VOID(rule_scope(call, input.account_ids));
  ORVEL_CO_TRY(auto services, rule_services(call));
  auto writing = kernel::frame::write<ct::RuleAddManyOutput>(
      *services.db,
      [actions = services.actions, caller = call.caller,
       input = std::move(input)](store::WriteTx& tx) -> ApiResult<ct::RuleAddManyOutput> {
        // senders::add_many_with journals through this callback, and each request is applied in
        // the transaction it passes in. The references captured here are valid only during that
        // call, so the callback must not be kept.
        const senders::Journal journal =
            [&](store::WriteTx& in,
                const act::ActionRequest& request) -> Result<contract::ids::ActionId> {
          ORVEL_TRY(auto applied, actions->apply_with(in, caller, request, {}));
          return applied.action_id;
        };
        // Route, account list and the choice about past mail are given once and hold for all
        // entries of the batch.
        return senders::add_many_with(tx, input.route, input.entries, input.account_ids,
                                      input.apply_to_past, journal);
      });
  co_return co_await std::move(writing);
}

// Works on a read connection and applies no action, so a preview leaves neither a rule nor a
// journal entry. The scope check is the same one that the upsert makes.
asio::awaitable<ApiResult<ct::RulePreviewOutput>> rule_preview(Call<> call, ct::RuleInput input) {
  ORVEL_CO_TRY_VOID(rule_scope(call, input.account_ids));
  ORVEL_CO_TRY(const store::Db* db, kernel::frame::detail::context_db(call.ctx));
  auto reading = kernel::frame::read<ct::RulePreviewOutput>(
      *db,
      [accounts = call.accounts, now = call.now, input = std::move(input)](
          const store::Connection& conn) -> ApiResult<ct::RulePreviewOutput> {
        // The count is limited to the caller's accounts even when the rule names none, and it uses
        // the time of the call, not the time at which the read happens to run.
        ORVEL_TRY(auto n, effects::preview_inbox(conn, input, now, accounts));
        return ct::RulePreviewOutput{n};
      });
  co_return co_await std::move(reading);
}

}  // namespace

void add_rule_upsert(kernel::Registry& registry, kernel::OpSpec spec) {
  kernel::frame::add(registry, std::move(spec), &rule_upsert);
}
void add_rule_preview(kernel::Registry& registry, kernel::OpSpec spec) {
  kernel::frame::add(registry, std::move(spec), &rule_preview);
}
void add_rule_delete(kernel::Registry& registry, kernel::OpSpec spec) {
  kernel::frame::add(registry, std::move(spec), &rule_delete);
}
void add_rule_add_many(kernel::Registry& registry, kernel::OpSpec spec) {
  kernel::frame::add(registry, std::move(spec), &rule_add_many);
}

}  // namespace orvel::triage::ops::bodies
