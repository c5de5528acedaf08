#include "orvel/store/bigrams.h"

#include <algorithm>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "engine/statement_cache.h"
#include "orvel/base/expected.h"
#include "orvel/base/utf8.h"
#include "orvel/store/sql_text.h"

namespace orvel::store::bigrams {

namespace {

// How many ids of a pair are counted when the rarest pairs are chosen: beyond it a pair is
// common enough that which one drives the lookup matters little.
constexpr std::int64_t kCountedIds = 256;
// Pairs whose ids are counted, and pairs the ids must hold.
constexpr std::size_t kCountedPairs = 16;
constexpr std::size_t kHeldPairs = 3;

}  // namespace

std::vector<std::string> of(std::string_view text) {
  std::vector<std::size_t> starts;
  for (std::size_t pos = 0; pos < text.size();) {
    starts.push_back(pos);
    pos += base::decode_utf8_lossy(text, pos).length;
  }
  starts.push_back(text.size());
  // First occurrences in text order; the set keeps a long text of many different characters
  // linear (a search over the list was quadratic in the number of pairs).
  std::vector<std::string> out;
  std::unordered_set<std::string_view> seen;
  for (std::size_t i = 0; i + 2 < starts.size(); ++i) {
    const std::string_view pair = text.substr(starts[i], starts[i + 2] - starts[i]);
    if (seen.insert(pair).second) out.emplace_back(pair);
  }
  return out;
}

std::expected<std::optional<std::vector<std::int64_t>>, StoreError> holding(
    const Connection& conn, std::string_view table, std::string_view id_column,
    std::string_view folded) {
  if (!is_sql_identifier(table) || !is_sql_identifier(id_column)) {
    return std::unexpected(StoreError::invalid("bigram table name"));
  }
  auto pairs = of(folded);
  if (pairs.empty()) return std::nullopt;
  const std::string t(table);
  const std::string id(id_column);
  if (pairs.size() > 1) {
    // The rarest pairs first: the lookup walks the first one's ids and probes the others.
    if (pairs.size() > kCountedPairs) pairs.resize(kCountedPairs);
    std::vector<std::pair<std::int64_t, std::string>> counted;
    for (auto& pair : pairs) {
      ORVEL_TRY(auto n,
                detail::one_int(conn,
                                "SELECT COUNT(*) FROM (SELECT 1 FROM " + t +
                                    " WHERE bigram = ?1 LIMIT " + std::to_string(kCountedIds) + ")",
                                {pair}));
      if (n.value_or(0) == 0) return std::vector<std::int64_t>{};
      counted.emplace_back(*n, std::move(pair));
    }
    std::stable_sort(counted.begin(), counted.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    pairs.clear();
    for (std::size_t i = 0; i < counted.size() && i < kHeldPairs; ++i) {
      pairs.push_back(std::move(counted[i].second));
    }
  }
  // CROSS JOIN keeps the rarest pair in front.
  std::string sql = "SELECT b0." + id + " FROM " + t + " b0";
  for (std::size_t i = 1; i < pairs.size(); ++i) {
    const std::string b = "b" + std::to_string(i);
    sql += " CROSS JOIN " + t + " " + b + " ON " + b + ".bigram = ?" + std::to_string(i + 1) +
           " AND " + b + "." + id + " = b0." + id;
  }
  sql += " WHERE b0.bigram = ?1";
  const std::vector<detail::Param> params(pairs.begin(), pairs.end());
  ORVEL_TRY(auto ids, detail::all_ints(conn, sql, params));
  return std::optional(std::move(ids));
}

}  // namespace orvel::store::bigrams
