// The library's sums that stop at the end of their range: the shared ones of base.
#pragma once

#include "orvel/base/saturating.h"

namespace orvel::llm::detail {

using base::sat_add;

}  // namespace orvel::llm::detail
