/*
 * Compares the encoders' output with texts fixed in advance: the padded form, the URL-safe form
 * and the form broken into lines. The bytes FB FF BF split into the sextets 62, 63, 62, 63, so
 * they reach just the two characters in which the alphabets differ.
 */
#include "orvel/base/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace orvel::base {
namespace {

TEST(Base64, PadsToWholeQuartetsWithoutLineBreaks) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", ""},        {"a", "YQ=="},        {"ab", "YWI="},
      {"abc", "YWJj"}, {"abcd", "YWJjZA=="}, {std::string("\xFB\xFF\xBF", 3), "+/+/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64(c.in), c.out) << c.in;
    std::string appended = "\"";
    append_base64(appended, c.in);
    EXPECT_EQ(appended, "\"" + c.out) << "appended after what the buffer holds: " << c.in;
  }
  EXPECT_EQ(base64(std::string(100, 'x')).size(), 136u) << "4 x ceil(100 / 3), no breaks";
}

TEST(Base64, UrlSafeFormHasNoPadding) {
  EXPECT_EQ(base64url(std::string("\xFB\xFF\xBF", 3)), "-_-_");
  EXPECT_EQ(base64url("ab"), "YWI");
  EXPECT_EQ(base64url("a"), "YQ");
  EXPECT_EQ(base64url(""), "");
}

TEST(Base64, MimeLinesHold76CharactersEachEndedByCrlf) {
  EXPECT_EQ(base64_lines(""), "");
  EXPECT_EQ(base64_lines("abc"), "YWJj\r\n");
  // 57 bytes are 19 groups of three and fill a line of 76 characters; the one byte over makes a
  // last line of a single padded quartet.
  const std::string lines = base64_lines(std::string(57 * 2 + 1, 'x'));
  ASSERT_EQ(lines.size(), 76u + 2 + 76 + 2 + 4 + 2);
  EXPECT_EQ(lines.substr(76, 2), "\r\n");
  EXPECT_EQ(lines.substr(154, 2), "\r\n");
  EXPECT_TRUE(lines.ends_with("eA==\r\n"));
}

}  // namespace
}  // namespace orvel::base
