/*
 * Builds small document trees and compares the outgoing HTML character by character, inline styles
 * included, so a change to a margin or a space breaks a named case. The unchecked writer appends
 * to a string and takes a lookup that turns message ids into quoted HTML; the checked one first
 * gathers the quotes and returns an error instead of HTML if one is missing or unreadable. Colour
 * and link checks are tested both directly and through the marks that use them. The forward tests
 * cover how a header paragraph, the lines after it and a quote are recognised as a group, and how
 * that group is written.
 */
#include <gtest/gtest.h>

#include "../doc_builders.h"
#include "orvel/html/doc_text.h"
#include "orvel/html/docv1.h"
#include "orvel/testing/expected.h"

namespace orvel::html::docv1 {
namespace {

using namespace orvel::html::testing::doc;
namespace cm = contract::docv1::mark;

// Writes into a fresh string, as the writer only appends. The null lookup is enough for trees
// without quotes.
std::string written(const DocContent& nodes, const QuoteLookup& l = nullptr) {
  std::string out;
  write_outgoing_blocks(nodes, l, out);
  return out;
}

// Opening tag of an ordinary top-level paragraph. It does not fit a paragraph followed by a blank
// one, whose bottom margin is 0, so those cases spell out their tag.
constexpr const char* kGap = R"(<p style="margin:0 0 12px 0;">)";

// The name is printed when a case fails, since the tree itself would be hard to read in the
// output.
struct WriteCase {
  const char* name;
  DocContent nodes;
  std::string html;
};

TEST(OutgoingHtmlTest, BlocksAndSpacesAreWrittenExactly) {
  // Opening tag of an outermost bullet list; nested lists have another marker and no bottom
  // margin.
  const std::string ul0 =
      R"(<ul type="disc" style="margin:0 0 12px 24px;padding:0;list-style-type:disc;">)";
  // The blank paragraph supplies the gap itself with its 16px line, so the paragraph before it
  // loses its margin and the one after has the usual 12px. In a run of spaces the first stays
  // plain and the next becomes a no-break space, and so does a space at the start or end of a
  // line: "a  b " gives "a &nbsp;b&nbsp;". A tab becomes four. Paragraphs within an item are
  // joined by breaks, and an empty item still gets one break.
  const std::vector<WriteCase> cases = {
      {"empty document", {}, ""},
      {"blank paragraph between",
       {p("Hi"), p(), p("Bye")},
       R"(<p style="margin:0;">Hi</p><p style="margin:0;line-height:16px;"><br></p>)"
       R"(<p style="margin:0 0 12px 0;">Bye</p>)"},
      {"spaces kept where a client folds them",
       {p("a  b ")},
       std::string(kGap) + "a &nbsp;b&nbsp;</p>"},
      {"leading space and tab",
       {p(" x\ty")},
       std::string(kGap) + "&nbsp;x&nbsp;&nbsp;&nbsp;&nbsp;y</p>"},
      {"space before a break",
       {p({t("a "), br(), t(" b")})},
       std::string(kGap) + "a&nbsp;<br>&nbsp;b</p>"},
      {"space before more text stays plain",
       {p({t("a "), t(""), t("b")})},
       std::string(kGap) + "a b</p>"},
      {"escaping", {p("<a> & \u00a0")}, std::string(kGap) + "&lt;a&gt; &amp; &nbsp;</p>"},
      {"one bullet item",
       {ul({li({p("a")})})},
       ul0 + R"(<li style="margin:0;padding:0;">a</li></ul>)"},
      {"two paragraphs in one item",
       {ul({li({p("a"), p("b")})})},
       ul0 + R"(<li style="margin:0;padding:0;">a<br>b</li></ul>)"},
      {"blank paragraph after a paragraph in an item",
       {ul({li({p("a"), p(), p("b")})})},
       ul0 + R"(<li style="margin:0;padding:0;">a<br><br>b</li></ul>)"},
      {"empty item", {ul({li({})})}, ul0 + R"(<li style="margin:0;padding:0;"><br></li></ul>)"},
      {"ordered from 1 has no start",
       {ol(1, {li({p("a")})})},
       R"(<ol type="1" style="margin:0 0 12px 24px;padding:0;list-style-type:decimal;">)"
       R"(<li style="margin:0;padding:0;">a</li></ol>)"},
      {"ordered from 3",
       {ol(3, {li({p("a")})})},
       R"(<ol start="3" type="1" style="margin:0 0 12px 24px;padding:0;list-style-type:decimal;">)"
       R"(<li style="margin:0;padding:0;">a</li></ol>)"},
      {"code block",
       {code("a < b\n  c")},
       R"(<pre style="margin:0 0 12px 0;padding:8px 12px;background-color:#f6f8fa;border:1px solid #d0d7de;border-radius:6px;color:#1f2328;font-family:Menlo,Consolas,Monaco,monospace;font-size:13px;line-height:1.45;white-space:pre-wrap;word-wrap:break-word;"><code style="font-family:inherit;font-size:inherit;">a &lt; b)"
       "\n  c</code></pre>"},
      {"rule",
       {hr()},
       R"(<hr style="border:0;border-top:1px solid #d0d7de;height:0;margin:16px 0;">)"},
      {"blockquote",
       {bq({p("q")})},
       R"(<blockquote style="margin:0 0 12px 0;padding-left:12px;border-left:3px solid #cccccc;">)" +
           std::string(kGap) + "q</p></blockquote>"},
      {"signature as divs",
       {node::Signature{{}, {p("Bob"), p()}}},
       R"(<div class="gmail_signature"><div>Bob</div><div><br></div></div>)"},
      {"text among blocks", {t("loose")}, std::string(kGap) + "loose</p>"},
  };
  for (const auto& c : cases) EXPECT_EQ(written(c.nodes), c.html) << c.name;
}

// Decisions write only their children and carry the space state through; items outside a list,
// loose nodes in a list and code made of paragraphs follow their own rules.
TEST(OutgoingHtmlTest, DecisionsItemsAndCodeText) {
  // The attributes stay empty because the writer puts out only the children, so an id would not
  // show in the result.
  const auto decision = [](DocContent content) -> DocNode {
    return node::Decision{{}, std::move(content)};
  };
  const std::string ul0 =
      R"(<ul type="disc" style="margin:0 0 12px 24px;padding:0;list-style-type:disc;">)";
  // Stops in the middle of the style attribute; the case below adds the weight and closes the tag.
  // It holds the zero top margin and so serves only the first heading of the item.
  const std::string h1 = R"(style="margin:0 0 8px 0;font-size:18px;line-height:24px;)";
  // Whether a space ends its line depends on what follows, across node borders. Before a text,
  // even one behind a decision, it stays plain; before a break it becomes a no-break space, with
  // empty texts in between skipped. An empty decision after it leaves it plain. Blank means
  // nothing but Unicode white space and breaks, so U+3000 or a line separator counts. Heading
  // level 255 is clamped to 3. In code, a paragraph ends with one newline unless its own break
  // already gave it: a, b with a break, c, then the loose d make "a\nb\ncd".
  const std::vector<WriteCase> cases = {
      {"decision before text ends no line",
       {p({decision({t("a ")}), t("b")})},
       std::string(kGap) + "a b</p>"},
      {"decision at the end of the line",
       {p({t("x"), decision({t("a ")})})},
       std::string(kGap) + "xa&nbsp;</p>"},
      {"space state carried into a decision",
       {p({t("a "), decision({t(" b")})})},
       std::string(kGap) + "a &nbsp;b</p>"},
      {"decision among blocks", {decision({t("d")})}, std::string(kGap) + "d</p>"},
      {"empty text keeps its marks",
       {p({t("", {cm::Bold{}})})},
       R"(<p style="margin:0;line-height:16px;"><strong></strong></p>)"},
      {"blank paragraph of spaces",
       {p("\u3000 ")},
       "<p style=\"margin:0;line-height:16px;\">\u3000&nbsp;</p>"},
      {"item outside a list",
       {li({h(1, "T"), p("a"), h(1, "U")})},
       "<li><h1 " + h1 + R"(font-weight:bold;">T</h1><p style="margin:0;">a</p>)" +
           R"(<h1 style="margin:16px 0 8px 0;font-size:18px;line-height:24px;font-weight:bold;">U</h1></li>)"},
      {"loose paragraph in a list",
       {ul({p("a")})},
       ul0 + R"(<li style="margin:0;padding:0;">a</li></ul>)"},
      {"ordered list from 0 and inside a bullet list",
       {ul({li({p("a"), ol(0, {li({p("b")})})})})},
       ul0 + R"(<li style="margin:0;padding:0;">a)" +
           R"(<ol start="0" type="1" style="margin:0 0 0 24px;padding:0;list-style-type:decimal;">)" +
           R"(<li style="margin:0;padding:0;">b</li></ol></li></ul>)"},
      {"ordered list without a start",
       {ol(std::nullopt, {li({p("a")})})},
       R"(<ol type="1" style="margin:0 0 12px 24px;padding:0;list-style-type:decimal;">)"
       R"(<li style="margin:0;padding:0;">a</li></ol>)"},
      // Edges of the blank test, the line end and the clamps.
      {"blank paragraph of a line separator and a break",
       {p({t("\u2028\u0085"), br()})},
       "<p style=\"margin:0;line-height:16px;\">\u2028\u0085<br></p>"},
      {"paragraph before a blank one of no-break spaces",
       {p("a"), p("\u00a0")},
       R"(<p style="margin:0;">a</p><p style="margin:0;line-height:16px;">&nbsp;</p>)"},
      {"heading after a blank paragraph of spaces",
       {p(" "), h(255, "T")},
       R"(<p style="margin:0;line-height:16px;">&nbsp;</p>)"
       R"(<h3 style="margin:0 0 8px 0;font-size:14px;line-height:20px;font-weight:bold;">T</h3>)"},
      {"trailing space before empty texts and a break",
       {p({t("\u00e9 "), t(""), br(), t("b")})},
       std::string(kGap) + "\u00e9&nbsp;<br>b</p>"},
      {"trailing space before an empty decision",
       {p({t("a "), decision({})})},
       std::string(kGap) + "a </p>"},
      {"blank paragraph first in an item, then a line",
       {ul({li({p(" "), p("b")})})},
       ul0 + R"(<li style="margin:0;padding:0;"><br><br>b</li></ul>)"},
      {"largest start",
       {ol(4294967295U, {li({})})},
       R"(<ol start="4294967295" type="1" style="margin:0 0 12px 24px;padding:0;list-style-type:decimal;">)"
       R"(<li style="margin:0;padding:0;"><br></li></ol>)"},
      {"heading and blank line in a signature",
       {node::Signature{{}, {h(2, "S"), p(" ")}}},
       R"(<div class="gmail_signature"><h2 style="margin:0 0 8px 0;font-size:15px;line-height:22px;font-weight:bold;">S</h2>)"
       R"(<div>&nbsp;</div></div>)"},
      {"code text of paragraphs and breaks",
       {node::CodeBlock{{p("a"), p({t("b"), br()}), p("c"), t("d")}}},
       std::string(
           R"(<pre style="margin:0 0 12px 0;padding:8px 12px;background-color:#f6f8fa;border:1px solid #d0d7de;border-radius:6px;color:#1f2328;font-family:Menlo,Consolas,Monaco,monospace;font-size:13px;line-height:1.45;white-space:pre-wrap;word-wrap:break-word;"><code style="font-family:inherit;font-size:inherit;">)") +
           "a\nb\ncd</code></pre>"},
  };
  for (const auto& c : cases) EXPECT_EQ(written(c.nodes), c.html) << c.name;
}

// The top margin is 0 for a heading that comes first or follows a blank paragraph, and 16px after
// a paragraph with text, so blank line and margin do not add up.
TEST(OutgoingHtmlTest, HeadingsTakeTheirTopMarginFromWhatPrecedes) {
  const std::string first =
      R"(<h1 style="margin:0 0 8px 0;font-size:18px;line-height:24px;font-weight:bold;">T</h1>)";
  EXPECT_EQ(written({h(1, "T")}), first);
  EXPECT_EQ(
      written({p("a"), h(1, "T")}),
      std::string(kGap) +
          R"(a</p><h1 style="margin:16px 0 8px 0;font-size:18px;line-height:24px;font-weight:bold;">T</h1>)");
  EXPECT_EQ(written({p(), h(1, "T")}), R"(<p style="margin:0;line-height:16px;"><br></p>)" + first);
  // Levels outside 1 to 3 are clamped before the tag and the sizes are chosen: 5 is written as h3,
  // and 0 further down as h1.
  EXPECT_EQ(
      written({h(5, "T")}),
      R"(<h3 style="margin:0 0 8px 0;font-size:14px;line-height:20px;font-weight:bold;">T</h3>)");
  EXPECT_EQ(written({h(0, "T")}), first);
  EXPECT_EQ(
      written({h(2, "T")}),
      R"(<h2 style="margin:0 0 8px 0;font-size:15px;line-height:22px;font-weight:bold;">T</h2>)");
}

TEST(OutgoingHtmlTest, MarksOpenInRankOrderAndRefuseUnsafeValues) {
  // Writes one "x" with the given marks and returns just the markup around it, so the expectations
  // need not repeat the paragraph.
  const auto one = [](std::vector<Mark> marks) {
    std::string out;
    write_outgoing_blocks({p({t("x", std::move(marks))})}, nullptr, out);
    // Cuts the opening tag in front and the four characters of the closing p tag at the back. This
    // works only while the paragraph is written with exactly kGap.
    return out.substr(std::string(kGap).size(), out.size() - std::string(kGap).size() - 4);
  };
  // The link opens first although bold is listed first. Ampersands and double quotes in the
  // address are escaped, or the attribute would end early.
  EXPECT_EQ(one({cm::Bold{}, link("https://a.example/?q=1&r=\"2\"")}),
            R"(<a href="https://a.example/?q=1&amp;r=&quot;2&quot;"><strong>x</strong></a>)");
  // The highlight span sets a dark text colour too, so the colour span has to open inside it for
  // the chosen colour to win.
  EXPECT_EQ(one({color("#ABC"), cm::Italic{}, cm::Underline{}, cm::Strike{}, cm::Code{},
                 highlight("#fff3a3")}),
            R"(<em><u><s><code><span style="background-color:#fff3a3;color:#1f2328;">)"
            R"(<span style="color:#aabbcc;">x</span></span></code></s></u></em>)");
  // In an attribute angle brackets stay as they are, but a no-break space is still written as an
  // entity.
  EXPECT_EQ(one({link("https://a.example/<\u00a0>")}),
            R"(<a href="https://a.example/<&nbsp;>">x</a>)");
  // A refused link or colour drops only the mark; the text is kept.
  EXPECT_EQ(one({link("javascript:alert(1)")}), "x");
  EXPECT_EQ(one({link("ftp://files.example/")}), "x");
  EXPECT_EQ(one({link("  HTTPS://A.example/  ")}), R"(<a href="HTTPS://A.example/">x</a>)");
  EXPECT_EQ(one({color("red")}), "x");
  EXPECT_EQ(one({color("#abcd")}), "x");
  // Equal marks are not merged by the writer, so each opens its own element.
  EXPECT_EQ(one({cm::Bold{}, cm::Bold{}}), "<strong><strong>x</strong></strong>");
}

TEST(OutgoingHtmlTest, ColourAndHrefChecks) {
  // An empty optional means the value is refused; otherwise it holds the form that gets written.
  struct Case {
    const char* in;
    std::optional<std::string> out;
  };
  for (const Case& c : std::vector<Case>{{"#ABC", "#aabbcc"},
                                         {" #A1b2C3 ", "#a1b2c3"},
                                         {"#abcd", std::nullopt},
                                         {"abc", std::nullopt},
                                         {"#ggg", std::nullopt},
                                         {"#", std::nullopt}})
    EXPECT_EQ(normalize_hex_color(c.in), c.out) << c.in;
  // Space around the address is trimmed, the no-break space included. The scheme is compared
  // without regard to case but returned as typed, and an address without a scheme is refused.
  for (const Case& c : std::vector<Case>{{"https://x", "https://x"},
                                         {"\u00a0mailto:a@b.c ", "mailto:a@b.c"},
                                         {"Http://x", "Http://x"},
                                         {"data:text/html,x", std::nullopt},
                                         {"//x.example", std::nullopt}})
    EXPECT_EQ(safe_href(c.in), c.out) << c.in;
}

TEST(OutgoingHtmlTest, NestedBulletListsCycleTheirMarkers) {
  // Built from the inside out, since a node holds its children by value.
  const DocNode level4 = ul({li({p("4")})});
  const DocNode level3 = ul({li({p("3"), level4})});
  const DocNode level2 = ul({li({p("2"), level3})});
  const auto html = written({ul({li({p("1"), level2})})});
  std::vector<std::string> types;
  // Collects the type attribute of each list in order. The CSS property list-style-type is
  // followed by a colon, so it does not match the search text.
  for (auto at = html.find("type=\""); at != std::string::npos; at = html.find("type=\"", at + 1))
    types.push_back(html.substr(at + 6, html.find('"', at + 6) - at - 6));
  // The fourth level starts over with disc, so the marker repeats every three levels.
  EXPECT_EQ(types, (std::vector<std::string>{"disc", "circle", "square", "disc"}));
  EXPECT_NE(html.find(R"(style="margin:0 0 0 24px;padding:0;list-style-type:circle;")"),
            std::string::npos);
  // A list placed directly in a list is wrapped in an item without a marker, because HTML allows
  // only items there. The inner list still counts as the second level and gets circles.
  EXPECT_EQ(written({ul({ul({li({p("a")})})})}),
            R"(<ul type="disc" style="margin:0 0 12px 24px;padding:0;list-style-type:disc;">)"
            R"(<li style="margin:0;padding:0;list-style-type:none;">)"
            R"(<ul type="circle" style="margin:0 0 0 24px;padding:0;list-style-type:circle;">)"
            R"(<li style="margin:0;padding:0;">a</li></ul></li></ul>)");
}

TEST(OutgoingHtmlTest, QuotesAreCheckedBeforeAnythingIsWritten) {
  // Message 7 is quoted twice, and message 9 stands inside a blockquote, to show what the search
  // for missing quotes reports.
  const auto d = doc({p("hi"), quote(7), bq({quote(9)}), p({t("x")}), quote(7)});
  // The refusal names the missing ids in document order and keeps the repeat, so the result is 7,
  // 9, 7.
  EXPECT_THAT(to_outgoing_html_checked(d, lookup({})),
              orvel::testing::ErrorIs(OutgoingRefusal(
                  std::vector<MessageId>{MessageId{7}, MessageId{9}, MessageId{7}})));
  // The HTML from the lookup is cleaned on its way in: the words stay, while the script element
  // and the event attribute are gone from the result.
  const auto html = to_outgoing_html_checked(
      d, lookup({{7, "<p>seven</p>"}, {9, "<p onclick=\"x()\">nine<script>bad()</script></p>"}}));
  ASSERT_TRUE(html.has_value());
  EXPECT_NE(html->find("seven"), std::string::npos);
  EXPECT_NE(html->find("gmail_quote"), std::string::npos);
  EXPECT_EQ(html->find("script"), std::string::npos);
  EXPECT_EQ(html->find("onclick"), std::string::npos);
  // A quote the parser stops on is refused whole, never sent as its bare words.
  EXPECT_TRUE(std::holds_alternative<outgoing::Unreadable>(
      to_outgoing_html_checked(doc({p("hi"), quote(7)}),
                               lookup({{7, "<table><svg><title><![CDATA[>]]>r"}}))
          .error()));
  // Only block content is searched for quotes, depth first: not paragraphs, headings or
  // decisions.
  std::vector<MessageId> refs;
  quote_refs({p({t("a"), quote(1)}), ul({li({quote(2), bq({quote(3)})}), quote(4)}),
              node::Signature{{}, {quote(5)}}, node::Heading{{1}, {quote(6)}},
              node::Decision{{}, {quote(7)}}, quote(8)},
             refs);
  // Ids 1, 6 and 7 are passed over, as they sit in a paragraph, a heading and a decision.
  EXPECT_EQ(refs, (std::vector<MessageId>{MessageId{2}, MessageId{3}, MessageId{4}, MessageId{5},
                                          MessageId{8}}));
  // A quote inside a paragraph is not searched for, so it does not cause a refusal even when the
  // lookup knows nothing.
  EXPECT_TRUE(to_outgoing_html_checked(doc({p({t("a"), quote(1)})}), lookup({})).has_value());
  // The unchecked writer skips quotes it cannot look up and reports nothing, so a caller who must
  // know has to use the checked one.
  EXPECT_EQ(written({quote(7), quote(9)}, lookup({})), "");
  EXPECT_EQ(
      written({quote(7)}, lookup({{7, "Q"}})),
      R"(<div class="gmail_quote"><blockquote class="gmail_quote" )"
      R"(style="margin:0 0 0 0.8ex;border-left:1px solid #cccccc;padding-left:1ex;">Q</blockquote></div>)");
}

TEST(ForwardBlockTest, RecognisesTheHeaderGroup) {
  // The quote is at index 4, and end gives that index, not the one after it. The dashes after
  // "message" are optional: other cases leave them out.
  const DocContent group = {p("---------- Forwarded message ---------"), p("From: A"),
                            p("Date: Mon"), p("Subject: S"), quote(4)};
  EXPECT_EQ(forward_block(group, 0).found, true);
  EXPECT_EQ(forward_block(group, 0).end, 4u);
  EXPECT_FALSE(forward_block(group, 1).found);
  // An index past the last node is allowed and simply finds nothing.
  EXPECT_FALSE(forward_block(group, 9).found);
  EXPECT_FALSE(
      forward_block({p("---------- Forwarded message"), p("From: A"), p(), quote(4)}, 0).found);
  // A paragraph holding just a break counts as blank, and a blank line between header and quote
  // breaks the group.
  EXPECT_FALSE(forward_block({p("---------- Forwarded message"), p({br()}), quote(4)}, 0).found);
  EXPECT_TRUE(forward_block({p("   ---------- Forwarded message"), quote(4)}, 0).found);
  EXPECT_FALSE(forward_block({p("---------- forwarded message"), quote(4)}, 0).found);
  // Only paragraphs may stand between the header and the quote, so a rule ends the search.
  EXPECT_FALSE(forward_block({p("---------- Forwarded message"), hr(), quote(4)}, 0).found);
  EXPECT_FALSE(forward_block({p("---------- Forwarded message")}, 0).found);
  // Leading white space of any kind goes; the header may be split over text nodes, and other
  // children add no text.
  const std::string header = "---------- Forwarded message";
  // The text is matched after its leading white space is removed, Unicode spaces included, but the
  // wording and its case must be exact.
  EXPECT_TRUE(forward_block({p("\u3000\u00a0\u2028\t" + header), quote(4)}, 0).found);
  EXPECT_TRUE(forward_block({p({t("---------- Forwarded"), t(" message")}), quote(4)}, 0).found);
  EXPECT_TRUE(forward_block({p({t(" "), br(), t(header)}), quote(4)}, 0).found);
  EXPECT_FALSE(forward_block({p("---------- Forwarded messag"), quote(4)}, 0).found);
  // A line of Unicode white space is a blank line; one with text after a break is a header.
  EXPECT_FALSE(forward_block({p(header), p({t("\u3000\u0085")}), quote(4)}, 0).found);
  // The text after the break makes this line non-blank, so the group goes on to the quote at index
  // 2.
  EXPECT_EQ(forward_block({p(header), p({br(), t("x")}), quote(4)}, 0).end, 2u);
  // A decision's words are no direct text, yet a line holding one is a header line.
  const node::Decision decided{{}, {t(header)}};
  // The first check wants the header as direct text and fails; the second needs only a non-blank
  // line, and the words in the decision are enough for that.
  EXPECT_FALSE(forward_block({p({decided}), quote(4)}, 0).found);
  EXPECT_EQ(forward_block({p(header), p({br(), decided}), quote(4)}, 0).end, 2u);
}

TEST(ForwardBlockTest, ManyHeaderLinesWithoutAQuoteAreReadOnce) {
  // Each header line once looked ahead to the end of the run for its quote: long drafts of
  // such lines took seconds to write.
  constexpr int kLines = 20'000;
  DocContent nodes(kLines, p("---------- Forwarded message"));
  // The rule cuts the long run off from the quote, so those lines stay ordinary paragraphs, and
  // only the single header after it forms a group.
  nodes.push_back(hr());
  nodes.push_back(p("---------- Forwarded message"));
  nodes.push_back(quote(4));
  std::string html;
  std::string text;
  // Builds what the long run must give: a normal paragraph each in HTML, and a line followed by a
  // blank line in plain text.
  for (int i = 0; i < kLines; ++i) {
    html += std::string(kGap) + "---------- Forwarded message</p>";
    text += "---------- Forwarded message\n\n";
  }
  html += R"(<hr style="border:0;border-top:1px solid #d0d7de;height:0;margin:16px 0;">)";
  html += R"(<br><div class="gmail_quote"><div dir="ltr" class="gmail_attr">)"
          R"(---------- Forwarded message<br></div><br>Q</div>)";
  text += "---\n\n---------- Forwarded message\n\nQ";
  // No time is measured; both writers must produce the full expected output, and slow scanning
  // would show only as a long test run.
  EXPECT_EQ(written(nodes, lookup({{4, "Q"}})), html);
  EXPECT_EQ(doc_text::to_plain_text(doc(nodes), lookup({{4, "Q"}})), text);
}

TEST(ForwardBlockTest, WritesGmailsForwardWrapper) {
  const DocContent group = {p("---------- Forwarded message ---------"), quote(4)};
  // The header lines go into the gmail_attr div, each ended by a break, and the quoted HTML
  // follows without the blockquote an ordinary quote gets.
  EXPECT_EQ(written(group, lookup({{4, "Q"}})),
            R"(<br><div class="gmail_quote"><div dir="ltr" class="gmail_attr">)"
            R"(---------- Forwarded message ---------<br></div><br>Q</div>)");
  // With a quote that cannot be looked up the wrapper and its header lines are still written, and
  // only the quoted part is left empty.
  EXPECT_EQ(written({p("---------- Forwarded message"), p("From: A"), quote(4)}, lookup({})),
            R"(<br><div class="gmail_quote"><div dir="ltr" class="gmail_attr">)"
            R"(---------- Forwarded message<br>From: A<br></div><br></div>)");
  // Inside a blockquote the group is a forward wrapper too.
  const auto nested = written({bq(group)}, lookup({{4, "Q"}}));
  EXPECT_NE(nested.find(R"(class="gmail_attr")"), std::string::npos);
}

}  // namespace
}  // namespace orvel::html::docv1
