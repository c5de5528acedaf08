/*
 * The tests cover the byte ranges that text is cut by: splitting text into lines, removing ranges
 * from it, and reading and writing a range with its kind as JSON. Ranges are half-open, so {0, 1}
 * is one byte and {2, 2} is empty.
 */
#include "orvel/extract/span.h"

#include "orvel/contract/codec.h"
#include "orvel/extract/quote_text.h"

#include <gtest/gtest.h>

namespace orvel::extract::span {
namespace {

using Lines = std::vector<Line>;

// Each line carries two ranges, first its text and then the text with its terminator. The second
// ranges follow one another without gaps, so they cover the input. A final terminator does not add
// an empty line: "\n" is one line.
TEST(SpanLinesTest, TerminatorsAndLastLine) {
  EXPECT_TRUE(lines("").empty());
  EXPECT_EQ(lines("a"), (Lines{{{0, 1}, {0, 1}}}));
  EXPECT_EQ(lines("a\r"), (Lines{{{0, 1}, {0, 2}}}));
  EXPECT_EQ(lines("\n"), (Lines{{{0, 0}, {0, 1}}}));
  EXPECT_EQ(lines("a\n\nb"), (Lines{{{0, 1}, {0, 2}}, {{2, 2}, {2, 3}}, {{3, 4}, {3, 4}}}));
  // The first "\r" ends a line by itself, while the second joins the "\n" after it into a single
  // terminator of two bytes.
  EXPECT_EQ(lines("\r\r\n"), (Lines{{{0, 0}, {0, 1}}, {{1, 1}, {1, 3}}}));
  EXPECT_EQ(lines("ab\r\ncd\n"), (Lines{{{0, 2}, {0, 4}}, {{4, 6}, {4, 7}}}));
}

// Ranges {2, 5} and {3, 6} act as one cut from 2 to 6, leaving "ab" and "ef". With "étail", the
// cut from 1 to 3 takes the second byte of "é" and the "t"; the first byte, now alone, is dropped
// too, so the result stays valid UTF-8.
TEST(StripSpansTest, MergesOverlapsAndTrims) {
  EXPECT_EQ(quote::strip_spans("ab cd ef", {{2, 5}, {3, 6}}), "abef");
  EXPECT_EQ(quote::strip_spans("  hello  ", {}), "hello");
  EXPECT_EQ(quote::strip_spans("hello", {{0, 5}}), "");
  EXPECT_EQ(quote::strip_spans("one\n> two\nthree", {{4, 10}}), "one\nthree");
  EXPECT_EQ(quote::strip_spans("ab", {{1, 9}}), "a");  // a span past the end
  // A cut inside a character appends nothing; Unicode blanks at the ends go.
  EXPECT_EQ(quote::strip_spans("\u00e9tail", {{1, 3}}), "ail");
  EXPECT_EQ(quote::strip_spans("\u3000one\u0085 \u2028", {}), "one");
}

}  // namespace
}  // namespace orvel::extract::span

namespace orvel::extract::quote {
namespace {

TEST(QuoteSpanJsonTest, ObjectAndArrayForms) {
  const QuoteSpan q{{10, 42}, QuoteKind::kInline};
  EXPECT_EQ(contract::to_text(q).value(), R"({"span":{"start":10,"end":42},"kind":"inline"})");
  // Writing uses objects with named fields, while reading also accepts arrays, where the position
  // decides the field.
  EXPECT_EQ(contract::from_text<QuoteSpan>(R"([[10,42],"inline"])").value(), q);
  EXPECT_FALSE(contract::from_text<QuoteSpan>(R"({"span":[1,2],"kind":"other"})").has_value());
  const auto short_span = contract::from_text<span::Span>("[1]");
  ASSERT_FALSE(short_span.has_value());
  EXPECT_NE(short_span.error().message.find("struct Span with 2 elements"), std::string::npos);
  // The outer array has one element, the span, so the error must name QuoteSpan and not the
  // complete Span inside it.
  const auto short_quote = contract::from_text<QuoteSpan>(R"([[1,2]])");
  ASSERT_FALSE(short_quote.has_value());
  EXPECT_NE(short_quote.error().message.find("struct QuoteSpan with 2 elements"), std::string::npos)
      << short_quote.error().message;
  EXPECT_EQ(
      contract::from_text<QuoteSpan>(R"({"span":{"start":1,"end":2},"kind":"quoted"})").value(),
      (QuoteSpan{{1, 2}, QuoteKind::kQuoted}));
  // Offsets are unsigned 64-bit: the largest reads, one past it does not.
  EXPECT_EQ(contract::from_text<span::Span>(R"({"start":18446744073709551615,"end":0})").value(),
            (span::Span{18446744073709551615ULL, 0}));
  // Each text has one defect: a start of 2^64, a null kind, a missing kind, a negative start, a
  // kind in the wrong case, or a fractional start.
  for (const char* bad :
       {R"({"span":{"start":18446744073709551616,"end":2},"kind":"quoted"})",
        R"({"span":{"start":1,"end":2},"kind":null})", R"({"span":{"start":1,"end":2}})",
        R"({"span":{"start":-1,"end":2},"kind":"quoted"})",
        R"({"span":{"start":1,"end":2},"kind":"Quoted"})",
        R"({"span":{"start":1.5,"end":2},"kind":"quoted"})"}) {
    EXPECT_FALSE(contract::from_text<QuoteSpan>(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace orvel::extract::quote
