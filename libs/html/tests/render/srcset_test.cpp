/*
 * Checks two readers of srcset text, which holds URLs each with an optional descriptor. `parse`
 * returns a plain list of candidates, while `parse_strict` gives no value once the list breaks a
 * rule. The same text can therefore read well in one and be refused by the other, as "a.png,
 * b.png" is. `serialize` turns the candidates of either back into text.
 */
#include "orvel/html/srcset.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orvel::html::srcset {
namespace {

using ::testing::ElementsAre;

TEST(Srcset, LenientParse) {
  const auto two = parse("a.png 1x, b.png 2x");
  EXPECT_THAT(two, ElementsAre(Candidate{"a.png", "1x"}, Candidate{"b.png", "2x"}));
  EXPECT_EQ(serialize(two), "a.png 1x, b.png 2x");
  EXPECT_THAT(parse("a.png, b.png"), ElementsAre(Candidate{"a.png", ""}, Candidate{"b.png", ""}));
  // A comma ends a URL only where white space follows it. Here none does, so the whole text is one
  // URL, unlike the line above.
  EXPECT_THAT(parse("a.png,b.png"), ElementsAre(Candidate{"a.png,b.png", ""}));
  EXPECT_THAT(parse("a.png f(1,2), b.png"),
              ElementsAre(Candidate{"a.png", "f(1,2)"}, Candidate{"b.png", ""}));
}

TEST(Srcset, StrictParse) {
  // Two candidates without a descriptor clash, though a lone one passes below. A bare candidate
  // beside "1x" is accepted in the edge cases, so a missing descriptor is not counted as 1x.
  EXPECT_EQ(parse_strict("a.png, b.png"), std::nullopt);
  EXPECT_TRUE(parse_strict("a 100w, b 1.5x"));
  for (std::string_view bad : {"a 0x", "a x", "a 1..5x", "a 1e2x", "a 100h", "a 100w 2x",
                               "a 2x, b 2x", "", "a 2X", "a .x", "a 00x", "a 1.2.3x"}) {
    EXPECT_EQ(parse_strict(bad), std::nullopt) << bad;
  }
  // Each item has its own width, so the seventeenth can be refused only for the count, not as a
  // duplicate.
  std::string sixteen, seventeen;
  for (int i = 1; i <= 17; ++i) {
    std::string item = "i" + std::to_string(i) + " " + std::to_string(i) + "w";
    if (i <= 16) sixteen += (sixteen.empty() ? "" : ", ") + item;
    seventeen += (seventeen.empty() ? "" : ", ") + item;
  }
  EXPECT_TRUE(parse_strict(sixteen));
  EXPECT_EQ(parse_strict(seventeen), std::nullopt);
  const auto single = parse_strict("only.png");
  ASSERT_TRUE(single);
  EXPECT_EQ(serialize(*single), "only.png");
}

TEST(Srcset, EdgesOfSplittingAndDescriptors) {
  EXPECT_THAT(parse("a.png\f1x,\tb.png\r2x"),
              ElementsAre(Candidate{"a.png", "1x"}, Candidate{"b.png", "2x"}));
  EXPECT_THAT(parse(" ,,a.png,, b.png"),
              ElementsAre(Candidate{"a.png", ""}, Candidate{"b.png", ""}));
  EXPECT_THAT(parse("a.png 1x\u3000, b"),
              ElementsAre(Candidate{"a.png", "1x"}, Candidate{"b", ""}));
  // The surplus closing parenthesis stays in the descriptor, and the comma after it still splits.
  EXPECT_THAT(parse("a f(1,2)), b"), ElementsAre(Candidate{"a", "f(1,2))"}, Candidate{"b", ""}));
  EXPECT_THAT(parse("a 2x\u0085, b \u20281x\u2007"),
              ElementsAre(Candidate{"a", "2x"}, Candidate{"b", "1x"}));
  // A no-break space does not end the URL, so "1x" becomes part of it.
  EXPECT_THAT(parse("a.png\u00A01x"), ElementsAre(Candidate{"a.png\u00A01x", ""}));
  EXPECT_THAT(parse(" \t "), ElementsAre());
  struct Case {
    std::string_view value;
    bool accepted;
  };
  // The number passes at six characters and fails at seven, its dot included: "123456w" and
  // "12345.x" pass, "1234567w" and "123456.x" do not. Zero is allowed as a width but not as a
  // density. Duplicates are told by their spelling, so 2x and 2.0x can stand together.
  const Case cases[] = {
      {"a 0w", true},        {"a 123456w", true}, {"a 1234567w", false},  {"a w", false},
      {"a 1.x", true},       {"a .5x", true},     {"a 0.0x", false},      {"a 12345.x", true},
      {"a 123456.x", false}, {"a 1x, b", true},   {"a, b 1x", true},      {"a 2x, b 2.0x", true},
      {"a 1\u00B2x", false}, {"a -1x", false},    {"a 1x,, b 1x", false}, {"a +1x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_strict(c.value).has_value(), c.accepted) << c.value;
}

}  // namespace
}  // namespace orvel::html::srcset
