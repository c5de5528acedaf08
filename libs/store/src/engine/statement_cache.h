// The binding helpers over the statement cache of one connection (Connection::prepare_cached).
// Every statement that runs again and again goes through the cache: the
// writer's transaction statements and revision row, the readers' transaction statements,
// the thread index and its watches, the name and thread-row reads, the knn query.
#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "orvel/store/connection.h"
#include "orvel/store/error.h"

namespace orvel::store::detail {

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

// Whether column `column` of the current row holds exactly `p`: same storage class and value
// (text compared byte for byte). A column of another class never equals, so a caller that
// skips writing equal values writes it.
[[nodiscard]] bool stored_equals(const Statement& st, int column, const Param& p);

// The cached statement for `sql` with `params` bound as ?1, ?2, ...
[[nodiscard]] std::expected<Statement, StoreError> bound(const Connection& conn,
                                                         std::string_view sql,
                                                         std::initializer_list<Param> params);
[[nodiscard]] std::expected<Statement, StoreError> bound(const Connection& conn,
                                                         std::string_view sql,
                                                         std::span<const Param> params);

// Runs the cached statement for `sql` to its end, ignoring rows.
[[nodiscard]] std::expected<void, StoreError> run_cached(const Connection& conn,
                                                         std::string_view sql);

// The first column of the first row as an integer; none without a row or for NULL.
[[nodiscard]] std::expected<std::optional<std::int64_t>, StoreError> one_int(
    const Connection& conn, std::string_view sql, std::initializer_list<Param> params);
// The first column of the first row is a non-zero integer.
[[nodiscard]] std::expected<bool, StoreError> one_bool(const Connection& conn, std::string_view sql,
                                                       std::initializer_list<Param> params);
// Every row's first column as integers, in row order.
[[nodiscard]] std::expected<std::vector<std::int64_t>, StoreError> all_ints(
    const Connection& conn, std::string_view sql, std::initializer_list<Param> params);
[[nodiscard]] std::expected<std::vector<std::int64_t>, StoreError> all_ints(
    const Connection& conn, std::string_view sql, std::span<const Param> params);

// Column helpers: none for NULL.
std::optional<std::int64_t> opt_int(const Statement& st, int column);
std::optional<std::string> opt_text(const Statement& st, int column);

}  // namespace orvel::store::detail
