// Statement helpers of the flows library, every store failure answered as db::sql does.
#pragma once

#include "orvel/base/expected.h"
#include "orvel/flows/db.h"
#include "orvel/store/sqlx.h"

namespace orvel::flows {
// Named as the namespace of helpers it stands for.
using sqlx = ::orvel::store::Sqlx<&db::sql>;  // NOLINT(readability-identifier-naming)
}  // namespace orvel::flows
