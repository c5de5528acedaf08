/*
 * Carries out what a mail action means for triage, inside the write transaction of that action.
 * The hooks set up in register_effects unpack the action and call the matching function, which
 * updates suggestions, feedback, rules or classifications. The undoable changes go into an effect
 * log under entity names for which revert functions are registered. Saving a rule can also
 * re-route mail already in the Inbox, and the preview finds its count with the same scan. An open
 * InboxBatch lets several rules in one transaction share a single read of the Inbox.
 */
#include "orvel/triage/effects.h"

#include <algorithm>
#include <limits>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include <date/tz.h>

#include "orvel/actions/journal.h"
#include "orvel/actions/selection.h"
#include "orvel/base/ascii.h"
#include "orvel/contract/actions.h"
#include "orvel/contract/codec.h"
#include "orvel/contract/enums.h"
#include "orvel/kernel/effect_ctx.h"
#include "orvel/kernel/effect_log.h"
#include "orvel/kernel/effects.h"
#include "orvel/store/write_tx.h"
#include "orvel/triage/decisions.h"
#include "orvel/triage/digest.h"
#include "orvel/triage/extraction.h"
#include "orvel/triage/feedback.h"
#include "orvel/triage/suggestions.h"
#include "orvel/triage/todos.h"
#include "stmt.h"

namespace orvel::triage {

namespace {

namespace act = contract::actions;
using contract::enums::Category;
using contract::enums::Origin;
using Tag = act::ActionKindTag;

constexpr std::string_view kRegistrar = "orvel-triage";
// reroutable compares this with the start of the stored reason, so changing the text would make
// rows already stored under the old one unrecognisable as lifted.
constexpr std::string_view kLiftedWhy = "Asks you directly — lifted from rule";

std::vector<std::int64_t> thread_ids(const actions::ResolvedTarget& target) {
  std::vector<std::int64_t> out;
  out.reserve(target.threads.size());
  for (auto t : target.threads) out.push_back(t.value());
  return out;
}

std::vector<std::int64_t> message_ids(const actions::ResolvedTarget& target) {
  std::vector<std::int64_t> out;
  out.reserve(target.messages.size());
  for (auto m : target.messages) out.push_back(m.value());
  return out;
}

// "moveToInbox" as "MoveToInbox".
std::string capitalised(Tag tag) {
  std::string out(act::json_kind(tag));
  // Only an ASCII small letter is changed, by the fixed distance of 32 between the cases: "m" is
  // 109 and "M" is 77.
  if (!out.empty() && out.front() >= 'a' && out.front() <= 'z') out.front() -= 'a' - 'A';
  return out;
}

// The owner's zone for date terms of rules: the system's, UTC when it cannot be read.
core::time::TimeZone system_zone() {
  // The time zone library throws when its data or the system's zone cannot be read. Catching that
  // here keeps rule matching going.
  try {
    if (const auto* tz = date::current_zone(); tz != nullptr) {
      if (auto named = core::time::TimeZone::named(tz->name())) return *named;
    }
  } catch (...) {
    // No readable zone: UTC.
  }
  return core::time::TimeZone::utc();
}

// Whether every account of a scope (every live account when it has none) is allowed.
Result<bool> scope_allowed(const store::Connection& conn, const kernel::Caller& caller,
                           const std::optional<std::vector<std::int64_t>>& scope) {
  // A caller without an account list is not limited to certain accounts.
  if (!caller.accounts) return true;
  auto allowed = [&](std::int64_t a) {
    return std::any_of(caller.accounts->begin(), caller.accounts->end(),
                       [&](const contract::ids::AccountId& id) { return id.value() == a; });
  };
  if (scope) return std::all_of(scope->begin(), scope->end(), allowed);
  // A rule without a scope reaches all accounts, so the caller must be allowed on each of them:
  // with accounts 1 and 2 live, a caller limited to 1 is refused. Accounts being removed do not
  // count.
  ORVEL_TRY(auto live, db::all_accounts(conn));
  return std::all_of(live.begin(), live.end(), allowed);
}

// Primary and spam are the categories that do not count as demoting, so a rule that routes to them
// never gives way to the model's lift.
bool demoting(Category c) {
  return c == Category::kNotifications || c == Category::kPaperTrail || c == Category::kBullshit ||
         c == Category::kDeliveries || c == Category::kOther;
}

}  // namespace

namespace effects {

// Handles each conversation of the target in two steps. Open suggestions to recategorize it are
// closed whoever acted; then, for the user's own actions only, the change is recorded as a
// decision and as feedback, based on the newest incoming message.
Result<void> recategorize(store::WriteTx& tx, const actions::EffectCtx& ctx,
                          const actions::ResolvedTarget& target, std::string_view view,
                          kernel::EffectLog& log) {
  const auto& conn = tx.conn();
  for (const std::int64_t conversation : thread_ids(target)) {
    ORVEL_TRY(auto open, sqlx::ints(conn,
                                    "SELECT id FROM suggestion WHERE conversation_id=?1 AND "
                                    "kind='recategorize' AND status IN ('pending','deferred') "
                                    "ORDER BY id",
                                    conversation));
    for (const std::int64_t id : open) {
      ORVEL_TRY_VOID(suggestions::set_status(tx, id, "superseded", std::nullopt, ctx.now, log));
    }
    // Moves that do not come from the user say nothing about the user's taste, so they teach
    // nothing. This check must stay after the loop that closes suggestions.
    if (ctx.origin != Origin::kUser) continue;
    ORVEL_TRY(auto st, sqlx::query(conn,
                                   "SELECT m.id, m.account_id, m.from_participant, c.category, "
                                   "c.decided_by, COALESCE(c.urgent, 0) FROM v_message m LEFT JOIN "
                                   "classification c ON c.message_id = m.id WHERE "
                                   "m.conversation_id=?1 AND m.is_outgoing=0 AND m.deleted_at IS "
                                   "NULL ORDER BY m.sent_at DESC, m.id DESC LIMIT 1",
                                   conversation));
    ORVEL_TRY(bool row, sqlx::step(st));
    // A conversation with only outgoing or deleted mail has no message to learn from.
    if (!row) continue;
    const std::int64_t message = st.column_int64(0);
    const std::int64_t account = st.column_int64(1);
    const auto participant = sqlx::opt_int(st, 2);
    // An unclassified message counts as primary. Urgent is a view carved out of primary: primary
    // with the urgent flag leaves "urgent", while "spam" with the same flag still leaves "spam".
    std::string leaving = sqlx::opt_text(st, 3).value_or("primary");
    if (leaving == "primary" && st.column_int64(5) != 0) leaving = "urgent";
    const auto by = sqlx::opt_text(st, 4);
    // Moving mail to the view it is already in is no correction, so nothing is recorded.
    if (leaving == view) continue;
    ViewDecision d;
    d.account_id = account;
    d.message_id = message;
    d.conversation_id = conversation;
    d.participant_id = participant;
    d.source = ctx.decision_source;
    d.before_view = leaving;
    // The AI's view is filled in only when the model made the decision. A rule's choice leaves it
    // empty, so that it is not held against the model.
    if (by && (*by == "ai" || *by == "llm")) d.ai_view = leaving;
    d.user_view = std::string(view);
    d.action_id = ctx.action_id.to_string();
    // The decision gets the log, which lets an undo take it back through the writer registered for
    // "triage.decision".
    ORVEL_TRY_VOID(decisions::record(tx, d, ctx.now, &log));
    ORVEL_TRY_VOID(feedback::record(tx,
                                    {.account_id = account,
                                     .message_id = message,
                                     .participant_id = participant,
                                     .kind = "recategorize",
                                     .from_value = leaving,
                                     .to_value = std::string(view)},
                                    ctx.now));
    // Only a plain move teaches a sender rule; sorting and reviews have lists of their own.
    if (ctx.decision_source == DecisionSource::kMove && view != "urgent") {
      ORVEL_TRY(auto proposed,
                feedback::maybe_propose_rule(tx, account, message, view, ctx.now, log));
      (void)proposed;
    }
  }
  return {};
}

// The action a suggestion carries may already have closed that same suggestion as superseded, as
// recategorize and rule_edit do. That step is taken out of the log and undone first. A pending
// suggestion then goes from pending to accepted in one logged change, and an undo leads back to
// pending instead of superseded.
Result<void> accept(store::WriteTx& tx, const actions::EffectCtx& ctx, std::int64_t suggestion,
                    kernel::EffectLog& log) {
  const std::string key = std::to_string(suggestion);
  // The log holds values as JSON text, so the comparison needs the word with its quotes.
  const std::string superseded = nlohmann::json("superseded").dump();
  // The log has no removal of its own: take the entries and give back all but that one.
  auto entries = log.take();
  const auto found = std::find_if(entries.begin(), entries.end(), [&](const auto& e) {
    return e.entity == "triage.suggestion" && e.entity_key == key && e.after == superseded;
  });
  // The entry is copied before the erase, which destroys the element that found points to. The
  // other entries go back in their old order.
  std::optional<kernel::FieldEffect> taken;
  if (found != entries.end()) {
    taken = *found;
    entries.erase(found);
  }
  for (auto& e : entries) log.push(std::move(e));
  if (taken) {
    const kernel::FieldEffect& entry = *taken;
    std::optional<std::string_view> before;
    // This view points into the copy in taken, which must therefore live until the revert has
    // returned.
    if (entry.before) before = *entry.before;
    ORVEL_TRY_VOID(suggestions::revert(tx, entry.entity_key, entry.field, before));
  }
  // Must follow the revert above, which would otherwise overwrite the accepted status with the
  // earlier one.
  ORVEL_TRY(auto stored, suggestions::set_status(tx, suggestion, "accepted",
                                                 ctx.action_id.to_string(), ctx.now, log));
  if (stored.kind != SuggestionKind::kCreateSenderRule) return {};
  std::vector<std::int64_t> rule_ids;
  // The rules that belong to this suggestion are known only from the log, so the rule edit must
  // have run before this, with the same log.
  for (const auto& e : log.effects()) {
    if (e.entity != "triage.rule") continue;
    if (auto id = base::parse_decimal_i64(e.entity_key)) rule_ids.push_back(*id);
  }
  for (const std::int64_t id : rule_ids) {
    ORVEL_TRY(auto text,
              sqlx::one_text(tx.conn(), "SELECT predicate_ast_json FROM rule WHERE id=?1", id));
    if (!text) continue;
    auto pred = contract::parse_json(*text).value_or(nlohmann::json());
    // A rule whose predicate is missing or is not a JSON object is left as it is, with its origin
    // and priority unchanged too.
    if (!pred.is_object()) continue;
    // From here on the rule counts as learned, not as one the user wrote: the mark goes into the
    // predicate, and origin and priority change in the same statement.
    pred["learned"] = true;
    ORVEL_TRY_VOID(sqlx::run(tx.conn(),
                             "UPDATE rule SET predicate_ast_json=?2, origin='ai', priority=200 "
                             "WHERE id=?1",
                             id, pred.dump()));
  }
  return {};
}

// The status change comes first because it returns the stored suggestion, whose account, message
// and kind then fill the feedback.
Result<void> reject(store::WriteTx& tx, const actions::EffectCtx& ctx, std::int64_t suggestion,
                    const std::optional<std::string>& reason, kernel::EffectLog& log) {
  ORVEL_TRY(auto stored, suggestions::set_status(tx, suggestion, "rejected",
                                                 ctx.action_id.to_string(), ctx.now, log));
  // A plain suggested action is named by its kind ("Archive"); the other suggestion kinds
  // by their own name ("recategorize"), even though they carry the action that applies them.
  const std::string from = stored.kind == SuggestionKind::kAction && stored.params
                               ? capitalised(act::tag_of(*stored.params))
                               : std::string(suggestions::kind_name(stored.kind));
  ORVEL_TRY_VOID(feedback::record(tx,
                                  {.account_id = stored.account_id,
                                   .message_id = stored.message_id,
                                   .kind = "reject_suggestion",
                                   .from_value = from,
                                   .to_value = std::string("rejected"),
                                   .note = reason},
                                  ctx.now));
  return {};
}

// When the user edits or deletes a knowledge item directly, open suggestions to accept that item
// have nothing left to ask. An edit settles them as accepted, since the user kept the item; a
// deletion settles them as superseded.
Result<void> knowledge_edit(store::WriteTx& tx, const actions::EffectCtx& ctx,
                            const contract::types::flows::KnowledgeEdit& edit,
                            kernel::EffectLog& log) {
  namespace kb = contract::types::flows;
  if (ctx.origin != Origin::kUser) return {};
  std::optional<std::int64_t> item;
  bool accepting = false;
  if (const auto* up = std::get_if<kb::KnowledgeEditUpsert>(&edit)) {
    // An item without an id is new, so no suggestion can refer to it yet.
    if (!up->item.knowledge_item_id) return {};
    item = up->item.knowledge_item_id->value();
    accepting = true;
  } else if (const auto* del = std::get_if<kb::KnowledgeEditDelete>(&edit)) {
    item = del->knowledge_item_id.value();
  } else {
    return {};
  }
  // The item's id sits inside the stored action and not in a column, so all open knowledge
  // suggestions are read and looked into one by one.
  ORVEL_TRY(auto ids, sqlx::ints(tx.conn(),
                                 "SELECT id FROM suggestion WHERE kind='knowledge' AND status IN "
                                 "('pending','deferred') ORDER BY id"));
  for (const std::int64_t id : ids) {
    ORVEL_TRY(auto s, suggestions::get(tx.conn(), id));
    if (!s || !s->params) continue;
    const auto* upsert = std::get_if<act::kind::KnowledgeUpsert>(&*s->params);
    if (upsert == nullptr) continue;
    const auto* proposed = std::get_if<kb::KnowledgeEditAccept>(&upsert->edit);
    // Only a proposal to accept this very item is settled; proposals for other items, or of
    // another kind of edit, stay open.
    if (proposed == nullptr || proposed->knowledge_item_id.value() != *item) continue;
    if (accepting) {
      ORVEL_TRY_VOID(
          suggestions::set_status(tx, id, "accepted", ctx.action_id.to_string(), ctx.now, log));
    } else {
      ORVEL_TRY_VOID(suggestions::set_status(tx, id, "superseded", std::nullopt, ctx.now, log));
    }
  }
  return {};
}

// Checks the caller's accounts before anything is written, then deletes or stores the rule. A
// stored rule is applied to the Inbox unless the input declines, and open proposals for the same
// rule are closed.
Result<void> rule_edit(store::WriteTx& tx, const actions::EffectCtx& ctx,
                       const contract::types::triage::RuleEdit& edit, kernel::EffectLog& log) {
  namespace tt = contract::types::triage;
  const auto& conn = tx.conn();
  // A deletion always names a rule. An upsert names one only when it changes an existing rule, and
  // a new rule has no earlier scope to check.
  const std::optional<std::int64_t> named = std::visit(
      [](const auto& e) -> std::optional<std::int64_t> {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, tt::RuleEditDelete>) {
          return e.rule_id.value();
        } else {
          if (e.rule.rule_id) return e.rule.rule_id->value();
          return std::nullopt;
        }
      },
      edit);
  if (named && ctx.caller.accounts) {
    ORVEL_TRY(auto existing, rules::get(conn, *named));
    if (existing) {
      // The scope the rule has now is checked apart from the scope it is to get. With the second
      // check alone, a caller limited to account 1 could take over a rule of account 2 by giving
      // it a new scope.
      ORVEL_TRY(bool ok, scope_allowed(conn, ctx.caller, existing->account_ids));
      if (!ok) {
        return std::unexpected(
            ApiError{ErrorCode::kPermissionDenied, "rule outside the caller's accounts"});
      }
    }
  }
  if (const auto* del = std::get_if<tt::RuleEditDelete>(&edit)) {
    // Deleting ends here: mail the rule has already routed keeps its category.
    return rules::delete_rule(tx, del->rule_id.value(), log);
  }
  const auto& input = std::get<tt::RuleEditUpsert>(edit).rule;
  if (ctx.caller.accounts) {
    // Left empty when the input names no accounts, which scope_allowed reads as all live accounts.
    std::optional<std::vector<std::int64_t>> scope;
    if (input.account_ids) {
      scope.emplace();
      for (auto a : *input.account_ids) scope->push_back(a.value());
    }
    ORVEL_TRY(bool ok, scope_allowed(conn, ctx.caller, scope));
    if (!ok) {
      return std::unexpected(
          ApiError{ErrorCode::kPermissionDenied, "rule scope outside the caller's accounts"});
    }
  }
  // The steps below use the stored rule and not the input, because proposals are compared by the
  // normalised matcher.
  ORVEL_TRY(auto stored, rules::upsert(tx, input, ctx.origin, false, ctx.now, log));
  // Absent means yes: learned rules and older callers leave it out.
  if (input.apply_to_past.value_or(true)) {
    ORVEL_TRY_VOID(apply_to_inbox(tx, stored, log));
  }
  // If this edit runs because a proposal was accepted, that proposal is closed here as well, and
  // accept then sets it right.
  ORVEL_TRY_VOID(feedback::supersede_rule_proposals(tx, stored.kind, stored.matcher, ctx.now, log));
  return {};
}

namespace {

// The conversations with the newest incoming mail, so that the preview and the re-route
// read the same ones; the newest incoming message of each with its sender and route.
constexpr std::string_view kInboxCandidates =
    "WITH inbox AS (SELECT conversation_id AS cid FROM v_conv_index WHERE in_inbox = 1 ORDER BY "
    "last_inbound_at DESC, conversation_id DESC LIMIT ?1), newest AS (SELECT cid, (SELECT m.id "
    "FROM v_message m WHERE m.conversation_id = cid AND m.is_outgoing = 0 AND m.deleted_at IS NULL "
    "ORDER BY m.sent_at DESC, m.id DESC LIMIT 1) AS mid FROM inbox) SELECT m.id, n.cid, "
    "m.account_id, COALESCE(p.value_norm, ''), COALESCE(p.domain, ''), m.list_id, "
    "COALESCE(m.subject, ''), COALESCE(m.snippet, ''), m.has_attachments, c.category, "
    "c.decided_by, c.why FROM newest n JOIN v_message m ON m.id = n.mid LEFT JOIN v_participant p "
    "ON "
    "p.id = m.from_participant LEFT JOIN classification c ON c.message_id = m.id";

// Whether a rule may re-route a candidate at all, whatever it matches: the rule's accounts,
// never a VIP's mail, and a demoting rule leaves what the model lifted from rules.
bool reroutable(const StoredRule& rule, bool lift, std::int64_t account,
                const std::optional<std::string>& by, const std::optional<std::string>& why) {
  // A rule without an account list applies to all accounts.
  if (rule.account_ids && std::find(rule.account_ids->begin(), rule.account_ids->end(), account) ==
                              rule.account_ids->end()) {
    return false;
  }
  if (by && *by == "vip") return false;
  // With a demoting rule that allows lifts, a row decided by "llm" whose reason starts with the
  // lifted text stays put. If the rule does not allow lifts, or routes to primary, lift is false
  // and the same row may be re-routed.
  return !(lift && by && *by == "llm" && why.value_or("").starts_with(kLiftedWhy));
}

bool lifts(const StoredRule& rule) {
  const auto category = rules::route_category(rule.route);
  return category && rule.ai_may_lift && demoting(*category);
}

// The batch of this thread's innermost live InboxBatch.
thread_local effects::InboxBatch* tl_inbox_batch = nullptr;

}  // namespace

// Runs through the candidates once and returns those the rule would re-route, without writing
// anything. The scan limit counts conversations, newest first, so mail beyond it is not found. A
// rule whose route names no category has no hits.
Result<std::vector<InboxHit>> inbox_hits(const store::Connection& conn, const StoredRule& rule,
                                         const MatchContext& ctx) {
  std::vector<InboxHit> out;
  if (!rules::route_category(rule.route)) return out;
  ORVEL_TRY(auto st, sqlx::query(conn, kInboxCandidates, kInboxScanLimit));
  const bool lift = lifts(rule);
  for (;;) {
    ORVEL_TRY(bool row, sqlx::step(st));
    if (!row) break;
    const std::int64_t account = st.column_int64(2);
    const auto by = sqlx::opt_text(st, 10);
    // Tested before the facts are built, so a row the rule may not touch costs no match.
    if (!reroutable(rule, lift, account, by, sqlx::opt_text(st, 11))) continue;
    RuleFacts facts;
    facts.conversation = st.column_int64(1);
    facts.sender_address = st.column_text(3);
    facts.sender_domain = st.column_text(4);
    facts.list_id = sqlx::opt_text(st, 5);
    facts.subject = st.column_text(6);
    // The text given to the match is the snippet, not the full body.
    facts.text = st.column_text(7);
    facts.account = account;
    facts.has_attachments = st.column_int64(8) != 0;
    ORVEL_TRY(bool hit, rules::matches(ctx, rule, facts));
    if (!hit) continue;
    // The old category and its decider travel with the hit because the undo record needs them.
    out.push_back({sqlx::opt_text(st, 9), by, st.column_int64(0), st.column_int64(1), account});
  }
  return out;
}

// The candidates in the order the Inbox read gives them, and where each sender and domain
// is found. A domain is filed under itself and every suffix after one of its dots, which
// is what a domain rule matches.
struct InboxBatch::Read {
  // Holds what reroutable and a hit need, copied from the query. The first three fields change
  // when routed is called, the others stay as read.
  struct Row {
    std::optional<std::string> category;
    std::optional<std::string> decided_by;
    std::optional<std::string> why;
    std::int64_t message = 0;
    std::int64_t conversation = 0;
    std::int64_t account = 0;
  };
  std::vector<Row> rows;
  // The indexes hold positions in rows and not pointers, which would go stale as the vector grows.
  std::unordered_map<std::string, std::vector<std::size_t>> by_sender;
  std::unordered_map<std::string, std::vector<std::size_t>> by_domain;
  std::unordered_map<std::int64_t, std::size_t> by_message;
};

// Puts this batch on top of a per-thread stack linked through outer_. Batches must end on the same
// thread and in reverse order of their creation, as local variables do, or the destructor would
// restore the wrong one.
InboxBatch::InboxBatch(const store::WriteTx& tx) : tx_(tx), outer_(tl_inbox_batch) {
  tl_inbox_batch = this;
}

InboxBatch::~InboxBatch() { tl_inbox_batch = outer_; }

// Searches from the innermost batch outward and compares transactions by address, so a batch
// opened for another transaction is passed over.
InboxBatch* InboxBatch::active(const store::WriteTx& tx) {
  for (auto* b = tl_inbox_batch; b != nullptr; b = b->outer_) {
    if (&b->tx_ == &tx) return b;
  }
  return nullptr;
}

// No value means the batch cannot answer for this kind of rule and the caller must scan for
// itself; an empty list means there are no hits. The Inbox is read once, at the first call that
// needs it, and later changes reach the batch only through routed.
Result<std::optional<std::vector<InboxHit>>> InboxBatch::hits(const StoredRule& rule) {
  if (rule.kind != RuleKind::kSender && rule.kind != RuleKind::kDomain) return std::nullopt;
  std::vector<InboxHit> out;
  if (!rules::route_category(rule.route)) return out;
  if (!read_) {
    // Filled apart and moved into read_ only when complete: if a step fails, read_ stays empty and
    // the next call reads afresh rather than working with half a list.
    auto read = std::make_unique<Read>();
    ORVEL_TRY(auto st, sqlx::query(tx_.conn(), kInboxCandidates, kInboxScanLimit));
    for (;;) {
      ORVEL_TRY(bool row, sqlx::step(st));
      if (!row) break;
      const std::size_t at = read->rows.size();
      read->rows.push_back({sqlx::opt_text(st, 9), sqlx::opt_text(st, 10), sqlx::opt_text(st, 11),
                            st.column_int64(0), st.column_int64(1), st.column_int64(2)});
      read->by_message.emplace(st.column_int64(0), at);
      read->by_sender[base::ascii_lower(st.column_text(3))].push_back(at);
      const std::string domain = base::ascii_lower(st.column_text(4));
      read->by_domain[domain].push_back(at);
      // "mail.shop.example" is filed under itself, then under "shop.example" and "example", so a
      // rule for "shop.example" finds it with one lookup.
      for (auto dot = domain.find('.'); dot != std::string::npos; dot = domain.find('.', dot + 1)) {
        read->by_domain[domain.substr(dot + 1)].push_back(at);
      }
    }
    read_ = std::move(read);
  }
  // A sender rule matches its address in any ASCII case; a domain rule its value as stored.
  const auto& index = rule.kind == RuleKind::kSender ? read_->by_sender : read_->by_domain;
  const auto found =
      index.find(rule.kind == RuleKind::kSender ? base::ascii_lower(rule.matcher) : rule.matcher);
  if (found == index.end()) return out;
  const bool lift = lifts(rule);
  // Positions were added in reading order, so the hits come out newest first, as they do from
  // inbox_hits.
  for (const std::size_t at : found->second) {
    const auto& r = read_->rows[at];
    if (!reroutable(rule, lift, r.account, r.decided_by, r.why)) continue;
    out.push_back({r.category, r.decided_by, r.message, r.conversation, r.account});
  }
  return out;
}

// Repeats in memory what apply_to_inbox has just written. If two rules in a batch hit one message,
// the second then logs the first rule's category as the earlier state, and undoing it leads back
// there.
void InboxBatch::routed(const std::vector<InboxHit>& hits, const std::string& category,
                        const std::string& why) {
  // Nothing has been read yet when the rules so far were of kinds the batch does not serve. The
  // later read will see their changes in the database.
  if (!read_) return;
  for (const auto& h : hits) {
    const auto found = read_->by_message.find(h.message_id);
    if (found == read_->by_message.end()) continue;
    auto& r = read_->rows[found->second];
    r.category = category;
    r.decided_by = "rule";
    r.why = why;
  }
}

// Routes the matching Inbox mail to the rule's category, logs each change for undo and returns the
// number of hits. An open batch for this transaction supplies the hits if it can; otherwise the
// Inbox is scanned.
Result<std::uint32_t> apply_to_inbox(store::WriteTx& tx, const StoredRule& rule,
                                     kernel::EffectLog& log) {
  const auto category = rules::route_category(rule.route);
  if (!category) return 0U;
  const auto& conn = tx.conn();
  auto* batch = InboxBatch::active(tx);
  std::optional<std::vector<InboxHit>> batched;
  if (batch != nullptr) {
    ORVEL_TRY(batched, batch->hits(rule));
  }
  std::vector<InboxHit> hits;
  if (batched) {
    hits = std::move(*batched);
  } else {
    const MatchContext ctx{conn, core::search::TimeContext{system_zone(), tx.now()}};
    ORVEL_TRY(hits, inbox_hits(conn, rule, ctx));
  }
  const std::string name(db::category_name(*category));
  const std::string why = db::short_text("Rule: " + rule.matcher, 140);
  const std::string after = nlohmann::json{{"category", name}, {"decidedBy", "rule"}}.dump();
  for (const auto& h : hits) {
    // A message without a classification gets a new row with urgent 0. An existing row has only
    // its category, decider and reason replaced, so its urgent flag and its other columns survive.
    ORVEL_TRY_VOID(sqlx::run(conn,
                             "INSERT INTO classification(message_id, category, urgent, "
                             "decided_by, why, created_at) VALUES (?1, ?2, 0, 'rule', ?3, 0) "
                             "ON CONFLICT(message_id) DO UPDATE SET category=excluded.category, "
                             "decided_by='rule', why=excluded.why",
                             h.message_id, name, why));
    // A message that had no classification is logged with two nulls, and revert_classification
    // takes that as the sign to delete the row.
    const nlohmann::json before = {
        {"category", h.old_category ? nlohmann::json(*h.old_category) : nlohmann::json()},
        {"decidedBy", h.old_decided_by ? nlohmann::json(*h.old_decided_by) : nlohmann::json()}};
    log.push(
        {"triage.classification", std::to_string(h.message_id), "route", before.dump(), after});
    tx.touch_conversation(h.conversation_id);
  }
  // Must come after the writes, so that the batch never shows a route that was not stored.
  if (batch != nullptr) batch->routed(hits, name, why);
  return static_cast<std::uint32_t>(
      std::min<std::size_t>(hits.size(), std::numeric_limits<std::uint32_t>::max()));
}

// Builds the rule in memory without saving it and counts its hits. Matcher and route go through
// the checks first, so bad input returns an error instead of a count of 0.
Result<std::uint32_t> preview_inbox(const store::Connection& conn, const RuleInput& input,
                                    std::int64_t now, const store::AccountFilter& filter) {
  ORVEL_TRY(auto matcher, rules::normalize(input.kind, input.matcher));
  ORVEL_TRY_VOID(rules::validate_route(conn, input.route.value()));
  StoredRule rule;
  rule.kind = input.kind;
  rule.matcher = std::move(matcher);
  rule.route = input.route.value();
  if (input.account_ids) {
    rule.account_ids.emplace();
    for (auto a : *input.account_ids) rule.account_ids->push_back(a.value());
  }
  rule.priority = 100;
  rule.archive = input.archive.value_or(false);
  // Absent means the model may lift. This affects the count, since lifted mail is then left out
  // for a demoting rule.
  rule.ai_may_lift = input.ai_may_lift.value_or(true);
  // The count must be what applying the rule now re-routes, so "older_than:" and the like
  // count from the present, not from the epoch.
  const MatchContext ctx{conn, core::search::TimeContext{system_zone(), now}};
  ORVEL_TRY(auto hits, inbox_hits(conn, rule, ctx));
  // The filter is applied to the finished hits, after the scan limit: five hits, of which three
  // are in allowed accounts, give 3.
  const auto seen = static_cast<std::size_t>(
      std::ranges::count_if(hits, [&](const InboxHit& h) { return filter.allows(h.account_id); }));
  return static_cast<std::uint32_t>(
      std::min<std::size_t>(seen, std::numeric_limits<std::uint32_t>::max()));
}

// Undoes one route entry written by apply_to_inbox. The key is the message id in decimal; another
// field is ignored, and a key that is no number is an internal error.
Result<void> revert_classification(store::WriteTx& tx, std::string_view key, std::string_view field,
                                   std::optional<std::string_view> before) {
  if (field != "route") return {};
  const auto message = base::parse_decimal_i64(key);
  if (!message) return std::unexpected(ApiError{ErrorCode::kInternal, "bad classification key"});
  const auto& conn = tx.conn();
  ORVEL_TRY(
      auto by,
      sqlx::one_text(conn, "SELECT decided_by FROM classification WHERE message_id=?1", *message));
  // If something other than a rule has decided since, or the row is gone, that later state wins
  // and the undo does nothing.
  if (!by || *by != "rule") return {};
  nlohmann::json image;
  // A missing or unreadable earlier state becomes JSON null and takes the delete branch below.
  if (before) image = contract::parse_json(*before).value_or(nlohmann::json());
  // Both values must be strings for a restore. {"category":"primary","decidedBy":"llm"} is written
  // back, while {"category":null,"decidedBy":null} means there was no row before.
  const bool whole = image.is_object() && image.contains("category") &&
                     image["category"].is_string() && image.contains("decidedBy") &&
                     image["decidedBy"].is_string();
  if (whole) {
    ORVEL_TRY_VOID(sqlx::run(conn,
                             "UPDATE classification SET category=?2, decided_by=?3 WHERE "
                             "message_id=?1",
                             *message, image["category"].get<std::string>(),
                             image["decidedBy"].get<std::string>()));
  } else {
    ORVEL_TRY_VOID(sqlx::run(conn, "DELETE FROM classification WHERE message_id=?1", *message));
  }
  return extraction::touch_message(tx, *message);
}

// The entity, key and field must be spelled as apply_to_inbox logs them, or the journal would look
// for a field that was never recorded.
Result<void> relinquish_route(store::WriteTx& tx, std::int64_t message) {
  return actions::journal::release_field(tx.conn(), "triage.classification",
                                         std::to_string(message), "route");
}

// Connects action kinds to the functions above. Each hook checks that the action really holds its
// type and otherwise succeeds without doing anything.
void register_effects(kernel::EffectRegistry& registry) {
  const std::string owner(kRegistrar);
  registry.add_hook(
      Tag::kRecategorize, owner,
      [](store::WriteTx& tx, const actions::EffectCtx& ctx, const actions::ResolvedTarget& target,
         const act::ActionKind& kind, kernel::EffectLog& log) -> Result<void> {
        const auto* k = std::get_if<act::kind::Recategorize>(&kind);
        if (k == nullptr) return {};
        return recategorize(tx, ctx, target, k->view.value(), log);
      });
  registry.add_hook(
      Tag::kAcceptSuggestion, owner,
      [](store::WriteTx& tx, const actions::EffectCtx& ctx, const actions::ResolvedTarget&,
         const act::ActionKind& kind, kernel::EffectLog& log) -> Result<void> {
        const auto* k = std::get_if<act::kind::AcceptSuggestion>(&kind);
        if (k == nullptr) return {};
        return accept(tx, ctx, k->id.value(), log);
      });
  registry.add_hook(
      Tag::kRejectSuggestion, owner,
      [](store::WriteTx& tx, const actions::EffectCtx& ctx, const actions::ResolvedTarget&,
         const act::ActionKind& kind, kernel::EffectLog& log) -> Result<void> {
        const auto* k = std::get_if<act::kind::RejectSuggestion>(&kind);
        if (k == nullptr) return {};
        return reject(tx, ctx, k->id.value(), k->reason, log);
      });
  // otpConsume and its "triage.extraction" writer; todoEdit and its to-do writer.
  extraction::register_effects(registry);
  registry.add_hook(
      Tag::kRuleEdit, owner,
      [](store::WriteTx& tx, const actions::EffectCtx& ctx, const actions::ResolvedTarget&,
         const act::ActionKind& kind, kernel::EffectLog& log) -> Result<void> {
        const auto* k = std::get_if<act::kind::RuleEdit>(&kind);
        if (k == nullptr) return {};
        return rule_edit(tx, ctx, k->edit, log);
      });
  todos::register_effects(registry);
  registry.add_hook(
      Tag::kKnowledgeUpsert, owner,
      [](store::WriteTx& tx, const actions::EffectCtx& ctx, const actions::ResolvedTarget&,
         const act::ActionKind& kind, kernel::EffectLog& log) -> Result<void> {
        const auto* k = std::get_if<act::kind::KnowledgeUpsert>(&kind);
        if (k == nullptr) return {};
        return knowledge_edit(tx, ctx, k->edit, log);
      });
  registry.add_hook(
      Tag::kUnsubscribe, owner,
      [](store::WriteTx& tx, const actions::EffectCtx& ctx, const actions::ResolvedTarget& target,
         const act::ActionKind& kind, kernel::EffectLog& log) -> Result<void> {
        if (!std::holds_alternative<act::kind::Unsubscribe>(kind)) return {};
        // Each conversation of the target is handled by itself, and the first error ends the loop
        // and the action.
        for (const std::int64_t c : thread_ids(target)) {
          ORVEL_TRY_VOID(rules::unsubscribe_rule(tx, c, ctx.now, log));
        }
        return {};
      });
  registry.add_hook(
      Tag::kSend, owner,
      [](store::WriteTx& tx, const actions::EffectCtx& ctx, const actions::ResolvedTarget&,
         const act::ActionKind& kind, kernel::EffectLog& log) -> Result<void> {
        const auto* k = std::get_if<act::kind::Send>(&kind);
        if (k == nullptr) return {};
        // Sending a draft counts as accepting the suggestions tied to it; the next hook treats
        // discarding the draft as a rejection.
        return suggestions::resolve_for_draft(tx, k->draft_id.to_string(), "accepted", ctx.now,
                                              log);
      });
  registry.add_hook(
      Tag::kDiscardDraft, owner,
      [](store::WriteTx& tx, const actions::EffectCtx& ctx, const actions::ResolvedTarget&,
         const act::ActionKind& kind, kernel::EffectLog& log) -> Result<void> {
        const auto* k = std::get_if<act::kind::DiscardDraft>(&kind);
        if (k == nullptr) return {};
        return suggestions::resolve_for_draft(tx, k->draft_id.to_string(), "rejected", ctx.now,
                                              log);
      });
  // These four actions share one follow-up, the digest's handling of removed mail. The tag is
  // captured by value because the hook runs long after the loop variable is gone.
  for (const Tag tag : {Tag::kArchive, Tag::kTrash, Tag::kSpam, Tag::kSpamBlock}) {
    registry.add_hook(tag, owner,
                      [tag](store::WriteTx& tx, const actions::EffectCtx& ctx,
                            const actions::ResolvedTarget& target, const act::ActionKind& kind,
                            kernel::EffectLog& log) -> Result<void> {
                        if (act::tag_of(kind) != tag) return {};
                        const auto messages = message_ids(target);
                        const auto threads = thread_ids(target);
                        return digest::on_mail_removed(tx, messages, threads, ctx.now, log);
                      });
  }
  registry.register_revert("triage.digest", owner, &digest::revert);
  registry.register_revert("triage.rule", owner, &rules::revert);
  registry.register_revert("triage.suggestion", owner, &suggestions::revert);
  // The entity names must equal those the log entries carry, such as the one apply_to_inbox
  // pushes; they are what links an entry to its revert function.
  registry.register_revert("triage.classification", owner, &revert_classification);
  registry.register_revert("triage.decision", owner, &decisions::revert);
}

}  // namespace effects

namespace feedback {

// Closes the open sender-rule proposals that ask for a rule like the given one and returns how
// many there were. The matcher must already be normalised, because it is compared with the
// normalised form of each proposal.
Result<std::uint32_t> supersede_rule_proposals(store::WriteTx& tx, RuleKind kind,
                                               std::string_view matcher, std::int64_t now,
                                               kernel::EffectLog& log) {
  namespace tt = contract::types::triage;
  ORVEL_TRY(auto ids, sqlx::ints(tx.conn(),
                                 "SELECT id FROM suggestion WHERE kind='create_sender_rule' AND "
                                 "status IN ('pending','deferred') ORDER BY id"));
  std::uint32_t count = 0;
  for (const std::int64_t id : ids) {
    ORVEL_TRY(auto s, suggestions::get(tx.conn(), id));
    if (!s || !s->params) continue;
    const auto* edit = std::get_if<act::kind::RuleEdit>(&*s->params);
    if (edit == nullptr) continue;
    const auto* up = std::get_if<tt::RuleEditUpsert>(&edit->edit);
    // The kind is compared first, since normalising depends on it and the same text under another
    // kind is a different rule.
    if (up == nullptr || up->rule.kind != kind) continue;
    auto norm = rules::normalize(kind, up->rule.matcher);
    // A proposal whose matcher cannot be normalised is left open and does not stop the others.
    if (!norm || *norm != matcher) continue;
    ORVEL_TRY_VOID(suggestions::set_status(tx, id, "superseded", std::nullopt, now, log));
    ++count;
  }
  return count;
}

}  // namespace feedback

}  // namespace orvel::triage
