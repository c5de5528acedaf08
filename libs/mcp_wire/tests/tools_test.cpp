// The tools/list listing: entries read as the client keeps them, pages followed by their
// cursors, and the bounds that stop a server from keeping a listing going forever.
#include "orvel/mcp_wire/tools.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace orvel::mcp_wire {
namespace {

using nlohmann::json;

// The text must be valid JSON, since json::parse throws on anything else; malformed pages in these
// tests are therefore well-formed JSON of the wrong shape.
AnyValue page(std::string_view text) { return AnyValue(json::parse(text)); }

// One listing lives through the whole exchange: each added page changes what next_request writes,
// while the request id comes from the caller. Before the first page there is no cursor, so the
// request has no "params" member at all.
TEST(ToolListing, ReadsEntriesAndFollowsCursors) {
  ToolListing listing;
  EXPECT_EQ(write_message(listing.next_request(1)),
            R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  // Members such as "title", "outputSchema" and "annotations" must not make an entry fail, and the
  // second entry may leave out its description.
  auto more = listing.add_page(page(
      R"({"tools":[{"name":"a","description":"first","inputSchema":{"type":"object"},"title":"A",)"
      R"("outputSchema":{"type":"object"},"annotations":{"readOnlyHint":true}},)"
      R"({"name":"b","inputSchema":{"type":"object","properties":{"x":{"type":"string"}}}}],"nextCursor":"p2"})"));
  // Two answers in one value: the first check asks whether the page was read, the dereferenced one
  // whether another page has to be requested.
  ASSERT_TRUE(more);
  EXPECT_TRUE(*more);
  EXPECT_EQ(write_message(listing.next_request(2)),
            R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{"cursor":"p2"}})");
  // A null description reads like a missing one, and a null cursor ends the listing. An empty
  // object is enough as a schema.
  more = listing.add_page(
      page(R"({"tools":[{"name":"c","description":null,"inputSchema":{}}],"nextCursor":null})"));
  ASSERT_TRUE(more);
  EXPECT_FALSE(*more);
  // The tools of both pages come out together, in the order they arrived.
  const auto tools = std::move(listing).take();
  ASSERT_EQ(tools.size(), 3u);
  EXPECT_EQ(
      tools[0],
      (ListedTool{.name = "a", .description = "first", .input_schema = json{{"type", "object"}}}));
  EXPECT_EQ(tools[1].name, "b");
  EXPECT_EQ(tools[1].description, "");  // none given
  // The schema is compared as text with sorted keys, because nlohmann::json orders object members
  // by name: "properties" precedes "type" although the page sent them the other way round.
  EXPECT_EQ(tools[1].input_schema.json().dump(),
            R"({"properties":{"x":{"type":"string"}},"type":"object"})");
  EXPECT_EQ(tools[2], (ListedTool{.name = "c", .description = "", .input_schema = json::object()}));
}

TEST(ToolListing, RefusesMalformedPages) {
  // Each entry breaks one rule of shape. Null is tolerated for the description and the cursor, but
  // a number in either place refuses the page.
  const std::string_view cases[] = {
      R"([])",
      R"({"nextCursor":null})",
      R"({"tools":{}})",
      R"({"tools":[{"inputSchema":{}}]})",
      R"({"tools":[{"name":7,"inputSchema":{}}]})",
      R"({"tools":[{"name":"a"}]})",
      R"({"tools":[{"name":"a","inputSchema":"{}"}]})",
      R"({"tools":[{"name":"a","inputSchema":{},"description":5}]})",
      R"({"tools":["a"]})",
      R"({"tools":[],"nextCursor":3})",
  };
  for (auto text : cases) {
    SCOPED_TRACE(std::string(text));
    // A new listing for each case, so that no state left by one refused page can affect the next.
    ToolListing listing;
    auto more = listing.add_page(page(text));
    ASSERT_FALSE(more);
    EXPECT_EQ(more.error().kind, WireErrorKind::kInvalidMessage);
  }
}

TEST(ToolListing, StopsARepeatedCursorAndAnEndlessListing) {
  ToolListing looping;
  ASSERT_TRUE(looping.add_page(page(R"({"tools":[],"nextCursor":"a"})")).value());
  ASSERT_TRUE(looping.add_page(page(R"({"tools":[],"nextCursor":"b"})")).value());
  // The repeat comes after a different cursor (a, b, a), so comparing with the previous cursor
  // alone would miss this loop.
  auto again = looping.add_page(page(R"({"tools":[],"nextCursor":"a"})"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, WireErrorKind::kEndlessListing);

  // Every page brings a new cursor: the last page allowed may still end the listing, one
  // that asks for a further page fails it.
  for (bool last_has_cursor : {false, true}) {
    SCOPED_TRACE(last_has_cursor);
    ToolListing endless;
    // Adds kMaxListPages - 1 pages, each with one tool and a cursor of its own (t1 with c1, t2
    // with c2), leaving room for exactly one more page.
    for (std::size_t k = 1; k < kMaxListPages; ++k) {
      const auto text = R"({"tools":[{"name":"t)" + std::to_string(k) +
                        R"(","inputSchema":{}}],"nextCursor":"c)" + std::to_string(k) + R"("})";
      ASSERT_TRUE(endless.add_page(page(text)).value());
    }
    // The cursor "z" has not been used before, so a failure here comes from the number of pages
    // and not from a repeated cursor.
    auto last = endless.add_page(
        page(last_has_cursor ? R"({"tools":[],"nextCursor":"z"})" : R"({"tools":[]})"));
    if (last_has_cursor) {
      ASSERT_FALSE(last);
      EXPECT_EQ(last.error().kind, WireErrorKind::kEndlessListing);
    } else {
      ASSERT_TRUE(last);
      EXPECT_FALSE(*last);
      // The final page is empty, so the count equals the number of pages added by the loop.
      EXPECT_EQ(std::move(endless).take().size(), kMaxListPages - 1);
    }
  }
}

}  // namespace
}  // namespace orvel::mcp_wire

namespace orvel::mcp_wire {
namespace {

// The space in the tool name and the nested null must survive. Only member order differs from the
// input: "n" is written before "path", and "arguments" before "name".
TEST(ToolCall, SendsNameAndArgumentsAsGiven) {
  const AnyValue arguments(nlohmann::json::parse(R"({"path":"a b","n":[1,{"z":null}]})"));
  EXPECT_EQ(
      write_message(tools_call_request(9, "save file", arguments)),
      R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"arguments":{"n":[1,{"z":null}],"path":"a b"},"name":"save file"}})");
}

TEST(ToolCall, ReadsEachKindOfAnswer) {
  struct Case {
    std::string_view answer;
    bool outcome_unknown;
    bool is_error;
    std::string_view content;  // its JSON text
  };
  // A null structuredContent counts as absent, so the content array is used; with neither member
  // the content is null. An "isError" that is not a boolean makes the whole answer unreadable, and
  // even its valid content array is dropped.
  const Case cases[] = {
      // Structured content wins over the content array.
      {R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"{\"a\":1}"}],"structuredContent":{"a":1}}})",
       false, false, R"({"a":1})"},
      {R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"hi"},{"type":"image","data":"AA==","mimeType":"image/png"}]}})",
       false, false,
       R"([{"text":"hi","type":"text"},{"data":"AA==","mimeType":"image/png","type":"image"}])"},
      // The tool's own error keeps its content.
      {R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"no such file"}],"isError":true}})",
       false, true, R"([{"text":"no such file","type":"text"}])"},
      {R"({"jsonrpc":"2.0","id":1,"result":{"content":[],"isError":false,"structuredContent":null}})",
       false, false, "[]"},
      {R"({"jsonrpc":"2.0","id":1,"result":{}})", false, false, "null"},
      // A JSON-RPC error: the server answered, the call failed.
      {R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"Unknown tool"}})", false, true,
       "null"},
      // Answers of an unexpected kind.
      {R"({"jsonrpc":"2.0","id":1,"result":[1]})", true, true, "null"},
      {R"({"jsonrpc":"2.0","id":1,"result":{"content":[],"isError":"yes"}})", true, true, "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.answer));
    auto message = read_message(c.answer);
    ASSERT_TRUE(message);
    // std::get throws if the message was read as another kind, so each case has to parse as a
    // response, error answers included.
    const ToolCallResult got = read_call_answer(std::get<Response>(*message));
    EXPECT_EQ(got.outcome_unknown, c.outcome_unknown);
    EXPECT_EQ(got.is_error, c.is_error);
    EXPECT_EQ(got.content.json().dump(), c.content);
  }
  // Carries the same two flags as an answer of an unexpected kind: the call counts as failed, yet
  // it may have taken effect.
  EXPECT_EQ(ToolCallResult::lost(),
            (ToolCallResult{.outcome_unknown = true, .is_error = true, .content = {}}));
}

}  // namespace
}  // namespace orvel::mcp_wire
