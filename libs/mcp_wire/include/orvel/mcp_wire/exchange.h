// exchange.h: what a client does with each message that arrives while it awaits the answer
// to its one open request. Between a request and its answer a server may send progress and
// log notifications, requests of its own, and answers to requests the client gave up on.
#pragma once

#include <cstdint>
#include <optional>

#include "orvel/mcp_wire/jsonrpc.h"

namespace orvel::mcp_wire {

struct Routed {
  enum class Kind : std::uint8_t {
    kAnswer,  // `answer` ends the wait
    kReply,   // a request of the server: send `reply` back and go on waiting
    kPass,    // nothing to do: a notification, or an answer to another id
  };
  Kind kind = Kind::kPass;
  std::optional<Response> answer;
  std::optional<Response> reply;
};

// An answer under the awaited id ends the wait; so does an error answer without an id,
// which a server sends when it could not read the request it fails (with one request open,
// it can only be that one). Server requests are answered by answer_server_request.
[[nodiscard]] Routed route_incoming(const RequestId& awaited, Message incoming);

}  // namespace orvel::mcp_wire
