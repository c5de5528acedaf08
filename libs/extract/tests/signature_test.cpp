/*
 * These tests pin down where a signature block begins in plain message text and which rule claims
 * it. Most go through found, which runs detect over the whole text and reduces the answer to the
 * covered words and the rule; the others call detect, repeated_in_quotes or a line test directly.
 * What is known of the sender travels in a SplitContext, so the same text can give different
 * answers under different contexts. Spans are half-open byte offsets into the text, while the
 * length limits count characters. Each test builds its own context and text, so their order does
 * not matter.
 */
#include "orvel/extract/signature.h"

#include <gtest/gtest.h>

#include "orvel/testing/strings.h"

#include <string>

namespace orvel::extract::signature {
namespace {

// The covered text is copied into a string, so a result does not depend on the input staying
// alive. Confidence is dropped here, which is why the tests that check it call detect themselves.
// No detection stays nullopt and can be compared directly with std::nullopt.
std::optional<std::pair<std::string, SignatureRule>> found(std::string_view text,
                                                           const SplitContext& ctx = {}) {
  const auto h = detect(text, 0, text.size(), ctx);
  if (!h) return std::nullopt;
  return std::pair{std::string(text.substr(h->span.start, h->span.end - h->span.start)), h->rule};
}

// The name has two words and a letter outside ASCII, so one context serves first-name lines such
// as "Ana" and full-name lines such as "ana petrović".
SplitContext ana() {
  SplitContext c;
  c.sender_name = "Ana Petrović";
  c.sender_address = "ana.p@example.com";
  return c;
}

TEST(SignatureDetectTest, SeparatorBeforeNameAndPhone) {
  // The name and phone lines would qualify as a contact block by themselves, so this text also
  // shows that the separator rule is preferred. The span starts at the dashes, so they leave the
  // message along with the signature, and it stops before the final line break.
  const std::string_view t = "Hi Marko,\nThe draft is ready.\n--\nAna\n+381 64 123 4567\n";
  const auto h = detect(t, 0, t.size(), ana());
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->rule, SignatureRule::kSeparator);
  EXPECT_FLOAT_EQ(h->confidence, 0.95F);
  EXPECT_EQ(t.substr(h->span.start, h->span.end - h->span.start), "--\nAna\n+381 64 123 4567");
  // Without the dash line the same two lines are still found, but the start moves down to the name
  // and the confidence falls from 0.95 to 0.65.
  const std::string_view no_dash = "Hi Marko,\nThe draft is ready.\nAna\n+381 64 123 4567\n";
  const auto c = detect(no_dash, 0, no_dash.size(), ana());
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->rule, SignatureRule::kContact);
  EXPECT_FLOAT_EQ(c->confidence, 0.65F);
  EXPECT_EQ(no_dash.substr(c->span.start, c->span.end - c->span.start), "Ana\n+381 64 123 4567");
}

// The display name's words end at any white space: its first word is a name token, and a
// name of two words is looked for inside a line.
TEST(SignatureDetectTest, FirstNameEndsAtAnyWhiteSpace) {
  const std::string_view t = "Hi Marko,\nThe draft is ready.\nAna\n+381 64 123 4567\n";
  const struct {
    const char* name;
    const char* gap;
  } gaps[] = {{"space", " "},
              {"no-break space", "\u00A0"},
              {"figure space", "\u2007"},
              {"ideographic", "\u3000"},
              {"tab", "\t"},
              {"narrow nbsp", "\u202F"}};
  for (const auto& g : gaps) {
    SplitContext ctx;
    ctx.sender_name = std::string("Ana") + g.gap + "Petrovi\u0107";
    ctx.sender_address = "ap@example.com";  // too short to be a token of its own
    EXPECT_EQ(found(t, ctx), (std::pair<std::string, SignatureRule>{"Ana\n+381 64 123 4567",
                                                                    SignatureRule::kContact}))
        << g.name;
    // The bare first name must open a block whatever white space follows it in the display name.
    // If a gap did not end the word, the token would be the whole name and "Ana" would not match
    // it.
    EXPECT_TRUE(is_block_start_line("Ana", ctx)) << g.name;
    // Here the name stands at the end of the line and not at its start, which exercises the search
    // for both words together. The line uses the same gap character as the display name.
    EXPECT_TRUE(is_block_start_line(std::string("Cheers from Ana") + g.gap + "Petrovi\u0107", ctx))
        << g.name;
  }
}

// A dash line needs text on both sides. With nothing above it the whole message would become
// signature, and with nothing below it there is no block to take.
TEST(SignatureDetectTest, SeparatorFirstOrLastIsNotTaken) {
  EXPECT_EQ(found("--\nHello there\nMore text"), std::nullopt);
  EXPECT_EQ(found("Hello there\nMore text\n--"), std::nullopt);
}

TEST(SignatureDetectTest, ClosingWithAShortTail) {
  EXPECT_EQ(found("See the notes below.\nRegards,\nAna Petrović\nSales\n+381 11 222 333"),
            (std::pair<std::string, SignatureRule>{"Regards,\nAna Petrović\nSales\n+381 11 222 333",
                                                   SignatureRule::kClosing}));
  // Seven lines follow the closing phrase, one more than the six that the window test below
  // accepts. The expectation only rules out the closing rule, so another rule may still claim part
  // of this text without failing the test.
  std::string long_tail = "See the notes below.\nRegards,\n";
  for (int i = 0; i < 7; ++i) long_tail += "line " + std::to_string(i) + "\n";
  const auto h = found(long_tail);
  EXPECT_TRUE(!h || h->second != SignatureRule::kClosing);
  // One overlong line is enough to refuse the block: "Ana" is short, but the next line has 81
  // characters and the limit is 80. No sender is given, so "Ana" cannot open a name block instead.
  EXPECT_EQ(found("See the notes.\nRegards,\nAna\n" + std::string(81, 'x')), std::nullopt);
}

// The footer is enough by itself when no sender is known. With a known sender, a name line
// directly above it is drawn into the block, so the start moves up one line while the rule stays
// kSentFrom.
TEST(SignatureDetectTest, SentFromFooterWithTheNameAboveIt) {
  EXPECT_EQ(
      found("On my way.\nSent from my iPhone"),
      (std::pair<std::string, SignatureRule>{"Sent from my iPhone", SignatureRule::kSentFrom}));
  EXPECT_EQ(found("On my way.\nAna\nSent from my iPhone", ana()),
            (std::pair<std::string, SignatureRule>{"Ana\nSent from my iPhone",
                                                   SignatureRule::kSentFrom}));
}

// A quoted line below the closing means the block does not reach the end of the text, and nothing
// is taken. A quoted line above does no harm, because the search works on the reply that follows
// it. A lone "Thanks!" is the message itself and not a signature, and text made only of white
// space gives no block.
TEST(SignatureDetectTest, QuotedLinesBoundTheSearch) {
  EXPECT_EQ(found("Thanks.\nRegards,\nAna\n> old text"), std::nullopt);
  EXPECT_EQ(
      found("> old text\nNew reply here.\nRegards,\nAna Petrović"),
      (std::pair<std::string, SignatureRule>{"Regards,\nAna Petrović", SignatureRule::kClosing}));
  EXPECT_EQ(found("Thanks!"), std::nullopt);
  EXPECT_EQ(found("   \n  "), std::nullopt);
}

TEST(SignatureDetectTest, HintsMatchTheirLatestPlaceAndTheEarliestHintWins) {
  SplitContext ctx;
  // Both hints occur in the text. "Sales" alone would match at the last line, but the longer hint,
  // listed first, decides the start.
  ctx.hints = {"Ana Petrović\nSales", "Sales"};
  const std::string_view t = "Hello\nAna Petrović\nSales\nmore\nAna  Petrović\nSales\n";
  const auto h = detect(t, 0, t.size(), ctx);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->rule, SignatureRule::kKnown);
  EXPECT_FLOAT_EQ(h->confidence, 0.99F);
  // The hint has one space between the names and the text here has two, so runs of white space
  // compare as equal. The copy on the second line matches exactly but is passed over for the later
  // one. Taking the text up to its end checks only where the span starts.
  EXPECT_EQ(t.substr(h->span.start), "Ana  Petrović\nSales\n");
}

TEST(SignatureRepeatedTest, ClosingAndTailAlsoInTheQuote) {
  const std::string text =
      "Thanks for the update.\nBest regards,\nAna Petrović, Sales\n\n"
      "On Mon, Ana wrote:\n> Old text\n> Best regards,\n>   Ana  Petrović, Sales\n";
  // The author's own part ends where the attribution line begins, and the quote span starts at
  // that same offset. The quoted copy differs by its ">" marks and doubled spaces, which must not
  // prevent the match. The blank line before the attribution stays out of the resulting span.
  const std::size_t own_end = text.find("On Mon");
  const span::Span quote{own_end, text.size()};
  const auto h = repeated_in_quotes(text, 0, own_end, {quote});
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->rule, SignatureRule::kKnown);
  EXPECT_FLOAT_EQ(h->confidence, 0.9F);
  EXPECT_EQ(text.substr(h->span.start, h->span.end - h->span.start),
            "Best regards,\nAna Petrović, Sales");
  // With no quote spans there is nothing to compare against, so the same own text gives no result.
  EXPECT_EQ(repeated_in_quotes(text, 0, own_end, {}), std::nullopt);
  // The closing and the name are both repeated in the quote, but the tail "Ana" has three
  // characters and the minimum is ten. A tail that short could recur by chance.
  const std::string short_tail = "Thanks.\nBest,\nAna\n> Best,\n> Ana\n";
  EXPECT_EQ(repeated_in_quotes(short_tail, 0, short_tail.find('>'),
                               {{short_tail.find('>'), short_tail.size()}}),
            std::nullopt);
}

// The tail after the closing line at its limits: ten characters in all, 400 characters a
// line; the first kept line is never the closing line; the quote's marks and spacing go.
TEST(SignatureRepeatedTest, TailLimits) {
  const std::string a400(400, 'a');
  const std::string a401(401, 'a');
  struct Case {
    const char* name;
    std::string own;
    std::string quote;
    std::optional<std::string> want;
  };
  // Several quotes hold only the tail and still match, so the closing line itself need not be
  // repeated. In the mixed white space case the quote's marks and gaps are ignored for the
  // comparison, yet the expected result keeps the no-break space, because the span points into the
  // original text. In the first-line case the tail is long enough and is quoted, so only the
  // position of "Best," refuses it.
  const std::vector<Case> cases = {
      {"ten characters", "Hi.\nBest,\n0123456789\n", "> Best,\n> 0123456789\n",
       "Best,\n0123456789"},
      {"nine characters", "Hi.\nBest,\n012345678\n", "> Best,\n> 012345678\n", std::nullopt},
      {"closing on the first line", "Best,\n0123456789\nabcdefghij\n",
       "> 0123456789\n> abcdefghij\n", std::nullopt},
      {"marks and white space in any mix", "Hi.\nBest,\n0123\u00a0456789\n",
       " >>\u3000> 0123   456789\n", "Best,\n0123\u00a0456789"},
      {"400 characters", "Hi.\nBest,\n" + a400 + "\n", "> " + a400 + "\n", "Best,\n" + a400},
      {"401 characters", "Hi.\nBest,\n" + a401 + "\n", "> " + a401 + "\n", std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string text = c.own + c.quote;
    // The quote begins exactly where the own part ends, so the two ranges touch without
    // overlapping.
    const auto h = repeated_in_quotes(text, 0, c.own.size(), {{c.own.size(), text.size()}});
    std::optional<std::string> got;
    if (h) got = text.substr(h->span.start, h->span.end - h->span.start);
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(SignatureLineTest, BlockStartDashAndLink) {
  // The sender's name must match as a whole word in either case: "- Ana" and "ana petrović" open a
  // block, while "Anastasia" merely begins with the same letters. A label such as "Tel:" with a
  // number opens one too, but a time of day does not.
  const auto ctx = ana();
  EXPECT_TRUE(is_block_start_line("Kind regards,", ctx));
  EXPECT_TRUE(is_block_start_line("- Ana", ctx));
  EXPECT_TRUE(is_block_start_line("ana petrović", ctx));
  EXPECT_TRUE(is_block_start_line("Tel: +381 11 222 3333", ctx));
  EXPECT_FALSE(is_block_start_line("Anastasia will call", ctx));
  EXPECT_FALSE(is_block_start_line("Meeting at 10:00", ctx));
  // Blanks around the two dashes are allowed, but a third dash makes the line something else, such
  // as a ruler.
  EXPECT_TRUE(is_dash_line("  -- "));
  EXPECT_FALSE(is_dash_line("---"));
  EXPECT_TRUE(has_link("See WWW.example.com"));
  EXPECT_FALSE(has_link("no link"));
}

// A short line naming the sender opens a block only when it holds no number of any script:
// a digit written in another script is as much a digit as an ASCII one.
TEST(SignatureLineTest, NameLineWithADigitOfAnyScriptOpensNoBlock) {
  SplitContext ctx;
  ctx.sender_name = "Ivan Petrov";
  ctx.sender_address = "ip@example.com";
  // The first two rows show that the name opens a block with or without a leading dash, so the
  // added number is what refuses the next five. The last row has no number: a name followed by a
  // colon and more words reads as addressing someone.
  const struct {
    const char* line;
    bool opens;
  } cases[] = {
      {"Ivan", true},         {"- Ivan", true},
      {"Ivan 2", false},      {"Ivan \uFF12", false},  // fullwidth digit two
      {"Ivan \u0663", false},                          // Arabic-Indic digit three
      {"Ivan \u0969", false},                          // Devanagari digit three
      {"Ivan \u00B2", false},                          // superscript two (No)
      {"Ivan \u2163", false},                          // Roman numeral four (Nl)
      {"Ivan: hi", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_block_start_line(c.line, ctx), c.opens) << c.line;
}

}  // namespace
}  // namespace orvel::extract::signature

namespace orvel::extract::signature {
namespace {
// White space, case and line ends beyond ASCII in each rule's line tests.
TEST(SignatureUnicodeTest, WhiteSpaceCaseAndLineEnds) {
  EXPECT_TRUE(is_closing_line("\u0421 \u0423\u0412\u0410\u0416\u0415\u041d\u0418\u0415\u041c,"));
  EXPECT_TRUE(is_closing_line("Best\u00a0regards,"));
  EXPECT_TRUE(is_closing_line("\u3000Thanks!\u3000"));
  EXPECT_TRUE(is_closing_line("SRDA\u010cAN POZDRAV"));
  // Both the trailing blank after the dashes and the carriage returns must be ignored when the
  // separator is recognised. The span keeps the line breaks inside the block and leaves out only
  // the last one.
  EXPECT_EQ(found("Hi,\r\nText here.\r\n-- \r\nAna\r\n+381 64 123 4567\r\n"),
            (std::pair<std::string, SignatureRule>{"-- \r\nAna\r\n+381 64 123 4567",
                                                   SignatureRule::kSeparator}));
  // Lines holding only an ideographic or a no-break space count as blank. The one inside the block
  // does not end it and stays in the span.
  EXPECT_EQ(
      found("Hi,\nText here.\n\u3000\nRegards,\n\u00a0\nAna"),
      (std::pair<std::string, SignatureRule>{"Regards,\n\u00a0\nAna", SignatureRule::kClosing}));
  EXPECT_EQ(found("On my way.\nSent\u00a0from my iPhone"),
            (std::pair<std::string, SignatureRule>{"Sent\u00a0from my iPhone",
                                                   SignatureRule::kSentFrom}));
  // The device text has 37 characters, below the limit of 40 in the window test, so length is not
  // what refuses it. It runs to eight words, while a single word of 40 characters is accepted
  // there.
  EXPECT_EQ(found("On my way.\nSent from my shiny new phone one two three four"), std::nullopt);
  SplitContext ctx;
  // The name is in capitals and the line in small letters, so the match depends on folding case
  // outside ASCII. With "Bye then" the block has two lines, few enough to need no phone or
  // address.
  ctx.sender_name = "\u00d6ZIL Mesut";
  EXPECT_EQ(
      found("Hi,\nText here.\n\u00f6zil\nBye then", ctx),
      (std::pair<std::string, SignatureRule>{"\u00f6zil\nBye then", SignatureRule::kContact}));
  EXPECT_TRUE(is_block_start_line("\u2014\u00d6zil", ctx));
  EXPECT_FALSE(is_block_start_line("\u00d6zilx", ctx));
  // The range ends one byte early, between the two bytes of the last letter. A tail that ends in a
  // cut character must give no block.
  const std::string t = "Thanks.\nRegards,\n\u00e9\u00e9";
  EXPECT_EQ(detect(t, 0, t.size() - 1, {}), std::nullopt);
}
}  // namespace
}  // namespace orvel::extract::signature

namespace orvel::extract::signature {
namespace {
// Each rule at the edges of its window: the footer among the last three lines only, a
// closing phrase followed by six lines or by link remnants, a name block of at most eight
// lines.
TEST(SignatureWindowTest, RuleWindowsAtTheirEdges) {
  using Hit = std::pair<std::string, SignatureRule>;
  // There is no display name here, so the part of the address before the "@" is the only source
  // for the name token "marko".
  SplitContext marko;
  marko.sender_address = "marko@example.com";
  // The bracketed link has 142 characters, well over the 80 allowed for a line after a closing. It
  // passes only because such remnants are removed before the line is measured.
  const std::string remnant = "<https://example.com/" + std::string(120, 'a') + ">";
  // Each "é" takes two bytes, so 80 of them are 160 bytes. A limit applied to bytes would refuse
  // the cases that must just pass.
  const auto e = [](int n) { return orvel::testing::repeated("\u00e9", n); };
  struct Case {
    const char* name;
    std::string text;
    SplitContext ctx;
    std::optional<Hit> want;
  };
  const std::vector<Case> cases = {
      {"footer third from the end",
       "Text.\nSent from my iPhone\nline a\nline b",
       {},
       Hit{"Sent from my iPhone\nline a\nline b", SignatureRule::kSentFrom}},
      {"footer fourth from the end is no footer",
       "Text.\nSent from my iPhone\nline a\nline b\nc",
       {},
       std::nullopt},
      {"name line above the footer is the first line", "Marko\nSent from my iPhone", marko,
       Hit{"Sent from my iPhone", SignatureRule::kSentFrom}},
      {"six lines after the closing",
       "Text.\nRegards,\n1\n2\n3\n4\n5\n6",
       {},
       Hit{"Regards,\n1\n2\n3\n4\n5\n6", SignatureRule::kClosing}},
      {"link remnant and image bracket count as short",
       "Text.\nCheers\n" + remnant + "\n[cid:image001.png@01D9]",
       {},
       Hit{"Cheers\n" + remnant + "\n[cid:image001.png@01D9]", SignatureRule::kClosing}},
      {"remnants are removed in one pass: what their removal joins stays",
       "Text.\nCheers\n<http<https://example.com/a>://" + std::string(80, 'y') + ">",
       {},
       std::nullopt},
      {"address token names the block", "Text.\nMarko\nThanks again for all", marko,
       Hit{"Marko\nThanks again for all", SignatureRule::kContact}},
      {"name block of more than three lines needs a contact",
       "Text.\nMarko\nSales\nBelgrade\nSerbia", marko, std::nullopt},
      {"contact block starts one short line above",
       "Text.\nSales\nmarko@example.com\n+381 11 222 3333",
       {},
       Hit{"Sales\nmarko@example.com\n+381 11 222 3333", SignatureRule::kContact}},
      // Lengths are counted in characters, not bytes.
      {"80 two-byte characters after the closing",
       "Text.\nRegards,\n" + e(80),
       {},
       Hit{"Regards,\n" + e(80), SignatureRule::kClosing}},
      {"81 two-byte characters after the closing", "Text.\nRegards,\n" + e(81), {}, std::nullopt},
      {"footer device of 40 characters",
       "Text.\nSent from " + e(40),
       {},
       Hit{"Sent from " + e(40), SignatureRule::kSentFrom}},
      {"footer device of 41 characters", "Text.\nSent from " + e(41), {}, std::nullopt},
      {"name line of 60 characters", "Text.\nMarko " + e(54) + "\nfoo", marko,
       Hit{"Marko " + e(54) + "\nfoo", SignatureRule::kContact}},
      {"name line of 61 characters", "Text.\nMarko " + e(55) + "\nfoo", marko, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(found(c.text, c.ctx), c.want) << c.name;
}
}  // namespace
}  // namespace orvel::extract::signature
