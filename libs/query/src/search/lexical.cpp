// Lexical search: the query's operators as conditions on the thread list, its words as
// full-text matches with their stemmed forms, one keyset page in thread-list order.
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

}  // namespace

ApiResult<SearchOutput> lexical(const store::Connection& conn, const store::AccountFilter& filter,
                                const LexicalRequest& request) {
  auto parsed = core::search::parse(request.query);
  const auto langs = languages(conn);
  const Pred pred = lexical_predicate(parsed, request, langs);
  const auto condition = core::view::compile(pred, "ci", core::view::LabelReads::kPerMessage);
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
