// Statement helpers of the people library, every store failure answered as db::sql does.
#pragma once

#include "orvel/base/expected.h"
#include "orvel/people/db.h"
#include "orvel/store/sqlx.h"

namespace orvel::people {
using sqlx = store::Sqlx<&db::sql>;
}  // namespace orvel::people
