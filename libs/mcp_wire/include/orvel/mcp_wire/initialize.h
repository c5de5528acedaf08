// initialize.h: the initialize exchange that opens every MCP session, as pure functions.
//
//   client                                  server
//   initialize_request(id)          ->      server_protocol_version(proposed)
//   accept_initialize(answer)       <-      {"protocolVersion", "capabilities", "serverInfo"}
//   initialized_notification()      ->
//
// The client proposes the newest revision it knows and takes the server's answer when it is
// a revision it knows too; it advertises no capabilities, so a server has no reason to ask
// it anything, and answers whatever the server asks all the same (answer_server_request).
#pragma once

#include <array>
#include <expected>
#include <string>
#include <string_view>

#include "orvel/mcp_wire/error.h"
#include "orvel/mcp_wire/jsonrpc.h"

namespace orvel::mcp_wire {

// The protocol revisions this layer speaks, newest first.
inline constexpr std::array<std::string_view, 4> kProtocolVersions = {"2025-11-25", "2025-06-18",
                                                                      "2025-03-26", "2024-11-05"};
inline constexpr std::string_view kLatestProtocolVersion = kProtocolVersions.front();

// The implementation's own name and version, sent as "clientInfo".
inline constexpr std::string_view kImplementationName = "orvel-mcp-wire";
inline constexpr std::string_view kImplementationVersion = "0.1.0";

inline constexpr std::string_view kInitializeMethod = "initialize";
inline constexpr std::string_view kInitializedMethod = "notifications/initialized";
inline constexpr std::string_view kPingMethod = "ping";
inline constexpr std::string_view kCancelledMethod = "notifications/cancelled";

bool is_known_protocol_version(std::string_view version);

// Whether the JSON-RPC layer of a revision carries batches: 2025-03-26 alone (the revision
// after it dropped them). Its peers send batches and must read them.
bool carries_batches(std::string_view version);

// The initialize request: {"protocolVersion": newest, "capabilities": {}, "clientInfo"}.
[[nodiscard]] Request initialize_request(RequestId id);

// What the client keeps of the server's answer.
struct Negotiated {
  std::string protocol_version;
};

// Reads the answer to initialize_request. Refused (kHandshake): an error answer, an answer
// to another id, a result that is not an object, and a "protocolVersion" that is missing,
// not a text or a revision this layer does not speak. The rest of the result (server name,
// capabilities, instructions) is not read.
[[nodiscard]] std::expected<Negotiated, WireError> accept_initialize(const RequestId& sent,
                                                                     const Response& answer);

// Sent once the answer is accepted, before any other request.
[[nodiscard]] Notification initialized_notification();

// The server's side of the negotiation: the revision the client proposed when this layer
// speaks it, else the newest this layer speaks (the client then decides whether to go on).
[[nodiscard]] std::string_view server_protocol_version(std::string_view proposed);

// The client's answer to a request from the server: "ping" gets the empty result; sampling,
// roots, elicitation and anything else the JSON-RPC error -32601, so that such a request
// never holds a call up waiting.
[[nodiscard]] Response answer_server_request(const Request& request);

// Tells the server that the client gave up waiting for the answer to `id`.
[[nodiscard]] Notification cancelled_notification(const RequestId& id, std::string_view reason);

}  // namespace orvel::mcp_wire
