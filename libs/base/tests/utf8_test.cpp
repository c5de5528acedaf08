#include "orvel/base/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace orvel::base {
namespace {

struct Utf8Case {
  std::string_view name;
  std::string_view bytes;
  std::size_t valid_prefix;
};

// Each ill-formed class a hostile message can carry, next to the well-formed extremes.
constexpr Utf8Case kUtf8Cases[] = {
    {"empty", "", 0},
    {"ascii", "plain", 5},
    {"two three four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", 9},
    {"highest scalar", "\xF4\x8F\xBF\xBF", 4},
    {"beyond U+10FFFF", "a\xF4\x90\x80\x80", 1},
    {"overlong slash", "ab\xC0\xAF", 2},
    {"overlong three bytes", "\xE0\x80\xAF", 0},
    {"surrogate", "x\xED\xA0\x80", 1},
    {"stray continuation", "ok\x80", 2},
    {"truncated at end", "ok\xE2\x82", 2},
    {"lead then ascii", "\xC3(", 0},
    {"invalid lead byte", "\xFF", 0},
};

TEST(Utf8Test, ValidPrefixStopsAtFirstIllFormedSequence) {
  for (const auto& c : kUtf8Cases) {
    EXPECT_EQ(valid_utf8_prefix(c.bytes), c.valid_prefix) << c.name;
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid_prefix == c.bytes.size()) << c.name;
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

}  // namespace
}  // namespace orvel::base
