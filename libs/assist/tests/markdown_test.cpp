// Draft text blocks and the model's Markdown as draft nodes: tables of inputs with the
// nodes they give, written in a compact notation (see show()).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvel/assist/doctext.h"
#include "orvel/assist/markdown.h"
#include "orvel/assist/records.h"

namespace orvel::assist {
namespace {

namespace node = contract::docv1::node;
namespace mark = contract::docv1::mark;
using contract::docv1::DocContent;
using contract::docv1::DocNode;
using contract::docv1::DocV1;

// Nodes as text: P(...) paragraph, H2(...) heading, UL/OL3 lists, LI item, D(...) decision,
// BR hard break, text as "..." prefixed by its marks (b i s c, l<href>).
std::string show(const DocContent& nodes);

std::string show_marks(const std::vector<contract::docv1::Mark>& marks) {
  std::string out;
  for (const auto& m : marks) {
    if (std::holds_alternative<mark::Bold>(m)) out += 'b';
    if (std::holds_alternative<mark::Italic>(m)) out += 'i';
    if (std::holds_alternative<mark::Strike>(m)) out += 's';
    if (std::holds_alternative<mark::Code>(m)) out += 'c';
    if (const auto* l = std::get_if<mark::Link>(&m)) out += "l<" + l->attrs.href + ">";
  }
  return out;
}

std::string show(const DocNode& n) {
  if (const auto* t = std::get_if<node::Text>(&n))
    return show_marks(t->marks) + "\"" + t->text + "\"";
  if (std::holds_alternative<node::HardBreak>(n)) return "BR";
  if (const auto* p = std::get_if<node::Paragraph>(&n)) return "P(" + show(p->content) + ")";
  if (const auto* h = std::get_if<node::Heading>(&n)) {
    return "H" + std::to_string(h->attrs.level) + "(" + show(h->content) + ")";
  }
  if (const auto* l = std::get_if<node::BulletList>(&n)) return "UL(" + show(l->content) + ")";
  if (const auto* o = std::get_if<node::OrderedList>(&n)) {
    return "OL" + (o->attrs ? std::to_string(o->attrs->start) : std::string()) + "(" +
           show(o->content) + ")";
  }
  if (const auto* i = std::get_if<node::ListItem>(&n)) return "LI(" + show(i->content) + ")";
  if (const auto* d = std::get_if<node::Decision>(&n)) {
    return "D" + std::to_string(d->attrs.commitment_id.value().bytes[15]) + "(" + show(d->content) +
           ")";
  }
  return "?";
}

std::string show(const DocContent& nodes) {
  std::string out;
  for (const auto& n : nodes) {
    if (!out.empty()) out += ' ';
    out += show(n);
  }
  return out;
}

contract::ids::CommitmentId commitment(std::uint8_t n) {
  contract::Uuid uuid;
  uuid.bytes[15] = n;
  return contract::ids::CommitmentId(uuid);
}

std::string convert(std::string_view markdown, std::string_view source = {},
                    const std::vector<doctext::Marked>& spans = {}) {
  return show(markdown::markdown_with_decisions(markdown, spans, source));
}

struct Case {
  std::string markdown;
  std::string source;
  std::string nodes;
};

TEST(AssistMarkdown, Inline) {
  const std::string site = "https://docs.example.org/guide";
  const std::vector<Case> cases = {
      {"**bold** and *it*", "", R"m(P(b"bold" " and " i"it"))m"},
      {"snake_case_name", "", R"m(P("snake_case_name"))m"},
      {"_a_", "", R"m(P(i"a"))m"},
      {"2 * 3 * 4", "", R"m(P("2 * 3 * 4"))m"},
      {"~~gone~~ __strong__", "", R"m(P(s"gone" " " b"strong"))m"},
      {R"m(\*not\*)m", "", R"m(P("*not" "*"))m"},
      {R"m(a\b \\)m", "", R"m(P("a\b " "\"))m"},
      {"`a *b*`", "", R"m(P(c"a *b*"))m"},
      {"**x `y` z**", "", R"m(P(b"x " c"y" b" z"))m"},
      {"``", "", R"m(P("``"))m"},
      {"*a _b_ c*", "", R"m(P(i"a " ii"b" i" c"))m"},
      {"[site](" + site + ")", "see " + site + " today", "P(l<" + site + R"m(>"site"))m"},
      {"[site](" + site + "/)", site, "P(l<" + site + R"m(/>"site"))m"},
      {"[site](" + site + ")", "", R"m(P("site" " ()m" + site + R"m()"))m"},
      {"[docs.example.org](https://evil.example/x)", "https://evil.example/x",
       R"m(P("docs.example.org" " (https://evil.example/x)"))m"},
      {"[docs.example.org](https://docs.example.org/)", "", R"m(P("docs.example.org"))m"},
      {"[page](page.html)", "page.html", R"m(P("[page](page.html)"))m"},
      {"[page](ftp://files.example/a)", "", R"m(P("[page](ftp://files.example/a)"))m"},
      {"[site](" + site + " \"Title\")", site, "P(l<" + site + R"m(>"site"))m"},
      {"[site](" + site + " )", site,
       R"m(P("[site](" l<)m" + site + R"m(>")m" + site + R"m(" " )"))m"},
      {"[mail](mailto:Ann@Example.com?subject=x)", "write to ann@example.com",
       R"m(P(l<mailto:Ann@Example.com?subject=x>"mail"))m"},
      // An address beyond ASCII matches the source in any letter case.
      {"[mail](mailto:Åsa@Example.com)", "write to åsa@example.com",
       R"m(P(l<mailto:Åsa@Example.com>"mail"))m"},
      {"[mail](mailto:åsa@example.com)", "From: ÅSA@EXAMPLE.COM",
       R"m(P(l<mailto:åsa@example.com>"mail"))m"},
      {"<https://a.example/x>", "", R"m(P(l<https://a.example/x>"https://a.example/x"))m"},
      {"<http://>", "", R"m(P("<http://>"))m"},
      {"see https://a.example/x.", "",
       R"m(P("see " l<https://a.example/x>"https://a.example/x" "."))m"},
      {"xhttps://a.example", "", R"m(P("xhttps://a.example"))m"},
      {"https://a", "", R"m(P("https://a"))m"},
      // White space and letters beyond ASCII count as such around delimiters.
      {"*a\u3000*", "", "P(\"*a\u3000*\")"},
      {"\u00e9_a_ b", "", "P(\"\u00e9_a_ b\")"},
      {"_a_\u00e9", "", "P(\"_a_\u00e9\")"},
      // Any white space after the target but a space or tab before a title is no link.
      {"[site](" + site + "\u00a0)", site,
       "P(\"[site](\" l<" + site + ">\"" + site + "\" \"\u00a0)\")"},
      // Only an ASCII letter, digit or underscore before a bare address keeps it text.
      {"\u00e9" + site, "", "P(\"\u00e9\" l<" + site + ">\"" + site + "\")"},
      {"[site](https://a.example/x_(y))", "at https://a.example/x_(y)",
       R"m(P(l<https://a.example/x_(y)>"site"))m"},
      // Inside the text of an allowed link no angle-bracket or bare address is linked.
      {"[<mailto:ann@x.example>](" + site + ")", site,
       "P(l<" + site + R"m(>"<mailto:ann@x.example>"))m"},
      {"[" + site + "](" + site + ")", site, "P(l<" + site + ">\"" + site + "\")"},
      // Link text that holds an address anywhere is an address: pointing elsewhere, refused.
      {"[go https://a.example/in](" + site + ")", site,
       R"m(P("go " l<https://a.example/in>"https://a.example/in" " ()m" + site + R"m()"))m"},
      {"[go https://a.example/in](" + site + ")", "",
       R"m(P("go " l<https://a.example/in>"https://a.example/in" " ()m" + site + R"m()"))m"},
      // Targets in angle brackets, with an escaped bracket, or with a group left open.
      {"[site](<" + site + ">)", site, "P(l<" + site + R"m(>"site"))m"},
      {R"m([a](https://x.example/p\)q))m", "https://x.example/p)q",
       R"m(P(l<https://x.example/p)q>"a"))m"},
      {"[a](https://x.example/a(b c)", "https://x.example/a(b",
       R"m(P("[a](" l<https://x.example/a>"https://x.example/a" "(b c)"))m"},
      {R"m([a\]b]()m" + site + ")", site, "P(l<" + site + R"m(>"a" l<)m" + site + R"m(>"]b"))m"},
      // An escaped backslash leaves the next delimiter free; an escaped or spaced closer is
      // passed over.
      {R"m(\\*a*)m", "", R"m(P("\" i"a"))m"},
      {R"m(*a\*b*)m", "", R"m(P(i"a" i"*b"))m"},
      {"*a *b*", "", R"m(P(i"a *b"))m"},
      // Bare and bracketed addresses end at brackets and at any white space.
      {"<mailto:ann@x.example>", "", R"m(P(l<mailto:ann@x.example>"mailto:ann@x.example"))m"},
      {"(https://a.example/x)", "", R"m(P("(" l<https://a.example/x>"https://a.example/x" ")"))m"},
      {"HTTPS://A.example/x?!", "", R"m(P(l<HTTPS://A.example/x>"HTTPS://A.example/x" "?!"))m"},
      {"https://a.example/x\u3000y", "",
       "P(l<https://a.example/x>\"https://a.example/x\" \"\u3000y\")"},
      {"<https://a.example/x\u00a0>", "",
       "P(\"<\" l<https://a.example/x>\"https://a.example/x\" \"\u00a0>\")"},
      // Any White_Space counts next to a delimiter; a letter or number of any script counts
      // beside an underscore.
      {"x *\u0085a*", "", "P(\"x *\u0085a*\")"},
      {"x *a\u0085*", "", "P(\"x *a\u0085*\")"},
      {"x *a\u2007b*", "", "P(\"x \" i\"a\u2007b\")"},
      {"\u2167_a_", "", "P(\"\u2167_a_\")"},
      {"_a_\u00b2", "", "P(\"_a_\u00b2\")"},
      // A single delimiter does not close where the delimiter follows again.
      {"*a**", "", R"m(P(i"a*"))m"},
      {"~~~a~~", "", R"m(P(s"~a"))m"},
      // A web target must be longer than 8 bytes to be found in the source, and is found
      // there case-sensitively; a mail target needs an address before any '?'.
      {"[go](http://a)", "http://a", R"m(P("go" " (http://a)"))m"},
      {"[go](http://ab)", "http://ab", R"m(P(l<http://ab>"go"))m"},
      {"[a](https://x.example/q)", "HTTPS://X.EXAMPLE/Q", R"m(P("a" " (https://x.example/q)"))m"},
      {"[m](mailto:?subject=x)", "mailto:?subject=x", R"m(P("m" " (mailto:?subject=x)"))m"},
      {"[m](MAILTO:Ann@x.example)", "ann@x.example", R"m(P(l<MAILTO:Ann@x.example>"m"))m"},
      // A mail address as link text is an address: elsewhere it is refused.
      {"[ann@x.example](mailto:bob@x.example)", "bob@x.example",
       R"m(P("ann@x.example" " (mailto:bob@x.example)"))m"},
      // A tab opens a title too; an escaped parenthesis is part of the target, not a group.
      {"[site](https://a.example/x\t\"T\")", "https://a.example/x",
       R"m(P(l<https://a.example/x>"site"))m"},
      {R"m([a](https://x.example/a\(b))m", "https://x.example/a(b",
       R"m(P(l<https://x.example/a(b>"a"))m"},
      // A bare address needs two characters of body after the trailing marks go.
      {"https://a.", "", R"m(P("https://a."))m"},
      {"_https://a.example", "", R"m(P("_https://a.example"))m"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(convert(c.markdown, c.source), c.nodes) << c.markdown;
  }
}

TEST(AssistMarkdown, Blocks) {
  const std::vector<Case> cases = {
      {"", "", "P()"},
      {"\n  \n\t\n", "", "P()"},
      {"# Plan", "", R"m(H1("Plan"))m"},
      {"#### Deep", "", R"m(H3("Deep"))m"},
      {"#Plan", "", R"m(P("#Plan"))m"},
      {"    # Plan", "", R"m(P("# Plan"))m"},
      {"## Plan ##", "", R"m(H2("Plan"))m"},
      {"# C#", "", R"m(H1("C#"))m"},
      {"# ##", "", R"m(H1("##"))m"},
      {"- a\n  - b\n- c", "", R"m(UL(LI(P("a") UL(LI(P("b")))) LI(P("c"))))m"},
      {"3. a\n4. b", "", R"m(OL3(LI(P("a")) LI(P("b"))))m"},
      {"1. a", "", R"m(OL(LI(P("a"))))m"},
      {"- a\n1. b", "", R"m(UL(LI(P("a"))) OL(LI(P("b"))))m"},
      {"- a\n\n- b", "", R"m(UL(LI(P("a")) LI(P("b"))))m"},
      {"- a\n\ntext", "", R"m(UL(LI(P("a"))) P("text"))m"},
      {"- a\n  more", "", R"m(UL(LI(P("a" BR "more"))))m"},
      {"-item", "", R"m(P("-item"))m"},
      {"10.", "", R"m(P("10."))m"},
      {"1234567890. x", "", R"m(P("1234567890. x"))m"},
      {"- ", "", R"m(P("-"))m"},
      {"---", "", R"m(P("---"))m"},
      {"text\n# Title", "", R"m(P("text") H1("Title"))m"},
      {"text\n- item", "", R"m(P("text") UL(LI(P("item"))))m"},
      {"one\r\ntwo", "", R"m(P("one" BR "two"))m"},
      {"- a\n\n  nested para", "", R"m(UL(LI(P("a") P("nested para"))))m"},
      // Only a space or a tab opens a heading or closes its run of "#"; a tab is no indent.
      {"#\u00A0Plan", "", "P(\"#\u00A0Plan\")"},
      {"#\tPlan", "", R"m(H1("Plan"))m"},
      {"## Plan\u00A0##", "", "H2(\"Plan\u00A0##\")"},
      {"\t# Plan", "", R"m(P("# Plan"))m"},
      // Any white space ends a list marker and indents; a tab counts four.
      {"-\u00A0a", "", R"m(UL(LI(P("a"))))m"},
      {"- a\n\t- b", "", R"m(UL(LI(P("a") UL(LI(P("b"))))))m"},
      {"- a\n\u3000more", "", R"m(UL(LI(P("a" BR "more"))))m"},
      {"a\n\u2028\nb", "", R"m(P("a") P("b"))m"},
      {"123456789. x", "", R"m(OL123456789(LI(P("x"))))m"},
      {"   # Plan", "", R"m(H1("Plan"))m"},
      {"- a\nb", "", R"m(UL(LI(P("a"))) P("b"))m"},
      {"1) a\n2. b", "", R"m(OL(LI(P("a")) LI(P("b"))))m"},
      {"- a\n\n\n- b", "", R"m(UL(LI(P("a"))) UL(LI(P("b"))))m"},
      {"- a\n\n  - b", "", R"m(UL(LI(P("a") UL(LI(P("b"))))))m"},
      {"- a\n  b\n  - c", "", R"m(UL(LI(P("a" BR "b") UL(LI(P("c"))))))m"},
      {"- a\n  - b\n  c", "", R"m(UL(LI(P("a") UL(LI(P("b"))) P("c"))))m"},
      {"0. x", "", R"m(OL0(LI(P("x"))))m"},
      // A more indented heading line continues the item's own text; white space after a
      // closing run ends the heading; a marker and a rest of wide spaces is no item.
      {"- a\n  # b", "", R"m(UL(LI(P("a" BR "# b"))))m"},
      {"## Plan #\u00A0", "", R"m(H2("Plan"))m"},
      {"#  ", "", R"m(P("#"))m"},
      {"1.\u3000x", "", R"m(OL(LI(P("x"))))m"},
      {"- \u3000", "", R"m(P("-"))m"},
      // Bullets of any of the three characters make one list; an item at another indent
      // ends it; a form feed indents by one, a blank line of white space counts as blank.
      {"* a\n+ b\n- c", "", R"m(UL(LI(P("a")) LI(P("b")) LI(P("c"))))m"},
      {"  - a\n- b", "", R"m(UL(LI(P("a"))) UL(LI(P("b"))))m"},
      {"- a\n\f- b", "", R"m(UL(LI(P("a") UL(LI(P("b"))))))m"},
      {"- a\n  \u0085\n  b", "", R"m(UL(LI(P("a") P("b"))))m"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(convert(c.markdown, c.source), c.nodes) << c.markdown;
  }
}

TEST(AssistMarkdown, ListsNestSixDeepThenStayText) {
  std::string markdown;
  for (int i = 0; i < 7; ++i)
    markdown += std::string(static_cast<std::size_t>(2 * i), ' ') + "- " + char('a' + i) + "\n";
  EXPECT_EQ(convert(markdown),
            R"m(UL(LI(P("a") UL(LI(P("b") UL(LI(P("c") UL(LI(P("d") UL(LI(P("e") )m"
            R"m(UL(LI(P("f") P("- g"))))))))))))))m");
  // Below the sixth level a heading line is paragraph text too.
  EXPECT_EQ(convert(markdown + "\n            # h"),
            R"m(UL(LI(P("a") UL(LI(P("b") UL(LI(P("c") UL(LI(P("d") UL(LI(P("e") )m"
            R"m(UL(LI(P("f") P("- g") P("# h"))))))))))))))m");
}

TEST(AssistMarkdown, InlineNestingIsCut) {
  // Six levels: a link around five distinct emphasis marks.
  const std::string target = "https://a.example/deep";
  EXPECT_EQ(convert("[**__~~*_x_*~~__**](" + target + ")", target),
            "P(bbiisl<" + target + R"m(>"x"))m");
  // At the cut the delimiters stay text; below it they still count.
  std::vector<markdown::Piece> pieces;
  markdown::parse_inline("*a*", 0, {}, {}, pieces, markdown::kMaxInlineDepth);
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_TRUE(pieces[0].marks.empty());
  pieces.clear();
  markdown::parse_inline("*a*", 0, {}, {}, pieces, markdown::kMaxInlineDepth - 1);
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_EQ(pieces[0].marks.size(), 1u);
  // Forty nested pairs of a hostile text end without fault and keep every letter.
  std::string hostile;
  for (int i = 0; i < 40; ++i) hostile += "**__~~*_a ";
  for (int i = 0; i < 40; ++i) hostile += " b_*~~__**";
  const auto visible = markdown::inline_text(hostile);
  EXPECT_EQ(std::count(visible.begin(), visible.end(), 'a'), 40);
  EXPECT_EQ(std::count(visible.begin(), visible.end(), 'b'), 40);
}

TEST(AssistMarkdown, DecisionsOverSpans) {
  const std::string text = "Meet **Friday at 3** ok";
  const auto start = text.find("Friday");
  EXPECT_EQ(convert(text, "", {{commitment(1), start, start + 11}}),
            R"m(P("Meet " D1(b"Friday at 3") " ok"))m");
  // Overlapping spans: the first in (start, end) order wins, the other is dropped.
  EXPECT_EQ(convert("abcdef", "", {{commitment(2), 2, 5}, {commitment(1), 1, 3}}),
            R"m(P("a" D1("bc") "def"))m");
  // A span across a line break is decided only on its first line.
  EXPECT_EQ(convert("one two\nthree", "", {{commitment(3), 4, 13}}),
            R"m(P("one " D3("two") BR "three"))m");
  // Offsets inside a multi-byte character move to the next boundary.
  EXPECT_EQ(convert("a\xc3\xa9z", "", {{commitment(4), 2, 4}}), "P(\"a\xc3\xa9\" D4(\"z\"))");
  // A refused link's suffix stays with the decision that covers it.
  const std::string link = "[site](https://a.example/s) x";
  EXPECT_EQ(convert(link, "", {{commitment(5), 0, link.find(" x")}}),
            R"m(P(D5("site" " (https://a.example/s)") " x"))m");
  // One span over several pieces of a line is one decision; carried into the next block it
  // is not decided there.
  EXPECT_EQ(convert("Fri**day** ok", "", {{commitment(7), 0, 10}}),
            R"m(P(D7("Fri" b"day") " ok"))m");
  EXPECT_EQ(convert("# Plan\nMeet", "", {{commitment(8), 2, 11}}), R"m(H1(D8("Plan")) P("Meet"))m");
  // Spans beyond the text never match.
  EXPECT_EQ(convert("ab", "", {{commitment(6), 10, 20}}), R"m(P("ab"))m");
}

TEST(AssistMarkdown, InlineTextAndHelpers) {
  EXPECT_EQ(markdown::inline_text("Call **me** at [home](https://a.example/h)"), "Call me at home");
  EXPECT_TRUE(markdown::looks_like_url("Example.COM"));
  EXPECT_TRUE(markdown::looks_like_url("ann@example.com"));
  EXPECT_TRUE(markdown::looks_like_url("www.x"));
  EXPECT_FALSE(markdown::looks_like_url("1.2"));
  EXPECT_FALSE(markdown::looks_like_url("e.g"));
  EXPECT_FALSE(markdown::looks_like_url("two words.com"));
  EXPECT_TRUE(markdown::looks_like_url("see https://a.example/x"));
  EXPECT_TRUE(markdown::looks_like_url("mailto:ann@x.example please"));
  EXPECT_TRUE(markdown::same_url(" https://www.Example.com// ", "example.com"));
  EXPECT_TRUE(markdown::same_url("mailto:Ann@x.org", "ann@x.org"));
  EXPECT_EQ(markdown::unescape(R"m(a\_b\\\*c\q)m"), R"m(a_b*c\q)m");
}

// ---- draft text blocks ------------------------------------------------------------------

DocNode para(std::string text) { return node::Paragraph{{node::Text{std::move(text), {}}}}; }

DocNode quote() { return node::Quote{{contract::ids::MessageId(1), false}}; }

TEST(AssistDocText, BlocksCarryPathsAndFlags) {
  DocV1 doc;
  node::Signature signature;
  signature.content = {para("Ann")};
  doc.content = {para("Hi"), signature, quote()};
  const auto blocks = doctext::blocks(doc);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].text, "Hi");
  EXPECT_EQ(blocks[0].path, (std::vector<std::uint32_t>{0}));
  EXPECT_FALSE(blocks[0].in_signature);
  EXPECT_EQ(blocks[1].text, "Ann");
  EXPECT_EQ(blocks[1].path, (std::vector<std::uint32_t>{1, 0}));
  EXPECT_TRUE(blocks[1].in_signature);

  node::Blockquote bq;
  bq.content = {
      node::Paragraph{{node::Text{"Thanks,", {}}, node::HardBreak{}, node::Text{"Bob", {}}}}};
  node::CodeBlock code;
  code.content = {node::Text{"int x;", {}}};
  node::BulletList list;
  list.content = {node::ListItem{{para("one")}}, node::ListItem{{para("two")}}};
  DocV1 second;
  second.content = {bq, code, list};
  const auto b2 = doctext::blocks(second);
  ASSERT_EQ(b2.size(), 3u);
  EXPECT_EQ(b2[0].text, "Thanks,\nBob");
  EXPECT_TRUE(b2[0].in_blockquote);
  EXPECT_EQ(b2[2].path, (std::vector<std::uint32_t>{2, 1, 0}));
  EXPECT_EQ(doctext::body_text(second), "Thanks,\nBob\none\ntwo");
  DocV1 only_code;
  only_code.content = {code};
  EXPECT_EQ(doctext::body_text(only_code), "");
}

// Signature and blockquote flags add up in either nesting; a signature inside a block is
// inlined into the block's text.
TEST(AssistDocText, NestedFlagsAndInlineSignature) {
  node::Blockquote bq;
  bq.content = {para("quoted")};
  node::Signature sig;
  sig.content = {bq};
  node::Signature inner_sig;
  inner_sig.content = {para("Ann")};
  node::Blockquote outer;
  outer.content = {inner_sig};
  node::Signature inline_sig;
  inline_sig.content = {node::Text{"Bob", {}}};
  DocV1 doc;
  doc.content = {
      sig, outer, node::Paragraph{{node::Text{"Hi ", {}}, inline_sig}},
      node::BulletList{{node::ListItem{{node::Decision{{commitment(1)}, {para("I will.")}}}}}}};
  const auto blocks = doctext::blocks(doc);
  ASSERT_EQ(blocks.size(), 4u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_TRUE(blocks[i].in_signature) << i;
    EXPECT_TRUE(blocks[i].in_blockquote) << i;
  }
  EXPECT_EQ(blocks[1].path, (std::vector<std::uint32_t>{1, 0, 0}));
  EXPECT_EQ(blocks[2].text, "Hi Bob");
  EXPECT_FALSE(blocks[2].in_signature);
  EXPECT_EQ(blocks[3].path, (std::vector<std::uint32_t>{3, 0, 0}));
  EXPECT_EQ(blocks[3].marked, (std::vector<doctext::Marked>{{commitment(1), 0, 7}}));
}

TEST(AssistDocText, QuoteHeaders) {
  struct HeaderCase {
    const char* what;
    DocContent nodes;
    std::vector<std::size_t> headers;
  };
  std::vector<DocNode> forward = {para("---------- Forwarded message ---------"), para("From: Ann"),
                                  para("Date: Monday"), para("Subject: Plan"), para("To: Bob")};
  DocContent forwarded = forward;
  forwarded.push_back(quote());
  DocContent far_marker = {para("---------- Forwarded message ---------")};
  for (int i = 0; i < 9; ++i) far_marker.push_back(para("Line " + std::to_string(i)));
  far_marker.push_back(quote());
  // The marker eight nodes before the last header line is still found.
  DocContent near_marker = {para("---------- Forwarded message ---------")};
  for (int i = 0; i < 8; ++i) near_marker.push_back(para("Line " + std::to_string(i)));
  near_marker.push_back(quote());
  DocContent broken = {forward[0], forward[1], node::BulletList{{node::ListItem{{para("x")}}}},
                       para("To: Bob:"), quote()};
  const std::vector<HeaderCase> cases = {
      {"intro line", {para("On Monday, Ann wrote:"), para(""), para(" "), quote()}, {0}},
      {"list before quote", {para("See below:"), node::BulletList{}, quote()}, {}},
      {"forward block", forwarded, {0, 1, 2, 3, 4}},
      {"marker too far", far_marker, {}},
      {"marker just near enough", near_marker, {0, 1, 2, 3, 4, 5, 6, 7, 8}},
      {"heading before the quote",
       {node::Heading{{}, {node::Text{"Ann wrote:", {}}}}, quote()},
       {}},
      {"a second quote after the first", {para("Ann wrote:"), quote(), quote()}, {0}},
      {"block with a list", broken, {3}},
      {"quote first", {quote(), para("x:")}, {}},
      {"unicode white space", {para("Ann wrote:\u3000"), para("\u00a0\u0085\u2028"), quote()}, {0}},
      {"zero width space is no blank", {para("Ann wrote:\u200b"), quote()}, {}},
      {"marker after a figure space",
       {para("\u2007---------- Forwarded"), para("From: A"), quote()},
       {0, 1}},
      {"marker one byte short", {para("---------- Forwarde"), para("From: A"), quote()}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(doctext::quote_header_lines(c.nodes), c.headers) << c.what;
  }
  DocV1 doc;
  doc.content = {para("On Monday, Ann wrote:"), para(""), quote()};
  const auto blocks = doctext::blocks(doc);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_TRUE(blocks[0].quote_header);
  EXPECT_FALSE(blocks[1].quote_header);
  EXPECT_EQ(blocks[1].text, "");
  // Headers are found in every node list the walk enters, and keep the list's flags.
  node::Blockquote nested;
  nested.content = {para("Bob wrote:"), quote()};
  doc.content = {para("Hi"), nested};
  const auto inner = doctext::blocks(doc);
  ASSERT_EQ(inner.size(), 2u);
  EXPECT_FALSE(inner[0].quote_header);
  EXPECT_TRUE(inner[1].quote_header);
  EXPECT_TRUE(inner[1].in_blockquote);
  EXPECT_EQ(inner[1].path, (std::vector<std::uint32_t>{1, 0}));
}

TEST(AssistDocText, DecisionSpans) {
  node::Paragraph p;
  p.content = {node::Text{"Let us meet ", {}},
               node::Decision{{commitment(1)}, {node::Text{"Friday at 3", {}}}},
               node::Text{".", {}}};
  DocV1 doc;
  doc.content = {p, node::Decision{{commitment(2)}, {para("I will send it.")}}};
  const auto blocks = doctext::blocks(doc);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].marked, (std::vector<doctext::Marked>{{commitment(1), 12, 23}}));
  EXPECT_EQ(blocks[1].text, "I will send it.");
  EXPECT_EQ(blocks[1].marked, (std::vector<doctext::Marked>{{commitment(2), 0, 15}}));
  // Spans come in the order their decisions end: an inner one before the one around it,
  // and at block level the whole-text span last.
  node::Paragraph nested;
  nested.content = {node::Text{"x ", {}},
                    node::Decision{{commitment(3)},
                                   {node::Text{"send ", {}},
                                    node::Decision{{commitment(4)}, {node::Text{"it", {}}}}}}};
  DocV1 inner;
  inner.content = {nested, node::Decision{{commitment(5)}, {nested}}};
  const auto spans = doctext::blocks(inner);
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].marked,
            (std::vector<doctext::Marked>{{commitment(4), 7, 9}, {commitment(3), 2, 9}}));
  EXPECT_EQ(spans[1].marked,
            (std::vector<doctext::Marked>{
                {commitment(4), 7, 9}, {commitment(3), 2, 9}, {commitment(5), 0, 9}}));
}

// The tail's nodes follow the list's, in order; the tail itself stays as it was.
TEST(AssistDocText, WithTailAppendsACopyOfTheTailsNodes) {
  DocV1 tail;
  node::Signature signature;
  signature.content = {para("Ann")};
  tail.content = {signature, quote()};
  const DocV1 kept = tail;
  EXPECT_EQ(doctext::with_tail({para("Hi")}, tail), (DocContent{para("Hi"), signature, quote()}));
  EXPECT_EQ(tail, kept);
  EXPECT_EQ(doctext::with_tail({para("Hi"), para("there")}, DocV1{}),
            (DocContent{para("Hi"), para("there")}));
  EXPECT_EQ(doctext::with_tail({}, tail), tail.content);
}

}  // namespace
}  // namespace orvel::assist
