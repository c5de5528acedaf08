#include "orvel/html/profile.h"

#include <gtest/gtest.h>

#include <string>

namespace orvel::html::profile {
namespace {

std::string chars(std::size_t n) { return std::string(n, 'a'); }

std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(ProfileVisibleStatsTest, ContentAndSignatureImages) {
  struct Case {
    std::string name;
    std::string html;
    std::uint32_t images;
    std::uint32_t signature_images;
  };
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
  };
  for (const auto& c : cases) {
    const auto s = visible_stats(c.html);
    EXPECT_EQ(s.images, c.images) << c.name;
    EXPECT_EQ(s.signature_images, c.signature_images) << c.name;
  }
}

TEST(ProfileVisibleStatsTest, SignatureTables) {
  const auto s = visible_stats("<p>" + chars(50) +
                               "</p><table><tr><td style='background:#123456;border-radius:12px'>" +
                               chars(100) + "<table><tr><td>x</td></tr></table></td></tr></table>");
  EXPECT_EQ(s.tables, 2U);
  EXPECT_FALSE(s.background);
}

TEST(ProfileObserveTest, BoxesAndBackgrounds) {
  struct Case {
    std::string_view tag;
    dom::Attrs attrs;
    std::uint32_t boxes;
    bool background;
  };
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
  };
  for (const auto& c : cases) {
    ProfileStats s;
    s.observe(c.tag, c.attrs);
    EXPECT_EQ(s.decorated_boxes, c.boxes) << c.attrs[0].second;
    EXPECT_EQ(s.background, c.background) << c.attrs[0].second;
  }
}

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
  };
  for (const auto& c : light)
    EXPECT_EQ(is_light_background(c.name, c.value), c.light) << c.name << ": " << c.value;
}

}  // namespace
}  // namespace orvel::html::profile
