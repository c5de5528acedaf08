/*
 * Stores, reads and searches the embedding vectors in the embedding_vec table, one row per record
 * id. Vectors go in as little-endian float blobs, and writes and searches first check the
 * dimension count. Both searches share one nearest-neighbour query limited to a context group; the
 * scoped one also looks up the account behind each hit and widens the query until enough hits pass
 * the filter.
 */
#include "orvel/store/vector_index.h"

#include <sqlite3.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "orvel/base/expected.h"
#include "orvel/store/account_filter.h"
#include "orvel/store/connection.h"

namespace orvel::store {

namespace {

constexpr const char* kVecDimensionMismatch = "embedding dimension mismatch";

std::expected<void, StoreError> check_vec_dimensions(std::span<const float> vector) {
  if (vector.size() != vec::kDimensions)
    return std::unexpected(StoreError::invalid(kVecDimensionMismatch));
  return {};
}

// The vector as 4-byte little-endian floats, its values in order.
std::vector<std::uint8_t> encode_vector(std::span<const float> vector) {
  std::vector<std::uint8_t> out(vector.size() * 4);
  for (std::size_t i = 0; i < vector.size(); ++i) {
    auto bits = std::bit_cast<std::uint32_t>(vector[i]);
    // Lowest byte first: 1.0f has the bits 0x3F800000 and is written as 00 00 80 3F.
    for (int b = 0; b < 4; ++b) out[i * 4 + b] = static_cast<std::uint8_t>(bits >> (8 * b));
  }
  return out;
}

// The group condition is part of the search itself, so k counts rows of that group alone. Fewer
// than k results therefore mean the group has no more, which knn_scoped relies on to stop.
std::expected<std::vector<vec::Neighbour>, StoreError> vec_nearest(
    const Connection& conn, std::int64_t group, std::span<const std::uint8_t> encoded,
    std::int64_t k) {
  ORVEL_TRY(auto st,
            conn.prepare_cached("SELECT rowid, distance FROM embedding_vec WHERE embedding "
                                "MATCH ?1 AND k = ?2 AND context_group_id = ?3\n"
                                "         ORDER BY distance"));
  ORVEL_TRY_VOID(st.bind(1, encoded));
  ORVEL_TRY_VOID(st.bind(2, k));
  ORVEL_TRY_VOID(st.bind(3, group));
  std::vector<vec::Neighbour> out;
  for (;;) {
    ORVEL_TRY(auto row, st.step());
    if (!row) return out;
    out.emplace_back(st.column_int64(0), st.column_double(1));
  }
}

// The column's blob of 4-byte little-endian floats, copied into `out`.
void floats_of(const Statement& st, int column, std::vector<float>& out) {
  const void* bytes = sqlite3_column_blob(st.handle(), column);
  const int size = sqlite3_column_bytes(st.handle(), column);
  // A NULL or empty blob gives an empty vector, and bytes beyond a multiple of four are dropped:
  // 10 bytes give 2 floats. The values are copied because SQLite's pointer does not outlive the
  // next step of the statement.
  out.resize(bytes == nullptr || size <= 0 ? 0 : static_cast<std::size_t>(size) / 4);
  if (!out.empty()) std::memcpy(out.data(), bytes, out.size() * 4);
}

}  // namespace

std::expected<std::optional<std::vector<float>>, StoreError> vec::stored(const Connection& conn,
                                                                         std::int64_t record_id) {
  ORVEL_TRY(auto st, conn.prepare_cached("SELECT embedding FROM embedding_vec WHERE rowid = ?1"));
  ORVEL_TRY_VOID(st.bind(1, record_id));
  ORVEL_TRY(bool row, st.step());
  // No row is a successful, empty optional; an error is kept for a query that failed.
  if (!row) return std::optional<std::vector<float>>{};
  std::vector<float> values;
  floats_of(st, 0, values);
  return std::optional<std::vector<float>>(std::move(values));
}

// Visits the rows in no set order until `visit` returns false, which still ends in success. The
// span points into one buffer refilled for every row, so a visitor that wants to keep a vector
// must copy it.
std::expected<void, StoreError> vec::each(
    const Connection& conn,
    const std::function<bool(std::int64_t record_id, std::span<const float> vector)>& visit) {
  ORVEL_TRY(auto st, conn.prepare("SELECT rowid, embedding FROM embedding_vec"));
  std::vector<float> values;
  for (;;) {
    ORVEL_TRY(bool row, st.step());
    if (!row) return {};
    floats_of(st, 1, values);
    if (!visit(st.column_int64(0), values)) return {};
  }
}

std::expected<void, StoreError> vec::remove(const Connection& conn, std::int64_t record_id) {
  ORVEL_TRY(auto del, conn.prepare_cached("DELETE FROM embedding_vec WHERE rowid = ?1"));
  ORVEL_TRY_VOID(del.bind(1, record_id));
  return del.run();
}

std::expected<void, StoreError> vec::remove_selected(const Connection& conn,
                                                     std::string_view records) {
  // `records` becomes part of the SQL text instead of being bound, so it can be a list of ids or a
  // subselect that yields them.
  return conn.exec("DELETE FROM embedding_vec WHERE rowid IN (" + std::string(records) + ")");
}

std::expected<void, StoreError> vec::upsert(const Connection& conn, std::int64_t record_id,
                                            std::int64_t context_group_id,
                                            std::span<const float> vector) {
  ORVEL_TRY_VOID(check_vec_dimensions(vector));
  // The insert has no conflict clause, so a row already held under this id has to go first. The
  // dimension check comes before it, so a vector of the wrong size leaves the old row in place. No
  // transaction is opened here: the delete and the insert stand or fall together only inside the
  // caller's.
  ORVEL_TRY_VOID(remove(conn, record_id));
  ORVEL_TRY(auto ins,
            conn.prepare_cached("INSERT INTO embedding_vec(rowid, embedding, context_group_id) "
                                "VALUES(?1, ?2, ?3)"));
  auto encoded = encode_vector(vector);
  ORVEL_TRY_VOID(ins.bind(1, record_id));
  ORVEL_TRY_VOID(ins.bind(2, std::span<const std::uint8_t>(encoded)));
  ORVEL_TRY_VOID(ins.bind(3, context_group_id));
  return ins.run();
}

std::expected<std::vector<vec::Neighbour>, StoreError> vec::knn(const Connection& conn,
                                                                std::int64_t context_group_id,
                                                                std::span<const float> vector,
                                                                std::int32_t k) {
  ORVEL_TRY_VOID(check_vec_dimensions(vector));
  auto encoded = encode_vector(vector);
  return vec_nearest(conn, context_group_id, encoded, k);
}

// Returns up to k neighbours whose record still exists and belongs to an allowed account, nearest
// first. The account is not part of the vector query, so hits are filtered afterwards and the
// query is repeated with a larger pool when too few remain.
std::expected<std::vector<vec::Neighbour>, StoreError> vec::knn_scoped(
    const Connection& conn, std::int64_t context_group_id, std::span<const float> vector,
    std::uint32_t k, const AccountFilter& filter) {
  // Nothing can be asked for: answered before the vector is even looked at.
  if (k == 0 || (!filter.is_all() && filter.ids().empty())) return std::vector<Neighbour>{};
  ORVEL_TRY_VOID(check_vec_dimensions(vector));
  auto encoded = encode_vector(vector);
  ORVEL_TRY(auto owner,
            conn.prepare_cached("SELECT account_id FROM v_embedding_record WHERE id = ?1"));
  const std::uint32_t want = std::min(k, kMaxCandidates);
  // With k = 10 the pools are 10, 40, 160 and so on, capped at kMaxCandidates. If 3 of the first
  // 10 pass, the next round asks for 40.
  for (std::uint32_t pool = want;; pool = std::min(pool * 4, kMaxCandidates)) {
    ORVEL_TRY(auto candidates, vec_nearest(conn, context_group_id, encoded, pool));
    // Begun anew each round, since the larger pool returns the nearer candidates again and keeping
    // the old ones would list them twice.
    std::vector<Neighbour> out;
    for (const auto& candidate : candidates) {
      // SQLite refuses to bind to a statement that has been stepped and not reset.
      owner.reset();
      ORVEL_TRY_VOID(owner.bind(1, candidate.first));
      ORVEL_TRY(auto row, owner.step());
      if (!row || !filter.allows(owner.column_int64(0))) continue;  // record gone or not ours
      out.push_back(candidate);
      if (out.size() == want) return out;
    }
    // Either the cap is reached, where another round would repeat the same query, or the group ran
    // out of rows. What passed the filter is returned, even if fewer than k.
    if (pool == kMaxCandidates || candidates.size() < pool) return out;
  }
}

bool vec_registration::available(const Connection& conn) {
  // Preparing already fails when the extension's function is not registered on this connection, so
  // any error here simply means no.
  auto st = conn.prepare("SELECT vec_version()");
  if (!st) return false;
  auto row = st->step();
  return row && *row && sqlite3_column_type(st->handle(), 0) == SQLITE_TEXT;
}

}  // namespace orvel::store
