#include "orvel/base/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

#include "orvel/base/ascii.h"
#include "orvel/base/unicode_space.h"

namespace orvel::base {
namespace {

struct Utf8Case {
  std::string_view name;
  std::string_view bytes;
  std::size_t valid_prefix;
  std::string_view lossy;  // each maximal ill-formed subsequence as one U+FFFD
};

#define REPL "\xEF\xBF\xBD"
// Each ill-formed class a hostile message can carry, next to the well-formed extremes.
constexpr Utf8Case kUtf8Cases[] = {
    {"empty", "", 0, ""},
    {"ascii", "plain", 5, "plain"},
    {"two three four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", 9,
     "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
    {"highest scalar", "\xF4\x8F\xBF\xBF", 4, "\xF4\x8F\xBF\xBF"},
    {"replacement character kept", REPL "a", 4, REPL "a"},
    {"beyond U+10FFFF", "a\xF4\x90\x80\x80", 1, "a" REPL REPL REPL REPL},
    {"overlong slash", "ab\xC0\xAF", 2, "ab" REPL REPL},
    {"overlong three bytes", "\xE0\x80\xAF", 0, REPL REPL REPL},
    {"surrogate", "x\xED\xA0\x80", 1, "x" REPL REPL REPL},
    {"stray continuation", "ok\x80", 2, "ok" REPL},
    {"truncated at end", "ok\xE2\x82", 2, "ok" REPL},
    {"lead then ascii", "\xC3(", 0, REPL "("},
    {"invalid lead byte", "\xFF", 0, REPL},
    // A cut sequence is one replacement however many of its bytes stand; a byte that can
    // start or continue no sequence (C0, a surrogate's A0) is one of its own.
    {"cut three bytes then ascii",
     "\xE2\x82"
     "A",
     0, REPL "A"},
    {"cut four bytes", "\xF0\x9F\x98", 0, REPL},
    {"cut four bytes then text", "\xF0\x9F\x98x", 0, REPL "x"},
    {"cut sequence then a sequence", "\xE2\x82\xC3\xA9", 0, REPL "\xC3\xA9"},
    {"lead then lead", "\xE2\xE2\x82\xAC", 0, REPL "\xE2\x82\xAC"},
    {"lone continuation bytes", "\x80\xBF\x80", 0, REPL REPL REPL},
    {"overlong lead C0", "\xC0\xAF", 0, REPL REPL},
    {"surrogate alone", "\xED\xA0\x80", 0, REPL REPL REPL},
    {"beyond U+10FFFF cut", "\xF4\x90", 0, REPL REPL},
    // ASCII is read eight bytes at a time: bad bytes and sequences on either side of and
    // across those steps.
    {"bad byte right after eight", "abcdefgh\x80", 8, "abcdefgh" REPL},
    {"lead then ascii in the second eight", "abcdefghij\xC3(klmnopq", 10,
     "abcdefghij" REPL "(klmnopq"},
    {"two bytes across a step, cut at end", "abcdefg\xC3\xA9hijklmnop\xE2\x82", 18,
     "abcdefg\xC3\xA9hijklmnop" REPL},
    {"four bytes across a step", "abcdef\xF0\x9F\x98\x80ghijklmn", 18,
     "abcdef\xF0\x9F\x98\x80ghijklmn"},
    {"surrogate after sixteen", "0123456789abcdef\xED\xA0\x80z", 16,
     "0123456789abcdef" REPL REPL REPL "z"},
};
#undef REPL

TEST(Utf8Test, ValidPrefixStopsAtFirstIllFormedSequence) {
  for (const auto& c : kUtf8Cases) {
    EXPECT_EQ(valid_utf8_prefix(c.bytes), c.valid_prefix) << c.name;
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid_prefix == c.bytes.size()) << c.name;
  }
  // One line of a megabyte, its one bad byte at each offset of the last step.
  for (std::size_t cut = 0; cut < 9; ++cut) {
    std::string line(1'000'000 + cut, 'a');
    line += "\xC3";
    line += std::string(9 - cut, 'b');
    EXPECT_EQ(valid_utf8_prefix(line), 1'000'000 + cut) << cut;
    EXPECT_EQ(lossy_utf8(line),
              line.substr(0, 1'000'000 + cut) + "\xEF\xBF\xBD" + std::string(9 - cut, 'b'))
        << cut;
  }
}

TEST(Utf8Test, LossyReadingReplacesEachBadByteAndKeepsTheRest) {
  for (const auto& c : kUtf8Cases) {
    EXPECT_EQ(lossy_utf8(c.bytes), c.lossy) << c.name;
    std::string stepped;
    for (std::size_t pos = 0; pos < c.bytes.size();) {
      const Utf8Char step = decode_utf8_lossy(c.bytes, pos);
      append_utf8(stepped, step.cp);
      pos += step.length;
    }
    EXPECT_EQ(stepped, c.lossy) << c.name;
  }
  // A damaged byte and a real U+FFFD read apart by their length and their mark, and so do a
  // cut sequence and a real U+FFFD of the same length.
  EXPECT_EQ(decode_utf8_lossy("\xFF", 0).length, 1u);
  EXPECT_EQ(decode_utf8_lossy("\xEF\xBF\xBD", 0).length, 3u);
  EXPECT_FALSE(decode_utf8_lossy("\xFF", 0).well_formed);
  EXPECT_TRUE(decode_utf8_lossy("\xEF\xBF\xBD", 0).well_formed);
  EXPECT_EQ(decode_utf8_lossy("\xF0\x9F\x98", 0).length, 3u);
  EXPECT_FALSE(decode_utf8_lossy("\xF0\x9F\x98", 0).well_formed);
}

// Counting, cutting after n characters and listing code points all step as the lossy reader
// does, so a cut sequence is one character and a cut never splits a character.
TEST(Utf8Test, CountsCutsAndCodePointsFollowTheLossyReading) {
  struct Case {
    std::string_view text;
    std::size_t count;
    std::size_t first_two;  // bytes of the first two characters
    std::u32string_view code_points;
  };
  const Case cases[] = {
      {"", 0, 0, U""},
      {"abc", 3, 2, U"abc"},
      {"\xC3\xA9\xE2\x82\xAC!", 3, 5, U"\u00E9\u20AC!"},
      {"\xE2\x82"
       "A\xF0\x9F\x98\x80",
       3, 3, U"\uFFFDA\U0001F600"},
      {"\xC0\xAF", 2, 2, U"\uFFFD\uFFFD"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utf8_char_count(c.text), c.count) << ::testing::PrintToString(c.text);
    EXPECT_EQ(utf8_prefix_length(c.text, 2), c.first_two) << ::testing::PrintToString(c.text);
    EXPECT_EQ(lossy_code_points(c.text), c.code_points) << ::testing::PrintToString(c.text);
    EXPECT_EQ(encode_utf8(lossy_code_points(c.text)), lossy_utf8(c.text))
        << ::testing::PrintToString(c.text);
  }
}

// Reading backwards finds the character that ends at a position: a well-formed one whole, a
// cut sequence as the forward reader sees it, and a stray continuation byte alone.
TEST(Utf8Test, ReadsTheCharacterBeforeAPosition) {
  struct Case {
    std::string_view text;
    char32_t cp;
    std::size_t length;
    bool well_formed;
  };
  const Case cases[] = {
      {"a", U'a', 1, true},
      {"x\xC3\xA9", U'\u00E9', 2, true},
      {"\xF0\x9F\x98\x80", U'\U0001F600', 4, true},
      {"ok\xE2\x82", 0xFFFD, 2, false},
      {"\xC3\xA9\x80", 0xFFFD, 1, false},
      {"\x80\x80\x80\x80", 0xFFFD, 1, false},
      {"\xED\xA0\x80", 0xFFFD, 1, false},
  };
  for (const Case& c : cases) {
    const Utf8Char before = decode_utf8_before(c.text, c.text.size());
    EXPECT_EQ(before.cp, c.cp) << ::testing::PrintToString(c.text);
    EXPECT_EQ(before.length, c.length) << ::testing::PrintToString(c.text);
    EXPECT_EQ(before.well_formed, c.well_formed) << ::testing::PrintToString(c.text);
  }
}

TEST(Utf8Test, EncodeThenDecodeRoundTripsEveryLength) {
  for (char32_t cp :
       {U'\0', U'A', U'\u00E9', U'\u07FF', U'\u0800', U'\uFFFD', U'\U00010000', U'\U0010FFFF'}) {
    std::string bytes;
    append_utf8(bytes, cp);
    const auto decoded = decode_utf8(bytes, 0);
    ASSERT_TRUE(decoded.has_value()) << static_cast<unsigned>(cp);
    EXPECT_EQ(decoded->cp, cp);
    EXPECT_EQ(decoded->length, bytes.size());
  }
}

// White space of every UTF-8 length goes from the ends; what is not White_Space (U+200B), an
// overlong-encoded blank, a cut sequence and a stray lead byte stop the trim, and a space
// right after a bad byte still goes.
TEST(UnicodeSpaceTest, TrimsWhiteSpaceOfEveryLengthAndStopsAtBadBytes) {
  struct Case {
    std::string_view text;
    std::string_view start;
    std::string_view end;
  };
  const Case cases[] = {
      {"\t\xC2\xA0 a b\xE3\x80\x80\n", "a b\xE3\x80\x80\n", "\t\xC2\xA0 a b"},
      {"\xE2\x80\xA8 \xC2\x85\xE1\x9A\x80", "", ""},
      {"\xE2\x80\x8Ax\xE2\x80\x8B", "x\xE2\x80\x8B", "\xE2\x80\x8Ax\xE2\x80\x8B"},
      {"\xC0\xA0x\xC0\xA0", "\xC0\xA0x\xC0\xA0", "\xC0\xA0x\xC0\xA0"},
      {" \xE2\x80", "\xE2\x80", " \xE2\x80"},
      {"\xE2\xC2\x85", "\xE2\xC2\x85", "\xE2"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_unicode_space_start(c.text), c.start) << ::testing::PrintToString(c.text);
    EXPECT_EQ(trim_unicode_space_end(c.text), c.end) << ::testing::PrintToString(c.text);
    EXPECT_EQ(trim_unicode_space(c.text), trim_unicode_space_end(c.start))
        << ::testing::PrintToString(c.text);
  }
}

// Pieces between white space of every UTF-8 length; a damaged byte is part of a piece, and a
// space right after it still splits.
TEST(UnicodeSpaceTest, SplitsAtWhiteSpaceOfEveryLength) {
  struct Case {
    std::string_view text;
    std::vector<std::string_view> pieces;
  };
  const Case cases[] = {
      {"", {}},
      {" \t\xC2\xA0", {}},
      {"a", {"a"}},
      {"\xE3\x80\x80"
       "a\xE2\x80\x83"
       "b c\n",
       {"a", "b", "c"}},
      {"x\xC0\xA0y", {"x\xC0\xA0y"}},
      {"x\xE2\x80 y", {"x\xE2\x80", "y"}},
      {"a\xC2\x85\xE1\x9A\x80"
       "b",
       {"a", "b"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split_unicode_space(c.text), c.pieces) << ::testing::PrintToString(c.text);
  }
}

// Message ids lose every bracket at their ends and none inside; white space is found in
// any UTF-8 length but never in a damaged byte.
TEST(UnicodeSpaceTest, FindsSpaceAndStripsIdBrackets) {
  EXPECT_EQ(strip_angle_brackets("<<id@x>>"), "id@x");
  EXPECT_EQ(strip_angle_brackets("<a<b>c>"), "a<b>c");
  EXPECT_EQ(strip_angle_brackets("<>"), "");
  const std::pair<std::string_view, bool> cases[] = {
      {"", false},         {"ab", false},       {"a b", true}, {"a\xE3\x80\x80", true},
      {"\xE3\x80", false}, {"\xC0\xA0", false},
  };
  for (const auto& [text, spaced] : cases) {
    EXPECT_EQ(has_unicode_space(text), spaced) << ::testing::PrintToString(text);
  }
}

// Runs of white space of any kind become one blank, none at the ends; bad bytes are text and
// stay as they were.
TEST(UnicodeSpaceTest, CollapsesRunsToOneBlankAndKeepsBadBytes) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"\t a \xC2\xA0\xE3\x80\x80 b\r\n", "a b"},
      {"\xC0\xA0x \xE2\x80\xA8 \xFF", "\xC0\xA0x \xFF"},
      {"a\xE2\x80\x8B"
       "b",
       "a\xE2\x80\x8B"
       "b"},
      {" \n ", ""},
      {"", ""},
  };
  for (const auto& [text, collapsed] : cases) {
    EXPECT_EQ(collapse_unicode_space(text), collapsed) << ::testing::PrintToString(text);
  }
}

// Spaces beside other scripts and beside broken sequences: a lead byte cut short by a space
// leaves the space a space, and a space's own bytes cut short are text.
TEST(UnicodeSpaceTest, CollapsesSpacesNextToOtherScriptsAndBrokenSequences) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"\xD0\x9F\xD1\x80\xD0\xB8\xC2\xA0\xC2\x85 \xE6\x97\xA5\xE6\x9C\xAC",
       "\xD0\x9F\xD1\x80\xD0\xB8 \xE6\x97\xA5\xE6\x9C\xAC"},
      {"\xD0\xE2\x80\x80x", "\xD0 x"},
      {"x\xE2\x80", "x\xE2\x80"},
      {"x\xE2\x80 y", "x\xE2\x80 y"},
      {"\xE1\x9A\x80"
       "a\xE2\x81\x9F\xE2\x80\xAF"
       "b\xE3\x80\x80",
       "a b"},
      {"a\xE2\x80\x8A"
       "b\xE2\x80\x8B"
       "c",
       "a b\xE2\x80\x8B"
       "c"},
      {"\xC2\xC2\xA0z", "\xC2 z"},
      {"one  two\tthree", "one two three"},
  };
  for (const auto& [text, collapsed] : cases) {
    EXPECT_EQ(collapse_unicode_space(text), collapsed) << ::testing::PrintToString(text);
  }
}

}  // namespace
}  // namespace orvel::base
