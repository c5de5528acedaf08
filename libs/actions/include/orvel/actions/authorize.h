// Caller authorisation of actions: whether this caller, acting with this origin, may apply
// this kind at all, decided before anything is resolved or written. The AI applies only a
// bounded set of kinds, MCP clients a few under their scopes, workflows need the matching
// scope, and whatever leaves the machine needs the user's own hand or a user approval bound
// to the payload. The first failing rule answers.
//
//   ORVEL_TRY_VOID(authz::check(caller, origin, tag, /*payload_approved=*/approved_send));
//   ORVEL_TRY_VOID(authz::check_sender_wide(tx.conn(), caller, tag));
#pragma once

#include <expected>

#include "orvel/actions/result.h"
#include "orvel/contract/actions.h"
#include "orvel/contract/enums.h"
#include "orvel/contract/error.h"
#include "orvel/kernel/caller.h"
#include "orvel/store/connection.h"

namespace orvel::actions::authz {

using contract::actions::ActionKindTag;
using contract::enums::Origin;

// Kinds an action of origin ai may apply; the AI may only suggest the others.
[[nodiscard]] bool ai_permitted(ActionKindTag kind);

// Pure: reads nothing and may run on any thread. `payload_approved` is set only for a send
// that carries a user approval bound to its payload.
[[nodiscard]] std::expected<void, ApiError> check(const kernel::Caller& caller, Origin origin,
                                                  ActionKindTag kind, bool payload_approved);

// Kinds that act on senders in every mailbox need a caller that may touch every active
// account: PERMISSION_DENIED "sender-wide action needs access to all mailboxes" otherwise.
// Other kinds, and callers without an account list, pass without reading.
[[nodiscard]] std::expected<void, ApiError> check_sender_wide(const store::Connection& conn,
                                                              const kernel::Caller& caller,
                                                              ActionKindTag kind);

}  // namespace orvel::actions::authz
