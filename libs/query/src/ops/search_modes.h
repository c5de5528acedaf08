// The choice search.query makes between searching by words and by meaning.
#pragma once

#include <cstdint>
#include <optional>

#include <asio/awaitable.hpp>

#include "orvel/contract/types/query.h"
#include "orvel/query/ops.h"
#include "orvel/query/search.h"

namespace orvel::query::ops {

// What both kinds of search share: the accounts searched, the page size and whether the
// caller gets calendar events with the first page.
struct SearchRequest {
  store::AccountFilter filter = store::AccountFilter::all();
  std::uint32_t limit = 50;
  bool include_events = false;
};

// The semantic page of a semantic-mode request, or none when such a search cannot be served
// (empty text to embed, no embedder, the feature off, no vectors, a failed embedding): the
// caller then searches lexically. Store errors fail the call.
[[nodiscard]] asio::awaitable<ApiResult<std::optional<SearchOutput>>> semantic_search(
    const Call& call, const contract::types::query::SearchQueryInput& input,
    const SearchRequest& request);

}  // namespace orvel::query::ops
