/*
 * Works out what a suggestion would mean in practice, for display beside it. detail() picks the
 * branch by the suggestion's kind and confirms that the stored action has the matching form; other
 * cases give no detail. For a sender rule it finds the route being replaced, a label for the
 * matcher, the number of messages and conversations matched, and a few recent examples. For a
 * knowledge item it loads the stored text with its source and subject. The counting helpers share
 * one account condition and fill the same proposal and example list, whose ids become thread rows
 * at the end.
 */
#include <algorithm>
#include <limits>
#include <set>
#include <vector>

#include "orvel/base/unicode_space.h"
#include "orvel/triage/review.h"
#include "orvel/triage/rules.h"
#include "orvel/triage/senders.h"
#include "stmt.h"

namespace orvel::triage::suggestion_detail {

namespace {

namespace act = contract::actions;
namespace ct = contract::types::triage;
namespace kb = contract::types::flows;

constexpr std::size_t kDetailExamples = 5;
// Caps the rows one list rule may read, so for a very busy list the counts describe the newest
// 5000 candidates at most.
constexpr std::int64_t kListScan = 5000;

// Clamps into the unsigned range: -1 becomes 0 and 4294967296 becomes 4294967295.
std::uint32_t detail_count(std::int64_t n) {
  return static_cast<std::uint32_t>(
      std::clamp<std::int64_t>(n, 0, std::numeric_limits<std::uint32_t>::max()));
}

// Text made of Unicode spaces alone counts as blank, so such a name is not used as a label.
bool blank(std::string_view text) { return base::trim_unicode_space(text).empty(); }

// The incoming, live messages of the caller's accounts and, when the proposal names
// accounts, of those only (an empty list matches none). `account` is the column as the
// statement names it: "+m.account_id" keeps the planner from walking a whole account's
// mail by its account index where the sender index finds the sender's own.
std::string detail_accounts(const store::AccountFilter& filter,
                            const std::optional<std::vector<contract::ids::AccountId>>& scope,
                            std::string_view account) {
  std::string sql = "m.is_outgoing = 0 AND m.deleted_at IS NULL AND " + filter.clause(account);
  // The proposal's accounts are joined to the filter with AND, so they can narrow it but not widen
  // it: a filter of 1 and 2 with a proposal of 2 and 3 leaves 2.
  if (scope) {
    std::set<std::int64_t> ids;
    for (const auto& a : *scope) ids.insert(a.value());
    sql += " AND " + store::AccountFilter::only(std::move(ids)).clause(account);
  }
  return sql;
}

// Walks the participants with this address until one has a name that is not blank; no such name
// gives an empty result, not an error. The matcher is compared with value_norm as it stands, so it
// must already be in that form.
Result<std::optional<std::string>> sender_label(const store::Connection& conn,
                                                std::string_view matcher) {
  ORVEL_TRY(auto st, sqlx::query(conn,
                                 "SELECT display_name_seen FROM v_participant WHERE kind = 'email' "
                                 "AND value_norm = ?1 AND display_name_seen IS NOT NULL",
                                 matcher));
  for (;;) {
    ORVEL_TRY(bool row, sqlx::step(st));
    if (!row) return std::optional<std::string>{};
    std::string name = st.column_text(0);
    if (!blank(name)) return std::optional(std::move(name));
  }
}

// Counts and newest conversations of the messages whose sender passes `sender_sql` (a
// condition on participant p, bound to ?1). The counts are one aggregate over the covering
// index; the examples walk the same mail newest first and stop at the fifth conversation (a
// conversation's first row is its newest). For one sender address the walk follows the
// index order, so it reads a handful of entries instead of all of the sender's mail.
Result<void> count_by_sender(const store::Connection& conn, const std::string& where,
                             const std::string& sender_sql, std::string_view matcher,
                             ct::RuleProposal& out, std::vector<std::int64_t>& examples) {
  {
    // The subquery with IN counts a message once however many participant rows pass. DISTINCT
    // skips nulls, so two messages in conversation 7 and one with no conversation give 3 messages
    // and 1 thread.
    ORVEL_TRY(auto st, sqlx::query(conn,
                                   "SELECT count(*), count(DISTINCT m.conversation_id) FROM "
                                   "v_message m WHERE m.from_participant IN (SELECT p.id FROM "
                                   "v_participant p WHERE " +
                                       sender_sql + ") AND " + where,
                                   matcher));
    ORVEL_TRY(bool row, sqlx::step(st));
    out.matching_messages = detail_count(row ? st.column_int64(0) : 0);
    out.matching_threads = detail_count(row ? st.column_int64(1) : 0);
  }
  // In SQLite, CROSS JOIN keeps participants as the outer loop, so the walk starts from the
  // sender. The parentheses around sender_sql are needed because the domain condition contains OR,
  // and the AND terms after it would otherwise bind to its last part alone.
  ORVEL_TRY(auto st,
            sqlx::query(conn,
                        "SELECT m.conversation_id FROM v_participant p CROSS JOIN v_message "
                        "m ON m.from_participant = p.id WHERE (" +
                            sender_sql + ") AND " + where +
                            " AND m.conversation_id IS NOT NULL ORDER BY m.sent_at "
                            "DESC, m.conversation_id DESC",
                        matcher));
  // The list must arrive empty, since its size is the stop test. Rows from conversations 9, 9 and
  // 4 add 9 and then 4; the walk ends at five different ones or when the rows run out.
  while (examples.size() < kDetailExamples) {
    ORVEL_TRY(bool row, sqlx::step(st));
    if (!row) break;
    const std::int64_t conversation = st.column_int64(0);
    if (std::ranges::find(examples, conversation) == examples.end()) {
      examples.push_back(conversation);
    }
  }
  return {};
}

// Counts and examples come from one pass, because the exact match is made here and not in SQL.
// instr() is a coarse first sieve over the lowercased id, so the matcher must be lowercase to find
// anything.
Result<void> count_by_list(const store::Connection& conn, const std::string& where,
                           std::string_view matcher, ct::RuleProposal& out,
                           std::vector<std::int64_t>& examples) {
  ORVEL_TRY(auto st, sqlx::query(conn,
                                 "SELECT m.list_id, m.conversation_id FROM v_message m WHERE "
                                 "m.list_id IS NOT NULL AND instr(lower(m.list_id), ?1) > 0 AND " +
                                     where + " ORDER BY m.sent_at DESC, m.id DESC LIMIT ?2",
                                 matcher, kListScan));
  std::int64_t messages = 0;
  std::set<std::int64_t> threads;
  for (;;) {
    ORVEL_TRY(bool row, sqlx::step(st));
    if (!row) break;
    // An id that merely contains the matcher passes instr() but differs once normalised, and is
    // dropped here. It has still used up one row of the scan limit.
    if (rules::list_id_norm(st.column_text(0)) != matcher) continue;
    ++messages;
    const auto conversation = sqlx::opt_int(st, 1);
    // The message is already counted at this point; one without a conversation, or from a
    // conversation seen before, adds nothing to the threads or examples. As rows come newest
    // first, the examples are the most recent conversations.
    if (!conversation || !threads.insert(*conversation).second) continue;
    if (examples.size() < kDetailExamples) examples.push_back(*conversation);
  }
  out.matching_messages = detail_count(messages);
  out.matching_threads = detail_count(static_cast<std::int64_t>(threads.size()));
  return {};
}

// Describes the rule as it would be saved, against the rules and mail that exist now. Any failed
// query fails the whole detail.
Result<ct::RuleProposal> rule_detail(const store::Connection& conn,
                                     const store::AccountFilter& filter, const RuleInput& input) {
  ct::RuleProposal out;
  out.kind = input.kind;
  out.matcher = input.matcher;
  out.route = input.route.value();
  out.route_label = senders::view_label(conn, out.route);
  out.archive = input.archive.value_or(false);
  out.account_ids = input.account_ids;

  // An edit names its rule by id. Without an id, the first enabled rule with a route and the same
  // kind and matcher is the one this proposal would take over from.
  std::optional<StoredRule> existing;
  if (input.rule_id) {
    ORVEL_TRY(existing, rules::get(conn, input.rule_id->value()));
  } else {
    ORVEL_TRY(auto enabled, rules::enabled(conn));
    const auto found = std::ranges::find_if(enabled, [&](const StoredRule& r) {
      return !r.route.empty() && r.kind == input.kind && r.matcher == input.matcher;
    });
    if (found != enabled.end()) existing = *found;
  }
  // Nothing is reported as replaced when the route stays the same or the old rule had none.
  if (existing && !existing->route.empty() && existing->route != out.route) {
    out.replaces_route = existing->route;
    out.replaces_label = senders::view_label(conn, existing->route);
  }

  // Domain and query rules get no label here.
  if (input.kind == RuleKind::kSender) {
    ORVEL_TRY(out.matcher_label, sender_label(conn, input.matcher));
  } else if (input.kind == RuleKind::kListId) {
    ORVEL_TRY(out.matcher_label, rules::list_label(conn, input.matcher, filter));
  }

  // Both texts hold the same conditions; the plus sign on the second keeps the account index out
  // of the sender statements, while the list statement may use it.
  const std::string where = detail_accounts(filter, input.account_ids, "m.account_id");
  const std::string by_sender = detail_accounts(filter, input.account_ids, "+m.account_id");
  std::vector<std::int64_t> examples;
  switch (input.kind) {
    case RuleKind::kSender:
      ORVEL_TRY_VOID(count_by_sender(conn, by_sender, "p.kind = 'email' AND p.value_norm = ?1",
                                     input.matcher, out, examples));
      break;
    case RuleKind::kDomain:
      // The last test finds subdomains by their ending, dot included. For "example.com", 11
      // characters, it compares the last 12: "mail.example.com" ends in ".example.com" and
      // matches, while "badexample.com" ends in "dexample.com" and does not. The columns are
      // lowercased, so the matcher must be lowercase too.
      ORVEL_TRY_VOID(count_by_sender(conn, by_sender,
                                     "lower(p.registrable_domain) = ?1 OR lower(p.domain) = ?1 OR "
                                     "substr(lower(p.domain), -length(?1) - 1) = '.' || ?1",
                                     input.matcher, out, examples));
      break;
    case RuleKind::kListId:
      ORVEL_TRY_VOID(count_by_list(conn, where, input.matcher, out, examples));
      break;
    // A query rule is not counted: the proposal's counts keep their initial values and the example
    // list stays empty.
    case RuleKind::kQuery:
      break;
  }
  ORVEL_TRY(out.examples, db::thread_rows(conn, examples));
  return out;
}

// Any text other than the two named ones reads as durable, so an unknown tier does not fail the
// item.
kb::KnowledgeTier tier_of(std::string_view text) {
  if (text == "current") return kb::KnowledgeTier::kCurrent;
  if (text == "historical") return kb::KnowledgeTier::kHistorical;
  return kb::KnowledgeTier::kDurable;
}

// An unknown kind gives none, where tier_of falls back to a default.
std::optional<kb::KnowledgeEntityKind> entity_kind_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  if (*text == "person") return kb::KnowledgeEntityKind::kPerson;
  if (*text == "company") return kb::KnowledgeEntityKind::kCompany;
  if (*text == "project") return kb::KnowledgeEntityKind::kProject;
  return std::nullopt;
}

// The outer joins keep an item that has no entity or whose source message is gone; just the fields
// from those tables stay unset. The reads below go by column position, so a change to the SELECT
// list must be matched there. A missing item gives an empty result.
Result<std::optional<ct::KnowledgeItemView>> knowledge_detail(const store::Connection& conn,
                                                              std::int64_t item) {
  ORVEL_TRY(auto st, sqlx::query(conn,
                                 "SELECT k.content, k.tier, k.valid_until, k.source_message_id, "
                                 "m.conversation_id, k.context_group_id, k.entity_id, e.name, "
                                 "e.kind FROM v_knowledge_item k LEFT JOIN v_knowledge_entity e ON "
                                 "e.id = k.entity_id LEFT JOIN v_message m ON m.id = "
                                 "k.source_message_id WHERE k.id = ?1",
                                 item));
  ORVEL_TRY(bool row, sqlx::step(st));
  if (!row) return std::optional<ct::KnowledgeItemView>{};
  ct::KnowledgeItemView out;
  out.knowledge_item_id = contract::ids::KnowledgeItemId(item);
  out.text = st.column_text(0);
  out.tier = tier_of(st.column_text(1));
  if (auto until = sqlx::opt_int(st, 2)) out.valid_until = contract::wire::Ts(*until);
  if (auto source = sqlx::opt_int(st, 3)) out.source_message_id = contract::ids::MessageId(*source);
  if (auto thread = sqlx::opt_int(st, 4)) out.source_thread_id = contract::ids::ThreadId(*thread);
  out.context_group_id = contract::ids::ContextGroupId(st.column_int64(5));
  if (auto entity = sqlx::opt_int(st, 6)) out.entity_id = contract::ids::KnowledgeEntityId(*entity);
  // A blank name leaves the subject unset, while the entity's id and kind are still filled in.
  if (auto name = sqlx::opt_text(st, 7); name && !blank(*name)) out.subject = std::move(name);
  out.subject_kind = entity_kind_of(sqlx::opt_text(st, 8));
  return std::optional(std::move(out));
}

}  // namespace

Result<std::optional<ct::ReviewDetail>> detail(const store::Connection& conn,
                                               const store::AccountFilter& filter,
                                               const StoredSuggestion& suggestion) {
  using Out = std::optional<ct::ReviewDetail>;
  // The params are absent when the row had none or when read_action could not decode them.
  if (!suggestion.params) return Out{};
  if (suggestion.kind == SuggestionKind::kCreateSenderRule) {
    // Kind and action are stored in separate columns, so the kind does not prove the action's
    // type. Each level is checked with get_if, and an edit that is not an upsert has no rule to
    // describe.
    const auto* edit = std::get_if<act::kind::RuleEdit>(&*suggestion.params);
    const auto* upsert = edit != nullptr ? std::get_if<ct::RuleEditUpsert>(&edit->edit) : nullptr;
    if (upsert == nullptr) return Out{};
    ORVEL_TRY(auto rule, rule_detail(conn, filter, upsert->rule));
    return Out(ct::ReviewDetailRule{std::move(rule)});
  }
  if (suggestion.kind == SuggestionKind::kKnowledge) {
    const auto* edit = std::get_if<act::kind::KnowledgeUpsert>(&*suggestion.params);
    const auto* accept =
        edit != nullptr ? std::get_if<kb::KnowledgeEditAccept>(&edit->edit) : nullptr;
    // Accepting an item is the one knowledge edit described here; other edits give no detail.
    if (accept == nullptr) return Out{};
    ORVEL_TRY(auto item, knowledge_detail(conn, accept->knowledge_item_id.value()));
    if (!item) return Out{};
    return Out(ct::ReviewDetailKnowledge{std::move(*item)});
  }
  return Out{};
}

}  // namespace orvel::triage::suggestion_detail
