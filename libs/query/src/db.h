// Statement helpers of the query library's reads: optional columns, bound parameter
// lists, and the one conversion of store failures into the operation error.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/query/sql.h"
#include "orvel/query/view_sql.h"
#include "orvel/store/connection.h"
#include "orvel/store/error.h"
#include "orvel/store/sql_value.h"

namespace orvel::query::db {

template <class T>
using StoreResult = std::expected<T, store::StoreError>;
using Param = core::view::SqlParam;

[[nodiscard]] std::optional<std::string> opt_text(const store::Statement& st, int column);
[[nodiscard]] std::optional<std::int64_t> opt_int(const store::Statement& st, int column);
[[nodiscard]] std::optional<double> opt_real(const store::Statement& st, int column);

// Binds the parameters in order from placeholder `first`.
[[nodiscard]] StoreResult<void> bind_all(store::Statement& st, const std::vector<Param>& params,
                                         int first = 1);
// A statement lent by the connection's cache (or, for texts made for one call, freshly
// prepared) with its parameters bound.
enum class Prepare : std::uint8_t { kCached, kFresh };
[[nodiscard]] StoreResult<store::Statement> bound(const store::Connection& conn,
                                                  std::string_view sql,
                                                  const std::vector<Param>& params,
                                                  Prepare prepare = Prepare::kCached);
// The ids as a JSON array text, bound where a statement reads "json_each(?)": one cached
// statement then serves every page, whatever its ids.
using store::id_array;
// Every value of the first column as integers; a value that is not one fails (collect_i64s).
[[nodiscard]] StoreResult<std::vector<std::int64_t>> ints(store::Statement& st);

// A store result as the operation sees it: failures through sql::sql_err.
template <class T>
[[nodiscard]] ApiResult<T> mapped(StoreResult<T> result) {
  if (!result) return std::unexpected(sql::sql_err(result.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

}  // namespace orvel::query::db
