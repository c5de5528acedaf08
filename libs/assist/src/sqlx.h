// Statement helpers of the assist library, every store failure answered as db::sql does.
#pragma once

#include "orvel/assist/db.h"
#include "orvel/base/expected.h"
#include "orvel/store/sqlx.h"

namespace orvel::assist {
using sqlx = store::Sqlx<&db::sql>;
}  // namespace orvel::assist
