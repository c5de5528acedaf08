// Semantic mode of search.query.
#include "search_modes.h"

namespace orvel::query::ops {

asio::awaitable<ApiResult<std::optional<SearchOutput>>> semantic_search(
    const Call& /*call*/, const contract::types::query::SearchQueryInput& /*input*/,
    const SearchRequest& /*request*/) {
  // FIXME: search by meaning joins here with the embedding index; until then every
  // semantic request is one that cannot be served, and is answered lexically.
  co_return std::optional<SearchOutput>();
}

}  // namespace orvel::query::ops
