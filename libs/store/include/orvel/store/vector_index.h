// The vector index of embeddings (embedding_vec, a vec0 table created at open when the
// extension answers): one 512-value vector per embedding record, partitioned by context
// group. Vectors are stored and queried as given; distances are Euclidean.
//
//   vec::upsert(tx.conn(), record_id, group, embedding);
//   auto near = vec::knn_scoped(conn, group, query, 10, AccountFilter::only({3}));
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "orvel/store/error.h"

namespace orvel::store {

class AccountFilter;
class Connection;

namespace vec {

inline constexpr std::size_t kDimensions = 512;
// The largest candidate pool (and result) of a scoped search.
inline constexpr std::uint32_t kMaxCandidates = 4096;

// (embedding record id, distance), nearest first.
using Neighbour = std::pair<std::int64_t, double>;

// Replaces the record's vector. Invalid "embedding dimension mismatch" unless 512 values.
[[nodiscard]] std::expected<void, StoreError> upsert(const Connection& conn, std::int64_t record_id,
                                                     std::int64_t context_group_id,
                                                     std::span<const float> vector);
// Removes the record's vector; succeeds whether or not it had one.
[[nodiscard]] std::expected<void, StoreError> remove(const Connection& conn,
                                                     std::int64_t record_id);
// Removes the vectors of the records that `records` (a SELECT of record ids) gives.
[[nodiscard]] std::expected<void, StoreError> remove_selected(const Connection& conn,
                                                              std::string_view records);
// The k nearest vectors of the group, whatever their records say.
[[nodiscard]] std::expected<std::vector<Neighbour>, StoreError> knn(const Connection& conn,
                                                                    std::int64_t context_group_id,
                                                                    std::span<const float> vector,
                                                                    std::int32_t k);
// Up to k (at most kMaxCandidates) nearest vectors whose record still exists and whose
// account the filter admits, widening the candidate pool fourfold until enough are found.
[[nodiscard]] std::expected<std::vector<Neighbour>, StoreError> knn_scoped(
    const Connection& conn, std::int64_t context_group_id, std::span<const float> vector,
    std::uint32_t k, const AccountFilter& filter);

// The record's stored vector, none when the record has no vector.
[[nodiscard]] std::expected<std::optional<std::vector<float>>, StoreError> stored(
    const Connection& conn, std::int64_t record_id);
// Calls `visit` with every stored vector and its record id, in the index's own order, until
// it answers false.
[[nodiscard]] std::expected<void, StoreError> each(
    const Connection& conn,
    const std::function<bool(std::int64_t record_id, std::span<const float> vector)>& visit);

}  // namespace vec

namespace vec_registration {
// True when the vector extension answers on this connection.
bool available(const Connection& conn);
}  // namespace vec_registration

}  // namespace orvel::store
