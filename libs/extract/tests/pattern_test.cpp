#include "pattern.h"

#include <gtest/gtest.h>

#include <string>

#include "orvel/testing/strings.h"

namespace orvel::extract {
namespace {

using ::orvel::testing::repeated;

// A repeated group over a long text still matches, and still reports where.
TEST(RegexTest, RepeatedGroupsOverLongTexts) {
  struct Case {
    std::string_view pattern;
    std::string text;
    std::size_t start;
    std::size_t end;
  };
  const std::string pairs = "x" + repeated("ab", 50'000);
  const std::string brackets = repeated("[ref] ", 5'000);
  const Case cases[] = {
      {"(?:ab)+$", pairs, 1, pairs.size()},
      {"^(?:\\s*\\[[^\\]\\n]{1,80}\\]\\s*)*$", brackets, 0, brackets.size()},
  };
  for (const auto& c : cases) {
    const Regex re(c.pattern);
    const auto m = re.find(c.text);
    ASSERT_TRUE(m.has_value()) << c.pattern;
    EXPECT_EQ(m->start(), c.start) << c.pattern;
    EXPECT_EQ(m->end(), c.end) << c.pattern;
    EXPECT_TRUE(re.search(c.text)) << c.pattern;
  }
}

}  // namespace
}  // namespace orvel::extract
