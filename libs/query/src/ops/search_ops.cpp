// The search operations: how a typed query is understood, and a page of threads found.
#include <nlohmann/json.hpp>

#include "orvel/contract/types/query.h"
#include "orvel/core/search.h"
#include "orvel/query/ops.h"
#include "orvel/query/search.h"

namespace orvel::query::ops {
namespace {

namespace cq = contract::types::query;

// Needs neither the service nor the store: a bad query answers with its problems.
asio::awaitable<ApiResult<core::search::ParseResult>> search_parse(kernel::Ctx, kernel::Caller,
                                                                   cq::SearchParseInput input) {
  auto parsed = core::search::parse(input.query);
  parsed.tree.reset();
  co_return parsed;
}

}  // namespace

void register_search_operations(kernel::Registry& registry) {
  registry.unary<cq::SearchParseInput, core::search::ParseResult>(spec_of("search.parse"),
                                                                  &search_parse);
}

}  // namespace orvel::query::ops
