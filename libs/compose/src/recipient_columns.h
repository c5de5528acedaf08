// The recipient list columns of a draft row, read back: what the row reader and the draft
// operations share.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "orvel/contract/types/common.h"

namespace orvel::compose::drafts::detail {

// A recipient list column: the row writer's own form read directly (canonical_recipients,
// absent for any other text), else the full reader; unreadable text is no recipients.
[[nodiscard]] std::optional<std::vector<contract::types::common::AddressInput>>
canonical_recipients(std::string_view text);
[[nodiscard]] std::vector<contract::types::common::AddressInput> read_recipients(
    std::string_view text);

}  // namespace orvel::compose::drafts::detail
