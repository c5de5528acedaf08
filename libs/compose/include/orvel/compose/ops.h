// The compose operations: the seventeen draft and signature operations registered through
// the kernel's operation frame over the compose service, and the editor a caller edits as.
// Operations without a body in this build answer the frame's placeholder.
//
//   compose::ops::register_operations(registry);           // once, at start-up
//   auto editor = compose::ops::editor(call.caller);        // {"main", none, user}
#pragma once

#include <span>
#include <string_view>

#include "orvel/compose/drafts.h"
#include "orvel/compose/service.h"
#include "orvel/kernel/caller.h"
#include "orvel/kernel/op_frame.h"

namespace orvel::compose::ops {

// Registers the seventeen operations in their fixed order, each exactly once.
void register_operations(kernel::Registry& registry);
// The signature operations alone (list, upsert, delete), for tests.
void register_signature_operations(kernel::Registry& registry);

// The names this library registers, in registration order.
[[nodiscard]] std::span<const std::string_view> operation_names();
// The kernel catalogue's enforced values with this library's topics and description; a
// name that is not one of the compose operations stops the program (a wiring error).
[[nodiscard]] kernel::OpSpec spec_of(std::string_view name);

// Who the caller edits as: a front-end window by its label ("main" when it names none), an
// MCP client by "mcp:" and its id; only front-end callers are the user.
[[nodiscard]] Editor editor(const kernel::Caller& caller);

using Call = kernel::frame::Call<Compose>;

}  // namespace orvel::compose::ops
