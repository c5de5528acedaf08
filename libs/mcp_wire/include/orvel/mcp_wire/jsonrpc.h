// jsonrpc.h: JSON-RPC 2.0 messages as MCP peers exchange them, one strict reader of a single
// message and one compact writer.
//
//   auto msg = mcp_wire::read_message(line);           // std::expected<Message, WireError>
//   std::string out = mcp_wire::write_message(Request{.id = 7, .method = "tools/list"});
//
// read_message reads single messages only: a batch (a JSON array) is refused like any other
// shape that is not a message object. A peer whose protocol revision carries batches splits
// one with batch_elements and reads each element as a message of its own.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "orvel/contract/type_info.h"
#include "orvel/mcp_wire/error.h"

namespace orvel::mcp_wire {

using contract::AnyValue;

// The error codes of JSON-RPC 2.0 that this layer writes or tells apart.
inline constexpr std::int64_t kParseError = -32700;
inline constexpr std::int64_t kInvalidRequest = -32600;
inline constexpr std::int64_t kMethodNotFound = -32601;
inline constexpr std::int64_t kInvalidParams = -32602;
inline constexpr std::int64_t kInternalError = -32603;

// A request id: an integer or a text. Ids with a fractional part or null are refused.
using RequestId = std::variant<std::int64_t, std::string>;

// A call that expects an answer. Params, when present, are an object or an array.
struct Request {
  RequestId id;
  std::string method;
  std::optional<AnyValue> params;
  friend bool operator==(const Request&, const Request&) = default;
};

// A call without an answer.
struct Notification {
  std::string method;
  std::optional<AnyValue> params;
  friend bool operator==(const Notification&, const Notification&) = default;
};

// The "error" member of a failed answer.
struct RpcError {
  std::int64_t code = kInternalError;
  std::string message;
  std::optional<AnyValue> data;
  friend bool operator==(const RpcError&, const RpcError&) = default;
};

// The answer to a request: its result (any JSON value, null included) or its error. The id
// is none only for an error answer whose peer could not read the request's id.
struct Response {
  std::optional<RequestId> id;
  std::variant<AnyValue, RpcError> answer;

  bool is_error() const { return answer.index() == 1; }
  friend bool operator==(const Response&, const Response&) = default;
};

using Message = std::variant<Request, Notification, Response>;

// Reads one message from its JSON text. Refused (kInvalidMessage unless the text is not
// JSON at all, kParse): a "jsonrpc" member other than "2.0"; a method that is not a text; a
// message with a method and a result or error; params that are neither object nor array; an
// id that is neither an integer nor a text (null only in an error answer); an answer with
// both or neither of result and error; an error without an integer code and a text message;
// a key given twice anywhere in the message, inside params, result or data too. Members
// JSON-RPC does not name are ignored; nesting stops at 128 levels.
[[nodiscard]] std::expected<Message, WireError> read_message(std::string_view text);

// The elements of a batch, each as its own text, in order; none when the text (after white
// space) is not a JSON array, an empty list for "[]". Text that is not JSON gives kParse,
// also past 128 levels of nesting. An element's repeated keys stay in its text.
[[nodiscard]] std::expected<std::optional<std::vector<std::string_view>>, WireError> batch_elements(
    std::string_view text);

// Compact JSON text of a message: "jsonrpc" first, then id, method, params or result/error;
// no white space and no line break, so that the text is one line of the stdio framing.
// Text that is not UTF-8 is written with replacement characters.
[[nodiscard]] std::string write_message(const Message& message);
// The same text in parts of `part_size` bytes (the last one shorter), for an answer too large
// to grow in one buffer: joined they are exactly write_message's text.
[[nodiscard]] std::vector<std::string> write_message_parts(const Message& message,
                                                           std::size_t part_size);

// The answer to a tools/call whose tool succeeded with `value`, in parts of `part_size`: joined
// they are what write_message writes for the result {"content": [{"text": the value's compact
// text, "type": "text"}], "isError": false, "structuredContent": the value}. The value's text
// is written once and the value released before the answer is written, so that a large
// value (an attachment's Base64) is never held as a value, as its text and in the answer.
[[nodiscard]] std::vector<std::string> write_tool_result_parts(const RequestId& id,
                                                               nlohmann::json value,
                                                               std::size_t part_size);

// The JSON text of an id, as it appears on the wire (7 or "abc").
[[nodiscard]] std::string id_text(const RequestId& id);

}  // namespace orvel::mcp_wire
