/*
 * Checks how inline style text is split into declarations, read as lengths and colours, and
 * filtered. `declarations` returns trimmed, lower-cased pairs, while `sanitize` keeps the wording
 * of what it lets through and drops any other declaration whole. A URL gets through `sanitize`
 * only when the `UrlRewriter` passed to it supplies a replacement, so the tests pass in lambdas
 * that replace, refuse or return unusable text. Most readers answer `std::nullopt` for what they
 * cannot read, and `sanitize` does so when no declaration is left.
 */
#include "orvel/html/style.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "unicode.h"

namespace orvel::html::style {
namespace {

using ::testing::ElementsAre;
using ::testing::FloatEq;
using ::testing::Optional;

TEST(StyleDeclarations, SplitsTrimsLowersAndDropsImportant) {
  // A part without a colon and a part without a name are both dropped, while a name with an empty
  // value, as in "a:" below, is kept.
  EXPECT_THAT(declarations(" Color : Red ;; nocolon; :x; Background: URL(A.png) !important"),
              ElementsAre(Declaration{"color", "red"}, Declaration{"background", "url(a.png)"}));
  EXPECT_THAT(declarations("a: b!  IMPORTANT"), ElementsAre(Declaration{"a", "b"}));
  // Without the exclamation mark the word is an ordinary part of the value.
  EXPECT_THAT(declarations("a: b important"), ElementsAre(Declaration{"a", "b important"}));
  EXPECT_THAT(declarations("a:"), ElementsAre(Declaration{"a", ""}));
}

TEST(StyleDeclarations, ReadsCommentsAndStringsAsTheWebViewDoes) {
  struct Case {
    std::string_view style;
    std::vector<Declaration> read;
  };
  // Escapes are resolved before names are compared, so "dis\\play" reads as display. A comment
  // between two values leaves a space, which keeps 1px and 2px apart. An unclosed brace runs to
  // the end of the style, while a closer without an opener is plain text.
  const Case cases[] = {
      {"display:none/**/", {{"display", "none"}}},
      {"display:/**/none", {{"display", "none"}}},
      {"display/**/:none", {{"display", "none"}}},
      {"color:red/* ; display:block */;display:none", {{"color", "red"}, {"display", "none"}}},
      {"font-family:'a;b:c';color:red", {{"font-family", "'a;b:c'"}, {"color", "red"}}},
      {"background:url(a;b);color:red", {{"background", "url(a;b)"}, {"color", "red"}}},
      {"color:red/**/!important", {{"color", "red"}}},
      {"dis\\play:n\\one", {{"display", "none"}}},
      {"margin:1px/**/2px", {{"margin", "1px 2px"}}},
      // A block is one value whatever else the style holds: a ';' inside it ends nothing.
      {"display:none;x:{;display:block;}", {{"display", "none"}, {"x", "{;display:block;}"}}},
      {"x:[;display:none]", {{"x", "[;display:none]"}}},
      {"x:{;display:none", {{"x", "{;display:none"}}},
      {"a:b}c;d:e]", {{"a", "b}c"}, {"d", "e]"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(declarations(c.style), c.read) << c.style;
}

TEST(StyleLength, Units) {
  EXPECT_THAT(length_px("12px"), Optional(FloatEq(12)));
  EXPECT_THAT(length_px("12 px"), Optional(FloatEq(12)));
  // Points are multiplied by 1.333, not by the exact 4/3. On the next lines em and rem both stand
  // for 16px, so 1.5 of either is 24.
  EXPECT_THAT(length_px("9pt"), Optional(FloatEq(9 * 1.333f)));
  EXPECT_THAT(length_px("1.5em"), Optional(FloatEq(24)));
  EXPECT_THAT(length_px("1.5rem"), Optional(FloatEq(24)));
  EXPECT_THAT(length_px("0"), Optional(FloatEq(0)));
  // A bare number is taken as pixels. A percentage has nothing to be measured against here and
  // gives no value.
  EXPECT_THAT(length_px("7"), Optional(FloatEq(7)));
  EXPECT_THAT(length_px("-3px"), Optional(FloatEq(-3)));
  EXPECT_EQ(length_px("50%"), std::nullopt);
  EXPECT_EQ(length_px("auto"), std::nullopt);
  EXPECT_EQ(length_px(""), std::nullopt);
}

TEST(StyleColour, TransparentSafeAndParsed) {
  EXPECT_TRUE(is_transparent("  TRANSPARENT "));
  // An empty value counts as transparent, yet #0000 does not, although `parse_rgb` reads its alpha
  // as 0.
  EXPECT_TRUE(is_transparent(""));
  EXPECT_FALSE(is_transparent("#0000"));

  EXPECT_EQ(safe_color("#ABC"), "#abc");
  EXPECT_EQ(safe_color("#abcde"), std::nullopt);
  EXPECT_EQ(safe_color("RGB(1, 2, 3)"), "rgb(1, 2, 3)");
  // Nothing may follow the closing parenthesis. On the next line the "deg" unit is what has the
  // colour refused.
  EXPECT_EQ(safe_color("rgb(1,2,3); x"), std::nullopt);
  EXPECT_EQ(safe_color("hsl(10deg, 1%, 2%)"), std::nullopt);
  EXPECT_EQ(safe_color("Tomato"), "tomato");
  EXPECT_EQ(safe_color("red(1)"), std::nullopt);
  EXPECT_EQ(safe_color(std::string(65, 'a')), std::nullopt);

  EXPECT_EQ(parse_rgb("#fff"), (Rgba{255, 255, 255, 255}));
  EXPECT_EQ(parse_rgb("#0000"), (Rgba{0, 0, 0, 0}));
  // Half of 255 is 127.5, which rounds up to 128.
  EXPECT_EQ(parse_rgb("rgba(255,255,255,0.5)"), (Rgba{255, 255, 255, 128}));
  EXPECT_EQ(parse_rgb("rgb(100% 0% 0% / 50%)"), (Rgba{255, 0, 0, 128}));
  EXPECT_EQ(parse_rgb("red"), std::nullopt);
  EXPECT_EQ(parse_rgb("rgb(1, 2)"), std::nullopt);
  EXPECT_EQ(parse_rgb("white !important"), (Rgba{255, 255, 255, 255}));
}

TEST(StyleClips, OverflowWithHeight) {
  // Clipping needs two things: an overflow that cuts off, and a height or maximum height that
  // reads as a length. The length need not be small, as the 200px below shows, and a width does
  // not serve.
  EXPECT_TRUE(clips("overflow:hidden;height:0"));
  EXPECT_TRUE(clips("overflow-y:clip;max-height:200px"));
  EXPECT_FALSE(clips("overflow:hidden"));
  EXPECT_FALSE(clips("overflow:auto;height:0"));
  EXPECT_FALSE(clips("overflow:hidden;width:0"));
}

TEST(StyleSanitize, DropsUnsafeDeclarations) {
  struct Case {
    std::string_view in;
    std::optional<std::string> out;
  };
  // An offending declaration goes alone and its neighbours stay, each closed with a semicolon.
  // Without a rewriter every URL is refused, even deep inside a gradient. Heights in vh, dvh or
  // vmax are refused while a width in vw passes. Both a backslash escape and an @ rule cost the
  // declaration. A removed comment leaves a space, as in "display: none".
  const Case cases[] = {
      {"color: red; background: url(http://x/a.png)", "color: red;"},
      {"width: expression(alert(1)); color: red", "color: red;"},
      {"background: linear-gradient(red, url(x.png))", std::nullopt},
      {"background-image: IMAGE-SET('a.png' 1x)", std::nullopt},
      {"behavior: x; -moz-binding: y; cursor: z; content: 'q'; -ms-filter: a", std::nullopt},
      {"-webkit-text-size-adjust: none", "-webkit-text-size-adjust: none;"},
      {"height: 100vh", std::nullopt},
      {"height: 100DVH", std::nullopt},
      {"height: 50vmax", std::nullopt},
      {"width: 100vw", "width: 100vw;"},
      {"font-family: \\41rial", std::nullopt},
      {"@import x; color: red", "color: red;"},
      {" ; ;color:red;; ", "color:red;"},
      {"color:red/**/;display:/* x */none", "color:red;display: none;"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize(c.in), c.out) << c.in;
}

TEST(StyleSanitize, RewritesOneBackgroundUrl) {
  // Returns the same address for any URL, so the expected text shows only where the replacement
  // lands and how it is quoted.
  const UrlRewriter local = [](std::string_view) {
    return std::string("orvel-img://localhost/r/t1");
  };
  EXPECT_EQ(sanitize("background-image: url( 'http://x/a.png' ) no-repeat; color:red", local),
            "background-image: url(\"orvel-img://localhost/r/t1\") no-repeat;color:red;");
  EXPECT_EQ(sanitize("background: url(http://x/a.png)", local),
            "background: url(\"orvel-img://localhost/r/t1\");");
  // A declaration may carry only one URL, and border-image may not carry any, even with a willing
  // rewriter.
  EXPECT_EQ(sanitize("background: url(a) , url(b)", local), std::nullopt);
  EXPECT_EQ(sanitize("border-image: url(a)", local), std::nullopt);
  // The replacement is written between double quotes, so a quote inside it would end the string
  // early.
  const UrlRewriter quote = [](std::string_view) { return std::string("a\"b"); };
  EXPECT_EQ(sanitize("background: url(a)", quote), std::nullopt);
  // One byte more than the 2048 that the edge tests show to be accepted.
  const UrlRewriter huge = [](std::string_view) { return std::string(2049, 'a'); };
  EXPECT_EQ(sanitize("background: url(a)", huge), std::nullopt);
  const UrlRewriter refuse = [](std::string_view) { return std::optional<std::string>(); };
  EXPECT_EQ(sanitize("background: url(a)", refuse), std::nullopt);
}

TEST(StyleScanUrls, ListsUrlsAndFlagsUnsafe) {
  // Two URLs in one declaration do not make the scan unsafe, though `sanitize` would drop that
  // declaration.
  const UrlScan both = scan_urls("background: url('a.png'), url(b.png)");
  EXPECT_THAT(both.urls, ElementsAre("a.png", "b.png"));
  EXPECT_FALSE(both.unsafe);
  EXPECT_TRUE(scan_urls("background: url('a' 'b')").unsafe);
  EXPECT_TRUE(scan_urls("@import 'x'").unsafe);
}

TEST(StyleDropDeclarations, ByNeedle) {
  // The needle is looked for in each declaration's text. Empty parts vanish, the rest is trimmed
  // and closed with a semicolon, and no value comes back when every declaration is dropped.
  EXPECT_EQ(strip_declarations_containing(
                " color:red ; background:url(orvel-img://localhost/r/x);; margin:0;", "orvel-img"),
            "color:red;margin:0;");
  EXPECT_EQ(strip_declarations_containing("background:url(orvel-img://x)", "orvel-img"),
            std::nullopt);
}

// Whole numbers are read without the general path; both must give the same value, the sign of
// a negative zero and the refusals included, on both sides of the digit count where they meet.
TEST(StyleNumbers, WholeNumbersReadLikeEveryOtherDecimal) {
  struct Case {
    std::string text;
    std::optional<double> value;
  };
  // Fifteen nines fit in a double exactly. Sixteen nines are past 2^53, about 9.007e15, and round
  // to 1e16, just as the literal beside them does.
  const std::vector<Case> cases = {
      {"0", 0.0},
      {"-0", -0.0},
      {"+7", 7.0},
      {"007", 7.0},
      {"552", 552.0},
      {"999999999999999", 999999999999999.0},
      {"9999999999999999", 9999999999999999.0},
      {"12345678901234567890", 12345678901234567890.0},
      {"1.5", 1.5},
      {".5", 0.5},
      {"1e3", 1000.0},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {"12a", std::nullopt},
      {"1 2", std::nullopt},
      {"\xd9\xa3", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = unicode::parse_decimal(c.text);
    // Stops the test on a mismatch, since the lines below dereference both values.
    ASSERT_EQ(got.has_value(), c.value.has_value()) << c.text;
    if (!got) continue;
    EXPECT_EQ(*got, *c.value) << c.text;
    // 0.0 and -0.0 compare as equal, so the sign needs a check of its own.
    EXPECT_EQ(std::signbit(*got), std::signbit(*c.value)) << c.text;
  }
  EXPECT_EQ(unicode::parse_decimal("-INF"), -std::numeric_limits<double>::infinity());
}

// The edges of each reading: white space of any kind, bytes that are not ASCII, the byte limits
// on either side and the forms that only just read.
TEST(StyleEdges, UnicodeSpaceLimitsAndRounding) {
  EXPECT_THAT(declarations("\u3000Color\u00A0:\u2028Red\u0085"),
              ElementsAre(Declaration{"color", "red"}));
  EXPECT_THAT(declarations("COLOR: R\u00D6D"), ElementsAre(Declaration{"color", "r\u00D6d"}));
  EXPECT_THAT(declarations("a: b\u3000!\u2007important"), ElementsAre(Declaration{"a", "b"}));

  EXPECT_THAT(length_px("\u300012px\u00A0"), Optional(FloatEq(12)));
  EXPECT_THAT(length_px("1.5\u2007rem"), Optional(FloatEq(24)));
  EXPECT_THAT(length_px("1e1px"), Optional(FloatEq(10)));
  // Half of the 16px em is 8px; a sign and a missing leading zero are both accepted.
  EXPECT_THAT(length_px("+.5em"), Optional(FloatEq(8)));
  EXPECT_EQ(length_px("inf"), std::numeric_limits<float>::infinity());
  // `length_px` does not fold case itself. Values that come from `declarations` are already
  // lower-cased.
  EXPECT_EQ(length_px("12PX"), std::nullopt);

  EXPECT_EQ(safe_color("\u00A0#ABCDEF\u3000"), "#abcdef");
  EXPECT_EQ(safe_color("#ABCDEF12"), "#abcdef12");
  EXPECT_EQ(safe_color("#abcdef1"), std::nullopt);
  EXPECT_EQ(safe_color("rgb()"), "rgb()");
  // A minus sign is refused here, while `parse_rgb` below reads one and clamps the result.
  EXPECT_EQ(safe_color("rgba(1, 2, -3)"), std::nullopt);
  EXPECT_EQ(safe_color("HSLA(1 2% 3% / .5)"), "hsla(1 2% 3% / .5)");
  // "rgb(" and ")" take 5 characters, so 59 digits make 64, the longest text accepted, and 60
  // digits go over it.
  EXPECT_EQ(safe_color("rgb(" + std::string(59, '1') + ")"), "rgb(" + std::string(59, '1') + ")");
  EXPECT_EQ(safe_color("rgb(" + std::string(60, '1') + ")"), std::nullopt);
  // A bare name has a tighter limit: 32 letters pass and 33 do not.
  EXPECT_EQ(safe_color(std::string(32, 'A')), std::string(32, 'a'));
  EXPECT_EQ(safe_color(std::string(33, 'a')), std::nullopt);
  EXPECT_EQ(safe_color("r\u00E9d"), std::nullopt);

  EXPECT_EQ(parse_rgb("#FFF"), (Rgba{255, 255, 255, 255}));
  EXPECT_EQ(parse_rgb("WHITE !important!important"), (Rgba{255, 255, 255, 255}));
  EXPECT_EQ(parse_rgb("\u3000GhostWhite\u00A0"), (Rgba{248, 248, 255, 255}));
  // Halves round away from zero. Rounding to the nearest even number would give 0, 2, 2 instead.
  EXPECT_EQ(parse_rgb("rgb(0.5, 1.5, 2.5)"), (Rgba{1, 2, 3, 255}));
  // 50% and 90% of 255 are halves exactly, which a product with 2.55 falls just short of.
  EXPECT_EQ(parse_rgb("rgb(50%, 90%, 10%)"), (Rgba{128, 230, 26, 255}));
  // Channels are clamped to 0 and 255, the alpha of 4 to full, and the fifth number is ignored.
  EXPECT_EQ(parse_rgb("rgb(300, -5, 0, 4, 9)"), (Rgba{255, 0, 0, 255}));
  EXPECT_EQ(parse_rgb("rgba(0 0 0 / 0.5) !important"), (Rgba{0, 0, 0, 128}));
  EXPECT_EQ(parse_rgb("rgba(0,0,0,-1)"), (Rgba{0, 0, 0, 0}));
  EXPECT_EQ(parse_rgb("rgb(x, 1, 2)"), std::nullopt);
  EXPECT_EQ(parse_rgb("rgb(1, 2, 3, y)"), std::nullopt);
  EXPECT_EQ(parse_rgb("#ggg"), std::nullopt);
  EXPECT_EQ(parse_rgb("#12345"), std::nullopt);
  EXPECT_EQ(parse_rgb("hsl(0, 0%, 100%)"), std::nullopt);

  // A form feed separates the two overflow words, so "hidden" is seen. The no-break space on the
  // next line joins them into one word that matches nothing.
  EXPECT_TRUE(clips("overflow:auto\fhidden;height:1px"));
  EXPECT_FALSE(clips("overflow:auto\u00A0hidden;height:1px"));
  EXPECT_TRUE(clips("OVERFLOW-X: HIDDEN; Max-Height: 1e1pt"));
  EXPECT_FALSE(clips("overflow:hidden;height:auto"));
}

// Case in names and functions, units inside functions, control characters of the C1 range in
// a replacement and the replacement length limit itself.
TEST(StyleSanitize, EdgesOfCaseNestingAndReplacements) {
  const UrlRewriter local = [](std::string_view) { return std::string("orvel-img://l/t"); };
  struct Case {
    std::string_view in;
    std::optional<std::string> out;
  };
  // The limit of one URL holds for each declaration, so two declarations can each have theirs
  // replaced. Even an empty URL is offered to the rewriter. Function names and units match in any
  // case, and a unit is compared whole: 100Svh is refused while 1xvh passes. In the row with a
  // comment, the space it leaves joins the spaces around it, which makes three.
  const Case cases[] = {
      {"BACKGROUND: URL('a')", "BACKGROUND: url(\"orvel-img://l/t\");"},
      {"background:url(a);background-image:url(b)",
       "background:url(\"orvel-img://l/t\");background-image:url(\"orvel-img://l/t\");"},
      {"height: calc(100vh - 10px)", std::nullopt},
      {"height: 100Svh", std::nullopt},
      {"height: 100vi", "height: 100vi;"},
      {"background: url('a') /* x */ , red", "background: url(\"orvel-img://l/t\")   , red;"},
      {"background: url(  )", "background: url(\"orvel-img://l/t\");"},
      {"color: red; -MS-filter: x", "color: red;"},
      {"background: url('a' 'b')", std::nullopt},
      // The name is the declaration's first identifier, wherever its URL stands.
      {"url(a) background: red", "url(\"orvel-img://l/t\") background: red;"},
      // Unsafe tokens and viewport units count at any depth of a block.
      {"color: rgb([@x] 1 2); margin: 0", "margin: 0;"},
      {"height: max([1lvmin], 2px)", std::nullopt},
      {"height: 1xvh", "height: 1xvh;"},
      {"color: red\u3000;", "color: red;"},
      {"background: url('a\\b')", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize(c.in, local), c.out) << c.in;
  // U+0085 is a control character and costs the declaration, whereas the line separator U+2028
  // below is written out unchanged.
  const UrlRewriter c1 = [](std::string_view) { return std::string("a\u0085b"); };
  EXPECT_EQ(sanitize("background: url(a)", c1), std::nullopt);
  const UrlRewriter ls = [](std::string_view) { return std::string("a\u2028b"); };
  EXPECT_EQ(sanitize("background: url(a)", ls), "background: url(\"a\u2028b\");");
  // An empty replacement is treated like a refusal.
  const UrlRewriter none = [](std::string_view) { return std::string(); };
  EXPECT_EQ(sanitize("background: url(a)", none), std::nullopt);
  const UrlRewriter max = [](std::string_view) { return std::string(2048, 'a'); };
  EXPECT_TRUE(sanitize("background: url(a)", max).has_value());
  // The URL inside `image-set` is still listed, although the function around it makes the whole
  // scan unsafe.
  const UrlScan nested = scan_urls("background: image-set(url('n') 1x)");
  EXPECT_THAT(nested.urls, ElementsAre("n"));
  EXPECT_TRUE(nested.unsafe);
  const UrlScan scan = scan_urls("a: URL('x') b: image(y)");
  EXPECT_THAT(scan.urls, ElementsAre("x"));
  EXPECT_TRUE(scan.unsafe);
}

// The name is read from the declaration's own tokens: an identifier inside a function or a
// block ahead of them names nothing.
TEST(StyleSanitize, NameIsTheFirstIdentifierOutsideBlocks) {
  const UrlRewriter local = [](std::string_view) { return std::string("orvel-img://l/t"); };
  struct Case {
    std::string_view in;
    std::optional<std::string> out;
  };
  // In the first row the name is color, not the background inside x( ), so its URL is refused. In
  // the fifth row the places are swapped and the URL is replaced. The last row goes because its
  // name is cursor, whatever stands in the function before it.
  const Case cases[] = {
      {"x(background) color: url(a)", std::nullopt},
      {"[background-image] color: url('a')", std::nullopt},
      {"x(cursor) color: red", "x(cursor) color: red;"},
      {"{content} margin: 0", "{content} margin: 0;"},
      {"x(color) background: url(a)", "x(color) background: url(\"orvel-img://l/t\");"},
      {"x(color) cursor: y", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize(c.in, local), c.out) << c.in;
}

// White space outside ASCII is part of a CSS name, yet trimmed off the kept text: a name that
// only the trimming makes is checked like any other.
TEST(StyleSanitize, NamesBareAfterTrimmingAreCheckedToo) {
  struct Case {
    std::string_view in;
    std::optional<std::string> out;
  };
  const Case cases[] = {
      {"\u00A0cursor: none", std::nullopt},
      {"\u3000\u2028content: 'x'; color: red", "color: red;"},
      {"\u0085 cursor: none", std::nullopt},
      {"/**/\u2007-MS-filter: a", std::nullopt},
      {"\u00A0behavior: b", std::nullopt},
      {"\u00A0color: red", "color: red;"},
      {"cursor\u00A0: none", "cursor\u00A0: none;"},
      {"\u00A0 color: red", "color: red;"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize(c.in), c.out) << c.in;
}

// The rewriter is offered each URL of a background declaration until one is replaced; the
// declaration goes as soon as one is refused or a second one follows a replacement.
TEST(StyleSanitize, RewriterSeesUrlsUntilOneIsReplaced) {
  struct Case {
    std::string_view in;
    std::vector<std::string> offered;
  };
  // A refusal does not end the offers, so "b" is still seen after "no", but a replacement does.
  // The malformed url('x' 'y') is never offered. The count starts afresh with each declaration.
  const Case cases[] = {
      {"background: url(no), url(b)", {"no", "b"}},
      {"background: url(no), url('no'), url(c)", {"no", "no", "c"}},
      {"background: url(b), url(c)", {"b"}},
      {"background: url('x' 'y'), url(b), url(c)", {"b"}},
      {"background: url(no); background: url(b)", {"no", "b"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> offered;
    // The return type is spelled out because `std::nullopt` and a string have no common type for
    // the compiler to deduce.
    const UrlRewriter rewriter = [&](std::string_view url) -> std::optional<std::string> {
      offered.emplace_back(url);
      if (url == "no") return std::nullopt;
      return std::string("orvel-img://l/t");
    };
    const auto kept = sanitize(c.in, rewriter);
    EXPECT_EQ(offered, c.offered) << c.in;
    // Rows without a semicolon hold a single declaration, which is lost in each of them. The row
    // with one keeps its second declaration, so a new row must fit one of these two outcomes.
    if (c.in.find(';') == std::string_view::npos) {
      EXPECT_EQ(kept, std::nullopt) << c.in;
    } else {
      EXPECT_EQ(kept, "background: url(\"orvel-img://l/t\");") << c.in;
    }
  }
}

}  // namespace
}  // namespace orvel::html::style
