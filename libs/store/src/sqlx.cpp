/*
 * Reads integers from a statement's first column with no type conversion: next_i64 steps once, and
 * collect_i64s repeats it until no row is left or one fails.
 */
#include "orvel/store/sqlx.h"

#include <sqlite3.h>

#include "orvel/base/expected.h"

namespace orvel::store {

std::expected<std::optional<std::int64_t>, StoreError> next_i64(Statement& st) {
  ORVEL_TRY(bool row, st.step());
  if (!row) return std::nullopt;
  if (st.column_count() < 1) return std::unexpected(StoreError::query("no column 0"));
  // SQLite would silently convert other types, NULL to 0 or the text '12abc' to 12, so the stored
  // type is checked before the value is read.
  switch (sqlite3_column_type(st.handle(), 0)) {
    case SQLITE_INTEGER:
      return st.column_int64(0);
    case SQLITE_NULL:
      return std::unexpected(StoreError::query("column 0 is null, not an integer"));
    case SQLITE_FLOAT:
      return std::unexpected(StoreError::query("column 0 is a real, not an integer"));
    case SQLITE_TEXT:
      return std::unexpected(StoreError::query("column 0 is text, not an integer"));
    default:
      return std::unexpected(StoreError::query("column 0 is a blob, not an integer"));
  }
}

std::expected<std::vector<std::int64_t>, StoreError> collect_i64s(Statement& st) {
  std::vector<std::int64_t> out;
  out.reserve(4);
  for (;;) {
    ORVEL_TRY(auto value, next_i64(st));
    if (!value) return out;
    out.push_back(*value);
  }
}

}  // namespace orvel::store
