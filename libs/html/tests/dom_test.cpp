#include "orvel/html/dom.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixture.h"

namespace orvel::html::dom {
namespace {

using ::orvel::html::testing::keep_all;
using ::orvel::html::testing::ScriptedVisitor;
using ::testing::ElementsAre;

TEST(DomRewrite, KeepsAndEscapes) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"", ""},
      {"<!-- only a comment -->", ""},
      {R"(<p title='a"b'>x &amp; y</p>)", R"(<p title="a&quot;b">x &amp; y</p>)"},
      {"<p title=\"a\xC2\xA0<b>\">a\xC2\xA0"
       "b</p>",
       "<p title=\"a&nbsp;<b>\">a&nbsp;b</p>"},
      {R"(<img src="a.png" alt="x">)", R"(<img alt="x" src="a.png">)"},
      {"<div></div><br>", "<div></div><br>"},
      {"<pre>\n\nx</pre>", "<pre>\n\nx</pre>"},
      {"<pre>x</pre>", "<pre>x</pre>"},
      {"<textarea>\n\nx</textarea>", "<textarea>\n\nx</textarea>"},
      {"<listing>\n\nx</listing>", "<listing>\n\nx</listing>"},
      {"<xmp>\n\nx</xmp>", "<xmp>\n\nx</xmp>"},
      {"<style>a > b</style>", "<style>a &gt; b</style>"},
      {"<B>Bold<FOO-Bar x=1>y</FOO-Bar></B>", R"(<b>Bold<foo-bar x="1">y</foo-bar></b>)"},
      {"<p>a<!--c-->b</p>", "<p>ab</p>"},
      // A no-break space straddling the end of an eight-byte run is still one entity.
      {"abcdefg\xC2\xA0hij", "abcdefg&nbsp;hij"},
      {"<p title=\"abcdefg\xC2\xA0\">x</p>", "<p title=\"abcdefg&nbsp;\">x</p>"},
  };
  for (const auto& c : cases) EXPECT_EQ(keep_all(c.in), c.out) << c.in;
}

TEST(DomRewrite, TextReplacementIsEscapedRawHtmlIsNot) {
  struct V : ScriptedVisitor {
    TextOut text_out(std::string_view text, const Ctx&) override {
      if (text == "a") return ReplaceText{"<x>"};
      return RawHtml{"<i>" + std::string(text) + "</i>"};
    }
  };
  V visitor;
  EXPECT_EQ(rewrite("<p>a</p><p>b</p>", visitor), "<p>&lt;x&gt;</p><p><i>b</i></p>");
}

TEST(DomRewrite, UnwrapDropReplaceAndIndexes) {
  ScriptedVisitor visitor;
  visitor.on_open = [](std::uint32_t, std::string_view name, Attrs&, const Ctx&) -> OpenResult {
    if (name == "br") return {{}, Unwrap{}};
    if (name == "span") return {{}, Unwrap{}};
    if (name == "em") return {{}, Replace{"<hr>"}};
    return {};
  };
  EXPECT_EQ(rewrite("<p>a<br>b<span>c</span><em>d<b>e</b></em><i>f</i></p>", visitor),
            "<p>abc<hr><i>f</i></p>");
  EXPECT_THAT(visitor.log, ElementsAre("open p 0", "open br 1", "open span 2", "close span 2",
                                       "open em 3", "open i 5", "close i 5", "close p 0"));
}

// An element a visitor keeps as it is comes out exactly as a kept one, attributes sorted, and
// the numbering and the close calls around it stay the same.
TEST(DomRewrite, ElementsKeptAsIsAreWrittenAsKeptOnes) {
  struct AsIs : ScriptedVisitor {
    bool keeps_as_is(std::uint32_t index, std::string_view name, const Node&) override {
      log.push_back("as-is " + std::string(name) + " " + std::to_string(index));
      return name != "b";
    }
  };
  const std::string_view cases[] = {
      R"(<div z="1" a="2" m="3"><b y="1" c="2">x</b><img src="s" alt="a"></div>)",
      R"(<p title="a" title="b" class="c">dup</p><br><hr id="h">)",
      "<pre id=\"p\">\n\nx</pre><textarea>\ny</textarea>",
      R"(<svg viewBox="0 0 1 1" xmlns:xlink="x"><path d="M0"/></svg>)",
      R"(<p a="&quot;&amp;" b="Â ">t &lt; u</p>)",
  };
  for (const auto input : cases) {
    AsIs as_is;
    ScriptedVisitor kept;
    EXPECT_EQ(rewrite(input, as_is), rewrite(input, kept)) << input;
    std::vector<std::string> closes;
    for (const auto& line : as_is.log)
      if (line.starts_with("close") || line.starts_with("open")) closes.push_back(line);
    std::vector<std::string> kept_closes;
    for (const auto& line : kept.log)
      if (line.starts_with("close") || line.starts_with("open b ")) kept_closes.push_back(line);
    EXPECT_EQ(closes, kept_closes) << input;
  }
}

TEST(DomRewrite, DroppedSubtreesStillCountTowardIndexes) {
  ScriptedVisitor visitor;
  visitor.on_open = [](std::uint32_t index, std::string_view, Attrs&, const Ctx&) -> OpenResult {
    if (index == 1) return {{}, Drop{}};
    return {};
  };
  EXPECT_EQ(rewrite("<div>a</div><div><p>x</p><p>y</p></div><div>z</div>", visitor),
            "<div>a</div><div>z</div>");
  EXPECT_THAT(visitor.log,
              ElementsAre("open div 0", "close div 0", "open div 1", "open div 4", "close div 4"));
}

TEST(DomRewrite, WrapperEnclosesRestOfParent) {
  ScriptedVisitor visitor;
  visitor.on_open = [](std::uint32_t index, std::string_view name, Attrs&,
                       const Ctx&) -> OpenResult {
    if (name == "p" && index >= 2) return {.wrap = Attrs{{"class", "q"}}};
    if (name == "i") return {.wrap = Attrs{{"data-x", "1"}}};
    return {};
  };
  EXPECT_EQ(rewrite("<blockquote><p>1</p><p>2</p><p>3</p></blockquote><i>t</i><b>u</b>", visitor),
            R"(<blockquote><p>1</p><div class="q"><p>2</p><p>3</p></div></blockquote>)"
            R"(<div data-x="1"><i>t</i><b>u</b></div>)");

  // The wrapper opens whatever happens to the element that asks for it.
  ScriptedVisitor actions;
  actions.on_open = [](std::uint32_t, std::string_view name, Attrs&, const Ctx&) -> OpenResult {
    if (name == "b") return {.wrap = Attrs{{"c", "1"}}, .action = Drop{}};
    if (name == "i") return {.wrap = Attrs{{"c", "2"}}, .action = Replace{"R"}};
    if (name == "u") return {.wrap = Attrs{{"z", "1"}, {"a", "\""}}, .action = Unwrap{}};
    return {};
  };
  EXPECT_EQ(rewrite("<p>x<b>y</b>z</p><div><i>q</i>w</div><u><br>k</u>", actions),
            R"(<p>x<div c="1">z</div></p><div><div c="2">Rw</div></div>)"
            R"(<div a="&quot;" z="1"><br>k</div>)");
}

TEST(DomRewrite, PreLineFeedOnlyWhenKept) {
  ScriptedVisitor visitor;
  visitor.on_open = [](std::uint32_t, std::string_view, Attrs&, const Ctx&) -> OpenResult {
    return {{}, Unwrap{}};
  };
  EXPECT_EQ(rewrite("<pre>\n\nx</pre>", visitor), "\nx");
}

// A line feed that a dropped or unwrapped element in front makes a pre's first text is written
// with the one more line feed that the parser eats, so that it is still shown.
TEST(DomRewrite, PreLineFeedKeptWhenWhatWasInFrontGoes) {
  ScriptedVisitor visitor;
  visitor.on_open = [](std::uint32_t, std::string_view name, Attrs&, const Ctx&) -> OpenResult {
    if (name == "b") return {{}, Drop{}};
    if (name == "span") return {{}, Unwrap{}};
    return {};
  };
  EXPECT_EQ(rewrite("<pre><b>x</b>\ny</pre>", visitor), "<pre>\n\ny</pre>");
  EXPECT_EQ(rewrite("<listing><span>\ny</span></listing>", visitor), "<listing>\n\ny</listing>");
  EXPECT_EQ(rewrite("<pre><b>x</b><i>\ny</i></pre>", visitor), "<pre><i>\ny</i></pre>");
}

// A kept pre whose first child is text beginning with a line feed gets the extra line feed
// after its start tag whatever the visitor writes for that text, raw HTML included.
TEST(DomRewrite, PreLineFeedFollowsTheFirstTextWhateverIsWrittenForIt) {
  struct V : ScriptedVisitor {
    TextOut text_out(std::string_view text, const Ctx&) override {
      if (text.starts_with("\nraw")) return RawHtml{"\n<b>" + std::string(text.substr(1)) + "</b>"};
      if (text.starts_with("\nswap")) return ReplaceText{"swapped"};
      return KeepText{};
    }
  };
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"<pre>\n\nraw</pre>", "<pre>\n\n<b>raw</b></pre>"},
      {"<pre>\n\nswap</pre>", "<pre>\nswapped</pre>"},
      {"<textarea>\n\nraw</textarea>", "<textarea>\n\n<b>raw</b></textarea>"},
      {"<pre>\n\nkept</pre>", "<pre>\n\nkept</pre>"},
      {"<pre>kept</pre>", "<pre>kept</pre>"},
  };
  for (const auto& c : cases) {
    V visitor;
    EXPECT_EQ(rewrite(c.in, visitor), c.out) << c.in;
  }
}

TEST(DomRewrite, ContextHoldsEnteredAncestors) {
  std::vector<std::string> seen;
  struct V : Visitor {
    std::vector<std::string>* seen;
    OpenResult open(std::uint32_t, std::string_view name, Attrs&, const Ctx& ctx) override {
      if (name == "i")
        seen->push_back(std::string("open i: a=") + (ctx.inside("a") ? "1" : "0") +
                        " b=" + (ctx.inside("b") ? "1" : "0"));
      return {};
    }
    void close(std::uint32_t, std::string_view name, const Ctx& ctx) override {
      if (name == "a")
        seen->push_back(std::string("close a: a=") + (ctx.inside("a") ? "1" : "0") +
                        " b=" + (ctx.inside("b") ? "1" : "0"));
    }
  } visitor;
  visitor.seen = &seen;
  (void)rewrite(R"(<b><a href="x"><i>t</i></a></b>)", visitor);
  EXPECT_THAT(seen, ElementsAre("open i: a=1 b=1", "close a: a=0 b=1"));
}

// A fragment is read as outside quirks mode, whatever was parsed before it: a table closes an
// open paragraph.
TEST(DomRewrite, FragmentsReadWithoutQuirks) {
  const auto before = dom::Document::parse_document("<p>no doctype<table></table></p>");
  ASSERT_TRUE(before.html());
  EXPECT_EQ(testing::keep_all("<p><b><table></table></b></p>"),
            "<p><b></b></p><table></table><p></p>");
}

TEST(DomAttrs, GetSetRemove) {
  Attrs attrs{{"a", "1"}, {"b", "2"}, {"a", "3"}};
  set(attrs, "a", "x");
  EXPECT_THAT(attrs, ElementsAre(Attr{"a", "x"}, Attr{"b", "2"}, Attr{"a", "3"}));
  set(attrs, "c", "y");
  EXPECT_EQ(get(attrs, "c"), "y");
  remove(attrs, "a");
  EXPECT_THAT(attrs, ElementsAre(Attr{"b", "2"}, Attr{"c", "y"}));
  EXPECT_EQ(get(attrs, "a"), std::nullopt);
}

TEST(DomTree, ElementsBelowInDocumentOrderWithDepth) {
  Document doc = Document::parse_fragment("<div><p>x<b>y</b></p><i></i></div>");
  Node div = doc.html().first_child();
  ASSERT_EQ(div.name(), "div");
  std::vector<std::string> got;
  for (auto [node, depth] : elements_below(div)) {
    got.push_back(std::string(node.name()) + std::to_string(depth));
  }
  EXPECT_THAT(got, ElementsAre("p1", "b2", "i1"));
  EXPECT_EQ(element_count_below(div), 3u);
  EXPECT_EQ(element_count_below(doc.html()), 4u);
}

// An element the parser does not know is named as its tokenizer read the tag, so that the name
// written out reads back as itself: ASCII letters lower-cased, U+FFFD for a NUL, a control, a
// non-character or damaged UTF-8, the name ended by HTML white space (a vertical tab is none).
TEST(DomTree, UnknownElementsAreNamedAsTheTokenizerReadTheirTag) {
  struct Case {
    std::string html;
    std::string name;
  };
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  const std::vector<Case> cases = {
      {"<Foo-Bar title=x>", "foo-bar"},
      {"<o:P>", "o:p"},
      {"<a\v>", "a" + r},
      {"<a\v><a>", "a" + r},
      {"</><n>", "n"},
      {"</></><N/>", "n"},
      {std::string("<x\0y>", 5), "x" + r + "y"},
      {"<x\x01\x1f\x7f>", "x" + r + r + r},
      {"<x\xC2\x85>", "x" + r},                 // U+0085, a C1 control
      {"<x\xEF\xB7\x90>", "x" + r},             // U+FDD0, a non-character
      {"<x\xF0\x9F\xBF\xBF>", "x" + r},         // U+1FFFF
      {"<x\x80\xE2\x82y>", "x" + r + r + "y"},  // a stray byte, then a cut sequence
      {"<x\xED\xA0\x80>", "x" + r + r + r},     // a surrogate
      {"<X\xC3\x89>", "x\xC3\x89"},             // only ASCII letters are lower-cased
      {"<x\r\ny>", "x"},
      {"<x\fy>", "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.html);
    const Document doc = Document::parse_fragment(c.html);
    const Node element = doc.html().first_child();
    ASSERT_TRUE(element && element.is_element());
    EXPECT_EQ(element.name(), c.name);
    const Document again = Document::parse_fragment("<" + std::string(element.name()) + ">");
    EXPECT_EQ(again.html().first_child().name(), c.name);
  }
  // Inside SVG the same reading picks the parser's own case, or none.
  const Document svg = Document::parse_fragment("<svg><foreignObject\v/><clipPath/>");
  const Node root = svg.html().first_child();
  ASSERT_EQ(root.name(), "svg");
  EXPECT_EQ(root.first_child().name(), "foreignobject" + r);
  EXPECT_EQ(root.first_child().next_sibling().name(), "clipPath");
}

TEST(DomBase64, CappedDecoding) {
  EXPECT_EQ(decode_base64_capped("QUJD", 3), "ABC");
  EXPECT_EQ(decode_base64_capped("QUJD", 2), std::nullopt);
  EXPECT_EQ(decode_base64_capped("QU\r\nJD", 3), "ABC");
  EXPECT_EQ(decode_base64_capped("QQ==", 3), "A");
  EXPECT_EQ(decode_base64_capped("QQ=A", 3), std::nullopt);
  EXPECT_EQ(decode_base64_capped("QQ", 3), "A");
  EXPECT_EQ(decode_base64_capped("-_-_", 3), decode_base64_capped("+/+/", 3));
  EXPECT_EQ(decode_base64_capped("QU*D", 3), std::nullopt);
  // Only tab, line feed, form feed, carriage return and space are skipped: not a vertical tab.
  EXPECT_EQ(decode_base64_capped("QU\vJD", 3), std::nullopt);
  EXPECT_EQ(decode_base64_capped("QU\fJD ", 3), "ABC");
  EXPECT_EQ(decode_base64_capped("QQ= \t=\n", 3), "A");
  EXPECT_EQ(decode_base64_capped("", 0), "");
}

// Only the listed characters are replaced: other two-byte characters sharing the no-break
// space's lead byte, Unicode line breaks, quotes in text and control characters pass unchanged.
TEST(DomEscape, OnlyTheListedCharacters) {
  struct Case {
    std::string_view in, text, attr;
  };
  const Case cases[] = {
      {"\xC2\x85\xC2\xA9", "\xC2\x85\xC2\xA9", "\xC2\x85\xC2\xA9"},
      {"a\xE2\x80\xA8\xE3\x80\x80\xE2\x80\x87", "a\xE2\x80\xA8\xE3\x80\x80\xE2\x80\x87",
       "a\xE2\x80\xA8\xE3\x80\x80\xE2\x80\x87"},
      {"\"'\t\f\x01", "\"'\t\f\x01", "&quot;'\t\f\x01"},
      {"<&>", "&lt;&amp;&gt;", "<&amp;>"},
      {"x\xC2", "x\xC2", "x\xC2"},
      {"\xC2\xA0\xC2\xA0", "&nbsp;&nbsp;", "&nbsp;&nbsp;"},
  };
  for (const auto& c : cases) {
    std::string text;
    std::string attr;
    escape_text(c.in, text);
    escape_attr(c.in, attr);
    EXPECT_EQ(text, c.text) << c.in;
    EXPECT_EQ(attr, c.attr) << c.in;
  }
}

// Unicode white space is not skipped (only the five ASCII ones are); the cap holds at zero.
TEST(DomBase64, UnicodeSpaceAndZeroCap) {
  EXPECT_EQ(decode_base64_capped("QU\xC2\xA0JD", 3), std::nullopt);
  EXPECT_EQ(decode_base64_capped("QU\xE3\x80\x80JD", 3), std::nullopt);
  EXPECT_EQ(decode_base64_capped("QQ", 0), std::nullopt);
  EXPECT_EQ(decode_base64_capped("Q", 0), "");
  EXPECT_EQ(decode_base64_capped("====", 0), "");
  EXPECT_EQ(decode_base64_capped("QUJDRA", 4), "ABCD");
}

TEST(DomHostile, DeepNestingAndHugeAttributes) {
  std::string deep;
  for (int i = 0; i < 20000; ++i) deep += "<div>";
  deep += "x";
  const std::string out = keep_all(deep);
  EXPECT_NE(out.find('x'), std::string::npos);
  EXPECT_EQ(out.size(), 20000 * 11 + 1);

  std::string big = "<p title=\"" + std::string(5'000'000, 'a') + "\">t</p>";
  EXPECT_EQ(keep_all(big).size(), big.size());

  const std::string broken = "x<p <<a href='x'></b></i><table><td>1<tr><select><option>";
  EXPECT_FALSE(keep_all(broken).empty());
}

}  // namespace
}  // namespace orvel::html::dom
