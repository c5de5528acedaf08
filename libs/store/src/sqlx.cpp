#include "orvel/store/sqlx.h"

#include <sqlite3.h>

#include "orvel/base/expected.h"

namespace orvel::store {

std::expected<std::vector<std::int64_t>, StoreError> collect_i64s(Statement& st) {
  std::vector<std::int64_t> out;
  out.reserve(4);
  for (;;) {
    ORVEL_TRY(bool row, st.step());
    if (!row) return out;
    if (st.column_count() < 1) return std::unexpected(StoreError::query("no column 0"));
    switch (sqlite3_column_type(st.handle(), 0)) {
      case SQLITE_INTEGER:
        out.push_back(st.column_int64(0));
        break;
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
}

}  // namespace orvel::store
