// Full Unicode lower-casing, the one case mapping every library shares.
#include <gtest/gtest.h>

#include <string_view>

#include "orvel/contract/text.h"

namespace {

TEST(TextLower, FullUnicodeMappings) {
  struct Case {
    std::string_view input;
    std::string_view expected;
  };
  const Case cases[] = {
      {"", ""},
      {"Invoice PDF", "invoice pdf"},
      {"ÀÉÎ Straße", "àéî straße"},
      {"ΟΔΟΣ", "οδος"},          // final sigma, not the medial form everywhere
      {"İstanbul", "i̇stanbul"},  // language-neutral: dotted capital I keeps its dot
      {"ＡＢＣ", "ａｂｃ"},      // full-width letters
      {"a\xff"
       "B",
       "a\xff"
       "b"},  // invalid UTF-8 is kept, the rest still lower-cased
  };
  for (const auto& c : cases) {
    EXPECT_EQ(orvel::contract::text::lower(c.input), c.expected) << c.input;
  }
}

}  // namespace
