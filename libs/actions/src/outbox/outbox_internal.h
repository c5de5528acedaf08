// What the outbox's source files share: their log target and the error of a missing item.
#pragma once

#include <string_view>

#include "orvel/contract/error.h"

namespace orvel::actions::outbox {

inline constexpr std::string_view kLogTarget = "orvel_actions::outbox";

// NOT_FOUND "outbox item not found": also what a caller limited to other accounts sees.
inline contract::error::ApiError item_not_found() {
  return {contract::error::ErrorCode::kNotFound, "outbox item not found"};
}

}  // namespace orvel::actions::outbox
