/*
 * Reads nullable columns as optionals and pairs preparing a statement with binding its parameters,
 * handing any store failure back to the caller unconverted.
 */
#include "db.h"

#include <string>
#include <type_traits>
#include <variant>

#include "orvel/base/expected.h"
#include "orvel/store/sqlx.h"

namespace orvel::query::db {

// NULL becomes nullopt, so a caller can tell it from a stored empty string.
std::optional<std::string> opt_text(const store::Statement& st, int column) {
  if (st.is_null(column)) return std::nullopt;
  return st.column_text(column);
}

std::optional<std::int64_t> opt_int(const store::Statement& st, int column) {
  if (st.is_null(column)) return std::nullopt;
  return st.column_int64(column);
}

std::optional<double> opt_real(const store::Statement& st, int column) {
  if (st.is_null(column)) return std::nullopt;
  return st.column_double(column);
}

// With `first` = 3 and two parameters, placeholders 3 and 4 are filled; an empty list binds
// nothing, and the first failure ends the loop.
StoreResult<void> bind_all(store::Statement& st, const std::vector<Param>& params, int first) {
  int index = first;
  for (const auto& param : params) {
    ORVEL_TRY_VOID(std::visit([&](const auto& v) { return st.bind(index, v); },
                              static_cast<const std::variant<std::string, std::int64_t>&>(param)));
    ++index;
  }
  return {};
}

// Parameters must follow placeholder order from 1; the statement is returned before its first
// step.
StoreResult<store::Statement> bound(const store::Connection& conn, std::string_view sql,
                                    const std::vector<Param>& params, Prepare prepare) {
  ORVEL_TRY(auto st, prepare == Prepare::kCached ? conn.prepare_cached(sql) : conn.prepare(sql));
  ORVEL_TRY_VOID(bind_all(st, params));
  return st;
}

StoreResult<std::vector<std::int64_t>> ints(store::Statement& st) {
  return store::collect_i64s(st);
}

}  // namespace orvel::query::db
