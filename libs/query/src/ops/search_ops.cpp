// The search operations: how a typed query is understood, and a page of threads found by
// words and operators, or by meaning where that can be served.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "orvel/contract/operation.h"
#include "orvel/contract/types/query.h"
#include "orvel/core/search.h"
#include "orvel/query/ops.h"
#include "orvel/query/search.h"
#include "search_modes.h"

namespace orvel::query::ops {
namespace {

namespace cq = contract::types::query;

constexpr std::uint32_t kSearchPageDefault = 50;
constexpr std::uint32_t kSearchPageMax = 200;

// Needs neither the service nor the store: a bad query answers with its problems. The
// text comes as "query" (the record's key) or as "q", the key the search field's palette
// sends; either alone, never both. The input is taken as any value, so that the palette's
// key can be read as the record's before the record's reader runs.
ApiResult<core::search::ParseResult> search_parse(const kernel::frame::Call<>&,
                                                  contract::AnyValue any) {
  nlohmann::json& input = any.json();
  if (input.is_object() && input.size() == 1 && input.contains("q")) {
    input = nlohmann::json{{"query", std::move(input["q"])}};
  }
  ORVEL_TRY(auto decoded, contract::decode_input<cq::SearchParseInput>(input));
  return search::parse_query(decoded.query);
}

asio::awaitable<ApiResult<SearchOutput>> search_query(Call call, cq::SearchQueryInput input) {
  SearchRequest request;
  request.filter = sql::scoped(call.caller, input.account_ids);
  request.limit =
      input.limit ? std::clamp<std::uint32_t>(*input.limit, 1, kSearchPageMax) : kSearchPageDefault;
  // Outside clients, workflows and the system never receive calendar events.
  request.include_events = call.caller.kind == kernel::CallerKind::kUi;
  if (input.mode == SearchMode::kSemantic) {
    auto trying = semantic_search(call, input, request);
    ORVEL_CO_TRY(auto semantic, co_await std::move(trying));
    if (semantic) co_return std::move(*semantic);
  }
  // A semantic request that cannot be served is answered lexically, as lexical mode.
  search::LexicalRequest lexical{.query = input.query,
                                 .tz = zone_of(call),
                                 .cursor = input.cursor,
                                 .now = call.now,
                                 .limit = request.limit,
                                 .include_events = request.include_events};
  ReadFn<SearchOutput> job = [filter = request.filter,
                              lexical](const store::Connection& conn) -> ApiResult<SearchOutput> {
    return search::lexical(conn, filter, lexical);
  };
  auto reading = read<SearchOutput>(call.service->db(), std::move(job));
  co_return co_await std::move(reading);
}

}  // namespace

void register_search_operations(kernel::Registry& registry) {
  kernel::frame::add(registry, spec_of(table(), "search.parse"), &search_parse);
  kernel::frame::add(registry, spec_of(table(), "search.query"), &search_query);
}

}  // namespace orvel::query::ops
