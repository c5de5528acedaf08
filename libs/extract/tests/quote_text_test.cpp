#include "orvel/extract/quote_text.h"
#include "orvel/extract/quote_patterns.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvel/testing/strings.h"

namespace orvel::extract::quote::text {
namespace {

struct Case {
  std::string_view name;
  std::string_view text;
  SplitMethod method;
  float confidence;
  std::string_view quoted_from;  // where the first kQuoted quote starts; "" for none
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class SplitTextTest : public ::testing::TestWithParam<Case> {};

TEST_P(SplitTextTest, MethodConfidenceAndQuote) {
  const auto& c = GetParam();
  const auto got = split_text(c.text, {});
  EXPECT_EQ(got.method, c.method);
  EXPECT_FLOAT_EQ(got.confidence, c.confidence);
  const auto quoted = quoted_spans(got);
  if (c.quoted_from.empty()) {
    EXPECT_TRUE(quoted.empty());
  } else {
    ASSERT_FALSE(quoted.empty());
    EXPECT_EQ(quoted[0].start, c.text.find(c.quoted_from));
    EXPECT_EQ(quoted[0].end, c.text.size());
  }
}

INSTANTIATE_TEST_SUITE_P(
    MailPrograms, SplitTextTest,
    ::testing::Values(
        Case{"empty", "", SplitMethod::kNoQuote, 0.9F, ""},
        Case{"two markers are not enough", "Hi\n> one\n> two\n", SplitMethod::kNoQuote, 0.45F, ""},
        Case{"gmail",
             "Sounds good.\n\nOn Mon, 3 Mar 2025 at 09:12, Ana <ana@example.com> wrote:\n> Can we "
             "meet?\n> Ana\n",
             SplitMethod::kSplitter, 0.92F, "On Mon"},
        Case{"gmail two-line attribution",
             "Sure.\n\nOn Mon, 3 Mar 2025 at 09:12, Ana Petrović\n<ana@example.com> wrote:\n\n> "
             "Can we meet?\n> Ana\n",
             SplitMethod::kSplitter, 0.92F, "On Mon"},
        Case{"apple mail",
             "Yes.\n\n> On 3 Mar 2025, at 09:12, Ana <ana@example.com> wrote:\n>\n> Can we meet?\n",
             SplitMethod::kMarkers, 0.85F, "> On 3"},
        Case{"thunderbird german",
             "Ja.\n\nAm 03.03.2025 um 09:12 schrieb Ana Petrović:\n> Treffen wir uns?\n> Ana\n",
             SplitMethod::kSplitter, 0.92F, "Am 03"},
        Case{"outlook header block",
             "Approved.\n\n________________________________\nFrom: Ana Petrović <ana@example.com>\n"
             "Sent: Monday, March 3, 2025 9:12 AM\nTo: Marko <marko@example.com>\nSubject: "
             "Budget\n\n"
             "Please approve the budget.\n",
             SplitMethod::kSplitter, 0.9F, "____"},
        Case{"outlook original message",
             "Fine by me.\n\n-----Original Message-----\nFrom: Ana\nSent: Monday\n\nOld text\n",
             SplitMethod::kSplitter, 0.9F, "-----Original"},
        Case{"markers only", "Agreed.\n> one\n> two\n> three\n", SplitMethod::kMarkers, 0.85F,
             "> one"},
        // A two-line window is not tried when its first line ends a sentence, and after a
        // one-line match only when its first line opens like an attribution.
        Case{"attribution after a full stop", "Hi\n\nOn Mon, 3 Mar 2025, Ana.\nwrote:\n> a\n> b\n",
             SplitMethod::kNoQuote, 0.45F, ""},
        Case{"name line above a matching line",
             "Hi\n\nAna Petrovic\n<ana@example.com> wrote:\n> a\n> b\n", SplitMethod::kSplitter,
             0.92F, "<ana@"},
        Case{"forward separator",
             "FYI\n\n---------- Forwarded message ---------\nFrom: Ana <ana@example.com>\nHello\n",
             SplitMethod::kForward, 0.9F, ""}));

using ::orvel::testing::repeated;

// Threads of thousands of lines: the block rules must see the whole letter string.
TEST(SplitTextTest, LongThreadsKeepTheirQuote) {
  const std::string quote = repeated("> an earlier line of the thread\n", 5000);
  const std::string paragraphs = repeated("A paragraph of the old mail.\n\n", 1500);
  const std::string forward =
      "---------- Forwarded message ---------\nFrom: Ana <ana@example.com>\nHello\n";
  struct Long {
    std::string_view name;
    std::string text;
    SplitMethod method;
    float confidence;
    std::size_t start;
    std::size_t end;
  };
  const std::string markers = "Agreed.\n" + quote;
  const std::string before_forward = "Agreed.\n\n" + quote + forward;
  const std::string header =
      "Approved.\n\n________________________________\nFrom: Ana <ana@example.com>\nSent: "
      "Monday, March 3, 2025 9:12 AM\nSubject: Budget\n\n";
  const std::string header_then_text = header + paragraphs;
  const Long cases[] = {
      {"markers to the end", markers, SplitMethod::kMarkers, 0.85F, 8, markers.size()},
      {"markers before a forward", before_forward, SplitMethod::kMarkers, 0.85F, 9,
       9 + quote.size()},
      {"header block then long text", header_then_text, SplitMethod::kSplitter, 0.9F,
       header.find("____"), header_then_text.size()},
  };
  for (const auto& c : cases) {
    const auto got = split_text(c.text, {});
    EXPECT_EQ(got.method, c.method) << c.name;
    EXPECT_FLOAT_EQ(got.confidence, c.confidence) << c.name;
    const auto quoted = quoted_spans(got);
    ASSERT_EQ(quoted.size(), 1U) << c.name;
    EXPECT_EQ(quoted[0], (span::Span{c.start, c.end})) << c.name;
  }
}

// A link the sender's program wrapped is no reply between quotes; the splitter passes stop at
// the thousandth line; quoted lines after the last answer are one quote to the end.
TEST(SplitTextTest, WrappedLinksLineLimitsAndQuotedTails) {
  const std::string attribution = "On Mon, 3 Mar 2025 at 09:12, Ana <ana@example.com> wrote:\n";
  const std::string late = repeated("line\n", 1000) + attribution + "> x\n> y\n";
  const std::string in_reach = repeated("line\n", 999) + attribution + "> x\n> y\n";
  const std::string tail = "> q1\n> q2\n> q3\nMy answer\n> q4\n> q5\n> q6\n";
  struct Split {
    std::string_view name;
    std::string text;
    SplitMethod method;
    float confidence;
    std::vector<QuoteSpan> quotes;
  };
  const std::string open_link =
      "Reply\n> a\n> b\n> see (https://example.com/a/very\nlong/path)\n> c\n";
  const std::string link_line = "Reply\n> a\n> b\n> c\n(https://example.com/x)\n> d\n";
  // A header block reaches 12 lines at most and starts below the thousandth line.
  const std::string fields = "Ok.\n\nFrom: a\nTo: b\n" + repeated("Cc: c\n", 10);
  const std::string twelve = fields + "> x\n> y\n> z\n";
  const std::string thirteen = fields + "Cc: d\n> x\n> y\n> z\n";
  const std::string header_in_reach = repeated("line\n", 998) + "From: a\nTo: b\n\nbody\n";
  const std::string header_late = repeated("line\n", 999) + "From: a\nTo: b\n\nbody\n";
  const Split cases[] = {
      {"header block of twelve lines",
       twelve,
       SplitMethod::kSplitter,
       0.92F,
       {{{twelve.find("From:"), twelve.size()}, QuoteKind::kQuoted}}},
      {"thirteenth header line is text",
       thirteen,
       SplitMethod::kSplitter,
       0.9F,
       {{{thirteen.find("From:"), thirteen.size()}, QuoteKind::kQuoted}}},
      {"header block ending on the thousandth line",
       header_in_reach,
       SplitMethod::kSplitter,
       0.9F,
       {{{header_in_reach.find("From:"), header_in_reach.size()}, QuoteKind::kQuoted}}},
      {"header block past the thousandth line", header_late, SplitMethod::kNoQuote, 0.45F, {}},
      {"link open at the line end",
       open_link,
       SplitMethod::kMarkers,
       0.85F,
       {{{open_link.find("> a"), open_link.size()}, QuoteKind::kQuoted}}},
      {"link alone on its line",
       link_line,
       SplitMethod::kMarkers,
       0.85F,
       {{{link_line.find("> a"), link_line.size()}, QuoteKind::kQuoted}}},
      {"attribution past the thousandth line", late, SplitMethod::kNoQuote, 0.45F, {}},
      {"attribution on the thousandth line",
       in_reach,
       SplitMethod::kSplitter,
       0.92F,
       {{{in_reach.find("On Mon"), in_reach.size()}, QuoteKind::kQuoted}}},
      {"quoted tail",
       tail,
       SplitMethod::kInterleaved,
       0.75F,
       {{{0, tail.find("My")}, QuoteKind::kInline},
        {{tail.find("> q4"), tail.size()}, QuoteKind::kQuoted}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = split_text(c.text, {});
    EXPECT_EQ(got.method, c.method);
    EXPECT_FLOAT_EQ(got.confidence, c.confidence);
    EXPECT_EQ(got.quotes, c.quotes);
  }
}

TEST(SplitTextTest, InterleavedRepliesGiveInlineQuotes) {
  const std::string_view t = "> q1\n> q2\n> q3\nMy answer here\n> q4\n> q5\n> q6\nThanks\n";
  const auto got = split_text(t, {});
  EXPECT_EQ(got.method, SplitMethod::kInterleaved);
  EXPECT_FLOAT_EQ(got.confidence, 0.75F);
  ASSERT_EQ(got.quotes.size(), 2U);
  EXPECT_EQ(got.quotes[0], (QuoteSpan{{0, t.find("My")}, QuoteKind::kInline}));
  EXPECT_EQ(got.quotes[1], (QuoteSpan{{t.find("> q4"), t.find("Thanks")}, QuoteKind::kInline}));
}

// After the last own line of an interleaved reply, two marker lines stay inline quotes unless
// one of them quotes a quote or holds an attribution; then they are the quoted tail.
TEST(SplitTextTest, AShortTailIsQuotedOnlyWhenNestedOrAnAttribution) {
  const std::string head = "> q1\n> q2\n> q3\nMy answer\n> q4\n> q5\n> q6\nMore\n";
  struct Tail {
    std::string_view tail;
    bool quoted;
  };
  const Tail cases[] = {
      {"> t1\n> t2\n", false},
      {"> t1\n\n> t2\n\n", false},
      {"> t1\n> > t2\n", true},
      {"> t1\n \t>\t>t2\n", true},
      {"> On Mon, 3 Mar 2025 at 09:12, Ana <ana@example.com> wrote:\n> t2\n", true},
  };
  for (const auto& c : cases) {
    const std::string text = head + std::string(c.tail);
    const auto got = split_text(text, {});
    EXPECT_EQ(got.method, SplitMethod::kInterleaved) << c.tail;
    const auto quoted = quoted_spans(got);
    if (c.quoted) {
      EXPECT_EQ(quoted, (std::vector<span::Span>{{head.size(), text.size()}})) << c.tail;
    } else {
      EXPECT_TRUE(quoted.empty()) << c.tail;
    }
  }
}

TEST(SplitTextTest, ForwardSubjectCutsNothingAndMarkerOnlyLineIsText) {
  SplitContext ctx;
  ctx.is_forward = true;
  const std::string_view t = "Sure.\nOn Mon, 3 Mar 2025 at 09:12, Ana <a@b.c> wrote:\n> x\n> y\n";
  const auto got = split_text(t, ctx);
  EXPECT_EQ(got.method, SplitMethod::kForward);
  EXPECT_TRUE(got.quotes.empty());
  EXPECT_EQ(split_text(">:\n>:\n>:\n", {}).method, SplitMethod::kNoQuote);
  // The own text ends at the forward marker: the signature is the sender's, not the one
  // inside the forwarded mail.
  const std::string_view fwd =
      "Thanks\n-- \nMarko\n\n---------- Forwarded message ---------\nFrom: Ana <a@b.c>\n\n"
      "Hello\n-- \nAna\n";
  const auto forwarded = split_text(fwd, ctx);
  EXPECT_EQ(forwarded.method, SplitMethod::kForward);
  ASSERT_TRUE(forwarded.signature.has_value());
  EXPECT_EQ(forwarded.signature->span.start, fwd.find("-- "));
}

TEST(SplitTextTest, WrappedQuoteLineStaysInsideTheQuote) {
  const std::string_view t =
      "Ok.\n> This is a long quoted line that the sending program broke in the\nmiddle of a "
      "sentence\n> and the quote goes on here\n> end\n";
  const auto got = split_text(t, {});
  EXPECT_EQ(got.method, SplitMethod::kMarkers);
  ASSERT_EQ(got.quotes.size(), 1U);
  EXPECT_EQ(got.quotes[0].span.start, t.find("> This"));
}

// A line between two marker lines joins the quote (Markers) or stays the writer's own reply
// (Interleaved). Lengths count characters, not bytes, and white space is any Unicode space.
TEST(SplitTextTest, WrappedLineRulesCountCharacters) {
  const auto e = [](std::size_t n) { return repeated("\u00E9", n); };
  const auto a = [](std::size_t n) { return std::string(n, 'a'); };
  const std::string link = "<HTTPS://example.com/" + a(40) + ">";  // 60 characters inside
  const std::string short_link = "<https://example.com/" + a(39) + ">";
  struct Wrap {
    std::string_view name;
    std::string prev;
    std::string cur;
    bool joins;
  };
  const Wrap cases[] = {
      {"broken line of 50 characters", "> " + e(48), "\u00E9clair x", true},
      {"broken line of 49 characters", "> " + e(47), "\u00E9clair x", false},
      {"short tail with a no-break space", "> " + e(47), "\u00E9clair\u00A0x", false},
      {"short tail in lower case", "> " + e(47), "\u00E9clair", true},
      {"broken line ends with a bracket", "> " + e(47) + ")", "\u00E9clair x", false},
      {"broken line, next starts upper case", "> " + e(48), "\u00C9clair x", false},
      {"broken line, next ends with a colon", "> " + e(48), "\u00E9clair x:", false},
      {"long link in capitals", "> a", link, true},
      {"link of 59 characters", "> a", short_link, false},
      {"short tail after 40 characters", "> " + a(40), "Smith,", true},
      {"short tail after 39 characters", "> " + a(39), "Smith,", false},
      {"short tail upper case past U+00C0", ">> \t" + a(40), "\u00C9mile,", true},
      {"short tail without comma", "> " + a(40), "Smith", false},
      {"short tail after a full stop", "> " + a(39) + ".", "smith", false},
      {"short tail with an address", "> " + a(40) + ".", "x@y", false},
      {"short tail with an address", "> " + a(40), "x@y", true},
  };
  for (const auto& c : cases) {
    const std::string text = "Hi\n\n> a\n> b\n" + c.prev + "\n" + c.cur + "\n> c\n";
    EXPECT_EQ(split_text(text, {}).method,
              c.joins ? SplitMethod::kMarkers : SplitMethod::kInterleaved)
        << c.name;
  }
}

// The quote hints read white space, case and word edges in Unicode; a wrapped address line of
// a header block is at most 119 bytes once trimmed.
TEST(SplitTextTest, QuoteHintsAndWrappedHeaderLines) {
  struct Hint {
    std::string_view text;
    float confidence;
  };
  const Hint hints[] = {
      {"Hi\n\u3000> x\n", 0.45F},          {"Hi\nОТ: Ивана\n", 0.45F},
      {"Hi\n\u00A0von\u3000: x\n", 0.45F}, {"Hi\nОн НАПИСАЛ : да.\n", 0.45F},
      {"Hi\nIl a écrit : oui.\n", 0.45F},  {"Hi\nGwrote: x\n", 0.9F},
      {"Hi\n\u00E9wrote: x\n", 0.9F},      {"Hi\nwrote\n", 0.9F},
  };
  for (const auto& h : hints) {
    const auto got = split_text(h.text, {});
    EXPECT_EQ(got.method, SplitMethod::kNoQuote) << h.text;
    EXPECT_FLOAT_EQ(got.confidence, h.confidence) << h.text;
  }
  for (const std::size_t bytes : {119U, 120U}) {
    const std::string text = "Ok.\n\nFrom: Ana\n\u3000<x@y.z>" + std::string(bytes - 7, 'a') +
                             "\u3000\nTo: Bo\n\nbody\n";
    const auto got = split_text(text, {});
    EXPECT_EQ(got.method, bytes == 119 ? SplitMethod::kSplitter : SplitMethod::kNoQuote) << bytes;
  }
}

TEST(SplitTextTest, SignatureIsSearchedInTheOwnText) {
  const std::string_view t =
      "Sounds good.\n--\nMarko\n\nOn Mon, 3 Mar 2025 at 09:12, Ana <ana@example.com> wrote:\n> "
      "Can we meet?\n";
  const auto got = split_text(t, {});
  ASSERT_TRUE(got.signature.has_value());
  EXPECT_EQ(got.signature->rule, SignatureRule::kSeparator);
  EXPECT_EQ(
      t.substr(got.signature->span.start, got.signature->span.end - got.signature->span.start),
      "--\nMarko");
}

// A marker line may open with spaces and tabs only; a line of any Unicode white space is empty
// and may stand between markers; a lone ">:" is text however it is padded.
TEST(SplitTextTest, MarkerLinesAndEmptyLinesInUnicode) {
  struct Lines {
    std::string_view name;
    std::string_view text;
    SplitMethod method;
    float confidence;
    std::string_view quoted_from;  // "" for none
  };
  const Lines cases[] = {
      {"tabs and spaces before the markers", "Hi\n\t> a\n \t> b\n\t \t> c\n", SplitMethod::kMarkers,
       0.85F, "\t> a"},
      {"a no-break space before the markers", "Hi\n\u00A0> a\n\u00A0> b\n\u00A0> c\n",
       SplitMethod::kNoQuote, 0.45F, ""},
      {"an ideographic space before the markers", "Hi\n\u3000> a\n\u3000> b\n\u3000> c\n",
       SplitMethod::kNoQuote, 0.45F, ""},
      {"blank lines of Unicode white space between markers",
       "Hi\n> a\n\u3000\n> b\n\u2007\f\u2028\n\u0085\n> c\n", SplitMethod::kMarkers, 0.85F, "> a"},
      {"padded marker-colon lines", "Hi\n\u3000>:\u3000\n >:\t\n>:\u00A0\n", SplitMethod::kNoQuote,
       0.45F, ""},
      // Two markers fall back to text, so the forward marker is the first line of note.
      {"two markers then a forward marker",
       "FYI\n> a\n> b\n---------- Forwarded message ---------\nFrom: Ana <ana@example.com>\n",
       SplitMethod::kForward, 0.9F, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = split_text(c.text, {});
    EXPECT_EQ(got.method, c.method);
    EXPECT_FLOAT_EQ(got.confidence, c.confidence);
    const auto quoted = quoted_spans(got);
    if (c.quoted_from.empty()) {
      EXPECT_TRUE(quoted.empty());
    } else {
      ASSERT_EQ(quoted.size(), 1U);
      EXPECT_EQ(quoted[0], (span::Span{c.text.find(c.quoted_from), c.text.size()}));
    }
  }
}

// A lone sender line is a splitter only under a rule of underscores (blank lines between
// allowed) or above a marker line, only up to 400 bytes and within the first 1000 lines.
TEST(SplitTextTest, SenderLinesBecomeSplitters) {
  const auto from = [](std::size_t bytes) {
    const std::string head = "From: Ana <ana@example.com>";
    return head + std::string(bytes - head.size(), ' ') + "x";
  };
  struct Sender {
    std::string_view name;
    std::string text;
    SplitMethod method;
    float confidence;
  };
  const Sender cases[] = {
      {"above a marker", "Ok.\n\nFrom: Ana <ana@example.com>\n\n> a\n", SplitMethod::kSplitter,
       0.92F},
      {"under a rule", "Ok.\n____________\n\n\nFrom: Ana <ana@example.com>\nHello\n",
       SplitMethod::kSplitter, 0.9F},
      {"under a short rule", "Ok.\n_________\nFrom: Ana <ana@example.com>\nHello\n",
       SplitMethod::kNoQuote, 0.45F},
      {"neither", "Ok.\nFrom: Ana <ana@example.com>\nHello\n", SplitMethod::kNoQuote, 0.45F},
      {"line of 400 bytes", "Ok.\n" + from(399) + "\n> a\n", SplitMethod::kSplitter, 0.92F},
      {"line of 401 bytes", "Ok.\n" + from(400) + "\n> a\n", SplitMethod::kNoQuote, 0.45F},
      {"thousandth line", repeated("line\n", 999) + "From: Ana <ana@example.com>\n\n> a\n",
       SplitMethod::kSplitter, 0.92F},
      {"past the thousandth line",
       repeated("line\n", 1000) + "From: Ana <ana@example.com>\n\n> a\n", SplitMethod::kNoQuote,
       0.45F},
  };
  for (const auto& c : cases) {
    const auto got = split_text(c.text, {});
    EXPECT_EQ(got.method, c.method) << c.name;
    EXPECT_FLOAT_EQ(got.confidence, c.confidence) << c.name;
    if (c.method == SplitMethod::kSplitter) {
      const auto quoted = quoted_spans(got);
      ASSERT_EQ(quoted.size(), 1U) << c.name;
      EXPECT_EQ(quoted[0].start, c.text.find("From:")) << c.name;
    }
  }
}

// Where the letter rules' quote stops: own text after the markers stays the writer's, blank
// lines after them go with the quote; a short line under a quoted attribution that reads as
// one with it joins the quote before the end-of-sentence test can refuse it.
TEST(SplitTextTest, QuoteEndsBeforeTrailingOwnTextAndAttributionTailsJoin) {
  const std::string attribution = "On Mon, 3 Mar 2025 at 09:12, Ana Petrovic Jr.";
  ASSERT_TRUE(patterns::is_splitter_window(attribution + " wrote:"));
  struct End {
    std::string_view name;
    std::string text;
    SplitMethod method;
    std::string_view from;
    std::string_view to;  // "" for the end of the text
  };
  const End cases[] = {
      {"own text after the markers", "Agreed.\n> a\n> b\n> c\nthanks\n", SplitMethod::kMarkers,
       "> a", "thanks"},
      {"blank lines after the markers", "Agreed.\n> a\n> b\n> c\n\n\u3000\n", SplitMethod::kMarkers,
       "> a", ""},
      {"attribution tail under a marker", "Ok.\n> x\n> " + attribution + "\nwrote:\n> y\n",
       SplitMethod::kMarkers, "> x", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = split_text(c.text, {});
    EXPECT_EQ(got.method, c.method);
    const auto quoted = quoted_spans(got);
    ASSERT_EQ(quoted.size(), 1U);
    const auto to = c.to.empty() ? c.text.size() : c.text.find(c.to);
    EXPECT_EQ(quoted[0], (span::Span{c.text.find(c.from), to}));
  }
}

// A line of a long white-space run that no quote mark or sender label follows must not use up
// the matcher's work limit and hide a sender label on a later line.
TEST(SplitTextTest, LongWhiteSpaceLineBeforeAQuoteHint) {
  for (const std::string& run :
       {orvel::testing::repeated(" ", 1'000'000), orvel::testing::repeated("\u3000", 1'000'000)}) {
    const auto got = split_text("Hi\n" + run + "x\nОТ: Ивана\n", {});
    EXPECT_EQ(got.method, SplitMethod::kNoQuote);
    EXPECT_FLOAT_EQ(got.confidence, 0.45F) << run.size();
  }
}

}  // namespace
}  // namespace orvel::extract::quote::text

namespace orvel::extract::quote {
namespace {

TEST(PreviewTest, BodyTextLeavesInlineQuotesAndDropsQuotedAndSignature) {
  const std::string_view plain = "  Just a note.  ";
  EXPECT_EQ(body_text(text::split_text(plain, {}), plain), "Just a note.");
  const std::string_view t =
      "Sounds good.\n--\nMarko\n\nOn Mon, 3 Mar 2025 at 09:12, Ana <ana@example.com> wrote:\n> "
      "Can we meet?\n";
  EXPECT_EQ(body_text(text::split_text(t, {}), t), "Sounds good.");
}

TEST(PreviewTest, PreviewTextCases) {
  const std::string_view plain = "Just a note.\nSecond line.";
  EXPECT_EQ(preview_text(text::split_text(plain, {}), plain), std::nullopt);
  const std::string_view all_quoted = "> one\n> two\n> three\n";
  EXPECT_EQ(preview_text(text::split_text(all_quoted, {}), all_quoted), "");
  const std::string_view reply =
      "Sounds good.\n\nOn Mon, 3 Mar 2025 at 09:12, Ana <ana@example.com> wrote:\n> Can we meet?\n";
  EXPECT_EQ(preview_text(text::split_text(reply, {}), reply), "Sounds good.");
  const std::string_view fwd =
      "---------- Forwarded message ---------\nFrom: Ana <ana@example.com>\nDate: Mon, 3 Mar "
      "2025\nSubject: Budget\n\nPlease approve the budget.\n";
  EXPECT_EQ(preview_text(text::split_text(fwd, {}), fwd), "Please approve the budget.");
  const std::string_view links =
      "Read the story.\n\nLinks:\n------\n[1] https://example.com/a\n[2] https://example.com/b\n";
  EXPECT_EQ(preview_text(text::split_text(links, {}), links), "Read the story.");
  const std::string_view prose = "Read the story.\nLinks:\nsome ordinary prose here\n";
  EXPECT_EQ(preview_text(text::split_text(prose, {}), prose), std::nullopt);
  // The footer word is compared in ASCII case only: capitals pass, a Kelvin sign (which
  // lower-cases to k) makes no footer, so only the dashed line's signature is left out.
  const std::string_view capitals = "Read the story.\n\nLINKS:\n---\n[1] https://example.com/a\n";
  EXPECT_EQ(preview_text(text::split_text(capitals, {}), capitals), "Read the story.");
  const std::string_view kelvin =
      "Read the story.\n\nLIN\u212AS:\n---\n[1] https://example.com/a\n";
  EXPECT_EQ(preview_text(text::split_text(kelvin, {}), kelvin), "Read the story.\n\nLIN\u212AS:");
}

// The forwarded header block: once a header line is seen every line up to the blank one is
// skipped; a block that does not open with a header keeps all its lines.
TEST(PreviewTest, ForwardedHeaderBlocks) {
  struct Case {
    std::string_view text;
    std::string_view preview;
  };
  const Case cases[] = {
      {"---------- Forwarded message ---------\n\nFrom: Ana <ana@example.com>\n"
       "  on behalf of the team\nSubject: Budget\n\n\nPlease approve.\n",
       "Please approve."},
      {"---------- Forwarded message ---------\nPlease approve.\nThanks\n",
       "Please approve.\nThanks"},
      {"---------- Forwarded message ---------\n", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(preview_text(text::split_text(c.text, {}), c.text), c.preview)
        << ::testing::PrintToString(std::string(c.text));
  }
}

// After the first reference a wrapped address is a line without any white space at all;
// a line holding Unicode white space inside is prose and leaves the footer unfound (the
// dashed line then reads as a signature separator).
TEST(PreviewTest, LinksFooterWrappedLinesHaveNoWhiteSpace) {
  const std::string head = "Read the story.\n\nLinks:\n---\n[1] https://example.com/a\n";
  for (std::string_view sp : orvel::testing::kWhiteSpaceSamples) {
    SCOPED_TRACE(::testing::Message() << "space bytes " << sp.size());
    const auto text = head + "more" + std::string(sp) + "words\n";
    EXPECT_EQ(preview_text(text::split_text(text, {}), text), "Read the story.\n\nLinks:");
  }
  const auto wrapped = head + "example.com/rest-of-the-address\n";
  EXPECT_EQ(preview_text(text::split_text(wrapped, {}), wrapped), "Read the story.");
}

TEST(PreviewTest, SnippetSignatureTailCountsCharacters) {
  auto snippet = [](int tail) {
    return "Thanks for the notes. -- " + orvel::testing::repeated("é", tail);
  };
  // "-- " and the tail: 160 characters is a signature, 161 is not.
  EXPECT_EQ(snippet_reply(snippet(157)), "Thanks for the notes.");
  const auto long_tail = snippet(158);
  EXPECT_EQ(snippet_reply(long_tail), long_tail);
}

TEST(PreviewTest, ForwardSubjects) {
  struct Row {
    std::string_view subject;
    bool forward;
  };
  const Row rows[] = {{"  FWD: plans", true},     {"\u3000\u00A0Fw : plans", true},
                      {"\u0085Tr: plans", true},  {"ПЕРЕСЛ.: план", true},
                      {"PROSLEĐENO: plan", true}, {"Forward this", false},
                      {"Re: Fwd: plans", false},  {"", false}};
  for (const auto& r : rows) EXPECT_EQ(is_forward_subject(r.subject), r.forward) << r.subject;
}

}  // namespace
}  // namespace orvel::extract::quote
