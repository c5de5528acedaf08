// Statement helpers of the query library's writers, every store failure answered as
// sql::sql_err does ("query sql error", INTERNAL "database error").
#pragma once

#include "orvel/base/expected.h"
#include "orvel/query/sql.h"
#include "orvel/store/sqlx.h"

namespace orvel::query {
// Named as the namespace of helpers it stands for.
using sqlx = store::Sqlx<&sql::sql_err>;  // NOLINT(readability-identifier-naming)
}  // namespace orvel::query
