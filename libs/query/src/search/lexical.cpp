// Lexical search: the query's operators as conditions on the thread list, its words as
// full-text matches with their stemmed forms, one keyset page in thread-list order.
#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "../db.h"
#include "orvel/base/expected.h"
#include "orvel/contract/text.h"
#include "orvel/query/events.h"
#include "orvel/query/rows.h"
#include "orvel/query/search.h"
#include "orvel/query/threads.h"
#include "orvel/query/view_sql.h"
#include "orvel/store/api_error.h"
#include "orvel/store/bigrams.h"
#include "orvel/store/names.h"
#include "orvel/store/rev.h"

namespace orvel::query::search {
namespace {

using core::view::Pred;

constexpr std::string_view kLexicalKind = "lexical";

// The condition of the parsed query, its words as typed: nothing at all for a query that
// failed to parse.
Pred typed_predicate(const core::search::ParseResult& parsed, const LexicalRequest& request) {
  if (!parsed.tree && !parsed.errors.empty()) return Pred::False{};
  return core::search::to_predicate(parsed.tree, {request.tz, request.now});
}

// The first full-text match every result must meet: a leaf of the top-level conjunction.
std::optional<std::string> required_match(const Pred& pred) {
  if (const auto* leaf = pred.get_if<Pred::Fts>()) return leaf->query;
  if (const auto* all = pred.get_if<Pred::And>()) {
    for (const auto& child : all->all) {
      if (auto found = required_match(child)) return found;
    }
  }
  return std::nullopt;
}

// The first address test every result must meet (a sender, recipient or either, by
// address or name): a leaf of the top-level conjunction.
const Pred::Address* required_address(const Pred& pred) {
  if (const auto* leaf = pred.get_if<Pred::Address>()) {
    return leaf->role == core::view::AddressRole::kPerson ? nullptr : leaf;
  }
  if (const auto* all = pred.get_if<Pred::And>()) {
    for (const auto& child : all->all) {
      if (const auto* found = required_address(child)) return found;
    }
  }
  return nullptr;
}

// Candidate messages of a required leaf and their bound values: a superset of the
// messages that meet it (the full condition still decides), found through the index and
// the participants rather than by reading each message.
struct Candidates {
  std::string sql;  // SELECT of message ids and conversation ids
  std::vector<core::view::SqlParam> params;
  std::string counted;  // what is counted to weigh them, with the same values
  // Gathered first when fewer than this many times sqrt(all messages) (see narrow_to_match).
  double per_root = 4.0;
  // From this many times sqrt(all messages) on they are looked up in list order; 0: never.
  double walk_per_root = 0.0;
};

// Participants whose address or last seen name contains the pattern (?), read from the
// small participant table; senders also by every name their messages carried. Only for a
// text of one character, which the character pairs cannot find.
constexpr std::string_view kAddressMatch =
    "SELECT p.id FROM v_participant p WHERE orvel_fold(p.value_norm) LIKE ? ESCAPE '\\' OR "
    "orvel_fold(COALESCE(p.display_name_seen, '')) LIKE ? ESCAPE '\\'";
constexpr std::string_view kSenderNameMatch =
    " UNION SELECT sn.participant_id FROM v_sender_name sn WHERE orvel_fold(sn.name) LIKE ? "
    "ESCAPE '\\'";

// The participants whose folded address or last seen name contains `folded`, looked up by
// its character pairs; none for a text of fewer than two characters. Folded texts hold no
// upper-case letter, so containment is what the address test's LIKE finds.
ApiResult<std::optional<std::vector<std::int64_t>>> people_holding(const store::Connection& conn,
                                                                   const std::string& folded) {
  ORVEL_TRY(auto held, db::mapped(store::bigrams::holding(conn, "participant_bigram",
                                                          "participant_id", folded)));
  if (!held || held->empty()) return held;
  ORVEL_TRY(auto st, db::mapped(db::bound(
                         conn,
                         "SELECT p.id FROM v_participant p WHERE p.id IN (SELECT value FROM "
                         "json_each(?1)) AND (instr(orvel_fold(p.value_norm), ?2) > 0 OR "
                         "instr(orvel_fold(COALESCE(p.display_name_seen, '')), ?2) > 0)",
                         {db::Param(db::id_array(*held)), db::Param(folded)})));
  ORVEL_TRY(auto people, db::mapped(db::ints(st)));
  return std::optional(std::move(people));
}

constexpr double kAddressPerRoot = 12.0;
constexpr double kAddressWalkPerRoot = 2.0;

ApiResult<std::optional<Candidates>> address_candidates(const store::Connection& conn,
                                                        const Pred::Address& address) {
  const bool sender = address.role == core::view::AddressRole::kFrom ||
                      address.role == core::view::AddressRole::kAny;
  const std::string folded = contract::text::lower(address.text);
  ORVEL_TRY(auto people, people_holding(conn, folded));
  std::vector<std::int64_t> senders;
  if (people && sender) {
    ORVEL_TRY(auto named, db::mapped(store::names::senders_named(conn, folded)));
    senders = *people;
    if (named) senders.insert(senders.end(), named->begin(), named->end());
    std::sort(senders.begin(), senders.end());
    senders.erase(std::unique(senders.begin(), senders.end()), senders.end());
  }
  Candidates out;
  auto pattern = [&](int times) {
    for (int i = 0; i < times; ++i) core::view::push_like_param(out.params, address.text);
  };
  if (sender) {
    out.sql =
        "SELECT sn_m.id, sn_m.conversation_id FROM v_message sn_m WHERE sn_m.from_participant IN (";
    if (people) {
      out.sql += "SELECT value FROM json_each(?))";
      out.params.emplace_back(db::id_array(senders));
    } else {
      out.sql += std::string(kAddressMatch) + std::string(kSenderNameMatch) + ")";
      pattern(3);
    }
  }
  if (address.role != core::view::AddressRole::kFrom) {
    const std::string roles = address.role == core::view::AddressRole::kTo   ? "'to'"
                              : address.role == core::view::AddressRole::kCc ? "'cc'"
                                                                             : "'to', 'cc', 'bcc'";
    if (!out.sql.empty()) out.sql += " UNION ";
    out.sql +=
        "SELECT sn_m.id, sn_m.conversation_id FROM v_message_recipient sn_r JOIN v_message sn_m ON "
        "sn_m.id = sn_r.message_id WHERE sn_r.role IN (" +
        roles + ") AND sn_r.participant_id IN (";
    if (people) {
      out.sql += "SELECT value FROM json_each(?))";
      out.params.emplace_back(db::id_array(*people));
    } else {
      out.sql += std::string(kAddressMatch) + ")";
      pattern(2);
    }
  }
  out.counted = out.sql;
  // A sender's or recipient's messages come from one index range each, while testing a
  // thread for them folds every name of its messages: gathering pays off for more of them.
  out.per_root = kAddressPerRoot;
  out.walk_per_root = kAddressWalkPerRoot;
  return std::optional(std::move(out));
}

ApiResult<std::optional<Candidates>> candidates(const store::Connection& conn, const Pred& pred) {
  if (const auto match = required_match(pred)) {
    return std::optional(
        Candidates{"SELECT sn_m.id, sn_m.conversation_id FROM v_message sn_m WHERE sn_m.id IN "
                   "(SELECT rowid FROM message_fts WHERE message_fts MATCH ?)",
                   {core::view::SqlParam(*match)},
                   "SELECT 1 FROM message_fts WHERE message_fts MATCH ?"});
  }
  const Pred::Address* address = required_address(pred);
  if (address == nullptr) return std::optional<Candidates>();
  return address_candidates(conn, *address);
}

// A page is read newest first, testing each conversation for the query; for a rare word or
// sender that walks the whole mailbox. A word or address found in fewer messages than
// about 4 x sqrt(all messages) (12 x for an address) is cheaper to gather first: its conversations
// narrow the walk (a superset: the full condition still decides). A more common one fills a page
// within a short walk, where gathering it would cost more. Counting stops at that bound.
ApiResult<bool> narrow_to_match(const store::Connection& conn, const Pred& pred,
                                core::view::CompiledSql& condition) {
  ORVEL_TRY(const auto found, candidates(conn, pred));
  if (!found) return false;
  auto newest = conn.query_int64("SELECT MAX(id) FROM v_message");
  if (!newest) return std::unexpected(sql::sql_err(newest.error()));
  const double root =
      std::sqrt(static_cast<double>(std::max<std::int64_t>(newest->value_or(0), 0)));
  const auto bound = static_cast<std::int64_t>(found->per_root * root);
  auto counted = [&]() -> std::expected<std::int64_t, store::StoreError> {
    ORVEL_TRY(auto st, conn.prepare_cached("SELECT COUNT(*) FROM (" + found->counted + " LIMIT " +
                                           std::to_string(bound) + ")"));
    for (std::size_t i = 0; i < found->params.size(); ++i) {
      const int slot = static_cast<int>(i) + 1;
      const auto& value =
          static_cast<const std::variant<std::string, std::int64_t>&>(found->params[i]);
      if (const auto* text = std::get_if<std::string>(&value)) {
        ORVEL_TRY_VOID(st.bind(slot, *text));
      } else {
        ORVEL_TRY_VOID(st.bind(slot, std::get<std::int64_t>(value)));
      }
    }
    ORVEL_TRY(bool row, st.step());
    const std::int64_t n = row ? st.column_int64(0) : 0;
    st.reset();
    return n;
  }();
  if (!counted) return std::unexpected(sql::sql_err(counted.error()));
  if (*counted >= bound) return false;
  // Many of them fill a page among the newest threads: the walk keeps the list's order and
  // only looks each thread up among them ("+" keeps the planner from starting at the
  // gathered ids), where starting at the ids would test the whole condition on every one.
  const bool walk = found->walk_per_root > 0 &&
                    *counted >= static_cast<std::int64_t>(found->walk_per_root * root);
  condition.sql = std::string(walk ? "(+" : "(") +
                  "ci.conversation_id IN (SELECT conversation_id FROM (" + found->sql + ")) AND " +
                  condition.sql + ")";
  condition.params.insert(condition.params.begin(), found->params.begin(), found->params.end());
  return true;
}

bool tests_words(const Pred& pred) {
  if (pred.get_if<Pred::Fts>() != nullptr) return true;
  if (const auto* all = pred.get_if<Pred::And>()) {
    return std::any_of(all->all.begin(), all->all.end(), tests_words);
  }
  if (const auto* any = pred.get_if<Pred::Or>()) {
    return std::any_of(any->any.begin(), any->any.end(), tests_words);
  }
  if (const auto* negated = pred.get_if<Pred::Not>()) return tests_words(negated->child());
  return false;
}

// Whether the newest threads are likely to fill a page (`typed`: the words as typed). A phrase
// is met far more rarely than its words, so a condition that needs one seldom fills them and
// reading them first would only add to the whole test.
bool window_may_fill(const Pred& typed, const std::vector<std::string>& languages) {
  if (const auto* leaf = typed.get_if<Pred::Fts>()) return !is_phrase(leaf->query, languages);
  if (const auto* all = typed.get_if<Pred::And>()) {
    return std::all_of(all->all.begin(), all->all.end(),
                       [&](const Pred& child) { return window_may_fill(child, languages); });
  }
  if (const auto* any = typed.get_if<Pred::Or>()) {
    return std::any_of(any->any.begin(), any->any.end(),
                       [&](const Pred& child) { return window_may_fill(child, languages); });
  }
  return true;
}

// Sorted ids as at most four ranges, split at the widest gaps: the newest threads' messages
// lie close together whichever order the mail was fetched in.
core::view::IdRanges ranges_of(const std::vector<std::int64_t>& ids) {
  core::view::IdRanges out;
  if (ids.empty()) return out;
  std::vector<std::size_t> cuts(ids.size() - 1);
  for (std::size_t i = 0; i < cuts.size(); ++i) cuts[i] = i;
  const std::size_t kept = std::min<std::size_t>(3, cuts.size());
  std::partial_sort(
      cuts.begin(), cuts.begin() + static_cast<std::ptrdiff_t>(kept), cuts.end(),
      [&](std::size_t a, std::size_t b) { return ids[a + 1] - ids[a] > ids[b + 1] - ids[b]; });
  cuts.resize(kept);
  std::sort(cuts.begin(), cuts.end());
  std::int64_t from = ids.front();
  for (std::size_t cut : cuts) {
    if (ids[cut + 1] - ids[cut] <= 1) continue;
    out.emplace_back(from, ids[cut]);
    from = ids[cut + 1];
  }
  out.emplace_back(from, ids.back());
  return out;
}

// A common word fills a page within the newest threads, yet its test reads every match in
// the mailbox before the first row. So the newest threads are read first, testing only the
// matches among their own messages; the rest, when needed, with the whole test.
ApiResult<threads::PageSelection> word_page(
    const store::Connection& conn, const Pred& pred, const core::view::CompiledSql& condition,
    const std::optional<core::view::CompiledSql>& other_copy, const store::AccountFilter& filter,
    const std::optional<std::pair<std::int64_t, std::int64_t>>& after, std::uint32_t limit) {
  return threads::select_page_in_window(
      conn,
      [&](const threads::ThreadWindow& window) {
        return core::view::compile(pred, "ci", core::view::LabelReads::kPerMessage,
                                   ranges_of(window.message_ids));
      },
      condition, other_copy, filter, after, limit);
}

}  // namespace

ApiResult<SearchOutput> lexical(const store::Connection& conn, const store::AccountFilter& filter,
                                const LexicalRequest& request) {
  auto parsed = core::search::parse(request.query);
  const auto langs = languages(conn);
  const Pred typed = typed_predicate(parsed, request);
  const Pred pred = expand_fts(typed, langs);
  auto condition = core::view::compile(pred, "ci", core::view::LabelReads::kPerMessage);
  ORVEL_TRY(const bool narrowed, narrow_to_match(conn, pred, condition));
  ORVEL_TRY(auto visible, sql::visible_accounts(conn, filter));
  const bool several = visible.size() > 1;
  const std::uint64_t hash = sql::query_hash(request.query, kLexicalKind, filter);
  std::optional<std::pair<std::int64_t, std::int64_t>> after;
  if (request.cursor) {
    ORVEL_TRY(after, sql::decode_cursor(*request.cursor, hash));
  }
  SearchOutput out;
  ORVEL_TRY_MAP(out.page.rev, store::rev::current(conn), store::to_api_error);
  std::optional<core::view::CompiledSql> other_copy;
  if (several) other_copy = core::view::compile(pred, "co", core::view::LabelReads::kPerMessage);
  threads::PageSelection page;
  if (!narrowed && tests_words(pred) && window_may_fill(typed, langs)) {
    ORVEL_TRY(page, word_page(conn, pred, condition, other_copy, filter, after, request.limit));
  } else {
    // Narrowed to a person, the text is the same for every name or address typed (the values
    // are bound): it stays compiled. Other searches' texts follow their words.
    const bool by_person = narrowed && !required_match(pred);
    ORVEL_TRY(page, threads::select_page(conn, condition, other_copy, filter, after, request.limit,
                                         by_person));
  }
  ORVEL_TRY(out.page.items,
            rows::rows_for(conn, page.ids, filter, several, request.tz, request.now));
  out.remote_available = parsed.tree && core::search::remote_query(parsed.tree).has_value();
  if (!request.cursor && request.include_events) {
    ORVEL_TRY(out.events, events::search(conn, filter, request.query, request.now));
  }
  if (page.last)
    out.page.next_cursor = sql::encode_cursor(page.last->first, page.last->second, hash);
  out.mode = SearchMode::kLexical;
  out.chips = std::move(parsed.chips);
  return out;
}

}  // namespace orvel::query::search
