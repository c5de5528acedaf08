// Sender-rule proposals from the owner's moves: after a plain move, the conversation's sender
// (or list) may get a pending "create_sender_rule" suggestion, unless the owner turned two
// down, his decisions for it disagree, or a rule already routes it there.
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "orvel/contract/actions.h"
#include "orvel/contract/codec.h"
#include "orvel/kernel/effect_log.h"
#include "orvel/store/write_tx.h"
#include "orvel/triage/effects.h"
#include "orvel/triage/feedback.h"
#include "orvel/triage/rules.h"
#include "orvel/triage/senders.h"
#include "orvel/triage/suggestions.h"
#include "stmt.h"

namespace orvel::triage::feedback {

namespace {

namespace tt = contract::types::triage;

// The open proposals of the sender with their routes, in id order.
Result<std::vector<std::pair<std::int64_t, std::string>>> open_proposals(
    const store::Connection& conn, RuleKind kind, std::string_view matcher) {
  // The query brings back the open proposals of all senders, because the matcher sits inside
  // params_json. The loop below narrows them to one kind and matcher.
  ORVEL_TRY(auto st, sqlx::query(conn,
                                 "SELECT id, params_json FROM suggestion WHERE kind = "
                                 "'create_sender_rule' AND status IN ('pending', 'deferred') "
                                 "ORDER BY id"));
  std::vector<std::pair<std::int64_t, std::string>> out;
  for (;;) {
    ORVEL_TRY(bool row, sqlx::step(st));
    if (!row) break;
    // Params that don't decode, or that hold some other action than a rule upsert, leave the
    // pointers null. Such a row is skipped and doesn't fail the call.
    auto action = contract::from_text<contract::actions::ActionKind>(st.column_text(1));
    const auto* edit = action ? std::get_if<contract::actions::kind::RuleEdit>(&*action) : nullptr;
    const auto* up = edit ? std::get_if<tt::RuleEditUpsert>(&edit->edit) : nullptr;
    if (up == nullptr || up->rule.kind != kind) continue;
    auto norm = rules::normalize(kind, up->rule.matcher);
    if (!norm || *norm != matcher) continue;
    out.emplace_back(st.column_int64(0), up->rule.route.value());
  }
  return out;
}

}  // namespace

// Counts the views the owner chose for this sender or list, with one vote per message. The caller
// reads the number of keys as the number of differing opinions, so the map must hold no key for a
// view without a vote.
Result<std::map<std::string, std::uint32_t>> decided_views(const store::Connection& conn,
                                                           RuleKind kind,
                                                           std::string_view matcher) {
  std::map<std::string, std::uint32_t> out;
  std::optional<store::Statement> st;
  if (kind == RuleKind::kSender) {
    ORVEL_TRY(st,
              sqlx::query(conn,
                          "SELECT d.message_id, d.user_view, NULL FROM view_decision d JOIN "
                          "v_message m ON m.id = d.message_id AND m.deleted_at IS NULL JOIN "
                          "v_participant p ON p.id = m.from_participant WHERE p.value_norm = ?1 "
                          "ORDER BY d.created_at DESC, d.id DESC",
                          matcher));
  } else if (kind == RuleKind::kListId) {
    // A list's decisions keep the mail the owner has since deleted: only a sender's leave it.
    ORVEL_TRY(st, sqlx::query(conn,
                              "SELECT d.message_id, d.user_view, m.list_id FROM view_decision d "
                              "JOIN v_message m ON m.id = d.message_id "
                              "WHERE instr(lower(m.list_id), lower(?1)) > 0 ORDER BY "
                              "d.created_at DESC, d.id DESC",
                              matcher));
  } else {
    // Domain and query rules have no decisions looked up here and get an empty map.
    return out;
  }
  std::set<std::int64_t> seen;
  for (;;) {
    ORVEL_TRY(bool row, sqlx::step(*st));
    if (!row) break;
    // The instr test in SQL is only a coarse filter: "news.example.com" is also found inside
    // "dailynews.example.com". The exact comparison has to be made on the normalized id.
    if (kind == RuleKind::kListId && rules::list_id_norm(st->column_text(2)) != matcher) continue;
    // Rows come newest first, so the first one seen for a message is its latest decision and the
    // older ones are dropped. Without the ORDER BY an outdated decision could win.
    if (!seen.insert(st->column_int64(0)).second) continue;
    std::string view = st->column_text(1);
    // Urgent counts as primary, so one message decided "urgent" and another "primary" give
    // {primary: 2}, which is one view and no disagreement.
    if (view == "urgent") view = "primary";
    ++out[view];
  }
  return out;
}

// Returns the id of the new suggestion, or an empty optional when one of the checks ends the
// attempt. An error is kept for failures of the store or the encoding. Superseding and proposing
// both go through the caller's tx.
Result<std::optional<std::int64_t>> maybe_propose_rule(store::WriteTx& tx, std::int64_t account,
                                                       std::int64_t message, std::string_view route,
                                                       std::int64_t now, kernel::EffectLog& log) {
  using Out = std::optional<std::int64_t>;
  const auto& conn = tx.conn();
  // A route that is no route stops the proposal; a check that could not read the views is
  // a store failure and fails the call.
  if (auto valid = rules::validate_route(conn, route); !valid) {
    if (valid.error().code == ErrorCode::kValidationFailed) return Out{};
    return std::unexpected(valid.error());
  }
  ORVEL_TRY(auto conversation,
            sqlx::one_int(conn, "SELECT conversation_id FROM v_message WHERE id = ?1", message));
  if (!conversation) return Out{};
  ORVEL_TRY(auto sender, senders::matcher_of_conversation(conn, *conversation));
  if (!sender) return Out{};
  const auto& [kind, matcher] = *sender;
  ORVEL_TRY(bool stopped, rule_proposals_stopped(conn, kind, matcher));
  if (stopped) return Out{};
  ORVEL_TRY(auto views, decided_views(conn, kind, matcher));
  // Two keys mean that the owner sent this sender's mail to different views. Proposals that are
  // still open rest on an agreement that is gone, so they are superseded before the call ends
  // without a new one.
  if (views.size() >= 2) {
    ORVEL_TRY_VOID(supersede_rule_proposals(tx, kind, matcher, now, log));
    return Out{};
  }
  ORVEL_TRY(auto enabled, rules::enabled(conn));
  // enabled() returns the rules in the order of precedence, so the first hit is the one that
  // first_match would try first among rules with this kind and matcher.
  const auto found = std::ranges::find_if(
      enabled, [&](const StoredRule& r) { return r.kind == kind && r.matcher == matcher; });
  if (found != enabled.end() && found->route == route) return Out{};
  tt::RuleInput rule;
  // With the id of the existing rule the proposal becomes an edit of that row and not a second
  // rule for the same matcher. The accounts are copied because rules::upsert takes them from the
  // input alone: left out, the rule would widen to all accounts.
  if (found != enabled.end()) {
    rule.rule_id = contract::ids::RuleId(found->id);
    if (found->account_ids) {
      rule.account_ids.emplace();
      for (auto a : *found->account_ids) rule.account_ids->emplace_back(a);
    }
  }
  rule.kind = kind;
  rule.matcher = matcher;
  rule.route = contract::enums::ViewKey(std::string(route));
  const contract::actions::ActionKind action =
      contract::actions::kind::RuleEdit{tt::RuleEditUpsert{std::move(rule)}};
  auto params = contract::to_text(action);
  if (!params) return std::unexpected(ApiError{ErrorCode::kInternal, "encode"});
  // The encoded action is the identity of a proposal. Status isn't part of the query, so an
  // earlier suggestion with the same text blocks this one even when it is closed. Another route or
  // rule id gives another text and passes.
  ORVEL_TRY(bool same, sqlx::exists(conn,
                                    "SELECT 1 FROM suggestion WHERE kind = 'create_sender_rule' "
                                    "AND params_json = ?1",
                                    *params));
  if (same) return Out{};
  ORVEL_TRY(auto open, open_proposals(conn, kind, matcher));
  // Open proposals for another route would contradict the new one, so they are closed first. Those
  // with the same route stay as they are.
  for (const auto& [id, other] : open) {
    if (other == route) continue;
    ORVEL_TRY_VOID(suggestions::set_status(tx, id, "superseded", std::nullopt, now, log));
  }
  const std::string to = senders::view_label(conn, route);
  const std::string why = found != enabled.end()
                              ? "Route " + matcher + " to " + to + " instead of " +
                                    senders::view_label(conn, found->route) + "?"
                              : "Always route " + matcher + " to " + to + "?";
  SuggestionProposal p;
  p.action = action;
  p.why = why;
  p.target = contract::actions::target::Threads{{contract::ids::ThreadId(*conversation)}};
  p.account_id = account;
  p.source_version = message;
  p.confidence = 0.9F;
  p.kind = SuggestionKind::kCreateSenderRule;
  ORVEL_TRY(auto id, suggestions::propose_marked(tx, p, now, "pending", std::nullopt));
  return Out(id);
}

}  // namespace orvel::triage::feedback
