// The compose operations: the seventeen draft and signature operations registered through
// the kernel's operation frame over the compose service, and the editor a caller edits as.
// Operations without a body in this build answer the frame's placeholder.
//
//   compose::ops::register_operations(registry);           // once, at start-up
//   auto editor = compose::ops::editor(call.caller);        // {"main", none, user}
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "orvel/compose/drafts.h"
#include "orvel/compose/service.h"
#include "orvel/kernel/caller.h"
#include "orvel/kernel/catalogue.h"
#include "orvel/kernel/op_frame.h"

namespace orvel::compose::ops {

// Registers the seventeen operations in their fixed order, each exactly once.
void register_operations(kernel::Registry& registry);
// The signature operations alone (list, upsert, delete), for tests.
void register_signature_operations(kernel::Registry& registry);

// The names this library registers, in registration order.
[[nodiscard]] std::span<const std::string_view> operation_names();
// This library's own rows of its operations: topics and description; callers, scope, kind
// and flags are the kernel catalogue's. spec_of(table(), name) is the registered spec; a
// name that is not one of this library's operations stops the program (a wiring error).
[[nodiscard]] std::span<const kernel::catalogue::OwnRow> table();
using kernel::catalogue::spec_of;

// Who the caller edits as: a front-end window by its label ("main" when it names none), an
// MCP client by "mcp:" and its id; only front-end callers are the user.
[[nodiscard]] Editor editor(const kernel::Caller& caller);

using Call = kernel::frame::Call<Compose>;

// Prepares the send of the draft's revision `rev` outside any write transaction: quoted
// bodies and forwarded attachments that are not stored are fetched (best effort), the
// message is rendered on a reader, a large one is staged as a blob, and the result waits in
// the service's stash for the send lock. `allow_locked` admits a draft already frozen at
// `rev` (nothing is prepared then).
[[nodiscard]] asio::awaitable<ApiResult<void>> prepare_send(kernel::frame::CallBase call,
                                                            std::shared_ptr<Compose> compose,
                                                            ids::DraftId draft, std::uint32_t rev,
                                                            bool allow_locked);
// Fetches the stored bodies the draft's quotes still lack; answers how many quotes name a
// message that is not stored at all. Never fails: problems are logged.
[[nodiscard]] asio::awaitable<std::size_t> ensure_quoted_bodies(kernel::frame::CallBase call,
                                                                ids::DraftId draft);
// Binds the draft's pending forwarded attachments to stored rows again, fetches what is
// missing and turns the downloaded ones into attachments of the draft. Never fails.
[[nodiscard]] asio::awaitable<void> ensure_pending_attachments(kernel::frame::CallBase call,
                                                               ids::DraftId draft);

}  // namespace orvel::compose::ops
