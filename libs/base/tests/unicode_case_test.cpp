#include "orvel/base/unicode_case.h"

#include <gtest/gtest.h>

#include <string_view>

namespace orvel::base {
namespace {

// The two ways with damaged bytes differ only there: kept as they stand, or one U+FFFD for
// each maximal ill-formed subsequence; well-formed text lower-cases the same either way.
TEST(UnicodeLowerTest, IllFormedBytesAreKeptOrReplacedAsAsked) {
  struct Case {
    std::string_view input;
    std::string_view kept;
    std::string_view replaced;
  };
  const Case cases[] = {
      {"", "", ""},
      {"Invoice PDF", "invoice pdf", "invoice pdf"},
      {"ΟΔΟΣ Straße", "οδος straße", "οδος straße"},
      {"A\xFF"
       "B",
       "a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xC3\x89\xE2\x82"
       "X",
       "\xC3\xA9\xE2\x82"
       "x",
       "\xC3\xA9\xEF\xBF\xBD"
       "x"},
      {"\xC3\x89\xED\xA0\x80", "\xC3\xA9\xED\xA0\x80",
       "\xC3\xA9\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(unicode_lower(c.input, IllFormedUtf8::kKeep), c.kept)
        << ::testing::PrintToString(c.input);
    EXPECT_EQ(unicode_lower(c.input, IllFormedUtf8::kReplace), c.replaced)
        << ::testing::PrintToString(c.input);
  }
}

}  // namespace
}  // namespace orvel::base
