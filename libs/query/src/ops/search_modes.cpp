// Semantic mode of search.query: served only when all it needs is there (text to embed, an
// embedder, the feature on, stored vectors, the space, a vector for the text); anything
// missing sends the request to lexical search.
#include "search_modes.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "orvel/base/unicode_space.h"
#include "orvel/kernel/embedder.h"
#include "orvel/query/events.h"
#include "orvel/query/semantic.h"
#include "orvel/query/threads.h"

namespace orvel::query::ops {
namespace {

// Tries to answer a search by meaning and returns an empty optional when it can't, which sends
// search_query on to lexical search. The steps run in order: split the query, check in a read job
// that the feature can serve, ensure the embedding space in a write job, embed the text, then read
// the page in a second read job. Cheap checks come first, so a request that can't be served ends
// before anything is written or embedded. Store errors end the call instead of falling back.
constexpr std::string_view kSemanticKind = "semantic";

bool blank(std::string_view text) { return base::trim_unicode_space(text).empty(); }

}  // namespace

// What the page read of a semantic search needs, owned by its job.
struct SemanticPageArgs {
  // The full query as typed, operators included; it feeds the hash and the chips.
  std::string query;
  semantic::SplitQuery split;
  std::vector<float> vector;
  SearchRequest request;
  core::time::TimeZone tz = core::time::TimeZone::utc();
  std::int64_t now = 0;
  std::optional<std::string> cursor;
  semantic::VectorCache* vectors = nullptr;  // the service's, which outlives the read
};

namespace {

ApiResult<SearchOutput> semantic_page(const store::Connection& conn, const SemanticPageArgs& args) {
  const auto langs = search::languages(conn);
  // The binding covers the query, the word "semantic" and the account filter, so a change in one
  // of them gives the page request a different binding.
  semantic::PageRequest page{
      .query = args.query,
      .operators = args.split.operators,
      .vector = args.vector,
      .filter = args.request.filter,
      .binding = sql::query_hash(args.query, kSemanticKind, args.request.filter),
      .tz = args.tz,
      .now = args.now,
      .cursor = args.cursor,
      .limit = args.request.limit,
      .expand = [langs](const core::view::Pred& pred) { return search::expand_fts(pred, langs); },
      .vectors = args.vectors};
  ORVEL_TRY(auto found, semantic::search(conn, page));
  SearchOutput out;
  out.page = std::move(found.page);
  out.mode = SearchMode::kSemantic;
  out.chips = search::parse_query(args.query).chips;
  out.remote_available = false;
  // Only the first page carries events, so paging on doesn't repeat them.
  if (found.first && args.request.include_events) {
    ORVEL_TRY(out.events, events::search(conn, args.request.filter, args.query, args.now));
  }
  return out;
}

}  // namespace

// The arguments are references held across suspensions, so the caller must keep them alive until
// the result arrives; search_query does so by awaiting at once.
asio::awaitable<ApiResult<std::optional<SearchOutput>>> semantic_search(
    const Call& call, const contract::types::query::SearchQueryInput& input,
    const SearchRequest& request) {
  using Answer = std::optional<SearchOutput>;
  if (blank(input.query)) co_return Answer();
  auto split = semantic::split_query(input.query);
  // A query made only of operators leaves no text to embed.
  if (blank(split.text)) co_return Answer();
  auto embedder = call.ctx.get<kernel::Embedder>();
  if (!embedder) co_return Answer();

  const store::Db& db = call.service->db();
  ReadFn<bool> check = [filter = request.filter, ready = db.vector_ready(),
                        cache = &call.service->vectors()](const store::Connection& conn) {
    return semantic::available(conn, filter, ready, cache);
  };
  auto checking = read<bool>(db, std::move(check));
  ORVEL_CO_TRY(bool available, co_await std::move(checking));
  if (!available) co_return Answer();

  // Needs a write job because ensuring the space takes a transaction; it runs only once the check
  // has passed.
  WriteFn<kernel::EmbeddingSpace> space_job = [](store::WriteTx& tx) {
    return semantic::ensure_space(tx.conn());
  };
  auto making = write<kernel::EmbeddingSpace>(db, std::move(space_job));
  ORVEL_CO_TRY(auto space, co_await std::move(making));

  // An embedding that fails or comes back empty is not reported: lexical search answers.
  auto asking = embedder->embed(std::move(space), {split.text});
  auto vectors = co_await std::move(asking);
  if (!vectors || vectors->empty() || vectors->front().empty()) co_return Answer();

  // split is moved here, after its text went to the embedder; moving it earlier would embed an
  // emptied string.
  SemanticPageArgs args{.query = input.query,
                        .split = std::move(split),
                        .vector = semantic::fit(vectors->front()),
                        .request = request,
                        .tz = zone_of(call),
                        .now = call.now,
                        .cursor = input.cursor,
                        .vectors = &call.service->vectors()};
  // The job owns its arguments, so it doesn't depend on this frame's locals.
  ReadFn<SearchOutput> page_job = [args = std::move(args)](const store::Connection& conn) {
    return semantic_page(conn, args);
  };
  auto reading = read<SearchOutput>(db, std::move(page_job));
  ORVEL_CO_TRY(auto out, co_await std::move(reading));
  co_return Answer(std::move(out));
}

}  // namespace orvel::query::ops
