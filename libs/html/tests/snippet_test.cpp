/*
 * Checks how preview text is made: `snippet` collapses white space and cuts to a limit,
 * `strip_preview_markup` removes placeholders and heading marks.
 */
#include <gtest/gtest.h>

#include "orvel/html/text.h"

namespace orvel::html::text {
namespace {

TEST(SnippetTest, CutsAtWordsWithAnEllipsis) {
  struct Case {
    std::string text;
    std::uint64_t limit;
    std::string out;
  };
  // The ellipsis counts towards the limit: with 10, nine characters of the long word remain. A cut
  // inside a later word goes back to the word before, and a comma left at the end is dropped.
  const Case cases[] = {
      {"  short \n text ", 200, "short text"},
      {"alpha beta gamma delta", 15, "alpha beta\u2026"},
      {"alphabetagammadelta x", 10, "alphabeta\u2026"},
      {"one two, three four", 10, "one two\u2026"},
      {"text", 0, "\u2026"},
      {std::string(500, 'a'), kNoLimit, std::string(500, 'a')},
      {"\u200b\u00ad\u200b", 200, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(snippet(c.text, c.limit), c.out) << c.text;
}

TEST(SnippetTest, PlaceholdersAndHeadingMarks) {
  struct Case {
    std::string text;
    std::string out;
  };
  // A 400-character placeholder is kept whole. Seven marks make no heading, and neither does a
  // mark without a space after it.
  const Case cases[] = {
      {"Hi [image: logo.png] there [CID:abc@x] you", "Hi  there  you"},
      {"[image: " + std::string(400, 'x') + "]", "[image: " + std::string(400, 'x') + "]"},
      {"# Title\nbody", "Title\nbody"},
      {"####### seven", "####### seven"},
      {"#word stays", "#word stays"},
      {"a ## b", "a b"},
      {"a # b", "a # b"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_preview_markup(c.text), c.out) << c.text;
}

}  // namespace
}  // namespace orvel::html::text
