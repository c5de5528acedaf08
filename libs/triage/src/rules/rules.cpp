/*
 * Keeps the sender, domain, list and query rules in the rule table and decides which of them
 * matches a message. upsert normalizes the matcher, checks the route, writes the row and logs
 * snapshots, and revert restores a row from such a snapshot. enabled puts the rows in order of
 * precedence, and first_match returns the first hit in the order it is given. matches settles
 * address, domain and list rules from the message's facts, while query rules are walked as a tree
 * that may ask the conversation index. Matchers are compared in normalized form, so writers and
 * readers must normalize alike.
 */
#include "orvel/triage/rules.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "orvel/base/ascii.h"
#include "orvel/base/unicode_case.h"
#include "orvel/base/unicode_class.h"
#include "orvel/base/unicode_space.h"
#include "orvel/base/utf8.h"
#include "orvel/contract/codec.h"
#include "orvel/contract/json_int.h"
#include "orvel/kernel/effect_log.h"
#include "orvel/query/view_sql.h"
#include "orvel/store/write_tx.h"
#include "stmt.h"

namespace orvel::triage {

namespace {

namespace search = core::search;

// The position of a name is the numeric value of its RuleKind, which kind_name and kind_of rely on
// through casts. The names are also stored in predicate JSON, so reordering the enum or this table
// alone would give stored rules another kind.
constexpr std::string_view kKindNames[] = {"sender", "domain", "list_id", "query"};
// Indexed by the value of Origin, under the same condition as the kind names.
constexpr std::string_view kOriginNames[] = {"user", "ai", "rule", "workflow", "mcp", "system"};
// read_row fetches these columns by position, from id at 0 to created_at at 6, so the order here
// and the indexes there must change together.
constexpr std::string_view kColumns =
    "id, scope_json, priority, predicate_ast_json, route, origin, created_at";
// Written as an insert with a conflict clause so that it also brings back a deleted row under its
// old id, which revert needs. On an existing row created_at keeps its value, since the SET list
// leaves it out, and the rule ends up enabled in both cases.
constexpr std::string_view kUpdate =
    "INSERT INTO rule(id, scope_json, priority, predicate_ast_json, route, enabled, origin, "
    "created_at)\n"
    "                 VALUES(?1,?2,?3,?4,?5,1,?6,?7)\n"
    "                 ON CONFLICT(id) DO UPDATE SET scope_json=excluded.scope_json, "
    "priority=excluded.priority,\n"
    "                   predicate_ast_json=excluded.predicate_ast_json, route=excluded.route, "
    "enabled=1, origin=excluded.origin";

ApiError validation(const char* message) { return {ErrorCode::kValidationFailed, message}; }

std::string_view kind_name(RuleKind kind) { return kKindNames[static_cast<std::size_t>(kind)]; }
std::string_view origin_name(Origin origin) {
  return kOriginNames[static_cast<std::size_t>(origin)];
}
// The search starts at 1 because entry 0, "sender", is also the fallback: an unknown name is read
// as a sender rule.
RuleKind kind_of(std::string_view text) {
  for (std::size_t i = 1; i < std::size(kKindNames); ++i) {
    if (kKindNames[i] == text) return static_cast<RuleKind>(i);
  }
  return RuleKind::kSender;
}
// An unknown origin is read as the user's.
Origin origin_of(std::string_view text) {
  for (std::size_t i = 0; i < std::size(kOriginNames); ++i) {
    if (kOriginNames[i] == text) return static_cast<Origin>(i);
  }
  return Origin::kUser;
}

// Text that doesn't parse becomes a JSON null, which the callers turn away with their is_object
// checks, so no exception or error path is needed.
nlohmann::json parse_or_null(std::string_view text) {
  return contract::parse_json(text).value_or(nlohmann::json());
}

// A member of the wrong type counts as absent. The type is tested first because get<bool>() throws
// on anything but a boolean.
bool bool_member(const nlohmann::json& object, const char* key, bool def) {
  if (!object.is_object()) return def;
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() ? it->get<bool>() : def;
}

// The two empty results differ in meaning. No value, as from a JSON null, means the rule holds for
// all accounts, while an empty vector makes first_match skip the rule for every account. Elements
// that aren't integers are dropped.
std::optional<std::vector<std::int64_t>> account_ids_of(const nlohmann::json& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<std::int64_t> out;
  for (const auto& v : value) {
    if (const auto id = contract::json_i64(v)) out.push_back(*id);
  }
  return out;
}

std::int64_t int_or(const nlohmann::json& object, const char* key, std::int64_t def) {
  if (!object.is_object()) return def;
  auto it = object.find(key);
  if (it == object.end()) return def;
  return contract::json_i64(*it).value_or(def);
}

// Keeps the difference that account_ids_of reads back: no value is written as null, an empty list
// as [].
nlohmann::json ids_json(const std::optional<std::vector<std::int64_t>>& ids) {
  if (!ids) return nullptr;
  return *ids;
}

std::string scope_json(const StoredRule& r) {
  return nlohmann::json{{"accountIds", ids_json(r.account_ids)}}.dump();
}

std::string predicate_json(const StoredRule& r) {
  nlohmann::json p = {{"archive", r.archive},
                      {"kind", kind_name(r.kind)},
                      {"learned", r.learned},
                      {"matcher", r.matcher}};
  // Lift is stored only where it departs from the default of the origin, which is false for system
  // rules and true for the others. A user rule with ai_may_lift true stores nothing, a system rule
  // with true stores "lift": true. read_row applies the same formula, so changing it in one place
  // would alter the meaning of stored rows.
  if (r.ai_may_lift != (r.origin != Origin::kSystem)) p["lift"] = r.ai_may_lift;
  // A matcher taken from a stored List-Id or address may not be UTF-8.
  return p.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A row of kColumns; none when its predicate lacks a text kind or matcher.
std::optional<StoredRule> read_row(const store::Statement& st) {
  const nlohmann::json scope = parse_or_null(st.column_text(1));
  const nlohmann::json pred = parse_or_null(st.column_text(3));
  // A row without a usable predicate yields no rule. enabled then leaves it out, and get reports
  // it just like a missing id, so upsert and delete_rule answer "rule not found".
  if (!pred.is_object()) return std::nullopt;
  auto kind = pred.find("kind");
  auto matcher = pred.find("matcher");
  if (kind == pred.end() || !kind->is_string() || matcher == pred.end() || !matcher->is_string())
    return std::nullopt;
  StoredRule r;
  r.id = st.column_int64(0);
  r.priority = st.column_int64(2);
  r.route = st.column_text(4);
  r.origin = origin_of(st.column_text(5));
  r.created_at = st.column_int64(6);
  r.kind = kind_of(kind->get<std::string>());
  r.matcher = matcher->get<std::string>();
  r.archive = bool_member(pred, "archive", false);
  r.learned = bool_member(pred, "learned", false);
  // The default depends on the origin, so r.origin has to be filled in before this line.
  r.ai_may_lift = bool_member(pred, "lift", r.origin != Origin::kSystem);
  if (scope.is_object()) {
    if (auto it = scope.find("accountIds"); it != scope.end()) r.account_ids = account_ids_of(*it);
  }
  return r;
}

// Needs r.id to be set, since the conflict clause finds the row by it.
Result<void> store_update(store::WriteTx& tx, const StoredRule& r) {
  return sqlx::run(tx.conn(), kUpdate, r.id, scope_json(r), r.priority, predicate_json(r), r.route,
                   origin_name(r.origin), r.created_at);
}

// Query text is folded with full Unicode case rules, unlike addresses and list ids, where only
// ASCII letters are lowered. Broken UTF-8 is replaced, so message text of any quality can be
// compared.
std::string lower(std::string_view text) {
  return base::unicode_lower(text, base::IllFormedUtf8::kReplace);
}

// An empty needle is found in every text.
bool contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

// Gathers the atoms at any depth, those under a kNot included. The pointers lead into the tree and
// are valid only as long as it lives unchanged.
void collect_leaves(const search::Node& node, std::vector<const search::Atom*>& out) {
  if (node.kind == search::Node::Kind::kAtom) {
    out.push_back(&node.atom);
    return;
  }
  for (const auto& m : node.members) collect_leaves(m, out);
}

// A leaf that the message's facts cannot decide, tested on the whole conversation.
Result<bool> conversation_leaf(const MatchContext& ctx, const search::Node& leaf,
                               const RuleFacts& facts) {
  // Without a conversation there is nothing to look up and the leaf counts as false, which a kNot
  // above it turns into true.
  if (!facts.conversation) return false;
  // The leaf is joined with an "anywhere" folder atom because matches has already decided, for the
  // query as a whole, whether trash and spam are allowed. A single leaf shouldn't decide that
  // again.
  search::Node anywhere;
  anywhere.atom.kind = search::Atom::In{search::Folder::kAnywhere};
  search::Node both;
  both.kind = search::Node::Kind::kAllOf;
  both.members = {leaf, anywhere};
  // The alias given here must be the one in the FROM clause below, as the compiled condition
  // refers to the index row by it.
  const auto compiled = core::view::compile(search::to_predicate(both, ctx.time), "ci");
  auto st = ctx.conn.prepare(
      "SELECT EXISTS(SELECT 1 FROM v_conv_index ci WHERE ci.conversation_id = ? AND (" +
      compiled.sql + "))");
  if (!st) return std::unexpected(db::sql(st.error()));
  if (auto ok = st->bind(1, *facts.conversation); !ok) return std::unexpected(db::sql(ok.error()));
  // Parameter 1 is the conversation id, so the compiled parameters follow from 2 on: with two of
  // them the loop binds 2 and 3.
  int i = 1;
  for (const auto& p : compiled.params) {
    ++i;
    auto ok = std::visit([&](const auto& v) { return sqlx::bind_one(*st, i, v); },
                         static_cast<const std::variant<std::string, std::int64_t>&>(p));
    if (!ok) return std::unexpected(db::sql(ok.error()));
  }
  auto row = sqlx::step(*st);
  if (!row) return std::unexpected(row.error());
  return *row && st->column_int64(0) != 0;
}

// Walks the tree recursively and stops at the first member that settles the result, which can
// spare index queries for later leaves. An error ends the walk and is passed up.
Result<bool> evaluate(const MatchContext& ctx, const search::Node& node, const RuleFacts& facts) {
  switch (node.kind) {
    case search::Node::Kind::kAllOf:
      for (const auto& m : node.members) {
        auto v = evaluate(ctx, m, facts);
        // Returns on an error as well as on the first false member. A kAllOf without members is
        // true, a kAnyOf without members is false.
        if (!v || !*v) return v;
      }
      return true;
    case search::Node::Kind::kAnyOf:
      for (const auto& m : node.members) {
        auto v = evaluate(ctx, m, facts);
        if (!v || *v) return v;
      }
      return false;
    case search::Node::Kind::kNot: {
      // front() needs a member, so an empty negation is answered here, as true.
      if (node.members.empty()) return true;
      auto v = evaluate(ctx, node.members.front(), facts);
      if (!v) return v;
      return !*v;
    }
    case search::Node::Kind::kAtom:
      break;
  }
  const auto& kind = node.atom.kind;
  if (const auto* text = std::get_if<search::Atom::Text>(&kind)) {
    // A free word is a plain substring test without word boundaries: "voice" also hits a subject
    // with "Invoice".
    const std::string word = lower(text->text);
    return contains(lower(facts.subject), word) || contains(lower(facts.text), word) ||
           contains(lower(facts.sender_address), word);
  }
  // Only the from and subject keys can be answered from the facts. Values with another key fall
  // through to the conversation index. From looks at the address alone, as the facts used here
  // carry no display name.
  if (const auto* value = std::get_if<search::Atom::Value>(&kind)) {
    if (value->key == search::Key::kFrom) {
      return contains(lower(facts.sender_address), lower(value->value));
    }
    if (value->key == search::Key::kSubject) {
      return contains(lower(facts.subject), lower(value->value));
    }
  }
  // Only the attachment test uses the facts. Other "has" atoms fall through to the index as well.
  if (const auto* has = std::get_if<search::Atom::Has>(&kind);
      has && has->what == search::HasWhat::kAttachment) {
    return facts.has_attachments;
  }
  // From here the answer is about the conversation and not this one message, so a leaf can be true
  // because of another message in it.
  return conversation_leaf(ctx, node, facts);
}

}  // namespace

// Carries other names than snapshot(), such as "source" for "origin" and "aiMayLift" for "lift",
// and leaves out the priority. It is therefore no substitute for the image that revert reads.
nlohmann::json StoredRule::to_dto() const {
  return {{"ruleId", id},
          {"kind", kind_name(kind)},
          {"matcher", matcher},
          {"route", route},
          {"archive", archive},
          {"learned", learned},
          {"source", origin_name(origin)},
          {"accountIds", ids_json(account_ids)},
          {"createdAt", created_at},
          {"label", nullptr},
          {"aiMayLift", ai_may_lift}};
}

// The image of a rule for the effect log. revert reads these member names back, so both must
// change together. The id is missing because it is the key of the log entry, and lift is written
// in every case, unlike in predicate_json. Bytes that aren't UTF-8 are replaced, since a strict
// dump would throw on them.
std::string StoredRule::snapshot() const {
  return nlohmann::json{{"accountIds", ids_json(account_ids)},
                        {"archive", archive},
                        {"createdAt", created_at},
                        {"kind", kind_name(kind)},
                        {"learned", learned},
                        {"lift", ai_may_lift},
                        {"matcher", matcher},
                        {"origin", origin_name(origin)},
                        {"priority", priority},
                        {"route", route}}
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace senders {

// Accepts at least two labels of letters, digits and hyphens, where letters may be from any
// script. Lengths are counted in characters and not in bytes. A trailing dot leaves an empty last
// label and is refused, so normalize strips one beforehand.
bool is_domain(std::string_view text) {
  if (base::utf8_char_count(text) > 253) return false;
  std::vector<std::string_view> labels;
  std::size_t from = 0;
  for (;;) {
    const auto dot = text.find('.', from);
    // For the last label there is no further dot, and npos as the length takes the rest of the
    // text.
    labels.push_back(text.substr(from, dot == std::string_view::npos ? dot : dot - from));
    if (dot == std::string_view::npos) break;
    from = dot + 1;
  }
  if (labels.size() < 2) return false;
  const std::string_view last = labels.back();
  // The last label needs two characters and something other than digits, which keeps out IPv4
  // addresses such as 192.168.0.1.
  if (base::utf8_char_count(last) <= 1 ||
      std::all_of(last.begin(), last.end(), base::ascii_is_digit))
    return false;
  for (auto label : labels) {
    const auto n = base::utf8_char_count(label);
    // The length is tested first because front() and back() are undefined on an empty label, as in
    // "a..com".
    if (n < 1 || n > 63 || label.front() == '-' || label.back() == '-') return false;
    for (std::size_t pos = 0; pos < label.size();) {
      const auto ch = base::decode_utf8_lossy(label, pos);
      if (!ch.well_formed || (ch.cp != U'-' && !base::is_unicode_alphanumeric(ch.cp))) return false;
      pos += ch.length;
    }
  }
  return true;
}

}  // namespace senders

namespace rules {

// Reduces a raw List-Id to the form in which list rules are stored and compared: "Weekly News
// <News.Example.com>" becomes "news.example.com".
std::string list_id_norm(std::string_view list_id) {
  std::string_view t = base::trim_unicode_space(list_id);
  // The last brackets are taken, so a "<" in the descriptive part does no harm. Without a pair in
  // the right order the whole trimmed text is the id. The order check also keeps the length in the
  // substr below from wrapping around.
  const auto open = t.rfind('<');
  const auto close = t.rfind('>');
  if (open != std::string_view::npos && close != std::string_view::npos && open < close) {
    t = base::trim_unicode_space(t.substr(open + 1, close - open - 1));
  }
  // A List-Id is kept as received and may not be UTF-8. Its rule must be writable and
  // journaled, and must match the mail it came from, so every side compares the repaired text.
  return base::ascii_lower(base::lossy_utf8(t));
}

// Gives the matcher the form that matches() expects to find in a stored rule. The length limit
// applies to the trimmed text, before the step for the kind, and counts characters.
Result<std::string> normalize(RuleKind kind, std::string_view matcher) {
  const std::string_view t = base::trim_unicode_space(matcher);
  const auto n = base::utf8_char_count(t);
  if (n < 1 || n > 500)
    return std::unexpected(validation("rule matcher must be 1\u2013500 characters"));
  switch (kind) {
    case RuleKind::kSender: {
      // The presence of an "@" is the whole test for an address. Lowering ASCII letters only
      // agrees with ascii_iequals in matches().
      if (t.find('@') == std::string_view::npos) {
        return std::unexpected(validation("sender rule needs an address"));
      }
      return base::ascii_lower(t);
    }
    case RuleKind::kDomain: {
      // One leading "@" and one trailing dot are taken off, so "@Example.com." is stored as
      // "example.com". The ending must be clean before is_domain sees it.
      std::string_view d = t;
      if (d.starts_with('@')) d.remove_prefix(1);
      if (d.ends_with('.')) d.remove_suffix(1);
      std::string out = base::ascii_lower(d);
      if (!senders::is_domain(out)) {
        return std::unexpected(validation("domain rule needs a domain like example.com"));
      }
      return out;
    }
    case RuleKind::kListId:
      return list_id_norm(t);
    case RuleKind::kQuery: {
      // A query is parsed only to check it. The text keeps its case, because evaluate lowers both
      // sides when it compares.
      if (!search::parse(t).errors.empty()) {
        return std::unexpected(validation("rule query does not parse"));
      }
      return std::string(t);
    }
  }
  return std::unexpected(validation("rule query does not parse"));
}

std::optional<contract::enums::Category> route_category(std::string_view route) {
  return db::parse_category(route);
}

// "v:12" gives 12. No value means that the text doesn't name a custom view, and says nothing about
// whether the view exists.
std::optional<std::int64_t> route_view(std::string_view route) {
  if (!route.starts_with("v:")) return std::nullopt;
  return base::parse_decimal_i64(route.substr(2));
}

// A category is accepted without a look at the store, a custom view only if its row exists. Store
// errors keep their own code, so a caller such as maybe_propose_rule can tell an unusable route
// from a failed read.
Result<void> validate_route(const store::Connection& conn, std::string_view route) {
  if (route_category(route)) return {};
  if (auto view = route_view(route)) {
    auto exists = sqlx::one_int(conn, "SELECT EXISTS(SELECT 1 FROM v_view_def WHERE id=?1)", *view);
    if (!exists) return std::unexpected(exists.error());
    if (exists->value_or(0) != 0) return {};
  }
  return std::unexpected(validation("rule route must be a category or a custom view"));
}

// Finds disabled rules too, as there is no condition on enabled.
Result<std::optional<StoredRule>> get(const store::Connection& conn, std::int64_t id) {
  auto st = sqlx::query(conn, "SELECT " + std::string(kColumns) + " FROM rule WHERE id=?1", id);
  if (!st) return std::unexpected(st.error());
  auto row = sqlx::step(*st);
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<StoredRule>{};
  return read_row(*st);
}

// The order of the result is the precedence of the rules: lower priority number first, then other
// kinds before domain rules, then the newest first.
Result<std::vector<StoredRule>> enabled(const store::Connection& conn) {
  auto st = sqlx::query(conn, "SELECT " + std::string(kColumns) +
                                  " FROM rule WHERE enabled=1 ORDER BY priority, created_at DESC, "
                                  "id DESC");
  if (!st) return std::unexpected(st.error());
  std::vector<StoredRule> out;
  for (;;) {
    auto row = sqlx::step(*st);
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    if (auto r = read_row(*st)) out.push_back(std::move(*r));
  }
  // SQL can't order by kind, which is inside the JSON, so the domain rules are moved back here.
  // The sort must be stable to keep the newest-first order among equals. At priority 100 an older
  // sender rule comes before a newer domain rule, but a domain rule at 100 still precedes a sender
  // rule at 200.
  std::stable_sort(out.begin(), out.end(), [](const StoredRule& a, const StoredRule& b) {
    const bool ad = a.kind == RuleKind::kDomain;
    const bool bd = b.kind == RuleKind::kDomain;
    return std::tie(a.priority, ad) < std::tie(b.priority, bd);
  });
  return out;
}

// Creates a rule, or replaces the one named by rule_id. Matcher, route and the existing row are
// checked before the first write, so a refused input leaves the table as it was. Account scope and
// archive come from the input alone: when omitted they become all accounts and false, even if the
// old rule had other values.
Result<StoredRule> upsert(store::WriteTx& tx, const RuleInput& input, Origin origin, bool learned,
                          std::int64_t now, kernel::EffectLog& log) {
  auto matcher = normalize(input.kind, input.matcher);
  if (!matcher) return std::unexpected(matcher.error());
  if (auto ok = validate_route(tx.conn(), input.route.value()); !ok) {
    return std::unexpected(ok.error());
  }
  std::optional<StoredRule> existing;
  if (input.rule_id) {
    auto got = get(tx.conn(), input.rule_id->value());
    if (!got) return std::unexpected(got.error());
    if (!*got) return std::unexpected(ApiError{ErrorCode::kNotFound, "rule not found"});
    existing = std::move(*got);
  }
  StoredRule r;
  r.kind = input.kind;
  r.route = input.route.value();
  r.matcher = std::move(*matcher);
  if (input.account_ids) {
    r.account_ids.emplace();
    for (const auto& id : *input.account_ids) r.account_ids->push_back(id.value());
  }
  r.archive = input.archive.value_or(false);
  // An edit keeps learned, origin and creation time of the existing rule, so the caller's
  // arguments for these count only for a new one.
  r.learned = existing ? existing->learned : learned;
  // A new rule gets 200 when learned and 100 otherwise, which puts explicit rules ahead of learned
  // ones. Editing a rule that was learned keeps its stored priority, so the edit doesn't move it
  // ahead.
  r.priority = existing && existing->learned ? existing->priority : (learned ? 200 : 100);
  // An explicit input wins, then the value of the existing rule, then the default by origin.
  r.ai_may_lift =
      input.ai_may_lift.value_or(existing ? existing->ai_may_lift : origin != Origin::kSystem);
  r.origin = existing ? existing->origin : origin;
  r.created_at = existing ? existing->created_at : now;
  if (existing) {
    r.id = existing->id;
    if (auto ok = store_update(tx, r); !ok) return std::unexpected(ok.error());
  } else {
    auto ok = sqlx::run(tx.conn(),
                        "INSERT INTO rule(scope_json, priority, predicate_ast_json, route, "
                        "enabled, origin, created_at)\n"
                        "                 VALUES(?1,?2,?3,?4,1,?5,?6)",
                        scope_json(r), r.priority, predicate_json(r), r.route,
                        origin_name(r.origin), r.created_at);
    if (!ok) return std::unexpected(ok.error());
    // Must be read before another insert on this connection replaces it. The log entry and the
    // change notice below both need the id.
    r.id = tx.conn().last_insert_rowid();
  }
  // For a new rule the before image is the text "null". revert parses it to a JSON null, which is
  // no object, and so deletes the row.
  log.push({"triage.rule", std::to_string(r.id), "row",
            existing ? existing->snapshot() : std::string("null"), r.snapshot()});
  tx.changed_id(contract::enums::Topic::kView, std::to_string(r.id));
  return r;
}

Result<void> delete_rule(store::WriteTx& tx, std::int64_t id, kernel::EffectLog& log) {
  // The rule is read first because its snapshot has to be in the log before the row is gone for
  // good: revert rebuilds the row from it under the same id.
  auto got = get(tx.conn(), id);
  if (!got) return std::unexpected(got.error());
  if (!*got) return std::unexpected(ApiError{ErrorCode::kNotFound, "rule not found"});
  if (auto ok = sqlx::run(tx.conn(), "DELETE FROM rule WHERE id=?1", id); !ok) return ok;
  log.push({"triage.rule", std::to_string(id), "row", (*got)->snapshot(), std::string("null")});
  tx.changed_id(contract::enums::Topic::kView, std::to_string(id));
  return {};
}

// Puts one rule back to its before image, or deletes it when the image describes no rule. Fields
// other than "row" are ignored and count as success. It takes no effect log, so undoing a change
// adds no entry of its own.
Result<void> revert(store::WriteTx& tx, std::string_view key, std::string_view field,
                    std::optional<std::string_view> before) {
  if (field != "row") return {};
  const auto id = base::parse_decimal_i64(key);
  if (!id) return std::unexpected(ApiError{ErrorCode::kInternal, "bad rule key"});
  const nlohmann::json image = before ? parse_or_null(*before) : nlohmann::json();
  auto text = [&](const char* k) {
    auto it = image.find(k);
    return it != image.end() && it->is_string();
  };
  // Kind, matcher and route are the least that makes a rule. If one is missing or isn't text, the
  // image is handled like "null" and the row is deleted. Other members fall back to defaults.
  if (image.is_object() && text("kind") && text("matcher") && text("route")) {
    StoredRule r;
    r.id = *id;
    r.kind = kind_of(image["kind"].get<std::string>());
    r.matcher = image["matcher"].get<std::string>();
    r.route = image["route"].get<std::string>();
    r.archive = bool_member(image, "archive", false);
    r.learned = bool_member(image, "learned", false);
    r.origin = image.contains("origin") && image["origin"].is_string()
                   ? origin_of(image["origin"].get<std::string>())
                   : Origin::kUser;
    if (auto it = image.find("accountIds"); it != image.end()) r.account_ids = account_ids_of(*it);
    r.priority = int_or(image, "priority", 100);
    // The creation time only matters when the row is inserted anew, since kUpdate leaves it alone
    // on an existing row.
    r.created_at = int_or(image, "createdAt", 0);
    r.ai_may_lift = bool_member(image, "lift", r.origin != Origin::kSystem);
    if (auto ok = store_update(tx, r); !ok) return ok;
  } else if (auto ok = sqlx::run(tx.conn(), "DELETE FROM rule WHERE id=?1", *id); !ok) {
    return ok;
  }
  tx.changed_id(contract::enums::Topic::kView, std::to_string(*id));
  return {};
}

// Returns the id of a rule that covers the sender or list of the conversation's newest incoming
// message, making one if needed. The result is empty when there is no such message, or when it has
// neither a list id nor a known address.
Result<std::optional<std::int64_t>> unsubscribe_rule(store::WriteTx& tx, std::int64_t conversation,
                                                     std::int64_t now, kernel::EffectLog& log) {
  auto st = sqlx::query(
      tx.conn(),
      "SELECT m.account_id, m.list_id, p.value_norm FROM v_message m LEFT JOIN v_participant p ON "
      "p.id=m.from_participant\n"
      "             WHERE m.conversation_id=?1 AND m.is_outgoing=0 AND m.deleted_at IS NULL ORDER "
      "BY m.sent_at DESC LIMIT 1",
      conversation);
  if (!st) return std::unexpected(st.error());
  auto row = sqlx::step(*st);
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<std::int64_t>{};
  const std::int64_t account = st->column_int64(0);
  const auto list = sqlx::opt_text(*st, 1);
  const auto address = sqlx::opt_text(*st, 2);
  RuleInput input;
  // The list is preferred, as its mail may come from several addresses. A blank List-Id counts as
  // none and leaves the sender's address.
  if (list && !base::trim_unicode_space(*list).empty()) {
    input.kind = RuleKind::kListId;
    // Normalized already here, because the loop below compares with stored matchers before upsert
    // gets to normalize the input.
    input.matcher = list_id_norm(*list);
  } else if (address) {
    input.kind = RuleKind::kSender;
    input.matcher = *address;
  } else {
    return std::optional<std::int64_t>{};
  }
  auto all = enabled(tx.conn());
  if (!all) return std::unexpected(all.error());
  for (const auto& r : *all) {
    if (r.kind != input.kind || r.matcher != input.matcher) continue;
    // An enabled rule with this matcher that covers the account is returned as it stands, so a
    // repeated call yields the same id and adds no second row. A rule limited to other accounts
    // doesn't count.
    if (!r.account_ids ||
        std::find(r.account_ids->begin(), r.account_ids->end(), account) != r.account_ids->end())
      return std::optional<std::int64_t>(r.id);
  }
  input.route = contract::enums::ViewKey("bullshit");
  input.archive = true;
  // Limited to the account that received the message, so mail for the owner's other accounts isn't
  // affected.
  input.account_ids = std::vector<contract::ids::AccountId>{contract::ids::AccountId(account)};
  input.ai_may_lift = false;
  // Not learned, so the rule gets priority 100 and is tried before learned rules at 200.
  auto made = upsert(tx, input, Origin::kSystem, false, now, log);
  if (!made) return std::unexpected(made.error());
  return std::optional<std::int64_t>(made->id);
}

// Finds a readable name for a list in its recent incoming mail. list_id must already be in the
// form of list_id_norm, since it is compared directly with normalized ids. The result is empty
// when nothing suitable is found.
Result<std::optional<std::string>> list_label(const store::Connection& conn,
                                              std::string_view list_id,
                                              const store::AccountFilter& filter) {
  if (base::trim_unicode_space(list_id).empty()) return std::optional<std::string>{};
  auto st = sqlx::bound(
      conn,
      "SELECT m.account_id, m.list_id, m.from_name, p.value_norm, p.display_name_seen FROM "
      "v_message m\n"
      "             LEFT JOIN v_participant p ON p.id = m.from_participant\n"
      "             WHERE m.list_id IS NOT NULL AND m.deleted_at IS NULL AND m.is_outgoing = 0\n"
      "               AND instr(lower(m.list_id), ?1) > 0\n"
      "             ORDER BY m.sent_at DESC LIMIT ?2",
      sqlx::Cache::kCached, list_id, std::int64_t{50});
  if (!st) return std::unexpected(st.error());
  for (;;) {
    auto row = sqlx::step(*st);
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<std::string>{};
    if (!filter.allows(st->column_int64(0))) continue;
    const std::string raw = st->column_text(1);
    // The SQL condition also lets through ids that merely contain this one, so the exact test is
    // made here.
    if (list_id_norm(raw) != list_id) continue;
    std::string phrase;
    // The text before the last "<" is the list's own name, freed of spaces and quotes: "'Weekly
    // News' <news.example.com>" gives "Weekly News".
    if (const auto lt = raw.rfind('<'); lt != std::string::npos) {
      std::string_view p = base::trim_unicode_space(std::string_view(raw).substr(0, lt));
      while (!p.empty() && (p.front() == '"' || p.front() == '\'')) p.remove_prefix(1);
      while (!p.empty() && (p.back() == '"' || p.back() == '\'')) p.remove_suffix(1);
      phrase = std::string(base::trim_unicode_space(p));
      // A "=?" marks a MIME encoded word, which would be unreadable as a label, and a phrase that
      // equals the id tells nothing new. Both are cleared so that the next candidate gets its
      // turn.
      if (phrase.find("=?") != std::string::npos || base::ascii_lower(phrase) == list_id) {
        phrase.clear();
      }
    }
    // Tried in this order: the list's phrase, the sender name in the message, the participant's
    // display name, the address. A cleared phrase is still an optional with a value and is passed
    // over by the empty check.
    for (const auto& candidate : {std::optional<std::string>(phrase), sqlx::opt_text(*st, 2),
                                  sqlx::opt_text(*st, 4), sqlx::opt_text(*st, 3)}) {
      if (!candidate) continue;
      const std::string_view t = base::trim_unicode_space(*candidate);
      if (!t.empty()) return std::optional<std::string>(db::short_text(t, 80));
    }
    // The newest message of the list that the filter allows decides alone. Older ones aren't
    // searched when it offers no name.
    return std::optional<std::string>{};
  }
}

// The order of the vector decides, so it should come from enabled(). The result points into that
// vector and is valid only while the caller keeps it unchanged. A null pointer means that no rule
// matched, which is not an error.
Result<const StoredRule*> first_match(const MatchContext& ctx, const std::vector<StoredRule>& rules,
                                      const RuleFacts& facts) {
  for (const auto& rule : rules) {
    // The account is checked before matches(), so a rule for other accounts costs no parsing and
    // no index query.
    if (rule.account_ids && std::find(rule.account_ids->begin(), rule.account_ids->end(),
                                      facts.account) == rule.account_ids->end())
      continue;
    auto hit = matches(ctx, rule, facts);
    if (!hit) return std::unexpected(hit.error());
    if (*hit) return &rule;
  }
  return static_cast<const StoredRule*>(nullptr);
}

// Tests one rule without regard to its account scope, which first_match handles. Only query rules
// can touch the store, so the other kinds can't fail.
Result<bool> matches(const MatchContext& ctx, const StoredRule& rule, const RuleFacts& facts) {
  switch (rule.kind) {
    case RuleKind::kSender:
      return base::ascii_iequals(facts.sender_address, rule.matcher);
    case RuleKind::kDomain: {
      const std::string domain = base::ascii_lower(facts.sender_domain);
      // The added dot limits the suffix test to whole labels: "example.com" matches
      // "mail.example.com" but not "myexample.com".
      return domain == rule.matcher || domain.ends_with("." + rule.matcher);
    }
    case RuleKind::kListId:
      // The message's id goes through the same normalization as the stored matcher. Mail without a
      // List-Id doesn't match.
      return facts.list_id && list_id_norm(*facts.list_id) == rule.matcher;
    case RuleKind::kQuery:
      break;
  }
  const auto parsed = search::parse(rule.matcher);
  // A stored query that no longer parses, or that is empty, matches nothing and isn't reported as
  // an error.
  if (!parsed.errors.empty() || !parsed.tree) return false;
  std::vector<const search::Atom*> leaves;
  collect_leaves(*parsed.tree, leaves);
  // Naming trash, spam or anywhere at any place in the query lifts the exclusion below for the
  // whole query, even if the name is inside a negation.
  const bool names_folder = std::any_of(leaves.begin(), leaves.end(), [](const search::Atom* a) {
    const auto* in = std::get_if<search::Atom::In>(&a->kind);
    return in && (in->folder == search::Folder::kTrash || in->folder == search::Folder::kSpam ||
                  in->folder == search::Folder::kAnywhere);
  });
  // A query that names none of these folders doesn't apply to conversations in trash or spam. A
  // conversation without an index row passes, as the missing value counts as 0.
  if (!names_folder && facts.conversation) {
    auto placed = sqlx::one_int(
        ctx.conn, "SELECT placement IN ('trash','spam') FROM v_conv_index WHERE conversation_id=?1",
        *facts.conversation);
    if (!placed) return std::unexpected(placed.error());
    if (placed->value_or(0) != 0) return false;
  }
  return evaluate(ctx, *parsed.tree, facts);
}

}  // namespace rules

}  // namespace orvel::triage
