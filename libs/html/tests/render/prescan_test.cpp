#include "orvel/html/prescan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "orvel/html/dom.h"

namespace orvel::html::prescan {
namespace {

TEST(PrescanEntities, Decoding) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"&lt;&gt;&amp;", "<>&"},
      {"&#65;&#x42;&#X43;", "ABC"},
      {"&amp;amp;", "&amp;"},
      {"a&nbsp;b", "a b"},
      {"&NBSP;&Amp;", "&NBSP;&Amp;"},
      {"&#+65;", "A"},
      {"&#-65;&#;&#xD800;", "&#-65;&#;&#xD800;"},
      {"&#1114112;", "&#1114112;"},
      {"&#1114111;", "\U0010FFFF"},
      {"&abcdefghijk;", "&abcdefghijk;"},
      {"&#000000065;&#0000000065;", "A&#0000000065;"},  // a name of 10 bytes, then 11
      {"&#x+41;&#x;", "A&#x;"},
      {"AT&T rocks", "AT&T rocks"},
      {"no amp", "no amp"},
      {"&#4294967296;&#x110000;&#xg;", "&#4294967296;&#x110000;&#xg;"},
      {"a&#0;b", std::string_view("a\0b", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_entities(c.in), c.out) << c.in;
}

TEST(PrescanStrip, Text) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"<p>Hello<br>world</p>", "Hello\nworld"},
      {"<div>a</div><div>b</div>", "a\nb"},
      {"x<script>var a = '<p>';</SCRIPT>y", "xy"},
      {"<style>p{}</style><title>t</title><head>h</head><template>q</template><xmp>z</xmp>ok",
       "ok"},
      {"before<script>never closed", "before"},
      {R"(<a title="a>b" href="x">link</a>)", "link"},
      {"1 < 2 and 3 > 2", "1 2"},
      {"kept<!-- unterminated", "kept"},
      {"a<!-->b-->c", "ac"},
      {"a<!---->b", "ab"},
      {"a<!--->b", "a"},  // fewer than three bytes after the opener
      {"<p>a</p>\n\n\n\n<p>b</p>", "a\n\nb"},
      {"  a \t  b  ", "a b"},
      {"\u00a0a\u3000\u3000b\u0085c\u2028d\u00a0", "a b c d"},  // Unicode white space
      {"<P>a<BR/>b</P>c", "a\nb\nc"},
      {"a&#10;&#10;&#10;b", "a\n\nb"},        // line feeds made by references are lines too
      {"<scripts>a</scripts>b<p2>c", "abc"},  // longer names are neither raw text nor blocks
      {"x</script>y</STYLE>z", "xyz"},        // a lone closing tag does nothing
      {"<a title='1>2\">3'>t</a>", "t"},      // only the opening quote closes its run
      {"a\r\n\r\n\r\nb\r", "a\n\nb"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_tags(c.in), c.out) << c.in;
}

// The fallback for bodies too large to parse: a hostile one made of many raw-text elements
// before a long tail must still be stripped in one pass, each closing tag found once.
TEST(PrescanStrip, ManyRawTextElementsBeforeALongTail) {
  std::string html;
  for (int i = 0; i < 400000; ++i) html += "<SCRIPT>x</Script>";
  html += "after";
  for (int i = 0; i < 2000000; ++i) html += " word";
  const std::string text = strip_tags(html);
  EXPECT_TRUE(text.starts_with("after word word")) << text.substr(0, 40);
  EXPECT_EQ(text.find('x'), std::string::npos);
  EXPECT_EQ(text.size(), 5u + 2000000u * 5u);
}

TEST(PrescanMeasure, Sizes) {
  EXPECT_EQ(measure("<b>x</b>"), (Measure{8, 3, 4}));
  EXPECT_EQ(measure(""), (Measure{0, 2, 3}));
  std::string deep;
  for (int i = 0; i < 5000; ++i) deep += "<span>";
  EXPECT_EQ(measure(deep).max_depth, 5002u);
}

// The sizes counted while the parser's tree is copied are those of a walk of the finished
// tree, for the shapes the parser builds out of source order: foster-parented table content,
// adopted formatting elements, template contents, foreign content and a bare fragment.
TEST(PrescanMeasure, CountedAtParseEqualsAWalkOfTheTree) {
  const auto walked = [](const dom::Document& doc) {
    std::uint64_t elements = 0;
    std::uint64_t deepest = 0;
    std::vector<std::pair<dom::Node, std::uint64_t>> stack{{doc.root(), 0}};
    while (!stack.empty()) {
      auto [node, above] = stack.back();
      stack.pop_back();
      if (node.is_element()) {
        ++elements;
        deepest = std::max(deepest, ++above);
      }
      for (auto child = node.first_child(); child; child = child.next_sibling())
        stack.emplace_back(child, above);
    }
    return std::pair{elements, deepest};
  };
  for (const std::string_view html :
       {"<table><tr><td>a</td></tr><b>moved<i>x</table>", "<p><b>1<p>2</b>3<div>4</div>",
        "<template><tr><td><span>t</span></td></tr></template><p>after",
        "<svg><g><foreignObject><div><p>x</p></div></foreignObject></g></svg>",
        "<ul><li>a<li>b<ul><li>c</ul></ul><table><caption>c</caption><col></table>"}) {
    for (const bool fragment : {false, true}) {
      const auto doc =
          fragment ? dom::Document::parse_fragment(html) : dom::Document::parse_document(html);
      const auto m = measure(doc, html.size());
      EXPECT_EQ(std::pair(m.elements, m.max_depth), walked(doc)) << html << " " << fragment;
    }
  }
}

}  // namespace
}  // namespace orvel::html::prescan
