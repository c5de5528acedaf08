// The triage operations: rules, the hand-sorting session, the review queue, notices, the
// digest, Home, to-dos, paper-trail fields, one-time codes, the learning loops, AI calendar
// events and the prompt-view preview. Each is registered through the kernel's operation
// frame (strict decode, the caller's account fence, one store job, one encode).
//
//   triage::ops::register_operations(registry);   // once, by the runtime's wiring
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "orvel/kernel/contract_types.h"
#include "orvel/kernel/registry.h"

namespace orvel::triage::ops {

// One operation's own values: the topics it reads and writes and its description. Callers,
// scope, kind and flags are the kernel catalogue's.
struct OpRow {
  std::string_view name;
  std::array<kernel::Topic, 6> reads;
  std::uint8_t read_count;
  std::array<kernel::Topic, 8> writes;
  std::uint8_t write_count;
  std::string_view description;
};

// The 39 rows in registration order.
[[nodiscard]] std::span<const OpRow> table();
// Whether the operation's body runs here; the others answer INTERNAL "service not wired"
// once their input has been read and checked.
[[nodiscard]] bool live(std::string_view name);
void register_operations(kernel::Registry& registry);

}  // namespace orvel::triage::ops
