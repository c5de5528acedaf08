// Statement helpers of the actions library, every store failure answered as db::sql does.
#pragma once

#include "orvel/actions/db.h"
#include "orvel/base/expected.h"
#include "orvel/store/sqlx.h"

namespace orvel::actions {
using sqlx = store::Sqlx<&db::sql>;
}  // namespace orvel::actions
