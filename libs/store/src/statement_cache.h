// Prepared statements kept for the length of one batch of work (one projection pass, one
// reader call), keyed by their SQL text, so that the per-conversation queries are prepared
// once per pass rather than once per conversation.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "orvel/store/connection.h"
#include "orvel/store/error.h"

namespace orvel::store::detail {

class StatementCache {
 public:
  explicit StatementCache(const Connection& conn) : conn_(conn) {}
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;

  const Connection& conn() const { return conn_; }

  // Cluster members by conversation, kept while the messages cannot change (one projection
  // pass, which writes only the thread index); empty when not kept.
  std::optional<std::unordered_map<std::int64_t, std::vector<std::int64_t>>> clusters;

  // Resets every statement, so none keeps a read open after the pass that used it.
  void reset_all();

  // The statement for `sql`, reset with its bindings cleared.
  [[nodiscard]] std::expected<Statement*, StoreError> get(std::string_view sql);

 private:
  struct Entry {
    std::string sql;
    Statement statement;
  };
  const Connection& conn_;
  // Keyed by where the text lies (the queries are mostly literals), checked against the
  // text itself, so a lookup neither copies nor hashes the SQL.
  std::unordered_map<const char*, Entry> statements_;
};

// A value bound to one parameter: an integer, a text or NULL.
struct Param {
  enum class Kind : std::uint8_t { kNull, kInt, kText } kind = Kind::kNull;
  std::int64_t number = 0;
  std::string_view text;

  Param() = default;
  Param(std::int64_t value) : kind(Kind::kInt), number(value) {}       // NOLINT: implicit
  Param(int value) : kind(Kind::kInt), number(value) {}                // NOLINT: implicit
  Param(std::string_view value) : kind(Kind::kText), text(value) {}    // NOLINT: implicit
  Param(const char* value) : kind(Kind::kText), text(value) {}         // NOLINT: implicit
  Param(const std::string& value) : kind(Kind::kText), text(value) {}  // NOLINT: implicit
  Param(std::optional<std::int64_t> value)                             // NOLINT: implicit
      : kind(value ? Kind::kInt : Kind::kNull), number(value.value_or(0)) {}
};

// Prepares `sql` from the cache and binds `params` as ?1, ?2, ...
[[nodiscard]] std::expected<Statement*, StoreError> bound(StatementCache& cache,
                                                          std::string_view sql,
                                                          std::initializer_list<Param> params);

// The first column of the first row as an integer; none without a row or for NULL.
[[nodiscard]] std::expected<std::optional<std::int64_t>, StoreError> one_int(
    StatementCache& cache, std::string_view sql, std::initializer_list<Param> params);
// The first column of the first row is a non-zero integer.
[[nodiscard]] std::expected<bool, StoreError> one_bool(StatementCache& cache, std::string_view sql,
                                                       std::initializer_list<Param> params);
// Every row's first column as integers, in row order.
[[nodiscard]] std::expected<std::vector<std::int64_t>, StoreError> all_ints(
    StatementCache& cache, std::string_view sql, std::initializer_list<Param> params);

// Column helpers: none for NULL.
std::optional<std::int64_t> opt_int(const Statement& st, int column);
std::optional<std::string> opt_text(const Statement& st, int column);

}  // namespace orvel::store::detail
