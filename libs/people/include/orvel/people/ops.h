// The people operations: contact cards, edits, merges and their preview, recipient
// suggestions, the screener's lists and dossier, the policy lists and the file browser,
// each registered through the kernel's operation frame (one decode, one store job, one
// encode).
//
//   people::ops::register_operations(registry);
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "orvel/kernel/catalogue.h"
#include "orvel/kernel/registry.h"

namespace orvel::people::ops {

// The operations' own rows (topics and descriptions), in registration order.
[[nodiscard]] std::span<const kernel::catalogue::OwnRow> table();
void register_operations(kernel::Registry& registry);

// The page size of the screener's list and history: 50 without a limit, within 1..200.
[[nodiscard]] std::uint32_t page_size(std::optional<std::uint32_t> limit);

}  // namespace orvel::people::ops
