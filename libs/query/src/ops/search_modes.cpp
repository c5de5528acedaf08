// Semantic mode of search.query: served only when there is free text to embed, an embedder,
// the feature switched on and a usable vector for the caller's accounts; otherwise the
// caller searches lexically.
#include "search_modes.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvel/base/expected.h"
#include "orvel/kernel/embedder.h"
#include "orvel/query/events.h"
#include "orvel/query/semantic.h"

namespace orvel::query::ops {

namespace {

constexpr std::string_view kSemanticKind = "semantic";

bool blank_query(std::string_view text) {
  return text.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

// The page read with its operators widened to their stemmed forms, as lexical search reads
// them, and the answer as search.query gives it.
ApiResult<SearchOutput> semantic_page(const store::Connection& conn, semantic::PageRequest request,
                                      bool include_events) {
  const auto languages = search::languages(conn);
  request.expand = [languages](core::view::Pred pred) {
    return search::expand_fts(pred, languages);
  };
  ORVEL_TRY(auto found, semantic::search(conn, request));
  SearchOutput out;
  out.page = std::move(found.page);
  out.mode = SearchMode::kSemantic;
  out.chips = search::parse_query(request.query).chips;
  out.remote_available = false;
  if (found.first && include_events) {
    ORVEL_TRY(out.events, events::search(conn, request.filter, request.query, request.now));
  }
  return out;
}

}  // namespace

asio::awaitable<ApiResult<std::optional<SearchOutput>>> semantic_search(
    const Call& call, const contract::types::query::SearchQueryInput& input,
    const SearchRequest& request) {
  auto split = semantic::split_query(input.query);
  auto embedder = call.ctx.get<kernel::Embedder>();
  if (blank_query(input.query) || blank_query(split.text) || !embedder) {
    co_return std::optional<SearchOutput>();
  }
  const store::Db& db = call.service->db();
  ReadFn<bool> availability = [filter = request.filter,
                               ready = db.vector_ready()](const store::Connection& conn) {
    return semantic::available(conn, filter, ready);
  };
  auto checking = read<bool>(db, std::move(availability));
  ORVEL_CO_TRY(auto available, co_await std::move(checking));
  if (!available) co_return std::optional<SearchOutput>();

  WriteFn<kernel::EmbeddingSpace> making = [](store::WriteTx& tx) {
    return semantic::ensure_space(tx.conn());
  };
  auto spacing = write<kernel::EmbeddingSpace>(db, std::move(making));
  ORVEL_CO_TRY(auto space, co_await std::move(spacing));
  std::vector<std::string> texts{split.text};
  auto asking = embedder->embed(space, std::move(texts));
  auto vectors = co_await std::move(asking);
  // A model that fails or answers nothing leaves the search to words.
  if (!vectors || vectors->empty()) co_return std::optional<SearchOutput>();

  semantic::PageRequest page;
  page.query = input.query;
  page.operators = std::move(split.operators);
  page.vector = std::move(vectors->front());
  page.filter = request.filter;
  page.binding = sql::query_hash(input.query, kSemanticKind, request.filter);
  page.tz = call.tz;
  page.now = call.now;
  page.cursor = input.cursor;
  page.limit = request.limit;
  ReadFn<SearchOutput> job = [page = std::move(page), include = request.include_events](
                                 const store::Connection& conn) mutable {
    return semantic_page(conn, std::move(page), include);
  };
  auto reading = read<SearchOutput>(db, std::move(job));
  ORVEL_CO_TRY(auto out, co_await std::move(reading));
  co_return std::optional<SearchOutput>(std::move(out));
}

}  // namespace orvel::query::ops
