/*
 * Checks the pass that carries a message's media-query and dark-scheme styles over to numbered
 * elements. prepare_with reads the style blocks, filters conditions, selectors and values, puts a
 * data-ov-m mark on the elements that take a rule, and returns the changed body with a MediaSheet.
 * generate writes a sheet as one style block, and split_own followed by parse_own reads such a
 * block back. In a sheet the outer key of the rules is the mark and the inner number is an index
 * into its conditions, so the two must stay in step. The tests run from the small parsers up to
 * the whole pass and the stored block.
 */
#include "orvel/html/media.h"

#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orvel::html::media {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

// A prelude is reduced to min-width and max-width tests in one spelling. In a comma list an
// unusable part drops out by itself, and the result is absent when no part is left: print alone
// gives nothing, while print with a width test gives that test.
TEST(MediaCondition, Normalises) {
  struct Case {
    std::string_view prelude;
    std::optional<std::string> condition;
  };
  // A bare screen part holds at any width, so a list that contains it becomes all. A repeat is
  // dropped next to its twin but kept when another condition stands between them, as the row with
  // three parts shows. Without a unit a width passes when it is zero, so 0 gains px and 600 is
  // refused.
  const Case cases[] = {
      {" screen and (max-width: 600px)", "(max-width:600px)"},
      {"only screen and (MAX-WIDTH:37.50PX)", "(max-width:37.5px)"},
      {"(min-width: 0)", "(min-width:0px)"},
      {"(min-width: -0)", "(min-width:0px)"},  // a unitless number is taken as 0
      {"(max-width: 600px), (max-width: 600px)", "(max-width:600px)"},
      {"(max-width:1px), (min-width:2px), (max-width:1px)",
       "(max-width:1px), (min-width:2px), (max-width:1px)"},
      {"screen, (max-width:600px)", "all"},
      {"print", std::nullopt},
      {"print, (max-width:600px)", "(max-width:600px)"},
      {"screen (max-width:600px)", std::nullopt},
      {"screen and (max-width:600px) and", std::nullopt},
      {"(max-width: 20000px)", std::nullopt},
      {"(max-width: -1px)", std::nullopt},
      {"(width: 600px)", std::nullopt},
      {"(max-width: 600)", std::nullopt},
      {"(prefers-color-scheme: dark)", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_condition(c.prelude), c.condition) << c.prelude;
  // Two decimals are kept at most. 0.125 is exactly halfway in binary, where printf's usual
  // rounding to even would give 0.12, so the expected 0.13 pins rounding up.
  EXPECT_EQ(format_number(0.125), "0.13");
  EXPECT_EQ(format_number(600), "600");
}

TEST(MediaCondition, DarkSchemeAndDeclaration) {
  EXPECT_TRUE(parse_dark_condition("(prefers-color-scheme: dark)"));
  EXPECT_TRUE(parse_dark_condition("only screen and (prefers-color-scheme : DARK)"));
  // The dark test must stand alone. A second part, or even the empty one after a trailing comma,
  // makes the prelude something other than a pure dark condition.
  EXPECT_FALSE(parse_dark_condition("(prefers-color-scheme: dark), print"));
  EXPECT_FALSE(parse_dark_condition("(prefers-color-scheme: light)"));
  EXPECT_FALSE(parse_dark_condition("(prefers-color-scheme: dark),"));
  EXPECT_TRUE(declares_dark(R"h(<meta name="color-scheme" content="light dark">)h"));
  // A media attribute that asks for the scheme is a query, not a declaration that the message
  // supports dark. The same line is drawn in CSS below between the color-scheme property and a
  // prefers-color-scheme block.
  EXPECT_FALSE(
      declares_dark(R"h(<meta name="theme-color" media="(prefers-color-scheme: dark)">)h"));
  EXPECT_TRUE(declares_dark("<style>:root { color-scheme: light dark; }</style>"));
  EXPECT_FALSE(declares_dark("<style>@media (prefers-color-scheme: dark) {}</style>"));
  // A value counts up to 40 bytes, also where it runs to the end of the text.
  EXPECT_TRUE(declares_dark("color-scheme:" + std::string(36, ' ') + "dark"));
  // 36 blanks and the four letters of dark make 40 bytes and count; with 37 blanks the word would
  // end at byte 41.
  EXPECT_FALSE(declares_dark("color-scheme:" + std::string(37, ' ') + "dark"));
  EXPECT_TRUE(declares_dark("color-scheme:" + std::string(36, ' ') + "dark;"));
  // The text up to the closing bracket is 23 + 277 = 300 bytes here and is still read; one more
  // blank puts the tag past the limit.
  EXPECT_TRUE(declares_dark("<meta color-scheme dark" + std::string(277, ' ') + ">"));
  EXPECT_FALSE(declares_dark("<meta color-scheme dark" + std::string(278, ' ') + ">"));
  // Long runs of tags or keys without an end are read once each, not once per occurrence.
  std::string metas;
  // A search that ran to the end of these five million bytes from each of the million tags would
  // take trillions of steps, so a quadratic scan shows up as a test that hardly finishes.
  for (int i = 0; i < 1'000'000; ++i) metas += "<meta";
  EXPECT_FALSE(declares_dark(metas));
  // The unclosed run must not end the search either: a complete tag after it still counts.
  EXPECT_TRUE(declares_dark(metas + "<meta name=color-scheme content=dark>"));
  std::string keys;
  for (int i = 0; i < 400'000; ++i) keys += "color-scheme:";
  EXPECT_FALSE(declares_dark(keys));
}

// The limits hold at their edges, and the dark-scheme test drops every kind of white space.
TEST(MediaCondition, LimitsAtTheirEdges) {
  // The prelude is an owning string because the last rows are built at run time; a view of those
  // temporaries would dangle once the array is made.
  struct Case {
    std::string prelude;
    std::optional<std::string> condition;
  };
  // Widths reach up to 10,000 px, with em and rem taken as 16 px: 625em is exactly 10,000 and
  // passes, while 625.01rem is 10,000.16 and does not. Numbers may carry a sign or an exponent, so
  // 1e2px is written as 100px. A negative zero is zero, but -0.001px is refused before rounding
  // could turn it into one.
  const Case cases[] = {
      {"(max-width: 10000px)", "(max-width:10000px)"},
      {"(max-width: 10000.001px)", std::nullopt},
      {"(min-width: 625em)", "(min-width:625em)"},
      {"(min-width: 625.01REM)", std::nullopt},
      {"(max-width: 1vw)", std::nullopt},
      {"ONLY ALL AND (max-width:1px)", "(max-width:1px)"},
      {"only (max-width:1px)", std::nullopt},
      {"(max-width:1px) and (min-width:2px)", "(max-width:1px) and (min-width:2px)"},
      {"(max-width:1px) 600", std::nullopt},
      {"(max-width:1px /**/)", "(max-width:1px)"},
      {"(max-width:1px 2px)", std::nullopt},
      {"print, screen", "all"},
      {"only screen, (max-width:1px)", "all"},
      {"only, (max-width:1px)", "(max-width:1px)"},
      {"and (max-width:1px)", std::nullopt},
      {"(max-width:1px) and screen", std::nullopt},
      {"(max-width:1px),, (min-width:2px)", "(max-width:1px), (min-width:2px)"},
      {"(max-width:1e2px)", "(max-width:100px)"},
      {"(max-width:+5PX)", "(max-width:5px)"},
      {"(max-width:0.005px)", "(max-width:0.01px)"},
      {"(max-width:-0.001px)", std::nullopt},
      {"(min-width:0.0)", "(min-width:0px)"},
      {"(max-width:-0px)", "(max-width:0px)"},
      {"(max-width:-0em), (max-width:0em)", "(max-width:0em)"},
      {"[x], (max-width:1px)", "(max-width:1px)"},
      {std::string(505, ' ') + "(max-width:1px)", std::nullopt},
      {std::string(497, ' ') + "(max-width:1px)", "(max-width:1px)"},
  };
  // The two padded rows come to 520 and 512 bytes with the 15-byte condition. The shorter one
  // passes although trimming would make both short, so the length is bounded before blanks are
  // removed.
  for (const auto& c : cases) EXPECT_EQ(parse_condition(c.prelude), c.condition) << c.prelude;
  for (std::string_view space : {"\u00a0", "\u2028", "\u3000", "\u0085", "\t", "\f"}) {
    const std::string prelude = "only" + std::string(space) + "screen" + std::string(space) +
                                "and" + std::string(space) +
                                "(prefers-color-scheme:" + std::string(space) + "dark)";
    EXPECT_TRUE(parse_dark_condition(prelude)) << prelude;
  }
  EXPECT_FALSE(parse_dark_condition(""));
  // The dark test has 27 bytes, so 486 blanks give 513 bytes and 485 give 512, which sets the edge
  // between the two.
  EXPECT_FALSE(parse_dark_condition(std::string(486, ' ') + "(prefers-color-scheme:dark)"));
  EXPECT_TRUE(parse_dark_condition(std::string(485, ' ') + "(prefers-color-scheme:dark)"));
}

TEST(MediaSelector, NameAndLengthLimits) {
  using Result = std::optional<std::pair<std::string, Specificity>>;
  // The limit of 64 characters is on the class name without its dot, so this name passes and one
  // more letter does not.
  const std::string name64 = "a" + std::string(63, 'b');
  // The specificity counts ids, classes and element names in that order, and the cascade tests
  // below depend on it.
  EXPECT_EQ(parse_selector("." + name64), (Result{{"." + name64, {0, 1, 0}}}));
  EXPECT_EQ(parse_selector("." + name64 + "b"), std::nullopt);
  EXPECT_EQ(parse_selector("a b c d"), (Result{{"a b c d", {0, 0, 4}}}));
  // White space folds, names are lower-cased and body is written as html. One id, one class and
  // two element names give 1, 1, 2.
  EXPECT_EQ(parse_selector("BODY\t>\fp#x.y"), (Result{{"html > p#x.y", {1, 1, 2}}}));
  EXPECT_EQ(parse_selector("*.x#y"), (Result{{"*.x#y", {1, 1, 0}}}));
  // Combinators must stand between two parts, so a doubled or trailing one spoils the selector.
  EXPECT_EQ(parse_selector("a > > b"), std::nullopt);
  EXPECT_EQ(parse_selector("a >"), std::nullopt);
  EXPECT_EQ(parse_selector(".-x_1"), (Result{{".-x_1", {0, 1, 0}}}));
  // A no-break space does not separate names in CSS. Taking it for a blank would match elements
  // the sender's rule does not name.
  EXPECT_EQ(parse_selector("a\u00a0b"), std::nullopt);
  EXPECT_EQ(parse_selector("a\vb"), std::nullopt);  // not a space the split knows
  EXPECT_EQ(parse_selector("h1"), (Result{{"h1", {0, 0, 1}}}));
  EXPECT_EQ(parse_selector("1h"), std::nullopt);
  // The ends are trimmed before the length is checked: 198 letters, a blank and b come to 200 and
  // pass, while 201 below do not. The row also shows that an element name is not held to the 64
  // characters of a class.
  EXPECT_TRUE(parse_selector(" " + std::string(198, 'a') + " b\u3000").has_value());
  EXPECT_EQ(parse_selector(std::string(199, 'a') + " b"), std::nullopt);
}

TEST(MediaScan, RuleCapAndStrayAtRule) {
  std::string style = "@media (max-width:1px){";
  // One rule more than the cap of 800, so .r799 must be the last one kept.
  for (int i = 0; i < 801; ++i) style += ".r" + std::to_string(i) + "{a:b}";
  style += "}";
  const auto blocks = scan_media_blocks(style);
  ASSERT_EQ(blocks.size(), 1u);
  ASSERT_EQ(blocks[0].rules.size(), 800u);
  EXPECT_EQ(blocks[0].rules.back().selector, ".r799");
  // A semicolon with no at-rule pending leaves the selector's start where it was.
  const auto stray = scan_media_blocks("@media all{ a; .b{c:d} @x y; .e{f:g} }");
  ASSERT_EQ(stray.size(), 1u);
  // The scan cuts raw text without trimming or judging it, so the leading blanks and the stray a;
  // stay in the selector. The at-rule @x y; ends at its own semicolon, which lets .e start clean.
  EXPECT_THAT(stray[0].rules, ElementsAre(RawRule{" a; .b", "c:d"}, RawRule{" .e", "f:g"}));
}

TEST(MediaSelector, Subset) {
  using Result = std::optional<std::pair<std::string, Specificity>>;
  EXPECT_EQ(parse_selector("div > p.note"), (Result{{"div > p.note", {0, 1, 2}}}));
  EXPECT_EQ(parse_selector("div>p"), (Result{{"div > p", {0, 0, 2}}}));
  // As an ancestor body becomes html and still counts as one element name, so the specificity is
  // unchanged; body on its own is refused in the list below.
  EXPECT_EQ(parse_selector("body .x"), (Result{{"html .x", {0, 1, 1}}}));
  EXPECT_EQ(parse_selector("*"), (Result{{"*", {0, 0, 0}}}));
  // Outside the subset lie pseudo-classes, attribute tests, sibling combinators, a leading
  // combinator and a fifth part. A selector that holds one of them is dropped whole, since keeping
  // its known half would match more elements than the sender meant.
  for (std::string_view bad :
       {"body", "a:hover", "a[href]", "a + b", "#1x", ".--x", "> a", "a b c d e"}) {
    EXPECT_EQ(parse_selector(bad), std::nullopt) << bad;
  }
}

TEST(MediaScan, BlocksAndRules) {
  // The import ends at its semicolon and .a{} at its brace. If either leaked on, the prelude would
  // hold their text and the condition would be lost. The keyword matches in any case.
  const auto blocks =
      scan_media_blocks("@import url(x.css); .a{} @MEDIA (max-width:600px){ .b{padding:0} }");
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].prelude, " (max-width:600px)");
  EXPECT_THAT(blocks[0].rules, ElementsAre(RawRule{" .b", "padding:0"}));
  // Rules in a nested at-rule are skipped, but its braces must still be counted; otherwise the
  // inner closing brace would end the media block and .d would be missed.
  const auto nested =
      scan_media_blocks("@media (max-width:1px){ @supports (x){ .a{b:c} } .d{e:f} }");
  ASSERT_EQ(nested.size(), 1u);
  EXPECT_THAT(nested[0].rules, ElementsAre(RawRule{" .d", "e:f"}));
}

// validate returns the value to write, trimmed and lower-cased, or nothing. Limits belong to the
// property and not to the unit, so the same value can pass under one name and fail under another.
TEST(MediaValidate, Whitelists) {
  EXPECT_EQ(validate("padding", "4px 8px"), "4px 8px");
  EXPECT_EQ(validate("padding", "4px 8px 1px 2px 3px"), std::nullopt);
  EXPECT_EQ(validate("padding", "201px"), std::nullopt);
  EXPECT_EQ(validate("padding", "50%"), "50%");
  EXPECT_EQ(validate("padding", "51%"), std::nullopt);
  // auto is taken for margin but not for padding, where CSS does not allow it.
  EXPECT_EQ(validate("margin", "auto 0"), "auto 0");
  EXPECT_EQ(validate("padding", "auto"), std::nullopt);
  EXPECT_EQ(validate("width", "7px"), std::nullopt);
  EXPECT_EQ(validate("width", "8px"), "8px");
  // A width of 0% would make the element vanish, while a min-width of 0% sets no bound at all; the
  // same holds for 8px as the least width.
  EXPECT_EQ(validate("width", "0%"), std::nullopt);
  EXPECT_EQ(validate("min-width", "0%"), "0%");
  EXPECT_EQ(validate("font-size", "1.5em"), "1.5em");
  // 5em is 5 × 16 = 80 px, above the 72 px that a later test shows as the largest font size.
  EXPECT_EQ(validate("font-size", "5em"), std::nullopt);
  EXPECT_EQ(validate("font-size", "12pt"), "12pt");
  EXPECT_EQ(validate("display", "INLINE-BLOCK"), "inline-block");
  EXPECT_EQ(validate("text-align", " CENTER "), "center");
  // Hiding is refused for width conditions, but validate_dark lets none through, as its own table
  // shows.
  EXPECT_EQ(validate("display", "none"), std::nullopt);
  EXPECT_EQ(validate("width", std::string(65, '1')), std::nullopt);
  using Dark = std::optional<std::pair<std::string, std::string>>;
  // The shorthand is narrowed to background-color when its value is a plain colour. A url gives
  // nothing, so no image gets in by way of the shorthand.
  EXPECT_EQ(validate_dark("background", "#FFF"), (Dark{{"background-color", "#fff"}}));
  EXPECT_EQ(validate_dark("background", "url(x)"), std::nullopt);
  EXPECT_EQ(validate_dark("color", "rgb(0, 0, 0)"), (Dark{{"color", "rgb(0, 0, 0)"}}));
  // border-color takes a list split at blanks, so this value falls into the pieces rgb(0, and 0,
  // and 0) which are no colours. The color property takes it as one value.
  EXPECT_EQ(validate_dark("border-color", "rgb(0, 0, 0)"), std::nullopt);
  EXPECT_EQ(validate_dark("display", "table"), std::nullopt);
  EXPECT_TRUE(is_safe_color("#abcd"));
  // Hex colours have 3, 4, 6 or 8 digits, so five are refused.
  EXPECT_FALSE(is_safe_color("#abcde"));
  EXPECT_FALSE(is_safe_color("#ggg"));
  EXPECT_FALSE(is_safe_color("rgb(1,2,3"));
  // Nested parentheses are refused, which keeps functions such as calc out of a colour.
  EXPECT_FALSE(is_safe_color("rgb(1,2,calc(3))"));
  EXPECT_TRUE(is_longhand_of("margin-left", "margin"));
  EXPECT_TRUE(is_longhand_of("border-top-left-radius", "border-radius"));
  EXPECT_FALSE(is_longhand_of("margin", "margin"));
  // Blanks may stand on both sides of the word and its case is free, but the exclamation mark is
  // required.
  EXPECT_TRUE(has_important("red !  IMPORTANT "));
  EXPECT_FALSE(has_important("red important"));
}

// Values split only at the white space CSS splits at; units scale before the bounds apply.
TEST(MediaValidate, SplitsAtCssSpaceAndScalesUnitsFirst) {
  using Out = std::optional<std::string>;
  // Two kinds of white space are at work: the ends lose Unicode white space, while the inside
  // splits at CSS white space, so 4px and 8px joined by a vertical tab or a no-break space are one
  // bad token. Points scale by 1.333 before the bounds: 6pt gives 7.998 and fails, 6.002pt gives
  // about 8.0007 and passes. A number needs a digit on one side of its point, hence 5.px and .5%
  // but not .px.
  const std::vector<std::tuple<std::string, std::string, Out>> cases = {
      {"padding", "4px\f8px", "4px 8px"},
      {"padding", "4px\v8px", std::nullopt},
      {"padding", "4px\u00a08px", std::nullopt},
      {"padding", "4px" + std::string(70, ' ') + "8px", "4px 8px"},  // bounded after normalising
      {"width", "\u00a08px\u3000", "8px"},
      {"font-size", "6pt", std::nullopt},  // 7.998 px
      {"font-size", "72px", "72px"},
      {"font-size", "72.1px", std::nullopt},
      {"width", "2000px", "2000px"},
      {"width", "2000.1px", std::nullopt},
      {"min-width", "12345678px", std::nullopt},
      {"width", "123456789%", std::nullopt},
      {"min-width", "0", "0"},
      {"width", "0", std::nullopt},
      {"max-width", "auto", std::nullopt},
      {"border-radius", "100px 50% 0 0", "100px 50% 0 0"},
      {"border-radius", "101px", std::nullopt},
      // Trimmed of any white space at the ends, split only at ASCII white space inside.
      {"width", "\u0085\u2028 8px\u2007", "8px"},
      {"margin", "0\u30000", std::nullopt},
      {"font-size", "50%", "50%"},
      {"font-size", "49.99%", std::nullopt},
      {"font-size", "400%", "400%"},
      {"font-size", "400.1%", std::nullopt},
      {"font-size", "6.002pt", "6.002pt"},
      {"padding", "5.px .5%", "5.px .5%"},
      {"padding", ".px", std::nullopt},
      {"padding", "1.2.3%", std::nullopt},
      {"padding", "", std::nullopt},
      {"padding", " \t\f", std::nullopt},
  };
  for (const auto& [name, value, want] : cases) {
    EXPECT_EQ(validate(name, value), want) << name << ": " << value;
  }
}

// Dark values are bounded after normalisation, and colours take only their listed forms.
TEST(MediaValidate, DarkBoundsAndColourForms) {
  using Dark = std::optional<std::pair<std::string, std::string>>;
  // Builds a string of n + 5 bytes, which lets the rows hit a length limit exactly.
  const auto rgb = [](std::size_t n) { return "rgb(" + std::string(n, '1') + ")"; };
  // The first row is 31 + 2 + 32 = 65 bytes as written and 64 once its blanks fold, so it passes;
  // 32 + 1 + 32 stays at 65 and fails. A single colour has a tighter limit: 40 characters between
  // the parentheses pass and 41 do not, though 46 bytes are far below 64. Border colours take up
  // to four parts, and transparent is accepted for a background but not for a border or text.
  const std::vector<std::tuple<std::string, std::string, Dark>> cases = {
      {"border-color", rgb(26) + "  " + rgb(27), Dark{{"border-color", rgb(26) + " " + rgb(27)}}},
      {"border-color", rgb(27) + " " + rgb(27), std::nullopt},
      {"color", rgb(40), Dark{{"color", rgb(40)}}},
      {"color", rgb(41), std::nullopt},
      {"color", "RGBA()", Dark{{"color", "rgba()"}}},
      {"color", "hsl(1,2,3)", std::nullopt},
      {"color", "transparent", std::nullopt},
      {"color", "Navy", Dark{{"color", "navy"}}},
      {"color", "cyan", std::nullopt},
      {"color", "#ABC", Dark{{"color", "#abc"}}},
      {"color", "rgb()", Dark{{"color", "rgb()"}}},
      {"border-color", "red blue #FFF navy", Dark{{"border-color", "red blue #fff navy"}}},
      {"border-color", "red blue white navy teal", std::nullopt},
      {"border-color", "transparent", std::nullopt},
      {"background-color", "url(x)", std::nullopt},
      {"border-top-color", "transparent", std::nullopt},
      {"background", "transparent", Dark{{"background-color", "transparent"}}},
      {"display", "none", Dark{{"display", "none"}}},
      {"display", "list-item", std::nullopt},
      {"width", "50%", Dark{{"width", "50%"}}},
  };
  for (const auto& [name, value, want] : cases) {
    EXPECT_EQ(validate_dark(name, value), want) << name << ": " << value;
  }
  // Lengths come back in pixels, with em and rem worth 16: .5em is 8 and 2rem is 32. A bare 0
  // needs no unit, but 00 is refused, as are signs, exponents and nine digits. A caller must tell
  // 0 from an absent value.
  const std::vector<std::pair<std::string, std::optional<float>>> lengths = {
      {"0", 0.0f},
      {"00", std::nullopt},
      {".5em", 8.0f},
      {"1.2.3px", std::nullopt},
      {"px", std::nullopt},
      {"1e1px", std::nullopt},
      {"-1px", std::nullopt},
      {"2rem", 32.0f},
      {"123456789px", std::nullopt}};
  for (const auto& [text, want] : lengths) EXPECT_EQ(parse_length_px(text), want) << text;
  // The check is on form and not on meaning: rgb() with nothing inside passes. Hex digits may be
  // in either case, but names must be lower-case already, so a value such as Navy has to be
  // lowered before it gets here.
  const std::vector<std::pair<std::string, bool>> colours = {{"#abc", true},
                                                             {"#aabbcc", true},
                                                             {"#aabbccdd", true},
                                                             {"#AbC", true},
                                                             {"#", false},
                                                             {"#abcdefabc", false},
                                                             {"", false},
                                                             {"rgb()", true},
                                                             {"rgba(1 2 3 / 50%)", true},
                                                             {"rgb(1,2,3))", false},
                                                             {"rgb)", false},
                                                             {"Red", false}};
  for (const auto& [text, want] : colours) EXPECT_EQ(is_safe_color(text), want) << text;
  // No blank is needed before the mark. Below, a no-break or ideographic space around it is
  // accepted, but a blank inside the word breaks it.
  EXPECT_TRUE(has_important("red!important"));
  EXPECT_TRUE(has_important("red !\u00a0Important\u3000"));
  EXPECT_TRUE(has_important("red !\timportant\f"));
  EXPECT_FALSE(has_important("red ! im portant"));
  EXPECT_FALSE(has_important("important"));
}

// Which inline declaration gives way to which dark one, and which shorthand a name belongs to.
TEST(MediaValidate, ConflictsAndLonghands) {
  // The relation has a direction: an inline background gives way to a dark background-color, but
  // not the other way round. For borders the general name conflicts with a side in both
  // directions, while two different sides leave each other alone.
  const std::vector<std::tuple<std::string, std::string, bool>> conflicts = {
      {"color", "color", true},
      {"background", "background-color", true},
      {"background-color", "background", false},
      {"border-color", "border-left-color", true},
      {"border-top-color", "border-color", true},
      {"border-top-color", "border-left-color", false},
      {"border-color", "border-color", true},
      {"color", "background-color", false},
  };
  for (const auto& [inline_name, dark_name, want] : conflicts) {
    EXPECT_EQ(conflicts_with(inline_name, dark_name), want) << inline_name << " / " << dark_name;
  }
  // A longhand has the shorthand's first and last parts with something between or after them, and
  // the test is on shape: border--radius counts although its middle is empty. A name is not its
  // own longhand, so callers must compare for equality separately. margin-inline is not one of the
  // sides.
  const std::vector<std::tuple<std::string, std::string, bool>> longhands = {
      {"padding-bottom", "padding", true}, {"padding-top-x", "padding", false},
      {"margin-inline", "margin", false},  {"border-radius", "border-radius", false},
      {"border-radius", "border", false},  {"border--radius", "border-radius", true},
      {"margin-left", "padding", false},   {"width", "width", false},
  };
  for (const auto& [name, shorthand, want] : longhands) {
    EXPECT_EQ(is_longhand_of(name, shorthand), want) << name << " / " << shorthand;
  }
  // Parsing bounds the digits and not the size: eight digits pass as 12345678 and nine fail, so a
  // property's own range has to be applied afterwards.
  const std::vector<std::pair<std::string, std::optional<float>>> percents = {
      {"0%", 0.0f},
      {"%", std::nullopt},
      {"12345678%", 12345678.0f},
      {"123456789%", std::nullopt},
      {"1.5%", 1.5f},
      {"-1%", std::nullopt},
      {"5", std::nullopt}};
  for (const auto& [text, want] : percents) EXPECT_EQ(parse_percent(text), want) << text;
  // One to four lengths or percentages, split at CSS white space including newlines; an empty list
  // and a fifth value are refused.
  EXPECT_TRUE(is_radius_list("1px\t2px\n50% 0"));
  EXPECT_FALSE(is_radius_list("1px 2px 3px 4px 5px"));
  EXPECT_FALSE(is_radius_list(""));
  EXPECT_FALSE(is_radius_list("51%"));
}

TEST(MediaColor, Arithmetic) {
  // The ratio is the lighter luminance plus 0.05 over the darker plus 0.05: white on black gives
  // 1.05 / 0.05 = 21, the maximum, and equal colours give 1, the minimum.
  EXPECT_FLOAT_EQ(contrast_ratio(rgb(255, 255, 255), rgb(0, 0, 0)), 21.0f);
  EXPECT_FLOAT_EQ(contrast_ratio(rgb(1, 2, 3), rgb(1, 2, 3)), 1.0f);
  // Black at alpha 0.5 leaves half of each background channel, which comes to 16, 17 and 18 here.
  // An opaque colour, as in the last line, covers the background completely.
  EXPECT_EQ(composite_color("rgba(0, 0, 0, 0.5)", kDarkBackground), rgb(16, 17, 18));
  // A named colour has no numeric form to mix, so the result is absent and the caller has to
  // resolve names first.
  EXPECT_EQ(composite_color("red", kDarkBackground), std::nullopt);
  EXPECT_EQ(composite_color("#f00", kDarkBackground), rgb(255, 0, 0));
}

TEST(MediaColor, ParsesOnlyTheNumericForms) {
  struct Case {
    std::string_view text;
    std::optional<Rgb> rgb;
    float alpha;
  };
  // Short hex digits are doubled, so the final 8 of #0f08 is 0x88 = 136 of 255. Channels lose
  // their fraction, 7.9 to 7, but the range is checked before that: 255.9 is refused and not cut
  // to 255. The alpha is treated differently and pulled into range, 2 to 1 and -50% to 0.
  const Case cases[] = {
      {"#0f08", rgb(0, 255, 0), 136.0f / 255.0f},
      {"#11223380", rgb(0x11, 0x22, 0x33), 128.0f / 255.0f},
      {"#12345", std::nullopt, 0},
      {"rgb(1 2 3 / 50%)", rgb(1, 2, 3), 0.5f},
      {"rgba(7.9,8,9,2)", rgb(7, 8, 9), 1.0f},
      {"rgb(10%,0,0)", std::nullopt, 0},
      {"rgb(1,2)", std::nullopt, 0},
      // A word where the alpha's number stands is no number.
      {"rgba(0,0,0,inf)", std::nullopt, 0},
      {"rgba(0,0,0,infinity)", std::nullopt, 0},
      {"rgba(0,0,0,-inf)", std::nullopt, 0},
      {"rgba(0,0,0,nan)", std::nullopt, 0},
      {"transparent", rgb(0, 0, 0), 0.0f},
      {"navy", std::nullopt, 0},
      {"rgb(255.9,0,0)", std::nullopt, 0},
      {"rgb(-1,0,0)", std::nullopt, 0},
      {"rgba(0,0,0,-50%)", rgb(0, 0, 0), 0.0f},
      {"rgb(1,2,3,4,5)", std::nullopt, 0},
      {"#ggg", std::nullopt, 0},
      {"#", std::nullopt, 0},
      {"rgb(1,2,3", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_color(c.text);
    // This must stop the test on a difference, because the comparisons below read both optionals.
    ASSERT_EQ(parsed.has_value(), c.rgb.has_value()) << c.text;
    if (!parsed) continue;
    EXPECT_EQ(parsed->rgb, *c.rgb) << c.text;
    EXPECT_FLOAT_EQ(parsed->alpha, c.alpha) << c.text;
  }
}

// Runs the whole pass on the given html and writes its pairs as mark:name=value, so a test can
// compare one string. The prefix declares dark support and adds a dark rule for .z, which the
// inputs do not use, so that a dark condition exists even when the html brings no styles of its
// own.
std::string dark_colors_of(std::string_view html) {
  const auto prepared = prepare_with(
      std::string(
          R"h(<meta name="color-scheme" content="dark"><style>@media (prefers-color-scheme: dark){ .z{display:block} }</style>)h") +
          std::string(html),
      std::nullopt);
  // An absent result reads as an empty string, the same as a sheet without pairs, so a test that
  // expects an empty string cannot tell the two apart.
  if (!prepared) return "";
  std::string out;
  for (const auto& [mark, lists] : prepared->second.rules) {
    for (const auto& [condition, pairs] : lists) {
      for (const auto& [name, value] : pairs)
        out.append(std::to_string(mark))
            .append(":")
            .append(name)
            .append("=")
            .append(value)
            .append(" ");
    }
  }
  return out;
}

TEST(MediaColor, ReadableTextInDarkMode) {
  EXPECT_EQ(dark_colors_of("<p>plain</p>"), "");
  // #333333 is hard to read on the default dark background, so the cell gets the light text
  // colour.
  EXPECT_EQ(dark_colors_of(R"h(<table><tr><td style="color:#333333">t</td></tr></table>)h"),
            "0:color=#e9ebee ");
  // Black reads well on the white cell and is left alone. The span's #eeeeee does not, so the
  // single mark is the span's, and its replacement is the dark text colour because the white
  // background reaches it from the cell.
  EXPECT_EQ(
      dark_colors_of(
          R"h(<table><tr><td bgcolor="#ffffff" style="color:#000000">t<span style="color:#eeeeee">s</span></td></tr></table>)h"),
      "0:color=#1f2328 ");
  // The colour is set on the div but the text stands in the paragraph; one mark is enough for
  // both.
  EXPECT_EQ(dark_colors_of(R"h(<div style="color:#333"><p>only child text</p></div>)h"),
            "0:color=#e9ebee ");
  // Hidden elements and text of white space alone are never given a colour.
  EXPECT_EQ(dark_colors_of(R"h(<p hidden style="color:#333333">t</p>)h"), "");
  EXPECT_EQ(dark_colors_of("<p style=\"color:#333333\">\u3000\u00A0\t</p>"), "");
  // Only the first part of a background shorthand is tried as its colour.
  EXPECT_EQ(dark_colors_of(R"h(<p style="background:url(a.png) #ffffff;color:#000000">t</p>)h"),
            "0:color=#e9ebee ");
  EXPECT_EQ(dark_colors_of(R"h(<p style="background:#ffffff url(a.png);color:#000000">t</p>)h"),
            "");
  // A dark rule's background counts, the text gets the colour that reads on it, and a child
  // inherits the readable pair.
  EXPECT_EQ(
      dark_colors_of(
          R"h(<style>@media (prefers-color-scheme: dark){ .w{background-color:#ffffff} }</style><p class="w" bgcolor="#000000">t<b>u</b></p>)h"),
      "0:background-color=#ffffff 0:color=#1f2328 ");
}

// Colours come from the parent when the list holds it, also after an unlisted element's
// children: here the paragraph is left out, and the italic text still sits on the white div.
TEST(MediaColor, InheritsFromAListedParentPastAnUnlistedOne) {
  const auto doc =
      dom::Document::parse_fragment(R"h(<div bgcolor="#ffffff"><p><b>x</b></p><i>y</i></div>)h");
  const dom::Node div = doc.html().first_child();
  // The name checks stop the test if the parser builds another tree, so a failure further down
  // speaks of the colours and not of the setup.
  ASSERT_EQ(div.name(), "div");
  const dom::Node bold = div.first_child().first_child();
  const dom::Node italic = div.first_child().next_sibling();
  ASSERT_EQ(bold.name(), "b");
  ASSERT_EQ(italic.name(), "i");
  ResultMap results;
  // The list leaves the paragraph out on purpose. Marks are positions in this list, so the italic
  // element, third in it, is expected under 2, and 0 is the condition index passed in. The bold
  // element's parent is not listed, and it gets no entry.
  adapt_dark_colors({div, bold, italic}, 0, results);
  const Pairs dark{{"color", "#1f2328"}};
  EXPECT_THAT(results, ElementsAre(Pair(2u, ElementsAre(Pair(0u, dark)))));
}

// A bgcolor is lower-cased as Unicode text: the Kelvin sign lowers to "k". Grey #666666 is
// readable on the black background (contrast 3.7) and not on the default dark one (2.8).
TEST(MediaColor, BgcolorLowerCasedAsUnicode) {
  // If only ASCII letters were lowered, the second spelling would not be a known colour. The text
  // would then be weighed against the default background and recoloured, as the last case of this
  // test shows for a cell without bgcolor.
  for (const std::string_view bgcolor : {"BLACK", "BLAC\u212A"}) {
    EXPECT_EQ(dark_colors_of("<table><tr><td bgcolor=\"" + std::string(bgcolor) +
                             "\" style=\"color:#666666\">t</td></tr></table>"),
              "")
        << bgcolor;
  }
  EXPECT_EQ(dark_colors_of(R"h(<table><tr><td style="color:#666666">t</td></tr></table>)h"),
            "0:color=#e9ebee ");
}

TEST(MediaPrepare, MarksMatchedElements) {
  const std::string body =
      "<style>@media (max-width: 600px) { .a { padding: 4px } }</style><p "
      "class=\"a\">x</p><p>y</p>";
  const auto prepared = prepare_with(body, std::nullopt);
  ASSERT_TRUE(prepared.has_value());
  // The style block is gone from the returned body. Its rules live on in the sheet and are tied to
  // the paragraph by the mark, while the paragraph that matched nothing stays untouched.
  EXPECT_EQ(prepared->first, R"h(<p class="a" data-ov-m="0">x</p><p>y</p>)h");
  EXPECT_THAT(prepared->second.conditions, ElementsAre("(max-width:600px)"));
  EXPECT_THAT(prepared->second.rules.at(0),
              ElementsAre(Pair(0u, ElementsAre(Pair("padding", "4px")))));
  // Without a style to carry over the result is absent and not an unchanged body with an empty
  // sheet, so a caller has to keep its own copy.
  EXPECT_EQ(prepare_with("<p>no styles</p>", std::nullopt), std::nullopt);
}

TEST(MediaPrepare, CascadeAndInlineContext) {
  struct Case {
    std::string_view rules;  // inside one (max-width:600px) block
    std::string_view element;
    Pairs resolved;  // of the first (only) matched element
  };
  const Case cases[] = {
      // The more specific rule wins whatever the order.
      {"div.a{padding:2px} .a{padding:1px}", "<div class=a>x</div>", {{"padding", "2px"}}},
      // A side the inline style sets splits the shorthand and stays the inline style's.
      {".a{padding:5px}",
       "<div class=a style=\"padding-left:0\">x</div>",
       {{"padding-top", "5px"}, {"padding-right", "5px"}, {"padding-bottom", "5px"}}},
      // An important side set before the shorthand splits it too, and keeps its own value.
      {".a{padding-left:0 !important} .a{padding:5px}",
       "<div class=a>x</div>",
       {{"padding-left", "0"},
        {"padding-top", "5px"},
        {"padding-right", "5px"},
        {"padding-bottom", "5px"}}},
      // Of two important values the later stays; an important one outlasts a later plain one.
      {".a{padding:1px !important} .a{padding:2px !important}",
       "<div class=a>x</div>",
       {{"padding", "2px"}}},
      {".a{padding:1px !important} .a{padding:2px}", "<div class=a>x</div>", {{"padding", "1px"}}},
      {".a{margin:1px !important} .a{margin-top:2px}", "<div class=a>x</div>", {{"margin", "1px"}}},
      // What the inline style sets stays: the same property, a shorthand of it, the other
      // name of word wrapping, and a font that sets the size.
      {".a{margin-top:2px;padding:1px}",
       "<div class=a style=\"margin:0\">x</div>",
       {{"padding", "1px"}}},
      {".a{word-wrap:normal;padding:1px}",
       "<div class=a style=\"overflow-wrap:anywhere\">x</div>",
       {{"padding", "1px"}}},
      {".a{font-size:12px;padding:1px}",
       "<div class=a style=\"font:12px serif\">x</div>",
       {{"padding", "1px"}}},
      // A hidden element takes nothing, so the first mark is the next one's.
      {".a{padding:1px} div.a{padding:2px}",
       "<div class=a hidden>x</div><p class=a>y</p>",
       {{"padding", "1px"}}},
      // Nor does an element of the document's head that stands in the body.
      {".a{padding:1px} meta.a,title.a{padding:2px}",
       "<meta class=a><title class=a>t</title><p class=a>y</p>",
       {{"padding", "1px"}}},
  };
  for (const auto& c : cases) {
    const auto prepared = prepare_with("<style>@media (max-width:600px){ " + std::string(c.rules) +
                                           " }</style>" + std::string(c.element),
                                       std::nullopt);
    ASSERT_TRUE(prepared) << c.rules;
    // The case reads mark 0 under the first condition, and at throws if nothing was marked. In the
    // hidden case this also proves who got the mark: the div would bring 2px from its more
    // specific rule, the paragraph brings 1px.
    EXPECT_EQ(prepared->second.rules.at(0)[0].second, c.resolved) << c.rules;
  }
}

// Inline styles are read from the message as received only when its elements line up with
// the body's one for one, by name; otherwise from the body.
TEST(MediaPrepare, InlineContextFromTheSourceOnlyWhenItLinesUp) {
  const std::string style = "<style>@media (max-width:600px){ .a{padding:5px} }</style>";
  const std::string body = style + "<div class=a style=\"padding-left:0\">x</div>";
  // The two outcomes show which inline style was read. The body sets padding-left and so splits
  // the shorthand; the sources leave it out, so the whole padding survives only if the source was
  // used.
  const Pairs whole = {{"padding", "5px"}};
  const Pairs split = {{"padding-top", "5px"}, {"padding-right", "5px"}, {"padding-bottom", "5px"}};
  struct Case {
    const char* label;
    std::optional<std::string> source;
    Pairs want;
  } cases[] = {
      {"no source: the body's", std::nullopt, split},
      {"lined up: the source's", style + "<div class=a>x</div>", whole},
      {"one element more: the body's", style + "<div class=a>x</div><i></i>", split},
      {"another name: the body's", style + "<p class=a>x</p>", split},
  };
  for (const auto& c : cases) {
    const auto prepared = prepare_with(body, c.source);
    ASSERT_TRUE(prepared) << c.label;
    EXPECT_EQ(prepared->second.rules.at(0)[0].second, c.want) << c.label;
  }
}

TEST(MediaPrepare, DarkBlocksNeedADeclaration) {
  const std::string rules =
      "<style>@media (prefers-color-scheme: dark){ .a{color:#ffffff} img{display:none} "
      "div{display:none} }</style>";
  const std::string body = rules + "<div class=a>x</div><img src=a.png>";
  // The body has a dark block but declares no dark support, so the block is ignored and nothing is
  // left. The same body passes below because the declaration is found in the source.
  EXPECT_EQ(prepare_with(body, std::nullopt), std::nullopt);
  const auto dark = prepare_with(body, "<meta name=color-scheme content=\"light dark\">" + body);
  ASSERT_TRUE(dark);
  EXPECT_THAT(dark->second.conditions, ElementsAre(std::string(kDarkCondition)));
  // The div matches two rules but gets just its colour: hiding a block of text is dropped, while
  // the image under mark 1 may be hidden.
  EXPECT_THAT(dark->second.rules.at(0)[0].second, ElementsAre(Pair("color", "#ffffff")));
  EXPECT_THAT(dark->second.rules.at(1)[0].second, ElementsAre(Pair("display", "none")));

  const std::string inline_colour =
      "<meta name=color-scheme content=dark><style>@media (prefers-color-scheme: dark){ "
      ".a{color:#ffffff} .b{color:#ffffff !important} }</style>"
      "<p class=a style=\"color:black\">x</p><p class=b style=\"color:black !important\">y</p>";
  // Without a source the body is its own inline context: the important colour stays.
  const auto kept = prepare_with(inline_colour, std::nullopt);
  // The next lines read through the optional, so an absent result has to end the test here.
  ASSERT_TRUE(kept);
  EXPECT_NE(kept->first.find("color:black !important"), std::string::npos);
  // The source had no !important: the body's is stripped where the dark colour conflicts.
  std::string source = inline_colour;
  // The length 22 is that of the searched text, and the first hit is the paragraph with class b,
  // so the source differs from the body in that one declaration.
  source.replace(source.find("color:black !important"), 22, "color:black");
  const auto stripped = prepare_with(inline_colour, source);
  ASSERT_TRUE(stripped);
  // Only the second paragraph loses something. The first keeps its plain inline colour, which the
  // important declarations written by generate can override.
  EXPECT_EQ(
      stripped->first,
      R"h(<meta content="dark" name="color-scheme"><p class="a" data-ov-m="0" style="color:black">x</p>)h"
      R"h(<p class="b" data-ov-m="1" style="color:black">y</p>)h");
  // The plain dark rule loses to the inline black, and black is then unreadable on the dark
  // background, so the colour walk supplies #e9ebee. The second paragraph's rule is important and
  // brings its own #ffffff.
  EXPECT_THAT(stripped->second.rules.at(0)[0].second, ElementsAre(Pair("color", "#e9ebee")));
  EXPECT_THAT(stripped->second.rules.at(1)[0].second, ElementsAre(Pair("color", "#ffffff")));
  // The value is kept as written up to its last "!", without the white space before it.
  std::string spaced = inline_colour;
  spaced.replace(spaced.find("color:black !important"), 22, "Color: Black\u00A0! IMPORTANT");
  const auto stripped_spaced = prepare_with(spaced, source);
  ASSERT_TRUE(stripped_spaced);
  EXPECT_NE(stripped_spaced->first.find(R"h(data-ov-m="1" style="Color: Black">y</p>)h"),
            std::string::npos)
      << stripped_spaced->first;

  // An element no rule matches that only the colour walk gives a colour: its inline
  // !important is weighed against the source like any other.
  const std::string unmatched =
      "<meta name=color-scheme content=dark><style>@media (prefers-color-scheme: dark){ "
      ".a{color:#ffffff} }</style><p class=a>x</p><p style=\"color:#333333 !important\">y</p>";
  const auto kept_unmatched = prepare_with(unmatched, std::nullopt);
  ASSERT_TRUE(kept_unmatched);
  EXPECT_NE(kept_unmatched->first.find("color:#333333 !important"), std::string::npos);
  // Keeping the inline text does not stop the walk: the sheet still gets a readable colour for
  // this paragraph.
  EXPECT_THAT(kept_unmatched->second.rules.at(1)[0].second, ElementsAre(Pair("color", "#e9ebee")));
  std::string unmatched_source = unmatched;
  // Eleven is the length of the blank and the mark, so the source keeps the same colour without
  // its importance.
  unmatched_source.replace(unmatched_source.find(" !important"), 11, "");
  const auto stripped_unmatched = prepare_with(unmatched, unmatched_source);
  ASSERT_TRUE(stripped_unmatched);
  EXPECT_NE(stripped_unmatched->first.find(R"h(<p data-ov-m="1" style="color:#333333">y</p>)h"),
            std::string::npos);
}

// Inline names are lower-cased as Unicode text, where the Kelvin sign lowers to "k": the
// body's important background colour, plain in the source, loses its "!important".
TEST(MediaPrepare, ImportantInlineNamesLowerCasedAsUnicode) {
  const std::string body =
      "<meta name=color-scheme content=dark><style>@media (prefers-color-scheme: dark){ "
      ".a{background-color:#111111} }</style>"
      "<p class=a style=\"bac\u212Aground-color:#fff !important\">x</p>";
  std::string source = body;
  source.replace(source.find(" !important"), 11, "");
  const auto stripped = prepare_with(body, source);
  ASSERT_TRUE(stripped);
  // Lowering serves the comparison only; the name is written back with its Kelvin sign, and just
  // the mark of importance is cut.
  EXPECT_NE(stripped->first.find("style=\"bac\u212Aground-color:#fff\""), std::string::npos)
      << stripped->first;
}

TEST(MediaPrepare, OwnMarksAreReplaced) {
  const auto prepared = prepare_with(
      "<style>@media (max-width:600px){ .a{padding:1px} }</style><p data-ov-m=7>n</p><p class=a "
      "data-ov-m=9>m</p>",
      std::nullopt);
  ASSERT_TRUE(prepared);
  // A mark that came with the message is removed from the element no rule matches and replaced on
  // the one that takes a rule. Left in place, a foreign number could pick up another element's
  // rules.
  EXPECT_EQ(prepared->first, R"h(<p>n</p><p class="a" data-ov-m="0">m</p>)h");
}

TEST(MediaPrepare, TooManyMatchesIsAbsent) {
  std::string body = "<style>@media (max-width:600px){";
  // Eleven rules that each match 1,900 elements make 20,900 matches, too many for the pass. The
  // result is then absent as a whole and not a sheet cut off partway.
  for (int r = 0; r < 11; ++r) body += ".c" + std::to_string(r) + "{padding:1px} ";
  body += "}</style>";
  std::string classes;
  for (int r = 0; r < 11; ++r) classes += " c" + std::to_string(r);
  for (int i = 0; i < 1900; ++i) body += "<i class=\"" + classes + "\"></i>";
  EXPECT_EQ(prepare_with(body, std::nullopt), std::nullopt);
}

// Each limit of the pass on hostile style text: what is past it is dropped, or the whole
// result is absent.
TEST(MediaPrepare, LimitsDropThePartPastThemOrTheWholeResult) {
  const auto block = [](std::string_view condition, std::string_view rules) {
    return "@media " + std::string(condition) + "{" + std::string(rules) + "}";
  };
  // The item receives its index, so the rows can make distinct conditions and selectors as well as
  // plain repeats.
  const auto repeat = [](int n, const std::function<std::string(int)>& item) {
    std::string out;
    for (int i = 0; i < n; ++i) out += item(i);
    return out;
  };
  // A thousand open divs give the descendant selector div .a a long chain of ancestors, so the
  // matching cost grows with depth as well as with the number of rules.
  std::string nested;
  for (int i = 0; i < 1000; ++i) nested += "<div>";
  nested += "<p class=a>x</p>";
  for (int i = 0; i < 1000; ++i) nested += "</div>";
  struct Case {
    const char* name;
    std::string style;
    std::string elements;
    std::optional<std::size_t> conditions;  // none: the result is absent
    std::size_t marks = 0;
    Pairs first = {};  // the first marked element's pairs of its first condition
  };
  // Past a limit the excess is lost and the rest stays: 17 conditions leave 16 and 5,001 elements
  // leave 5,000 marks. Where the excess held the only match, such as the ninth selector .a8 or the
  // 401st rule .b, nothing remains and the result is absent. The matching cost works differently:
  // 70 rules on the deep tree pass, while 90 cancel the result.
  const Case cases[] = {
      {"a 17th condition is skipped",
       repeat(17,
              [&](int i) {
                // The widths run from 1 to 17, so the conditions differ and none is merged before
                // the limit is reached.
                return block("(max-width:" + std::to_string(i + 1) + "px)", ".a{padding:1px}");
              }),
       "<p class=a>x</p>",
       16,
       1,
       {{"padding", "1px"}}},
      {"a 25th declaration is ignored",
       block("(max-width:600px)",
             ".a{" + repeat(24, [](int) { return std::string("padding:1px;"); }) + "margin:2px}"),
       "<p class=a>x</p>",
       1,
       1,
       {{"padding", "1px"}}},
      {"a 9th selector is ignored",
       block("(max-width:600px)",
             repeat(9, [](int i) { return ".a" + std::to_string(i) + ","; }) + ".z{padding:1px}"),
       "<p class=a8>x</p>", std::nullopt},
      {"an 8th selector is used",
       block("(max-width:600px)",
             repeat(7, [](int i) { return ".a" + std::to_string(i) + ","; }) + ".z{padding:1px}"),
       "<p class=z>x</p>",
       1,
       1,
       {{"padding", "1px"}}},
      {"a 401st rule is ignored",
       block("(max-width:600px)",
             repeat(400, [](int) { return std::string(".a{padding:1px}"); }) + ".b{margin:1px}"),
       "<p class=b>x</p>", std::nullopt},
      {"marks stop at 5000",
       block("(max-width:600px)", ".a{padding:1px}"),
       repeat(5001, [](int) { return std::string("<i class=a></i>"); }),
       1,
       5000,
       {{"padding", "1px"}}},
      {"a matching cost under the guard",
       block("(max-width:600px)",
             repeat(70, [](int) { return std::string("div .a{padding:1px}"); })),
       nested,
       1,
       1,
       {{"padding", "1px"}}},
      {"a matching cost over the guard is absent",
       block("(max-width:600px)",
             repeat(90, [](int) { return std::string("div .a{padding:1px}"); })),
       nested, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto prepared = prepare_with("<style>" + c.style + "</style>" + c.elements, std::nullopt);
    if (!c.conditions) {
      EXPECT_EQ(prepared, std::nullopt) << c.name;
      continue;
    }
    ASSERT_TRUE(prepared) << c.name;
    EXPECT_EQ(prepared->second.conditions.size(), *c.conditions) << c.name;
    EXPECT_EQ(prepared->second.rules.size(), c.marks) << c.name;
    // The two checks below read the first entry of the map, which an empty one does not have.
    ASSERT_FALSE(prepared->second.rules.empty()) << c.name;
    // The marked element must appear under each condition that was kept, so for the first row it
    // holds 16 entries.
    EXPECT_EQ(prepared->second.rules.begin()->second.size(), *c.conditions) << c.name;
    EXPECT_EQ(prepared->second.rules.begin()->second[0].second, c.first) << c.name;
  }
}

TEST(MediaBlock, Generate) {
  MediaSheet sheet;
  sheet.conditions = {"(max-width:600px)", std::string(kDarkCondition)};
  sheet.rules[0] = {{0, {{"padding-top", "4px"}}}};
  sheet.rules[2] = {{1, {{"color", "#e9ebee"}}}};
  // The second argument lists the marks found in the body with their inline styles. Mark 5 has no
  // rules in the sheet, so nothing is written.
  EXPECT_EQ(generate(sheet, {{5, ""}}), std::nullopt);
  // Width rules go into an @media block, while dark rules get the data-ov-dark prefix instead of a
  // query, so they apply when an ancestor carries that attribute. The declarations are important
  // because they have to beat inline styles.
  EXPECT_EQ(
      generate(sheet, {{0, ""}, {2, ""}}),
      R"h(<style data-orvel-media="1">@media (max-width:600px){[data-ov-m="0"]{padding-top:4px!important;}})h"
      R"h([data-ov-dark] [data-ov-m="2"]{color:#e9ebee!important;}</style>)h");

  MediaSheet hide;
  hide.conditions = {std::string(kDarkCondition)};
  hide.rules[0] = {{0, {{"display", "none"}, {"color", "#fff"}}}};
  hide.rules[1] = {{0, {{"display", "none"}}}};
  // Hiding a visible element is refused. Mark 0 keeps its colour and mark 1 loses its one
  // declaration, so its rule disappears.
  EXPECT_EQ(
      generate(hide, {{0, ""}, {1, ""}}),
      R"h(<style data-orvel-media="1">[data-ov-dark] [data-ov-m="0"]{color:#fff!important;}</style>)h");
  hide.rules[2] = {{0, {{"display", "block"}}}};
  // A dark rule that would show an element counts only when its mark is in the body.
  EXPECT_EQ(
      generate(hide, {{0, ""}, {1, ""}}),
      R"h(<style data-orvel-media="1">[data-ov-dark] [data-ov-m="0"]{color:#fff!important;}</style>)h");
  // Now a dark rule shows mark 2, so hiding is allowed, but just for mark 1, which its inline
  // style already hides. Mark 0 is visible and loses its whole rule this time, colour included.
  EXPECT_EQ(
      generate(hide, {{0, ""}, {1, "display:none"}, {2, ""}}),
      // Mark 0 would newly hide its visible element and is left out.
      R"h(<style data-orvel-media="1">[data-ov-dark] [data-ov-m="1"]{display:none!important;}[data-ov-dark] [data-ov-m="2"]{display:block!important;}</style>)h");

  MediaSheet shrink;
  shrink.conditions = {"(max-width:600px)"};
  shrink.rules[0] = {{0, {{"font-size", "0"}}}};
  // A font size of 0 makes text vanish as surely as display:none, so it is dropped for a visible
  // element. On an element that is already hidden it changes nothing and may stay.
  EXPECT_EQ(generate(shrink, {{0, "color:red"}}), std::nullopt);
  EXPECT_NE(generate(shrink, {{0, "visibility:hidden"}}), std::nullopt);

  MediaSheet unsafe;
  unsafe.conditions = {"(max-width:600px)"};
  unsafe.rules[0] = {{0, {{"width", "</style>"}}}};
  // This value would end the style element early and let the rest be read as markup, so its rule
  // is not written.
  EXPECT_EQ(generate(unsafe, {{0, ""}}), std::nullopt);
}

// The size guard counts each rule without its closing brace, with the condition's length;
// the first rule past it ends its condition, and the next condition still gets its rules.
TEST(MediaBlock, SizeGuardStopsOnlyItsCondition) {
  // "[data-ov-m="0"]{padding-top:" + value + "!important;" is 39 bytes besides the value, and
  // the condition is 17: a value of 65,463 bytes comes to 65,519.
  for (const auto& [length, written] :
       std::vector<std::pair<std::size_t, bool>>{{65463, true}, {65464, false}}) {
    MediaSheet sheet;
    sheet.conditions = {"(max-width:600px)"};
    sheet.rules[0] = {{0, {{"padding-top", std::string(length, '1')}}}};
    // One byte more brings the count to 65,520, which is already refused, and with no other rule
    // in the sheet nothing is written.
    EXPECT_EQ(generate(sheet, {{0, ""}}).has_value(), written) << length;
  }
  MediaSheet sheet;
  sheet.conditions = {"(max-width:600px)", "(max-width:300px)"};
  sheet.rules[0] = {{0, {{"padding-top", "1px"}}}};
  // This value breaks the size guard for the first condition. Mark 2 would fit by itself but comes
  // after it in the same condition and is lost too, while mark 0 was written before and stays.
  sheet.rules[1] = {{0, {{"padding-top", std::string(65500, '1')}}}};
  sheet.rules[2] = {{0, {{"padding-top", "2px"}}}};
  sheet.rules[3] = {{1, {{"padding-top", "3px"}}}};
  EXPECT_EQ(
      generate(sheet, {{0, ""}, {1, ""}, {2, ""}, {3, ""}}),
      R"h(<style data-orvel-media="1">@media (max-width:600px){[data-ov-m="0"]{padding-top:1px!important;}})h"
      R"h(@media (max-width:300px){[data-ov-m="3"]{padding-top:3px!important;}}</style>)h");
}

TEST(MediaBlock, SplitAndParseOwn) {
  // The text inside the block and the body after it come back apart, with the tags in neither. The
  // data attribute is what tells an own block from a sender's style, and the closing tag is
  // required.
  EXPECT_EQ(split_own(R"h(<style data-orvel-media="1">x</style><p>b</p>)h"),
            (std::pair<std::optional<std::string>, std::string>{"x", "<p>b</p>"}));
  EXPECT_EQ(split_own(R"h(<style data-orvel-media="1">x<p>b</p>)h").first, std::nullopt);
  EXPECT_EQ(split_own("<style>x</style>").first, std::nullopt);

  MediaSheet sheet;
  sheet.conditions = {std::string(kDarkCondition), "(max-width:600px)"};
  sheet.rules[0] = {{0, {{"color", "#e9ebee"}}}, {1, {{"padding-top", "4px"}}}};
  const auto block = generate(sheet, {{0, ""}});
  ASSERT_TRUE(block);
  const auto [style_text, rest] = split_own(*block + "<p>b</p>");
  ASSERT_TRUE(style_text);
  const MediaSheet back = parse_own(*style_text);
  // The sheet had the dark condition first, but its rules are written without a query and its
  // condition is appended last on reading. The indexes swap with it: width is 0 and dark is 1, so
  // a round trip keeps the meaning and not the numbering.
  EXPECT_THAT(back.conditions, ElementsAre("(max-width:600px)", std::string(kDarkCondition)));
  EXPECT_THAT(back.rules.at(0), ElementsAre(Pair(0u, ElementsAre(Pair("padding-top", "4px"))),
                                            Pair(1u, ElementsAre(Pair("color", "#e9ebee")))));
  // A seven-digit mark, a class and another attribute are not shapes that generate writes, so the
  // rules are skipped and the sheet has none.
  EXPECT_TRUE(
      parse_own(
          R"h(@media (max-width:1px){[data-ov-m="1234567"]{padding:1px} .x{padding:1px} [id="1"]{padding:1px}})h")
          .rules.empty());
}

// Reading a stored block back keeps only what the generator could have written.
TEST(MediaBlock, ParseOwnTakesOnlyGeneratedShapes) {
  // One list holds 24 declarations that are accepted, the other 24 that are refused; together they
  // show what the limit of 24 counts.
  std::string many_media, many_dark;
  for (int i = 0; i < 24; ++i) {
    many_media += "padding-top:" + std::to_string(i) + "px;";
    many_dark += "position:fixed;";
  }
  const std::string dark(kDarkCondition);
  struct Case {
    std::string name;
    std::string text;
    MediaSheet want;
  };
  // The two limits count different things. In a width rule the refused position:fixed uses up no
  // place, so 24 paddings follow it and 99px is the one cut off. In a dark rule refused
  // declarations count as well, so the colour in 25th place is not reached and the sheet stays
  // empty.
  const std::vector<Case> cases = {
      {"a repeated condition is skipped, not merged",
       R"(@media (max-width:600px){[data-ov-m="1"]{padding:1px}})"
       R"(@media (max-width:600px){[data-ov-m="2"]{padding:2px}})",
       {{"(max-width:600px)"}, {{1, {{0, {{"padding", "1px"}}}}}}}},
      {"selectors trimmed of any white space; six digits at most",
       "@media (max-width:600px){\u00a0[data-ov-m=\"000001\"]\u3000{padding:1px}"
       "[data-ov-m=\"1234567\"]{padding:2px}}",
       {{"(max-width:600px)"}, {{1, {{0, {{"padding", "1px"}}}}}}}},
      {"dark rules after the prefix, its rest trimmed; the dark condition appended",
       R"([data-ov-dark]  [data-ov-m="2"]{color:#fff}[data-ov-dark][data-ov-m="3"]{color:#fff})",
       {{dark}, {{2, {{0, {{"color", "#fff"}}}}}}}},
      {"media rules stop at 24 accepted pairs",
       "@media (max-width:600px){[data-ov-m=\"1\"]{position:fixed;" + many_media +
           "padding-top:99px}}",
       {{"(max-width:600px)"},
        {{1,
          {{0,
            [] {
              // Repeated names are kept in their order and not merged, so the expected list holds
              // the same property 24 times, from 0px to 23px.
              Pairs p;
              for (int i = 0; i < 24; ++i) p.emplace_back("padding-top", std::to_string(i) + "px");
              return p;
            }()}}}}}},
      {"dark rules read only their first 24 declarations",
       "[data-ov-dark] [data-ov-m=\"1\"]{" + many_dark + "color:#fff}",
       {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_own(c.text), c.want) << c.name;
  }
}

// The bounds of a stored block: its length, an unsafe "<", and the 16 conditions a dark rule
// must also fit in.
TEST(MediaBlock, ParseOwnBounds) {
  const std::string rule = R"(@media (max-width:600px){[data-ov-m="1"]{padding:1px}})";
  std::string conditions;
  // Seventeen different widths with the marks 0 to 16, followed by a dark rule for mark 40. With
  // 16 places, mark 16 and mark 40 both fall away, which leaves 16 conditions and 16 marks.
  for (int i = 0; i < 17; ++i) {
    conditions += "@media (max-width:" + std::to_string(100 + i) + "px){[data-ov-m=\"" +
                  std::to_string(i) + "\"]{padding:1px}}";
  }
  conditions += R"([data-ov-dark] [data-ov-m="40"]{color:#fff})";
  struct Case {
    std::string name;
    std::string text;
    std::size_t conditions;
    std::size_t marks;
  };
  // The blanks bring the text to exactly 65,536 bytes, the largest size read; one more gives an
  // empty sheet instead of a shortened one. A "<" voids the block even inside a comment, because
  // an HTML parser does not know CSS comments.
  const std::vector<Case> cases = {
      {"65,536 bytes read", rule + std::string(65536 - rule.size(), ' '), 1, 1},
      {"65,537 bytes give nothing", rule + std::string(65537 - rule.size(), ' '), 0, 0},
      {"a \"<\" anywhere gives nothing", rule + "/*<*/", 0, 0},
      {"the 17th condition and a dark rule past 16 are skipped", conditions, 16, 16},
  };
  for (const Case& c : cases) {
    const MediaSheet sheet = parse_own(c.text);
    EXPECT_EQ(sheet.conditions.size(), c.conditions) << c.name;
    EXPECT_EQ(sheet.rules.size(), c.marks) << c.name;
  }
}

}  // namespace
}  // namespace orvel::html::media
