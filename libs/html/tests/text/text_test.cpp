#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "orvel/html/dom.h"
#include "orvel/html/text.h"
#include "orvel/testing/strings.h"

namespace orvel::html::text {
namespace {

TEST(TextToTextTest, ParagraphsLinksAndDepth) {
  EXPECT_EQ(to_text_with("", {}), "");
  EXPECT_EQ(to_text_with("<p>one</p><p></p><p></p><p>two</p>", {}), "one\n\ntwo");
  TextOptions footnotes;
  footnotes.footnotes = true;
  TextOptions inline_links;
  inline_links.inline_links = true;
  const std::string link = R"(<p>See <a href="https://example.com/a">the page</a>.</p>)";
  EXPECT_EQ(to_text_with(link, {}), "See the page.");
  EXPECT_EQ(to_text_with(link, footnotes), "See [the page][1].\n\n[1]: https://example.com/a");
  // A table cell may hold a link inside a link; each keeps its own number.
  EXPECT_EQ(to_text_with(R"(<a href="https://x.org/1">a<table><tr><td><a href="https://x.org/2">)"
                         R"(b</a></td></tr></table>c</a>)",
                         footnotes),
            "[a\n\n[b][2]\n\nc][1]\n\n[1]: https://x.org/1\n[2]: https://x.org/2");
  EXPECT_EQ(to_text_with(link, inline_links), "See the page <https://example.com/a>.");
  EXPECT_EQ(to_text_with(R"(<a href="mailto:a@x.org">a@x.org</a>)", inline_links), "a@x.org");
  EXPECT_EQ(to_text_with(R"(<a href="https://x.org/">x.org</a>)", inline_links), "x.org");
  EXPECT_EQ(to_text_with(R"x(<a href="https://x.org/(a)">x.org/(a)</a>)x", inline_links),
            "x.org/(a) <https://x.org/(a)>");
  EXPECT_EQ(to_text_with("(<a href=\"https://x.org/\">x.org</a>)", inline_links), "(x.org)");
  EXPECT_EQ(to_text_with("\u3000<a href=\"https://x.org/\">x.org</a>", inline_links), "x.org");
  for (auto bad : {R"x(<a href="javascript:alert(1)">t</a>)x", R"x(<a href="/rel">t</a>)x",
                   R"x(<a href="#frag">t</a>)x"}) {
    EXPECT_EQ(to_text_with(bad, inline_links), "t") << bad;
    EXPECT_EQ(to_text_with(bad, footnotes), "t") << bad;
  }
  std::string deep;
  for (int i = 0; i < 401; ++i) deep += "<div>";
  EXPECT_EQ(to_text_with(deep + "x", {}), "x");
  // The depth counts the implied html and body: 398 written elements still reach the
  // converter (paragraphs apart), 399 are stripped.
  std::string at_limit;
  for (int i = 0; i < 397; ++i) at_limit += "<div>";
  EXPECT_EQ(to_text_with(at_limit + "<p>a</p><p>b</p>", {}), "a\n\nb");
  EXPECT_EQ(to_text_with("<div>" + at_limit + "<p>a</p><p>b</p>", {}), "a\nb");
  EXPECT_EQ(to_text_with("<style>p{color:red}</style><p>a</p>", {}), "a");
}

TEST(TextToTextTest, SpaceAtTheEndOfATextRunIsACharacterNotAByte) {
  // Letters whose last UTF-8 byte is 0x85 or 0xA0 (the code points of NEL and NBSP) end a
  // run without a space after them; real white space at the end of a run still separates.
  struct Case {
    std::string_view html;
    std::string_view text;
  };
  const Case cases[] = {
      {"<p><b>są</b>, dobrze</p>", "są, dobrze"},
      {"<p><i>мех</i>.</p>", "мех."},
      {"<p><b>СССР</b>!</p>", "СССР!"},
      {"<p><b>a　</b>b</p>", "a b"},
      {"<p><b>a </b>b</p>", "a b"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_text_with(c.html, {}), c.text) << c.html;
}

TEST(TextToTextTest, AnchorsAndImagesResolveThroughTheBodyRecords) {
  TextOptions o;
  o.inline_links = true;
  o.links = std::vector<links::LinkEntry>{};
  links::LinkEntry e;
  e.idx = 3;
  e.target = "https://dest.example/p";
  o.links->push_back(e);
  EXPECT_EQ(to_text_with(R"(<a href="#nl-3">go</a>)", o), "go <https://dest.example/p>");
  EXPECT_EQ(to_text_with(R"(<a href="#nl-4">go</a>)", o), "go");
  TextOptions images;
  images.images = std::vector<ImageToken>{{"m-0", RemoteImage{"https://x.example/a b.png"}}};
  EXPECT_EQ(to_text_with(R"(<img alt="pic" src="orvel-img://localhost/r/m-0">)", images), "[pic]");
}

TEST(TextToTextTest, ManyAnchorsAndImagesResolveInOnePass) {
  // Each anchor and image once searched the whole record list: large bodies took minutes.
  constexpr int kCount = 20'000;
  TextOptions o;
  o.inline_links = true;
  o.links = std::vector<links::LinkEntry>{};
  o.images = std::vector<ImageToken>{};
  for (int i = 0; i < kCount; ++i) {
    links::LinkEntry e;
    e.idx = static_cast<std::uint32_t>(i);
    e.target = "https://d.example/" + std::to_string(i);
    o.links->push_back(e);
    o.images->push_back(
        {"m-" + std::to_string(i), RemoteImage{"https://i.example/" + std::to_string(i)}});
  }
  // The first record of a number or token wins.
  links::LinkEntry later;
  later.idx = 5;
  later.target = "https://later.example/";
  o.links->push_back(later);
  o.images->push_back({"m-5", RemoteImage{"https://later.example/i"}});
  std::string html;
  for (int i = kCount - 1; i >= 0; --i) {
    html += "<p><a href=\"#nl-" + std::to_string(i) + "\">w</a></p>";
    html += "<p><img alt=\"a\" src=\"orvel-img://localhost/r/m-" + std::to_string(i) + "\"></p>";
  }
  const auto text = to_text_with(html, o);
  const auto md = to_markdown(html, o);
  std::size_t resolved = 0;
  for (auto at = text.find(" <https://d.example/"); at != std::string::npos;
       at = text.find(" <https://d.example/", at + 1))
    ++resolved;
  EXPECT_EQ(resolved, static_cast<std::size_t>(kCount));
  EXPECT_TRUE(text.starts_with("w <https://d.example/" + std::to_string(kCount - 1) + ">\n"));
  EXPECT_TRUE(text.ends_with("\nw <https://d.example/0>\n\n[a]"));
  EXPECT_NE(md.find("\n[w](https://d.example/5)\n\n![a](https://i.example/5)\n"),
            std::string::npos);
  EXPECT_EQ(text.find("later"), std::string::npos);
  EXPECT_EQ(md.find("later"), std::string::npos);
}

TEST(TextToTextTest, MarkedPartsAndOwnWords) {
  const std::string html = R"(<p>mine</p><div data-signature="1">Ann</div>)"
                           R"(<div data-quote="1">old</div><span data-orvel-hidden="1">h</span>)";
  TextOptions copy;
  copy.drop_hidden = copy.drop_quotes = copy.drop_signature = true;
  EXPECT_EQ(to_text_with(html, copy), "mine");
  EXPECT_EQ(own_words_text(html), "mine");
  EXPECT_EQ(own_words_text(R"(<p>mine</p><div data-quote="1">old</div>)"), std::nullopt);
  EXPECT_EQ(own_words_text(R"(<div data-signature="1">Ann</div>)"), std::nullopt);
}

// A parse handed on to the next reader is taken only for the very text it was read from as a
// fragment: one reader given another body's parse, or the whole-document parse of its own,
// still answers for its own body.
TEST(TextSharedParseTest, ATreeServesOnlyTheTextItWasReadFrom) {
  const std::vector<std::string> bodies = {
      R"(<p>mine</p><div data-signature="1">Ann</div><div data-quote="1">old</div>)",
      R"(<p>mine</p><div data-signature="1">Ann</div><div data-quote="1">old</div> )",
      R"(<p>mine</p><div data-signature="1">Ann</div>)",
      R"(<head><title>t</title></head><body><p>x</p><span data-signature="1">s</span></body>)",
      R"(<p <<<a href='x></b></i><table><td>1<tr><select><option data-signature>)",
      ::orvel::testing::repeated("<div>", 600) + R"(deep<div data-signature="1">sig</div>)",
      std::string("a\0b<p data-signature=\"1\">\0</p><p>c</p>", 38),
  };
  dom::SharedDocument previous;
  for (const std::string& html : bodies) {
    SCOPED_TRACE(html.substr(0, 80));
    const auto tree = dom::fragment_of(html, previous);
    EXPECT_NE(tree, previous);
    EXPECT_EQ(dom::fragment_of(html, tree), tree);
    EXPECT_EQ(to_text_with(*tree, TextOptions{}), to_text_with(html, TextOptions{}));
    EXPECT_EQ(own_words_text(html, *tree), own_words_text(html));
    const auto whole = std::make_shared<const dom::Document>(dom::Document::parse_document(html));
    const auto again = dom::fragment_of(html, whole);
    EXPECT_NE(again, whole);
    EXPECT_EQ(to_text_with(*again, TextOptions{}), to_text_with(html, TextOptions{}));
    previous = tree;
  }
}

TEST(TextMarkdownTest, LinksImagesAndEmphasis) {
  struct Case {
    std::string_view html;
    std::string_view markdown;
  };
  const Case cases[] = {
      {"<h2>Title</h2><p>a <b>bold</b> and <i>it</i> <s>old</s> <code>x</code></p>",
       "## Title\n\na **bold** and *it* ~~old~~ `x`"},
      {R"x(<a href="https://example.com/">https://example.com</a>)x", "https://example.com"},
      {R"x(<a href="https://example.com/a b">the page</a>)x",
       "[the page](https://example.com/a%20b)"},
      {R"x(<img alt="logo [1]" src="https://x.example/l.png">)x",
       "![logo 1](https://x.example/l.png)"},
      {R"x(<img alt="chart"><img src="https://t.example/p.gif" width="1" height="1">)x", "chart"},
      {R"x(<img alt=" [chart]  one ">)x", "[chart]  one"},
      {R"x(<a href="httpS://x.example/">x.example</a>)x", "[x.example](httpS://x.example/)"},
      {"<ul><li>one</li><li>two</li></ul><blockquote>q</blockquote>", "- one\n- two\n\n> q"},
      {"<ol><li>one</li><li>two</li></ol><p>x<sup>2</sup></p>", "1. one\n2. two\n\nx^{2}"},
      {R"x(<img src="https://x.example/l.png">)x", "![](https://x.example/l.png)"},
      // A quote's blocks start its lines: no marker-only line before or after them.
      {"<blockquote><p>one</p><p>two</p></blockquote>", "> one\n\n> two"},
      {R"(<blockquote class="gmail_quote"><div dir="ltr">a<br></div></blockquote><p>b</p>)",
       "> a\n\nb"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_markdown(c.html, {}), c.markdown) << c.html;
}

// Past 400 nested elements (html and body count) the Markdown is the tag-stripped text; at
// 400 the converter runs.
TEST(TextMarkdownTest, DepthGuard) {
  EXPECT_EQ(to_markdown(::orvel::testing::repeated("<div>", 397) + "<b>x</b>", {}), "**x**");
  EXPECT_EQ(to_markdown(::orvel::testing::repeated("<div>", 398) + "<b>x</b>", {}), "x");
}

TEST(TextMarkdownTest, LongRunsOfBracketsBeforeALink) {
  // Each bracket once looked ahead to the far link: runs like these took seconds.
  struct Case {
    std::string_view lead;
    int bytes;
  };
  for (const auto& c : {Case{"[", 400'000}, Case{"![", 400'000}, Case{"[]", 80'000}}) {
    std::string html;
    for (int i = 0; i < c.bytes / static_cast<int>(c.lead.size()); ++i) html += c.lead;
    const std::string md = to_markdown(html + R"(<a href="https://x.example/">x.example</a>)", {});
    EXPECT_EQ(md.size(), html.size() + 9) << c.lead;
    EXPECT_TRUE(md.ends_with("x.example")) << c.lead;
  }
}

TEST(TextToTextTest, LinkTargetsAndTidyEdges) {
  TextOptions inline_links;
  inline_links.inline_links = true;
  inline_links.links = std::vector<links::LinkEntry>{};
  links::LinkEntry e;
  e.idx = 3;
  e.target = "https://dest.example/p";
  inline_links.links->push_back(e);
  TextOptions both = inline_links;
  both.footnotes = true;
  struct Case {
    std::string_view html;
    const TextOptions* options;
    std::string_view text;
  };
  const Case cases[] = {
      {R"(<a href="HTTP://x.org/a">t</a>)", &inline_links, "t"},
      {R"(<a href="htt">t</a>)", &inline_links, "t"},
      {R"(<a href="http">t</a>)", &inline_links, "t <http>"},
      {R"(<a href="#nl-+3">go</a>)", &inline_links, "go <https://dest.example/p>"},
      {R"(<a href="#nl-4294967299">go</a>)", &inline_links, "go"},
      {R"(<a href="#nl--3">go</a>)", &inline_links, "go"},
      {R"(<a href="https://x.org/a">go</a>)", &both, "go <https://x.org/a>"},
      {R"("<a href="https://x.org/">x.org</a>")", &inline_links, "\"x.org\""},
      {R"(<a href="https://X.org/">x.ORG</a>)", &inline_links, "x.ORG"},
      {R"(<a href="http://www.x.org/">HTTPS://www.x.org</a>)", &inline_links,
       "HTTPS://www.x.org <http://www.x.org/>"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_text_with(c.html, *c.options), c.text) << c.html;
  // A source that does not resolve is dropped: only the alt text is left.
  TextOptions images;
  images.images = std::vector<ImageToken>{{"m-0", RemoteImage{"https://i.example/a (b)<c>.png"}}};
  const std::pair<std::string_view, std::string_view> sources[] = {
      {"http://orvel-img.localhost/c/m-0", "![a](https://i.example/a%20%28b%29%3Cc%3E.png)"},
      {"orvel-img://localhost/r/m-0", "![a](https://i.example/a%20%28b%29%3Cc%3E.png)"},
      {"orvel-img://localhost/x/m-0", "a"},
      {"orvel-img://localhost/r/m-0/", "a"},
      {"orvel-img://localhost/r/", "a"},
      {"https://i.example/a.png", "a"},
  };
  for (const auto& [src, text] : sources) {
    EXPECT_EQ(to_markdown("<img alt=\"a\" src=\"" + std::string(src) + "\">", images), text) << src;
  }
  EXPECT_EQ(tidy_lines("a\u3000\nb\u0085\n\u00a0\n\u2028\nc\u2007"), "a\nb\n\nc");
}

// The marks of the inline-link decoration: emphasis and code are plain text, struck text
// carries the long stroke overlay, headings, quotes and list items their prefixes.
TEST(TextToTextTest, InlineDecorations) {
  TextOptions inline_links;
  inline_links.inline_links = true;
  struct Case {
    std::string_view html;
    std::string_view text;
  };
  const Case cases[] = {
      {"<p><em>a</em> <strong>b</strong> <code>c</code></p>", "a b c"},
      {"<p><s>ab</s> c</p>", "a\u0336b\u0336 c"},
      {"<h2>Title</h2>", "## Title"},
      {"<blockquote><p>one</p><p>two</p></blockquote>", "> one\n\n> two"},
      {"<ul><li>x</li><li>y</li></ul>", "* x\n* y"},
      {"<ol><li>x</li><li>y</li></ol>", "1. x\n2. y"},
      {R"(<p><img alt="logo" src="https://i.example/a.png"><img src="https://i.example/b.png"></p>)",
       "[logo]"},
      {"<p>x<sup>2</sup></p>", "x^{2}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_text_with(c.html, inline_links), c.text) << c.html;
  }
}

// The edges of the link reduction: a resolved anchor feeds the footnote list too; a mailto
// target keeps the address only; the word before a target ends at any white space.
TEST(TextToTextTest, AnchorTargetsInEveryLinkModeAndWordEdges) {
  links::LinkEntry e;
  e.idx = 7;
  e.target = "https://dest.example/p";
  TextOptions footnotes;
  footnotes.footnotes = true;
  footnotes.links = std::vector<links::LinkEntry>{e};
  TextOptions inline_links;
  inline_links.inline_links = true;
  struct Case {
    std::string_view html;
    const TextOptions* options;
    std::string_view text;
  };
  const Case cases[] = {
      {R"(<a href="#nl-7">go</a>)", &footnotes, "[go][1]\n\n[1]: https://dest.example/p"},
      {R"(<a href="mailto:a@x.org">Ann</a>)", &inline_links, "Ann <a@x.org>"},
      {"a\u2028<a href=\"https://x.org\">x.org</a>", &inline_links, "a x.org"},
      {"a\f<a href=\"https://x.org\">x.org</a>", &inline_links, "a x.org"},
      {"a\t<a href=\"https://x.org\">x.org</a>", &inline_links, "a x.org"},
      {"a\u2007<a href=\"https://x.org\">x.org</a>", &inline_links, "a x.org"},
      // No break between the word and the link text: the word is longer than the target.
      {"a<a href=\"https://x.org\">x.org</a>", &inline_links, "ax.org <https://x.org>"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_text_with(c.html, *c.options), c.text) << c.html;
  // The test for a signature is a plain text search: the word alone lets the text through.
  EXPECT_EQ(own_words_text("<p>no data-signature here</p>"), "no data-signature here");
  // Of two image tokens with one name the first is taken.
  TextOptions images;
  images.images = std::vector<ImageToken>{{"m-1", RemoteImage{"https://i.example/first"}},
                                          {"m-1", RemoteImage{"https://i.example/second"}}};
  EXPECT_EQ(to_markdown(R"(<img alt="a" src="orvel-img://localhost/c/m-1">)", images),
            "![a](https://i.example/first)");
}

TEST(TextTidyTest, TrimsAndFoldsBlankLines) {
  EXPECT_EQ(tidy_lines("  a  \r\n\n\n  b \n\n"), "a\n\n  b");
  EXPECT_EQ(tidy_lines("\u3000a\f\n\u3000b\u2007\n\f\n\n\u00a0"), "a\n\u3000b");
}

}  // namespace
}  // namespace orvel::html::text

#include <fstream>
#include <sstream>

#include "../fixture.h"
#include "orvel/html/render.h"

namespace orvel::html::text {
namespace {

TEST(TextGoldenTest, NewslettersAsPlainTextWithInlineLinks) {
  for (std::string name :
       {"newsletter_tables", "newsletter_trackers", "newsletter_hidden_preheader"}) {
    const auto input = testing::read_file("tests/data/render/" + name + ".html");
    ASSERT_FALSE(input.empty()) << name;
    const auto body = render::render({input, "m1", std::nullopt}, RenderOptions{});
    TextOptions o;
    o.links = body.links;
    o.inline_links = true;
    o.drop_hidden = true;
    const auto actual = to_text_with(body.html, {}) + "\n----\n" + to_text_with(body.html, o) +
                        "\n----\n" + to_markdown(body.html, o) + "\n";
    const auto golden_path = "tests/data/render/" + name + ".txt";
    if (std::getenv("ORVEL_UPDATE_GOLDEN") != nullptr) std::ofstream(golden_path) << actual;
    EXPECT_EQ(actual, testing::read_file(golden_path)) << name;
  }
}

}  // namespace
}  // namespace orvel::html::text
