// Lexical search: the query's operators as conditions on the thread list, its words as
// full-text matches with their stemmed forms, one keyset page in thread-list order.
#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "orvel/base/expected.h"
#include "orvel/core/view_sql.h"
#include "orvel/query/events.h"
#include "orvel/query/rows.h"
#include "orvel/query/search.h"
#include "orvel/query/threads.h"
#include "orvel/store/api_error.h"
#include "orvel/store/rev.h"

namespace orvel::query::search {
namespace {

using core::view::Pred;

constexpr std::string_view kLexicalKind = "lexical";

// The condition of the parsed query: nothing at all for a query that failed to parse.
Pred lexical_predicate(const core::search::ParseResult& parsed, const LexicalRequest& request,
                       const std::vector<std::string>& languages) {
  if (!parsed.tree && !parsed.errors.empty()) return Pred::False{};
  return expand_fts(core::search::to_predicate(parsed.tree, {request.tz, request.now}), languages);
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

// A page is read newest first, testing each conversation for the words; for a rare word
// that walks the whole mailbox. A word found in fewer messages than about
// 4 x sqrt(all messages) is cheaper to gather first: its conversations narrow the walk (a
// superset: the full condition still decides). A more common one fills a page within a
// short walk, where gathering it would cost more. Counting stops at that bound.
ApiResult<void> narrow_to_match(const store::Connection& conn, const Pred& pred,
                                core::view::CompiledSql& condition) {
  const auto match = required_match(pred);
  if (!match) return {};
  auto newest = conn.query_int64("SELECT MAX(id) FROM message");
  if (!newest) return std::unexpected(sql::sql_err(newest.error()));
  const auto bound = static_cast<std::int64_t>(
      4.0 * std::sqrt(static_cast<double>(std::max<std::int64_t>(newest->value_or(0), 0))));
  auto counted = [&]() -> std::expected<std::int64_t, store::StoreError> {
    ORVEL_TRY(auto st, conn.prepare_cached("SELECT COUNT(*) FROM (SELECT 1 FROM message_fts "
                                           "WHERE message_fts MATCH ?1 LIMIT ?2)"));
    ORVEL_TRY_VOID(st.bind(1, *match));
    ORVEL_TRY_VOID(st.bind(2, bound));
    ORVEL_TRY(bool row, st.step());
    return row ? st.column_int64(0) : 0;
  }();
  if (!counted) return std::unexpected(sql::sql_err(counted.error()));
  if (*counted >= bound) return {};
  condition.sql =
      "(ci.conversation_id IN (SELECT sn_m.conversation_id FROM message sn_m WHERE sn_m.id IN "
      "(SELECT rowid FROM message_fts WHERE message_fts MATCH ?)) AND " +
      condition.sql + ")";
  condition.params.insert(condition.params.begin(), core::view::SqlParam(*match));
  return {};
}

}  // namespace

ApiResult<SearchOutput> lexical(const store::Connection& conn, const store::AccountFilter& filter,
                                const LexicalRequest& request) {
  auto parsed = core::search::parse(request.query);
  const auto langs = languages(conn);
  const Pred pred = lexical_predicate(parsed, request, langs);
  auto condition = core::view::compile(pred, "ci", core::view::LabelReads::kPerMessage);
  ORVEL_TRY_VOID(narrow_to_match(conn, pred, condition));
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
  ORVEL_TRY(auto page,
            threads::select_page(conn, condition, other_copy, filter, after, request.limit));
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
