// Statement helpers of the triage library, every store failure answered as db::sql does.
#pragma once

#include "orvel/base/expected.h"
#include "orvel/store/sqlx.h"
#include "orvel/triage/db.h"

namespace orvel::triage {
using sqlx = store::Sqlx<&db::sql>;
}  // namespace orvel::triage
