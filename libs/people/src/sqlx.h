// Statement helpers of the people library, every store failure answered as db::sql does.
#pragma once

#include "orvel/base/expected.h"
#include "orvel/people/sql_error.h"
#include "orvel/store/sqlx.h"

namespace orvel::people {
// Named as the namespace of helpers it stands for.
using sqlx = store::Sqlx<&db::sql>;  // NOLINT(readability-identifier-naming)
}  // namespace orvel::people
