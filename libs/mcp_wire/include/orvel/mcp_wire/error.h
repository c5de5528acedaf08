// error.h: the error of the MCP protocol layer.
//
// Every WireError means the peer cannot be talked to as MCP: the client maps any of them to
// PROVIDER_UNAVAILABLE "mcp server unavailable" without passing the cause on.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

namespace orvel::mcp_wire {

enum class WireErrorKind : std::uint8_t {
  kParse,           // the text is not JSON
  kInvalidMessage,  // JSON, but not a JSON-RPC 2.0 message
  kTooLarge,        // one message goes past the size bound of the framing
  kHandshake,       // the initialize answer cannot be used (shape, protocol version)
  kEndlessListing,  // a listing goes past its page bound or comes back to a cursor
};

struct WireError {
  WireErrorKind kind = WireErrorKind::kInvalidMessage;
  std::string message;  // for tests and diagnostics; never shown to the user
};

// The error of JSON that is not the message shape expected.
inline std::unexpected<WireError> invalid_message(std::string message) {
  return std::unexpected(WireError{WireErrorKind::kInvalidMessage, std::move(message)});
}

}  // namespace orvel::mcp_wire
