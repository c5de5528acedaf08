#include "orvel/base/ascii.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvel::base {
namespace {

// Only A-Z fold: the bytes of a UTF-8 letter (É is C3 89) and the characters next to the
// letter ranges ('@' before 'A', '[' after 'Z') stay as they are.
TEST(AsciiTest, FoldsOnlyAsciiLetters) {
  EXPECT_EQ(ascii_lower("Content-TYPE: \xC3\x89t\xC3\xA9 @[`{"),
            "content-type: \xC3\x89t\xC3\xA9 @[`{");
  EXPECT_EQ(ascii_upper("x-Gm-\xC3\xA9 @[`{"), "X-GM-\xC3\xA9 @[`{");
  EXPECT_EQ(ascii_lower(std::string_view("A\0B", 3)), std::string("a\0b", 3));
}

// The lowered view is the text itself when nothing needs lowering, else the buffer's copy.
TEST(AsciiTest, LowersIntoABufferOnlyWhenNeeded) {
  const struct {
    std::string_view text;
    std::string_view lowered;
    bool copied;
  } cases[] = {{"", "", false},
               {"news.example.com", "news.example.com", false},
               {"caf\xC3\xA9 @[`{", "caf\xC3\xA9 @[`{", false},
               {"News.Example.COM", "news.example.com", true},
               {"/Path/A", "/path/a", true}};
  for (const auto& c : cases) {
    std::string buffer;
    const std::string_view out = ascii_lower_view(c.text, buffer);
    EXPECT_EQ(out, c.lowered) << c.text;
    EXPECT_EQ(out.data() == buffer.data(), c.copied) << c.text;
    EXPECT_EQ(out.data() == c.text.data(), !c.copied) << c.text;
  }
}

// The ends of each range are in it; their neighbours and the bytes of a UTF-8 letter (signed
// chars below zero) are not.
TEST(AsciiTest, ClassifiesOnlyAsciiRanges) {
  struct Case {
    char c;
    bool alpha;
    bool digit;
    int hex;
  };
  const Case cases[] = {
      {'a', true, false, 10},  {'z', true, false, -1},     {'A', true, false, 10},
      {'Z', true, false, -1},  {'f', true, false, 15},     {'F', true, false, 15},
      {'g', true, false, -1},  {'G', true, false, -1},     {'0', false, true, 0},
      {'9', false, true, 9},   {'/', false, false, -1},    {':', false, false, -1},
      {'@', false, false, -1}, {'[', false, false, -1},    {'`', false, false, -1},
      {'{', false, false, -1}, {'\xC3', false, false, -1}, {'\x89', false, false, -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ascii_is_alpha(c.c), c.alpha) << static_cast<int>(c.c);
    EXPECT_EQ(ascii_is_digit(c.c), c.digit) << static_cast<int>(c.c);
    EXPECT_EQ(ascii_is_alnum(c.c), c.alpha || c.digit) << static_cast<int>(c.c);
    EXPECT_EQ(ascii_is_hex_digit(c.c), c.hex >= 0) << static_cast<int>(c.c);
    EXPECT_EQ(ascii_hex_value(c.c), c.hex) << static_cast<int>(c.c);
  }
}

TEST(AsciiTest, ComparesAndSearchesIgnoringAsciiCase) {
  struct Case {
    std::string_view text;
    std::string_view needle;
    bool equal;
    bool starts;
    std::size_t found;
  };
  constexpr auto kNone = std::string_view::npos;
  const Case cases[] = {
      {"MAILTO:a@b", "mailto:", false, true, 0},     {"Https", "https", true, true, 0},
      {"http", "https", false, false, kNone},        {"", "", true, true, 0},
      {"x@media screen", "@MEDIA", false, false, 1}, {"\xC3\x89", "\xC3\xA9", false, false, kNone},
      {"a[b", "A{B", false, false, kNone},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ascii_iequals(c.text, c.needle), c.equal) << c.text << " / " << c.needle;
    EXPECT_EQ(ascii_istarts_with(c.text, c.needle), c.starts) << c.text << " / " << c.needle;
    EXPECT_EQ(ascii_ifind(c.text, c.needle), c.found) << c.text << " / " << c.needle;
  }
  EXPECT_EQ(ascii_ifind("aXbX", "x", 2), 3U);
  EXPECT_EQ(ascii_ifind("ab", "b", 5), kNone);
}

TEST(AsciiTest, IsAsciiOnlyBelow0x80) {
  EXPECT_TRUE(is_ascii(""));
  EXPECT_TRUE(is_ascii(std::string_view("a\0~\x7F", 4)));
  EXPECT_FALSE(is_ascii("caf\xC3\xA9"));
  EXPECT_FALSE(is_ascii("\x80"));
}

// Only the five ASCII blanks split: vertical tab, NBSP and ideographic space are text.
TEST(AsciiTest, SplitsAtAsciiWhiteSpaceOnly) {
  using Words = std::vector<std::string_view>;
  EXPECT_EQ(ascii_split_space(" \t a\nb\f\rc  "), (Words{"a", "b", "c"}));
  EXPECT_EQ(ascii_split_space("a\vb\xC2\xA0"
                              "c\xE3\x80\x80"
                              "d"),
            (Words{"a\vb\xC2\xA0"
                   "c\xE3\x80\x80"
                   "d"}));
  EXPECT_EQ(ascii_split_space(" \r\n"), Words{});
  EXPECT_EQ(ascii_split_space(""), Words{});
}

// The six ASCII blanks go at both ends; inner blanks and non-ASCII spaces stay.
TEST(AsciiTest, TrimsAsciiWhiteSpaceAtBothEndsOnly) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {" \t\r\n\f\vname\v ", "name"}, {"a  b", "a  b"}, {"  ", ""}, {"", ""},
      {"\xC2\xA0x ", "\xC2\xA0x"},
  };
  for (const auto& [text, trimmed] : cases) EXPECT_EQ(ascii_trim(text), trimmed) << text;
}

// One sign at most, digits only, no overflow: the forms journal keys and cursors are
// written in, and nothing else.
TEST(AsciiTest, ReadsSignedDecimalsStrictly) {
  const std::pair<std::string_view, std::optional<std::int64_t>> cases[] = {
      {"12", 12},
      {"+12", 12},
      {"-12", -12},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {"++1", std::nullopt},
      {"12a", std::nullopt},
      {" 12", std::nullopt},
      {"1.5", std::nullopt},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(parse_decimal_i64(text), value) << text;
}

}  // namespace
}  // namespace orvel::base
