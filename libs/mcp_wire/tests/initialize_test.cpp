// The initialize exchange: our proposal, the server's answer read or refused, the server's
// side of the negotiation, and the answers a client gives to the server's own requests.
#include "orvel/mcp_wire/initialize.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace orvel::mcp_wire {
namespace {

// The text is compared byte for byte, so member order counts: params come out in name order, as
// nlohmann::json keeps object keys sorted. The revision is written out here, so proposing another
// one fails this test.
TEST(Initialize, ProposesTheNewestRevisionWithNoCapabilities) {
  EXPECT_EQ(
      write_message(initialize_request(1)),
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"capabilities":{},)"
      R"("clientInfo":{"name":"orvel-mcp-wire","version":"0.1.0"},"protocolVersion":"2025-11-25"}})");
  // A notification carries no id, and with no params that member is left out.
  EXPECT_EQ(write_message(initialized_notification()),
            R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
}

// The server's answer as it arrives on the wire: "ok: <version>" or "refused".
std::string accepted(std::string_view line) {
  // Bad test input gets its own words here and below, so that a mistyped case cannot pass as
  // "refused".
  auto message = read_message(line);
  if (!message) return "unreadable";
  const auto* answer = std::get_if<Response>(&*message);
  if (answer == nullptr) return "not an answer";
  // The request is taken to be open under the integer id 1, which is why answers under 2 or the
  // text "1" are refused.
  auto negotiated = accept_initialize(RequestId{std::int64_t{1}}, *answer);
  if (!negotiated) {
    // Whatever the cause of the refusal, the caller sees the same error kind.
    EXPECT_EQ(negotiated.error().kind, WireErrorKind::kHandshake);
    return "refused";
  }
  return "ok: " + negotiated->protocol_version;
}

// Acceptance rests on the answer's id and protocolVersion: the 2024-11-05 case has neither
// capabilities nor serverInfo and still passes.
TEST(Initialize, AcceptsAKnownRevisionAndRefusesTheRest) {
  struct Case {
    std::string_view answer;
    std::string_view expected;
  };
  // The version must be a text inside an object result, so the number 20251125, a null result and
  // an array holding a known version are refused. The last case, an error with a null id, is
  // refused here although route_incoming passes such an error on as the answer.
  const Case cases[] = {
      // Our proposal answered as it is, and an older revision we speak too.
      {R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-11-25","capabilities":{"tools":{}},)"
       R"("serverInfo":{"name":"s","version":"1"},"instructions":"hi"}})",
       "ok: 2025-11-25"},
      {R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2024-11-05"}})", "ok: 2024-11-05"},
      // A revision we do not speak, or none.
      {R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2099-01-01","capabilities":{}}})",
       "refused"},
      {R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":20251125}})", "refused"},
      {R"({"jsonrpc":"2.0","id":1,"result":{"capabilities":{}}})", "refused"},
      {R"({"jsonrpc":"2.0","id":1,"result":null})", "refused"},
      {R"({"jsonrpc":"2.0","id":1,"result":["2025-11-25"]})", "refused"},
      // An error answer, or an answer to something else.
      {R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"Unsupported protocol version"}})",
       "refused"},
      {R"({"jsonrpc":"2.0","id":2,"result":{"protocolVersion":"2025-11-25"}})", "refused"},
      {R"({"jsonrpc":"2.0","id":"1","result":{"protocolVersion":"2025-11-25"}})", "refused"},
      {R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})", "refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.answer));
    EXPECT_EQ(accepted(c.answer), c.expected);
  }
}

// The server side does not refuse a version: a known one comes back unchanged, and an unknown or
// empty one gets kLatestProtocolVersion, leaving the client to accept it or not.
TEST(Initialize, ServerAnswersTheProposalItSpeaksElseItsNewest) {
  for (auto version : kProtocolVersions) EXPECT_EQ(server_protocol_version(version), version);
  EXPECT_EQ(server_protocol_version("2099-01-01"), kLatestProtocolVersion);
  EXPECT_EQ(server_protocol_version(""), kLatestProtocolVersion);
  EXPECT_TRUE(is_known_protocol_version("2025-06-18"));
  // A known revision with its last digit cut off, so matching by prefix would fail here.
  EXPECT_FALSE(is_known_protocol_version("2025-06-1"));
}

// Each reply must repeat the request's id in its own type, text "p" or integer 5, since the server
// matches replies by it.
TEST(ServerRequests, PingIsAnsweredAndEverythingElseIsMethodNotFound) {
  struct Case {
    std::string_view request;
    std::string_view answer;
  };
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":"p","method":"ping"})",
       R"({"jsonrpc":"2.0","id":"p","result":{}})"},
      {R"({"jsonrpc":"2.0","id":5,"method":"sampling/createMessage","params":{"messages":[]}})",
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32601,"message":"Method not found"}})"},
      {R"({"jsonrpc":"2.0","id":6,"method":"roots/list"})",
       R"({"jsonrpc":"2.0","id":6,"error":{"code":-32601,"message":"Method not found"}})"},
      {R"({"jsonrpc":"2.0","id":"e","method":"elicitation/create","params":{}})",
       R"({"jsonrpc":"2.0","id":"e","error":{"code":-32601,"message":"Method not found"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.request));
    auto request = read_message(c.request);
    // Stops the test before the result is dereferenced below; std::get would throw if the message
    // were not a request.
    ASSERT_TRUE(request);
    EXPECT_EQ(write_message(answer_server_request(std::get<Request>(*request))), c.answer);
  }
}

// The id of the cancelled request goes into params as requestId, because the notification has no
// id of its own. It keeps its type: 7 is written as a number and "a" as a text.
TEST(Cancellation, NamesTheRequestUnderItsOwnId) {
  EXPECT_EQ(
      write_message(cancelled_notification(7, "timed out")),
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"reason":"timed out","requestId":7}})");
  // An empty reason is still written as a member, not left out.
  EXPECT_EQ(
      write_message(cancelled_notification(RequestId{std::string("a")}, "")),
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"reason":"","requestId":"a"}})");
}

}  // namespace
}  // namespace orvel::mcp_wire
