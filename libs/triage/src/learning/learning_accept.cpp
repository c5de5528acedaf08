// Accepting a learning proposal: the notice is decided first, then its content, as the owner
// edited it, becomes ordinary journaled actions in the same transaction, so a failure
// anywhere leaves the notice pending and nothing changed.
#include <map>

#include <nlohmann/json.hpp>

#include "orvel/contract/codec.h"
#include "orvel/kernel/actions_api.h"
#include "orvel/store/write_tx.h"
#include "orvel/triage/learning.h"
#include "orvel/triage/notices.h"
#include "orvel/triage/rules.h"
#include "orvel/triage/todo_learning.h"
#include "stmt.h"

namespace orvel::triage::learning {

namespace {

namespace ct = contract::types::triage;
namespace rt = contract::types::runtime;
using Json = nlohmann::json;

ApiError not_found() { return {ErrorCode::kNotFound, "notice not found"}; }

// An absent list means every account and gives the one global scope. An empty list is different:
// it gives no scope, so no note would be written.
std::vector<rt::SettingsScope> scopes_of(
    const std::optional<std::vector<contract::ids::AccountId>>& ids) {
  std::vector<rt::SettingsScope> out;
  if (!ids) {
    out.emplace_back(rt::scope::Global{});
    return out;
  }
  for (const auto& a : *ids) out.emplace_back(rt::scope::Account{a});
  return out;
}

}  // namespace

Result<ct::LearningAcceptOutput> accept(store::WriteTx& tx, const store::AccountFilter& filter,
                                        const ct::LearningAcceptInput& input, std::int64_t now,
                                        kernel::ActionsApi& actions, const kernel::Caller& caller) {
  const auto& conn = tx.conn();
  const std::int64_t id = input.notice_id.value();
  // The live accounts are read first, whoever calls: a store that cannot answer them ends
  // the acceptance before the notice is looked at.
  ORVEL_TRY_VOID(db::all_accounts(conn));
  ORVEL_TRY(auto stored, notices::get(conn, id));
  // A missing notice, one outside the caller's filter and one with an unreadable payload all give
  // the same answer, so a caller cannot learn that a hidden notice exists. All three return before
  // the notice is decided.
  if (!stored) return std::unexpected(not_found());
  ORVEL_TRY(bool visible, notices::visible(conn, filter, *stored));
  if (!visible) return std::unexpected(not_found());
  auto payload = contract::from_text<ct::NoticePayload>(stored->notice.payload_json);
  if (!payload) return std::unexpected(not_found());
  ORVEL_TRY_VOID(notices::decide(tx, id, NoticeStatus::kAccepted, now));
  ct::LearningAcceptOutput out;
  // A to-do proposal is handed over whole, and the note and sender choices in the input play no
  // part in it.
  if (const auto* todos = std::get_if<ct::TodosProposalPayload>(&*payload)) {
    ORVEL_TRY(out.action_ids,
              todo_learning::accept(tx, todos->proposal, input.definition, actions, caller));
    return out;
  }
  const auto& proposal = std::get<ct::ViewsProposalPayload>(*payload).proposal;

  // Proposed notes go in first and edits overwrite them by view. An edit may add a view the
  // proposal did not mention, but leaving a proposed note out of the edits does not drop it. Edits
  // for unknown views are skipped, and the others are cut to 1200.
  std::map<std::string, std::string> notes;
  for (const auto& n : proposal.notes) notes[n.view] = n.after;
  if (input.notes) {
    for (const auto& edit : *input.notes) {
      const auto& keys = category_keys();
      if (std::ranges::find(keys, edit.view) == keys.end()) continue;
      notes[edit.view] = db::short_text(edit.text, 1200);
    }
  }
  if (!notes.empty()) {
    // One settings action is made per scope. The patch carries the whole notes object, so the
    // stored value is read and the new texts are merged into it; otherwise notes of views not
    // touched here would be lost.
    for (auto& scope : scopes_of(proposal.account_ids)) {
      std::optional<std::int64_t> account;
      if (const auto* a = std::get_if<rt::scope::Account>(&scope)) account = a->account_id.value();
      Json value = db::setting_for(conn, account, "ai.categoryNotes");
      // Assigning by key to a JSON string or array throws, so any value that is not an object is
      // replaced by an empty one.
      if (!value.is_object()) value = Json::object();
      for (const auto& [view, text] : notes) value[view] = text;
      rt::SettingsPatchInput patch;
      // The scope is moved away here, so the account id has to be taken from it earlier.
      patch.scope = std::move(scope);
      patch.changes.push_back({"ai.categoryNotes", contract::AnyValue(value)});
      contract::actions::ActionRequest request;
      request.kind = contract::actions::kind::SettingsPatch{std::move(patch)};
      ORVEL_TRY(auto done, actions.apply_with(tx, caller, request, {}));
      out.action_ids.push_back(done.action_id);
    }
  }

  for (const auto& entry : proposal.senders) {
    // Without a senders list every proposed entry is taken, while an empty list takes none. The
    // choice is by matcher text alone, whatever the entry's kind.
    if (input.senders && std::ranges::find(*input.senders, entry.matcher) == input.senders->end()) {
      continue;
    }
    // The route is checked again because views may have changed since the proposal was made. An
    // entry that no longer fits is skipped and the rest go on.
    if (!rules::validate_route(conn, entry.route)) continue;
    // Read anew: an earlier entry of this acceptance may have made the rule.
    ORVEL_TRY(auto enabled, rules::enabled(conn));
    const auto found = std::ranges::find_if(enabled, [&](const StoredRule& r) {
      return r.kind == entry.kind && r.matcher == entry.matcher;
    });
    // A rule that already routes there needs no action. One with another route passes its id on
    // below, so the upsert changes that rule instead of adding a second for the same matcher.
    if (found != enabled.end() && found->route == entry.route) continue;
    ct::RuleInput rule;
    if (found != enabled.end()) rule.rule_id = contract::ids::RuleId(found->id);
    rule.kind = entry.kind;
    rule.matcher = entry.matcher;
    rule.route = contract::enums::ViewKey(entry.route);
    rule.account_ids = proposal.account_ids;
    contract::actions::ActionRequest request;
    request.kind = contract::actions::kind::RuleEdit{ct::RuleEditUpsert{std::move(rule)}};
    ORVEL_TRY(auto done, actions.apply_with(tx, caller, request, {}));
    out.action_ids.push_back(done.action_id);
  }
  return out;
}

}  // namespace orvel::triage::learning
