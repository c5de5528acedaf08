// Lookups by pairs of neighbouring characters. A table of (bigram, id) rows, kept by triggers
// from folded texts, lets a search for a text contained in them find its few rows from index
// ranges instead of folding every text. Pairs are counted in characters, as SQLite's substr
// counts them, so the pairs of a text match those its triggers stored.
//
//   auto ids = bigrams::holding(conn, "participant_bigram", "participant_id", "ana");
//   // none: "ana" had fewer than two characters; else a superset of the ids containing it
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/store/error.h"

namespace orvel::store {

class Connection;

namespace bigrams {

// The distinct pairs of neighbouring characters of `text`, in order of first appearance;
// none for a text of fewer than two characters.
std::vector<std::string> of(std::string_view text);

// The ids of `table` (columns bigram and `id_column`, both constants of the caller) that hold
// the pairs of `folded` that the fewest ids hold (up to three of them), in id order: every id
// whose stored text contains `folded` is among them. None when `folded` has fewer than two
// characters, which any text may hold.
[[nodiscard]] std::expected<std::optional<std::vector<std::int64_t>>, StoreError> holding(
    const Connection& conn, std::string_view table, std::string_view id_column,
    std::string_view folded);

}  // namespace bigrams

}  // namespace orvel::store
