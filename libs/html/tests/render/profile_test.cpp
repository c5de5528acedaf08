/*
 * Pins down the limits by which the look of a mail is counted and then judged simple or not.
 * visible_stats reads a whole HTML string, observe adds a single element's tag and attributes to a
 * ProfileStats, and is_simple turns such counts into a yes or no. The last test takes bare CSS
 * values, which decide whether a background counts as paint. Limits are tried on both sides, for
 * example 39 and 40 characters, so moving one by a single step breaks a case.
 */
#include "orvel/html/profile.h"

#include <gtest/gtest.h>

#include <string>

namespace orvel::html::profile {
namespace {

// The parentheses matter: with braces the two arguments would be read as a list of characters. The
// letter is ASCII, so n is both the byte and the character count.
std::string chars(std::size_t n) { return std::string(n, 'a'); }

// Here n counts pieces, not bytes: 30 times U+00E9 is 30 characters but 60 bytes, which tells a
// character limit of 40 from a byte limit.
std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// An image lands in one of the two counts or in neither, as the quoted, hidden, tracker and
// source-less ones do. Both counts are checked, so an image that moves from one to the other is
// noticed.
TEST(ProfileVisibleStatsTest, ContentAndSignatureImages) {
  struct Case {
    std::string name;
    std::string html;
    std::uint32_t images;
    std::uint32_t signature_images;
  };
  // A logo after 500 characters with none behind it belongs to the signature; 400 more characters
  // behind it make it content. Quoted text is left out of that sum, so 400 quoted characters after
  // the logo change nothing.
  const Case cases[] = {
      {"lone image", "<img src=a>", 1, 0},
      {"logo after text", "<p>" + chars(500) + "</p><img src=logo>", 0, 1},
      {"image before more text", "<p>" + chars(500) + "</p><img src=logo><p>" + chars(400) + "</p>",
       1, 0},
      {"quoted and hidden",
       R"(<div data-quote="1"><img src=a></div><div data-orvel-hidden="1"><img src=b></div>)", 0,
       0},
      {"tracker and no source", R"(<img src=a data-orvel-tracker="1"><img>)", 0, 0},
      {"marked signature", R"(<p>hi</p><div data-signature="1"><img src=s></div>)", 0, 1},
      // Characters, not bytes, and trimmed of any white space, lead up to a signature.
      {"short text of wide letters", "<p>" + repeat("\u00e9", 30) + "</p><img src=logo>", 1, 0},
      {"blank lead", "<p>" + repeat("\u3000", 60) + "</p><img src=logo>", 1, 0},
      // The mark on the image itself is no signature ancestor.
      {"marked image", R"(<img src=s data-signature="1">)", 1, 0},
      // More than 39 characters before, at most 300 after.
      {"39 before", "<p>" + chars(39) + "</p><img src=logo>", 1, 0},
      {"40 before", "<p>" + chars(40) + "</p><img src=logo>", 0, 1},
      {"300 after", "<p>" + chars(40) + "</p><img src=logo><p>" + chars(300) + "</p>", 0, 1},
      {"301 after", "<p>" + chars(40) + "</p><img src=logo><p>" + chars(301) + "</p>", 1, 0},
      {"quoted text after",
       "<p>" + chars(40) + "</p><img src=logo><div data-quote=1>" + chars(400) + "</div>", 0, 1},
      {"hidden text before", "<p data-orvel-hidden=1>" + chars(400) + "</p><img src=logo>", 1, 0},
      {"blank source counts", "<img src=' '>", 1, 0},
      // Inside a signature table but neither marked nor near the end: a content image.
      {"image in a signature table",
       "<p>" + chars(50) + "</p><table><tr><td><img src=a>" + chars(10) + "</td></tr></table><p>" +
           chars(400) + "</p>",
       1, 0},
      // An <html> tag in the text puts its marks on the fragment's root, an ancestor of all.
      {"signature mark on the root", "<html data-signature=1><img src=logo>", 0, 1},
      {"quote mark on the root", "<html data-quote=1><p>" + chars(60) + "</p><img src=logo>", 1, 0},
  };
  for (const auto& c : cases) {
    const auto s = visible_stats(c.html);
    EXPECT_EQ(s.images, c.images) << c.name;
    EXPECT_EQ(s.signature_images, c.signature_images) << c.name;
  }
}

TEST(ProfileVisibleStatsTest, SignatureTables) {
  // The lead is 50 characters and the outer table holds 100 + 1, so it is a signature table and
  // its dark cell sets no background. It still counts as a table, and so does the one nested in
  // it, which makes 2.
  const auto s = visible_stats("<p>" + chars(50) +
                               "</p><table><tr><td style='background:#123456;border-radius:12px'>" +
                               chars(100) + "<table><tr><td>x</td></tr></table></td></tr></table>");
  EXPECT_EQ(s.tables, 2U);
  EXPECT_FALSE(s.background);

  // A table is a signature one when more than 39 characters outside tables lead to it and it
  // holds at most 300; its own colour then paints nothing.
  struct Case {
    std::string name;
    std::string html;
    bool background;
  };
  // Red is a colour that paints, so the background flag shows directly whether the table was taken
  // for a signature.
  const auto table = [](std::size_t n) {
    return "<table bgcolor=red><tr><td>" + chars(n) + "</td></tr></table>";
  };
  // The wide letters are 20 characters in 40 bytes, so a byte count would wrongly reach the limit.
  // The 50 blanks are trimmed away and leave no lead at all.
  const Case cases[] = {
      {"40 before, 300 inside", "<p>" + chars(40) + "</p>" + table(300), false},
      {"39 before", "<p>" + chars(39) + "</p>" + table(10), true},
      {"301 inside", "<p>" + chars(40) + "</p>" + table(301), true},
      {"lead inside an earlier table",
       "<table><tr><td>" + chars(50) + "</td></tr></table>" + table(10), true},
      {"lead of wide letters", "<p>" + repeat("\u0436", 20) + "</p>" + table(10), true},
      {"quoted lead", "<div data-quote=1>" + chars(50) + "</div>" + table(10), true},
      {"blank lead", "<p>" + repeat("\u2007", 50) + "</p>" + table(10), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(visible_stats(c.html).background, c.background) << c.name;
  }
}

// Outside signatures a background attribute or a background image paints the body.
TEST(ProfileVisibleStatsTest, BackgroundAttributesAndImages) {
  struct Case {
    std::string html;
    bool background;
  };
  // The lead is too short here for any table to be a signature, so only the marks and the values
  // decide. A url() counts under background-position too, while an attribute of nothing but white
  // space does not.
  const Case cases[] = {
      {"<table><tr><td background='x.png'>a</td></tr></table>", true},
      {"<table><tr><td background=' \u3000'>a</td></tr></table>", false},
      {"<div style='background-image:url(/images/1)'>a</div>", true},
      {"<div style='background-position:url(x)'>a</div>", true},
      {"<div data-signature=1><div style='background-image:url(x)'>a</div></div>", false},
      {"<div data-quote=1 bgcolor=red>a</div>", false},
  };
  for (const auto& c : cases) EXPECT_EQ(visible_stats(c.html).background, c.background) << c.html;
}

TEST(ProfileObserveTest, BoxesAndBackgrounds) {
  struct Case {
    std::string_view tag;
    dom::Attrs attrs;
    std::uint32_t boxes;
    bool background;
  };
  // A light background with a large enough radius makes a box, and then another colour in the same
  // style, such as blue, sets no background. A dark bgcolor is judged apart from the style, so the
  // navy case gives both a box and a background. For plain colours the edge is fine: #ebebeb is
  // light, and taking one from its red channel makes it paint. Each case needs at least one
  // attribute, since the failure message reads attrs[0].
  const Case cases[] = {
      {"div", {{"style", "background:#fff;border-radius:12px"}}, 1, false},
      {"div", {{"style", "background:#fff;border-radius:4px"}}, 0, false},
      // The radius pieces part at any white space: here a no-break space before the 12px.
      {"div", {{"style", "background:#fff;border-radius:4px\u00A012px"}}, 1, false},
      {"div", {{"style", "background-color:blue;border-radius:12px"}}, 0, true},
      {"td", {{"bgcolor", "red"}}, 0, true},
      {"td", {{"bgcolor", "white"}}, 0, false},
      {"td", {{"bgcolor", "#f5f5f5"}}, 0, false},
      {"td", {{"bgcolor", "transparent"}}, 0, false},
      {"div", {{"style", "background:url(x.png)"}}, 0, true},
      {"div", {{"style", "background:linear-gradient(red,blue)"}}, 0, true},
      {"div", {{"style", "background:var(--x)"}}, 0, false},
      {"div", {{"style", "background:var(--x, red)"}}, 0, true},
      // The first light background decides the box; a radius of 8 px is enough, on either
      // side of the '/'.
      {"div", {{"style", "background:blue;background-color:#fff;border-radius:8px"}}, 1, false},
      {"div", {{"style", "background:#fff;border-radius:0 / 8px"}}, 1, false},
      {"div", {{"style", "background:#fff;background:blue;border-radius:9px"}}, 1, false},
      {"div", {{"style", "background:#fff;border-radius:7.9px"}}, 0, false},
      {"div",
       {{"style", "background:none;background-color:transparent;border-radius:9px"}},
       0,
       false},
      {"div", {{"style", "background:#fff;border-radius:9px"}, {"bgcolor", "navy"}}, 1, true},
      {"td", {{"bgcolor", "#ebebeb"}}, 0, false},
      {"td", {{"bgcolor", "#eaebeb"}}, 0, true},
      {"td", {{"bgcolor", "rgba(0,0,0,0)"}}, 0, false},
  };
  for (const auto& c : cases) {
    // A new struct for each case, as observe() adds to what is already there.
    ProfileStats s;
    s.observe(c.tag, c.attrs);
    EXPECT_EQ(s.decorated_boxes, c.boxes) << c.attrs[0].second;
    EXPECT_EQ(s.background, c.background) << c.attrs[0].second;
  }
}

// The steps change one struct in turn, so their order matters: five tables allow one image but not
// two, and three images fail even with no tables.
TEST(ProfileSimpleTest, TablesNeedFewImages) {
  ProfileStats s;
  s.tables = 5;
  s.images = 1;
  EXPECT_TRUE(is_simple(s));
  s.images = 2;
  EXPECT_FALSE(is_simple(s));
  s.tables = 0;
  s.images = 3;
  EXPECT_FALSE(is_simple(s));
}

// Each limit of the simple rule at its edge.
TEST(ProfileSimpleTest, LimitsAtTheirEdges) {
  struct Case {
    std::uint32_t images, signature_images, tables, boxes;
    bool background, simple;
  };
  // Read together, the rows allow at most 2 images, 8 signature images and 1 box, and no
  // background. From 4 tables on, both kinds of image together may be at most 1: {0, 1, 4} passes
  // and {1, 1, 4} fails. The last row sits on every limit at once and still passes.
  const Case cases[] = {
      {2, 0, 3, 1, false, true},   {3, 0, 0, 0, false, false}, {0, 8, 0, 0, false, true},
      {0, 9, 0, 0, false, false},  {0, 0, 0, 2, false, false}, {0, 0, 0, 0, true, false},
      {1, 0, 4, 0, false, true},   {0, 1, 4, 0, false, true},  {1, 1, 4, 0, false, false},
      {0, 2, 40, 0, false, false}, {2, 8, 3, 1, false, true},
  };
  for (const auto& c : cases) {
    ProfileStats s;
    s.images = c.images;
    s.signature_images = c.signature_images;
    s.tables = c.tables;
    s.decorated_boxes = c.boxes;
    s.background = c.background;
    EXPECT_EQ(is_simple(s), c.simple) << c.images << " " << c.signature_images << " " << c.tables
                                      << " " << c.boxes << " " << c.background;
  }
}

TEST(ProfileBackgroundValueTest, BareVariablesAndLightValues) {
  struct Case {
    std::string_view value;
    bool bare;
  };
  // Bare means that var() comes first, in either case and after any white space, and has no
  // fallback value.
  const Case bare[] = {
      {"var(--x)", true},
      {"  VAR(--x)", true},
      {"\u3000var(--x)", true},
      {"\u00A0\u2028var(--x)", true},
      {"var(--x, red)", false},
      {"x var(--x)", false},
      {"", false},
  };
  for (const auto& c : bare) EXPECT_EQ(is_bare_var(c.value), c.bare) << c.value;
  struct Light {
    std::string_view name;
    std::string_view value;
    bool light;
  };
  // Under "background" only a single light word passes, once outer white space and "!important"
  // are set aside; "white no-repeat" fails although its colour is light. Gradients fail even when
  // made of white alone.
  const Light light[] = {
      {"background-color", "#ebebeb", true},
      {"background-color", "#eaebeb", false},
      {"background-color", "rgba(0,0,0,0)", true},
      {"background", "white no-repeat", false},
      {"background", "white", true},
      {"background", "white !important", true},
      {"background", "radial-gradient(white, white)", false},
      {"background", "image-set(a 1x)", false},
      {"background", "snow\u00A0", true},
      {"background", "#fff\u3000no-repeat", false},  // a second word after any white space
  };
  for (const auto& c : light)
    EXPECT_EQ(is_light_background(c.name, c.value), c.light) << c.name << ": " << c.value;
}

}  // namespace
}  // namespace orvel::html::profile
