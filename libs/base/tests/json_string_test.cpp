#include "orvel/base/json_string.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace orvel::base {
namespace {

// The two forms differ only in backspace and form feed; quotes, backslashes, the other
// controls and UTF-8 are written the same way by both.
TEST(JsonStringTest, EscapesEachControlInTheAskedForm) {
  struct Case {
    std::string_view text;
    std::string_view all;
    std::string_view line_and_tab;
  };
  using namespace std::string_view_literals;
  const Case cases[] = {
      {"", R"("")", R"("")"},
      {"a\"b\\c", R"("a\"b\\c")", R"("a\"b\\c")"},
      {"\n\r\t", R"("\n\r\t")", R"("\n\r\t")"},
      {"\b\f", R"("\b\f")", R"("\u0008\u000c")"},
      {"\x01\x1f\x7f", "\"\\u0001\\u001f\x7f\"", "\"\\u0001\\u001f\x7f\""},
      {"\0x"sv, R"("\u0000x")", R"("\u0000x")"},
      {"caf\xC3\xA9 /", "\"caf\xC3\xA9 /\"", "\"caf\xC3\xA9 /\""},
  };
  for (const Case& c : cases) {
    std::string all;
    append_json_string(all, c.text, JsonShortEscapes::kAll);
    EXPECT_EQ(all, c.all) << ::testing::PrintToString(c.text);
    std::string line_and_tab = "x";
    append_json_string(line_and_tab, c.text, JsonShortEscapes::kLineAndTab);
    EXPECT_EQ(line_and_tab, "x" + std::string(c.line_and_tab)) << ::testing::PrintToString(c.text);
  }
}

}  // namespace
}  // namespace orvel::base
