#include "pattern.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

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

// \w, \b and \s are Unicode's classes, in and out of sets; quoted text stays literal.
TEST(RegexTest, WordAndSpaceClassesAreUnicodes) {
  struct Case {
    std::string_view pattern;
    std::string_view text;
    std::optional<std::pair<std::size_t, std::size_t>> span;
  };
  const Case cases[] = {
      {"\\bab\\b", "ab\u00B2", std::pair{0, 2}},  // a superscript digit is no word character
      {"\\bab\\b", "ab\u0903", std::nullopt},     // a combining mark is one
      {"\\bab\\b", "\u200Dab", std::nullopt},     // so is a joiner
      {"\\w+", "ab\u0903c", std::pair{0, 6}},
      {"\\W", "a\u00B2", std::pair{1, 3}},
      {"\\Bb", "ab", std::pair{1, 2}},
      {"a\\sb", "a\u180Eb", std::nullopt},
      {"a\\sb", "a\u2028b", std::pair{0, 5}},
      {"a\\Sb", "a\u180Eb", std::pair{0, 5}},
      {"[^)\\s]+", "ab cd", std::pair{0, 2}},
      {"[]\\s]+", "] x", std::pair{0, 2}},
      {"[[:digit:]\\s]+", "1 2x", std::pair{0, 3}},
      {"[\\w-]+", "a\u0903-b c", std::pair{0, 6}},
      {"\\Q\\s[\\E\\s", "\\s[ ", std::pair{0, 4}},
  };
  for (const auto& c : cases) {
    const Regex re(c.pattern);
    const auto m = re.find(c.text);
    ASSERT_EQ(m.has_value(), c.span.has_value()) << c.pattern << " on " << c.text;
    if (!m) continue;
    EXPECT_EQ(std::pair(m->start(), m->end()), *c.span) << c.pattern << " on " << c.text;
  }
}

}  // namespace
}  // namespace orvel::extract
