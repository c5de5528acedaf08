/*
 * Builds and checks the messages of the opening handshake and answers requests that come from the
 * server. The functions hold no state: the caller keeps the id it sent, hands it to
 * accept_initialize with the answer, and sends the initialized notification once that succeeds.
 * Both sides consult one version table, whose front entry is the revision the client proposes and
 * the one the server falls back to.
 */
#include "orvel/mcp_wire/initialize.h"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

namespace orvel::mcp_wire {

namespace {

using nlohmann::json;

std::unexpected<WireError> refused(std::string message) {
  return std::unexpected(WireError{WireErrorKind::kHandshake, std::move(message)});
}

// Keeps the JSON type of the id, so that the peer can match it: 7 stays a number, "7" a text.
json id_json(const RequestId& id) {
  if (const auto* n = std::get_if<std::int64_t>(&id)) return *n;
  return std::get<std::string>(id);
}

}  // namespace

bool is_known_protocol_version(std::string_view version) {
  return std::ranges::find(kProtocolVersions, version) != kProtocolVersions.end();
}

bool carries_batches(std::string_view version) { return version == "2025-03-26"; }

Request initialize_request(RequestId id) {
  json params = {
      {"protocolVersion", std::string(kLatestProtocolVersion)},
      {"capabilities", json::object()},
      {"clientInfo",
       {{"name", std::string(kImplementationName)},
        {"version", std::string(kImplementationVersion)}}},
  };
  return Request{
      .id = std::move(id), .method = std::string(kInitializeMethod), .params = AnyValue(params)};
}

std::expected<Negotiated, WireError> accept_initialize(const RequestId& sent,
                                                       const Response& answer) {
  // The answer's id is optional, and an empty one compares unequal: an error answer without an id,
  // which route_incoming lets through, is refused here.
  if (answer.id != sent) return refused("initialize answered under another id");
  const auto* result = std::get_if<AnyValue>(&answer.answer);
  if (result == nullptr)
    return refused("initialize refused: " + std::get<RpcError>(answer.answer).message);
  const json& r = result->json();
  if (!r.is_object()) return refused("initialize result is not an object");
  const auto version = r.find("protocolVersion");
  if (version == r.end() || !version->is_string())
    return refused("initialize result has no protocol version");
  const auto& text = version->get_ref<const std::string&>();
  if (!is_known_protocol_version(text)) return refused("unsupported protocol version");
  return Negotiated{.protocol_version = text};
}

Notification initialized_notification() {
  return Notification{.method = std::string(kInitializedMethod)};
}

// The view returned points into the static table and not into `proposed`, so it outlives the
// caller's text. "2024-11-05" comes back as it is, "2024-01-01" gives "2025-11-25".
std::string_view server_protocol_version(std::string_view proposed) {
  const auto known = std::ranges::find(kProtocolVersions, proposed);
  return known != kProtocolVersions.end() ? *known : kLatestProtocolVersion;
}

Response answer_server_request(const Request& request) {
  if (request.method == kPingMethod)
    return Response{.id = request.id, .answer = AnyValue(json::object())};
  return Response{.id = request.id,
                  .answer = RpcError{.code = kMethodNotFound, .message = "Method not found"}};
}

Notification cancelled_notification(const RequestId& id, std::string_view reason) {
  json params = {{"requestId", id_json(id)}, {"reason", std::string(reason)}};
  return Notification{.method = std::string(kCancelledMethod), .params = AnyValue(params)};
}

}  // namespace orvel::mcp_wire
