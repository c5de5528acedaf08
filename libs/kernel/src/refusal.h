// Kernel refusals: a fixed message, a code, no details, not retryable unless said.
#pragma once

#include <string>

#include "orvel/kernel/contract_types.h"

namespace orvel::kernel::detail {

inline ApiError refusal(ErrorCode code, std::string message, bool retryable = false) {
  return ApiError(code, std::move(message), retryable);
}

}  // namespace orvel::kernel::detail
