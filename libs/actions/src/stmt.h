// Statement helpers of the actions library, every store failure answered as db::sql does.
#pragma once

#include "orvel/actions/db.h"
#include "orvel/base/expected.h"
#include "orvel/store/sqlx.h"

namespace orvel::actions {
// Named as the namespace of helpers it stands for.
using sqlx = store::Sqlx<&db::sql>;  // NOLINT(readability-identifier-naming)
}  // namespace orvel::actions
