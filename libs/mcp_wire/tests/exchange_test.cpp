// Routing what arrives while a request is open: its answer, the server's own requests, and
// everything that must neither end the wait nor stop it.
#include "orvel/mcp_wire/exchange.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace orvel::mcp_wire {
namespace {

// "answer", "pass" or "reply: <the reply written>", for a request open under id 4.
std::string routed(std::string_view line) {
  auto message = read_message(line);
  if (!message) return "unreadable";
  const Routed r = route_incoming(RequestId{std::int64_t{4}}, std::move(*message));
  switch (r.kind) {
    case Routed::Kind::kAnswer:
      EXPECT_TRUE(r.answer);
      return "answer";
    case Routed::Kind::kReply:
      if (!r.reply) return "reply missing";
      return "reply: " + write_message(*r.reply);
    case Routed::Kind::kPass:
      return "pass";
  }
  return "?";
}

TEST(RouteIncoming, OnlyTheAwaitedAnswerEndsTheWait) {
  struct Case {
    std::string_view incoming;
    std::string_view expected;
  };
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":4,"result":{"content":[]}})", "answer"},
      {R"({"jsonrpc":"2.0","id":4,"error":{"code":-32602,"message":"bad"}})", "answer"},
      {R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})", "answer"},
      // An answer to a request given up on, and the same number as a text: not ours.
      {R"({"jsonrpc":"2.0","id":3,"result":{}})", "pass"},
      {R"({"jsonrpc":"2.0","id":"4","result":{}})", "pass"},
      // Notifications in between.
      {R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":1,"progress":5}})",
       "pass"},
      {R"({"jsonrpc":"2.0","method":"notifications/message","params":{"level":"info","data":"x"}})",
       "pass"},
      {R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})", "pass"},
      // The server's own requests get their answer and the wait goes on.
      {R"({"jsonrpc":"2.0","id":4,"method":"sampling/createMessage","params":{}})",
       R"(reply: {"jsonrpc":"2.0","id":4,"error":{"code":-32601,"message":"Method not found"}})"},
      {R"({"jsonrpc":"2.0","id":"s1","method":"ping"})",
       R"(reply: {"jsonrpc":"2.0","id":"s1","result":{}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.incoming));
    EXPECT_EQ(routed(c.incoming), c.expected);
  }
}

}  // namespace
}  // namespace orvel::mcp_wire
