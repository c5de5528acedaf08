/*
 * Turns one incoming message into the caller's next step by its variant type, holding no state
 * between calls.
 */
#include "orvel/mcp_wire/exchange.h"

#include <utility>

#include "orvel/mcp_wire/initialize.h"

namespace orvel::mcp_wire {

Routed route_incoming(const RequestId& awaited, Message incoming) {
  if (auto* request = std::get_if<Request>(&incoming)) {
    return Routed{.kind = Routed::Kind::kReply, .reply = answer_server_request(*request)};
  }
  if (auto* answer = std::get_if<Response>(&incoming)) {
    // Ids match by type and value: 7 does not match "7".
    if (answer->id == awaited || (!answer->id && answer->is_error())) {
      return Routed{.kind = Routed::Kind::kAnswer, .answer = std::move(*answer)};
    }
  }
  return Routed{};
}

}  // namespace orvel::mcp_wire
