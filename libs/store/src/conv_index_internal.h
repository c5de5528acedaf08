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

// With `label_ids`, also the ids of every label a live message effectively carries.
[[nodiscard]] std::expected<std::optional<ConvFacts>, StoreError> gather(
    const Connection& conn, std::int64_t conversation_id, std::int64_t now,
    ClusterMemo* memo = nullptr, std::set<std::int64_t>* label_ids = nullptr);
[[nodiscard]] std::expected<std::vector<std::int64_t>, StoreError> cluster_members(
    const Connection& conn, std::int64_t conversation_id, ClusterMemo* memo = nullptr);
[[nodiscard]] std::expected<std::vector<std::int64_t>, StoreError> expire_stale_suggestions(
    const Connection& conn, std::int64_t conversation_id, std::int64_t now);

// What a conversation was last counted under in the navigation tallies.
struct CountState {
  std::int64_t account_id = 0;
  std::string placement;
  std::int64_t flags = 0;  // the thread flags, one bit each, in_inbox lowest
  bool snoozed = false;
  bool has_outgoing = false;
  std::set<std::int64_t> label_ids;  // the labels its live messages effectively carry
  bool operator==(const CountState&) const = default;
};

// The tally state of a projected row; `any_outgoing` tells whether a live message of the
// conversation is outgoing at all (only then is the draft label looked at).
[[nodiscard]] std::expected<std::optional<CountState>, StoreError> count_state(
    const Connection& conn, const StoredRow& stored, std::set<std::int64_t> label_ids,
    bool any_outgoing);
// Moves the conversation from its last counted state to `next` (none: it has no row).
[[nodiscard]] std::expected<void, StoreError> move_counts(const Connection& conn,
                                                          std::int64_t conversation_id,
                                                          const std::optional<CountState>& next);

// The conversations with an AI verdict other than a non-urgent "primary".
[[nodiscard]] std::expected<std::string_view, StoreError> ai_sorted_sql();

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
