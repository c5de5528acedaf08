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
      {"", ""},
      {"a", "YQ=="},
      {"ab", "YWI="},
      {"abc", "YWJj"},
      {"abcd", "YWJjZA=="},
      {std::string("\xFB\xFF\xBF", 3), "+/+/"},
  };
  for (const auto& c : cases) EXPECT_EQ(base64(c.in), c.out) << c.in;
  EXPECT_EQ(base64(std::string(100, 'x')).size(), 136u) << "4 x ceil(100 / 3), no breaks";
}

}  // namespace
}  // namespace orvel::base
