#include "orvel/base/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

#include "orvel/base/unicode_space.h"

namespace orvel::base {
namespace {

struct Utf8Case {
  std::string_view name;
  std::string_view bytes;
  std::size_t valid_prefix;
  std::string_view lossy;  // each byte that starts no well-formed sequence as U+FFFD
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
    {"truncated at end", "ok\xE2\x82", 2, "ok" REPL REPL},
    {"lead then ascii", "\xC3(", 0, REPL "("},
    {"invalid lead byte", "\xFF", 0, REPL},
};
#undef REPL

TEST(Utf8Test, ValidPrefixStopsAtFirstIllFormedSequence) {
  for (const auto& c : kUtf8Cases) {
    EXPECT_EQ(valid_utf8_prefix(c.bytes), c.valid_prefix) << c.name;
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid_prefix == c.bytes.size()) << c.name;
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
  // A damaged byte and a real U+FFFD read apart by their length.
  EXPECT_EQ(decode_utf8_lossy("\xFF", 0).length, 1u);
  EXPECT_EQ(decode_utf8_lossy("\xEF\xBF\xBD", 0).length, 3u);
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

}  // namespace
}  // namespace orvel::base
