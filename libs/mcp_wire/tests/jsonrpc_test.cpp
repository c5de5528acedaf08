// JSON-RPC messages: what the reader takes, what it refuses, and the compact form written back.
#include "orvel/mcp_wire/jsonrpc.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace orvel::mcp_wire {
namespace {

// "ok: <the message written back>", "parse" or "invalid".
std::string outcome(std::string_view text) {
  auto read = read_message(text);
  if (read) return "ok: " + write_message(*read);
  return read.error().kind == WireErrorKind::kParse ? "parse" : "invalid";
}

struct Case {
  std::string_view input;
  std::string_view expected;
};

TEST(ReadMessage, TakesEachKindAndWritesItBackCompact) {
  const Case cases[] = {
      // Requests: integer and text ids, params object, array or absent.
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})",
       R"(ok: {"jsonrpc":"2.0","id":1,"method":"tools/list"})"},
      {R"( { "method" : "tools/call", "params" : {"name":"a b","arguments":{}}, "id" : "x-1", "jsonrpc" : "2.0" } )",
       R"(ok: {"jsonrpc":"2.0","id":"x-1","method":"tools/call","params":{"arguments":{},"name":"a b"}})"},
      {R"({"jsonrpc":"2.0","id":-5,"method":"m","params":[1,"two"]})",
       R"(ok: {"jsonrpc":"2.0","id":-5,"method":"m","params":[1,"two"]})"},
      {R"({"jsonrpc":"2.0","id":9223372036854775807,"method":"m"})",
       R"(ok: {"jsonrpc":"2.0","id":9223372036854775807,"method":"m"})"},
      // Notifications have no id at all.
      {R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progress":1}})",
       R"(ok: {"jsonrpc":"2.0","method":"notifications/progress","params":{"progress":1}})"},
      // Answers: any result (null included), errors with and without data, a null id only
      // beside an error.
      {R"({"jsonrpc":"2.0","id":3,"result":{"tools":[]}})",
       R"(ok: {"jsonrpc":"2.0","id":3,"result":{"tools":[]}})"},
      {R"({"jsonrpc":"2.0","id":"3","result":null})",
       R"(ok: {"jsonrpc":"2.0","id":"3","result":null})"},
      {R"({"jsonrpc":"2.0","id":4,"error":{"code":-32601,"message":"Method not found"}})",
       R"(ok: {"jsonrpc":"2.0","id":4,"error":{"code":-32601,"message":"Method not found"}})"},
      {R"({"jsonrpc":"2.0","id":null,"error":{"message":"bad","code":-32700,"data":{"at":0},"more":1}})",
       R"(ok: {"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"bad","data":{"at":0}}})"},
      // Members JSON-RPC does not name are passed over.
      {R"({"jsonrpc":"2.0","id":1,"result":{},"_meta":{"x":1}})",
       R"(ok: {"jsonrpc":"2.0","id":1,"result":{}})"},
      // Text escapes survive the round trip and no line break is written.
      {R"({"jsonrpc":"2.0","method":"log","params":{"t":"a\nb\u2028\"é"}})",
       "ok: "
       "{\"jsonrpc\":\"2.0\",\"method\":\"log\",\"params\":{\"t\":"
       "\"a\\nb\xE2\x80\xA8\\\"\xC3\xA9\"}}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.input));
    EXPECT_EQ(outcome(c.input), c.expected);
  }
}

TEST(ReadMessage, RefusesWhatJsonRpcRefuses) {
  const Case cases[] = {
      // Not JSON, or JSON with more after it.
      {"", "parse"},
      {"not json", "parse"},
      {R"({"jsonrpc":"2.0","id":1,"method":"m"} {})", "parse"},
      {R"({"jsonrpc":"2.0","id":1,"method":"m")", "parse"},
      {"{\"jsonrpc\":\"2.0\",\"method\":\"\xFF\"}", "parse"},
      // Not an object: scalars, and batches, which MCP no longer sends.
      {"[]", "invalid"},
      {R"([{"jsonrpc":"2.0","method":"m"}])", "invalid"},
      {"7", "invalid"},
      // The version member.
      {R"({"id":1,"method":"m"})", "invalid"},
      {R"({"jsonrpc":"1.0","id":1,"method":"m"})", "invalid"},
      {R"({"jsonrpc":2.0,"id":1,"method":"m"})", "invalid"},
      // Ids: no null, fraction, boolean, object or integer past 64 bits.
      {R"({"jsonrpc":"2.0","id":null,"method":"m"})", "invalid"},
      {R"({"jsonrpc":"2.0","id":1.5,"method":"m"})", "invalid"},
      {R"({"jsonrpc":"2.0","id":1.0,"method":"m"})", "invalid"},
      {R"({"jsonrpc":"2.0","id":true,"method":"m"})", "invalid"},
      {R"({"jsonrpc":"2.0","id":{},"method":"m"})", "invalid"},
      {R"({"jsonrpc":"2.0","id":9223372036854775808,"method":"m"})", "invalid"},
      {R"({"jsonrpc":"2.0","id":null,"result":{}})", "invalid"},
      // Methods and params.
      {R"({"jsonrpc":"2.0","id":1,"method":7})", "invalid"},
      {R"({"jsonrpc":"2.0","method":null})", "invalid"},
      {R"({"jsonrpc":"2.0","id":1,"method":"m","params":"x"})", "invalid"},
      {R"({"jsonrpc":"2.0","id":1,"method":"m","params":null})", "invalid"},
      {R"({"jsonrpc":"2.0","id":1,"method":"m","result":{}})", "invalid"},
      // Answers: one of result and error, an id, a well-formed error.
      {R"({"jsonrpc":"2.0","id":1})", "invalid"},
      {R"({"jsonrpc":"2.0","id":1,"result":{},"error":{"code":1,"message":"x"}})", "invalid"},
      {R"({"jsonrpc":"2.0","id":1,"result":{},"error":null})", "invalid"},
      {R"({"jsonrpc":"2.0","result":{}})", "invalid"},
      {R"({"jsonrpc":"2.0","id":1,"result":{},"params":{}})", "invalid"},
      {R"({"jsonrpc":"2.0","id":1,"error":"boom"})", "invalid"},
      {R"({"jsonrpc":"2.0","id":1,"error":{"code":-1.5,"message":"x"}})", "invalid"},
      {R"({"jsonrpc":"2.0","id":1,"error":{"code":-1}})", "invalid"},
      {R"({"jsonrpc":"2.0","id":1,"error":{"message":"x"}})", "invalid"},
      // A member given twice leaves the message ambiguous: which id does it answer?
      {R"({"jsonrpc":"2.0","id":1,"id":2,"result":{}})", "invalid"},
      {R"({"jsonrpc":"2.0","jsonrpc":"2.0","method":"m"})", "invalid"},
      {R"({"jsonrpc":"2.0","method":"a","method":"b"})", "invalid"},
      // A repeat deeper inside, in params or a result, is refused as well.
      {R"({"jsonrpc":"2.0","id":1,"method":"m","params":{"a":{"b":1,"b":2}}})", "invalid"},
      {R"({"jsonrpc":"2.0","id":1,"result":[{"a":1,"a":1}]})", "invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.input));
    EXPECT_EQ(outcome(c.input), c.expected);
  }
}

TEST(ReadMessage, StopsDeepNesting) {
  std::string deep = R"({"jsonrpc":"2.0","method":"m","params":)";
  deep += std::string(200, '[') + std::string(200, ']') + "}";
  auto read = read_message(deep);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, WireErrorKind::kParse);
}

TEST(BatchElements, SplitsAnArrayIntoItsElementTexts) {
  using Texts = std::vector<std::string_view>;
  struct BatchCase {
    std::string_view input;
    std::optional<Texts> elements;  // none: not a batch
  };
  const BatchCase cases[] = {
      {R"({"jsonrpc":"2.0","method":"m"})", std::nullopt},
      {"7", std::nullopt},
      {" [ ] ", Texts{}},
      {R"([{"a":"],[{\"}"} , 7,[1,[2]],"x,y" ,{"b":{"c":[]}}])",
       Texts{R"({"a":"],[{\"}"})", "7", "[1,[2]]", R"("x,y")", R"({"b":{"c":[]}})"}},
      // Repeats stay for the element's own reader to refuse.
      {R"([{"a":1,"a":2}])", Texts{R"({"a":1,"a":2})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.input));
    auto split = batch_elements(c.input);
    ASSERT_TRUE(split.has_value());
    EXPECT_EQ(*split, c.elements);
  }
  for (std::string_view bad : {"[1,]", "[{}", "[1] 2", "[\"\xFF\"]"}) {
    auto split = batch_elements(bad);
    ASSERT_FALSE(split.has_value()) << bad;
    EXPECT_EQ(split.error().kind, WireErrorKind::kParse) << bad;
  }
}

TEST(WriteMessage, WritesIdsAndErrorsAsGiven) {
  EXPECT_EQ(write_message(Request{.id = RequestId{std::string("a\"b")}, .method = "ping"}),
            R"({"jsonrpc":"2.0","id":"a\"b","method":"ping"})");
  EXPECT_EQ(
      write_message(Response{
          .id = 2, .answer = RpcError{.code = kMethodNotFound, .message = "Method not found"}}),
      R"({"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":"Method not found"}})");
  // Text that is not UTF-8 cannot stop a message from being written.
  const std::string written =
      write_message(Notification{.method = "m", .params = AnyValue(nlohmann::json{{"t", "\xFF"}})});
  EXPECT_TRUE(read_message(written)) << written;
  EXPECT_EQ(id_text(RequestId{std::int64_t{-3}}), "-3");
  EXPECT_EQ(id_text(RequestId{std::string("7")}), R"("7")");
}

// Written in parts: joined they are the whole text, each part full but the last, whatever the
// part size (one byte, a size that cuts escapes and multi-byte characters, larger than all).
TEST(WriteMessage, PartsJoinToTheWholeText) {
  const std::vector<Message> messages = {
      Request{.id = RequestId{std::string("a\"b")}, .method = "ping"},
      Response{.id = 2, .answer = RpcError{.code = kMethodNotFound, .message = "Method not found"}},
      Response{.id = std::nullopt,
               .answer = RpcError{.code = kParseError,
                                  .message = "Parse error",
                                  .data = AnyValue(nlohmann::json{{"at", 3}})}},
      Notification{.method = "m", .params = AnyValue(nlohmann::json{{"t", "\xFF \xC3\xA9\n"}})},
      Response{.id = 9,
               .answer = AnyValue(nlohmann::json{{"text", std::string(5000, 'x') + "\"\u00e9"},
                                                 {"n", {1, 2.5, nullptr}}})},
  };
  for (const auto& message : messages) {
    const std::string whole = write_message(message);
    for (const std::size_t size :
         {std::size_t{1}, std::size_t{3}, std::size_t{1000}, whole.size(), whole.size() + 1}) {
      const auto parts = write_message_parts(message, size);
      std::string joined;
      for (std::size_t i = 0; i < parts.size(); ++i) {
        joined += parts[i];
        if (i + 1 < parts.size()) {
          EXPECT_EQ(parts[i].size(), size) << whole.substr(0, 40) << " " << size;
        }
        EXPECT_LE(parts[i].size(), size);
      }
      EXPECT_EQ(joined, whole) << size;
    }
  }
}

// A tool's result written from its value's text: the same answer, byte for byte, as the
// result object written whole, for values whose text has quotes, backslashes, escapes,
// non-ASCII and invalid UTF-8, and for part sizes that cut them anywhere.
TEST(WriteMessage, AToolResultIsTheResultObjectWrittenWhole) {
  using nlohmann::json;
  const std::vector<json> values = {
      json::object(),
      json{{"base64", std::string(3000, 'Q') + "=="}, {"attachmentId", 7}},
      json{{"q", "say \"hi\" \\ back\n\t\u0001"}, {"list", {1, -2.5, true, nullptr}}},
      json{{"name", "caf\u00e9 \xF0\x9F\x93\x8E"}, {"bad", "\xFF\xC3"}},
      json::array({"a", json{{"b", "\\\""}}}),
      json("just text"),
  };
  for (const auto& [id, value] :
       std::vector<std::pair<RequestId, json>>{{RequestId{std::int64_t{4}}, values[0]},
                                               {RequestId{std::string("x\"y")}, values[1]},
                                               {RequestId{std::int64_t{5}}, values[2]},
                                               {RequestId{std::int64_t{6}}, values[3]},
                                               {RequestId{std::int64_t{7}}, values[4]},
                                               {RequestId{std::int64_t{8}}, values[5]}}) {
    const json result = {
        {"content",
         json::array({{{"text", value.dump(-1, ' ', false, json::error_handler_t::replace)},
                       {"type", "text"}}})},
        {"isError", false},
        {"structuredContent", value}};
    const std::string whole = write_message(Response{.id = id, .answer = AnyValue(result)});
    for (const std::size_t size : {std::size_t{1}, std::size_t{7}, std::size_t{1000}}) {
      std::string joined;
      for (const auto& part : write_tool_result_parts(id, value, size)) {
        EXPECT_LE(part.size(), size);
        joined += part;
      }
      EXPECT_EQ(joined, whole) << value.dump() << " " << size;
    }
  }
}

}  // namespace
}  // namespace orvel::mcp_wire
