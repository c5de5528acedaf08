/*
 * Checks two HTML passes by comparing the exact markup that comes out. The first, sanitize,
 * filters by an allow-list of elements, attributes, addresses and style declarations. The second,
 * Restore, is driven by dom::rewrite and swaps numbered link anchors and tokenised image addresses
 * for the entries of two lists, while display markers are dropped. The output is written from a
 * parsed tree, so an expected string can differ from its input where neither pass decides, such as
 * the tbody added around table rows.
 */
#include "orvel/html/outgoing.h"

#include <gtest/gtest.h>

namespace orvel::html::outgoing {
namespace {

// A refused element goes one of two ways: section is unwrapped and its text stays, while script,
// style, textarea and noscript go with their content. A refused attribute costs just itself, so a
// link with a relative address becomes a bare a, and an image with an unusable src stays as an img
// without one.
TEST(OutgoingSanitize, AllowList) {
  struct Case {
    std::string_view in, out;
  };
  // The parser drops a td outside a table, so the title rule is tried again inside a full table.
  // Addresses are judged per element: cid: serves img but not a, and mailto: serves a but not img.
  // class is cut down to the accepted name and type is rewritten as lower-case cite, instead of
  // keeping the raw value.
  const Case cases[] = {
      {"<p>a<script>alert(1)</script>b</p>", "<p>ab</p>"},
      {"<section>kept text</section>", "kept text"},
      {"<p>a<!-- c -->b</p>", "<p>ab</p>"},
      {R"h(<a href="javascript:alert(1)">x</a>)h", "<a>x</a>"},
      {R"h(<a href="/relative">x</a>)h", "<a>x</a>"},
      {R"h(<a href="HTTPS://Example.com/A">x</a>)h", R"h(<a href="HTTPS://Example.com/A">x</a>)h"},
      {R"h(<a href="mailto:a@b.com" rel="x" onclick="y">x</a>)h",
       R"h(<a href="mailto:a@b.com">x</a>)h"},
      {R"h(<img src="data:image/png;base64,AAAA" alt="x">)h", R"h(<img alt="x">)h"},
      {R"h(<img src="cid:logo@x">)h", R"h(<img src="cid:logo@x">)h"},
      {R"h(<img src="orvel-img://localhost/r/t">)h", "<img>"},
      {R"h(<div class="gmail_quote other">q</div>)h", R"h(<div class="gmail_quote">q</div>)h"},
      {R"h(<div class="other">q</div>)h", "<div>q</div>"},
      {R"h(<blockquote type="CITE">q</blockquote>)h",
       R"h(<blockquote type="cite">q</blockquote>)h"},
      {R"h(<blockquote type="x">q</blockquote>)h", "<blockquote>q</blockquote>"},
      {R"h(<td title="data:x">c</td>)h", "c"},
      {R"h(<table><tr><td title="data:x">c</td></tr></table>)h",
       "<table><tbody><tr><td>c</td></tr></tbody></table>"},
      {R"h(<font face="Arial">f</font>)h", R"h(<font face="Arial">f</font>)h"},
      {R"h(<p style="position: absolute; color: red">t</p>)h", R"h(<p style="color: red;">t</p>)h"},
      {R"h(<p style="background: url(http://x/a.png); position: fixed">t</p>)h", "<p>t</p>"},
      {"<style>p{}</style><textarea>t</textarea><noscript>n</noscript>x", "x"},
      // The checks look at the value trimmed and lower-cased; what is kept is the raw value.
      {R"h(<a href=" https://x.example/">x</a>)h", R"h(<a href=" https://x.example/">x</a>)h"},
      {R"h(<img src="CID:logo@x">)h", R"h(<img src="CID:logo@x">)h"},
      {R"h(<img src="mailto:a@b.com">)h", "<img>"},
      {R"h(<a href="cid:logo@x">x</a>)h", "<a>x</a>"},
      {"<p class=\"x\fgmail_quote\tgmail_attr\u00a0y\">a</p>", R"h(<p class="gmail_quote">a</p>)h"},
      {"<blockquote type=\" CITE\u3000\">q</blockquote>",
       R"h(<blockquote type="cite">q</blockquote>)h"},
      {R"h(<p lang="Orvel-IMG">c</p>)h", "<p>c</p>"},
      // A vertical tab is not one of the class separators; other attributes of `a` and `img`
      // follow the general rule.
      {"<p class=\"gmail_quote\vx\">a</p>", "<p>a</p>"},
      {R"h(<a href="https://x.example/" title=" JavaScript:go">x</a>)h",
       R"h(<a href="https://x.example/">x</a>)h"},
      {"<img src=\"https://x.example/i.png\" alt=\"\u00a0DATA:x\">",
       R"h(<img src="https://x.example/i.png">)h"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize(c.in), c.out) << c.in;
}

// A value the web view would not read is no value: what is kept must be what is shown.
TEST(OutgoingSanitize, StyleValuesThatDoNotReadAreDropped) {
  // style is one declaration without its closing semicolon; kept says whether it must come out
  // byte for byte.
  struct Case {
    std::string_view style;
    bool kept;
  };
  // Many cases come in near pairs: "inline flow-root" reads as a two-part display value while
  // "inline inline" does not, and font-weight 700 lies within the CSS range of 1 to 1000 while
  // 1001 is just past it.
  const Case cases[] = {
      {"display:blockfoo", false},
      {"display:none foo", false},
      {"display:NONE !important", true},
      {"display:inline flow-root", true},
      {"display:inline inline", false},
      {"display:var(x)", false},
      {"visibility:hidden foo", false},
      {"overflow:hidden scroll", true},
      {"overflow:inherit", true},
      {"font-weight:700", true},
      {"font-weight:1001", false},
      {"border-style:solid dashed", true},
      {"border-top-style:solidx", false},
      {"background-repeat:no-repeat, repeat-x", true},
      {"width:10pz", false},
      {"width:calc(100% - 2px)", true},
      {"font:12px/1.5 Arial, 'Helvetica Neue'", true},
      {"color red", false},
      {"color:", false},
      {"opacity:0 = 1", false},
  };
  for (const auto& c : cases) {
    // The trailing color:red is a control. It must survive in both outcomes, which shows that an
    // unreadable declaration ends at its semicolon and does not take the next one with it. For
    // "width:10pz" the input is "width:10pz;color:red" and the result is "color:red;".
    const std::string html = "<p style=\"" + std::string(c.style) + ";color:red\">t</p>";
    const std::string expected = c.kept
                                     ? "<p style=\"" + std::string(c.style) + ";color:red;\">t</p>"
                                     : std::string("<p style=\"color:red;\">t</p>");
    EXPECT_EQ(sanitize(html), expected) << c.style;
  }
}

// Members are initialised in declaration order, and restore reads link_entries and images, so it
// must stay below them. GoogleTest builds a new fixture for each test, but the run calls inside
// one test share the same restore.
struct RestoreFixture : ::testing::Test {
  // href and target differ on purpose, so the tests can tell that href is the one written back.
  std::vector<links::LinkEntry> link_entries = [] {
    links::LinkEntry entry;
    entry.idx = 3;
    entry.href = "https://sender.example/original";
    entry.target = "https://unwrapped.example/";
    return std::vector<links::LinkEntry>{entry};
  }();
  // One token of each kind: t-0 can go back to a web address, while t-1 names an image carried by
  // content id.
  std::vector<ImageToken> images = {{"t-0", RemoteImage{"https://img.example/a.png"}},
                                    {"t-1", CidImage{"logo@x"}}};
  Restore restore{link_entries, images, "orvel-img://localhost/"};

  std::string run(std::string_view html) { return dom::rewrite(html, restore); }
};

// A link that cannot be resolved keeps its element and text and loses just the href. The number
// may carry one plus sign, but not two, and no trailing space.
TEST_F(RestoreFixture, LinksBackToWhatTheSenderWrote) {
  EXPECT_EQ(run(R"h(<a href="#nl-3" rel="noopener">x</a>)h"),
            R"h(<a href="https://sender.example/original">x</a>)h");
  EXPECT_EQ(run(R"h(<a href="#nl-+3">x</a>)h"),
            R"h(<a href="https://sender.example/original">x</a>)h");
  EXPECT_EQ(run(R"h(<a href="#nl-">x</a>)h"), "<a>x</a>");
  EXPECT_EQ(run(R"h(<a href="#nl-a">x</a>)h"), "<a>x</a>");
  // Numbers that do not fit must fail to parse, not wrap round to some other entry: 4294967296 is
  // 2^32, one past the largest unsigned 32-bit value.
  EXPECT_EQ(run(R"h(<a href="#nl-99999999999">x</a>)h"), "<a>x</a>");
  EXPECT_EQ(run(R"h(<a href="#nl-4294967296">x</a>)h"), "<a>x</a>");
  EXPECT_EQ(run(R"h(<a href="#nl-3 ">x</a>)h"), "<a>x</a>");
  EXPECT_EQ(run(R"h(<a href="#nl-++3">x</a>)h"), "<a>x</a>");
}

TEST_F(RestoreFixture, ImagesAndMarkers) {
  // srcset goes when src is restored.
  EXPECT_EQ(run(R"h(<img src="orvel-img://localhost/r/t-0" srcset="a 2x">)h"),
            R"h(<img src="https://img.example/a.png">)h");
  // An img that does not lead back to a remote address is removed whole, unlike in sanitize, which
  // leaves a bare img.
  EXPECT_EQ(run(R"h(<p>a<img src="orvel-img://localhost/c/t-1">b</p>)h"), "<p>ab</p>");
  EXPECT_EQ(run(R"h(<img src="https://elsewhere/x.png">)h"), "");
  EXPECT_EQ(run("<img>"), "");
  // The two markers act differently: the hidden one removes the element with its content, the body
  // one loses just the attribute.
  EXPECT_EQ(run(R"h(<div data-orvel-hidden="1">secret</div><div data-orvel-body="1">b</div>)h"),
            "<div>b</div>");
  // A display address inside a style is not turned back even though t-0 is in the list; its
  // declaration is dropped and the colour stays.
  EXPECT_EQ(
      run(R"h(<p data-ov-m="2" data-quote="1" style="color:red;background:url(orvel-img://localhost/r/t-0)">q</p>)h"),
      R"h(<p style="color:red;">q</p>)h");
  EXPECT_EQ(run(R"h(<td background="orvel-img://localhost/r/t-0">c</td>)h"), "c");
  // No entry has the token t-9, so the background attribute goes and the cell remains.
  EXPECT_EQ(run(R"h(<table><tr><td background="orvel-img://localhost/r/t-9">c</td></tr></table>)h"),
            "<table><tbody><tr><td>c</td></tr></tbody></table>");
  EXPECT_EQ(run("<style>p{}</style>t"), "t");
  // The address is trimmed of Unicode white space; the scheme's path letter and the token are
  // exact.
  EXPECT_EQ(run("<img src=\"\u00a0orvel-img://localhost/r/t-0\u3000\">"),
            R"h(<img src="https://img.example/a.png">)h");
  EXPECT_EQ(run(R"h(<img src="orvel-img://localhost/x/t-0">)h"), "");
  EXPECT_EQ(run(R"h(<img src="orvel-img://localhost/r/T-0">)h"), "");
  // A background follows the same lookup as src, but failure costs the attribute, not the element.
  EXPECT_EQ(run(R"h(<p background="orvel-img://localhost/c/t-1" title="t">c</p>)h"),
            R"h(<p title="t">c</p>)h");
  EXPECT_EQ(run(R"h(<p background=" orvel-img://localhost/r/t-0">c</p>)h"),
            R"h(<p background="https://img.example/a.png">c</p>)h");
  // An href that is not a numbered anchor is dropped, even a plain https one.
  EXPECT_EQ(run(R"h(<a href="https://x.example/" rel="x" data-quote="1">x</a>)h"), "<a>x</a>");
  // The tracker marker wins over a link number that would resolve: the element goes with its text,
  // and the y after it stays.
  EXPECT_EQ(run(R"h(<a data-orvel-tracker="1" href="#nl-3">x</a>y)h"), "y");
}

// The first entry of a number or token counts, in whatever order the lists hold them, and a
// body of very many links and images is restored without scanning the lists per element.
TEST(RestoreLookup, FirstEntryWinsAndLargeBodiesStayLinear) {
  const auto entry = [](std::uint32_t idx, std::string href) {
    links::LinkEntry e;
    e.idx = idx;
    e.href = std::move(href);
    return e;
  };
  // Number 5 occurs twice and the list is unsorted, so a lookup that sorted carelessly or let
  // later entries overwrite would give c.example or lose the order.
  std::vector<links::LinkEntry> few = {entry(5, "https://a.example/"),
                                       entry(2, "https://b.example/"),
                                       entry(5, "https://c.example/")};
  // The first t-1 is a content-id image, so the later remote t-1 must not be used and the second
  // img below disappears.
  std::vector<ImageToken> images = {{"t-1", CidImage{"x@y"}},
                                    {"t-0", RemoteImage{"https://img.example/0.png"}},
                                    {"t-0", RemoteImage{"https://img.example/other.png"}},
                                    {"t-1", RemoteImage{"https://img.example/1.png"}}};
  Restore restore(few, images, "orvel-img://localhost/");
  EXPECT_EQ(dom::rewrite(R"h(<a href="#nl-5">x</a><a href="#nl-2">y</a><a href="#nl-4">z</a>)h"
                         R"h(<img src="orvel-img://localhost/r/t-0">)h"
                         R"h(<img src="orvel-img://localhost/r/t-1">)h",
                         restore),
            R"h(<a href="https://a.example/">x</a><a href="https://b.example/">y</a><a>z</a>)h"
            R"h(<img src="https://img.example/0.png">)h");

  // Scanning the list for each link would take about 200,000 x 200,001 / 2, or some 20 billion,
  // comparisons here.
  constexpr std::uint32_t kMany = 200'000;
  std::vector<links::LinkEntry> many;
  std::string html;
  for (std::uint32_t i = 0; i < kMany; ++i) {
    // Entries run from the highest number down while the anchors run up, so the link to number 0
    // needs the very last entry.
    many.push_back(entry(kMany - 1 - i, "https://s.example/" + std::to_string(kMany - 1 - i)));
    html += "<a href=\"#nl-" + std::to_string(i) + "\">l</a>";
  }
  const std::vector<ImageToken> no_images;
  Restore large(many, no_images, "orvel-img://localhost/");
  const std::string restored = dom::rewrite(html, large);
  // The two ends of the output stand for the whole: number 0 is last in the list and number
  // 199,999 is first.
  EXPECT_TRUE(restored.starts_with(R"h(<a href="https://s.example/0">l</a>)h"));
  EXPECT_TRUE(
      restored.ends_with("<a href=\"https://s.example/" + std::to_string(kMany - 1) + "\">l</a>"));
}

}  // namespace
}  // namespace orvel::html::outgoing
