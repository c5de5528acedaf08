// The compose library's statement helpers: the store's, with its errors mapped by db::sql.
#pragma once

#include "orvel/compose/db.h"
#include "orvel/store/sqlx.h"

namespace orvel::compose {

using sqlx = store::Sqlx<&db::sql>;  // NOLINT(readability-identifier-naming)

}  // namespace orvel::compose
