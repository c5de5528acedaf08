// The thread-index steps shared by the projection, its facts and its watches. Their
// statements come from the connection's statement cache.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "orvel/store/projection.h"
#include "statement_cache.h"

namespace orvel::store::projection::detail {

// Cluster members by conversation, remembered through one projection pass: the pass
// writes only the thread index, so the messages they come from cannot change meanwhile.
using ClusterMemo = std::unordered_map<std::int64_t, std::vector<std::int64_t>>;

[[nodiscard]] std::expected<std::optional<ConvFacts>, StoreError> gather(
    const Connection& conn, std::int64_t conversation_id, std::int64_t now,
    ClusterMemo* memo = nullptr);
[[nodiscard]] std::expected<std::vector<std::int64_t>, StoreError> cluster_members(
    const Connection& conn, std::int64_t conversation_id, ClusterMemo* memo = nullptr);
[[nodiscard]] std::expected<std::vector<std::int64_t>, StoreError> expire_stale_suggestions(
    const Connection& conn, std::int64_t conversation_id, std::int64_t now);

// The conversations with an AI verdict other than a non-urgent "primary".
[[nodiscard]] std::string ai_sorted_sql();

// A stored "ai.categorize" value read as a boolean: a JSON boolean, else the catalogue
// default, else false.
[[nodiscard]] bool categorize_value(const std::optional<std::string>& json_text);
// A stored "ai.myLanguages" value as lower-cased codes: a JSON array of strings, else the
// catalogue's ["en", "ru"].
[[nodiscard]] std::set<std::string> language_set(const std::optional<std::string>& json_text);

// The global "ai.categorize" read as a boolean: the stored JSON boolean, else the
// catalogue default, else false.
[[nodiscard]] std::expected<bool, StoreError> ai_categorize(const Connection& conn);

}  // namespace orvel::store::projection::detail
