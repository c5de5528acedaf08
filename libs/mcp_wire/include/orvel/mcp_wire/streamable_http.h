// streamable_http.h: what the streamable HTTP transport adds to the messages. Each client
// message is one POST; a request is answered by a JSON body or by server-sent events, the
// session id of the initialize answer and the settled revision go along on later messages,
// and DELETE with the session id ends the session.
#pragma once

#include <string_view>

namespace orvel::mcp_wire::http {

inline constexpr std::string_view kSessionHeader = "Mcp-Session-Id";
inline constexpr std::string_view kProtocolVersionHeader = "MCP-Protocol-Version";
// The Accept of every POST: a server may answer either way.
inline constexpr std::string_view kAccept = "application/json, text/event-stream";

// Whether a Content-Type names a stream of server-sent events (parameters and case aside).
[[nodiscard]] bool is_event_stream(std::string_view content_type);

}  // namespace orvel::mcp_wire::http
