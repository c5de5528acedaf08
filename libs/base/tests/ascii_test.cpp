#include "orvel/base/ascii.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace orvel::base {
namespace {

// Only A-Z fold: the bytes of a UTF-8 letter (É is C3 89) and the characters next to the
// letter ranges ('@' before 'A', '[' after 'Z') stay as they are.
TEST(AsciiTest, FoldsOnlyAsciiLetters) {
  EXPECT_EQ(ascii_lower("Content-TYPE: \xC3\x89t\xC3\xA9 @[`{"),
            "content-type: \xC3\x89t\xC3\xA9 @[`{");
  EXPECT_EQ(ascii_upper("x-Gm-\xC3\xA9 @[`{"), "X-GM-\xC3\xA9 @[`{");
  EXPECT_EQ(ascii_lower(std::string_view("A\0B", 3)), std::string("a\0b", 3));
}

TEST(AsciiTest, ComparesAndSearchesIgnoringAsciiCase) {
  struct Case {
    std::string_view text;
    std::string_view needle;
    bool equal;
    bool starts;
    std::size_t found;
  };
  constexpr auto kNone = std::string_view::npos;
  const Case cases[] = {
      {"MAILTO:a@b", "mailto:", false, true, 0},     {"Https", "https", true, true, 0},
      {"http", "https", false, false, kNone},        {"", "", true, true, 0},
      {"x@media screen", "@MEDIA", false, false, 1}, {"\xC3\x89", "\xC3\xA9", false, false, kNone},
      {"a[b", "A{B", false, false, kNone},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ascii_iequals(c.text, c.needle), c.equal) << c.text << " / " << c.needle;
    EXPECT_EQ(ascii_istarts_with(c.text, c.needle), c.starts) << c.text << " / " << c.needle;
    EXPECT_EQ(ascii_ifind(c.text, c.needle), c.found) << c.text << " / " << c.needle;
  }
  EXPECT_EQ(ascii_ifind("aXbX", "x", 2), 3U);
  EXPECT_EQ(ascii_ifind("ab", "b", 5), kNone);
}

}  // namespace
}  // namespace orvel::base
