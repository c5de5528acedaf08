/*
 * Turns pasted text into sender and domain rules, and turns earlier decisions into rules or
 * proposals for rules. add_many_with cuts the text with split_entries, normalizes each piece with
 * parse_entry, compares it with the enabled rules and hands an edit to the journal callback only
 * where something would change. accept_always makes the same kind of edit from one suggestion,
 * after journaling its acceptance. candidates only reads: it tallies past decisions by address and
 * by domain. Rules are found by exact kind and matcher, so lookups depend on normalized text.
 */
#include "orvel/triage/senders.h"

#include <algorithm>
#include <limits>
#include <map>
#include <set>

#include "orvel/base/unicode_case.h"
#include "orvel/base/unicode_space.h"
#include "orvel/base/utf8.h"
#include "orvel/core/addressing.h"
#include "orvel/store/connection.h"
#include "orvel/store/write_tx.h"
#include "orvel/triage/effects.h"
#include "orvel/triage/suggestions.h"
#include "stmt.h"

namespace orvel::triage::senders {
namespace {

namespace kind = contract::actions::kind;
using contract::ids::AccountId;
using contract::types::triage::RuleAddItem;
using contract::types::triage::RuleAddOutcome;

ApiError sender_validation(std::string message) {
  return {ErrorCode::kValidationFailed, std::move(message)};
}

// Splits at Unicode white space; no empty words.
std::vector<std::string_view> sender_words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = std::string_view::npos;
  for (std::size_t pos = 0; pos < text.size();) {
    const auto ch = base::decode_utf8_lossy(text, pos);
    if (base::is_unicode_space(ch.cp)) {
      if (start != std::string_view::npos) out.push_back(text.substr(start, pos - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = pos;
    }
    pos += ch.length;
  }
  if (start != std::string_view::npos) out.push_back(text.substr(start));
  return out;
}

// Trims white space and the quotes, brackets and stops an entry is often pasted with.
std::string_view strip_wrapping(std::string_view text) {
  auto wrapping = [](char32_t cp) {
    return base::is_unicode_space(cp) || cp == U'"' || cp == U'\'' || cp == U'(' || cp == U')' ||
           cp == U'.' || cp == U'<' || cp == U'>' || cp == U'[' || cp == U']';
  };
  while (!text.empty()) {
    const auto ch = base::decode_utf8_lossy(text, 0);
    if (!wrapping(ch.cp)) break;
    text.remove_prefix(ch.length);
  }
  while (!text.empty()) {
    const auto ch = base::decode_utf8_before(text, text.size());
    if (!wrapping(ch.cp)) break;
    text.remove_suffix(ch.length);
  }
  return text;
}

// "*.example.com." and "example.com" both become the domain example.com, so they count as the same
// entry later. The shape check comes first, so malformed text is reported as kNotAnAddress and
// only a well-formed free-mail domain as kPublicDomain.
std::variant<Entry, RuleAddProblem> domain_entry(std::string_view domain) {
  while (domain.starts_with("*.")) domain.remove_prefix(2);
  while (domain.ends_with('.')) domain.remove_suffix(1);
  if (!is_domain(domain)) return RuleAddProblem::kNotAnAddress;
  if (core::addressing::is_free_mail_domain(domain)) return RuleAddProblem::kPublicDomain;
  return Entry{RuleKind::kDomain, std::string(domain)};
}

// No list and an empty list are different here: an absent list equals only another absent list.
bool same_accounts(const std::optional<std::vector<std::int64_t>>& stored,
                   const std::optional<std::vector<AccountId>>& given) {
  if (!stored || !given) return !stored && !given;
  // The same ids in the same order: a list in another order is written again as given.
  return std::ranges::equal(*stored, *given,
                            [](std::int64_t a, const AccountId& b) { return a == b.value(); });
}

std::uint32_t saturated(std::size_t n) {
  return static_cast<std::uint32_t>(
      std::min<std::size_t>(n, std::numeric_limits<std::uint32_t>::max()));
}

struct Decided {
  std::string view;
  std::int64_t at = 0;
};

}  // namespace

std::vector<std::string> split_entries(std::span<const std::string> texts) {
  std::vector<std::string> out;
  for (const auto& text : texts) {
    std::size_t from = 0;
    for (;;) {
      const auto cut = text.find_first_of("\n\r,;", from);
      const std::string_view raw =
          std::string_view(text).substr(from, cut == std::string::npos ? cut : cut - from);
      const std::string_view piece = base::trim_unicode_space(raw);
      const auto open = piece.rfind('<');
      const auto close = piece.rfind('>');
      if (open != std::string_view::npos && close != std::string_view::npos && open < close) {
        const auto inner = base::trim_unicode_space(piece.substr(open + 1, close - open - 1));
        if (!inner.empty()) out.emplace_back(inner);
      } else {
        const auto words = sender_words(piece);
        if (words.empty()) {
          out.emplace_back();
        } else if (std::ranges::any_of(words, [](std::string_view w) {
                     return w.find_first_of("@.") != std::string_view::npos;
                   })) {
          for (auto w : words) {
            if (w.find_first_of("@.") != std::string_view::npos) out.emplace_back(w);
          }
        } else {
          std::string joined;
          for (auto w : words) {
            if (!joined.empty()) joined += ' ';
            joined += w;
          }
          out.push_back(std::move(joined));
        }
      }
      if (cut == std::string::npos) break;
      from = cut + 1;
    }
  }
  return out;
}

std::variant<Entry, RuleAddProblem> parse_entry(std::string_view text) {
  std::string_view t = base::trim_unicode_space(text);
  // Length is counted in characters, before the prefix and wrapping come off, and text of exactly
  // kTooLongChars is already refused.
  if (base::utf8_char_count(t) >= kTooLongChars) return RuleAddProblem::kTooLong;
  if (t.size() >= 7) {
    std::string head(t.substr(0, 7));
    std::transform(head.begin(), head.end(), head.begin(),
                   [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    if (head == "mailto:") t.remove_prefix(7);
  }
  // v and the parts cut from it point into lower, so lower has to outlive them; domain_entry
  // copies what it keeps.
  const std::string lower = base::unicode_lower(strip_wrapping(t), base::IllFormedUtf8::kReplace);
  const std::string_view v = lower;
  if (v.starts_with("*@")) return domain_entry(v.substr(2));
  if (v.starts_with('@')) {
    if (v.size() == 1) return RuleAddProblem::kNotAnAddress;
    return domain_entry(v.substr(1));
  }
  if (const auto at = v.find('@'); at != std::string_view::npos) {
    const auto local = v.substr(0, at);
    const auto domain = v.substr(at + 1);
    if (local.empty() || domain.find('@') != std::string_view::npos ||
        base::has_unicode_space(local) || !is_domain(domain)) {
      return RuleAddProblem::kNotAnAddress;
    }
    return Entry{RuleKind::kSender, lower};
  }
  return domain_entry(v);
}

Result<std::optional<StoredRule>> find_enabled_rule(const store::Connection& conn, RuleKind kind,
                                                    std::string_view matcher) {
  ORVEL_TRY(auto all, rules::enabled(conn));
  for (auto& rule : all) {
    if (rule.kind == kind && rule.matcher == matcher) return std::move(rule);
  }
  return std::nullopt;
}

// Picks what a rule should match from the newest incoming message that is not deleted. A non-blank
// list id wins over the sender's address. Older messages are not consulted, so an unusable newest
// one gives an empty result.
Result<std::optional<std::pair<RuleKind, std::string>>> matcher_of_conversation(
    const store::Connection& conn, std::int64_t conversation) {
  ORVEL_TRY(auto st, sqlx::query(conn,
                                 "SELECT m.list_id, p.value_norm FROM v_message m LEFT JOIN "
                                 "v_participant p ON p.id=m.from_participant\n"
                                 "             WHERE m.conversation_id=?1 AND m.is_outgoing=0 "
                                 "AND m.deleted_at IS NULL ORDER BY m.sent_at DESC LIMIT 1",
                                 conversation));
  ORVEL_TRY(const bool row, sqlx::step(st));
  if (!row) return std::nullopt;
  const auto list_id = sqlx::opt_text(st, 0);
  if (list_id && !base::trim_unicode_space(*list_id).empty()) {
    return std::pair{RuleKind::kListId, rules::list_id_norm(*list_id)};
  }
  const auto address = sqlx::opt_text(st, 1);
  if (address && address->find('@') != std::string::npos) {
    return std::pair{RuleKind::kSender, *address};
  }
  return std::nullopt;
}

std::string view_label(const store::Connection& conn, std::string_view route) {
  if (const auto view = rules::route_view(route)) {
    // The lookup can fail or find no name; neither is an error here, and control falls through to
    // the fixed labels and at last to the route text itself.
    auto name = sqlx::one_text(conn, "SELECT name FROM v_view_def WHERE id=?1", *view);
    if (name && *name) return **name;
  }
  static constexpr std::pair<std::string_view, std::string_view> kLabels[] = {
      {"primary", "Primary"},
      {"notifications", "Notifications"},
      {"paper_trail", "Paper trail"},
      {"bullshit", "Bullshit"},
      {"spam", "Spam"},
      {"ai_spam", "Spam"},
      {"deliveries", "Deliveries"},
      {"other", "Other"},
  };
  for (const auto& [key, label] : kLabels) {
    if (key == route) return std::string(label);
  }
  return std::string(route);
}

namespace {

// Matching order among rules of one kind: lower priority, then newer, then higher id.
bool matched_before(const StoredRule& a, const StoredRule& b) {
  // With equal priority, a rule created at 200 comes before one created at 100; the id settles
  // equal times, so two rules with different ids never tie.
  if (a.priority != b.priority) return a.priority < b.priority;
  if (a.created_at != b.created_at) return a.created_at > b.created_at;
  return a.id > b.id;
}

// The first enabled rule of the entry once its edit is journaled. The edit rewrote only the
// moved rule, whose priority it may have reset, so the rule read back stands among the
// entry's other rules as they were read; else the rule just created (the newest row), else
// the first enabled rule of that kind and value.
Result<std::optional<std::int64_t>> stored_entry(const store::Connection& conn,
                                                 const std::vector<StoredRule>* same,
                                                 const Entry& entry) {
  // Say rules 4 and 7 share a value with priorities 10 and 20, and the edit leaves rule 4 at 30.
  // Rule 4 is read back with 30, rule 7 still has 20, so 7 is returned. The list must not be
  // empty, since front() is read.
  if (same != nullptr) {
    const std::int64_t moved = same->front().id;
    ORVEL_TRY(auto now, rules::get(conn, moved));
    const StoredRule* first = nullptr;
    if (now && now->kind == entry.kind && now->matcher == entry.value) first = &*now;
    for (const auto& rule : *same) {
      if (rule.id == moved) continue;
      if (first == nullptr || matched_before(rule, *first)) first = &rule;
    }
    if (first == nullptr) return std::optional<std::int64_t>{};
    return std::optional(first->id);
  }
  ORVEL_TRY(auto newest, sqlx::one_int(conn, "SELECT max(id) FROM rule"));
  if (newest) {
    ORVEL_TRY(auto rule, rules::get(conn, *newest));
    // The newest row may belong to another kind or value, so it is taken only if it matches; if
    // not, the enabled rules are searched.
    if (rule && rule->kind == entry.kind && rule->matcher == entry.value) {
      return std::optional(rule->id);
    }
  }
  ORVEL_TRY(auto found, find_enabled_rule(conn, entry.kind, entry.value));
  if (!found) return std::optional<std::int64_t>{};
  return std::optional(found->id);
}

}  // namespace

// Returns one item per entry in input order, while action_ids has an id only for entries that were
// journaled. An invalid or duplicate entry is noted and the loop goes on, but an error from the
// journal or a query ends the call at once, with earlier edits of the batch already made in tx.
Result<RuleAddManyOutput> add_many_with(store::WriteTx& tx, std::string_view route,
                                        std::span<const std::string> texts,
                                        const std::optional<std::vector<AccountId>>& accounts,
                                        std::optional<bool> apply_to_past, const Journal& journal) {
  const auto& conn = tx.conn();
  // Route, emptiness and size are checked before the first journal call, so a request refused here
  // has journaled nothing.
  ORVEL_TRY_VOID(rules::validate_route(conn, route));
  const auto entries = split_entries(texts);
  if (entries.empty()) return std::unexpected(sender_validation("no addresses or domains"));
  if (entries.size() > kMaxEntries) {
    return std::unexpected(sender_validation("at most 500 entries at once"));
  }
  // The rules as the request found them, read once: each entry is looked up by its kind
  // and value, never by reading every rule again. Each pair keeps its rules in matching order.
  ORVEL_TRY(auto enabled, rules::enabled(conn));
  // This snapshot is not updated as edits are made. It stays usable because handled lets each kind
  // and value through once, and pointers into it stay valid since the map is not changed in the
  // loop.
  std::map<std::pair<RuleKind, std::string>, std::vector<StoredRule>> before;
  for (auto& r : enabled) before[{r.kind, r.matcher}].push_back(std::move(r));
  // Each entry's edit may re-route the Inbox: the batch reads it once for all of them.
  const effects::InboxBatch inbox(tx);
  RuleAddManyOutput out;
  std::set<std::pair<RuleKind, std::string>> handled;
  for (const auto& raw : entries) {
    RuleAddItem item{.input = db::short_text(raw, kInputChars)};
    auto parsed = parse_entry(raw);
    if (const auto* problem = std::get_if<RuleAddProblem>(&parsed)) {
      item.outcome = RuleAddOutcome::kInvalid;
      item.problem = *problem;
      out.items.push_back(std::move(item));
      continue;
    }
    const auto& entry = std::get<Entry>(parsed);
    item.kind = entry.kind;
    item.matcher = entry.value;
    if (!handled.emplace(entry.kind, entry.value).second) {
      item.outcome = RuleAddOutcome::kDuplicate;
      out.items.push_back(std::move(item));
      continue;
    }
    const std::vector<StoredRule>* same = nullptr;
    if (auto found = before.find({entry.kind, entry.value}); found != before.end()) {
      same = &found->second;
    }
    // front() is the rule that matches first among the entry's rules, so it is the one compared
    // and edited.
    const StoredRule* existing = same != nullptr ? &same->front() : nullptr;
    if (existing != nullptr && existing->route == route &&
        same_accounts(existing->account_ids, accounts)) {
      item.outcome = RuleAddOutcome::kDuplicate;
      item.rule_id = contract::ids::RuleId(existing->id);
      out.items.push_back(std::move(item));
      continue;
    }
    RuleInput rule{.kind = entry.kind,
                   .matcher = entry.value,
                   .route = contract::enums::ViewKey(std::string(route))};
    if (existing != nullptr) rule.rule_id = contract::ids::RuleId(existing->id);
    rule.account_ids = accounts;
    rule.apply_to_past = apply_to_past;
    contract::actions::ActionRequest request;
    request.kind = kind::RuleEdit{contract::types::triage::RuleEditUpsert{std::move(rule)}};
    // A rule edit names no target; left alone the request would name an empty list of threads.
    request.target = contract::actions::target::None{};
    ORVEL_TRY(auto action, journal(tx, request));
    out.action_ids.push_back(action);
    // A rule that keeps its route but gets another account list is also reported as kAdded, since
    // kMoved stands for a changed route and comes with previous_route.
    if (existing != nullptr && existing->route != route) {
      item.outcome = RuleAddOutcome::kMoved;
      item.previous_route = existing->route;
    } else {
      item.outcome = RuleAddOutcome::kAdded;
    }
    // The rule that matches first can now differ from the one edited, so the id is looked up after
    // the journal call, not copied from existing.
    ORVEL_TRY(auto stored, stored_entry(conn, same, entry));
    if (stored) item.rule_id = contract::ids::RuleId(*stored);
    out.items.push_back(std::move(item));
  }
  return out;
}

RuleItem rule_item(const StoredRule& rule) {
  RuleItem item{.rule_id = contract::ids::RuleId(rule.id),
                .kind = rule.kind,
                .matcher = rule.matcher,
                .route = rule.route,
                .archive = rule.archive,
                .learned = rule.learned,
                .source = rule.origin,
                .account_ids = std::nullopt,
                .created_at = contract::wire::Ts(rule.created_at),
                .label = std::nullopt,
                .ai_may_lift = rule.ai_may_lift};
  // An absent list stays absent instead of becoming empty, so the two can still be told apart in
  // the result.
  if (rule.account_ids) {
    item.account_ids.emplace();
    for (auto a : *rule.account_ids) item.account_ids->emplace_back(a);
  }
  return item;
}

// Accepts a move suggestion and makes its view the route for that sender or list. The checks on
// the suggestion, including the search for a matcher, come before the first journal call, so a
// refusal there leaves nothing journaled. action_ids holds the acceptance first and the rule edit
// second.
Result<AcceptAlwaysOutput> accept_always(store::WriteTx& tx, const store::AccountFilter& filter,
                                         std::int64_t suggestion, const Journal& journal) {
  const auto& conn = tx.conn();
  ORVEL_TRY(auto found, suggestions::get(conn, suggestion));
  // A suggestion of an account outside the filter gets the same answer as one that does not exist,
  // so the caller cannot tell the two apart.
  if (!found || (!filter.is_all() && !filter.allows(found->account_id))) {
    return std::unexpected(ApiError(ErrorCode::kNotFound, "suggestion not found"));
  }
  const auto* move =
      found->params ? std::get_if<contract::actions::kind::Recategorize>(&*found->params) : nullptr;
  if (found->kind != SuggestionKind::kRecategorize || move == nullptr) {
    return std::unexpected(
        sender_validation("only a move-to-view suggestion can become a sender rule"));
  }
  const std::string route = move->view.value();
  ORVEL_TRY_VOID(rules::validate_route(conn, route));
  if (!found->conversation_id) {
    return std::unexpected(sender_validation("suggestion names no conversation"));
  }
  ORVEL_TRY(auto matcher, matcher_of_conversation(conn, *found->conversation_id));
  if (!matcher) return std::unexpected(sender_validation("no sender to route"));

  AcceptAlwaysOutput out;
  contract::actions::ActionRequest accept;
  accept.kind = kind::AcceptSuggestion{contract::ids::SuggestionId(suggestion)};
  // No target of its own: the suggestion's conversation is what moves.
  accept.target = contract::actions::target::None{};
  ORVEL_TRY(auto accepted, journal(tx, accept));
  out.action_ids.push_back(accepted);

  ORVEL_TRY(auto existing, find_enabled_rule(conn, matcher->first, matcher->second));
  ORVEL_TRY(const auto live, db::all_accounts(conn));
  RuleInput rule{
      .kind = matcher->first, .matcher = matcher->second, .route = contract::enums::ViewKey(route)};
  if (existing) {
    rule.rule_id = contract::ids::RuleId(existing->id);
    // Copied into the request so that the edit changes the route but carries the accounts the rule
    // already had.
    if (existing->account_ids) {
      rule.account_ids.emplace();
      for (auto a : *existing->account_ids) rule.account_ids->emplace_back(a);
    }
  } else if (!std::ranges::all_of(live, [&](std::int64_t a) { return filter.allows(a); })) {
    // The filter covers only part of the live accounts, so a new rule is held to the suggestion's
    // account. With live accounts 1, 2 and 3, a filter for 1 and 2 and a suggestion of account 2,
    // the list is {2}; a filter that allows all three leaves no list.
    rule.account_ids = std::vector{AccountId(found->account_id)};
  }
  contract::actions::ActionRequest edit;
  edit.kind = kind::RuleEdit{contract::types::triage::RuleEditUpsert{std::move(rule)}};
  edit.target = contract::actions::target::None{};
  ORVEL_TRY(auto edited, journal(tx, edit));
  out.action_ids.push_back(edited);

  ORVEL_TRY(auto stored, find_enabled_rule(conn, matcher->first, matcher->second));
  if (!stored) return std::unexpected(ApiError(ErrorCode::kInternal, "rule not stored"));
  out.rule = rule_item(*stored);
  return out;
}

// Each usable row is tallied under its address and, unless the domain is empty or free-mail, under
// its domain too. The same decisions can therefore yield both a domain proposal and sender
// proposals.
Result<std::vector<RuleCandidate>> candidates(const store::Connection& conn,
                                              const store::AccountFilter& filter) {
  // Recategorize feedback is combined with decisions that name no action, such as those
  // decide_with stores when nothing moved. A participant on the row itself is preferred to the
  // message's sender. Ascending time order matters, because propose takes the last element as the
  // newest decision.
  const std::string sql =
      "SELECT p.value_norm, COALESCE(p.registrable_domain, p.domain, ''), x.view, x.at FROM (\n"
      "           SELECT COALESCE(f.participant_id, m.from_participant) AS pid, f.to_value AS "
      "view, f.created_at AS at,\n"
      "                  m.account_id AS acc\n"
      "             FROM feedback f JOIN v_message m ON m.id=f.message_id\n"
      "            WHERE f.kind='recategorize' AND f.to_value IS NOT NULL AND m.deleted_at IS "
      "NULL\n"
      "           UNION ALL\n"
      "           SELECT COALESCE(d.participant_id, m.from_participant), d.user_view, "
      "d.created_at, d.account_id\n"
      "             FROM view_decision d JOIN v_message m ON m.id=d.message_id\n"
      "            WHERE d.action_id IS NULL AND m.deleted_at IS NULL\n"
      "         ) x JOIN v_participant p ON p.id=x.pid\n"
      "         WHERE p.value_norm LIKE '%@%' AND x.view <> 'urgent' AND " +
      filter.clause("x.acc") +
      "\n"
      "         ORDER BY x.at";
  ORVEL_TRY(auto st, sqlx::query(conn, sql));
  std::map<std::string, std::vector<Decided>> by_sender;
  std::map<std::string, std::vector<Decided>> by_domain;
  std::map<std::string, std::set<std::string>> domain_senders;
  std::map<std::string, bool> route_ok;
  for (;;) {
    ORVEL_TRY(const bool row, sqlx::step(st));
    if (!row) break;
    std::string address = st.column_text(0);
    std::string domain = st.column_text(1);
    std::string view = st.column_text(2);
    const std::int64_t at = st.column_int64(3);
    // Each distinct view is validated once and the answer kept; decisions for a view that fails
    // the check are left out of both tallies.
    auto known = route_ok.find(view);
    if (known == route_ok.end()) {
      known = route_ok.emplace(view, rules::validate_route(conn, view).has_value()).first;
    }
    if (!known->second) continue;
    by_sender[address].push_back({view, at});
    if (!domain.empty() && !core::addressing::is_free_mail_domain(domain)) {
      domain_senders[domain].insert(address);
      by_domain[domain].push_back({std::move(view), at});
    }
  }
  ORVEL_TRY(const auto enabled, rules::enabled(conn));
  std::vector<RuleCandidate> out;
  auto propose = [&](RuleKind kind, const std::string& matcher,
                     const std::vector<Decided>& decided) {
    // The newest decision sets the route even when it is outvoted: primary, primary, other
    // proposes other with 1 decision and 2 conflicting. back() needs a non-empty vector, which
    // holds because the map entries are created by a push.
    const auto& newest = decided.back();
    std::size_t agree = 0;
    for (const auto& d : decided) agree += d.view == newest.view ? 1 : 0;
    RuleCandidate c{.kind = kind,
                    .matcher = matcher,
                    .route = newest.view,
                    .decisions = saturated(agree),
                    .conflicting = saturated(decided.size() - agree),
                    .last_at = contract::wire::Ts(newest.at)};
    const auto rule = std::ranges::find_if(
        enabled, [&](const StoredRule& r) { return r.kind == kind && r.matcher == matcher; });
    // A rule that already routes there needs no proposal; one with another route is named in
    // existing_route, so the caller can show what would change.
    if (rule != enabled.end()) {
      if (rule->route == newest.view) return;
      c.existing_route = rule->route;
    }
    out.push_back(std::move(c));
  };
  for (const auto& [domain, decided] : by_domain) {
    // A domain needs decisions on at least two of its addresses and full agreement among them, so
    // its conflicting count is 0. Single addresses need neither.
    if (domain_senders[domain].size() < 2) continue;
    if (!std::ranges::all_of(decided, [&](const Decided& d) { return d.view == decided[0].view; }))
      continue;
    propose(RuleKind::kDomain, domain, decided);
  }
  for (const auto& [address, decided] : by_sender) propose(RuleKind::kSender, address, decided);
  // Most agreeing decisions come first, then the latest. The stable sort leaves full ties as
  // pushed: domains before senders, each in map order.
  std::ranges::stable_sort(out, [](const RuleCandidate& a, const RuleCandidate& b) {
    if (a.decisions != b.decisions) return a.decisions > b.decisions;
    return a.last_at > b.last_at;
  });
  return out;
}

}  // namespace orvel::triage::senders
