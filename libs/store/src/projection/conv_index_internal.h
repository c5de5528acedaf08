// The thread-index steps shared by the projection, its facts and its watches. Their
// statements come from the connection's statement cache.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/statement_cache.h"
#include "orvel/store/projection.h"

namespace orvel::store::projection::detail {

// Cluster members by conversation, remembered through one projection pass: the pass
// writes only the thread index, so the messages they come from cannot change meanwhile.
using ClusterMemo = std::unordered_map<std::int64_t, std::vector<std::int64_t>>;

// Tally moves not yet written: each combination's and label's summed change. A key is kept
// once any conversation moved it, even when the moves cancel out, so that the rows written
// are those that writing each conversation's moves at once would leave.
struct PendingTallies {
  using Combination = std::tuple<std::int64_t, std::string, std::int64_t, bool, bool>;
  std::map<Combination, std::int64_t> combinations;
  std::map<std::int64_t, std::pair<std::int64_t, std::int64_t>> labels;  // total, unread
};

// An account's sync progress as the facts read it.
struct SyncProgress {
  bool found = false;  // the account has a cursor
  bool complete = false;
  bool stopped = false;
  std::optional<std::int64_t> gate_since;
  bool contacts_synced = false;
};

// What one projection pass reads once for all the conversations it recomputes. The pass
// writes only the thread index, its tallies and tombstones and suggestions' states, so the
// messages behind the clusters, the settings, the accounts' switches and the sync cursors
// stay as they were until it ends.
struct PassMemo {
  ClusterMemo clusters;
  std::optional<std::set<std::string>> my_languages;
  std::optional<bool> categorize;
  std::unordered_map<std::int64_t, bool> ai_enabled;             // by account
  std::unordered_map<std::int64_t, SyncProgress> sync_progress;  // by account
  PendingTallies tallies;
};

// With `label_ids`, also the ids of every label a live message effectively carries.
[[nodiscard]] std::expected<std::optional<ConvFacts>, StoreError> gather(
    const Connection& conn, std::int64_t conversation_id, std::int64_t now,
    PassMemo* pass = nullptr, std::set<std::int64_t>* label_ids = nullptr);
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
// Moves the conversation from its last counted state to `next` (none: it has no row). The
// conversation's own state is written at once; the tallies' changes go to `pending` when
// given (written by flush_tallies), else they are written too. True when the conversation
// had a counted state: without one it has no thread index row either.
[[nodiscard]] std::expected<bool, StoreError> move_counts(const Connection& conn,
                                                          std::int64_t conversation_id,
                                                          const std::optional<CountState>& next,
                                                          PendingTallies* pending = nullptr);
// Writes and empties the pending tally changes.
[[nodiscard]] std::expected<void, StoreError> flush_tallies(const Connection& conn,
                                                            PendingTallies& pending);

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
