#include "sql_error.h"

#include <cstdint>

#include "orvel/base/log.h"

namespace orvel::actions {

contract::error::ApiError sql_error(const store::StoreError& error) {
  std::int64_t code = 255;
  if (error.kind() == store::StoreErrorKind::kSqlite && error.sqlite_error().engine) {
    code = error.sqlite_error().primary;
  }
  log::warn("orvel_actions::db", "actions sql error", {{"code", code}});
  return {contract::error::ErrorCode::kInternal, "database error"};
}

}  // namespace orvel::actions
