// Semantic search: conversations ranked by how close their messages' stored embeddings lie
// to the query's vector, filtered by the query's operators and the caller's accounts, paged
// by offset. Every vector lives in one fixed embedding space; nearness is the index's
// Euclidean distance between the vectors as stored.
//
//   auto [text, operators] = semantic::split_query("invoice from:anna budget");
//   // text "invoice budget", operators from:anna
//   auto page = semantic::search(conn, {.query = q, .operators = operators, .vector = v, ...});
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/contract/types/query.h"
#include "orvel/contract/wire.h"
#include "orvel/core/search.h"
#include "orvel/core/time.h"
#include "orvel/core/view.h"
#include "orvel/kernel/embedder.h"
#include "orvel/query/sql.h"
#include "orvel/query/view_sql.h"
#include "orvel/store/account_filter.h"
#include "orvel/store/connection.h"

namespace orvel::query::semantic {

class VectorCache;

// The one embedding space.
inline constexpr std::string_view kProvider = "openai";
inline constexpr std::string_view kModel = "text-embedding-3-small";
inline constexpr std::uint32_t kDims = 512;
inline constexpr std::string_view kMetric = "cosine";
inline constexpr std::int64_t kPrepVersion = 1;
inline constexpr std::int64_t kSourceVersion = 1;
// Neighbours asked per context group.
inline constexpr std::uint32_t kMaxNeighbours = 200;

// The free text to embed and the structured operators of a query.
struct SplitQuery {
  std::string text;
  std::optional<core::search::Node> operators;
  friend bool operator==(const SplitQuery&, const SplitQuery&) = default;
};
// Deletes the embedding records that `records` (a SELECT of record ids) gives, with their
// vectors when the vector index is there. Store failures come back as they are, for the
// caller's own error.
[[nodiscard]] std::expected<void, store::StoreError> drop_records(const store::Connection& conn,
                                                                  std::string_view records,
                                                                  bool vectors);

[[nodiscard]] SplitQuery split_query(std::string_view query);

// The vector cut or zero-padded to exactly kDims values.
[[nodiscard]] std::vector<float> fit(std::span<const float> vector);

// The space's row, inserted when missing; writer connections only.
[[nodiscard]] ApiResult<kernel::EmbeddingSpace> ensure_space(const store::Connection& conn);
// Whether a vector of the space exists for the filter's accounts in their current groups.
[[nodiscard]] ApiResult<bool> has_vectors(const store::Connection& conn,
                                          const store::AccountFilter& filter);
// The context groups of the visible accounts, ascending.
[[nodiscard]] ApiResult<std::vector<std::int64_t>> groups(const store::Connection& conn,
                                                          const store::AccountFilter& filter);
// Conversation ids by distance, each once at its nearest message; up to k (0 counts as 1,
// at most kMaxNeighbours) per context group. With a cache, the neighbours of each group come
// from its memory copy instead of a scan of the vector index (the index still answers for a
// group whose copy is not held); the answer is the same.
[[nodiscard]] ApiResult<std::vector<std::int64_t>> nearest(const store::Connection& conn,
                                                           const store::AccountFilter& filter,
                                                           std::span<const float> vector,
                                                           std::uint32_t k,
                                                           VectorCache* cache = nullptr);
// The ranked ids that pass the compiled condition (alias ci) and the filter, in rank order;
// with `collapse`, one conversation per duplicate cluster, the best ranked.
[[nodiscard]] ApiResult<std::vector<std::int64_t>> filter_ranked(
    const store::Connection& conn, std::span<const std::int64_t> ranked,
    const core::view::CompiledSql& condition, const store::AccountFilter& filter, bool collapse);

// Whether a semantic search can be served: the vector index exists, AI and semantic search
// are switched on globally and a usable vector exists for the filter. With a cache that
// loads in the background, also the memory copy of every group of the filter is held:
// until then the vectors are not ready (and the missing groups are asked for).
[[nodiscard]] ApiResult<bool> available(const store::Connection& conn,
                                        const store::AccountFilter& filter, bool vector_ready,
                                        VectorCache* cache = nullptr);

// One semantic page request.
struct PageRequest {
  std::string query;  // as typed
  std::optional<core::search::Node> operators;
  std::vector<float> vector;
  store::AccountFilter filter = store::AccountFilter::all();
  // Binds cursors to the query text, the mode and the account scope.
  std::uint64_t binding = 0;
  core::time::TimeZone tz = core::time::TimeZone::utc();
  std::int64_t now = 0;
  std::optional<std::string> cursor;
  std::uint32_t limit = 50;  // 1..200
  // Widens the text terms of the operators to their stemmed forms; none keeps them.
  std::function<core::view::Pred(core::view::Pred)> expand;
  // The memory copy of the vectors to search, when the caller keeps one.
  VectorCache* vectors = nullptr;
};

struct PageResult {
  contract::wire::Page<contract::types::query::ThreadRow> page;
  // Whether this is the first page (the one that carries event hits).
  bool first = false;
};

// The page of the request; a cursor of another query is refused.
[[nodiscard]] ApiResult<PageResult> search(const store::Connection& conn,
                                           const PageRequest& request);

}  // namespace orvel::query::semantic
