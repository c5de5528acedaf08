#include "orvel/extract/span.h"

#include <gtest/gtest.h>

namespace orvel::extract::span {
namespace {

using Lines = std::vector<Line>;

TEST(SpanLinesTest, TerminatorsAndLastLine) {
  EXPECT_TRUE(lines("").empty());
  EXPECT_EQ(lines("a"), (Lines{{{0, 1}, {0, 1}}}));
  EXPECT_EQ(lines("a\r"), (Lines{{{0, 1}, {0, 2}}}));
  EXPECT_EQ(lines("\n"), (Lines{{{0, 0}, {0, 1}}}));
  EXPECT_EQ(lines("a\n\nb"), (Lines{{{0, 1}, {0, 2}}, {{2, 2}, {2, 3}}, {{3, 4}, {3, 4}}}));
  EXPECT_EQ(lines("\r\r\n"), (Lines{{{0, 0}, {0, 1}}, {{1, 1}, {1, 3}}}));
  EXPECT_EQ(lines("ab\r\ncd\n"), (Lines{{{0, 2}, {0, 4}}, {{4, 6}, {4, 7}}}));
}

TEST(StripSpansTest, MergesOverlapsAndTrims) {
  EXPECT_EQ(quote::strip_spans("ab cd ef", {{2, 5}, {3, 6}}), "abef");
  EXPECT_EQ(quote::strip_spans("  hello  ", {}), "hello");
  EXPECT_EQ(quote::strip_spans("hello", {{0, 5}}), "");
  EXPECT_EQ(quote::strip_spans("one\n> two\nthree", {{4, 10}}), "one\nthree");
  EXPECT_EQ(quote::strip_spans("ab", {{1, 9}}), "a");  // a span past the end
}

}  // namespace
}  // namespace orvel::extract::span
