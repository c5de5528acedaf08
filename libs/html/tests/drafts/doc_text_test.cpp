/*
 * Builds small drafts with the document builders, turns them into plain text and compares the
 * result, mostly as a whole string, so that blank lines, markers and indents count as much as the
 * words. Tables of cases cover blocks, lists and links, while wrapping, hanging indents and quotes
 * have tests of their own. Quoted messages enter through a lookup from message id to HTML, passed
 * in beside the document. The line helpers wrap and prefix_lines are also called directly, where a
 * prefix or width can be set by hand.
 */
#include <gtest/gtest.h>

#include "../doc_builders.h"
#include "orvel/html/doc_text.h"

namespace orvel::html::doc_text {
namespace {

using namespace orvel::html::testing::doc;

// The null lookup is enough for drafts without quote nodes; a test that puts a quote in its draft
// passes a table.
std::string plain(DocContent content, const docv1::QuoteLookup& l = nullptr) {
  return to_plain_text(doc(std::move(content)), l);
}

struct PlainCase {
  const char* name;
  DocContent content;
  std::string text;
};

TEST(DraftPlainTextTest, BlocksAndLists) {
  // Blocks are parted by one empty line, and a single blank paragraph between two others adds
  // nothing to it; a second one adds one more line. An empty heading does count as a line, hence
  // four line feeds between "a" and "b". A list placed directly in a list takes no number, so "c"
  // is still 2, and it is indented by the three columns of "1. ". Numbering stays at 4294967295,
  // the largest 32-bit value, instead of wrapping to 0.
  const std::vector<PlainCase> cases = {
      {"two paragraphs", {p("Hello"), p("Bye")}, "Hello\n\nBye"},
      {"blank paragraph between", {p("Hello"), p(), p("Bye")}, "Hello\n\nBye"},
      {"two blank paragraphs", {p("Hello"), p(), p(), p("Bye")}, "Hello\n\n\nBye"},
      {"only blank paragraphs", {p(), p({br()}), p(" ")}, ""},
      {"bullets", {ul({li({p("a")}), li({p("b")})})}, "- a\n- b"},
      {"ordered from 9", {ol(9, {li({p("a")}), li({p("b")})})}, "9. a\n10. b"},
      {"nested in an item", {ul({li({p("a"), ul({li({p("b")})})})})}, "- a\n  - b"},
      {"nested list first in an item", {ul({li({ul({li({p("b")})})})})}, "-\n  - b"},
      {"list directly in a list",
       {ol(std::nullopt, {li({p("a")}), ul({li({p("b")})}), li({p("c")})})},
       "1. a\n   - b\n2. c"},
      {"empty item", {ul({li({})})}, "-"},
      {"block in an item", {ul({li({code("x\ny")})})}, "- x\n  y"},
      {"blockquotes", {bq({p("x"), bq({p("y")})})}, "> x\n>\n>> y"},
      {"code kept", {code("a\n\n  b")}, "a\n\n  b"},
      {"code keeps its tabs", {code("a\tb")}, "a\tb"},
      {"rule", {p("a"), hr(), p("b")}, "a\n\n---\n\nb"},
      {"heading has no marker", {h(1, "Title"), p("x")}, "Title\n\nx"},
      {"tab", {p("a\tb")}, "a    b"},
      {"hard break", {p({t("a"), br(), t("b")})}, "a\nb"},
      {"trailing spaces trimmed", {p({t("a  "), br(), t("b")})}, "a\nb"},
      {"signature lines", {p("x"), node::Signature{{}, {p("Bob"), p("Phone")}}}, "x\n\nBob\nPhone"},
      {"empty heading is a line of its own", {p("a"), h(1, ""), p("b")}, "a\n\n\n\nb"},
      {"numbers stop at the largest",
       {ol(4294967295u, {li({p("a")}), li({p("b")})})},
       "4294967295. a\n4294967295. b"},
      {"rule in an item", {ul({li({hr()})})}, "- ---"},
      {"quote in an item", {ul({li({bq({p("x")}), p("y")})})}, "- > x\n  y"},
      {"item outside a list", {li({p("a")})}, "- a"},
      {"list in a signature", {node::Signature{{}, {ul({li({p("a")})}), p("b")}}}, "- a\nb"},
      {"break between paragraphs", {p("a"), br(), p("b")}, "a\n\nb"},
      {"ideographic space at a line's end", {p("a\u3000")}, "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(plain(c.content), c.text) << c.name;
}

TEST(DraftPlainTextTest, LinksShowTheirTargetUnlessTheTextDoes) {
  const std::vector<PlainCase> cases = {
      {"word link",
       {p({t("see "), t("the site", {link("https://x.example/a")})})},
       "see the site <https://x.example/a>"},
      {"address as text", {p({t("x.example", {link("https://X.example//")})})}, "x.example"},
      {"mailto", {p({t("write", {link("mailto:a@b.example?subject=hi")})})}, "write <a@b.example>"},
      {"mailto text", {p({t("a@b.example", {link("mailto:a@b.example")})})}, "a@b.example"},
      {"split link text",
       {p({t("the ", {link("https://x.example/")}),
           t("site", {link("https://x.example/"), mark::Bold{}})})},
       "the site <https://x.example/>"},
      {"break ends a link",
       {p({t("a", {link("https://x.example/")}), br(), t("b")})},
       "a <https://x.example/>\nb"},
      {"other scheme shows nothing", {p({t("f", {link("ftp://x.example/")})})}, "f"},
      {"text trimmed of Unicode white space",
       {p({t("x.example\u00a0", {link("https://x.example")})})},
       "x.example"},
      {"target trimmed of Unicode white space",
       {p({t("w", {link("\u00a0https://x.example\u3000")})})},
       "w <https://x.example>"},
      {"mailto in capitals", {p({t("w", {link("MAILTO:a@b.example?x=1")})})}, "w <a@b.example>"},
      // Only the mailto scheme is matched without regard to case.
      {"web scheme in capitals shows nothing", {p({t("w", {link("HTTPS://x.example/")})})}, "w"},
      {"web scheme in capitals as the text",
       {p({t("x.example", {link("Http://X.example")})})},
       "x.example"},
      {"a plain text between two links of one target",
       {p({t("a", {link("https://x/")}), t("b"), t("c", {link("https://x/")})})},
       "a <https://x/>bc <https://x/>"},
  };
  for (const auto& c : cases) EXPECT_EQ(plain(c.content), c.text) << c.name;
}

TEST(DraftPlainTextTest, ParagraphsWrapAt76Characters) {
  std::string words;
  // i % 10 keeps each word at five characters. Twelve words with their spaces take 71 columns and
  // a thirteenth would make 77, so 100 words need nine lines.
  for (int i = 0; i < 100; ++i)
    words += (i ? " " : "") + std::string("word") + std::to_string(i % 10);
  const auto text = plain({p(words)});
  std::size_t lines = 0;
  // The bound includes text.size() so that an empty line after a final line feed would be counted
  // too.
  for (std::size_t from = 0; from <= text.size();) {
    ++lines;
    const auto nl = text.find('\n', from);
    const auto line = text.substr(from, nl == std::string::npos ? nl : nl - from);
    EXPECT_LE(line.size(), 76u) << line;
    EXPECT_FALSE(line.starts_with(' '));
    if (nl == std::string::npos) break;
    from = nl + 1;
  }
  EXPECT_EQ(lines, 9u);
  const std::string long_word(90, 'x');
  EXPECT_EQ(plain({p("a " + long_word + " b")}), "a\n" + long_word + "\nb");
  // Characters, not bytes, count.
  const std::string accented = std::string(70, 'a') + " \u00e9\u00e9\u00e9\u00e9\u00e9";
  // 70 letters, a space and five accented letters are exactly 76 characters but 81 bytes, so
  // counting bytes would break this line.
  EXPECT_EQ(plain({p(accented)}), accented);
  std::string nine;
  for (int i = 0; i < 9; ++i) nine += "\u00e9";
  std::string eight_words = nine;
  for (int i = 1; i < 8; ++i) eight_words += " " + nine;
  // Eight words of nine characters need 79 columns and seven need 69, so only the last word moves
  // down. Counted in bytes, just four words would fit.
  EXPECT_EQ(plain({p(eight_words)}), eight_words.substr(0, eight_words.rfind(' ')) + "\n" + nine);
  EXPECT_EQ(wrap("aaa bbb  ccc", 20, "> ", "  "), (std::vector<std::string>{"> aaa bbb  ccc"}));
  // Both words are wider than the room, so each stands unbroken on its own line, the first after
  // the first prefix and the second after the continuation prefix.
  EXPECT_EQ(wrap(std::string(15, 'a') + " " + std::string(15, 'b'), 10, "- ", "  "),
            (std::vector<std::string>{"- " + std::string(15, 'a'), "  " + std::string(15, 'b')}));
  EXPECT_EQ(wrap("one\ntwo", 76, "1. ", "   "), (std::vector<std::string>{"1. one", "   two"}));
}

TEST(DraftPlainTextTest, ContinuationLinesOfItemsHangUnderTheText) {
  std::string words;
  for (int i = 0; i < 30; ++i) words += "abcd ";
  // The marker "10. " is four columns wide, one more than "9. ", so the second item's wrapped
  // lines must start with four spaces.
  const auto text = plain({ol(9, {li({p("a")}), li({p(words)})})});
  EXPECT_TRUE(text.starts_with("9. a\n10. abcd"));
  EXPECT_NE(text.find("\n    abcd"), std::string::npos);
}

TEST(DraftPlainTextTest, QuotesAndForwardGroups) {
  const auto quotes =
      lookup({{1, "<p>old <b>words</b></p><p>more <a href=\"https://o.example/\">here</a></p>"},
              {2, "<div data-orvel-hidden=\"1\">secret</div><script>x()</script>"}});
  EXPECT_EQ(plain({p("new"), quote(1)}, quotes),
            "new\n\nold words\n\nmore here <https://o.example/>");
  // Id 3 is not in the table: the quote vanishes together with its separator, leaving one empty
  // line before "end".
  EXPECT_EQ(plain({p("new"), quote(3), p("end")}, quotes), "new\n\nend");
  // Quoted HTML goes through the outgoing sanitiser first: scripts never reach the text.
  EXPECT_EQ(plain({quote(2)}, quotes), "secret");
  // A first paragraph starting with the dashed "Forwarded message" text makes a group: header
  // paragraphs are joined by single line feeds, and an empty line comes only before the quoted
  // text.
  const DocContent group = {p("---------- Forwarded message ---------"), p("From: A"), quote(1)};
  EXPECT_EQ(plain(group, quotes),
            "---------- Forwarded message ---------\nFrom: A\n\nold words\n\nmore here "
            "<https://o.example/>");
  EXPECT_EQ(plain(group, lookup({})), "---------- Forwarded message ---------\nFrom: A");
  // The group is one unwrapped chunk: a hard break ends a line (a final one leaves an empty
  // line), tabs widen, and a quote whose text is empty adds no empty line.
  const std::string long_line = "Subject: " + std::string(90, 'x');
  // The subject line has 99 characters and would be broken after "Subject:" if the group were
  // wrapped.
  EXPECT_EQ(plain({p({t("---------- Forwarded message"), br()}), p("From:\tA"), p(long_line),
                   quote(4), p("after")},
                  lookup({{4, "<p> </p>"}})),
            "---------- Forwarded message\n\nFrom:    A\n" + long_line + "\n\nafter");
  // Inside a blockquote the group is not recognised: the header lines and the quote are
  // separate blocks.
  EXPECT_EQ(plain({bq(group)}, quotes),
            "> ---------- Forwarded message ---------\n>\n> From: A\n>\n> old words\n>\n> more "
            "here <https://o.example/>");
}

TEST(DraftPlainTextTest, LinePrefixesSkipEmptyLines) {
  std::vector<std::string> lines = {"a", "", "b"};
  // The lines are changed in place, and an empty one stays empty so that the indent leaves no
  // trailing spaces.
  prefix_lines(lines, "  ");
  EXPECT_EQ(lines, (std::vector<std::string>{"  a", "", "  b"}));
}

}  // namespace
}  // namespace orvel::html::doc_text
