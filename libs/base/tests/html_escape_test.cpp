#include "orvel/base/html_escape.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

namespace orvel::base {
namespace {

// Each place escapes only what would break out of it; an ampersand is escaped everywhere so a
// reference already in the text reads back as written, and apostrophes and UTF-8 stay.
TEST(HtmlEscapeTest, EscapesWhatEachPlaceNeeds) {
  struct Case {
    std::string_view text;
    std::string_view in_text;
    std::string_view in_attribute;
    std::string_view anywhere;
  };
  const Case cases[] = {
      {"", "", "", ""},
      {"a<b>&c", "a&lt;b&gt;&amp;c", "a<b>&amp;c", "a&lt;b&gt;&amp;c"},
      {R"(say "hi")", R"(say "hi")", "say &quot;hi&quot;", "say &quot;hi&quot;"},
      {"&amp;", "&amp;amp;", "&amp;amp;", "&amp;amp;"},
      {"it's caf\xC3\xA9", "it's caf\xC3\xA9", "it's caf\xC3\xA9", "it's caf\xC3\xA9"},
  };
  for (const Case& c : cases) {
    for (const auto& [where, want] : {std::pair{HtmlEscape::kText, c.in_text},
                                      std::pair{HtmlEscape::kAttribute, c.in_attribute},
                                      std::pair{HtmlEscape::kAnywhere, c.anywhere}}) {
      std::string out = "<p>";
      append_html_escaped(out, c.text, where);
      EXPECT_EQ(out, "<p>" + std::string(want))
          << ::testing::PrintToString(c.text) << " mode " << static_cast<int>(where);
    }
  }
}

}  // namespace
}  // namespace orvel::base
