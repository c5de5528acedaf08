// Local search of the mailbox: the languages search words are stemmed in, the expansion
// of words and phrases into full-text match expressions, and lexical search itself (words
// and operators, one page of threads in thread-list order, keyset cursors bound to the
// query, a few calendar events on the front end's first page).
//
//   auto langs = search::languages(conn);                    // from "ai.myLanguages"
//   std::string expr = search::fts_expr("running", langs);   // ("running" OR stems : ...)
//   auto out = search::lexical(conn, filter, {.query = "from:ann report", .now = now});
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/contract/types/query.h"
#include "orvel/contract/types/sync.h"
#include "orvel/contract/wire.h"
#include "orvel/core/search.h"
#include "orvel/core/time.h"
#include "orvel/core/view.h"
#include "orvel/query/sql.h"
#include "orvel/store/account_filter.h"
#include "orvel/store/connection.h"

namespace orvel::query {

using EventSearchHit = contract::types::sync::EventSearchHit;
using SearchMode = contract::types::query::SearchMode;

// The answer of search.query: one page of threads, the mode that ran, the operator chips
// understood, whether the server could run the query too, and (first page, front end
// only) the calendar events that contain the words.
struct SearchOutput {
  contract::wire::Page<contract::types::query::ThreadRow> page;
  SearchMode mode = SearchMode::kLexical;
  std::vector<core::search::SearchChip> chips;
  bool remote_available = false;
  std::optional<std::vector<EventSearchHit>> events;  // left out when absent
};
ORVEL_CONTRACT_TYPE(SearchOutput);

namespace search {

// One lexical search as its caller built it.
struct LexicalRequest {
  std::string query;  // as typed, not trimmed
  core::time::TimeZone tz = core::time::TimeZone::utc();
  std::optional<std::string> cursor;
  std::int64_t now = 0;
  std::uint32_t limit = 50;     // already clamped by the caller
  bool include_events = false;  // honoured on the first page only
};

// The setting "ai.myLanguages" as language codes: its string elements in order when it is
// a list (other elements skipped), else the single code "en".
[[nodiscard]] std::vector<std::string> languages(const store::Connection& conn);

// The full-text match expression of one word or phrase: the quoted text, OR its stemmed
// forms in the stems column. No prefix matching.
[[nodiscard]] std::string fts_expr(std::string_view word,
                                   const std::vector<std::string>& languages);
// The predicate with each full-text leaf that holds one quoted word or phrase replaced by
// its expression; everything else unchanged.
[[nodiscard]] core::view::Pred expand_fts(const core::view::Pred& pred,
                                          const std::vector<std::string>& languages);
// Whether a full-text leaf as the query parser quoted it holds more than one word: a phrase,
// met only where its words stand together.
[[nodiscard]] bool is_phrase(std::string_view leaf, const std::vector<std::string>& languages);
// The chips and positioned errors of a query (the condition tree dropped).
[[nodiscard]] core::search::ParseResult parse_query(std::string_view query);

// One page of threads matching the query, newest first (last message time, then
// conversation id, both descending), never ranked. Threads in trash or spam only when the
// query says in:trash, in:spam or in:anywhere. A cursor of another query, mode or account
// scope is refused. Reads only; the caller runs it inside one read transaction.
[[nodiscard]] ApiResult<SearchOutput> lexical(const store::Connection& conn,
                                              const store::AccountFilter& filter,
                                              const LexicalRequest& request);

}  // namespace search
}  // namespace orvel::query
