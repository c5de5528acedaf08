/*
 * Feeds HTML strings to from_html and compares the document tree it returns with one put together
 * by the doc_builders helpers. The broad cases sit in tables that a loop runs through, so a new
 * rule is usually one more row, while editor markers, size limits and a Gmail reply have tests of
 * their own. Comparison is on whole trees, so a stray blank paragraph or a mark in another order
 * fails a row. The last test runs the writer first and reads its output back, which ties both
 * directions together.
 */
#include <gtest/gtest.h>

#include "../doc_builders.h"
#include "orvel/html/doc_text.h"
#include "orvel/html/docv1.h"

namespace orvel::html::docv1 {
namespace {

using namespace orvel::html::testing::doc;
namespace rm = contract::docv1::mark;

// One row of a table: the input and the exact top-level nodes expected. The pointer suits string
// literals only, as the row does not own its text.
struct ReadCase {
  const char* html;
  DocContent content;
};

TEST(DraftFromHtmlTest, BlocksBreaksAndWhiteSpace) {
  // A single break between texts stays inside the paragraph, but a run of n breaks splits it and
  // leaves n - 1 blank paragraphs, so three breaks give two. Heading levels stop at 3, which turns
  // h5 into level 3, and a paragraph edge inside a heading becomes a break. In a pre element white
  // space is kept and marks are dropped. Elsewhere runs of ordinary white space fold to one space,
  // even across elements: after a bold "a " the next leading space goes. U+3000 is not folded.
  const std::vector<ReadCase> cases = {
      {"", {}},
      {"Hello <b>world</b>", {p({t("Hello "), t("world", {rm::Bold{}})})}},
      {"a<br>b", {p({t("a"), br(), t("b")})}},
      {"a<br><br>b", {p("a"), p(), p("b")}},
      {"a<br><br><br>b", {p("a"), p(), p(), p("b")}},
      {"a<br>", {p({t("a"), br()})}},
      {"<div><br></div>", {p()}},
      {"<div>a</div><div><br></div><div>b</div>", {p("a"), p(), p("b")}},
      {"<p>  x  </p>", {p("x")}},
      {"<p>x\n  y</p>", {p("x y")}},
      {"<b>a </b> b", {p({t("a ", {rm::Bold{}}), t("b")})}},
      {"<pre>a\n\tb</pre>", {node::CodeBlock{{t("a\n\tb")}}}},
      {"<pre></pre>", {node::CodeBlock{}}},
      {"<pre><b>x</b>\ny</pre>", {node::CodeBlock{{t("x\ny")}}}},
      {"<h5>Title</h5>", {h(3, "Title")}},
      {"<h2><p>a</p>b</h2>", {node::Heading{{2}, {t("a"), br(), t("b")}}}},
      {"<hr>", {hr()}},
      {"x<hr>y", {p("x"), hr(), p("y")}},
      {"a&nbsp;b<ul><li>c&nbsp;</li></ul>", {p("a b"), ul({li({p("c ")})})}},
      {"<blockquote>q</blockquote>", {bq({p("q")})}},
      {"<blockquote></blockquote>", {bq({p()})}},
      {"<div class=\"gmail_quote x\">q</div>", {bq({p("q")})}},
      {"<script>alert(1)</script><style>p{}</style><img src=x alt=y>z", {p("z")}},
      {"<table><tr><td>a</td><td>b</td></tr></table>", {p("a"), p("b")}},
      {"<!-- c -->x", {p("x")}},
      {"a<br>\u00a0b", {p({t("a"), br(), t(" b")})}},
      {"<p>\u3000x</p>", {p("\u3000x")}},
      {"<p>x\fy\r\nz</p>", {p("x y z")}},
      {"<h1></h1>", {node::Heading{{1}, {}}}},
      {"<pre>a<br>b</pre>", {code("a\nb")}},
      {"<code>a\n b</code>", {p({t("a b", {rm::Code{}})})}},
  };
  for (const auto& c : cases) EXPECT_EQ(from_html(c.html).content, c.content) << c.html;
}

TEST(DraftFromHtmlTest, BlocksInsideInlineElementsKeepTheirOrder) {
  // The parser closes the paragraph at the div, so empty paragraphs stand around the two.
  std::vector<DocNode> filled;
  // Blank paragraphs are filtered out, so only the order of the two texts is fixed here and not
  // how many empty ones the parser produces.
  for (const auto& n : from_html("<p><span><div>x</div></span>tail</p>").content)
    if (!is_blank_paragraph(n)) filled.push_back(n);
  EXPECT_EQ(filled, (DocContent{p("x"), p("tail")}));
}

TEST(DraftFromHtmlTest, ListsAndTheirStart) {
  // A start value is trimmed, Unicode spaces included, and may carry a plus sign. Zero is kept,
  // while a negative, non-numeric or too large value falls back to 1: 4294967296 is one more than
  // 32 unsigned bits hold. A list placed directly in another list joins the item before it. With
  // no such item, a new one is made that opens with an empty paragraph.
  const std::vector<ReadCase> cases = {
      {"<ol start=\"3\"><li>a</li></ol>", {ol(3, {li({p("a")})})}},
      {"<ol start=\"abc\"><li>a</li></ol>", {ol(1, {li({p("a")})})}},
      {"<ol start=\" +7 \"><li>a</li></ol>", {ol(7, {li({p("a")})})}},
      {"<ol start=\"-2\"><li>a</li></ol>", {ol(1, {li({p("a")})})}},
      {"<ol start=\"4294967296\"><li>a</li></ol>", {ol(1, {li({p("a")})})}},
      {"<ul><li>a</li><ul><li>b</li></ul></ul>", {ul({li({p("a"), ul({li({p("b")})})})})}},
      {"<ul><ul><li>b</li></ul></ul>", {ul({li({p(), ul({li({p("b")})})})})}},
      {"<ul><li></li></ul>", {ul({li({p()})})}},
      {"<ul><li><b>a</b> b</li></ul>", {ul({li({p({t("a", {rm::Bold{}}), t(" b")})})})}},
      {"<ol start=\"\u00a07\u3000\"><li>a</li></ol>", {ol(7, {li({p("a")})})}},
      {"<ol start=\"+\"><li>a</li></ol>", {ol(1, {li({p("a")})})}},
      {"<ol start=\"0\"><li>a</li></ol>", {ol(0, {li({p("a")})})}},
  };
  for (const auto& c : cases) EXPECT_EQ(from_html(c.html).content, c.content) << c.html;
}

TEST(DraftFromHtmlTest, MarksFromElementsAndStyles) {
  // A colour survives only if it is one the reader accepts: #123456 is well formed yet dropped.
  // rgb(26, 115, 232) becomes #1a73e8, since 26 is 1a, 115 is 73 and 232 is e8. Weights from 600
  // make text bold, 599 and "lighter" take an inherited bold away, and 99999 is ignored, so the
  // outer bold stays. An inner colour replaces the outer one, a link keeps no colour of its own,
  // and neighbouring texts with equal marks merge into one node.
  const std::vector<ReadCase> cases = {
      {R"(<span style="color:#D93025">x</span>)", {p({t("x", {color("#d93025")})})}},
      {R"(<span style="color:red">x</span>)", {p("x")}},
      {R"(<span style="color:#123456">x</span>)", {p("x")}},
      {R"x(<span style="color: rgb(26, 115, 232) !important">x</span>)x",
       {p({t("x", {color("#1a73e8")})})}},
      {R"(<span style="background:#FFF3A3">x</span>)", {p({t("x", {highlight("#fff3a3")})})}},
      {R"(<span style="font-weight:700">x</span>)", {p({t("x", {rm::Bold{}})})}},
      {R"(<b><span style="font-weight:normal">x</span></b>)", {p("x")}},
      {R"(<b><span style="font-weight:400">x</span></b>)", {p("x")}},
      {R"(<b><span style="font-weight:99999">x</span></b>)", {p({t("x", {rm::Bold{}})})}},
      {R"(<span style="font-style:oblique 10deg;text-decoration:underline line-through">x</span>)",
       {p({t("x", {rm::Italic{}, rm::Underline{}, rm::Strike{}})})}},
      {R"(<i><em>x</em></i>)", {p({t("x", {rm::Italic{}})})}},
      {R"(<code><b>x</b></code>)", {p({t("x", {rm::Bold{}, rm::Code{}})})}},
      {R"x(<a href="javascript:alert(1)">x</a>)x", {p("x")}},
      {R"(<a href="  https://a.example/  ">x</a>)", {p({t("x", {link("https://a.example/")})})}},
      {R"(<a href="https://a.example/" style="color:#d93025">x</a>)",
       {p({t("x", {link("https://a.example/")})})}},
      {R"(<b>a</b><b>b</b>)", {p({t("ab", {rm::Bold{}})})}},
      {R"(<span style="color:#d93025"><span style="color:#188038">x</span></span>)",
       {p({t("x", {color("#188038")})})}},
      {R"(<b style="font-weight:400">x</b>)", {p("x")}},
      {R"(<span style="font-weight:+600">x</span>)", {p({t("x", {rm::Bold{}})})}},
      {R"(<b><span style="font-weight:599">x</span></b>)", {p("x")}},
      {R"(<b><span style="font-weight:lighter">x</span></b>)", {p("x")}},
      {R"(<span style="FONT-STYLE: ITALIC !important">x</span>)", {p({t("x", {rm::Italic{}})})}},
      {R"(<u style="text-decoration:line-through">x</u>)",
       {p({t("x", {rm::Underline{}, rm::Strike{}})})}},
      {R"(<font color="#d93025">x</font>)", {p("x")}},
      {R"(<span style="background-color:#c9f2d0;background:#FFE0B3">x</span>)",
       {p({t("x", {highlight("#ffe0b3")})})}},
      {"<p>a <b> b</b></p>", {p({t("a "), t("b", {rm::Bold{}})})}},
  };
  for (const auto& c : cases) EXPECT_EQ(from_html(c.html).content, c.content) << c.html;
}

TEST(DraftFromHtmlTest, EditorMarkersBecomeTheirNodes) {
  // The collapsed flag needs the exact value "1"; the "1 " used further down reads as false.
  EXPECT_EQ(from_html(R"(<div data-quote-message-id="42" data-collapsed="1"></div>)").content,
            (DocContent{node::Quote{{MessageId{42}, true}}}));
  // A negative id is valid, and the words inside the marker are dropped because the node holds
  // only the reference.
  EXPECT_EQ(from_html(R"(<div data-quote-message-id="-5">old</div>)").content,
            (DocContent{node::Quote{{MessageId{-5}, false}}}));
  EXPECT_EQ(from_html(R"(<div data-quote-message-id="+42" data-collapsed="1 "></div>)").content,
            (DocContent{node::Quote{{MessageId{42}, false}}}));
  // An empty signature id gives no id but still a signature. The tab in the class attribute checks
  // that class names are split on any such white space, not just on a space.
  node::Signature tabbed{{std::nullopt, "", false}, {p("Bob")}};
  EXPECT_EQ(from_html("<div class=\"x\tgmail_signature\" data-signature-id=\"\">Bob</div>").content,
            DocContent{tabbed});
  // With an unreadable quote id the element and its text both vanish, unlike a commitment span,
  // whose text stays.
  EXPECT_EQ(from_html(R"(<div data-quote-message-id="x42">old text</div>)").content, DocContent{});
  node::Signature sig{{contract::ids::SignatureId{7}, "me", true}, {p("Bob")}};
  EXPECT_EQ(from_html(R"(<div class="gmail_signature" data-signature-id="7" data-from="me" )"
                      R"(data-edited="1"><div>Bob</div></div>)")
                .content,
            DocContent{sig});
  // "7a" is not read as 7: the whole value must be a number, otherwise the signature is kept
  // without an id.
  node::Signature unnamed{{std::nullopt, "", false}, {p("Bob")}};
  EXPECT_EQ(from_html(R"(<div class="gmail_signature" data-signature-id="7a">Bob</div>)").content,
            DocContent{unnamed});
  const auto uuid = contract::Uuid::parse("0190f2a4-7b1c-7cde-8f00-123456789abc");
  // The value is dereferenced below, so the test has to stop here if parsing fails.
  ASSERT_TRUE(uuid.has_value());
  EXPECT_EQ(
      from_html(R"(Pay <span data-commitment-id="0190f2a4-7b1c-7cde-8f00-123456789abc">)"
                R"(<b>$5</b></span> now)")
          .content,
      (DocContent{p({t("Pay "),
                     node::Decision{{contract::ids::CommitmentId{*uuid}}, {t("$5", {rm::Bold{}})}},
                     t(" now")})}));
  EXPECT_EQ(from_html(R"(<span data-commitment-id="nope">x</span>)").content, DocContent{p("x")});
  // A refused id keeps the text, and its style is not read either.
  EXPECT_EQ(
      from_html(R"(<span data-commitment-id="nope" style="font-weight:700">x</span>)").content,
      DocContent{p("x")});
}

TEST(DraftFromHtmlTest, IdAndColourReaders) {
  EXPECT_EQ(parse_id_attr("42"), 42);
  EXPECT_EQ(parse_id_attr("+42"), 42);
  // The lowest 64-bit value must parse although its positive counterpart, 9223372036854775808,
  // does not fit and is refused in the list below.
  EXPECT_EQ(parse_id_attr("-9223372036854775808"), INT64_MIN);
  for (auto bad : {"", "+", "-", "+-1", " 1", "1 ", "9223372036854775808", "0x1", "1.0"})
    EXPECT_EQ(parse_id_attr(bad), std::nullopt) << bad;
  // Each channel becomes two hex digits: 0 gives 00, 128 gives 80 and 255 gives ff. A channel of
  // 256 is refused below, not clamped.
  EXPECT_EQ(css_color_to_hex("rgb(0, 128, +255)"), "#0080ff");
  // Short hex doubles each digit, so #ABC becomes #aabbcc, and more than one trailing !important
  // is accepted.
  EXPECT_EQ(css_color_to_hex(" #ABC !important !important"), "#aabbcc");
  for (auto bad : {"rgb(256,0,0)", "rgb(1,2)", "rgb(1,2,3,4)", "rgb(1, x, 3)", "rgb()", "red"})
    EXPECT_EQ(css_color_to_hex(bad), std::nullopt) << bad;
}

TEST(DraftFromHtmlTest, HostileInputStaysBounded) {
  std::string deep;
  // None of these spans is closed, so the text sits 100,000 elements deep and must still arrive as
  // one plain paragraph.
  for (int i = 0; i < 100000; ++i) deep += "<span>";
  deep += "deep text";
  const auto d = from_html(deep);
  ASSERT_EQ(d.content.size(), 1u);
  EXPECT_EQ(d.content, (DocContent{p("deep text")}));
  std::string lists;
  for (int i = 0; i < 5000; ++i) lists += "<ul><li>x";
  // Only the presence of content is checked, since the exact shape of 5,000 nested lists is not
  // part of the contract tested here.
  EXPECT_FALSE(from_html(lists).content.empty());
  const std::string huge(1 << 20, 'a');
  const auto attr =
      from_html("<a href=\"https://x.example/" + huge + "\" style=\"" + huge + "\">y</a>");
  EXPECT_EQ(attr.content.size(), 1u);
}

// An element 64 levels down gives only its text, as written; one level less is still read.
TEST(DraftFromHtmlTest, MarkupAtTheDepthLimitCollapsesIntoItsText) {
  // The spans stay open on purpose; the parser closes them at the end of the input, so the depth
  // of the inner markup is simply the span count.
  const auto nested = [](int levels, std::string inner) {
    std::string html;
    for (int i = 0; i < levels; ++i) html += "<span>";
    return html + inner;
  };
  // The inputs are built at run time, so this row owns its string; the pointer in ReadCase would
  // dangle.
  struct DeepCase {
    std::string html;
    DocContent content;
  };
  // With 63 spans the i element still gives italic text; with 64 it gives bare text. Past the
  // limit white space is not folded, a comment adds nothing and a break disappears, so "a<br>b"
  // reads as "ab".
  const std::vector<DeepCase> cases = {
      {nested(63, "<i>a</i>"), {p({t("a", {rm::Italic{}})})}},
      {nested(64, "<i>a</i>"), {p("a")}},
      {nested(64, "<i>a\n  b<!--c-->c</i>"), {p("a\n  bc")}},
      {nested(63, "a<br>b"), {p({t("a"), br(), t("b")})}},
      {nested(64, "a<br>b"), {p("ab")}},
  };
  // The length is printed instead of the long input: 63 spans of 6 characters plus the 8 of the
  // italic element make 386.
  for (const auto& c : cases) EXPECT_EQ(from_html(c.html).content, c.content) << c.html.size();
}

TEST(DraftFromHtmlTest, AGmailEditedReplyReadsAsParagraphsAndQuotes) {
  const std::string html =
      R"(<div dir="ltr">Hi Ann,<div><br></div><div>Thanks for the&nbsp;<b>notes</b>.</div>)"
      R"(<div><br></div><div>Bob</div></div><br><div class="gmail_quote"><div dir="ltr" )"
      R"(class="gmail_attr">On Mon, Ann wrote:<br></div><blockquote class="gmail_quote" )"
      R"x(style="margin:0px 0px 0px 0.8ex;border-left:1px solid rgb(204,204,204)">old</blockquote>)x"
      R"(</div>)";
  const auto d = from_html(html);
  // The bare break between the outer div and the quote adds no node. The gmail_quote div has no
  // message id, so it and the blockquote in it become two nested quotes.
  const DocContent expected = {
      p("Hi Ann,"), p(),      p({t("Thanks for the "), t("notes", {rm::Bold{}}), t(".")}),
      p(),          p("Bob"), bq({p({t("On Mon, Ann wrote:"), br()}), bq({p("old")})})};
  EXPECT_EQ(d.content, expected);
  // No lookup is needed, because the tree holds no quote that refers to a message. Nesting shows
  // as one ">" per level.
  EXPECT_EQ(doc_text::to_plain_text(d, nullptr),
            "Hi Ann,\n\nThanks for the notes.\n\nBob\n\n> On Mon, Ann wrote:\n>\n>\n>> old");
}

TEST(DraftFromHtmlTest, WrittenDocumentsReadBack) {
  // The blank paragraph matters most here: it is written with a break inside and has to come back
  // empty, not as a paragraph holding a break.
  const DocContent content = {
      p("Hi"),
      p(),
      p({t("bold", {rm::Bold{}}), t(" and "), t("link", {link("https://x.example/")})}),
      ul({li({p("a")}), li({p("b")})}),
      ol(3, {li({p("c")})}),
      bq({p("q")}),
      hr()};
  std::string html;
  write_outgoing_blocks(content, nullptr, html);
  EXPECT_EQ(from_html(html).content, content);
  std::string sig;
  // The signature writer uses divs instead of styled paragraphs, so it needs its own trip through
  // the reader.
  write_blocks_as_divs({p("Bob"), p(), p("Phone")}, nullptr, sig);
  EXPECT_EQ(from_html(sig).content, (DocContent{p("Bob"), p(), p("Phone")}));
}

}  // namespace
}  // namespace orvel::html::docv1
