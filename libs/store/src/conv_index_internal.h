// The thread-index steps over one statement cache, shared by the projection, its facts and
// its watches.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "orvel/store/projection.h"
#include "statement_cache.h"

namespace orvel::store::projection::detail {

using orvel::store::detail::StatementCache;

[[nodiscard]] std::expected<std::optional<ConvFacts>, StoreError> gather(
    StatementCache& cache, std::int64_t conversation_id, std::int64_t now);
[[nodiscard]] std::expected<std::vector<std::int64_t>, StoreError> cluster_members(
    StatementCache& cache, std::int64_t conversation_id);
[[nodiscard]] std::expected<std::vector<std::int64_t>, StoreError> expire_stale_suggestions(
    StatementCache& cache, std::int64_t conversation_id, std::int64_t now);

// The conversations with an AI verdict other than a non-urgent "primary".
[[nodiscard]] std::string ai_sorted_sql();

// ASCII letters lower-cased.
[[nodiscard]] std::string ascii_lower(std::string text);
// A stored "ai.categorize" value read as a boolean: a JSON boolean, else the catalogue
// default, else false.
[[nodiscard]] bool categorize_value(const std::optional<std::string>& json_text);
// A stored "ai.myLanguages" value as lower-cased codes: a JSON array of strings, else the
// catalogue's ["en", "ru"].
[[nodiscard]] std::set<std::string> language_set(const std::optional<std::string>& json_text);

// The global "ai.categorize" read as a boolean: the stored JSON boolean, else the
// catalogue default, else false.
[[nodiscard]] std::expected<bool, StoreError> ai_categorize(StatementCache& cache);

}  // namespace orvel::store::projection::detail
