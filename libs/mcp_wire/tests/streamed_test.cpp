// Tool-call arguments written piece by piece must give the very bytes the whole-value writer
// gives: a receiving server cannot tell a streamed request from any other.
#include "orvel/mcp_wire/streamed.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "orvel/base/base64.h"
#include "orvel/mcp_wire/tools.h"

namespace orvel::mcp_wire {
namespace {

using nlohmann::json;

struct File {
  std::string path;
  std::string bytes;
};

// The delivery shape, streamed: members in name order, Base64 written from the bytes.
StreamedJson streamed_files(const std::vector<File>& files) {
  StreamedJson out;
  out.text(R"({"files":[)");
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (i > 0) out.text(",");
    out.text(R"({"contentBase64":)");
    out.base64(files[i].bytes);
    out.text(R"(,"path":)");
    out.string(files[i].path);
    out.text("}");
  }
  out.text("]}");
  return out;
}

// The same value as a whole.
json whole_files(const std::vector<File>& files) {
  json list = json::array();
  for (const auto& f : files) {
    list.push_back({{"path", f.path}, {"contentBase64", base::base64(f.bytes)}});
  }
  return json{{"files", std::move(list)}};
}

TEST(StreamedJson, WritesTheBytesOfTheWholeValueWriter) {
  struct Case {
    std::string label;
    RequestId id;
    std::string tool;
    std::vector<File> files;
  };
  const std::string binary("\x00\xff\x80\x7f\n\"\\", 7);
  const std::vector<Case> cases = {
      {"no files", 1, "upload", {}},
      {"padding of 0, 1 and 2 bytes", 2, "upload", {{"a", ""}, {"b", "x"}, {"c", "xy"}}},
      {"whole quartets", 3, "upload", {{"a", "xyz"}, {"b", "abcdef"}}},
      {"binary bytes", 4, "upload", {{"scan.pdf", binary}}},
      {"escapes in a name", 5, "upload", {{"a\"b\\c\n\t\x01/d.eml", "x"}}},
      {"non-ASCII names", 6, "upload", {{"attachments/001/Grüße 日本 🎉.pdf", "x"}}},
      {"invalid UTF-8 replaced", 7, "upload", {{std::string("bad\xc3(\xff.txt"), "x"}}},
      {"text id and escaped tool", std::string("req-\"8\""), "up\"load ü", {{"a", "b"}}},
  };
  for (const auto& c : cases) {
    const std::string expected =
        write_message(tools_call_request(c.id, c.tool, whole_files(c.files)));
    StreamedJson args = streamed_files(c.files);
    EXPECT_EQ(
        args.size(),
        json(whole_files(c.files)).dump(-1, ' ', false, json::error_handler_t::replace).size())
        << c.label;
    const std::string written = write_tools_call(c.id, c.tool, std::move(args));
    EXPECT_EQ(written, expected) << c.label;
    // The stdio framing's line feed fits without moving the text.
    EXPECT_GT(written.capacity(), written.size()) << c.label;

    // Written a part at a time, cut anywhere, the text is the same.
    for (const std::size_t limit : {1, 2, 3, 5, 8, 13, 4096}) {
      StreamedJson message = tools_call_text(c.id, c.tool, streamed_files(c.files));
      EXPECT_EQ(message.size(), expected.size()) << c.label << " " << limit;
      std::string parts;
      std::string part;
      bool more = true;
      while (more) {
        more = message.write_some(part, limit);
        EXPECT_LE(part.size(), std::max<std::size_t>(limit, 4)) << c.label << " " << limit;
        parts += part;
        part.clear();
      }
      EXPECT_EQ(parts, expected) << c.label << " " << limit;
    }
  }
}

TEST(StreamedJson, AWholeValueIsWrittenAsItStandsAndKnownForAnObject) {
  const std::vector<json> values = {
      json::object(),
      json{{"b", 1}, {"a", {1.5, nullptr, true, "ü\u0007"}}, {"c", {{"z", -3}, {"y", "\""}}}},
      json::array({1, 2}),
      json("text"),
  };
  for (const auto& value : values) {
    auto args = StreamedJson::of(value);
    EXPECT_EQ(args.is_object(), value.is_object()) << value.dump();
    EXPECT_EQ(write_tools_call(9, "t", std::move(args)),
              write_message(tools_call_request(9, "t", value)))
        << value.dump();
  }
  EXPECT_FALSE(StreamedJson().is_object());
}

}  // namespace
}  // namespace orvel::mcp_wire
