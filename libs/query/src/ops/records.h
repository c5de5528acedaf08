// The thread detail as thread.get answers it: the detail's record with each extraction's
// stored data in place as JSON.
#pragma once

#include "orvel/contract/type_info.h"
#include "orvel/query/sql.h"
#include "orvel/query/threads.h"

namespace orvel::query {

[[nodiscard]] ApiResult<contract::AnyValue> detail_json(const ThreadDetail& detail);

}  // namespace orvel::query
