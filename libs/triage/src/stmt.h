// Statement helpers of the triage library, every store failure answered as db::sql does.
#pragma once

#include "orvel/base/expected.h"
#include "orvel/store/sqlx.h"
#include "orvel/triage/sql_error.h"

namespace orvel::triage {
// Named as the namespace of helpers it stands for.
using sqlx = store::Sqlx<&db::sql>;  // NOLINT(readability-identifier-naming)
}  // namespace orvel::triage
