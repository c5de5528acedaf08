// The thread detail as thread.get answers it.
#pragma once

#include "orvel/contract/type_info.h"
#include "orvel/query/sql.h"
#include "orvel/query/threads.h"

namespace orvel::query {

[[nodiscard]] ApiResult<contract::AnyValue> detail_json(const ThreadDetail& detail);

}  // namespace orvel::query
